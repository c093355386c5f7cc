// Failure points of the library's allocating containers, for their tests: an armed site lets
// `skip` more allocations through, then fails every one until it is disarmed. Production
// code only ever reads the flag.
#pragma once
#include <orvex/compiler.h>
#include <orvex/types.h>

enum lib_fault_site {
	LIB_FAULT_XA_NODE, // nodes from the "radix_tree_node" cache
	LIB_FAULT_PERCPU,  // per-CPU areas of reference counts and counters
	LIB_FAULT_NR,
};

struct lib_fault {
	bool armed;
	int skip;
};

__BEGIN_DECLS
extern struct lib_fault lib_faults[LIB_FAULT_NR];
__END_DECLS

// True when this allocation is to fail.
static inline bool lib_fault_hit(enum lib_fault_site site)
{
	struct lib_fault *f = &lib_faults[site];

	if (likely(!READ_ONCE(f->armed)))
		return false;
	if (f->skip > 0) {
		f->skip--;
		return false;
	}
	return true;
}

static inline void lib_fault_arm(enum lib_fault_site site, int skip)
{
	lib_faults[site].skip = skip;
	WRITE_ONCE(lib_faults[site].armed, true);
}

static inline void lib_fault_disarm(enum lib_fault_site site)
{
	WRITE_ONCE(lib_faults[site].armed, false);
}
