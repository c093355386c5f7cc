// Flexible proportions: the share of a global stream of events that each participant produced
// recently, old events losing half their weight per period. Participants are aged lazily,
// when next touched.
#pragma once
#include <orvex/percpu_counter.h>
#include <orvex/seqlock.h>
#include <orvex/spinlock.h>

// Fractions given to __fprop_add_percpu_max are in 1024ths.
constexpr unsigned int FPROP_FRAC_SHIFT = 10;
constexpr unsigned int FPROP_FRAC_BASE = 1u << FPROP_FRAC_SHIFT;

struct fprop_global {
	struct percpu_counter events; // all events, starting at 1
	unsigned int period;	      // periods elapsed
	seqcount_t sequence;	      // guards events and period while a period starts
};

struct fprop_local_percpu {
	struct percpu_counter events; // this participant's events, aged to period
	unsigned int period;
	raw_spinlock_t lock; // serialises aging
};

__BEGIN_DECLS
int fprop_global_init(struct fprop_global *p, gfp_t gfp);
void fprop_global_destroy(struct fprop_global *p);
bool fprop_new_period(struct fprop_global *p, int periods);
int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp);
void fprop_local_destroy_percpu(struct fprop_local_percpu *pl);
void __fprop_add_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, long nr);
void __fprop_add_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac,
			    long nr);
void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl,
			   unsigned long *numerator, unsigned long *denominator);
__END_DECLS

static inline void fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
	unsigned long flags;

	local_irq_save(flags);
	__fprop_add_percpu(p, pl, 1);
	local_irq_restore(flags);
}
