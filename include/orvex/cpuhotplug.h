// Processor hot-plug states and the registration of their callbacks. A state's start-up
// callback runs as a processor comes up, its tear-down callback as it goes down; states below
// CPUHP_BRINGUP_CPU tear down on a control processor after the processor is dead.
#pragma once
#include <orvex/types.h>

enum cpuhp_state {
	CPUHP_INVALID = -1,
	CPUHP_OFFLINE = 0,
	CPUHP_MM_VMSTAT_DEAD = 25,
	CPUHP_SOFTIRQ_DEAD = 26,
	CPUHP_PERCPU_CNT_DEAD = 27,
	CPUHP_RADIX_DEAD = 30,
	CPUHP_X2APIC_PREPARE = 44,
	CPUHP_BP_PREPARE_DYN = 65,
	CPUHP_BP_PREPARE_DYN_END = 85,
	CPUHP_BRINGUP_CPU = 87,
	CPUHP_AP_CACHECTRL_STARTING = 88,
	CPUHP_AP_ONLINE_DYN = 193,
	CPUHP_AP_ONLINE_DYN_END = 233,
	CPUHP_ONLINE = 237,
};

__BEGIN_DECLS
// 0, the state number given out for a dynamic state, or a negative error. With invoke set,
// startup runs at once for the processors already online.
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance);
__END_DECLS

static inline int cpuhp_setup_state(enum cpuhp_state state, const char *name,
				    int (*startup)(unsigned int cpu),
				    int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}

static inline int cpuhp_setup_state_nocalls(enum cpuhp_state state, const char *name,
					    int (*startup)(unsigned int cpu),
					    int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}
