// The load average. Each processor folds the change of its active count (runnable plus
// uninterruptible) into a global counter when its sample time comes; the processor that
// advances jiffies then decays the three averages. A processor entering tickless idle folds
// into one of two side counters, chosen by the window parity, and the global update
// catches up a long stop of its own tick in one step.
#include "kernel/sched/loadavg.h"
#include <orvex/jiffies.h>

extern "C" {

constinit unsigned long avenrun[3];
constinit unsigned long calc_load_update;
atomic_long_t calc_load_tasks; // zero-initialised
atomic_long_t calc_load_nohz[2];
constinit unsigned int calc_load_idx;

static inline bool time_reached(unsigned long now, unsigned long t) { return (long)(now - t) >= 0; }

unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
	unsigned long newload = load * exp + active * (FIXED_1 - exp);
	if (active >= load)
		newload += FIXED_1 - 1; // round up while rising
	return newload >> FSHIFT;
}

// x^n in fixed point by square and multiply, each product rounded.
static unsigned long fixed_power_int(unsigned long x, unsigned int frac_bits, unsigned int n)
{
	unsigned long result = 1UL << frac_bits;
	if (n) {
		for (;;) {
			if (n & 1) {
				result *= x;
				result += 1UL << (frac_bits - 1);
				result >>= frac_bits;
			}
			n >>= 1;
			if (!n)
				break;
			x *= x;
			x += 1UL << (frac_bits - 1);
			x >>= frac_bits;
		}
	}
	return result;
}

unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active,
			  unsigned int n)
{
	return calc_load(load, fixed_power_int(exp, FSHIFT, n), active);
}

long calc_load_fold_active(struct rq *rq, long adjust)
{
	long nr_active = (long)rq->nr_running - adjust + (long)rq->nr_uninterruptible;
	long delta = 0;
	if (nr_active != rq->calc_load_active) {
		delta = nr_active - rq->calc_load_active;
		rq->calc_load_active = nr_active;
	}
	return delta;
}

void calc_global_load_tick(struct rq *rq)
{
	if (!time_reached(jiffies, rq->calc_load_update))
		return;
	long delta = calc_load_fold_active(rq, 0);
	if (delta)
		atomic_long_add(delta, &calc_load_tasks);
	rq->calc_load_update += CALC_LOAD_PERIOD;
}

// The side counter a fold goes into now: the next window's once this one is open.
static int calc_load_write_idx(void)
{
	unsigned int idx = __atomic_load_n(&calc_load_idx, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_ACQUIRE); // the index before the time
	if (time_reached(jiffies, __atomic_load_n(&calc_load_update, __ATOMIC_RELAXED)))
		idx++;
	return (int)(idx & 1);
}

static int calc_load_read_idx(void) { return (int)(__atomic_load_n(&calc_load_idx, __ATOMIC_RELAXED) & 1); }

static void calc_load_nohz_fold(struct rq *rq)
{
	long delta = calc_load_fold_active(rq, 0);
	if (delta)
		atomic_long_add(delta, &calc_load_nohz[calc_load_write_idx()]);
}

void calc_load_nohz_start(void) { calc_load_nohz_fold(this_rq()); }

void calc_load_nohz_remote(struct rq *rq) { calc_load_nohz_fold(rq); }

void calc_load_nohz_stop(void)
{
	struct rq *rq = this_rq();
	rq->calc_load_update = __atomic_load_n(&calc_load_update, __ATOMIC_RELAXED);
	if (time_reached(jiffies, rq->calc_load_update) &&
	    !time_reached(jiffies, rq->calc_load_update + CALC_LOAD_SLACK))
		rq->calc_load_update += CALC_LOAD_PERIOD; // counted through the side counter
}

static unsigned long active_fixed(void)
{
	long active = atomic_long_read(&calc_load_tasks);
	return active > 0 ? (unsigned long)active * FIXED_1 : 0;
}

void calc_global_load_at(unsigned long now)
{
	unsigned long sample_window = __atomic_load_n(&calc_load_update, __ATOMIC_RELAXED);
	if (!time_reached(now, sample_window + CALC_LOAD_SLACK))
		return;
	long delta = atomic_long_xchg(&calc_load_nohz[calc_load_read_idx()], 0);
	if (delta)
		atomic_long_add(delta, &calc_load_tasks);

	unsigned long active = active_fixed();
	avenrun[0] = calc_load(avenrun[0], EXP_1, active);
	avenrun[1] = calc_load(avenrun[1], EXP_5, active);
	avenrun[2] = calc_load(avenrun[2], EXP_15, active);
	sample_window += CALC_LOAD_PERIOD;

	// This processor's tick was stopped across several windows: decay them all at once.
	if (time_reached(now, sample_window + CALC_LOAD_SLACK)) {
		unsigned int n =
		    (unsigned int)(1 + (now - sample_window - CALC_LOAD_SLACK) / CALC_LOAD_PERIOD);
		active = active_fixed();
		avenrun[0] = calc_load_n(avenrun[0], EXP_1, active, n);
		avenrun[1] = calc_load_n(avenrun[1], EXP_5, active, n);
		avenrun[2] = calc_load_n(avenrun[2], EXP_15, active, n);
		sample_window += n * CALC_LOAD_PERIOD;
	}
	__atomic_store_n(&calc_load_update, sample_window, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_RELEASE); // the new time before the new index
	__atomic_fetch_add(&calc_load_idx, 1, __ATOMIC_RELAXED);
}

void calc_global_load(void) { calc_global_load_at(jiffies); }

void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
	for (int i = 0; i < 3; i++)
		loads[i] = (avenrun[i] + offset) << shift;
}

} // extern "C"
