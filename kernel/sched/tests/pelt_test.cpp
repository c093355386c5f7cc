// Load tracking on synthetic entities and queues: the decay table against its defining
// half-life, the long-idle cut-off, the unit and period boundaries of the sum update,
// convergence when always running, a new task's first utilisation, attach and detach with
// the clamps, and the utilisation estimate.
#include "testing/ktest/ktest.h"
#include "kernel/sched/pelt.h"
#include <orvex/slab.h>
#include <orvex/string.h>

KTEST_SUITE(sched_pelt, KTEST_LATE);

namespace {

constexpr u64 PERIOD_NS = 1024 * 1024;

struct pelt_fixture {
	struct cfs_rq q;
	struct sched_entity se;
	void setup(unsigned long weight)
	{
		memset(this, 0, sizeof(*this));
		init_cfs_rq(&q);
		se.load.weight = weight;
		se.cfs_rq = &q;
	}
};

pelt_fixture fx;

u64 absdiff(u64 a, u64 b) { return a > b ? a - b : b - a; }

} // namespace

KTEST(sched_pelt, decay_halves_every_32_periods_and_stops_after_2016)
{
	static const u64 values[] = {1, 1024, 47742, 123456789, 1ULL << 40, ~0ULL};
	for (u64 v : values) {
		// y^32 = 1/2: one shift (and the table's 1 - 2^-32 at row 0), and 32 single-period
		// steps land within rounding of it.
		KTEST_EXPECT_LE(t, absdiff(decay_load(v, 32), v >> 1), 1 + (v >> 33));
		u64 stepped = v;
		for (int i = 0; i < 32; i++)
			stepped = decay_load(stepped, 1);
		KTEST_EXPECT_LE(t, absdiff(stepped, v >> 1), 32 + (v >> 1) / 10000000);
		// 33 periods are one shift and the table's first row.
		u64 h = v >> 1;
		u64 expect = (h >> 32) * runnable_avg_yN_inv[1] +
			     (((h & 0xffffffffULL) * runnable_avg_yN_inv[1]) >> 32);
		KTEST_EXPECT_EQ(t, decay_load(v, 33), expect);
		KTEST_EXPECT_EQ(t, decay_load(v, 2017), 0ULL);
		KTEST_EXPECT_EQ(t, decay_load(v, 100000), 0ULL);
	}
	// Just below the cut-off something may be left; beyond it nothing is.
	KTEST_EXPECT_GT(t, decay_load(~0ULL, 1984), 0ULL);
	KTEST_EXPECT_EQ(t, decay_load(~0ULL, 2017), 0ULL);
	// Two half-periods make one halving; the table falls strictly.
	u64 half = (u64)runnable_avg_yN_inv[16] * runnable_avg_yN_inv[16] >> 32;
	KTEST_EXPECT_LE(t, absdiff(half, 0x7fffffffULL), 2ULL);
	for (int i = 1; i < 32; i++)
		KTEST_EXPECT_LT(t, runnable_avg_yN_inv[i], runnable_avg_yN_inv[i - 1]);
	u64 last_step = (u64)runnable_avg_yN_inv[31] * runnable_avg_yN_inv[1] >> 32;
	KTEST_EXPECT_LE(t, absdiff(last_step, 0x7fffffffULL), 2ULL);
}

KTEST(sched_pelt, sum_update_units_periods_and_clock_going_back)
{
	fx.setup(NICE_0_LOAD);
	struct sched_avg *sa = &fx.se.avg;
	fx.se.on_rq = 1;
	fx.q.curr = &fx.se;
	sa->last_update_time = 1000000;

	// Less than one 1024 ns unit: nothing changes.
	KTEST_EXPECT_EQ(t, __update_load_avg_se(1000000 + 1023, &fx.q, &fx.se), 0);
	KTEST_EXPECT_EQ(t, sa->last_update_time, 1000000ULL);
	KTEST_EXPECT_EQ(t, sa->load_sum, 0ULL);

	// Whole units only: 2.5 units move the stamp by 2 and add 2 to the open period.
	KTEST_EXPECT_EQ(t, __update_load_avg_se(1000000 + 2560, &fx.q, &fx.se), 0);
	KTEST_EXPECT_EQ(t, sa->last_update_time, 1000000ULL + 2048);
	KTEST_EXPECT_EQ(t, sa->period_contrib, 2U);
	KTEST_EXPECT_EQ(t, sa->load_sum, 2ULL);
	KTEST_EXPECT_EQ(t, sa->util_sum, 2U * 1024);

	// The clock going back only resets the stamp.
	KTEST_EXPECT_EQ(t, __update_load_avg_se(500000, &fx.q, &fx.se), 0);
	KTEST_EXPECT_EQ(t, sa->last_update_time, 500000ULL);
	KTEST_EXPECT_EQ(t, sa->load_sum, 2ULL);

	// Crossing a period boundary recomputes the averages.
	KTEST_EXPECT_EQ(t, __update_load_avg_se(500000 + PERIOD_NS, &fx.q, &fx.se), 1);
	KTEST_EXPECT_GT(t, sa->util_avg, 0UL);
}

KTEST(sched_pelt, always_running_converges_and_idle_decays)
{
	fx.setup(NICE_0_LOAD);
	struct sched_avg *sa = &fx.se.avg;
	fx.se.on_rq = 1;
	fx.q.curr = &fx.se;
	u64 now = 0;
	for (int i = 0; i < 600; i++) {
		now += PERIOD_NS;
		__update_load_avg_se(now, &fx.q, &fx.se);
	}
	KTEST_EXPECT_GE(t, sa->util_avg, 1000UL);
	KTEST_EXPECT_LE(t, sa->util_avg, 1024UL);
	KTEST_EXPECT_GE(t, sa->load_avg, 1000UL);
	KTEST_EXPECT_LE(t, sa->load_avg, 1024UL);
	KTEST_EXPECT_GE(t, sa->runnable_avg, 1000UL);

	// 32 idle periods halve every sum; beyond 2016 they are gone.
	u64 load_sum = sa->load_sum, util_sum = sa->util_sum;
	fx.se.on_rq = 0;
	fx.q.curr = nullptr;
	now += 32 * PERIOD_NS;
	__update_load_avg_blocked_se(now, &fx.se);
	KTEST_EXPECT_LE(t, absdiff(sa->load_sum, load_sum / 2), load_sum / 1000 + 2);
	KTEST_EXPECT_LE(t, absdiff(sa->util_sum, util_sum / 2), util_sum / 1000 + 2);
	now += 2017 * PERIOD_NS;
	__update_load_avg_blocked_se(now, &fx.se);
	KTEST_EXPECT_EQ(t, sa->load_sum, 0ULL);
	KTEST_EXPECT_EQ(t, sa->util_sum, 0U);
	KTEST_EXPECT_EQ(t, sa->util_avg, 0UL);
}

KTEST(sched_pelt, new_task_utilisation_and_initial_load)
{
	static const struct {
		unsigned long queue_util, queue_load, capacity, expect;
	} rows[] = {
	    {0, 0, 1024, 512},	  // idle CPU: half its capacity
	    {1023, 1024, 1024, 0}, // nearly full: nothing left to give
	    {400, 2047, 1024, 200}, // share of the queue's utilisation by weight
	    {100, 1024, 1024, 99},  // 100 * 1024 / 1025, below (1024 - 100) / 2
	};
	for (const auto &r : rows) {
		fx.setup(NICE_0_LOAD);
		init_entity_runnable_average(&fx.se);
		KTEST_EXPECT_EQ(t, fx.se.avg.load_avg, 1024UL);
		fx.q.avg.util_avg = r.queue_util;
		fx.q.avg.load_avg = r.queue_load;
		post_init_entity_util_avg_on(&fx.q, &fx.se, r.capacity);
		KTEST_EXPECT_EQ(t, fx.se.avg.util_avg, r.expect);
		KTEST_EXPECT_EQ(t, fx.se.avg.runnable_avg, fx.se.avg.util_avg);
	}
}

KTEST(sched_pelt, attach_then_detach_more_than_present_leaves_zero)
{
	fx.setup(NICE_0_LOAD);
	fx.q.avg.period_contrib = 100;
	fx.q.avg.last_update_time = 77 * 1024;
	fx.se.avg.load_avg = 600;
	fx.se.avg.util_avg = 300;
	fx.se.avg.runnable_avg = 400;
	attach_entity_load_avg(&fx.q, &fx.se);
	KTEST_EXPECT_EQ(t, fx.se.avg.last_update_time, 77ULL * 1024);
	KTEST_EXPECT_EQ(t, fx.se.avg.period_contrib, 100U);
	KTEST_EXPECT_EQ(t, fx.q.avg.load_avg, 600UL);
	KTEST_EXPECT_EQ(t, fx.q.avg.util_avg, 300UL);
	KTEST_EXPECT_EQ(t, fx.q.avg.runnable_avg, 400UL);
	KTEST_EXPECT_EQ(t, fx.se.avg.util_sum, 300U * (PELT_DIVIDER_MIN + 100));

	// The queue lost some of it meanwhile: detaching the whole entity clamps at 0.
	fx.q.avg.load_avg = 100;
	fx.q.avg.util_avg = 50;
	fx.q.avg.runnable_avg = 10;
	fx.q.avg.load_sum = 5;
	fx.q.avg.util_sum = 5;
	fx.q.avg.runnable_sum = 5;
	detach_entity_load_avg(&fx.q, &fx.se);
	KTEST_EXPECT_EQ(t, fx.q.avg.load_avg, 0UL);
	KTEST_EXPECT_EQ(t, fx.q.avg.util_avg, 0UL);
	KTEST_EXPECT_EQ(t, fx.q.avg.runnable_avg, 0UL);
	KTEST_EXPECT_EQ(t, fx.q.avg.load_sum, 0ULL);
	KTEST_EXPECT_EQ(t, fx.q.avg.util_sum, 0U);
	KTEST_EXPECT_EQ(t, fx.q.avg.runnable_sum, 0ULL);

	// A sum never falls below what its remaining average implies.
	fx.q.avg.util_avg = 1000;
	fx.q.avg.util_sum = 1000 * PELT_DIVIDER_MIN;
	fx.se.avg.util_avg = 10;
	fx.se.avg.util_sum = 1000 * PELT_DIVIDER_MIN;
	detach_entity_load_avg(&fx.q, &fx.se);
	KTEST_EXPECT_EQ(t, fx.q.avg.util_avg, 990UL);
	KTEST_EXPECT_EQ(t, fx.q.avg.util_sum, 990U * PELT_DIVIDER_MIN);
}

KTEST(sched_pelt, utilisation_estimate_update)
{
	struct task_struct *p = (struct task_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	static const struct {
		unsigned int ewma;
		unsigned long util, runnable;
		unsigned int expect; // without the unchanged bit
	} rows[] = {
	    {100, 400, 400, 400}, // grew: jumps to the new value
	    {400, 395, 395, 400}, // shrank by less than 1 %: kept
	    {400, 200, 205, 350}, // shrank: a quarter of the new sample
	    {400, 200, 300, 400}, // it waited: understated, kept
	};
	for (const auto &r : rows) {
		p->se.avg.util_est = r.ewma;
		p->se.avg.util_avg = r.util;
		p->se.avg.runnable_avg = r.runnable;
		util_est_update(p, 1024);
		KTEST_EXPECT_EQ(t, p->se.avg.util_est, r.expect | UTIL_AVG_UNCHANGED);
		// Without a new average in between, a second update changes nothing.
		p->se.avg.util_avg = 0;
		util_est_update(p, 1024);
		KTEST_EXPECT_EQ(t, p->se.avg.util_est, r.expect | UTIL_AVG_UNCHANGED);
	}
	kfree(p);
}
