// Writing into kernel text: the early direct write, the temporary-mapping write for a
// running system, and the breakpoint protocol for instructions other processors may run.
#pragma once
#include <orvex/types.h>
#include <orvex/mutex.h>

struct pt_regs;

constexpr u8 INT3_INSN_OPCODE = 0xcc;
constexpr u8 RET_INSN_OPCODE = 0xc3;
constexpr u8 CALL_INSN_OPCODE = 0xe8;
constexpr u8 JMP32_INSN_OPCODE = 0xe9;
constexpr u8 JMP8_INSN_OPCODE = 0xeb;
constexpr int INT3_INSN_SIZE = 1;
constexpr int CALL_INSN_SIZE = 5;
constexpr int JMP32_INSN_SIZE = 5;
constexpr int JMP8_INSN_SIZE = 2;
constexpr int POKE_MAX_OPCODE_SIZE = 6;
constexpr int TP_VEC_MAX = 256;

// One queued breakpoint patch.
struct text_poke_loc {
	s32 rel_addr; // target - _stext
	s32 disp;     // branch displacement of the new instruction
	u8 len;       // length of the new instruction, 1 to 6
	u8 opcode;    // what the breakpoint handler emulates
	u8 text[5];   // the new bytes (bytes 2 to 6 of a Jcc rel32)
	u8 old;       // the byte the breakpoint replaced
};
static_assert(sizeof(struct text_poke_loc) == 16);
static_assert(__builtin_offsetof(struct text_poke_loc, disp) == 4);
static_assert(__builtin_offsetof(struct text_poke_loc, text) == 10);
static_assert(__builtin_offsetof(struct text_poke_loc, old) == 15);

struct bp_patching_desc {
	struct text_poke_loc *vec;
	int nr_entries;
	atomic_t refs; // 0: no batch in progress
};

extern "C" {

extern struct mutex text_mutex;
extern struct bp_patching_desc bp_desc;

void *text_poke_early(void *addr, const void *opcode, size_t len);
void *text_poke(void *addr, const void *opcode, size_t len);
void *text_poke_kgdb(void *addr, const void *opcode, size_t len);
void *text_poke_copy(void *addr, const void *opcode, size_t len);
void *text_poke_copy_locked(void *addr, const void *opcode, size_t len, bool core_ok);
void *text_poke_set(void *addr, int c, size_t len);
void text_poke_sync(void);
void do_sync_core(void *info);
void text_poke_bp(void *addr, const void *opcode, size_t len, const void *emulate);
void text_poke_queue(void *addr, const void *opcode, size_t len, const void *emulate);
void text_poke_finish(void);
int poke_int3_handler(struct pt_regs *regs);
void text_poke_memcpy(void *dst, const void *src, size_t len);
void text_poke_memset(void *dst, const void *src, size_t len);

} // extern "C"

// Serialises this processor's instruction stream.
static inline void sync_core(void)
{
	unsigned int a = 1, b, c = 0, d;
	asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d) : : "memory");
}

// The displacement a rel32 branch at addr needs to reach dest.
static inline s32 text_rel32(const void *addr, int size, const void *dest)
{
	return (s32)((long)dest - ((long)addr + size));
}

// Whether a Jcc condition (the low four bits of the opcode) holds for the given flags.
bool insn_condition_holds(unsigned int cc, unsigned long flags);

// What the breakpoint tests look at: how many pages the last write mapped and flushed.
struct text_poke_stats {
	unsigned int pages_mapped;
	unsigned int pages_flushed;
	unsigned int batches;
};
extern struct text_poke_stats text_poke_stats;
