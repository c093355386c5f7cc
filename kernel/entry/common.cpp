// Generic entry and exit: what every interrupt, exception and NMI entry does the same way on
// any architecture (keeping RCU informed through context tracking and the preempt count's
// NMI and hard-interrupt levels), the optional work of system-call entry and exit, and the
// loop that handles pending work before a return to user mode.
#include <asm/cpufeature.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <orvex/bug.h>
#include <orvex/context_tracking.h>
#include <orvex/entry_common.h>
#include <orvex/gfp.h>
#include <orvex/preempt.h>
#include <orvex/init.h>
#include <orvex/percpu.h>
#include <orvex/sched.h>
#include <orvex/syscall_user_dispatch.h>

struct ksignal;
struct seccomp_data;

__BEGIN_DECLS
// Services of the scheduler, signals, ptrace, seccomp, audit, task work, restartable
// sequences, memory and block control groups and the x86 return path.
void preempt_schedule_irq(void);
int ptrace_notify(int exit_code, unsigned long message);
int send_sig(int sig, struct task_struct *p, int priv);
int __secure_computing(const struct seccomp_data *sd);
void __audit_syscall_entry(int major, unsigned long a0, unsigned long a1, unsigned long a2,
			   unsigned long a3);
void __audit_syscall_exit(int success, long return_code);
void task_work_run(void);
void __rseq_handle_notify_resume(struct ksignal *sig, struct pt_regs *regs);
void mem_cgroup_handle_over_high(gfp_t gfp_mask);
void blkcg_maybe_throttle_current(void);
void arch_do_signal_or_restart(struct pt_regs *regs);
void user_single_step_report(struct pt_regs *regs);
void native_tss_update_io_bitmap(void);
void switch_fpu_return(void);
extern u64 x86_pred_cmd;
extern bool x86_ibpb_exit_to_user; // per CPU
__END_DECLS

extern "C" {
// Kernel-stack offset of the next system call, when offsets are randomised.
DEFINE_PER_CPU(u32, kstack_offset);
}

namespace {

constexpr unsigned int PT_PTRACED = 0x1;
constexpr unsigned int PT_TRACESYSGOOD = 0x8;
constexpr unsigned long PTRACE_EVENTMSG_SYSCALL_ENTRY = 1;
constexpr unsigned long PTRACE_EVENTMSG_SYSCALL_EXIT = 2;
constexpr u32 TS_I386_REGS_POKED = 0x4;
constexpr u32 MSR_IA32_PRED_CMD = 0x49;
constexpr unsigned long MAX_ERRNO = 4095;

bool in_ia32_syscall(void)
{
	return current_thread_info()->status & TS_COMPAT;
}

// A tracer's stop at system-call entry or exit; a signal it resumed with is sent on.
void ptrace_report_syscall(unsigned long message)
{
	struct task_struct *tsk = get_current();

	if (!(tsk->ptrace & PT_PTRACED))
		return;
	int signr = ptrace_notify(SIGTRAP | ((tsk->ptrace & PT_TRACESYSGOOD) ? 0x80 : 0), message);
	if (signr)
		send_sig(signr, tsk, 1);
}

unsigned long read_ti_flags(void)
{
	return __atomic_load_n(&current_thread_info()->flags, __ATOMIC_RELAXED);
}

void arch_exit_to_user_mode_prepare(unsigned long ti_work)
{
	if (ti_work & (1UL << TIF_IO_BITMAP))
		native_tss_update_io_bitmap();
	if (ti_work & (1UL << TIF_FPU_RELOAD))
		switch_fpu_return();
	current_thread_info()->status &= ~(TS_COMPAT | TS_I386_REGS_POKED);
	if (randomize_kstack_offset) {
		u32 off = this_cpu_read(kstack_offset);
		this_cpu_write(kstack_offset, ((off >> 5) | (off << 27)) ^ (u32)__builtin_ia32_rdtsc());
	}
	if (boot_cpu_has(X86_FEATURE_IBPB_EXIT_TO_USER) && this_cpu_read(x86_ibpb_exit_to_user)) {
		wrmsrq(MSR_IA32_PRED_CMD, x86_pred_cmd);
		this_cpu_write(x86_ibpb_exit_to_user, false);
	}
}

// A division leaves a stale quotient behind on processors with that erratum: one harmless
// division replaces it.
void exit_to_user_mode(void)
{
	if (boot_cpu_has(X86_BUG_DIV0)) {
		unsigned int zero = 0, one = 1;
		__asm__ __volatile__("divl %2" : "+a"(zero), "+d"(zero) : "r"(one) : "cc");
	}
}

void exit_to_user_mode_prepare(struct pt_regs *regs)
{
	unsigned long ti_work = read_ti_flags();

	if (unlikely(ti_work & EXIT_TO_USER_MODE_WORK))
		ti_work = exit_to_user_mode_loop(regs, ti_work);
	arch_exit_to_user_mode_prepare(ti_work);
}

} // namespace

extern "C" {

// Nothing to check on entry from user mode: there is no user-mode context tracking.
void irqentry_enter_from_user_mode(struct pt_regs *) {}

irqentry_state_t irqentry_enter(struct pt_regs *regs)
{
	irqentry_state_t ret = { { false } };

	if (user_mode(regs)) {
		irqentry_enter_from_user_mode(regs);
		return ret;
	}
	// The idle task may have left RCU's watch: make RCU watch for the interrupt.
	if (is_idle_task(get_current())) {
		ct_irq_enter();
		ret.exit_rcu = true;
	}
	return ret;
}

// The kernel is not preemptible: a return to kernel mode never reschedules.
void irqentry_exit(struct pt_regs *regs, irqentry_state_t state)
{
	if (user_mode(regs))
		irqentry_exit_to_user_mode(regs);
	else if (state.exit_rcu)
		ct_irq_exit();
}

irqentry_state_t irqentry_nmi_enter(struct pt_regs *)
{
	irqentry_state_t ret = { { false } };

	BUG_ON((__preempt_count() & NMI_MASK) == NMI_MASK);
	__preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
	ct_nmi_enter();
	ret.lockdep = false;
	return ret;
}

void irqentry_nmi_exit(struct pt_regs *, irqentry_state_t)
{
	ct_nmi_exit();
	BUG_ON(!in_nmi());
	__preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
}

void irqentry_exit_to_user_mode(struct pt_regs *regs)
{
	exit_to_user_mode_prepare(regs);
	exit_to_user_mode();
}

void syscall_enter_from_user_mode_prepare(struct pt_regs *)
{
	local_irq_enable();
}

long syscall_trace_enter(struct pt_regs *regs, long syscall, unsigned long work)
{
	struct task_struct *tsk = get_current();

	// A call of a foreign convention: nothing else may see it.
	if (work & SYSCALL_WORK_SYSCALL_USER_DISPATCH) {
		if (syscall_user_dispatch(regs))
			return -1L;
	}
	if (work & (SYSCALL_WORK_SYSCALL_TRACE | SYSCALL_WORK_SYSCALL_EMU)) {
		ptrace_report_syscall(PTRACE_EVENTMSG_SYSCALL_ENTRY);
		if (fatal_signal_pending(tsk) || (work & SYSCALL_WORK_SYSCALL_EMU))
			return -1L;
	}
	if (work & SYSCALL_WORK_SECCOMP) {
		if (__secure_computing(nullptr) == -1)
			return -1L;
	}
	// The tracer or the filter may have changed the number.
	syscall = (long)regs->orig_ax;
	if (tsk->audit_context) {
		if (in_ia32_syscall())
			__audit_syscall_entry((int)syscall, regs->bx, regs->cx, regs->dx, regs->si);
		else
			__audit_syscall_entry((int)syscall, regs->di, regs->si, regs->dx, regs->r10);
	}
	return syscall;
}

void syscall_exit_work(struct pt_regs *regs, unsigned long work)
{
	struct task_struct *tsk = get_current();

	// Rolled back by dispatch: no tracer or audit record sees the call.
	if (work & SYSCALL_WORK_SYSCALL_USER_DISPATCH) {
		if (tsk->syscall_dispatch.on_dispatch) {
			tsk->syscall_dispatch.on_dispatch = false;
			return;
		}
	}
	if (tsk->audit_context)
		__audit_syscall_exit(regs->ax < -MAX_ERRNO, (long)regs->ax);
	if (!(work & SYSCALL_WORK_SYSCALL_EMU) && (work & SYSCALL_WORK_SYSCALL_EXIT_TRAP)) {
		user_single_step_report(regs);
		return;
	}
	if (work & SYSCALL_WORK_SYSCALL_TRACE)
		ptrace_report_syscall(PTRACE_EVENTMSG_SYSCALL_EXIT);
}

void syscall_exit_to_user_mode_work(struct pt_regs *regs)
{
	unsigned long work = __atomic_load_n(&current_thread_info()->syscall_work, __ATOMIC_RELAXED);

	if (unlikely(work & SYSCALL_WORK_EXIT))
		syscall_exit_work(regs, work);
	local_irq_disable();
	exit_to_user_mode_prepare(regs);
}

void syscall_exit_to_user_mode(struct pt_regs *regs)
{
	syscall_exit_to_user_mode_work(regs);
	exit_to_user_mode();
}

unsigned long exit_to_user_mode_loop(struct pt_regs *regs, unsigned long ti_work)
{
	while (ti_work & EXIT_TO_USER_MODE_WORK) {
		local_irq_enable();
		if (ti_work & (1UL << TIF_NEED_RESCHED))
			schedule();
		if (ti_work & ((1UL << TIF_SIGPENDING) | (1UL << TIF_NOTIFY_SIGNAL)))
			arch_do_signal_or_restart(regs);
		if (ti_work & (1UL << TIF_NOTIFY_RESUME)) {
			struct task_struct *tsk = get_current();
			__atomic_fetch_and(&current_thread_info()->flags, ~(1UL << TIF_NOTIFY_RESUME),
					   __ATOMIC_SEQ_CST);
			if (tsk->task_works)
				task_work_run();
			mem_cgroup_handle_over_high(GFP_KERNEL);
			blkcg_maybe_throttle_current();
			if (tsk->rseq)
				__rseq_handle_notify_resume(nullptr, regs);
		}
		local_irq_disable();
		ti_work = read_ti_flags();
	}
	return ti_work;
}

void raw_irqentry_exit_cond_resched(void)
{
	if (!__preempt_count() && need_resched())
		preempt_schedule_irq();
}

} // extern "C"
