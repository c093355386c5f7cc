// Generic entry and exit work: the bookkeeping of interrupt, exception and NMI entry, the
// optional work of system-call entry and exit, and the work before a return to user mode.
#pragma once
#include <orvex/types.h>

struct pt_regs;

// What an entry did that its exit must undo (returned by value).
typedef struct irqentry_state {
	union {
		bool exit_rcu; // interrupts and exceptions: this entry made RCU watch
		bool lockdep;  // NMIs: always false here
	};
} irqentry_state_t;

enum syscall_work_bit {
	SYSCALL_WORK_BIT_SECCOMP = 0,
	SYSCALL_WORK_BIT_SYSCALL_TRACEPOINT = 1,
	SYSCALL_WORK_BIT_SYSCALL_TRACE = 2,
	SYSCALL_WORK_BIT_SYSCALL_EMU = 3,
	SYSCALL_WORK_BIT_SYSCALL_AUDIT = 4,
	SYSCALL_WORK_BIT_SYSCALL_USER_DISPATCH = 5,
	SYSCALL_WORK_BIT_SYSCALL_EXIT_TRAP = 6,
};

constexpr unsigned long SYSCALL_WORK_SECCOMP = 1UL << SYSCALL_WORK_BIT_SECCOMP;
constexpr unsigned long SYSCALL_WORK_SYSCALL_TRACEPOINT = 1UL << SYSCALL_WORK_BIT_SYSCALL_TRACEPOINT;
constexpr unsigned long SYSCALL_WORK_SYSCALL_TRACE = 1UL << SYSCALL_WORK_BIT_SYSCALL_TRACE;
constexpr unsigned long SYSCALL_WORK_SYSCALL_EMU = 1UL << SYSCALL_WORK_BIT_SYSCALL_EMU;
constexpr unsigned long SYSCALL_WORK_SYSCALL_AUDIT = 1UL << SYSCALL_WORK_BIT_SYSCALL_AUDIT;
constexpr unsigned long SYSCALL_WORK_SYSCALL_USER_DISPATCH =
	1UL << SYSCALL_WORK_BIT_SYSCALL_USER_DISPATCH;
constexpr unsigned long SYSCALL_WORK_SYSCALL_EXIT_TRAP = 1UL << SYSCALL_WORK_BIT_SYSCALL_EXIT_TRAP;

// Work that makes system-call entry, exit and the return to user mode leave the fast path.
constexpr unsigned long SYSCALL_WORK_ENTER = 0x3f;
constexpr unsigned long SYSCALL_WORK_EXIT = 0x76;
constexpr unsigned long EXIT_TO_USER_MODE_WORK = 0x2300e;

__BEGIN_DECLS
irqentry_state_t irqentry_enter(struct pt_regs *regs);
void irqentry_exit(struct pt_regs *regs, irqentry_state_t state);
irqentry_state_t irqentry_nmi_enter(struct pt_regs *regs);
void irqentry_nmi_exit(struct pt_regs *regs, irqentry_state_t irq_state);
void irqentry_enter_from_user_mode(struct pt_regs *regs);
void irqentry_exit_to_user_mode(struct pt_regs *regs);
void raw_irqentry_exit_cond_resched(void);

void syscall_enter_from_user_mode_prepare(struct pt_regs *regs);
// The number of the system call to run, or -1 to skip it.
long syscall_trace_enter(struct pt_regs *regs, long syscall, unsigned long work);
void syscall_exit_to_user_mode(struct pt_regs *regs);
void syscall_exit_to_user_mode_work(struct pt_regs *regs);
void syscall_exit_work(struct pt_regs *regs, unsigned long work);
// The thread flags read last.
unsigned long exit_to_user_mode_loop(struct pt_regs *regs, unsigned long ti_work);
__END_DECLS
