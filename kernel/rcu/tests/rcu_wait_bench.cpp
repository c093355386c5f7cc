// Costs of waiting: the plain read section (the floor) beside an SRCU read section and a
// per-CPU rwsem read; a normal grace-period wait beside an expedited one and an SRCU one;
// a burst of RCU-sync writers.
#include "kernel/rcu/tree.h"
#include "testing/ktest/ktest.h"
#include <orvex/percpu_rwsem.h>
#include <orvex/rcu_sync.h>
#include <orvex/srcu.h>

KBENCH_SUITE(rcu_wait_bench, KTEST_LATE);

namespace {

constexpr int LOOPS = 100000;
constexpr int WAITS = 8;
constexpr int WRITERS = 16;

DEFINE_STATIC_SRCU(bench_srcu);
DEFINE_STATIC_PERCPU_RWSEM(bench_rwsem);
struct rcu_sync bench_rss;

template <typename F> u64 cycles_per(int n, F f)
{
	u64 t0 = ktest_cycles();
	for (int i = 0; i < n; i++)
		f();
	return (ktest_cycles() - t0) / (u64)n;
}

} // namespace

KTEST(rcu_wait_bench, read_sections)
{
	ktest_bench_report(t, "read_lock_unlock", cycles_per(LOOPS, [] {
				   rcu_read_lock();
				   rcu_read_unlock();
			   }), "cycles");
	ktest_bench_report(t, "srcu_read_lock_unlock", cycles_per(LOOPS, [] {
				   srcu_read_unlock(&bench_srcu, srcu_read_lock(&bench_srcu));
			   }), "cycles");
	ktest_bench_report(t, "percpu_down_up_read", cycles_per(LOOPS, [] {
				   percpu_down_read(&bench_rwsem);
				   percpu_up_read(&bench_rwsem);
			   }), "cycles");
}

KTEST(rcu_wait_bench, grace_period_waits)
{
	// Normal waits once the boot request to expedite is set aside.
	rcu_unexpedite_gp();
	ktest_bench_report(t, "synchronize_rcu", cycles_per(WAITS, [] { synchronize_rcu(); }), "cycles");
	rcu_expedite_gp();
	ktest_bench_report(t, "synchronize_rcu_expedited",
			   cycles_per(WAITS, [] { synchronize_rcu_expedited(); }), "cycles");
	ktest_bench_report(t, "synchronize_srcu",
			   cycles_per(WAITS, [] { synchronize_srcu(&bench_srcu); }), "cycles");
}

KTEST(rcu_wait_bench, rcu_sync_writer_burst)
{
	rcu_sync_init(&bench_rss);
	u64 t0 = ktest_cycles();
	for (int i = 0; i < WRITERS; i++)
		rcu_sync_enter(&bench_rss);
	for (int i = 0; i < WRITERS; i++)
		rcu_sync_exit(&bench_rss);
	u64 burst = ktest_cycles() - t0;
	rcu_sync_dtor(&bench_rss);
	ktest_bench_report(t, "rcu_sync_enter_exit", burst / WRITERS, "cycles");
	KTEST_EXPECT_TRUE(t, rcu_sync_is_idle(&bench_rss));
}
