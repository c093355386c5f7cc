// The task: one per thread. Only what start-up needs exists so far; the process code
// grows it.
#pragma once

#define TASK_THREAD_SP_OFFSET 48

#ifndef __ASSEMBLY__
#include <orvex/types.h>
#include <orvex/config.h>

struct mm_struct;

struct thread_struct {
	unsigned long sp; // saved kernel stack pointer while switched out
	unsigned long fsbase;
	unsigned long gsbase;
	// The last fault, recorded before a signal is sent or an oops is raised.
	unsigned long cr2;
	unsigned long trap_nr;
	unsigned long error_code;
	unsigned long virtual_dr6; // debug status bits reported on the hardware's behalf
	unsigned long iopl_emul;   // 3 when I/O privilege level 3 is emulated
	unsigned int iopl_warn : 1; // the CLI/STI notice was printed
};

struct task_struct {
	unsigned int __state;
	unsigned int flags;
	void *stack;
	unsigned long stack_canary;
	int pid;
	int tgid;
	char comm[16];
	struct thread_struct thread;
	struct mm_struct *mm;        // the user address space owned, NULL for kernel threads
	struct mm_struct *active_mm; // the address space in use (borrowed by kernel threads)
	int pagefault_disabled;      // non-zero while page faults must not be handled
};
static_assert(__builtin_offsetof(struct task_struct, thread.sp) == TASK_THREAD_SP_OFFSET);

// Written at the lowest word of every task stack; an overrun destroys it.
constexpr unsigned long STACK_END_MAGIC = 0x57AC6E9D;
static inline unsigned long *end_of_stack(const struct task_struct *task)
{
	return (unsigned long *)task->stack;
}

__BEGIN_DECLS
extern struct task_struct init_task;
extern char init_stack[];
extern char __top_init_kernel_stack[];
__END_DECLS
#endif
