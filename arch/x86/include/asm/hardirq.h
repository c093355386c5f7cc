// Per-processor interrupt statistics.
#pragma once
#include <orvex/types.h>

typedef struct {
	unsigned int __nmi_count; // NMIs accepted by this processor (one per handler pass)
	unsigned int irq_tlb_count; // TLB flush requests from other processors
} irq_cpustat_t;

__BEGIN_DECLS
extern irq_cpustat_t irq_stat; // per CPU
__END_DECLS
