// Cost of uncontended sleeping-lock pairs beside a bare locked compare-exchange pair and a
// raw spin lock pair, of a bottom-half section with nothing pending, and of one softirq
// raised in an interrupt and run at its exit. Figures are TSC cycles per pair.
#include "testing/ktest/ktest.h"
#include <orvex/hardirq.h>
#include <orvex/interrupt.h>
#include <orvex/mutex.h>
#include <orvex/rwsem.h>
#include <orvex/spinlock.h>

KBENCH_SUITE(locking_bench, KTEST_LATE);

namespace {

constexpr int PAIRS = 10000;

template <typename Fn> u64 per_pair(Fn fn)
{
	u64 start = ktest_cycles();
	for (int i = 0; i < PAIRS; i++)
		fn();
	return (ktest_cycles() - start) / PAIRS;
}

DEFINE_MUTEX(bench_mutex);
DECLARE_RWSEM(bench_rwsem);
DEFINE_RAW_SPINLOCK(bench_spinlock);
long bench_word;
int bench_runs;

void bench_action(void)
{
	bench_runs++;
}

} // namespace

KTEST(locking_bench, uncontended_pairs)
{
	ktest_bench_report(t, "cmpxchg_pair", per_pair([] {
		long zero = 0, one = 1;
		__atomic_compare_exchange_n(&bench_word, &zero, 1L, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
		__atomic_compare_exchange_n(&bench_word, &one, 0L, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
	}), "cycles");
	ktest_bench_report(t, "raw_spin_lock_pair", per_pair([] {
		raw_spin_lock(&bench_spinlock);
		raw_spin_unlock(&bench_spinlock);
	}), "cycles");
	ktest_bench_report(t, "mutex_pair", per_pair([] {
		mutex_lock(&bench_mutex);
		mutex_unlock(&bench_mutex);
	}), "cycles");
	ktest_bench_report(t, "down_read_pair", per_pair([] {
		down_read(&bench_rwsem);
		up_read(&bench_rwsem);
	}), "cycles");
}

KTEST(locking_bench, bottom_halves)
{
	ktest_bench_report(t, "bh_disable_enable", per_pair([] {
		local_bh_disable();
		local_bh_enable();
	}), "cycles");

	open_softirq(BLOCK_SOFTIRQ, bench_action);
	bench_runs = 0;
	ktest_bench_report(t, "softirq_at_irq_exit", per_pair([] {
		unsigned long flags;
		local_irq_save(flags);
		irq_enter();
		raise_softirq_irqoff(BLOCK_SOFTIRQ);
		irq_exit();
		local_irq_restore(flags);
	}), "cycles");
	open_softirq(BLOCK_SOFTIRQ, nullptr);
	KTEST_EXPECT_EQ(t, bench_runs, PAIRS);
}
