// Flexible proportions with periodic aging. The global side counts all events and the
// periods; each participant counts its own events and is halved once per period it missed,
// lazily, the next time it is touched. A fraction is read under the global sequence counter
// and retried when a new period started meanwhile.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/cpumask.h>
#include <orvex/flex_proportions.h>

namespace {

// The batch of the participants' counters: 8 × (1 + log2 of the processor ids).
inline s32 prop_batch(void)
{
	return 8 * (1 + (s32)(BITS_PER_LONG - 1 - __builtin_clzl(nr_cpu_ids)));
}

// Ages the participant to the global period.
void fprop_reflect_period_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
	unsigned int period = READ_ONCE(p->period);

	if (READ_ONCE(pl->period) == period)
		return;

	raw_spin_irqsave_guard guard(&pl->lock);
	if (pl->period >= period)
		return; // aged by someone else meanwhile
	if (period - pl->period < BITS_PER_LONG) {
		s32 batch = prop_batch();
		s64 val = percpu_counter_read(&pl->events);

		if (val < (s64)nr_cpu_ids * batch)
			val = percpu_counter_sum(&pl->events);
		percpu_counter_add_batch(&pl->events, -val + (val >> (period - pl->period)), batch);
	} else {
		percpu_counter_set(&pl->events, 0);
	}
	pl->period = period;
}

} // namespace

extern "C" {

int fprop_global_init(struct fprop_global *p, gfp_t gfp)
{
	p->period = 0;
	// Starting at 1 keeps the denominator above 0 in the first period.
	int err = percpu_counter_init(&p->events, 1, gfp);
	if (err)
		return err;
	seqcount_init(&p->sequence);
	return 0;
}

void fprop_global_destroy(struct fprop_global *p) { percpu_counter_destroy(&p->events); }

bool fprop_new_period(struct fprop_global *p, int periods)
{
	s64 events = percpu_counter_sum(&p->events);
	unsigned long flags;

	if (events <= 1)
		return false;

	local_irq_save(flags);
	write_seqcount_begin(&p->sequence);
	if (periods < BITS_PER_LONG)
		events -= events >> periods;
	// An addition, so that events counted since the sum are kept.
	percpu_counter_add(&p->events, -events);
	p->period += (unsigned int)periods;
	write_seqcount_end(&p->sequence);
	local_irq_restore(flags);
	return true;
}

int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp)
{
	int err = percpu_counter_init(&pl->events, 0, gfp);
	if (err)
		return err;
	pl->period = 0;
	raw_spin_lock_init(&pl->lock);
	return 0;
}

void fprop_local_destroy_percpu(struct fprop_local_percpu *pl)
{
	percpu_counter_destroy(&pl->events);
}

void __fprop_add_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, long nr)
{
	fprop_reflect_period_percpu(p, pl);
	percpu_counter_add_batch(&pl->events, nr, prop_batch());
	percpu_counter_add(&p->events, nr);
}

void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl,
			   unsigned long *numerator, unsigned long *denominator)
{
	unsigned int seq;
	s64 num, den;

	do {
		seq = read_seqcount_begin(&p->sequence);
		fprop_reflect_period_percpu(p, pl);
		num = percpu_counter_read_positive(&pl->events);
		den = percpu_counter_read_positive(&p->events);
	} while (read_seqcount_retry(&p->sequence, seq));

	// The fraction is at most 1 and its denominator never 0.
	if (den <= num)
		den = num ? num : 1;
	*denominator = (unsigned long)den;
	*numerator = (unsigned long)num;
}

void __fprop_add_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac,
			    long nr)
{
	if (unlikely((unsigned int)max_frac < FPROP_FRAC_BASE)) {
		unsigned long numerator, denominator;
		s64 room = FPROP_FRAC_BASE - max_frac;

		fprop_fraction_percpu(p, pl, &numerator, &denominator);
		s64 tmp = (s64)((u64)denominator * (u64)max_frac - ((u64)numerator << FPROP_FRAC_SHIFT));
		if (tmp < 0)
			return; // the share is already above the limit
		if (tmp < nr * room)
			nr = (long)((tmp + room - 1) / room); // just enough to reach the limit
	}
	__fprop_add_percpu(p, pl, nr);
}

} // extern "C"
