// The processor operation table, the handlers of the reschedule, call-function and reboot
// vectors, and stopping every other processor before a reboot, shutdown or panic.
#include <asm/apic.h>
#include <asm/delay.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/idtentry.h>
#include <asm/irq_vectors.h>
#include <asm/irqflags.h>
#include <asm/nmi.h>
#include <asm/percpu.h>
#include <asm/smp.h>
#include <asm/thread_info.h>
#include <orvex/cpumask.h>
#include <orvex/entry_common.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/reboot.h>
#include <orvex/sched.h>
#include <orvex/smp.h>

extern "C" {

[[noreturn]] void stop_this_cpu(void *dummy);

constinit struct smp_ops smp_ops = {
	.smp_prepare_boot_cpu = native_smp_prepare_boot_cpu,
	.smp_prepare_cpus = native_smp_prepare_cpus,
	.smp_cpus_done = native_smp_cpus_done,
	.stop_other_cpus = native_stop_other_cpus,
	.crash_stop_other_cpus = nullptr,
	.smp_send_reschedule = native_smp_send_reschedule,
	.cleanup_dead_cpu = nullptr,
	.poll_sync_state = nullptr,
	.kick_ap_alive = native_kick_ap,
	.cpu_disable = native_cpu_disable,
	.cpu_die = nullptr,
	.play_dead = native_play_dead,
	.stop_this_cpu = nullptr,
	.send_call_func_ipi = native_send_call_func_ipi,
	.send_call_func_single_ipi = native_send_call_func_single_ipi,
};

constinit struct cpumask cpus_stop_mask = {};
constinit int stopping_cpu = -1;
constinit bool smp_no_nmi_ipi = false;

void smp_send_reschedule(int cpu) { smp_ops.smp_send_reschedule(cpu); }
void stop_other_cpus(void) { smp_ops.stop_other_cpus(1); }
void smp_send_stop(void) { smp_ops.stop_other_cpus(0); }

static int smp_stop_nmi_callback(unsigned int, struct pt_regs *)
{
	// The stopping processor may see its own broadcast.
	if (raw_smp_processor_id() == __atomic_load_n(&stopping_cpu, __ATOMIC_RELAXED))
		return NMI_HANDLED;
	stop_this_cpu(nullptr);
}

// Polls the stop mask every microsecond; false when processors remain after `polls`
// (never, when polls is negative).
static bool wait_cpus_stopped(long polls)
{
	for (long i = 0; polls < 0 || i < polls; i++) {
		if (cpumask_empty(&cpus_stop_mask))
			return true;
		__udelay(1);
	}
	return cpumask_empty(&cpus_stop_mask);
}

void native_stop_other_cpus(int wait)
{
	unsigned int cpu = smp_processor_id();
	unsigned long flags;
	int old = -1;

	if (reboot_force)
		return;
	// Only one processor stops the others; a second one must not wait to be stopped.
	if (!__atomic_compare_exchange_n(&stopping_cpu, &old, (int)cpu, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_RELAXED))
		return;

	cpumask_copy(&cpus_stop_mask, cpu_online_mask);
	cpumask_clear_cpu(cpu, &cpus_stop_mask);

	if (!cpumask_empty(&cpus_stop_mask)) {
		apic_send_IPI_allbutself(REBOOT_VECTOR);
		wait_cpus_stopped(1000000);
	}

	// The reboot vector did not reach those with interrupts off: an NMI does.
	if (!cpumask_empty(&cpus_stop_mask)) {
		if (!smp_no_nmi_ipi &&
		    !register_nmi_handler(NMI_LOCAL, smp_stop_nmi_callback, NMI_FLAG_FIRST,
					  "smp_stop")) {
			unsigned int c;

			pr_emerg("Shutting down cpus with NMI\n");
			for_each_cpu(c, &cpus_stop_mask)
				__apic_send_IPI((int)c, APIC_DM_NMI_VECTOR);
		}
		wait_cpus_stopped(wait ? -1 : 10000);
	}

	local_irq_save(flags);
	disable_local_APIC();
	local_irq_restore(flags);
	cpumask_clear(&cpus_stop_mask);
}

static int smp_nonmi_ipi(char *)
{
	smp_no_nmi_ipi = true;
	return 1;
}

// When the current task has a reschedule pending, fold it into the preempt count so that
// the interrupt exit reschedules.
static void scheduler_ipi_fold(void)
{
	if (test_tsk_thread_flag(get_current(), TIF_NEED_RESCHED))
		set_preempt_need_resched();
}

// The reschedule vector runs on the current stack with only the hard-interrupt count
// raised: it does no more than note a pending reschedule.
void sysvec_reschedule_ipi(struct pt_regs *regs)
{
	irqentry_state_t state = irqentry_enter(regs);

	__preempt_count_add(HARDIRQ_OFFSET);
	apic_eoi();
	this_cpu_inc(irq_stat.irq_resched_count);
	scheduler_ipi_fold();
	__preempt_count_sub(HARDIRQ_OFFSET);
	irqentry_exit(regs, state);
}

void __sysvec_call_function(struct pt_regs *)
{
	apic_eoi();
	this_cpu_inc(irq_stat.irq_call_count);
	generic_smp_call_function_single_interrupt();
}

void __sysvec_call_function_single(struct pt_regs *regs) { __sysvec_call_function(regs); }

void __sysvec_reboot(struct pt_regs *)
{
	apic_eoi();
	stop_this_cpu(nullptr);
}

void sysvec_call_function(struct pt_regs *regs) { sysvec_run(regs, __sysvec_call_function); }
void sysvec_call_function_single(struct pt_regs *regs)
{
	sysvec_run(regs, __sysvec_call_function_single);
}
void sysvec_reboot(struct pt_regs *regs) { sysvec_run(regs, __sysvec_reboot); }

} // extern "C"

__setup("nonmi_ipi", smp_nonmi_ipi);
