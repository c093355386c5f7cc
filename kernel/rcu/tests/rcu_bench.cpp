// RCU costs: a read section beside an empty loop, call_rcu beside a bare list enqueue, the
// jiffies from call_rcu on a quiet system to invocation, and callbacks run per softirq pass.
#include "kernel/rcu/tree.h"
#include "testing/ktest/ktest.h"
#include <orvex/jiffies.h>
#include <orvex/kernel_stat.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/timer.h>

KBENCH_SUITE(rcu_bench, KTEST_LATE);

namespace {

constexpr int LOOPS = 100000;
constexpr int NR_CBS = 2000;

struct rcu_head bench_heads[NR_CBS];
int bench_ran;
unsigned long bench_ran_at;

void bench_cb(struct rcu_head *) { bench_ran++; }
void bench_stamp(struct rcu_head *) { WRITE_ONCE(bench_ran_at, jiffies); }

} // namespace

KTEST(rcu_bench, read_side_and_queueing)
{
	u64 t0 = ktest_cycles();
	for (int i = 0; i < LOOPS; i++)
		barrier();
	u64 empty = ktest_cycles() - t0;
	t0 = ktest_cycles();
	for (int i = 0; i < LOOPS; i++) {
		rcu_read_lock();
		rcu_read_unlock();
	}
	u64 rl = ktest_cycles() - t0;
	ktest_bench_report(t, "empty_loop", empty / LOOPS, "cycles");
	ktest_bench_report(t, "read_lock_unlock", rl / LOOPS, "cycles");

	static struct rcu_segcblist l;
	rcu_segcblist_init(&l);
	t0 = ktest_cycles();
	for (auto &h : bench_heads)
		rcu_segcblist_enqueue(&l, &h);
	u64 bare = ktest_cycles() - t0;
	rcu_barrier();
	bench_ran = 0;
	t0 = ktest_cycles();
	for (auto &h : bench_heads)
		call_rcu(&h, bench_cb);
	u64 queued = ktest_cycles() - t0;
	ktest_bench_report(t, "segcblist_enqueue", bare / NR_CBS, "cycles");
	ktest_bench_report(t, "call_rcu", queued / NR_CBS, "cycles");

	// Callbacks per RCU softirq pass while the batch above drains.
	unsigned long invoked = this_cpu_ptr(&rcu_data)->n_cbs_invoked;
	unsigned int passes = this_cpu_ptr(&kstat)->softirqs[RCU_SOFTIRQ];
	rcu_barrier();
	invoked = this_cpu_ptr(&rcu_data)->n_cbs_invoked - invoked;
	passes = this_cpu_ptr(&kstat)->softirqs[RCU_SOFTIRQ] - passes;
	ktest_bench_report(t, "invoke_batch", passes ? invoked / passes : 0, "callbacks");
	KTEST_EXPECT_EQ(t, bench_ran, NR_CBS);
}

KTEST(rcu_bench, gp_latency)
{
	static struct rcu_head h;
	unsigned long total = 0;
	constexpr int ROUNDS = 8;

	for (int r = 0; r < ROUNDS; r++) {
		rcu_barrier();
		schedule_timeout_uninterruptible(2);
		WRITE_ONCE(bench_ran_at, 0UL);
		unsigned long start = jiffies;
		call_rcu(&h, bench_stamp);
		while (!READ_ONCE(bench_ran_at))
			schedule_timeout_uninterruptible(1);
		total += READ_ONCE(bench_ran_at) - start;
	}
	ktest_bench_report(t, "gp_latency", total / ROUNDS, "jiffies");
}
