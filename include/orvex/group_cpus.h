// Even division of all processors into groups, for spreading interrupt vectors and the
// queues of multi-queue devices over the machine.
#pragma once
#include <orvex/cpumask.h>

__BEGIN_DECLS
// A new zeroed array of numgrps masks that together cover every possible processor (the
// present ones first, then the others), with hyper-thread siblings kept in one group; the
// caller frees it with kfree. NULL for numgrps 0 or when out of memory.
struct cpumask *group_cpus_evenly(unsigned int numgrps);
__END_DECLS

#ifdef __cplusplus
// The hyper-thread siblings of a processor (itself included) as the grouping sees them.
// Until SMP bring-up probes the topology every processor is its own only sibling; tests
// may put another lookup here and must restore it.
extern const struct cpumask *(*group_cpus_sibling_mask)(unsigned int cpu);
#endif
