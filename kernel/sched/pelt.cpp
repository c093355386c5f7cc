// Per-entity load tracking. A contribution made n periods ago is weighted by y^n; the decay
// uses one half-life shift and one multiplication from a 32-entry table, and the sum over
// whole periods its closed form, so an update costs the same after any length of time.
#include "kernel/sched/pelt.h"
#include <orvex/bug.h>
#include <orvex/spinlock.h>

extern "C" {

// Entry n is floor((2^32 - 1) * y^n), y = 2^(-1/32).
const u32 runnable_avg_yN_inv[32] = {
    0xffffffff, 0xfa83b2da, 0xf5257d14, 0xefe4b99a, 0xeac0c6e6, 0xe5b906e6, 0xe0ccdeeb,
    0xdbfbb796, 0xd744fcc9, 0xd2a81d91, 0xce248c14, 0xc9b9bd85, 0xc5672a10, 0xc12c4cc9,
    0xbd08a39e, 0xb8fbaf46, 0xb504f333, 0xb123f581, 0xad583ee9, 0xa9a15ab4, 0xa5fed6a9,
    0xa2704302, 0x9ef5325f, 0x9b8d39b9, 0x9837f050, 0x94f4efa8, 0x91c3d373, 0x8ea4398a,
    0x8b95c1e3, 0x88980e80, 0x85aac367, 0x82cd8698,
};

u64 decay_load(u64 val, u64 n)
{
	if (n > PELT_MAX_PERIODS)
		return 0;
	if (n >= LOAD_AVG_PERIOD) {
		val >>= n / LOAD_AVG_PERIOD;
		n %= LOAD_AVG_PERIOD;
	}
	// A 64 x 32-bit product at 96 bits, shifted back by 32.
	u64 lo = (val & 0xffffffffULL) * runnable_avg_yN_inv[n];
	u64 hi = (val >> 32) * runnable_avg_yN_inv[n];
	return hi + (lo >> 32);
}

// The end of the old period, the whole periods in between and the start of the new one.
static u32 __accumulate_pelt_segments(u64 periods, u32 d1, u32 d3)
{
	u32 c1 = (u32)decay_load(d1, periods);
	u32 c2 = LOAD_AVG_MAX - (u32)decay_load(LOAD_AVG_MAX, periods) - 1024;
	return c1 + c2 + d3;
}

static u32 accumulate_sum(u64 delta, struct sched_avg *sa, unsigned long load,
			  unsigned long runnable, int running)
{
	u32 contrib = (u32)delta;
	delta += sa->period_contrib;
	u64 periods = delta / 1024;
	if (periods) {
		sa->load_sum = decay_load(sa->load_sum, periods);
		sa->runnable_sum = decay_load(sa->runnable_sum, periods);
		sa->util_sum = (u32)decay_load((u64)sa->util_sum, periods);
		delta %= 1024;
		if (load)
			contrib = __accumulate_pelt_segments(periods, 1024 - sa->period_contrib,
							     (u32)delta);
	}
	sa->period_contrib = (u32)delta;
	if (load)
		sa->load_sum += load * contrib;
	if (runnable)
		sa->runnable_sum += runnable * contrib * SCHED_CAPACITY_SCALE;
	if (running)
		sa->util_sum += contrib * SCHED_CAPACITY_SCALE;
	return (u32)periods;
}

int ___update_load_sum(u64 now, struct sched_avg *sa, unsigned long load, unsigned long runnable,
		       int running)
{
	s64 sdelta = (s64)(now - sa->last_update_time);
	if (sdelta < 0) {
		sa->last_update_time = now; // the clock went back
		return 0;
	}
	u64 delta = (u64)sdelta >> 10;
	if (!delta)
		return 0;
	sa->last_update_time += delta << 10;
	if (!load)
		runnable = running = 0;
	return accumulate_sum(delta, sa, load, runnable, running) != 0;
}

void ___update_load_avg(struct sched_avg *sa, unsigned long load)
{
	u32 divider = PELT_DIVIDER_MIN + sa->period_contrib;
	sa->load_avg = load * sa->load_sum / divider;
	sa->runnable_avg = sa->runnable_sum / divider;
	sa->util_avg = sa->util_sum / divider;
}

static unsigned long se_weight(const struct sched_entity *se) { return weight_down(se->load.weight); }

static unsigned long se_runnable(const struct sched_entity *se)
{
	if (se->sched_delayed)
		return 0;
	if (se->my_q)
		return se->runnable_weight;
	return !!se->on_rq;
}

int __update_load_avg_se(u64 now, struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (___update_load_sum(now, &se->avg, !!se->on_rq, se_runnable(se), cfs_rq->curr == se)) {
		___update_load_avg(&se->avg, se_weight(se));
		if (sched_feat(UTIL_EST))
			se->avg.util_est &= ~UTIL_AVG_UNCHANGED;
		return 1;
	}
	return 0;
}

int __update_load_avg_cfs_rq(u64 now, struct cfs_rq *cfs_rq)
{
	if (___update_load_sum(now, &cfs_rq->avg, scale_load_down(cfs_rq->load.weight),
			       cfs_rq->h_nr_queued - cfs_rq->h_nr_delayed, cfs_rq->curr != nullptr)) {
		___update_load_avg(&cfs_rq->avg, 1);
		return 1;
	}
	return 0;
}

int __update_load_avg_blocked_se(u64 now, struct sched_entity *se)
{
	if (___update_load_sum(now, &se->avg, 0, 0, 0)) {
		___update_load_avg(&se->avg, se_weight(se));
		return 1;
	}
	return 0;
}

static void sub_clamped_ul(unsigned long *v, unsigned long d) { *v = *v > d ? *v - d : 0; }
static void sub_clamped_u64(u64 *v, u64 d) { *v = *v > d ? *v - d : 0; }

// The floor a sum keeps after a subtraction: what its average implies, compared at 32 bits.
static u64 sum_floor(u64 sum, unsigned long avg)
{
	u32 floor = (u32)(avg * PELT_DIVIDER_MIN);
	return (u32)sum < floor ? floor : (u32)sum;
}

void attach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u32 divider = PELT_DIVIDER_MIN + cfs_rq->avg.period_contrib;
	se->avg.last_update_time = cfs_rq->avg.last_update_time;
	se->avg.period_contrib = cfs_rq->avg.period_contrib;
	se->avg.util_sum = (u32)(se->avg.util_avg * divider);
	se->avg.runnable_sum = se->avg.runnable_avg * divider;
	se->avg.load_sum = se->avg.load_avg * divider;
	if (se_weight(se) < se->avg.load_sum)
		se->avg.load_sum /= se_weight(se);
	else
		se->avg.load_sum = 1;

	cfs_rq->avg.load_avg += se->avg.load_avg;
	cfs_rq->avg.load_sum += se_weight(se) * se->avg.load_sum;
	cfs_rq->avg.util_avg += se->avg.util_avg;
	cfs_rq->avg.util_sum += se->avg.util_sum;
	cfs_rq->avg.runnable_avg += se->avg.runnable_avg;
	cfs_rq->avg.runnable_sum += se->avg.runnable_sum;
}

void detach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	sub_clamped_ul(&cfs_rq->avg.load_avg, se->avg.load_avg);
	sub_clamped_u64(&cfs_rq->avg.load_sum, se_weight(se) * se->avg.load_sum);
	cfs_rq->avg.load_sum = sum_floor(cfs_rq->avg.load_sum, cfs_rq->avg.load_avg);

	sub_clamped_ul(&cfs_rq->avg.util_avg, se->avg.util_avg);
	u64 util_sum = cfs_rq->avg.util_sum;
	sub_clamped_u64(&util_sum, se->avg.util_sum);
	cfs_rq->avg.util_sum = (u32)sum_floor(util_sum, cfs_rq->avg.util_avg);

	sub_clamped_ul(&cfs_rq->avg.runnable_avg, se->avg.runnable_avg);
	sub_clamped_u64(&cfs_rq->avg.runnable_sum, se->avg.runnable_sum);
	cfs_rq->avg.runnable_sum = sum_floor(cfs_rq->avg.runnable_sum, cfs_rq->avg.runnable_avg);
}

void remove_entity_load_avg(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = se->cfs_rq;
	if (!cfs_rq)
		return;
	__update_load_avg_blocked_se(cfs_rq->avg.last_update_time, se);
	unsigned long flags;
	raw_spin_lock_irqsave(&cfs_rq->removed.lock, flags);
	cfs_rq->removed.nr++;
	cfs_rq->removed.util_avg += se->avg.util_avg;
	cfs_rq->removed.load_avg += se->avg.load_avg;
	cfs_rq->removed.runnable_avg += se->avg.runnable_avg;
	raw_spin_unlock_irqrestore(&cfs_rq->removed.lock, flags);
}

void init_entity_runnable_average(struct sched_entity *se)
{
	se->avg = {};
	// A new task counts as fully loaded until it has a history.
	if (!se->my_q)
		se->avg.load_avg = se_weight(se);
}

void post_init_entity_util_avg_on(struct cfs_rq *cfs_rq, struct sched_entity *se,
				  unsigned long cpu_capacity)
{
	struct sched_avg *sa = &se->avg;
	long cap = ((long)cpu_capacity - (long)cfs_rq->avg.util_avg) / 2;
	if (cap > 0) {
		if (cfs_rq->avg.util_avg != 0) {
			unsigned long util = cfs_rq->avg.util_avg * se_weight(se) /
					     (cfs_rq->avg.load_avg + 1);
			sa->util_avg = util < (unsigned long)cap ? util : (unsigned long)cap;
		} else {
			sa->util_avg = (unsigned long)cap;
		}
	}
	sa->runnable_avg = sa->util_avg;
}

void post_init_entity_util_avg(struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = se->cfs_rq;
	if (p->sched_class != &fair_sched_class) {
		// Its load is attached when it joins the fair class; until then only its clock counts.
		assert_clock_updated(cfs_rq->rq);
		se->avg.last_update_time = cfs_rq->rq->clock_pelt - cfs_rq->rq->lost_idle_time;
		return;
	}
	post_init_entity_util_avg_on(cfs_rq, se, SCHED_CAPACITY_SCALE);
}

void util_est_update(struct task_struct *p, unsigned long cpu_capacity)
{
	if (!sched_feat(UTIL_EST))
		return;
	unsigned int ewma = p->se.avg.util_est;
	if (ewma & UTIL_AVG_UNCHANGED)
		return; // no new average since the last update
	unsigned int dequeued = (unsigned int)p->se.avg.util_avg;
	if (ewma <= dequeued) {
		ewma = dequeued;
	} else if (ewma - dequeued < UTIL_EST_MARGIN) {
		// a small drop keeps the estimate
	} else if (dequeued > cpu_capacity) {
		return;
	} else if (dequeued + UTIL_EST_MARGIN < p->se.avg.runnable_avg) {
		// it waited, so its utilisation understates it: keep the estimate
	} else {
		ewma = (4 * ewma - (ewma - dequeued)) >> 2;
	}
	p->se.avg.util_est = ewma | UTIL_AVG_UNCHANGED;
}

} // extern "C"
