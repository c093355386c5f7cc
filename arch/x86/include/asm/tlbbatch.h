// Reclaim's deferred flush: the processors that must flush.
#pragma once
#include <orvex/cpumask.h>

struct arch_tlbflush_unmap_batch {
	struct cpumask cpumask;
};
