// What the process switch does beyond registers (the flag-driven extra work and the
// speculation controls), time-stamp and CPUID faulting, and the idle routines with the
// "idle" boot parameter, the C1E erratum work-around and parking a processor for good.
#define pr_fmt(fmt) "process: " fmt

#include <asm/switch_to.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/nmi.h>
#include <asm/percpu.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/process.h>
#include <asm/smp.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <asm/topology.h>
#include <asm/cpu_entry_area.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>


namespace {

constexpr u32 MSR_MISC_FEATURES_ENABLES = 0x140;
constexpr u64 MSR_MISC_FEATURES_ENABLES_CPUID_FAULT = 1ULL << 0;
constexpr u32 MSR_AMD64_VIRT_SPEC_CTRL = 0xc001011f;
constexpr u32 MSR_AMD64_LS_CFG = 0xc0011020;
constexpr u32 MSR_K8_INT_PENDING_MSG = 0xc0010055;
constexpr u64 K8_INTP_C1E_ACTIVE_MASK = 0x18000000;
constexpr u64 SPEC_CTRL_STIBP = 1ULL << 1;
constexpr u64 SPEC_CTRL_SSBD = 1ULL << 2;

constexpr unsigned int PR_TSC_ENABLE = 1;
constexpr unsigned int PR_TSC_SIGSEGV = 2;

constexpr unsigned long LSTATE_SSB = 0;

} // namespace

// The store-bypass state that the hyper-threads of one core share.
struct ssb_state {
	struct ssb_state *shared_state;
	raw_spinlock_t lock;
	unsigned int disable_state;
	unsigned long local_state;
};
extern "C" {

DEFINE_PER_CPU(struct ssb_state, ssb_state);
DEFINE_PER_CPU(u64, msr_misc_features_shadow);

enum idle_boot_override boot_option_idle_override = IDLE_NO_OVERRIDE;
// The chosen idle routine; empty until select_idle_routine.
void (*x86_idle)(void);
int arch_needs_tick_broadcast;

} // extern "C"

namespace {

void set_cpuid_faulting(bool on)
{
	u64 msrval = this_cpu_read(msr_misc_features_shadow);

	msrval &= ~MSR_MISC_FEATURES_ENABLES_CPUID_FAULT;
	if (on)
		msrval |= MSR_MISC_FEATURES_ENABLES_CPUID_FAULT;
	this_cpu_write(msr_misc_features_shadow, msrval);
	wrmsrq(MSR_MISC_FEATURES_ENABLES, msrval);
}

void disable_cpuid(void)
{
	unsigned long flags;

	local_irq_save(flags);
	if (!test_tsk_thread_flag(get_current(), TIF_NOCPUID)) {
		set_tsk_thread_flag(get_current(), TIF_NOCPUID);
		set_cpuid_faulting(true);
	}
	local_irq_restore(flags);
}

// Store-bypass disable through the core-shared load-store configuration register.
void amd_set_core_ssb_state(unsigned long tifn)
{
	struct ssb_state *st = this_cpu_ptr(&ssb_state);
	u64 msr = x86_amd_ls_cfg_base;

	if (!boot_cpu_has(X86_FEATURE_ZEN)) {
		msr |= (tifn & _TIF_SSBD) ? x86_amd_ls_cfg_ssbd_mask : 0;
		wrmsrq(MSR_AMD64_LS_CFG, msr);
		return;
	}
	if (tifn & _TIF_SSBD) {
		if (__atomic_fetch_or(&st->local_state, 1UL << LSTATE_SSB, __ATOMIC_SEQ_CST) &
		    (1UL << LSTATE_SSB))
			return;
		msr |= x86_amd_ls_cfg_ssbd_mask;
		raw_spin_guard guard(&st->shared_state->lock);
		if (!st->shared_state->disable_state)
			wrmsrq(MSR_AMD64_LS_CFG, msr);
		st->shared_state->disable_state++;
	} else {
		if (!(__atomic_fetch_and(&st->local_state, ~(1UL << LSTATE_SSB), __ATOMIC_SEQ_CST) &
		      (1UL << LSTATE_SSB)))
			return;
		raw_spin_guard guard(&st->shared_state->lock);
		st->shared_state->disable_state--;
		if (!st->shared_state->disable_state)
			wrmsrq(MSR_AMD64_LS_CFG, msr);
	}
}

void __speculation_ctrl_update(unsigned long tifp, unsigned long tifn)
{
	unsigned long tif_diff = tifp ^ tifn;
	u64 msr = x86_spec_ctrl_base;
	bool updmsr = false;

	if (boot_cpu_has(X86_FEATURE_VIRT_SSBD)) {
		if (tif_diff & _TIF_SSBD)
			wrmsrq(MSR_AMD64_VIRT_SPEC_CTRL, (tifn & _TIF_SSBD) ? SPEC_CTRL_SSBD : 0);
	} else if (boot_cpu_has(X86_FEATURE_LS_CFG_SSBD)) {
		if (tif_diff & _TIF_SSBD)
			amd_set_core_ssb_state(tifn);
	} else if (boot_cpu_has(X86_FEATURE_SPEC_CTRL_SSBD) || boot_cpu_has(X86_FEATURE_AMD_SSBD)) {
		updmsr |= !!(tif_diff & _TIF_SSBD);
		if (tifn & _TIF_SSBD)
			msr |= SPEC_CTRL_SSBD;
	}
	if (switch_to_cond_stibp) {
		updmsr |= !!(tif_diff & _TIF_SPEC_IB);
		if (tifn & _TIF_SPEC_IB)
			msr |= SPEC_CTRL_STIBP;
	}
	if (updmsr)
		update_spec_ctrl_cond(msr);
}

unsigned long speculation_ctrl_update_tif(struct task_struct *tsk)
{
	if (test_and_clear_tsk_thread_flag(tsk, TIF_SPEC_FORCE_UPDATE)) {
		if (tsk->atomic_flags & (1UL << PFA_SPEC_SSB_DISABLE))
			set_tsk_thread_flag(tsk, TIF_SSBD);
		else
			clear_tsk_thread_flag(tsk, TIF_SSBD);
		if (tsk->atomic_flags & (1UL << PFA_SPEC_IB_DISABLE))
			set_tsk_thread_flag(tsk, TIF_SPEC_IB);
		else
			clear_tsk_thread_flag(tsk, TIF_SPEC_IB);
	}
	return read_task_thread_flags(tsk);
}

} // namespace

extern "C" {

void __switch_to_xtra(struct task_struct *prev_p, struct task_struct *next_p)
{
	unsigned long tifp = read_task_thread_flags(prev_p);
	unsigned long tifn = read_task_thread_flags(next_p);

	// The incoming task's bitmap is installed on its way back to user mode.
	if (tifp & _TIF_IO_BITMAP)
		this_cpu_ptr(&cpu_tss_rw)->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;

	if ((tifp | tifn) & _TIF_BLOCKSTEP) {
		u64 debugctl = rdmsrq(MSR_IA32_DEBUGCTLMSR) & ~DEBUGCTLMSR_BTF;
		if (tifn & _TIF_BLOCKSTEP)
			debugctl |= DEBUGCTLMSR_BTF;
		wrmsrq(MSR_IA32_DEBUGCTLMSR, debugctl);
	}
	if ((tifp ^ tifn) & _TIF_NOTSC)
		cr4_update_irqsoff((tifn & _TIF_NOTSC) ? X86_CR4_TSD : 0,
				   (tifn & _TIF_NOTSC) ? 0 : X86_CR4_TSD);
	if ((tifp ^ tifn) & _TIF_NOCPUID)
		set_cpuid_faulting(!!(tifn & _TIF_NOCPUID));

	if (!((tifp | tifn) & _TIF_SPEC_FORCE_UPDATE)) {
		__speculation_ctrl_update(tifp, tifn);
	} else {
		speculation_ctrl_update_tif(prev_p);
		tifn = speculation_ctrl_update_tif(next_p);
		// Everything counts as changed.
		__speculation_ctrl_update(~tifn, tifn);
	}
}

void speculation_ctrl_update(unsigned long tif)
{
	unsigned long flags;

	local_irq_save(flags);
	__speculation_ctrl_update(~tif, tif);
	local_irq_restore(flags);
}

void speculation_ctrl_update_current(void)
{
	speculation_ctrl_update(speculation_ctrl_update_tif(get_current()));
}

void speculative_store_bypass_ht_init(void)
{
	struct ssb_state *st = this_cpu_ptr(&ssb_state);
	unsigned int this_cpu = (unsigned int)smp_processor_id();

	st->local_state = 0;
	if (st->shared_state)
		return;
	raw_spin_lock_init(&st->lock);
	// Adopt the record of the first hyper-thread sibling that has one.
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (cpu == this_cpu || !cpumask_test_cpu(cpu, topology_sibling_cpumask(this_cpu)))
			continue;
		struct ssb_state *sib = per_cpu_ptr(&ssb_state, cpu);
		if (!sib->shared_state)
			continue;
		st->shared_state = sib->shared_state;
		return;
	}
	st->shared_state = st;
}

void enable_cpuid(void)
{
	unsigned long flags;

	local_irq_save(flags);
	if (test_tsk_thread_flag(get_current(), TIF_NOCPUID)) {
		clear_tsk_thread_flag(get_current(), TIF_NOCPUID);
		set_cpuid_faulting(false);
	}
	local_irq_restore(flags);
}

long set_cpuid_mode(unsigned long cpuid_enabled)
{
	if (!boot_cpu_has(X86_FEATURE_CPUID_FAULT))
		return -ENODEV;
	if (cpuid_enabled)
		enable_cpuid();
	else
		disable_cpuid();
	return 0;
}

int get_tsc_mode(unsigned long adr)
{
	unsigned int val = test_tsk_thread_flag(get_current(), TIF_NOTSC) ? PR_TSC_SIGSEGV
									   : PR_TSC_ENABLE;
	// The address is a kernel one until the user-copy routines exist.
	if (!adr)
		return -EFAULT;
	*(unsigned int *)adr = val;
	return 0;
}

int set_tsc_mode(unsigned int val)
{
	unsigned long flags;

	if (val != PR_TSC_SIGSEGV && val != PR_TSC_ENABLE)
		return -EINVAL;
	local_irq_save(flags);
	bool was = test_tsk_thread_flag(get_current(), TIF_NOTSC);
	if (val == PR_TSC_SIGSEGV) {
		set_tsk_thread_flag(get_current(), TIF_NOTSC);
		if (!was)
			cr4_set_bits_irqsoff(X86_CR4_TSD);
	} else {
		clear_tsk_thread_flag(get_current(), TIF_NOTSC);
		if (was)
			cr4_clear_bits_irqsoff(X86_CR4_TSD);
	}
	local_irq_restore(flags);
	return 0;
}

void arch_setup_new_exec(void)
{
	struct task_struct *tsk = get_current();

	if (test_tsk_thread_flag(tsk, TIF_NOCPUID))
		enable_cpuid();
	if (test_tsk_thread_flag(tsk, TIF_SSBD) &&
	    (tsk->atomic_flags & (1UL << PFA_SPEC_SSB_NOEXEC))) {
		clear_tsk_thread_flag(tsk, TIF_SSBD);
		__atomic_fetch_and(&tsk->atomic_flags,
				   ~((1UL << PFA_SPEC_SSB_DISABLE) | (1UL << PFA_SPEC_SSB_NOEXEC)),
				   __ATOMIC_SEQ_CST);
		speculation_ctrl_update(read_task_thread_flags(tsk));
	}
}

// ----------------------------------------------------------------------------------------
// Idle.

void default_idle(void)
{
	// STI takes effect after the next instruction: no interrupt slips in before the halt.
	asm volatile("sti; hlt" ::: "memory");
	local_irq_disable();
}

void mwait_idle(void)
{
	struct task_struct *tsk = get_current();

	if (test_tsk_thread_flag(tsk, TIF_NEED_RESCHED))
		return;
	if (cpu_buf_idle_clear) {
		unsigned short ds = __KERNEL_DS;
		asm volatile("verw %0" ::"m"(ds) : "cc");
	}
	set_tsk_thread_flag(tsk, TIF_POLLING_NRFLAG);
	if (!test_tsk_thread_flag(tsk, TIF_NEED_RESCHED)) {
		const void *addr = &tsk->thread_info.flags;
		if (boot_cpu_has_bug(X86_BUG_CLFLUSH_MONITOR))
			asm volatile("clflush (%0)" ::"r"(addr) : "memory");
		asm volatile("monitor" ::"a"(addr), "c"(0), "d"(0));
		if (!test_tsk_thread_flag(tsk, TIF_NEED_RESCHED))
			asm volatile("sti; mwait" ::"a"(0), "c"(0) : "memory");
		local_irq_disable();
	}
	clear_tsk_thread_flag(tsk, TIF_POLLING_NRFLAG);
}

void arch_cpu_idle(void)
{
	if (x86_idle)
		x86_idle();
}

void arch_cpu_idle_enter(void)
{
	tsc_verify_tsc_adjust(false);
	local_touch_nmi();
}

[[noreturn]] void arch_cpu_idle_dead(void)
{
	if (smp_ops.play_dead)
		smp_ops.play_dead();
	panic("play_dead returned");
}

} // extern "C"

// MWAIT is worth it for C1 only when the processor can do it without erratum, and its
// extensions (when reported) include a C1 sub-state.
bool prefer_mwait_c1_over_halt(void)
{
	u32 eax, ebx, ecx, edx;

	if (boot_option_idle_override != IDLE_NO_OVERRIDE)
		return false;
	if (!boot_cpu_has(X86_FEATURE_MONITOR))
		return false;
	if (boot_cpu_has_bug(X86_BUG_MONITOR) || boot_cpu_has_bug(X86_BUG_APIC_C1E))
		return false;
	cpuid_count(5, 0, &eax, &ebx, &ecx, &edx);
	return mwait_c1_substates_usable(ecx, edx);
}

bool mwait_c1_substates_usable(u32 leaf5_ecx, u32 leaf5_edx)
{
	// Without the extensions any MWAIT enters C1; with them a C1 sub-state must be listed.
	if (!(leaf5_ecx & 1))
		return true;
	return (leaf5_edx & 0xf0) != 0;
}

extern "C" {

void select_idle_routine(void)
{
	if (boot_option_idle_override == IDLE_POLL) {
		if (__max_threads_per_core > 1)
			pr_warn_once("WARNING: polling idle and HT enabled, performance may degrade\n");
		return;
	}
	if (x86_idle)
		return;
	if (prefer_mwait_c1_over_halt()) {
		pr_info("using mwait in idle threads\n");
		x86_idle = mwait_idle;
	} else if (boot_cpu_has(X86_FEATURE_TDX_GUEST)) {
		pr_info("using TDX aware idle routine\n");
		x86_idle = tdx_halt;
	} else {
		x86_idle = default_idle;
	}
}

void amd_e400_c1e_apic_setup(void)
{
	if (!boot_cpu_has_bug(X86_BUG_APIC_C1E))
		return;
	pr_info("Switch to broadcast mode on CPU%d\n", smp_processor_id());
	unsigned long flags;
	local_irq_save(flags);
	tick_broadcast_control(TICK_BROADCAST_FORCE);
	local_irq_restore(flags);
}

void arch_post_acpi_subsys_init(void)
{
	if (!boot_cpu_has_bug(X86_BUG_AMD_E400))
		return;
	u64 val = x86_read_int_pending_msg();
	if (!(val & K8_INTP_C1E_ACTIVE_MASK))
		return;
	set_cpu_bug(&boot_cpu_data, X86_BUG_APIC_C1E);
	if (!boot_cpu_has(X86_FEATURE_NONSTOP_TSC))
		mark_tsc_unstable("TSC halt in AMD C1E");
	arch_needs_tick_broadcast = 1;
	pr_info("System has AMD C1E erratum E400. Workaround enabled.\n");
}

int idle_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "poll")) {
		pr_info("using polling idle threads\n");
		boot_option_idle_override = IDLE_POLL;
		cpu_idle_force_poll++;
	} else if (!strcmp(str, "halt")) {
		boot_option_idle_override = IDLE_HALT;
	} else if (!strcmp(str, "nomwait")) {
		boot_option_idle_override = IDLE_NOMWAIT;
	} else {
		return -EINVAL;
	}
	return 0;
}
early_param("idle", idle_setup);

[[noreturn]] void stop_this_cpu(void *)
{
	unsigned int cpu = (unsigned int)smp_processor_id();

	local_irq_disable();
	set_cpu_online(cpu, false);
	disable_local_APIC();
	// Memory encryption: write back what the caches hold before the processor parks.
	if (boot_cpu_data.extended_cpuid_level >= 0x8000001f && (cpuid_eax(0x8000001f) & 1))
		asm volatile("wbinvd" ::: "memory");
	cpumask_clear_cpu(cpu, &cpus_stop_mask);
	if (smp_ops.stop_this_cpu) {
		smp_ops.stop_this_cpu();
		panic("stop_this_cpu returned");
	}
	for (;;) {
		if (cpu_buf_idle_clear) {
			unsigned short ds = __KERNEL_DS;
			asm volatile("verw %0" ::"m"(ds) : "cc");
		}
		native_halt();
	}
}

} // extern "C"

// The C1E interrupt-pending register; tests read a canned value through the hook.
u64 (*int_pending_msg_hook)(void);
u64 x86_read_int_pending_msg(void)
{
	if (int_pending_msg_hook)
		return int_pending_msg_hook();
	u64 val = 0;
	if (rdmsrq_safe(MSR_K8_INT_PENDING_MSG, &val))
		return 0;
	return val;
}
