// A task's FPU registers: saving them at a switch, loading them lazily before the return to
// user mode, kernel FPU sections, fork, exec, exit, math-fault codes and the permission to
// use dynamically enabled components.
#include <uapi/sched.h>
#include "internal.h"
#include <asm/percpu.h>
#include <asm/special_insns.h>
#include <asm/msr.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/irqflags.h>
#include <asm/extable.h>
#include <asm/head64.h>
#include <asm/processor.h>
#include <orvex/slab.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/panic.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>

namespace {

// Guards the permission fields of a process until signal handlers have their lock.
DEFINE_RAW_SPINLOCK(fpu_perm_lock);

bool is_kthread_or_worker(const struct task_struct *tsk)
{
	return tsk->flags & (PF_KTHREAD | PF_USER_WORKER);
}

// The thread-group leader's record, which holds the process's permissions. Until tasks form
// groups every task leads its own.
struct fpu *group_leader_fpu(struct task_struct *tsk) { return &tsk->thread.fpu; }

void fpregs_lock(void) { local_bh_disable(); }
void fpregs_unlock(void) { local_bh_enable(); }

// The ownership rule: this processor's registers hold the state of fpu.
bool fpregs_state_valid(struct fpu *fpu, unsigned int cpu)
{
	return this_cpu_read(fpu_fpregs_owner_ctx) == fpu && cpu == fpu->last_cpu;
}

void __fpregs_load_activate(void)
{
	struct task_struct *tsk = get_current();
	struct fpu *fpu = &tsk->thread.fpu;
	unsigned int cpu = (unsigned int)smp_processor_id();

	if (is_kthread_or_worker(tsk)) {
		WARN_ON_ONCE(1);
		return;
	}
	if (!fpregs_state_valid(fpu, cpu)) {
		restore_fpregs_from_fpstate(fpu->fpstate, XFEATURE_MASK_FPSTATE);
		this_cpu_write(fpu_fpregs_owner_ctx, fpu);
		fpu->last_cpu = cpu;
	}
	clear_tsk_thread_flag(tsk, TIF_FPU_RELOAD);
}

void __fpstate_reset(struct fpstate *fpstate, u64 xfd)
{
	fpstate->size = fpu_kernel_cfg.default_size;
	fpstate->user_size = fpu_user_cfg.default_size;
	fpstate->xfeatures = fpu_kernel_cfg.default_features;
	fpstate->user_xfeatures = fpu_user_cfg.default_features;
	fpstate->xfd = xfd;
}

void fpu_init_fpstate_user_perm(struct fpu *fpu)
{
	fpu->perm.__state_perm = fpu_kernel_cfg.default_features;
	fpu->perm.__state_size = fpu_kernel_cfg.default_size;
	fpu->perm.__user_state_size = fpu_user_cfg.default_size;
	fpu->guest_perm = fpu->perm;
}

} // namespace

extern "C" {

DEFINE_PER_CPU(bool, in_kernel_fpu);
DEFINE_PER_CPU(struct fpu *, fpu_fpregs_owner_ctx);
DEFINE_PER_CPU(u64, xfd_state);

struct fpu_state_config fpu_kernel_cfg;
struct fpu_state_config fpu_user_cfg;
struct fpstate init_fpstate;
int __fpu_state_size_dynamic;

struct fpu *x86_task_fpu(struct task_struct *task) { return &task->thread.fpu; }

void xfd_update_state(struct fpstate *fpstate)
{
	if (!__fpu_state_size_dynamic)
		return;
	u64 xfd = fpstate->xfd;
	if (this_cpu_read(xfd_state) != xfd) {
		wrmsrq(MSR_IA32_XFD, xfd);
		this_cpu_write(xfd_state, xfd);
	}
}

void save_fpregs_to_fpstate(struct fpu *fpu)
{
	if (use_xsave()) {
		os_xsave(&fpu->fpstate->regs.xsave, fpu->fpstate->xfeatures);
		// Upper AVX-512 state in use: note when it was last seen.
		if (fpu->fpstate->regs.xsave.header.xfeatures & XFEATURE_MASK_AVX512)
			fpu->avx512_timestamp = jiffies;
		return;
	}
	fxsave(&fpu->fpstate->regs.fxsave);
}

void restore_fpregs_from_fpstate(struct fpstate *fpstate, u64 mask)
{
	// Leave defined values in the x87 last-instruction pointers, which FXRSTOR on these
	// processors does not load while no exception is pending.
	if (boot_cpu_has_bug(X86_BUG_FXSAVE_LEAK))
		asm volatile("fnclex\n\temms\n\tfildl %0" ::"m"(fpstate->regs.fxsave.cwd));

	if (use_xsave()) {
		xfd_update_state(fpstate);
		os_xrstor(&fpstate->regs.xsave, fpu_kernel_cfg.max_features & mask);
		return;
	}
	fxrstor(&fpstate->regs.fxsave);
}

void fpu_reset_from_exception_fixup(void)
{
	restore_fpregs_from_fpstate(&init_fpstate, XFEATURE_MASK_FPSTATE);
}

void switch_fpu_prepare(struct task_struct *old, int cpu)
{
	if (is_kthread_or_worker(old) || test_tsk_thread_flag(old, TIF_FPU_RELOAD))
		return;
	struct fpu *fpu = &old->thread.fpu;

	save_fpregs_to_fpstate(fpu);
	// The registers stay owned by old: coming back here finds them still valid.
	fpu->last_cpu = (unsigned int)cpu;
}

void switch_fpu_finish(struct task_struct *new_) { set_tsk_thread_flag(new_, TIF_FPU_RELOAD); }

void switch_fpu_return(void)
{
	struct task_struct *tsk = get_current();

	if (WARN_ON_ONCE(is_kthread_or_worker(tsk)))
		return;
	if (!test_tsk_thread_flag(tsk, TIF_FPU_RELOAD))
		return;
	fpregs_lock();
	__fpregs_load_activate();
	fpregs_unlock();
}

void fpregs_mark_activate(void)
{
	struct fpu *fpu = &get_current()->thread.fpu;

	this_cpu_write(fpu_fpregs_owner_ctx, fpu);
	fpu->last_cpu = (unsigned int)smp_processor_id();
	clear_tsk_thread_flag(get_current(), TIF_FPU_RELOAD);
}

void fpregs_lock_and_load(void)
{
	WARN_ON_ONCE(!irq_fpu_usable());
	WARN_ON_ONCE(get_current()->flags & PF_KTHREAD);
	fpregs_lock();
	if (test_tsk_thread_flag(get_current(), TIF_FPU_RELOAD))
		__fpregs_load_activate();
}

void fpu_sync_fpstate(struct fpu *fpu)
{
	WARN_ON_ONCE(fpu != &get_current()->thread.fpu);
	fpregs_lock();
	if (!test_tsk_thread_flag(get_current(), TIF_FPU_RELOAD))
		save_fpregs_to_fpstate(fpu);
	fpregs_unlock();
}

bool irq_fpu_usable(void)
{
	if (WARN_ON_ONCE(in_nmi()))
		return false;
	if (this_cpu_read(in_kernel_fpu))
		return false;
	if (!in_hardirq())
		return true;
	// A hard interrupt that arrived inside a register-locked region must not touch them.
	return !(__preempt_count() & SOFTIRQ_MASK);
}

void kernel_fpu_begin_mask(unsigned int kfpu_mask)
{
	struct task_struct *tsk = get_current();

	WARN_ON_ONCE(!irq_fpu_usable());
	this_cpu_write(in_kernel_fpu, true);
	if (!is_kthread_or_worker(tsk) && !test_tsk_thread_flag(tsk, TIF_FPU_RELOAD)) {
		set_tsk_thread_flag(tsk, TIF_FPU_RELOAD);
		save_fpregs_to_fpstate(&tsk->thread.fpu);
	}
	this_cpu_write(fpu_fpregs_owner_ctx, (struct fpu *)nullptr);
	if (kfpu_mask & KFPU_MXCSR) {
		u32 mxcsr = MXCSR_DEFAULT;
		asm volatile("ldmxcsr %0" ::"m"(mxcsr));
	}
	if (kfpu_mask & KFPU_387)
		asm volatile("fninit");
}

void kernel_fpu_end(void)
{
	WARN_ON_ONCE(!this_cpu_read(in_kernel_fpu));
	this_cpu_write(in_kernel_fpu, false);
}

void fpstate_init_user(struct fpstate *fpstate)
{
	if (!boot_cpu_has(X86_FEATURE_FPU))
		return;
	if (boot_cpu_has(X86_FEATURE_FXSR)) {
		fpstate->regs.fxsave.cwd = 0x37f;
		fpstate->regs.fxsave.mxcsr = MXCSR_DEFAULT;
		return;
	}
	struct fregs_state *fp = &fpstate->regs.fsave;
	fp->cwd = 0xffff037fU;
	fp->swd = 0xffff0000U;
	fp->twd = 0xffffffffU;
	fp->fos = 0xffff0000U;
}

void fpstate_reset(struct fpu *fpu)
{
	fpu->fpstate = &fpu->__fpstate;
	__fpstate_reset(fpu->fpstate, init_fpstate.xfd);
	fpu_init_fpstate_user_perm(fpu);
}

void fpstate_copy_init_xstate(struct fpstate *fpstate)
{
	unsigned int size = use_xsave() ? XSAVE_YMM_OFFSET : fpu_kernel_cfg.default_size;

	memcpy(&fpstate->regs, &init_fpstate.regs, size);
	if (use_xsave() && xstate_compacted_fmt)
		fpstate->regs.xsave.header.xcomp_bv = init_fpstate.regs.xsave.header.xcomp_bv;
}

int fpu_clone(struct task_struct *dst, unsigned long clone_flags, bool minimal)
{
	struct fpu *dst_fpu = &dst->thread.fpu;
	struct task_struct *src = get_current();

	dst_fpu->last_cpu = (unsigned int)-1;
	fpstate_reset(dst_fpu);
	set_tsk_thread_flag(dst, TIF_FPU_RELOAD);

	if (minimal) {
		fpstate_copy_init_xstate(dst_fpu->fpstate);
		return 0;
	}

	// Save the parent's registers straight into the child's buffer: only the default
	// components fit there, so live tile data is never inherited.
	fpregs_lock();
	if (test_tsk_thread_flag(src, TIF_FPU_RELOAD))
		__fpregs_load_activate();
	save_fpregs_to_fpstate(dst_fpu);
	fpregs_unlock();

	if (!(clone_flags & CLONE_SAME_GROUP) && __fpu_state_size_dynamic) {
		struct fpu *leader = group_leader_fpu(src);
		raw_spin_irqsave_guard guard(&fpu_perm_lock);
		dst_fpu->perm = leader->perm;
		dst_fpu->guest_perm = leader->guest_perm;
	}

	if (use_xsave())
		dst_fpu->fpstate->regs.xsave.header.xfeatures &= ~XFEATURE_MASK_PASID;
	return 0;
}

void fpu_reset_fpregs(void)
{
	struct fpu *fpu = &get_current()->thread.fpu;

	fpregs_lock();
	fpu->last_cpu = (unsigned int)-1;
	fpstate_copy_init_xstate(fpu->fpstate);
	set_tsk_thread_flag(get_current(), TIF_FPU_RELOAD);
	fpregs_unlock();
}

void fpu_flush_thread(void)
{
	struct fpu *fpu = &get_current()->thread.fpu;
	struct fpstate *old = fpu->fpstate;

	fpstate_reset(fpu);
	// A separately allocated buffer is freed once nothing points at it.
	if (old != &fpu->__fpstate && old->is_valloc)
		kvfree(old);
	fpu_reset_fpregs();
}

void fpu__clear_user_states(struct fpu *fpu)
{
	WARN_ON_ONCE(fpu != &get_current()->thread.fpu);
	fpregs_lock();
	if (use_xsave()) {
		u64 sup = fpu_kernel_cfg.max_features & XFEATURE_MASK_SUPERVISOR_SUPPORTED;
		if (sup && !fpregs_state_valid(fpu, (unsigned int)smp_processor_id()))
			os_xrstor(&fpu->fpstate->regs.xsave, sup);
		xfd_update_state(fpu->fpstate);
		os_xrstor(&init_fpstate.regs.xsave,
			  fpu_kernel_cfg.max_features & XFEATURE_MASK_USER_RESTORE);
	} else {
		fxrstor(&init_fpstate.regs.fxsave);
	}
	fpregs_mark_activate();
	fpregs_unlock();
}

void fpu__drop(struct fpu *fpu)
{
	if (fpu == &get_current()->thread.fpu) {
		// A pending x87 exception of user mode is discarded here.
		asm volatile("1: fwait\n2:\n" _ASM_EXTABLE(1b, 2b));
		this_cpu_write(fpu_fpregs_owner_ctx, (struct fpu *)nullptr);
	}
}

void fpstate_free(struct fpu *fpu)
{
	if (fpu->fpstate && fpu->fpstate != &fpu->__fpstate)
		kvfree(fpu->fpstate);
}

void fpu_thread_struct_whitelist(unsigned long *offset, unsigned long *size)
{
	*offset = __builtin_offsetof(struct thread_struct, fpu.__fpstate.regs);
	*size = fpu_kernel_cfg.default_size;
}

int fpu__exception_code(struct fpu *fpu, int trap_nr)
{
	unsigned int err;

	if (trap_nr == X86_TRAP_MF) {
		unsigned short cwd = fpu->fpstate->regs.fxsave.cwd;
		unsigned short swd = fpu->fpstate->regs.fxsave.swd;
		err = swd & ~cwd & 0xffff;
	} else {
		unsigned short mxcsr = (unsigned short)fpu->fpstate->regs.fxsave.mxcsr;
		err = ~(mxcsr >> 7) & mxcsr & 0xffff;
	}
	if (err & 0x001)
		return FPE_FLTINV;
	if (err & 0x004)
		return FPE_FLTDIV;
	if (err & 0x008)
		return FPE_FLTOVF;
	if (err & 0x012)
		return FPE_FLTUND;
	if (err & 0x020)
		return FPE_FLTRES;
	return 0;
}

void fpu_idle_fpregs(void)
{
	if (!boot_cpu_has(X86_FEATURE_AMX_TILE))
		return;
	if (xgetbv(XCR_XFEATURE_IN_USE_MASK) & (XFEATURE_MASK_XTILE_CFG | XFEATURE_MASK_XTILE_DATA)) {
		asm volatile(".byte 0xc4, 0xe2, 0x78, 0x49, 0xc0"); // tilerelease
		this_cpu_write(fpu_fpregs_owner_ctx, (struct fpu *)nullptr);
	}
}

void fpu__init_check_bugs(void)
{
	static const double x = 4195835.0, y = 3145727.0;
	int fdiv_bug;

	kernel_fpu_begin();
	asm volatile("fninit\n\t"
		     "fldl %1\n\t"
		     "fdivl %2\n\t"
		     "fmull %2\n\t"
		     "fldl %1\n\t"
		     "fsubp %%st, %%st(1)\n\t"
		     "fistpl %0\n\t"
		     "fwait\n\t"
		     "fninit"
		     : "=m"(fdiv_bug)
		     : "m"(x), "m"(y));
	kernel_fpu_end();
	if (fdiv_bug) {
		set_cpu_bug(&boot_cpu_data, X86_BUG_FDIV);
		pr_warn("Hmm, FPU with FDIV bug\n");
	}
}

// Dynamic-feature permission requests of arch_prctl.
long fpu_xstate_prctl(int option, unsigned long arg2);

} // extern "C"

// ----------------------------------------------------------------------------------------
// Permission for dynamically enabled components and their first use.

namespace {

constexpr int ARCH_GET_XCOMP_SUPP = 0x1021;
constexpr int ARCH_GET_XCOMP_PERM = 0x1022;
constexpr int ARCH_REQ_XCOMP_PERM = 0x1023;
constexpr int ARCH_GET_XCOMP_GUEST_PERM = 0x1024;
constexpr int ARCH_REQ_XCOMP_GUEST_PERM = 0x1025;

constexpr u64 xstate_prctl_req[XFEATURE_MAX] = {
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, XFEATURE_MASK_XTILE_DATA,
};

// Until signal frames and alternate stacks exist no thread has an alternate stack that a
// larger frame could overflow.
int validate_sigaltstack(unsigned int) { return 0; }

int __xstate_request_perm(u64 permitted, u64 requested, bool guest, struct fpu *leader)
{
	// The guest permission holds no supervisor component.
	bool compacted = xstate_compacted_fmt;

	u64 mask = permitted | requested;
	if ((permitted & requested) == requested)
		return 0;
	if (!guest)
		mask |= fpu_kernel_cfg.max_features & XFEATURE_MASK_SUPERVISOR_SUPPORTED;
	unsigned int ksize = xstate_calculate_size(mask, compacted);
	mask &= XFEATURE_MASK_USER_SUPPORTED;
	unsigned int usize = xstate_calculate_size(mask, false);

	if (!guest) {
		int ret = validate_sigaltstack(usize);
		if (ret)
			return ret;
	}
	struct fpu_state_perm *perm = guest ? &leader->guest_perm : &leader->perm;
	WRITE_ONCE(perm->__state_perm, mask);
	perm->__state_size = ksize;
	perm->__user_state_size = usize;
	return 0;
}

long xstate_request_perm(unsigned long idx, bool guest)
{
	if (idx >= XFEATURE_MAX)
		return -EINVAL;
	// The index is bounded above, so the table read cannot go past its end.
	idx = idx < XFEATURE_MAX ? idx : 0;
	u64 mask = xstate_prctl_req[idx];
	if (!mask)
		return -EOPNOTSUPP;
	if ((mask & fpu_user_cfg.max_features) != mask)
		return -EOPNOTSUPP;

	struct fpu *leader = group_leader_fpu(get_current());
	u64 permitted = guest ? READ_ONCE(leader->guest_perm.__state_perm)
			      : READ_ONCE(leader->perm.__state_perm);
	if ((permitted & mask) == mask)
		return 0;

	raw_spin_irqsave_guard guard(&fpu_perm_lock);
	permitted = guest ? leader->guest_perm.__state_perm : leader->perm.__state_perm;
	return __xstate_request_perm(permitted, mask, guest, leader);
}

// Stores a u64 for a get request. The caller's address is a kernel one until user copies
// exist; system calls pass user addresses through the user-copy routines then.
long put_u64_result(unsigned long addr, u64 value)
{
	if (!addr)
		return -EFAULT;
	*(u64 *)addr = value;
	return 0;
}

} // namespace

// Replaces the live buffer of the current task with a larger one that also holds features.
static int fpstate_realloc(u64 xfeatures, unsigned int ksize, unsigned int usize)
{
	struct task_struct *tsk = get_current();
	struct fpu *fpu = &tsk->thread.fpu;
	unsigned int size = ksize + (unsigned int)__builtin_offsetof(struct fpstate, regs);

	struct fpstate *newfps = (struct fpstate *)kvzalloc(size, GFP_KERNEL);
	if (!newfps)
		return -ENOMEM;
	newfps->size = ksize;
	newfps->user_size = usize;
	newfps->is_valloc = 1;

	struct fpstate *curfps = fpu->fpstate;
	fpregs_lock();
	if (test_tsk_thread_flag(tsk, TIF_FPU_RELOAD))
		__fpregs_load_activate();
	newfps->xfeatures = curfps->xfeatures | xfeatures;
	newfps->user_xfeatures = curfps->user_xfeatures | xfeatures;
	newfps->xfd = curfps->xfd & ~xfeatures;
	if (xstate_compacted_fmt)
		newfps->regs.xsave.header.xcomp_bv = newfps->xfeatures | XCOMP_BV_COMPACTED_FORMAT;
	fpu->fpstate = newfps;
	xfd_update_state(newfps);
	fpregs_unlock();

	if (curfps->is_valloc)
		kvfree(curfps);
	return 0;
}

extern "C" {

long fpu_xstate_prctl(int option, unsigned long arg2)
{
	struct fpu *leader = group_leader_fpu(get_current());

	switch (option) {
	case ARCH_GET_XCOMP_SUPP:
		return put_u64_result(arg2, fpu_user_cfg.max_features | fpu_user_cfg.legacy_features);
	case ARCH_GET_XCOMP_PERM:
		return put_u64_result(arg2, READ_ONCE(leader->perm.__state_perm) &
						    XFEATURE_MASK_USER_SUPPORTED);
	case ARCH_GET_XCOMP_GUEST_PERM:
		return put_u64_result(arg2, READ_ONCE(leader->guest_perm.__state_perm) &
						    XFEATURE_MASK_USER_SUPPORTED);
	case ARCH_REQ_XCOMP_PERM:
		return xstate_request_perm(arg2, false);
	case ARCH_REQ_XCOMP_GUEST_PERM:
		return xstate_request_perm(arg2, true);
	default:
		return -EINVAL;
	}
}

u64 xstate_get_guest_group_perm(void)
{
	return READ_ONCE(group_leader_fpu(get_current())->guest_perm.__state_perm);
}

int __xfd_enable_feature(u64 xfd_err, struct fpu_state_perm *guest_perm)
{
	u64 xfd_event = xfd_err & XFEATURE_MASK_USER_DYNAMIC;

	if (!xfd_event) {
		pr_err_once("XFD: Invalid xfd error: %016llx\n", (unsigned long long)xfd_err);
		return 0;
	}
	struct fpu *leader = group_leader_fpu(get_current());
	struct fpu_state_perm *perm = guest_perm ? guest_perm : &leader->perm;
	unsigned int ksize, usize;
	{
		raw_spin_irqsave_guard guard(&fpu_perm_lock);
		if ((perm->__state_perm & xfd_event) != xfd_event)
			return -EPERM;
		ksize = perm->__state_size;
		usize = perm->__user_state_size;
	}
	if (fpstate_realloc(xfd_event, ksize, usize))
		return -EFAULT;
	return 0;
}

int xfd_enable_feature(u64 xfd_err) { return __xfd_enable_feature(xfd_err, nullptr); }

// A device-not-available fault raised by the extended-feature-disable register: a first use
// of a dynamic component. Returns false when the fault has another cause.
bool handle_xfd_event(struct pt_regs *regs)
{
	if (!boot_cpu_has(X86_FEATURE_XFD))
		return false;
	u64 xfd_err = rdmsrq(MSR_IA32_XFD_ERR);
	if (!xfd_err)
		return false;
	wrmsrq(MSR_IA32_XFD_ERR, 0);

	// A kernel use of a disabled component is a bug: the kernel never enables them.
	if (WARN_ON(!user_mode(regs)))
		return false;
	local_irq_enable();
	int ret = xfd_enable_feature(xfd_err);
	local_irq_disable();
	switch (ret) {
	case -EPERM:
		force_sig_fault(SIGILL, ILL_ILLOPC, (void *)regs->ip);
		break;
	case -EFAULT:
		force_sig(SIGSEGV);
		break;
	}
	return true;
}

} // extern "C"
