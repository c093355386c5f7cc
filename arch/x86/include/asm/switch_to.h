// The process switch: what a switched-out task keeps at its saved stack pointer, and the
// entry points the scheduler calls.
#pragma once

#include <orvex/types.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>

struct task_struct;

// The end of a new task's kernel stack.
struct fork_frame {
	struct inactive_task_frame frame;
	struct pt_regs regs;
};

__BEGIN_DECLS
struct task_struct *__switch_to_asm(struct task_struct *prev, struct task_struct *next);
struct task_struct *__switch_to(struct task_struct *prev, struct task_struct *next);
void __switch_to_xtra(struct task_struct *prev, struct task_struct *next);
void ret_from_fork_asm(void);
void ret_from_fork(struct task_struct *prev, struct pt_regs *regs, int (*fn)(void *), void *fn_arg);
int copy_thread(struct task_struct *p, const struct kernel_clone_args *args);
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
void arch_release_task_struct(struct task_struct *tsk);
void exit_thread(struct task_struct *tsk);
void flush_thread(void);
void release_thread(struct task_struct *dead_task);
void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp);
void compat_start_thread(struct pt_regs *regs, u32 new_ip, u32 new_sp, bool x32);
void set_personality_64bit(void);
void set_personality_ia32(bool x32);
void arch_setup_new_exec(void);
void current_save_fsgs(void);
unsigned long x86_fsbase_read_task(struct task_struct *task);
unsigned long x86_gsbase_read_task(struct task_struct *task);
void x86_fsbase_write_task(struct task_struct *task, unsigned long fsbase);
void x86_gsbase_write_task(struct task_struct *task, unsigned long gsbase);
unsigned long x86_gsbase_read_cpu_inactive(void);
void x86_gsbase_write_cpu_inactive(unsigned long gsbase);
unsigned long x86_fsgsbase_read_task(struct task_struct *task, unsigned short selector);
long do_arch_prctl_64(struct task_struct *task, int option, unsigned long arg2);
long do_arch_prctl_common(int option, unsigned long arg2);
int get_tsc_mode(unsigned long adr);
int set_tsc_mode(unsigned int val);
void enable_cpuid(void);
void speculation_ctrl_update(unsigned long tif);
void speculation_ctrl_update_current(void);
void speculative_store_bypass_ht_init(void);
unsigned long __get_wchan(struct task_struct *p);
unsigned long arch_align_stack(unsigned long sp);
void asm_load_gs_index(unsigned int selector);
void schedule_tail(struct task_struct *prev);
void syscall_exit_to_user_mode(struct pt_regs *regs);
__END_DECLS

// The user stack pointer of a task: the sp of its user frame.
static inline unsigned long KSTK_ESP(const struct task_struct *task) { return task_pt_regs(task)->sp; }

#define switch_to(prev, next, last)                                                                \
	do {                                                                                       \
		((last) = __switch_to_asm((prev), (next)));                                        \
	} while (0)
