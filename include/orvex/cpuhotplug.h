// Processor hot-plug states and their callbacks.
#pragma once
#include <orvex/types.h>

enum cpuhp_state {
	CPUHP_INVALID = -1,
	CPUHP_OFFLINE = 0,
	CPUHP_SOFTIRQ_DEAD,
};

__BEGIN_DECLS
// Installs the callbacks of a state without calling them for the processors already up;
// 0 or a negative errno.
int cpuhp_setup_state_nocalls(enum cpuhp_state state, const char *name,
			      int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu));
__END_DECLS
