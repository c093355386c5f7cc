// The fair class's entity arithmetic on synthetic entities and a test queue of its own: the
// weighted average and its rounding, eligibility, lag bounds, the fixed-point scaling
// against exact 128-bit arithmetic, the weight tables, placement, the tree's order and
// subtree minima, the earliest-eligible-deadline pick (checked against a brute-force search
// over random queues), re-weighting and the running-time update.
#include "testing/ktest/ktest.h"
#include "kernel/sched/fair.h"
#include <orvex/string.h>

KTEST_SUITE(sched_fair, KTEST_LATE);

namespace {

constexpr unsigned int NR_ENT = 64;

struct test_q {
	struct cfs_rq q;
	struct rq rq; // only its task clock is read
	struct sched_entity e[NR_ENT];
};

// One test queue for the suite: the cases run one after another.
test_q tq;

struct cfs_rq *fresh_q()
{
	memset(&tq, 0, sizeof(tq));
	init_cfs_rq(&tq.q);
	tq.q.rq = &tq.rq;
	tq.rq.clock_update_flags = RQCF_UPDATED; // the clock counts as read under the lock
	return &tq.q;
}

struct sched_entity *mk(unsigned int i, unsigned long weight, u64 vruntime, u64 deadline,
			u64 slice = 700000)
{
	struct sched_entity *se = &tq.e[i];
	memset(se, 0, sizeof(*se));
	RB_CLEAR_NODE(&se->run_node);
	se->load.weight = weight;
	se->vruntime = vruntime;
	se->deadline = deadline;
	se->slice = slice;
	return se;
}

// Queue an entity the way enqueue does it: into the tree and the queue's counts.
void q_add(struct cfs_rq *q, struct sched_entity *se)
{
	__enqueue_entity(q, se);
	se->on_rq = 1;
	se->cfs_rq = q;
	q->nr_running++;
	q->load.weight += se->load.weight;
}

void q_del(struct cfs_rq *q, struct sched_entity *se)
{
	__dequeue_entity(q, se);
	se->on_rq = 0;
	q->nr_running--;
	q->load.weight -= se->load.weight;
}

// The running entity: queued but out of the tree.
void q_set_curr(struct cfs_rq *q, struct sched_entity *se)
{
	se->on_rq = 1;
	se->cfs_rq = q;
	q->curr = se;
	q->nr_running++;
	q->load.weight += se->load.weight;
}

unsigned long nice_weight(int nice) { return scale_load((unsigned long)sched_prio_to_weight[nice + 20]); }

// Checks the subtree minima of every node against its children; returns false on a mismatch.
bool check_aug(struct rb_node *n, u64 *min_vr, u64 *min_slice)
{
	if (!n)
		return true;
	struct sched_entity *se = rb_entry(n, struct sched_entity, run_node);
	u64 vr = se->vruntime, sl = se->slice;
	struct rb_node *kids[2] = {n->rb_left, n->rb_right};
	for (struct rb_node *k : kids) {
		u64 cv, cs;
		if (!k)
			continue;
		if (!check_aug(k, &cv, &cs))
			return false;
		if ((s64)(cv - vr) < 0)
			vr = cv;
		if (cs < sl)
			sl = cs;
	}
	*min_vr = vr;
	*min_slice = sl;
	return se->min_vruntime == vr && se->min_slice == sl;
}

u64 lcg_state;
u64 lcg()
{
	lcg_state = lcg_state * 6364136223846793005ULL + 1442695040888963407ULL;
	return lcg_state >> 17;
}

} // namespace

KTEST(sched_fair, avg_vruntime_rounds_down_and_empty_queue_reads_zero_point)
{
	struct cfs_rq *q = fresh_q();
	KTEST_EXPECT_EQ(t, q->zero_vruntime, 0xFFFFFFFFFFF00000ULL);
	KTEST_EXPECT_EQ(t, avg_vruntime(q), q->zero_vruntime);

	static const struct {
		s64 sum;
		u64 load;
		s64 expect; // V - zero_vruntime
	} rows[] = {
	    {-3, 2, -2}, {3, 2, 1}, {-4, 2, -2}, {-1, 1024, -1}, {0, 7, 0}, {1023, 1024, 0},
	};
	for (const auto &r : rows) {
		q->zero_vruntime = 1000000;
		q->avg_vruntime = r.sum;
		q->avg_load = r.load;
		KTEST_EXPECT_EQ(t, (s64)(avg_vruntime(q) - 1000000), r.expect);
	}
}

KTEST(sched_fair, eligibility_is_exact_without_division)
{
	struct cfs_rq *q = fresh_q();
	// Keys 0 and 1 at equal weight: V lies at 0.5, which the division rounds to 0.
	q_add(q, mk(0, NICE_0_LOAD, 5000, 100));
	q_add(q, mk(1, NICE_0_LOAD, 5001, 200));
	KTEST_EXPECT_EQ(t, avg_vruntime(q), 5000ULL);
	KTEST_EXPECT_TRUE(t, entity_eligible(q, &tq.e[0]));
	KTEST_EXPECT_FALSE(t, entity_eligible(q, &tq.e[1]));
	KTEST_EXPECT_TRUE(t, vruntime_eligible(q, 5000));
	KTEST_EXPECT_FALSE(t, vruntime_eligible(q, 5001));

	// A running entity counts in the average: a heavy one behind moves V back.
	q_set_curr(q, mk(2, nice_weight(-10), 4000, 300));
	KTEST_EXPECT_LT(t, avg_vruntime(q), 5000ULL);
	KTEST_EXPECT_FALSE(t, entity_eligible(q, &tq.e[0]));
	KTEST_EXPECT_TRUE(t, entity_eligible(q, &tq.e[2]));

	// An empty tree with a queued running entity: it alone decides, and V itself is eligible.
	q = fresh_q();
	q_set_curr(q, mk(0, NICE_0_LOAD, 777, 900));
	KTEST_EXPECT_EQ(t, avg_vruntime(q), 777ULL);
	KTEST_EXPECT_TRUE(t, vruntime_eligible(q, 777));
	KTEST_EXPECT_FALSE(t, vruntime_eligible(q, 778));
}

KTEST(sched_fair, lag_is_clamped_to_a_tick_or_two_slices)
{
	static const struct {
		unsigned long weight;
		u64 slice;
		u64 limit; // in virtual ns
	} rows[] = {
	    {NICE_0_LOAD, 700000, 4000000},   // the tick wins over 2 x 0.7 ms
	    {NICE_0_LOAD, 100000, 4000000},   // a short slice keeps the tick floor
	    {NICE_0_LOAD, 3000000, 6000000},  // two slices beyond a tick
	    // Double weight: half the virtual span, less the inverse weight's rounding.
	    {scale_load(2048), 700000, 1999999},
	};
	for (const auto &r : rows) {
		fresh_q();
		struct sched_entity *se = mk(0, r.weight, 1000000000, 0, r.slice);
		KTEST_EXPECT_EQ(t, entity_lag(1000000000 + 100000000, se), (s64)r.limit);
		KTEST_EXPECT_EQ(t, entity_lag(1000000000 - 100000000, se), -(s64)r.limit);
		KTEST_EXPECT_EQ(t, entity_lag(1000000000 + 1234, se), 1234LL);
		KTEST_EXPECT_EQ(t, entity_lag(1000000000 - 1234, se), -1234LL);
	}
}

KTEST(sched_fair, calc_delta_matches_exact_arithmetic)
{
	static const u64 deltas[] = {1, 999, 4000000, 123456789, 1ULL << 40, 0xFFFFFFFFFFFULL};
	static const unsigned long weights[] = {
	    0, scale_load(15), scale_load(335), scale_load(1024), scale_load(3), scale_load(88761),
	    scale_load(1UL << 33)};
	for (unsigned long w : weights) {
		for (u64 d : deltas) {
			struct load_weight lw = {w, 0};
			u64 got = __calc_delta(d, &lw);
			unsigned long down = scale_load_down(w);
			u32 inv = down >= 0xFFFFFFFFUL ? 1 : !down ? 0xFFFFFFFFU : (u32)(0xFFFFFFFFUL / down);
			KTEST_EXPECT_EQ(t, lw.inv_weight, inv);
			u64 exact = (u64)(((unsigned __int128)d * 1024 * inv) >> 32);
			KTEST_EXPECT_EQ(t, got, exact);
			if (down && down < 0xFFFFFFFFUL && d >= 1000000) {
				// Within 0.01 % of the true quotient delta * 1024 / weight.
				u64 q = d * 1024 / down; // every delta here fits in 54 bits
				u64 diff = got > q ? got - q : q - got;
				KTEST_EXPECT_LE(t, diff, q / 10000 + 1);
			}
		}
	}
	// A cached inverse is used as it stands.
	struct load_weight lw = {scale_load(1024), 0x80000000U};
	KTEST_EXPECT_EQ(t, __calc_delta(1000, &lw), 512000ULL);
}

KTEST(sched_fair, weight_tables_are_inverse_pairs)
{
	for (unsigned int i = 0; i < 40; i++) {
		u64 prod = (u64)sched_prio_to_weight[i] * sched_prio_to_wmult[i];
		u64 two32 = 1ULL << 32;
		u64 diff = prod > two32 ? prod - two32 : two32 - prod;
		KTEST_EXPECT_LE(t, diff * 1000, two32);
		if (i)
			KTEST_EXPECT_LT(t, sched_prio_to_weight[i], sched_prio_to_weight[i - 1]);
	}
	KTEST_EXPECT_EQ(t, sched_prio_to_weight[20], 1024);

	static const struct {
		unsigned int policy;
		int static_prio;
		unsigned long weight;
		u32 inv;
	} rows[] = {
	    {SCHED_NORMAL, 120, 1048576, 0x400000},
	    {SCHED_BATCH, 100, 88761UL << 10, 0xbd04},
	    {SCHED_NORMAL, 139, 15UL << 10, 0x11111111},
	    {SCHED_NORMAL, 125, 335UL << 10, 0xc3a13e},
	    {SCHED_IDLE, 120, 3072, 0x55555555},
	    {SCHED_IDLE, 100, 3072, 0x55555555},
	};
	for (const auto &r : rows) {
		struct load_weight lw = {};
		sched_weight_for(r.policy, r.static_prio, &lw);
		KTEST_EXPECT_EQ(t, lw.weight, r.weight);
		KTEST_EXPECT_EQ(t, lw.inv_weight, r.inv);
	}
}

KTEST(sched_fair, placement_initial_half_slice_and_relative_deadline)
{
	struct cfs_rq *q = fresh_q();
	q_add(q, mk(0, NICE_0_LOAD, 10000000, 10700000));
	u64 v = avg_vruntime(q);

	// A first enqueue after fork: half a slice, no lag.
	struct sched_entity *se = mk(1, NICE_0_LOAD, 0, 0, 0);
	place_entity(q, se, ENQUEUE_INITIAL);
	KTEST_EXPECT_EQ(t, se->slice, (u64)sysctl_sched_base_slice);
	KTEST_EXPECT_EQ(t, se->vruntime, v);
	KTEST_EXPECT_EQ(t, se->deadline, v + sysctl_sched_base_slice / 2);

	// A plain wake-up gets the whole slice; at nice 5 the slice is scaled to virtual time.
	se = mk(1, nice_weight(5), 0, 0, 0);
	place_entity(q, se, ENQUEUE_WAKEUP);
	KTEST_EXPECT_EQ(t, se->deadline, v + calc_delta_fair(sysctl_sched_base_slice, se));

	// An entity that left without sleeping keeps its relative deadline.
	se = mk(1, NICE_0_LOAD, 0, 123456, 0);
	se->rel_deadline = 1;
	place_entity(q, se, ENQUEUE_INITIAL);
	KTEST_EXPECT_EQ(t, se->deadline, v + 123456);
	KTEST_EXPECT_EQ(t, se->rel_deadline, 0);

	// Lag is kept after the entity's own weight joins: one peer of equal weight doubles it.
	se = mk(1, NICE_0_LOAD, 0, 0, 0);
	se->vlag = 1000;
	place_entity(q, se, 0);
	KTEST_EXPECT_EQ(t, se->vruntime, v - 2000);
	q_add(q, se);
	KTEST_EXPECT_EQ(t, (s64)(avg_vruntime(q) - se->vruntime), 1000LL);

	// A custom slice is not reset.
	se = mk(2, NICE_0_LOAD, 0, 0, 3000000);
	se->custom_slice = 1;
	place_entity(q, se, 0);
	KTEST_EXPECT_EQ(t, se->slice, 3000000ULL);
}

KTEST(sched_fair, equal_deadlines_are_fifo_and_min_slice_follows)
{
	struct cfs_rq *q = fresh_q();
	for (unsigned int i = 0; i < 5; i++)
		q_add(q, mk(i, NICE_0_LOAD, 1000, 5000, 700000 - i * 1000));
	for (unsigned int i = 0; i < 5; i++) {
		struct sched_entity *first = __pick_first_entity(q);
		KTEST_EXPECT_TRUE(t, first == &tq.e[i]);
		KTEST_EXPECT_EQ(t, cfs_rq_min_slice(q), 700000ULL - 4000);
		if (i == 4)
			break;
		q_del(q, first);
		// Re-queued behind its equals; the rest keep their order.
		q_del(q, &tq.e[4]);
		q_add(q, &tq.e[4]);
	}
	q_del(q, &tq.e[4]);
	KTEST_EXPECT_EQ(t, cfs_rq_min_slice(q), ~0ULL);
	KTEST_EXPECT_TRUE(t, __pick_first_entity(q) == nullptr);
	KTEST_EXPECT_TRUE(t, __pick_last_entity(q) == nullptr);
	q_set_curr(q, mk(6, NICE_0_LOAD, 0, 0, 250000));
	KTEST_EXPECT_EQ(t, cfs_rq_min_slice(q), 250000ULL);
}

KTEST(sched_fair, pick_eevdf_cases)
{
	// Only the running entity: returned without any eligibility test.
	struct cfs_rq *q = fresh_q();
	struct sched_entity *c = mk(0, NICE_0_LOAD, 1000000, 2000000);
	q_set_curr(q, c);
	KTEST_EXPECT_TRUE(t, pick_eevdf(q) == c);

	// One queued entity and nothing running: the leftmost.
	q = fresh_q();
	struct sched_entity *a = mk(0, NICE_0_LOAD, 500, 9000);
	q_add(q, a);
	KTEST_EXPECT_TRUE(t, pick_eevdf(q) == a);

	// The earliest deadline is not eligible: the search finds the eligible one with the
	// earliest deadline.
	q = fresh_q();
	q_add(q, mk(0, NICE_0_LOAD, 3000, 100)); // ahead of V: not eligible
	q_add(q, mk(1, NICE_0_LOAD, 1000, 500)); // eligible
	q_add(q, mk(2, NICE_0_LOAD, 1000, 300)); // eligible, earlier
	q_add(q, mk(3, NICE_0_LOAD, 1000, 900));
	KTEST_EXPECT_TRUE(t, pick_eevdf(q) == &tq.e[2]);

	// A running entity with an earlier deadline than the best wins; a later one loses.
	// (Light, so that moving it barely moves V.)
	struct sched_entity *cur = mk(4, nice_weight(19), 1000, 200);
	q_set_curr(q, cur);
	KTEST_EXPECT_TRUE(t, pick_eevdf(q) == cur);
	cur->deadline = 400;
	KTEST_EXPECT_TRUE(t, pick_eevdf(q) == &tq.e[2]);
	// With its slice protected it runs on.
	cur->vlag = (s64)cur->deadline;
	KTEST_EXPECT_TRUE(t, pick_eevdf(q) == cur);
	// Unless it is no longer eligible.
	cur->vruntime = 100000;
	KTEST_EXPECT_TRUE(t, pick_eevdf(q) == &tq.e[2]);
	// A running entity that is not queued is not considered.
	cur->vruntime = 1000;
	cur->vlag = 0;
	cur->deadline = 1;
	cur->on_rq = 0;
	KTEST_EXPECT_TRUE(t, pick_eevdf(q) == &tq.e[2]);
}

KTEST(sched_fair, pick_eevdf_matches_brute_force_on_random_queues)
{
	static const u64 seeds[] = {1, 42, 0xdeadbeef, 7777777};
	for (u64 seed : seeds) {
		lcg_state = seed;
		struct cfs_rq *q = fresh_q();
		bool queued[NR_ENT] = {};
		for (unsigned int step = 0; step < 400; step++) {
			unsigned int i = (unsigned int)(lcg() % NR_ENT);
			if (queued[i]) {
				q_del(q, &tq.e[i]);
				queued[i] = false;
			} else {
				int nice = (int)(lcg() % 40) - 20;
				u64 vr = 1000000000ULL + lcg() % 8000000;
				// Distinct deadlines, so that the brute force has one answer.
				u64 dl = vr + (lcg() % 4000000) * NR_ENT + i;
				q_add(q, mk(i, nice_weight(nice), vr, dl, 100000 + lcg() % 3000000));
				queued[i] = true;
			}
			u64 mv, ms;
			KTEST_ASSERT_TRUE(t, check_aug(q->tasks_timeline.rb_root.rb_node, &mv, &ms));
			struct sched_entity *want = nullptr;
			for (unsigned int k = 0; k < NR_ENT; k++) {
				if (!queued[k] || !entity_eligible(q, &tq.e[k]))
					continue;
				if (!want || (s64)(tq.e[k].deadline - want->deadline) < 0)
					want = &tq.e[k];
			}
			struct sched_entity *got = pick_eevdf(q);
			if (q->nr_running == 1)
				KTEST_EXPECT_TRUE(t, got == __pick_first_entity(q));
			else
				KTEST_ASSERT_TRUE(t, got == want);
			// V stays within the queued entities' span and the zero point follows it.
			if (q->nr_running)
				KTEST_EXPECT_EQ(t, q->zero_vruntime, avg_vruntime(q));
		}
	}
}

KTEST(sched_fair, reweight_keeps_lag_and_scales_deadline_distance)
{
	// Queued at V: vruntime stays, the deadline's distance from V scales by old/new.
	struct cfs_rq *q = fresh_q();
	struct sched_entity *a = mk(0, NICE_0_LOAD, 2000000, 2700000);
	q_add(q, a);
	u64 v = avg_vruntime(q);
	KTEST_EXPECT_EQ(t, v, 2000000ULL);
	reweight_entity(q, a, 2 * NICE_0_LOAD);
	KTEST_EXPECT_EQ(t, a->vruntime, 2000000ULL);
	KTEST_EXPECT_EQ(t, a->deadline, 2000000ULL + 350000);
	KTEST_EXPECT_EQ(t, a->load.weight, 2 * NICE_0_LOAD);
	KTEST_EXPECT_EQ(t, a->load.inv_weight, 0U);
	KTEST_EXPECT_EQ(t, q->load.weight, 2 * NICE_0_LOAD);
	KTEST_EXPECT_TRUE(t, __pick_first_entity(q) == a);

	// Off the queue: the saved lag scales.
	struct sched_entity *b = mk(1, NICE_0_LOAD, 0, 0);
	b->vlag = -6000;
	reweight_entity(q, b, 3 * NICE_0_LOAD);
	KTEST_EXPECT_EQ(t, b->vlag, -2000LL);
	KTEST_EXPECT_EQ(t, q->load.weight, 2 * NICE_0_LOAD);

	// Behind V with a peer: the lag in virtual time scales by old/new weight.
	q = fresh_q();
	q_add(q, mk(0, NICE_0_LOAD, 1000000, 1700000));
	struct sched_entity *c = mk(1, NICE_0_LOAD, 1004000, 1704000);
	q_add(q, c);
	v = avg_vruntime(q);
	s64 lag = (s64)(v - c->vruntime);
	reweight_entity(q, c, 4 * NICE_0_LOAD);
	KTEST_EXPECT_EQ(t, (s64)(v - c->vruntime), lag / 4);
}

KTEST(sched_fair, update_curr_advances_virtual_time_and_renews_deadline)
{
	static const struct {
		int nice;
		u64 run;
	} rows[] = {{0, 300000}, {0, 900000}, {5, 300000}, {-5, 2000000}};
	for (const auto &r : rows) {
		struct cfs_rq *q = fresh_q();
		struct sched_entity *se = mk(0, nice_weight(r.nice), 1000, 0, 0);
		place_entity(q, se, 0);
		q_set_curr(q, se);
		u64 vr0 = se->vruntime, dl0 = se->deadline;
		tq.rq.clock_task = 5000000;
		se->exec_start = 5000000;
		tq.rq.clock_task += r.run;
		update_curr(q);
		u64 vdelta = r.nice ? calc_delta_fair(r.run, se) : r.run;
		KTEST_EXPECT_EQ(t, se->sum_exec_runtime, r.run);
		KTEST_EXPECT_EQ(t, se->vruntime, vr0 + vdelta);
		KTEST_EXPECT_EQ(t, se->exec_start, tq.rq.clock_task);
		if ((s64)(se->vruntime - dl0) >= 0)
			KTEST_EXPECT_EQ(t, se->deadline,
					se->vruntime + calc_delta_fair(sysctl_sched_base_slice, se));
		else
			KTEST_EXPECT_EQ(t, se->deadline, dl0);
		// A clock that did not move changes nothing.
		u64 vr1 = se->vruntime;
		update_curr(q);
		KTEST_EXPECT_EQ(t, se->vruntime, vr1);
	}
}
