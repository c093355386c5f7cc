// Per-processor event statistics.
#pragma once
#include <orvex/interrupt.h>

struct kernel_stat {
	unsigned int softirqs[NR_SOFTIRQS]; // calls of each softirq vector's handler
	unsigned long irqs_sum;		    // hard interrupts counted through descriptors
};

__BEGIN_DECLS
extern struct kernel_stat kstat; // per CPU
__END_DECLS
