// The 64-bit half of the process switch and of the thread state: switching segments and
// FS/GS bases, new tasks' stacks, program start, personalities and arch_prctl.
#include <uapi/sched.h>
#include <orvex/syscalls.h>
#include <asm/switch_to.h>
#include <orvex/stacktrace.h>
#include <asm/cpu_entry_area.h>
#include <asm/cpu_init.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/desc.h>
#include <asm/fpu/api.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/percpu.h>
#include <asm/process.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/traps.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/mm_struct.h>
#include <orvex/panic.h>
#include <orvex/sched.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

namespace {

constexpr u32 MSR_KERNEL_GS_BASE = 0xc0000102;

constexpr int ARCH_SET_GS = 0x1001;
constexpr int ARCH_SET_FS = 0x1002;
constexpr int ARCH_GET_FS = 0x1003;
constexpr int ARCH_GET_GS = 0x1004;
constexpr int ARCH_GET_CPUID = 0x1011;
constexpr int ARCH_SET_CPUID = 0x1012;
constexpr int ARCH_GET_XCOMP_SUPP = 0x1021;
constexpr int ARCH_REQ_XCOMP_GUEST_PERM = 0x1025;

// Architecture flags of an address space.
constexpr unsigned long MM_CONTEXT_UPROBE_IA32 = 1UL << 0;
constexpr unsigned long MM_CONTEXT_HAS_VSYSCALL = 1UL << 1;
constexpr unsigned long MM_CONTEXT_LOCK_LAM = 1UL << 2;

constexpr unsigned int READ_IMPLIES_EXEC = 0x0400000;
constexpr unsigned long SYSCALL_NR_EXECVE = 59;
constexpr unsigned long SYSCALL_NR_IA32_EXECVE = 11;

enum which_selector { FS, GS };

unsigned short read_seg(enum which_selector which)
{
	unsigned short sel;

	if (which == FS)
		asm volatile("movw %%fs, %0" : "=r"(sel));
	else
		asm volatile("movw %%gs, %0" : "=r"(sel));
	return sel;
}

unsigned short read_es(void)
{
	unsigned short sel;
	asm volatile("movw %%es, %0" : "=r"(sel));
	return sel;
}

unsigned short read_ds(void)
{
	unsigned short sel;
	asm volatile("movw %%ds, %0" : "=r"(sel));
	return sel;
}

void load_es(unsigned short sel) { asm volatile("movw %0, %%es" ::"r"(sel)); }
void load_ds(unsigned short sel) { asm volatile("movw %0, %%ds" ::"r"(sel)); }
void load_fs(unsigned short sel) { asm volatile("movw %0, %%fs" ::"r"(sel)); }

// Loads the user GS selector: with LKGS directly, else by the guarded switch.
void load_gs_index(unsigned short sel)
{
	if (boot_cpu_has(X86_FEATURE_LKGS)) {
		asm volatile(".byte 0xf2, 0x0f, 0x00, 0xf0" ::"a"(sel)); // lkgs %ax
		return;
	}
	unsigned long flags;
	local_irq_save(flags);
	asm_load_gs_index(sel);
	local_irq_restore(flags);
}

unsigned long rdfsbase(void)
{
	unsigned long base;
	asm volatile("rdfsbase %0" : "=r"(base));
	return base;
}

void wrfsbase(unsigned long base) { asm volatile("wrfsbase %0" ::"r"(base) : "memory"); }

unsigned long rdgsbase(void)
{
	unsigned long base;
	asm volatile("rdgsbase %0" : "=r"(base));
	return base;
}

void wrgsbase(unsigned long base) { asm volatile("wrgsbase %0" ::"r"(base) : "memory"); }

// The inactive GS base is the user one while in the kernel: read it between two SWAPGS,
// with interrupts off so that no entry sees the swapped state.
unsigned long __rdgsbase_inactive(void)
{
	unsigned long base;

	if (boot_cpu_has(X86_FEATURE_FSGSBASE)) {
		asm volatile("swapgs");
		base = rdgsbase();
		asm volatile("swapgs");
		return base;
	}
	return rdmsrq(MSR_KERNEL_GS_BASE);
}

void __wrgsbase_inactive(unsigned long base)
{
	if (boot_cpu_has(X86_FEATURE_FSGSBASE)) {
		asm volatile("swapgs");
		wrgsbase(base);
		asm volatile("swapgs");
		return;
	}
	wrmsrq(MSR_KERNEL_GS_BASE, base);
}

// Switch step 2 for one segment without FSGSBASE: a descriptor-loaded base is not tracked.
void save_base_legacy(struct task_struct *prev_p, unsigned short selector, enum which_selector which)
{
	if (selector == 0)
		return; // the saved base, written by arch_prctl, is still right
	if (which == FS)
		prev_p->thread.fsbase = 0;
	else
		prev_p->thread.gsbase = 0;
}

void save_fsgs(struct task_struct *task)
{
	task->thread.fsindex = read_seg(FS);
	task->thread.gsindex = read_seg(GS);
	if (boot_cpu_has(X86_FEATURE_FSGSBASE)) {
		task->thread.fsbase = rdfsbase();
		task->thread.gsbase = __rdgsbase_inactive();
	} else {
		save_base_legacy(task, task->thread.fsindex, FS);
		save_base_legacy(task, task->thread.gsindex, GS);
	}
}

void loadseg(enum which_selector which, unsigned short sel)
{
	if (which == FS)
		load_fs(sel);
	else
		load_gs_index(sel);
}

void load_seg_legacy(unsigned short prev_index, unsigned long prev_base, unsigned short next_index,
		     unsigned long next_base, enum which_selector which)
{
	if (next_index > 3) {
		// A real descriptor: its base comes with it.
		loadseg(which, next_index);
		return;
	}
	if (next_base) {
		if (prev_index != next_index)
			loadseg(which, next_index);
		wrmsrq(which == FS ? MSR_FS_BASE : MSR_KERNEL_GS_BASE, next_base);
		return;
	}
	if (boot_cpu_has_bug(X86_BUG_NULL_SEG)) {
		// A null load does not clear the base on these processors.
		loadseg(which, __USER_DS);
		loadseg(which, next_index);
	} else if (prev_index | next_index | prev_base) {
		loadseg(which, next_index);
	}
}

void x86_fsgsbase_load(struct thread_struct *prev, struct thread_struct *next)
{
	if (prev->fsindex || next->fsindex)
		load_fs(next->fsindex);
	if (prev->gsindex || next->gsindex)
		load_gs_index(next->gsindex);
	wrfsbase(next->fsbase);
	__wrgsbase_inactive(next->gsbase);
}

void load_TLS(struct thread_struct *t, unsigned int cpu)
{
	struct desc_struct *gdt = get_cpu_gdt_rw((int)cpu);

	for (unsigned int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		gdt[GDT_ENTRY_TLS_MIN + i] = t->tls_array[i];
}

void start_thread_common(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp,
			 u16 _cs, u16 _ss, u16 _ds)
{
	WARN_ON_ONCE(regs != task_pt_regs(get_current()));
	if (boot_cpu_has_bug(X86_BUG_NULL_SEG)) {
		load_fs(__USER_DS);
		load_gs_index(__USER_DS);
	}
	load_fs(0);
	load_es(_ds);
	load_ds(_ds);
	load_gs_index(0);
	regs->ip = new_ip;
	regs->sp = new_sp;
	regs->cs = _cs;
	regs->ss = _ss;
	regs->flags = 0x202;
}

// The base goes to the caller's memory through the user copy: a bad or kernel address is
// -EFAULT, never a write of the kernel's own.
long put_user_u64(unsigned long addr, u64 value)
{
	return copy_to_user((void *)addr, &value, sizeof(value)) ? -EFAULT : 0;
}

} // namespace

extern "C" {

struct task_struct *get_current(void) { return this_cpu_read(current_task); }

void current_save_fsgs(void)
{
	unsigned long flags;

	local_irq_save(flags);
	save_fsgs(get_current());
	local_irq_restore(flags);
}

unsigned long x86_gsbase_read_cpu_inactive(void)
{
	unsigned long flags, base;

	local_irq_save(flags);
	base = __rdgsbase_inactive();
	local_irq_restore(flags);
	return base;
}

void x86_gsbase_write_cpu_inactive(unsigned long gsbase)
{
	unsigned long flags;

	local_irq_save(flags);
	__wrgsbase_inactive(gsbase);
	local_irq_restore(flags);
}

unsigned long x86_fsgsbase_read_task(struct task_struct *task, unsigned short selector)
{
	// No local descriptor tables: only the GDT's TLS slots can hold a user base.
	if (selector & 4)
		return 0;
	unsigned short idx = selector >> 3;
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return 0;
	const struct desc_struct *d = &task->thread.tls_array[idx - GDT_ENTRY_TLS_MIN];
	return d->base0 | ((unsigned long)d->base1 << 16) | ((unsigned long)d->base2 << 24);
}

unsigned long x86_fsbase_read_task(struct task_struct *task)
{
	if (task == get_current())
		return boot_cpu_has(X86_FEATURE_FSGSBASE) ? rdfsbase() : rdmsrq(MSR_FS_BASE);
	if (!boot_cpu_has(X86_FEATURE_FSGSBASE) && task->thread.fsindex)
		return x86_fsgsbase_read_task(task, task->thread.fsindex);
	return task->thread.fsbase;
}

unsigned long x86_gsbase_read_task(struct task_struct *task)
{
	if (task == get_current())
		return x86_gsbase_read_cpu_inactive();
	if (!boot_cpu_has(X86_FEATURE_FSGSBASE) && task->thread.gsindex)
		return x86_fsgsbase_read_task(task, task->thread.gsindex);
	return task->thread.gsbase;
}

void x86_fsbase_write_task(struct task_struct *task, unsigned long fsbase)
{
	WARN_ON_ONCE(task == get_current());
	task->thread.fsbase = fsbase;
}

void x86_gsbase_write_task(struct task_struct *task, unsigned long gsbase)
{
	WARN_ON_ONCE(task == get_current());
	task->thread.gsbase = gsbase;
}

struct task_struct *__switch_to(struct task_struct *prev_p, struct task_struct *next_p)
{
	struct thread_struct *prev = &prev_p->thread;
	struct thread_struct *next = &next_p->thread;
	int cpu = smp_processor_id();

	switch_fpu_prepare(prev_p, cpu);
	save_fsgs(prev_p);
	load_TLS(next, (unsigned int)cpu);

	prev->es = read_es();
	if (prev->es | next->es)
		load_es(next->es);
	prev->ds = read_ds();
	if (prev->ds | next->ds)
		load_ds(next->ds);

	if (boot_cpu_has(X86_FEATURE_FSGSBASE)) {
		x86_fsgsbase_load(prev, next);
	} else {
		load_seg_legacy(prev->fsindex, prev->fsbase, next->fsindex, next->fsbase, FS);
		load_seg_legacy(prev->gsindex, prev->gsbase, next->gsindex, next->gsbase, GS);
	}

	this_cpu_write(current_task, next_p);
	this_cpu_write(pcpu_hot.top_of_stack, (unsigned long)next_p->stack + THREAD_SIZE);
	switch_fpu_finish(next_p);

	unsigned long next_work = _TIF_WORK_CTXSW_NEXT, prev_work = _TIF_WORK_CTXSW_PREV;
	if (!switch_to_cond_stibp) {
		next_work &= ~_TIF_SPEC_IB;
		prev_work &= ~_TIF_SPEC_IB;
	}
	if ((read_task_thread_flags(next_p) & next_work) ||
	    (read_task_thread_flags(prev_p) & prev_work))
		__switch_to_xtra(prev_p, next_p);

	if (boot_cpu_has_bug(X86_BUG_SYSRET_SS_ATTRS)) {
		unsigned short ss;
		asm volatile("movw %%ss, %0" : "=r"(ss));
		if (ss != __KERNEL_DS)
			asm volatile("movw %0, %%ss" ::"r"((unsigned short)__KERNEL_DS));
	}
	return prev_p;
}

int copy_thread(struct task_struct *p, const struct kernel_clone_args *args)
{
	u64 clone_flags = args->flags;
	struct fork_frame *fork_frame =
		(struct fork_frame *)((char *)p->stack + THREAD_SIZE) - 1;
	struct inactive_task_frame *frame = &fork_frame->frame;
	struct pt_regs *childregs = &fork_frame->regs;

	frame->bp = (unsigned long)childregs + 1;
	frame->ret_addr = (unsigned long)ret_from_fork_asm;
	p->thread.sp = (unsigned long)fork_frame;
	p->thread.io_bitmap = nullptr;
	clear_tsk_thread_flag(p, TIF_IO_BITMAP);
	p->thread.iopl_warn = 0;
	memset(p->thread.ptrace_bps, 0, sizeof(p->thread.ptrace_bps));

	current_save_fsgs();
	struct task_struct *cur = get_current();
	p->thread.fsindex = cur->thread.fsindex;
	p->thread.fsbase = cur->thread.fsbase;
	p->thread.gsindex = cur->thread.gsindex;
	p->thread.gsbase = cur->thread.gsbase;
	p->thread.es = read_es();
	p->thread.ds = read_ds();

	if (p->mm && (clone_flags & (CLONE_SHARE_VM | CLONE_VFORK_WAIT)) == CLONE_SHARE_VM)
		p->mm->context.flags |= MM_CONTEXT_LOCK_LAM;

	fpu_clone(p, clone_flags, args->fn && !args->shadow_stack_size);
	p->thread.pkru = 0;

	if (p->flags & PF_KTHREAD) {
		memset(childregs, 0, sizeof(*childregs));
		frame->bx = (unsigned long)args->fn;
		frame->r12 = (unsigned long)args->fn_arg;
		return 0;
	}

	frame->bx = 0;
	*childregs = *task_pt_regs(cur);
	childregs->ax = 0;
	if (args->stack)
		childregs->sp = args->stack;
	if (args->fn) {
		// A user worker: it starts in the kernel and never returns to user mode.
		childregs->sp = 0;
		childregs->ip = 0;
		frame->bx = (unsigned long)args->fn;
		frame->r12 = (unsigned long)args->fn_arg;
		return 0;
	}

	if (clone_flags & CLONE_SET_TLS) {
		// 32-bit callers install a TLS descriptor; those calls do not exist yet.
		if (task_thread_info(cur)->status & TS_COMPAT)
			return -EINVAL;
		long ret = do_arch_prctl_64(p, ARCH_SET_FS, args->tls);
		if (ret)
			return (int)ret;
	}
	return 0;
}

void ret_from_fork(struct task_struct *prev, struct pt_regs *regs, int (*fn)(void *), void *fn_arg)
{
	schedule_tail(prev);
	if (fn) {
		fn(fn_arg);
		// A kernel thread that loaded a user program returns into it.
		regs->ax = 0;
	}
	syscall_exit_to_user_mode(regs);
}

int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
	memcpy(dst, src, arch_task_struct_size);
	dst->thread.fpu.fpstate = nullptr;
	return 0;
}

void arch_release_task_struct(struct task_struct *tsk)
{
	if (__fpu_state_size_dynamic)
		fpstate_free(&tsk->thread.fpu);
}

void exit_thread(struct task_struct *tsk)
{
	// I/O bitmaps are dropped by their owner; no task holds one yet.
	if (test_tsk_thread_flag(get_current(), TIF_IO_BITMAP))
		clear_tsk_thread_flag(get_current(), TIF_IO_BITMAP);
	fpu__drop(&tsk->thread.fpu);
}

void flush_thread(void)
{
	struct task_struct *tsk = get_current();

	memset(tsk->thread.tls_array, 0, sizeof(tsk->thread.tls_array));
	fpu_flush_thread();
}

void release_thread(struct task_struct *dead_task)
{
	WARN_ON(dead_task->mm);
}

void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp)
{
	start_thread_common(regs, new_ip, new_sp, __USER_CS, __USER_DS, 0);
}

void compat_start_thread(struct pt_regs *regs, u32 new_ip, u32 new_sp, bool x32)
{
	start_thread_common(regs, new_ip, new_sp, x32 ? __USER_CS : __USER32_CS, __USER_DS,
			    __USER_DS);
}

void set_personality_64bit(void)
{
	struct task_struct *tsk = get_current();
	struct pt_regs *regs = task_pt_regs(tsk);

	clear_tsk_thread_flag(tsk, TIF_ADDR32);
	regs->orig_ax = SYSCALL_NR_EXECVE;
	task_thread_info(tsk)->status &= ~TS_COMPAT;
	if (tsk->mm)
		tsk->mm->context.flags = MM_CONTEXT_HAS_VSYSCALL;
	tsk->personality &= ~READ_IMPLIES_EXEC;
}

void set_personality_ia32(bool x32)
{
	struct task_struct *tsk = get_current();
	struct pt_regs *regs = task_pt_regs(tsk);

	set_tsk_thread_flag(tsk, TIF_ADDR32);
	if (!x32) {
		if (tsk->mm)
			tsk->mm->context.flags |= MM_CONTEXT_UPROBE_IA32;
		tsk->personality |= (unsigned int)force_personality32;
		regs->orig_ax = SYSCALL_NR_IA32_EXECVE;
		task_thread_info(tsk)->status |= TS_COMPAT;
	}
}

long do_arch_prctl_64(struct task_struct *task, int option, unsigned long arg2)
{
	switch (option) {
	case ARCH_SET_GS:
		if (arg2 >= TASK_SIZE_MAX)
			return -EPERM;
		if (task == get_current()) {
			load_gs_index(0);
			x86_gsbase_write_cpu_inactive(arg2);
			task->thread.gsbase = arg2;
		} else {
			task->thread.gsindex = 0;
			x86_gsbase_write_task(task, arg2);
		}
		return 0;
	case ARCH_SET_FS:
		if (arg2 >= TASK_SIZE_MAX)
			return -EPERM;
		if (task == get_current()) {
			load_fs(0);
			if (boot_cpu_has(X86_FEATURE_FSGSBASE))
				wrfsbase(arg2);
			else
				wrmsrq(MSR_FS_BASE, arg2);
			task->thread.fsbase = arg2;
		} else {
			task->thread.fsindex = 0;
			x86_fsbase_write_task(task, arg2);
		}
		return 0;
	case ARCH_GET_FS:
		return put_user_u64(arg2, x86_fsbase_read_task(task));
	case ARCH_GET_GS:
		return put_user_u64(arg2, x86_gsbase_read_task(task));
	default:
		return -EINVAL;
	}
}

long do_arch_prctl_common(int option, unsigned long arg2)
{
	switch (option) {
	case ARCH_GET_CPUID:
		return !test_tsk_thread_flag(get_current(), TIF_NOCPUID);
	case ARCH_SET_CPUID:
		return set_cpuid_mode(arg2);
	default:
		if (option >= ARCH_GET_XCOMP_SUPP && option <= ARCH_REQ_XCOMP_GUEST_PERM)
			return fpu_xstate_prctl(option, arg2);
		return -EINVAL;
	}
}

SYSCALL_DEFINE2(arch_prctl, int, option, unsigned long, arg2)
{
	long ret = do_arch_prctl_64(get_current(), option, arg2);

	if (ret == -EINVAL)
		ret = do_arch_prctl_common(option, arg2);
	return ret;
}

// Where a sleeping task waits: the first return address of its stack outside the
// scheduler's and the locks' functions; 0 when its stack is gone or holds none.
unsigned long __get_wchan(struct task_struct *p)
{
	unsigned long entry = 0;

	if (!stack_trace_save_tsk(p, &entry, 1, 0))
		return 0;
	return entry;
}

} // extern "C"
