// The task: one per thread. Only what start-up needs exists so far; the process code
// grows it.
#pragma once

// Offsets the assembly uses, checked below.
#define TASK_STACK_CANARY_OFFSET 40
#define TASK_THREAD_SP_OFFSET 152

#ifndef __ASSEMBLY__
#include <orvex/types.h>
#include <orvex/config.h>
#include <asm/desc.h>
#include <asm/thread_info.h>
#include <asm/fpu/types.h>

struct mm_struct;
struct perf_event;
struct io_bitmap;

// Task flags.
constexpr unsigned int PF_USER_WORKER = 0x00004000; // a user thread that runs a kernel function
constexpr unsigned int PF_KTHREAD = 0x00200000;

// The architecture's per-thread machine state.
struct thread_struct {
	struct desc_struct tls_array[GDT_ENTRY_TLS_ENTRIES]; // copied into the GDT on switch-in
	unsigned long sp; // saved kernel stack pointer while switched out
	unsigned short es;
	unsigned short ds;
	unsigned short fsindex;
	unsigned short gsindex;
	unsigned long fsbase; // saved user FS base
	unsigned long gsbase; // saved user GS base
	struct perf_event *ptrace_bps[4];
	unsigned long virtual_dr6; // debug status bits reported on the hardware's behalf
	unsigned long ptrace_dr7;
	// The last fault, recorded before a signal is sent or an oops is raised.
	unsigned long cr2;
	unsigned long trap_nr;
	unsigned long error_code;
	struct io_bitmap *io_bitmap;
	unsigned long iopl_emul;    // 3 when I/O privilege level 3 is emulated
	unsigned int iopl_warn : 1; // the CLI/STI notice was printed
	u32 pkru;
	// Last, so that a task's allocation can end after the default-sized register buffer.
	struct fpu fpu;
};

struct task_struct {
	struct thread_info thread_info;
	unsigned int __state;
	unsigned int flags;
	void *stack;
	unsigned long stack_canary;
	int pid;
	int tgid;
	char comm[16];
	unsigned long atomic_flags; // PFA_* bits, changed atomically
	unsigned int personality; // execution domain flags (READ_IMPLIES_EXEC, ...)
	struct mm_struct *mm;	     // the user address space owned, NULL for kernel threads
	struct mm_struct *active_mm; // the address space in use (borrowed by kernel threads)
	void *security; // the security modules' blob, null while no module asks for one
	// Last: its FPU buffer ends the task.
	struct thread_struct thread;
};
static_assert(__builtin_offsetof(struct task_struct, stack_canary) == TASK_STACK_CANARY_OFFSET);
static_assert(__builtin_offsetof(struct task_struct, thread.sp) == TASK_THREAD_SP_OFFSET);

// Task atomic flags the speculation controls read.
constexpr unsigned int PFA_SPEC_SSB_DISABLE = 3;
constexpr unsigned int PFA_SPEC_IB_DISABLE = 5;
constexpr unsigned int PFA_SPEC_SSB_NOEXEC = 7;

static inline struct thread_info *task_thread_info(struct task_struct *task)
{
	return &task->thread_info;
}

static inline bool test_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	return (__atomic_load_n(&tsk->thread_info.flags, __ATOMIC_RELAXED) >> flag) & 1;
}
static inline void set_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	__atomic_fetch_or(&tsk->thread_info.flags, 1UL << flag, __ATOMIC_SEQ_CST);
}
static inline void clear_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	__atomic_fetch_and(&tsk->thread_info.flags, ~(1UL << flag), __ATOMIC_SEQ_CST);
}
static inline bool test_and_clear_tsk_thread_flag(struct task_struct *tsk, int flag)
{
	return (__atomic_fetch_and(&tsk->thread_info.flags, ~(1UL << flag), __ATOMIC_SEQ_CST) >>
		flag) & 1;
}
static inline unsigned long read_task_thread_flags(struct task_struct *tsk)
{
	return __atomic_load_n(&tsk->thread_info.flags, __ATOMIC_RELAXED);
}

// What a new task is made from.
struct kernel_clone_args {
	u64 flags;	      // CLONE_* bits
	unsigned long stack;  // the child's user stack pointer, 0 to keep the parent's
	unsigned long tls;    // the thread-local storage argument
	int (*fn)(void *);    // a kernel function the child runs first, or NULL
	void *fn_arg;
	unsigned long shadow_stack_size;
};

__BEGIN_DECLS
extern struct task_struct init_task;
// The task running on this processor.
struct task_struct *get_current(void);
extern char init_stack[];
extern char __top_init_kernel_stack[];
__END_DECLS
#endif
