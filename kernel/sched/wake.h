// Fair wake-up placement.
#pragma once
#include "kernel/sched/topology.h"

// What wake_affine's idle rule looks at.
struct wake_affine_facts {
	bool this_idle;	   // the waker's processor is idle
	bool prev_idle;	   // the wakee's previous processor is idle
	bool share_cache;  // the two share the last-level cache
	bool sync;	   // the waker sleeps soon
	unsigned int this_running; // tasks on the waker's processor, deferred dequeues left out
};

__BEGIN_DECLS
// Whether a waker and its wakee switch partners too often for the wakee to follow the waker.
int wake_wide_flips(unsigned int waker_flips, unsigned int wakee_flips, unsigned int factor);
// The idle rule: this_cpu, prev_cpu, or nr_cpu_ids for no decision.
int wake_affine_idle(const struct wake_affine_facts *f, int this_cpu, int prev_cpu);
int wake_affine(struct sched_domain *sd, struct task_struct *p, int this_cpu, int prev_cpu,
		int sync);
int select_idle_cpu(struct task_struct *p, struct sched_domain *sd, bool has_idle_core, int target);
int select_idle_sibling(struct task_struct *p, int prev, int target);
__END_DECLS
