// Stubs standing in until scheduling domains and root-domain rebuilds are built: one root
// domain spans every possible processor for good, so its references never reach zero and
// nothing is rebuilt.
#include "kernel/sched/sched.h"
#include <orvex/bug.h>
#include <orvex/panic.h>

extern "C" {

struct root_domain def_root_domain;

void rto_push_irq_work_func(struct irq_work *work);

void init_defrootdomain(void)
{
	struct root_domain *rd = &def_root_domain;

	cpumask_copy(&rd->span, cpu_possible_mask);
	cpumask_clear(&rd->online);
	cpumask_clear(&rd->rto_mask);
	atomic_set(&rd->rto_count, 0);
	init_irq_work(&rd->rto_push_work, rto_push_irq_work_func);
	raw_spin_lock_init(&rd->rto_lock);
	rd->rto_cpu = -1;
	rd->rto_loop = 0;
	atomic_set(&rd->rto_loop_next, 0);
	atomic_set(&rd->rto_loop_start, 0);
	if (cpupri_init(&rd->cpupri))
		panic("sched: no memory for the default root domain's priority map");
	atomic_set(&rd->refcount, 1);
}

void sched_get_rd(struct root_domain *rd) { atomic_inc(&rd->refcount); }
void sched_put_rd(struct root_domain *rd) { WARN_ON_ONCE(atomic_dec_and_test(&rd->refcount)); }

// Nothing to rebuild: the one root domain keeps its span.
void rebuild_sched_domains(void) {}

} // extern "C"
