// x86 instruction decoder: takes an instruction apart into its prefixes, opcode, ModRM, SIB,
// displacement and immediates without executing it. Shared by the kernel and the decoder's
// host build.
#pragma once
#include <asm/inat.h>

struct insn_field {
	union {
		int32_t value;
		insn_byte_t bytes[4];
	};
	unsigned char got;    // decoded, possibly as absent
	unsigned char nbytes; // bytes present
};

enum insn_mode {
	INSN_MODE_32 = 0,
	INSN_MODE_64 = 1,
	INSN_MODE_KERN = 2, // the kernel's own mode: 64-bit
	INSN_NUM_MODES = 3,
};

constexpr int MAX_INSN_SIZE = 15;

struct insn {
	struct insn_field prefixes;
	struct insn_field rex_prefix;
	struct insn_field vex_prefix;
	struct insn_field opcode;
	struct insn_field modrm;
	struct insn_field sib;
	struct insn_field displacement;
	union {
		struct insn_field immediate;
		struct insn_field moffset1;
		struct insn_field immediate1;
	};
	union {
		struct insn_field moffset2;
		struct insn_field immediate2;
	};
	int emulate_prefix_size;
	insn_attr_t attr;
	unsigned char opnd_bytes;
	unsigned char addr_bytes;
	unsigned char length;
	unsigned char x86_64;
	const insn_byte_t *kaddr;
	const insn_byte_t *end_kaddr;
	const insn_byte_t *next_byte;
};

extern "C" {

void insn_init(struct insn *insn, const void *kaddr, int buf_len, int x86_64);
int insn_decode(struct insn *insn, const void *kaddr, int buf_len, enum insn_mode m);
int insn_get_prefixes(struct insn *insn);
int insn_get_opcode(struct insn *insn);
int insn_get_modrm(struct insn *insn);
int insn_get_sib(struct insn *insn);
int insn_get_displacement(struct insn *insn);
int insn_get_immediate(struct insn *insn);
int insn_get_length(struct insn *insn);
int insn_rip_relative(struct insn *insn);

} // extern "C"

static inline int insn_decode_kernel(struct insn *insn, const void *kaddr)
{
	return insn_decode(insn, kaddr, MAX_INSN_SIZE, INSN_MODE_KERN);
}

// ModRM, SIB, REX and VEX field accessors.
#define X86_MODRM_MOD(m) (((m) & 0xc0) >> 6)
#define X86_MODRM_REG(m) (((m) & 0x38) >> 3)
#define X86_MODRM_RM(m) ((m) & 0x07)
#define X86_SIB_SCALE(s) (((s) & 0xc0) >> 6)
#define X86_SIB_INDEX(s) (((s) & 0x38) >> 3)
#define X86_SIB_BASE(s) ((s) & 0x07)
#define X86_REX_W(r) ((r) & 8)
#define X86_REX_R(r) ((r) & 4)
#define X86_REX_X(r) ((r) & 2)
#define X86_REX_B(r) ((r) & 1)

static inline bool insn_is_evex(const struct insn *insn) { return insn->vex_prefix.nbytes == 4; }
static inline bool insn_has_rex2(const struct insn *insn) { return insn->rex_prefix.nbytes == 2; }
static inline insn_byte_t insn_last_prefix(const struct insn *insn) { return insn->prefixes.bytes[3]; }
