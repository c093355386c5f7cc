// Cost of high-resolution timers and their sleeps: a start and cancel pair beside a bare
// ktime_get, and how far past its end a 1 ms nanosleep wakes.
#include <testing/ktest/ktest.h>
#include <orvex/hrtimer.h>
#include <orvex/ktime.h>
#include <orvex/sched.h>
#include <asm/irqflags.h>
#include "kernel/time/tests/tick_mode.h"

KBENCH_SUITE(hrtimer_bench, KTEST_LATE);

namespace {

constexpr unsigned int ROUNDS = 20000;

template <typename Op> u64 per_op_cycles(Op op)
{
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++)
		op();
	return (ktest_cycles() - start) / ROUNDS;
}

enum hrtimer_restart noop_fn(struct hrtimer *) { return HRTIMER_NORESTART; }

} // namespace

KTEST(hrtimer_bench, start_cancel)
{
	static struct hrtimer timer;

	wait_for_tick_switch(3);
	hrtimer_init(&timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	timer.function = noop_fn;
	ktest_bench_report(t, "ktime_get", per_op_cycles([]() {
				   ktime_t v = ktime_get();
				   asm volatile("" : : "r"(v) : "memory");
			   }), "cycles/read");
	ktest_bench_report(t, "start_cancel", per_op_cycles([]() {
				   hrtimer_start(&timer, 10 * NSEC_PER_SEC, HRTIMER_MODE_REL);
				   hrtimer_cancel(&timer);
			   }), "cycles/pair");
}

KTEST(hrtimer_bench, nanosleep_overshoot)
{
	u64 worst = 0, sum = 0;

	wait_for_tick_switch(3);
	for (int i = 0; i < 20; i++) {
		ktime_t start = ktime_get();
		hrtimer_nanosleep(NSEC_PER_MSEC, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
		u64 over = (u64)(ktime_get() - start - NSEC_PER_MSEC);
		sum += over;
		if (over > worst)
			worst = over;
	}
	ktest_bench_report(t, "nanosleep_1ms_overshoot_mean", sum / 20, "ns");
	ktest_bench_report(t, "nanosleep_1ms_overshoot_max", worst, "ns");
}
