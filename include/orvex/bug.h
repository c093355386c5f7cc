// Kernel assertions: BUG and WARN sites. Each site is the two-byte trapping instruction UD2
// plus a 12-byte record in the bug table; the invalid-opcode handler finds the record and
// either reports a warning and continues after the instruction or raises an oops.
#pragma once
#include <orvex/types.h>

// bug_entry.flags
#define BUGFLAG_WARNING (1 << 0)
#define BUGFLAG_ONCE (1 << 1)
#define BUGFLAG_DONE (1 << 2)
#define BUGFLAG_NO_CUT_HERE (1 << 3)
#define BUGFLAG_TAINT(taint) ((taint) << 8)
#define BUG_GET_TAINT(bug) ((bug)->flags >> 8)

// Taint flag of a warning; the taint numbers themselves belong to the panic code.
#define BUG_TAINT_WARN 9

#define BUG_ENTRY_SIZE 12

#ifndef __ASSEMBLY__

struct pt_regs;

struct __packed bug_entry {
	s32 bug_addr_disp; // trapping instruction, relative to this field
	s32 file_disp;     // source-file name, relative to this field
	u16 line;
	u16 flags;
};
static_assert(sizeof(struct bug_entry) == BUG_ENTRY_SIZE);
static_assert(__builtin_offsetof(struct bug_entry, file_disp) == 4);
static_assert(__builtin_offsetof(struct bug_entry, line) == 8);
static_assert(__builtin_offsetof(struct bug_entry, flags) == 10);

enum bug_trap_type {
	BUG_TRAP_TYPE_NONE = 0,
	BUG_TRAP_TYPE_WARN = 1,
	BUG_TRAP_TYPE_BUG = 2,
};

static inline unsigned long bug_addr(const struct bug_entry *bug)
{
	return (unsigned long)&bug->bug_addr_disp + bug->bug_addr_disp;
}

__BEGIN_DECLS
extern struct bug_entry __start___bug_table[], __stop___bug_table[];

enum bug_trap_type report_bug(unsigned long bug_addr, struct pt_regs *regs);
struct bug_entry *find_bug(unsigned long bugaddr);
void bug_get_file_line(struct bug_entry *bug, const char **file, unsigned int *line);
void generic_bug_clear_once(void);

// Prints the "cut here" line and the message of a warning that brings its own text.
void __warn_printk(const char *fmt, ...) __printf(1, 2);
__END_DECLS

// One trapping instruction and its record. The file name and line are immediates, so the
// record needs no relocation beyond the two self-relative offsets.
#define __BUG_FLAGS(flags_)                                                              \
	asm volatile("1:\tud2\n"                                                         \
		     ".pushsection __bug_table,\"aw\"\n"                                 \
		     "2:\t.long 1b - .\n"                                                \
		     "\t.long %c0 - .\n"                                                 \
		     "\t.word %c1\n"                                                     \
		     "\t.word %c2\n"                                                     \
		     "\t.org 2b + %c3\n"                                                 \
		     ".popsection"                                                       \
		     :                                                                   \
		     : "i"(__FILE__), "i"(__LINE__), "i"(flags_), "i"(BUG_ENTRY_SIZE)    \
		     : "memory")

#define __WARN_FLAGS(flags_) __BUG_FLAGS(BUGFLAG_WARNING | (flags_))
#define __WARN() __WARN_FLAGS(BUGFLAG_TAINT(BUG_TAINT_WARN))

#define BUG()                                    \
	do {                                     \
		__BUG_FLAGS(0);                  \
		__builtin_unreachable();         \
	} while (0)

#define BUG_ON(condition)                        \
	do {                                     \
		if (unlikely(condition))         \
			BUG();                   \
	} while (0)

#define WARN_ON(condition)                                               \
	({                                                               \
		bool __ret_warn_on = !!(condition);                      \
		if (unlikely(__ret_warn_on))                             \
			__WARN();                                        \
		unlikely(__ret_warn_on);                                 \
	})

#define WARN_ON_ONCE(condition)                                                        \
	({                                                                             \
		bool __ret_warn_on = !!(condition);                                    \
		if (unlikely(__ret_warn_on))                                           \
			__WARN_FLAGS(BUGFLAG_ONCE | BUGFLAG_TAINT(BUG_TAINT_WARN));    \
		unlikely(__ret_warn_on);                                               \
	})

// A warning with its own message: the message and the "cut here" line come from
// __warn_printk, so the record says not to print that line again.
#define WARN(condition, format...)                                                      \
	({                                                                              \
		bool __ret_warn_on = !!(condition);                                     \
		if (unlikely(__ret_warn_on)) {                                          \
			__warn_printk(format);                                          \
			__WARN_FLAGS(BUGFLAG_NO_CUT_HERE | BUGFLAG_TAINT(BUG_TAINT_WARN)); \
		}                                                                       \
		unlikely(__ret_warn_on);                                                \
	})

// Once-only messages keep a one-byte flag each in the image's once-flag area, which the
// "clear_warn_once" control zeroes.
#define __ONCE_FLAG __section(".data..once")

#define WARN_ONCE(condition, format...)                                      \
	({                                                                   \
		static bool __ONCE_FLAG __warned;                            \
		bool __ret_do_once = !!(condition);                          \
		if (unlikely(__ret_do_once && !__warned)) {                  \
			__warned = true;                                     \
			WARN(1, format);                                     \
		}                                                            \
		unlikely(__ret_do_once);                                     \
	})

#endif // __ASSEMBLY__
