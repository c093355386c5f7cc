// Signal frames of 64-bit tasks: on the way to user mode with a signal to handle, the frame
// with the interrupted registers, the blocked mask, the alternate-stack settings and the FPU
// area is written to the user stack (or the alternate stack) and the registers point at the
// handler; rt_sigreturn checks and restores it. Interrupted system calls are restarted here
// as their error code asks.
#define pr_fmt(fmt) "signal: " fmt
#include <asm/cpufeature.h>
#include <asm/fpu/api.h>
#include <asm/fpu/signal.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/sigframe.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/mm_fault.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <uapi/signal.h>

namespace {

// uc_flags bits.
constexpr u64 UC_FP_XSTATE = 1;
constexpr u64 UC_SIGCONTEXT_SS = 2;
constexpr u64 UC_STRICT_RESTORE_SS = 4;

// The flags a handler's frame may change: AC, RF, OF, DF, TF, SF, ZF, AF, PF and CF.
constexpr unsigned long FIX_EFLAGS = 0x50dd5;
constexpr unsigned long X86_EFLAGS_TF_BIT = 0x100;
constexpr unsigned long X86_EFLAGS_DF_BIT = 0x400;
constexpr unsigned long X86_EFLAGS_RF_BIT = 0x10000;
constexpr unsigned long TS_COMPAT_BIT = 0x2;
// The largest frame record: the 32-bit classic frame.
constexpr unsigned long MAX_FRAME_RECORD = 736;
constexpr int NR_restart_syscall = 219;
constexpr unsigned long TIF_SINGLESTEP_BIT = 4;

unsigned long max_frame_size;
unsigned long fpu_default_state_size;
bool strict_sigaltstack_size;

constinit struct ratelimit_state signal_rs = RATELIMIT_STATE_INIT(signal_rs, 5 * HZ, 10);

// An error code of a system call in ax: -4095 to -1 (sign-extended for a 32-bit call).
long syscall_error(const struct pt_regs *regs)
{
	long err = (current_thread_info()->status & TS_COMPAT_BIT) ? (long)(int)regs->ax : (long)regs->ax;
	return (err >= -4095 && err < 0) ? err : 0;
}

bool in_syscall(const struct pt_regs *regs) { return (int)regs->orig_ax != -1; }

// A data segment selector usable as SS: present, privilege 3, writable data.
bool ss_usable(u16 ss)
{
	unsigned long ar;
	bool ok;
	asm("lar %[sel], %[ar]\n\tsetz %[ok]" : [ar] "=r"(ar), [ok] "=qm"(ok) : [sel] "r"((unsigned long)ss));
	return ok && (ar & 0xfa00) == 0xf200;
}

void force_valid_ss(struct pt_regs *regs)
{
	if (regs->ss != __USER_DS && !ss_usable((u16)regs->ss))
		regs->ss = __USER_DS;
}

bool on_altstack_of(struct task_struct *t, unsigned long sp)
{
	return sp > t->sas_ss_sp && sp - t->sas_ss_sp <= t->sas_ss_size;
}

int __init strict_sas_size(char *arg)
{
	return kstrtobool(arg, &strict_sigaltstack_size) == 0;
}
__setup("strict_sas_size", strict_sas_size);


} // namespace

extern "C" {

// The frame's place: below the red zone of the interrupted stack, or at the top of the
// alternate stack, under the FPU area; -1 when it does not fit there.
unsigned long get_sigframe(struct ksignal *ksig, struct pt_regs *regs, size_t frame_size,
			   unsigned long *fpstate)
{
	struct task_struct *t = get_current();
	unsigned long sp = regs->sp - 128;
	bool nested_altstack = !(t->sas_ss_flags & SS_AUTODISARM) && on_altstack_of(t, regs->sp);
	bool entering_altstack = false;

	if (ksig->ka.sa.sa_flags & SA_ONSTACK) {
		if (t->sas_ss_size && !(!(t->sas_ss_flags & SS_AUTODISARM) && on_altstack_of(t, sp))) {
			sp = t->sas_ss_sp + t->sas_ss_size;
			entering_altstack = true;
		}
	}

	unsigned long buf_fx = 0, math_size = 0;
	sp = fpu__alloc_mathframe(sp, 0, &buf_fx, &math_size);
	*fpstate = sp;
	sp = ((sp - frame_size) & ~15UL) - 8;

	if ((nested_altstack || entering_altstack) && !on_altstack_of(t, sp)) {
		if (show_unhandled_signals && ___ratelimit(&signal_rs, "get_sigframe"))
			pr_info("%s[%d] overflowed sigaltstack\n", t->comm, t->pid);
		return (unsigned long)-1;
	}
	if (!copy_fpstate_to_sigframe((void *)*fpstate, (void *)buf_fx, (int)math_size))
		return (unsigned long)-1;
	return sp;
}

int x64_setup_rt_frame(struct ksignal *ksig, struct pt_regs *regs)
{
	struct task_struct *t = get_current();
	sigset_t *set = t->restore_sigmask ? &t->saved_sigmask : &t->blocked;
	unsigned long fp;

	// A 64-bit handler returns through its own restorer.
	if (!(ksig->ka.sa.sa_flags & SA_RESTORER))
		return -EFAULT;
	unsigned long frame = get_sigframe(ksig, regs, sizeof(struct rt_sigframe), &fp);
	if (!valid_user_range(frame, sizeof(struct rt_sigframe)))
		return -EFAULT;

	struct rt_sigframe f;
	memset(&f, 0, offsetof(struct rt_sigframe, info));
	f.pretcode = ksig->ka.sa.sa_restorer;
	f.uc.uc_flags = UC_SIGCONTEXT_SS | (boot_cpu_has(X86_FEATURE_XSAVE) ? UC_FP_XSTATE : 0) |
			(regs->cs == __USER_CS ? UC_STRICT_RESTORE_SS : 0);
	f.uc.uc_link = 0;
	f.uc.uc_stack.ss_sp = t->sas_ss_sp;
	f.uc.uc_stack.ss_flags = sas_ss_flags(regs->sp);
	f.uc.uc_stack.ss_size = t->sas_ss_size;
	struct sigcontext_64 *sc = &f.uc.uc_mcontext;
	sc->r8 = regs->r8, sc->r9 = regs->r9, sc->r10 = regs->r10, sc->r11 = regs->r11;
	sc->r12 = regs->r12, sc->r13 = regs->r13, sc->r14 = regs->r14, sc->r15 = regs->r15;
	sc->di = regs->di, sc->si = regs->si, sc->bp = regs->bp, sc->bx = regs->bx;
	sc->dx = regs->dx, sc->ax = regs->ax, sc->cx = regs->cx, sc->sp = regs->sp;
	sc->ip = regs->ip;
	sc->flags = regs->flags;
	sc->cs = (u16)regs->cs;
	sc->ss = (u16)regs->ss;
	sc->err = t->thread.error_code;
	sc->trapno = t->thread.trap_nr;
	sc->oldmask = set->sig[0];
	sc->cr2 = t->thread.cr2;
	sc->fpstate = fp;
	f.uc.uc_sigmask = set->sig[0];
	// One copy of the record; the information only for a handler that asked for it.
	if (copy_to_user((void *)frame, &f, offsetof(struct rt_sigframe, info)))
		return -EFAULT;
	if ((ksig->ka.sa.sa_flags & SA_SIGINFO) &&
	    copy_siginfo_to_user((void *)(frame + offsetof(struct rt_sigframe, info)), &ksig->info))
		return -EFAULT;

	regs->di = (unsigned long)ksig->sig;
	regs->ax = 0;
	regs->si = frame + offsetof(struct rt_sigframe, info);
	regs->dx = frame + offsetof(struct rt_sigframe, uc);
	regs->ip = ksig->ka.sa.sa_handler;
	regs->sp = frame;
	regs->cs = __USER_CS;
	force_valid_ss(regs);
	return 0;
}

void handle_signal(struct ksignal *ksig, struct pt_regs *regs)
{
	struct task_struct *t = get_current();

	if (in_syscall(regs)) {
		switch (syscall_error(regs)) {
		case -ERESTART_RESTARTBLOCK:
		case -ERESTARTNOHAND:
			regs->ax = (unsigned long)-EINTR;
			break;
		case -ERESTARTSYS:
			if (!(ksig->ka.sa.sa_flags & SA_RESTART)) {
				regs->ax = (unsigned long)-EINTR;
				break;
			}
			[[fallthrough]];
		case -ERESTARTNOINTR:
			regs->ax = regs->orig_ax;
			regs->ip -= 2;
			break;
		}
	}

	bool stepping = test_tsk_thread_flag(t, TIF_SINGLESTEP_BIT);
	if (stepping)
		clear_tsk_thread_flag(t, TIF_SINGLESTEP_BIT);
	// The 32-bit frames come with the 32-bit entry: an action marked for it cannot be
	// delivered yet.
	int failed = (ksig->ka.sa.sa_flags & SA_IA32_ABI) ? -EFAULT : x64_setup_rt_frame(ksig, regs);
	if (!failed) {
		// The handler starts with clear direction, resume and trap flags and the initial
		// FPU state.
		regs->flags &= ~(X86_EFLAGS_DF_BIT | X86_EFLAGS_RF_BIT | X86_EFLAGS_TF_BIT);
		fpu__clear_user_states(&t->thread.fpu);
	}
	signal_setup_done(failed, ksig, stepping);
}

bool restore_sigcontext(struct pt_regs *regs, const struct sigcontext_64 *usc, u64 uc_flags)
{
	struct sigcontext_64 sc;

	get_current()->restart_block.fn = do_no_restart_syscall;
	if (copy_from_user(&sc, usc, offsetof(struct sigcontext_64, reserved1)))
		return false;
	regs->bx = sc.bx, regs->cx = sc.cx, regs->dx = sc.dx, regs->si = sc.si;
	regs->di = sc.di, regs->bp = sc.bp, regs->ax = sc.ax, regs->sp = sc.sp, regs->ip = sc.ip;
	regs->r8 = sc.r8, regs->r9 = sc.r9, regs->r10 = sc.r10, regs->r11 = sc.r11;
	regs->r12 = sc.r12, regs->r13 = sc.r13, regs->r14 = sc.r14, regs->r15 = sc.r15;
	// Whatever the frame says, the return goes to user privilege.
	regs->cs = sc.cs | 0x03;
	regs->ss = sc.ss | 0x03;
	regs->flags = (regs->flags & ~FIX_EFLAGS) | (sc.flags & FIX_EFLAGS);
	regs->orig_ax = (unsigned long)-1;
	if (!(uc_flags & UC_STRICT_RESTORE_SS) && regs->cs == __USER_CS)
		force_valid_ss(regs);
	return fpu__restore_sig((void *)sc.fpstate, 0);
}

void signal_fault(struct pt_regs *regs, void *frame, const char *where)
{
	struct task_struct *me = get_current();

	if (show_unhandled_signals && printk_ratelimit()) {
		printk("%s%s[%d] bad frame in %s frame:%p ip:%lx sp:%lx orax:%lx",
		       me->tgid > 1 ? KERN_INFO : KERN_EMERG, me->comm, me->pid, where, frame,
		       regs->ip, regs->sp, regs->orig_ax);
		print_vma_addr(KERN_CONT " in ", regs->ip);
		pr_cont("\n");
	}
	force_sig(SIGSEGV);
}

// The largest frame any signal may need, printed once: the minimum stack size a program
// must allow for a handler.
int __init init_sigframe_size(void)
{
	fpu_default_state_size = fpu__get_fpstate_size();
	max_frame_size = MAX_FRAME_RECORD + 15 + fpu_default_state_size + 63;
	max_frame_size = (max_frame_size + 15) & ~15UL;
	pr_info("max sigframe size: %lu\n", max_frame_size);
	return 0;
}
early_initcall(init_sigframe_size);

unsigned long get_sigframe_size(void) { return max_frame_size; }

bool sigaltstack_size_valid(size_t ss_size)
{
	if (!__fpu_state_size_dynamic && !strict_sigaltstack_size)
		return true;
	struct fpu *fpu = &get_current()->thread.fpu;
	unsigned long fsize = max_frame_size - fpu_default_state_size + fpu->perm.__user_state_size;
	if (likely(ss_size > fsize))
		return true;
	if (strict_sigaltstack_size)
		return ss_size > fsize;
	// A group allowed the tile data needs room for it.
	return !(fpu->perm.__state_perm & XFEATURE_MASK_XTILE_DATA);
}

void arch_do_signal_or_restart(struct pt_regs *regs)
{
	struct task_struct *t = get_current();
	struct ksignal ksig;

	if (get_signal(&ksig)) {
		handle_signal(&ksig, regs);
		return;
	}
	// Nothing to handle: an interrupted call is made again.
	if (in_syscall(regs)) {
		switch (syscall_error(regs)) {
		case -ERESTARTNOHAND:
		case -ERESTARTSYS:
		case -ERESTARTNOINTR:
			regs->ax = regs->orig_ax;
			regs->ip -= 2;
			break;
		case -ERESTART_RESTARTBLOCK:
			regs->ax = (t->restart_block.arch_data & TS_COMPAT_BIT) ? 0 : NR_restart_syscall;
			regs->ip -= 2;
			break;
		}
	}
	if (t->restore_sigmask) {
		t->restore_sigmask = 0;
		set_current_blocked(&t->saved_sigmask);
	}
}

} // extern "C"

SYSCALL_DEFINE0(rt_sigreturn)
{
	struct pt_regs *regs = task_pt_regs(get_current());
	unsigned long frame = regs->sp - sizeof(long);
	u64 mask, uc_flags;

	if (!valid_user_range(frame, sizeof(struct rt_sigframe)))
		goto badframe;
	if (copy_from_user(&mask, (void *)(frame + offsetof(struct rt_sigframe, uc.uc_sigmask)),
			   sizeof(mask)) ||
	    copy_from_user(&uc_flags, (void *)(frame + offsetof(struct rt_sigframe, uc.uc_flags)),
			   sizeof(uc_flags)))
		goto badframe;
	{
		sigset_t set;
		set.sig[0] = mask;
		set_current_blocked(&set);
	}
	if (restore_altstack((void *)(frame + offsetof(struct rt_sigframe, uc.uc_stack))))
		goto badframe;
	if (!restore_sigcontext(regs,
				(const struct sigcontext_64 *)(frame + offsetof(struct rt_sigframe,
										 uc.uc_mcontext)),
				uc_flags))
		goto badframe;
	return (long)regs->ax;

badframe:
	signal_fault(regs, (void *)frame, "rt_sigreturn");
	return 0;
}
