// Per-processor interrupt statistics.
#pragma once
#include <orvex/types.h>

typedef struct {
	unsigned int __nmi_count; // NMIs accepted by this processor (one per handler pass)
	unsigned int apic_timer_irqs;
	unsigned int irq_spurious_count;
	unsigned int icr_read_retry_count;
	unsigned int x86_platform_ipis;
	unsigned int apic_perf_irqs;
	unsigned int apic_irq_work_irqs;
	unsigned int irq_resched_count;
	unsigned int irq_call_count;
	unsigned int irq_tlb_count;
	unsigned int irq_thermal_count;
} irq_cpustat_t;
static_assert(sizeof(irq_cpustat_t) == 11 * sizeof(unsigned int));

__BEGIN_DECLS
extern irq_cpustat_t irq_stat; // per CPU
__END_DECLS
