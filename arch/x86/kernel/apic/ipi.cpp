// Inter-processor interrupts above the driver: whether broadcasts may use the ICR
// shorthands, the broadcast to all other processors, the reschedule and call-function
// sends, the NMI that frees a parked processor and the NMI back-trace request.
#include <asm/apic.h>
#include <asm/irq_vectors.h>
#include <asm/nmi.h>
#include <asm/smp.h>
#include <orvex/bug.h>
#include <orvex/cmdline.h>
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/smp.h>

extern "C" {

constinit int apic_use_ipi_shorthand = 0;
constinit int apic_ipi_shorthand_off = 0;

static int apic_ipi_shorthand(char *str)
{
	get_option(&str, &apic_ipi_shorthand_off);
	return 1;
}

int print_ipi_mode(void)
{
	pr_info("IPI shorthand broadcast: %s\n", apic_ipi_shorthand_off ? "disabled" : "enabled");
	return 0;
}

// A processor that was never brought up may be in any state: no broadcast may reach it,
// so the shorthands wait until every present processor has been online once.
void apic_smt_update(void)
{
	bool on = !apic_ipi_shorthand_off && num_online_cpus() > 1 &&
		  cpumask_equal(cpu_present_mask, &cpus_booted_once_mask);
	int want = on ? 1 : 0;

	if (READ_ONCE(apic_use_ipi_shorthand) != want)
		WRITE_ONCE(apic_use_ipi_shorthand, want);
}

void apic_send_IPI_allbutself(unsigned int vector)
{
	if (num_online_cpus() < 2)
		return;
	if (READ_ONCE(apic_use_ipi_shorthand))
		__apic_send_IPI_allbutself((int)vector);
	else
		__apic_send_IPI_mask_allbutself(cpu_online_mask, (int)vector);
}

void native_smp_send_reschedule(int cpu)
{
	if (unlikely(!cpu_online((unsigned int)cpu))) {
		WARN(1, "sched: Unexpected reschedule of offline CPU#%d!\n", cpu);
		return;
	}
	__apic_send_IPI(cpu, RESCHEDULE_VECTOR);
}

void native_send_call_func_single_ipi(int cpu) { __apic_send_IPI(cpu, CALL_FUNCTION_SINGLE_VECTOR); }

void native_send_call_func_ipi(const struct cpumask *mask)
{
	if (READ_ONCE(apic_use_ipi_shorthand)) {
		unsigned int cpu = smp_processor_id();

		// The mask with the caller added covers every online processor.
		if (!cpumask_or_equal(mask, cpumask_of(cpu), cpu_online_mask))
			goto sendmask;
		if (cpumask_test_cpu(cpu, mask))
			__apic_send_IPI_all(CALL_FUNCTION_VECTOR);
		else if (num_online_cpus() > 1)
			__apic_send_IPI_allbutself(CALL_FUNCTION_VECTOR);
		return;
	}
sendmask:
	__apic_send_IPI_mask(mask, CALL_FUNCTION_VECTOR);
}

void apic_send_nmi_to_offline_cpu(unsigned int cpu)
{
	if (WARN_ON_ONCE(!apic->nmi_to_offline_cpu))
		return;
	if (WARN_ON_ONCE(!cpumask_test_cpu(cpu, &cpus_booted_once_mask)))
		return;
	__apic_send_IPI((int)cpu, APIC_DM_NMI_VECTOR);
}

// The generic cross-processor call service reaches the other processors through these.
void arch_send_call_function_single_ipi(int cpu) { smp_ops.send_call_func_single_ipi(cpu); }
void arch_send_call_function_ipi_mask(const struct cpumask *mask) { smp_ops.send_call_func_ipi(mask); }

// The raise function of the NMI back-trace service.
void nmi_raise_cpu_backtrace(struct cpumask *mask) { __apic_send_IPI_mask(mask, APIC_DM_NMI_VECTOR); }

void arch_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu)
{
	nmi_trigger_cpumask_backtrace(mask, exclude_cpu, nmi_raise_cpu_backtrace);
}

// Answers only the NMIs the back-trace service asked for, so that unrelated ones still
// reach the other handlers.
static int nmi_cpu_backtrace_handler(unsigned int, struct pt_regs *regs)
{
	return nmi_cpu_backtrace(regs) ? NMI_HANDLED : NMI_DONE;
}

int register_nmi_cpu_backtrace_handler(void)
{
	register_nmi_handler(NMI_LOCAL, nmi_cpu_backtrace_handler, 0, "arch_bt");
	return 0;
}

} // extern "C"

__setup("no_ipi_broadcast=", apic_ipi_shorthand);
late_initcall(print_ipi_mode);
early_initcall(register_nmi_cpu_backtrace_handler);
