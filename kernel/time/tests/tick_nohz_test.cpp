// The tick as a timer: which mode every processor ended in (the boot checks compare the
// printed lines with the command line they booted), the skewed tick, what keeps the tick
// running in idle, jiffies after a long idle, and the idle-time readers.
#include "testing/ktest/ktest.h"
#include <asm/delay.h>
#include <orvex/cpumask.h>
#include <orvex/hrtimer.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/smp.h>
#include <orvex/timer.h>
#include <orvex/workqueue.h>
#include <asm/irqflags.h>
#include "kernel/time/tick_internal.h"
#include "kernel/time/tick_sched.h"
#include "kernel/time/tests/tick_mode.h"

KTEST_SUITE(tick_nohz, KTEST_LATE);

namespace {

inline bool ts_has(const struct tick_sched *ts, unsigned long flag) { return ts->flags & flag; }

// Reads the emulated tick of the processor it runs on, from a thread there (so its tick runs).
long read_sched_timer(void *arg)
{
	unsigned long flags;

	local_irq_save(flags);
	struct tick_sched *ts = tick_get_tick_sched(smp_processor_id());
	*(ktime_t *)arg = hrtimer_get_expires(&ts->sched_timer);
	local_irq_restore(flags);
	return 0;
}

struct idle_try {
	bool stopped;
	u64 timer_expires;
};

// One pass of the idle loop's tick decision on this processor, undone at once.
struct idle_try try_idle_stop(void)
{
	struct tick_sched *ts = tick_get_tick_sched(smp_processor_id());
	struct idle_try r;

	tick_nohz_idle_enter();
	tick_nohz_idle_stop_tick();
	r.stopped = ts_has(ts, TS_FLAG_STOPPED);
	r.timer_expires = ts->timer_expires;
	tick_nohz_idle_exit();
	return r;
}

void rcu_noop(struct rcu_head *) {}
void timer_noop(struct timer_list *) {}

} // namespace

KTEST(tick_nohz, mode_of_every_cpu)
{
	wait_for_tick_switch(3);
	for (unsigned int cpu = cpumask_first(cpu_online_mask); cpu < nr_cpu_ids;
	     cpu = cpumask_next(cpu, cpu_online_mask)) {
		struct hrtimer_cpu_base *base = &per_cpu(hrtimer_bases, cpu);
		struct tick_sched *ts = tick_get_tick_sched((int)cpu);
		bool nohz = ts_has(ts, TS_FLAG_NOHZ), highres = ts_has(ts, TS_FLAG_HIGHRES);

		pr_info("tick_nohz: cpu %u hres %d nohz %d resolution %u nohz_active %lu\n", cpu,
			(int)base->hres_active, (int)nohz, hrtimer_resolution, tick_nohz_active);
		KTEST_EXPECT_EQ(t, (bool)base->hres_active, highres);
		// Tickless mode follows "nohz=" wherever the tick became a timer.
		if (highres || nohz)
			KTEST_EXPECT_EQ(t, nohz, tick_nohz_enabled);
		// Low resolution with "highres=off": tickless when "nohz=" allows it.
		if (!hrtimer_hres_enabled)
			KTEST_EXPECT_FALSE(t, highres);
		if (highres)
			KTEST_EXPECT_EQ(t, hrtimer_resolution, 1U);
	}
	if (!this_cpu_ptr(&hrtimer_bases)->hres_active)
		KTEST_EXPECT_EQ(t, hrtimer_resolution, (unsigned int)TICK_NSEC);
	KTEST_EXPECT_EQ(t, tick_nohz_active != 0,
			ts_has(tick_get_tick_sched(smp_processor_id()), TS_FLAG_NOHZ));
}

KTEST(tick_nohz, skewed_tick_offsets)
{
	wait_for_tick_switch(3);
	u64 step = sched_skew_tick ? 2000000ULL / num_possible_cpus() : 0;

	for (unsigned int cpu = cpumask_first(cpu_online_mask); cpu < nr_cpu_ids;
	     cpu = cpumask_next(cpu, cpu_online_mask)) {
		ktime_t expires = 0;
		if (!per_cpu(hrtimer_bases, cpu).hres_active)
			continue;
		work_on_cpu_key((int)cpu, read_sched_timer, &expires, nullptr);
		u64 offset = (u64)expires % TICK_NSEC;
		pr_info("tick_nohz: cpu %u ticks %llu ns after the boundary\n", cpu,
			(unsigned long long)offset);
		KTEST_EXPECT_EQ(t, offset, step * cpu);
	}
}

KTEST(tick_nohz, near_timer_or_rcu_keeps_the_tick)
{
	wait_for_tick_switch(3);
	struct timer_list timer;
	struct rcu_head head;
	unsigned long flags;

	// With a tick that never stops there is nothing to keep.
	if (!ts_has(tick_get_tick_sched(smp_processor_id()), TS_FLAG_NOHZ))
		return;

	// A timer due now: the wheel runs it at the next jiffy, within one period.
	timer_setup(&timer, timer_noop, TIMER_PINNED);
	local_irq_save(flags);
	mod_timer(&timer, jiffies);
	struct idle_try r = try_idle_stop();
	local_irq_restore(flags);
	timer_delete_sync(&timer);
	KTEST_EXPECT_FALSE(t, r.stopped);
	KTEST_EXPECT_EQ(t, r.timer_expires, 0ULL);

	// A callback this processor's RCU still has to run.
	local_irq_save(flags);
	call_rcu(&head, rcu_noop);
	r = try_idle_stop();
	local_irq_restore(flags);
	rcu_barrier();
	KTEST_EXPECT_FALSE(t, r.stopped);
	KTEST_EXPECT_EQ(t, r.timer_expires, 0ULL);
}

KTEST(tick_nohz, long_idle_advances_jiffies_in_few_updates)
{
	wait_for_tick_switch(3);
	if (!tick_nohz_active)
		return;
	unsigned long j0 = jiffies;
	unsigned int seq0 = __atomic_load_n(&jiffies_seq.sequence, __ATOMIC_ACQUIRE);
	ktime_t second = NSEC_PER_SEC;

	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule_hrtimeout(&second, HRTIMER_MODE_REL);

	unsigned int updates = (__atomic_load_n(&jiffies_seq.sequence, __ATOMIC_ACQUIRE) - seq0) / 2;
	// The last jiffies may still be on their way: the counter catches up at the next update,
	// which this busy processor's own tick makes within a few milliseconds.
	for (int i = 0; i < 50 && jiffies - j0 < 249; i++)
		__udelay(1000);
	unsigned long ticks = jiffies - j0;
	pr_info("tick_nohz: %lu ticks in %u updates\n", ticks, updates);
	KTEST_EXPECT_GE(t, ticks, 249UL);
	// Ticking all the way would take one update per tick.
	KTEST_EXPECT_LT(t, (unsigned long)updates * 2, ticks);
}

KTEST(tick_nohz, idle_time_readers)
{
	wait_for_tick_switch(3);
	u64 stamp = 0;

	for (unsigned int cpu = cpumask_first(cpu_online_mask); cpu < nr_cpu_ids;
	     cpu = cpumask_next(cpu, cpu_online_mask)) {
		u64 idle = get_cpu_idle_time_us((int)cpu, &stamp);
		u64 iowait = get_cpu_iowait_time_us((int)cpu, nullptr);
		if (!tick_nohz_active) {
			KTEST_EXPECT_EQ(t, idle, (u64)-1);
			KTEST_EXPECT_EQ(t, iowait, (u64)-1);
			continue;
		}
		KTEST_EXPECT_NE(t, idle, (u64)-1);
		KTEST_EXPECT_NE(t, iowait, (u64)-1);
		KTEST_EXPECT_GT(t, stamp, 0ULL);
		// Idle time never runs ahead of the clock.
		KTEST_EXPECT_LE(t, idle + iowait, stamp);
		KTEST_EXPECT_GE(t, get_cpu_idle_time_us((int)cpu, nullptr), idle);
	}
}
