// Costs of the fair class's hot paths in time-stamp counter cycles: one pick and put-back on
// test queues of 1 to 4096 synthetic entities with spread deadlines and lags (the growth
// with the queue's size can be read off), one running-time update at nice 0 and at nice 5,
// and one scheduler tick on a run queue of the bench's own.
#include "testing/ktest/ktest.h"
#include "kernel/sched/fair.h"
#include "kernel/sched/tick.h"
#include <orvex/slab.h>
#include <orvex/string.h>

KBENCH_SUITE(sched_fair_bench, KTEST_LATE);

namespace {

constexpr unsigned int ROUNDS = 2000;

struct bench_q {
	struct cfs_rq q;
	struct rq rq;
};

bench_q bq;

void bench_pick(struct ktest *t, unsigned int n, const char *name)
{
	struct sched_entity *es = (struct sched_entity *)kcalloc(n, sizeof(*es), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, es != nullptr);
	memset(&bq, 0, sizeof(bq));
	init_cfs_rq(&bq.q);
	u64 seed = 12345;
	for (unsigned int i = 0; i < n; i++) {
		seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
		struct sched_entity *se = &es[i];
		RB_CLEAR_NODE(&se->run_node);
		se->load.weight = NICE_0_LOAD;
		se->vruntime = 1000000000ULL + (seed >> 40) % 8000000;
		se->deadline = se->vruntime + (seed >> 20) % 4000000;
		se->slice = 700000;
		se->on_rq = 1;
		__enqueue_entity(&bq.q, se);
		bq.q.nr_running++;
	}
	u64 start = ktest_cycles();
	for (unsigned int r = 0; r < ROUNDS; r++) {
		struct sched_entity *se = pick_eevdf(&bq.q);
		if (!se)
			break;
		__dequeue_entity(&bq.q, se);
		__enqueue_entity(&bq.q, se);
	}
	ktest_bench_report(t, name, (ktest_cycles() - start) / ROUNDS, "cycles");
	kfree(es);
}

void bench_update_curr(struct ktest *t, int nice, const char *name)
{
	memset(&bq, 0, sizeof(bq));
	init_cfs_rq(&bq.q);
	bq.q.rq = &bq.rq;
	bq.rq.clock_update_flags = RQCF_UPDATED; // the clock counts as read under the lock
	static struct sched_entity se;
	memset(&se, 0, sizeof(se));
	RB_CLEAR_NODE(&se.run_node);
	se.load.weight = scale_load((unsigned long)sched_prio_to_weight[nice + 20]);
	se.slice = 700000;
	se.deadline = ~0ULL >> 1;
	se.on_rq = 1;
	bq.q.curr = &se;
	bq.q.nr_running = 1;
	u64 start = ktest_cycles();
	for (unsigned int r = 0; r < ROUNDS; r++) {
		bq.rq.clock_task += 1000;
		update_curr(&bq.q);
	}
	ktest_bench_report(t, name, (ktest_cycles() - start) / ROUNDS, "cycles");
}

} // namespace

KTEST(sched_fair_bench, pick_eevdf_1) { bench_pick(t, 1, "pick_eevdf_1"); }
KTEST(sched_fair_bench, pick_eevdf_16) { bench_pick(t, 16, "pick_eevdf_16"); }
KTEST(sched_fair_bench, pick_eevdf_256) { bench_pick(t, 256, "pick_eevdf_256"); }
KTEST(sched_fair_bench, pick_eevdf_4096) { bench_pick(t, 4096, "pick_eevdf_4096"); }
KTEST(sched_fair_bench, update_curr_nice0) { bench_update_curr(t, 0, "update_curr_nice0"); }
KTEST(sched_fair_bench, update_curr_nice5) { bench_update_curr(t, 5, "update_curr_nice5"); }

KTEST(sched_fair_bench, sched_tick)
{
	// The tick on this processor's own run queue, where the idle class's tick runs.
	u64 start = ktest_cycles();
	for (unsigned int r = 0; r < ROUNDS; r++)
		sched_tick();
	ktest_bench_report(t, "sched_tick", (ktest_cycles() - start) / ROUNDS, "cycles");
}
