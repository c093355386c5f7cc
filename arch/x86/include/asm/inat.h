// Instruction attribute words of the x86 decoder and the generated tables behind them.
// Shared by the kernel and the decoder's host build: it needs nothing but <stdint.h>.
#pragma once
#include <stdint.h>

typedef uint32_t insn_attr_t;
typedef uint8_t insn_byte_t;

enum {
	INAT_PFX_OPNDSZ = 1, // 66
	INAT_PFX_REPE = 2,   // F3
	INAT_PFX_REPNE = 3,  // F2
	INAT_PFX_LOCK = 4,   // F0
	INAT_PFX_CS = 5,     // 2E
	INAT_PFX_DS = 6,     // 3E
	INAT_PFX_ES = 7,     // 26
	INAT_PFX_FS = 8,     // 64
	INAT_PFX_GS = 9,     // 65
	INAT_PFX_SS = 10,    // 36
	INAT_PFX_ADDRSZ = 11, // 67
	INAT_PFX_REX = 12,   // 40..4F
	INAT_PFX_VEX2 = 13,  // C5
	INAT_PFX_VEX3 = 14,  // C4
	INAT_PFX_EVEX = 15,  // 62
	INAT_PFX_REX2 = 16,  // D5
	INAT_LSTPFX_MAX = 3,
	INAT_LGCPFX_MAX = 11,
};

enum {
	INAT_IMM_BYTE = 1,
	INAT_IMM_WORD = 2,
	INAT_IMM_DWORD = 3,
	INAT_IMM_QWORD = 4,
	INAT_IMM_PTR = 5,
	INAT_IMM_VWORD32 = 6,
	INAT_IMM_VWORD = 7,
};

constexpr insn_attr_t INAT_PFX_MASK = 0x1f;
constexpr int INAT_ESC_OFFS = 5;
constexpr insn_attr_t INAT_ESC_MASK = 3u << INAT_ESC_OFFS;
constexpr int INAT_GRP_OFFS = 7;
constexpr insn_attr_t INAT_GRP_MASK = 0x1fu << INAT_GRP_OFFS;
constexpr int INAT_IMM_OFFS = 12;
constexpr insn_attr_t INAT_IMM_MASK = 7u << INAT_IMM_OFFS;
constexpr insn_attr_t INAT_MODRM = 1u << 15;
constexpr insn_attr_t INAT_FORCE64 = 1u << 16;
constexpr insn_attr_t INAT_SCNDIMM = 1u << 17;
constexpr insn_attr_t INAT_MOFFSET = 1u << 18;
constexpr insn_attr_t INAT_VARIANT = 1u << 19;
constexpr insn_attr_t INAT_VEXOK = 1u << 20;
constexpr insn_attr_t INAT_VEXONLY = 1u << 21;
constexpr insn_attr_t INAT_EVEXONLY = 1u << 22;
constexpr insn_attr_t INAT_NO_REX2 = 1u << 23;
constexpr insn_attr_t INAT_EVEX_SCALABLE = 1u << 25;

constexpr int INAT_ESC_MAX = 3;
constexpr int INAT_GRP_MAX = 31;
constexpr int INAT_AVX_MAP_MAX = 31;

extern "C" {

// Generated at build time from the opcode map.
extern const insn_attr_t inat_primary_table[256];
extern const insn_attr_t *const inat_escape_tables[INAT_ESC_MAX + 1][INAT_LSTPFX_MAX + 1];
extern const insn_attr_t *const inat_group_tables[INAT_GRP_MAX + 1][INAT_LSTPFX_MAX + 1];
extern const insn_attr_t *const inat_avx_tables[INAT_AVX_MAP_MAX + 1][INAT_LSTPFX_MAX + 1];

insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode);
int inat_get_last_prefix_id(insn_byte_t last_pfx);
insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr);
insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t grp_attr);
insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_pp);

} // extern "C"

static inline int inat_prefix_kind(insn_attr_t attr) { return (int)(attr & INAT_PFX_MASK); }
static inline bool inat_is_legacy_prefix(insn_attr_t attr)
{
	int k = inat_prefix_kind(attr);
	return k && k <= INAT_LGCPFX_MAX;
}
static inline bool inat_is_address_size_prefix(insn_attr_t a) { return inat_prefix_kind(a) == INAT_PFX_ADDRSZ; }
static inline bool inat_is_operand_size_prefix(insn_attr_t a) { return inat_prefix_kind(a) == INAT_PFX_OPNDSZ; }
static inline bool inat_is_rex_prefix(insn_attr_t a) { return inat_prefix_kind(a) == INAT_PFX_REX; }
static inline bool inat_is_rex2_prefix(insn_attr_t a) { return inat_prefix_kind(a) == INAT_PFX_REX2; }
static inline bool inat_is_vex_prefix(insn_attr_t a)
{
	int k = inat_prefix_kind(a);
	return k == INAT_PFX_VEX2 || k == INAT_PFX_VEX3 || k == INAT_PFX_EVEX;
}
static inline bool inat_is_evex_prefix(insn_attr_t a) { return inat_prefix_kind(a) == INAT_PFX_EVEX; }
static inline bool inat_is_vex3_prefix(insn_attr_t a) { return inat_prefix_kind(a) == INAT_PFX_VEX3; }
static inline bool inat_is_escape(insn_attr_t a) { return (a & INAT_ESC_MASK) != 0; }
static inline int inat_escape_id(insn_attr_t a) { return (int)((a & INAT_ESC_MASK) >> INAT_ESC_OFFS); }
static inline bool inat_is_group(insn_attr_t a) { return (a & INAT_GRP_MASK) != 0; }
static inline int inat_group_id(insn_attr_t a) { return (int)((a & INAT_GRP_MASK) >> INAT_GRP_OFFS); }
static inline insn_attr_t inat_group_common_attribute(insn_attr_t a) { return a & ~INAT_GRP_MASK; }
static inline bool inat_has_immediate(insn_attr_t a) { return (a & INAT_IMM_MASK) != 0; }
static inline int inat_immediate_size(insn_attr_t a) { return (int)((a & INAT_IMM_MASK) >> INAT_IMM_OFFS); }
static inline bool inat_has_modrm(insn_attr_t a) { return (a & INAT_MODRM) != 0; }
static inline bool inat_is_force64(insn_attr_t a) { return (a & INAT_FORCE64) != 0; }
static inline bool inat_has_second_immediate(insn_attr_t a) { return (a & INAT_SCNDIMM) != 0; }
static inline bool inat_has_moffset(insn_attr_t a) { return (a & INAT_MOFFSET) != 0; }
static inline bool inat_has_variant(insn_attr_t a) { return (a & INAT_VARIANT) != 0; }
static inline bool inat_accept_vex(insn_attr_t a) { return (a & INAT_VEXOK) != 0; }
static inline bool inat_must_vex(insn_attr_t a) { return (a & (INAT_VEXONLY | INAT_EVEXONLY)) != 0; }
static inline bool inat_must_evex(insn_attr_t a) { return (a & INAT_EVEXONLY) != 0; }
static inline bool inat_evex_scalable(insn_attr_t a) { return (a & INAT_EVEX_SCALABLE) != 0; }
