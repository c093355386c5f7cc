// Cost of the clock readers and the tick's time work, in time-stamp counter cycles: the
// monotonic reader beside a bare read of its clock source (the floor), arming and cancelling
// a timer, and one tick's advance of jiffies and the timekeeper.
#include <testing/ktest/ktest.h>
#include <orvex/clocksource.h>
#include <orvex/jiffies.h>
#include <orvex/ktime.h>
#include <orvex/timer.h>
#include <asm/irqflags.h>
#include "kernel/time/tick_internal.h"

KBENCH_SUITE(time_bench, KTEST_LATE);

namespace {

constexpr unsigned int ROUNDS = 20000;

template <typename Op> u64 per_op_cycles(Op op)
{
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++)
		op();
	return (ktest_cycles() - start) / ROUNDS;
}

void noop_timer(struct timer_list *) {}

} // namespace

KTEST(time_bench, readers)
{
	struct clocksource *cs = curr_clocksource;

	ktest_bench_report(t, "clocksource_read", per_op_cycles([cs]() {
				   u64 v = cs->read(cs);
				   asm volatile("" : : "r"(v) : "memory");
			   }), "cycles/read");
	ktest_bench_report(t, "ktime_get", per_op_cycles([]() {
				   ktime_t v = ktime_get();
				   asm volatile("" : : "r"(v) : "memory");
			   }), "cycles/read");
	ktest_bench_report(t, "ktime_get_mono_fast_ns", per_op_cycles([]() {
				   u64 v = ktime_get_mono_fast_ns();
				   asm volatile("" : : "r"(v) : "memory");
			   }), "cycles/read");
}

KTEST(time_bench, timer_arm_cancel)
{
	static struct timer_list timer;

	timer_setup(&timer, noop_timer, 0);
	ktest_bench_report(t, "mod_timer_timer_delete", per_op_cycles([]() {
				   mod_timer(&timer, jiffies + 100);
				   timer_delete(&timer);
			   }), "cycles/pair");
}

KTEST(time_bench, tick_update)
{
	unsigned long flags;

	// The duty holder's share of a tick: jiffies, then the timekeeper's accumulation.
	local_irq_save(flags);
	u64 cycles = per_op_cycles([]() {
		do_timer(1);
		update_wall_time();
	});
	local_irq_restore(flags);
	ktest_bench_report(t, "tick_timekeeping_update", cycles, "cycles/tick");
}
