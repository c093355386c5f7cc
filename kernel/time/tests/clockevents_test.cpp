// Clock-event devices and the periodic tick with fake devices whose interrupt the cases
// raise by calling the handler: the tick layer's device choice, the timekeeping duty,
// jiffies per periodic event, stopping and restarting a one-shot tick, tick conversions,
// programming in the past, the growing minimum delta of a device that always misses, and
// state switches a device cannot do.
#include "kernel/sched/tests/held_on_cpu.h"
#include "kernel/sched/tests/others_stopped.h"
#include "testing/ktest/ktest.h"
#include "kernel/time/tests/hw_clocks_aside.h"
#include <orvex/clockchips.h>
#include <orvex/console.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <asm/irqflags.h>
#include "kernel/tests/console_capture.h"
#include "kernel/time/tick_internal.h"

KTEST_SUITE(clockevents, KTEST_LATE);

namespace {

struct fake_ced {
	struct clock_event_device dev;
	int programmed;		  // set_next_event calls
	unsigned long last_ticks; // the last delta programmed
	bool fail;		  // every programming attempt misses
	int stopped;		  // one-shot-stopped switches
};

struct fake_ced *to_fake(struct clock_event_device *dev)
{
	return container_of(dev, struct fake_ced, dev);
}

int fake_next_event(unsigned long ticks, struct clock_event_device *dev)
{
	struct fake_ced *f = to_fake(dev);

	f->programmed++;
	f->last_ticks = ticks;
	return f->fail ? -ETIME : 0;
}

int fake_stopped(struct clock_event_device *dev)
{
	to_fake(dev)->stopped++;
	return 0;
}

// A device at 1 MHz with the given features, not registered.
void fake_init(struct fake_ced *f, const char *name, unsigned int features, int rating)
{
	memset(f, 0, sizeof(*f));
	f->dev.name = name;
	f->dev.features = features;
	f->dev.rating = rating;
	f->dev.irq = -1;
	f->dev.set_next_event = fake_next_event;
	f->dev.set_state_oneshot_stopped = fake_stopped;
	f->dev.cpumask = cpumask_of(0);
	f->dev.min_delta_ticks = 1;
	f->dev.max_delta_ticks = 0xffffffff;
	f->dev.next_event = KTIME_MAX;
	clockevents_config(&f->dev, 1000000);
	INIT_LIST_HEAD(&f->dev.list);
}

// Swaps this processor's tick device for a test device for the length of a case.
struct tick_swap {
	struct tick_device saved;
	explicit tick_swap(struct clock_event_device *dev, enum tick_device_mode mode)
	{
		saved = *tick_get_device(0);
		tick_get_device(0)->evtdev = dev;
		tick_get_device(0)->mode = mode;
	}
	~tick_swap() { *tick_get_device(0) = saved; }
};

// Deferred messages reach the consoles once the console lock is taken and released.
void flush_consoles(void)
{
	console_lock();
	console_unlock();
}

} // namespace

KTEST(clockevents, device_choice)
{
	held_on_cpu on0(0); // the case works on processor 0's tick device
	KTEST_ASSERT_TRUE(t, on0.ok());
	// No timer interrupt meanwhile: it would program the next event through the stand-in
	// tick devices the rows swap in.
	tick_held held;
	static struct fake_ced cur_p, cur_o, new_p, new_o, elsewhere;
	static struct cpumask none;
	fake_init(&cur_p, "cur-periodic", CE_FEAT_PERIODIC, 100);
	fake_init(&cur_o, "cur-oneshot", CE_FEAT_ONESHOT, 100);
	fake_init(&new_p, "new-periodic", CE_FEAT_PERIODIC, 150);
	fake_init(&new_o, "new-oneshot", CE_FEAT_ONESHOT | CE_FEAT_PERIODIC, 150);
	fake_init(&elsewhere, "elsewhere", CE_FEAT_ONESHOT, 500);
	cpumask_clear(&none);
	elsewhere.dev.cpumask = &none;

	static const struct {
		struct fake_ced *cur, *cand;
		int cand_rating;
		bool oneshot_mode;
		bool taken;
	} cases[] = {
		{ nullptr, &new_p, 150, false, true },
		{ nullptr, &new_p, 1, false, true },	   // anything beats no device
		{ nullptr, &new_p, 150, true, false },	   // one-shot mode needs one-shot
		{ nullptr, &new_o, 150, true, true },
		{ &cur_o, &new_p, 150, false, false },	   // never loses one-shot for periodic
		{ &cur_p, &new_p, 150, false, true },
		{ &cur_p, &new_p, 100, false, false },	   // equal rating, same processors
		{ &cur_p, &new_p, 50, false, false },
		{ &cur_p, &new_o, 150, false, true },
		{ &cur_p, &elsewhere, 500, false, false }, // cannot serve this processor
	};
	for (const auto &c : cases) {
		tick_swap swap(c.cur ? &c.cur->dev : nullptr,
			       c.oneshot_mode ? TICKDEV_MODE_ONESHOT : TICKDEV_MODE_PERIODIC);
		c.cand->dev.rating = c.cand_rating;
		bool taken = tick_check_replacement(c.cur ? &c.cur->dev : nullptr, &c.cand->dev);
		if (taken != c.taken)
			ktest_fail(t, __FILE__, __LINE__, "%s (rating %d) over %s, one-shot %d: %d",
				   c.cand->dev.name, c.cand_rating, c.cur ? c.cur->dev.name : "none",
				   c.oneshot_mode, taken);
	}
}

KTEST(clockevents, timekeeping_duty_and_periodic_ticks)
{
	held_on_cpu on0(0); // the case works on processor 0's tick device
	KTEST_ASSERT_TRUE(t, on0.ok());
	tick_held held; // the case counts the jiffies its own events add
	// The duty is the whole machine's, and another processor seeing jiffies stall behind
	// the held tick would move them itself.
	others_stopped others;
	static struct fake_ced first, second;
	static struct tick_device td_first, td_second;
	int saved_duty = tick_do_timer_cpu;

	fake_init(&first, "duty-first", CE_FEAT_PERIODIC | CE_FEAT_ONESHOT, 100);
	fake_init(&second, "duty-second", CE_FEAT_PERIODIC | CE_FEAT_ONESHOT, 100);
	memset(&td_first, 0, sizeof(td_first));
	memset(&td_second, 0, sizeof(td_second));

	// The first processor to set up a tick device keeps time; a later one never takes it.
	tick_do_timer_cpu = -2;
	tick_setup_device(&td_first, &first.dev, 0, cpumask_of(0));
	KTEST_EXPECT_EQ(t, tick_do_timer_cpu, 0);
	KTEST_EXPECT_EQ(t, (int)td_first.mode, (int)TICKDEV_MODE_PERIODIC);
	KTEST_EXPECT_TRUE(t, clockevent_state_periodic(&first.dev));
	KTEST_EXPECT_TRUE(t, first.dev.event_handler == tick_handle_periodic);
	tick_setup_device(&td_second, &second.dev, 3, cpumask_of(0));
	KTEST_EXPECT_EQ(t, tick_do_timer_cpu, 0);

	// Each periodic event advances jiffies by one, on the duty holder only.
	unsigned long before = jiffies;
	for (int i = 0; i < 3; i++)
		first.dev.event_handler(&first.dev);
	KTEST_EXPECT_EQ(t, jiffies - before, 3UL);
	tick_do_timer_cpu = 5;
	first.dev.event_handler(&first.dev);
	KTEST_EXPECT_EQ(t, jiffies - before, 3UL);

	tick_do_timer_cpu = saved_duty;
}

KTEST(clockevents, oneshot_device_emulates_period)
{
	held_on_cpu on0(0); // the case works on processor 0's tick device
	KTEST_ASSERT_TRUE(t, on0.ok());
	// Time stands still: a handler that ran late would rightly skip a period. Nobody else
	// moves jiffies (the other processors catch up on jiffies that stall).
	hw_clocks_aside aside;
	others_stopped others;
	static struct fake_ced f;
	static struct tick_device td;
	int saved_duty = tick_do_timer_cpu;

	fake_init(&f, "oneshot-only", CE_FEAT_ONESHOT, 100);
	memset(&td, 0, sizeof(td));
	tick_do_timer_cpu = 7; // another processor keeps time
	tick_setup_device(&td, &f.dev, 0, cpumask_of(0));
	KTEST_EXPECT_TRUE(t, clockevent_state_oneshot(&f.dev));
	KTEST_ASSERT_EQ(t, f.programmed, 1);

	// Each event programs the next period: 4 ms of 1 us ticks ahead of the last one.
	ktime_t first = f.dev.next_event;
	f.dev.event_handler(&f.dev);
	KTEST_EXPECT_EQ(t, f.dev.next_event, first + (ktime_t)TICK_NSEC);
	KTEST_EXPECT_EQ(t, f.programmed, 2);
	tick_do_timer_cpu = saved_duty;
}

KTEST(clockevents, stop_and_restart_oneshot_tick)
{
	held_on_cpu on0(0); // the case works on processor 0's tick device
	KTEST_ASSERT_TRUE(t, on0.ok());
	hw_clocks_aside aside;
	others_stopped others; // time stands still: nobody moves jiffies
	static struct fake_ced f;
	fake_init(&f, "stoppable", CE_FEAT_ONESHOT, 100);
	clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_ONESHOT);
	tick_swap swap(&f.dev, TICKDEV_MODE_ONESHOT);

	KTEST_EXPECT_EQ(t, tick_program_event(KTIME_MAX, 0), 0);
	KTEST_EXPECT_TRUE(t, clockevent_state_oneshot_stopped(&f.dev));
	KTEST_EXPECT_EQ(t, f.dev.next_event, KTIME_MAX);
	KTEST_EXPECT_EQ(t, f.stopped, 1);
	KTEST_EXPECT_EQ(t, f.programmed, 0);

	KTEST_EXPECT_EQ(t, tick_program_event(ktime_get() + 2 * NSEC_PER_MSEC, 0), 0);
	KTEST_EXPECT_TRUE(t, clockevent_state_oneshot(&f.dev));
	KTEST_EXPECT_EQ(t, f.programmed, 1);
	KTEST_EXPECT_EQ(t, f.last_ticks, 2000UL);
}

KTEST(clockevents, tick_conversions)
{
	held_on_cpu on0(0); // the case works on processor 0's tick device
	KTEST_ASSERT_TRUE(t, on0.ok());
	static struct fake_ced f;

	fake_init(&f, "conv", CE_FEAT_ONESHOT, 1);
	// One tick of 1 us: the 1 us floor, not rounding alone.
	KTEST_EXPECT_EQ(t, f.dev.min_delta_ns, 1000ULL);
	KTEST_EXPECT_EQ(t, clockevent_delta2ns(1, &f.dev), 1000ULL);
	KTEST_EXPECT_EQ(t, clockevent_delta2ns(0, &f.dev), 1000ULL);

	// Faster than 1 GHz: the maximum is not rounded up, so it converts back within the limit.
	f.dev.min_delta_ticks = 1;
	f.dev.max_delta_ticks = 0x7fffffff;
	clockevents_config(&f.dev, 3000000000U);
	u64 back = (f.dev.max_delta_ns * f.dev.mult) >> f.dev.shift;
	KTEST_EXPECT_LE(t, back, 0x7fffffffULL);
	KTEST_EXPECT_GE(t, back, 0x7fffffffULL - 3);
	KTEST_EXPECT_EQ(t, f.dev.min_delta_ns, 1000ULL);
}

KTEST(clockevents, programming_in_the_past)
{
	held_on_cpu on0(0); // the case works on processor 0's tick device
	KTEST_ASSERT_TRUE(t, on0.ok());
	static struct fake_ced f;
	fake_init(&f, "past", CE_FEAT_ONESHOT, 1);
	clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_ONESHOT);
	// Monotonic time must be past 0 for an expiry 1 ns in the past to be a valid time.
	if (ktime_get() < (ktime_t)NSEC_PER_MSEC) {
		unsigned long flags;
		local_irq_save(flags);
		jiffies_64++;
		local_irq_restore(flags);
	}

	KTEST_EXPECT_EQ(t, clockevents_program_event(&f.dev, ktime_get() - 1, false), -ETIME);
	KTEST_EXPECT_EQ(t, f.programmed, 0);
	KTEST_EXPECT_EQ(t, clockevents_program_event(&f.dev, ktime_get() - 1, true), 0);
	KTEST_EXPECT_EQ(t, f.programmed, 1);
	KTEST_EXPECT_EQ(t, f.last_ticks, 1UL); // the minimum delta
	// Beyond the maximum: clamped.
	KTEST_EXPECT_EQ(t, clockevents_program_event(&f.dev, ktime_get() + 10000 * NSEC_PER_SEC,
						     false), 0);
	KTEST_EXPECT_EQ(t, f.last_ticks, 0xffffffffUL);
	// A shut-down device is not programmed at all.
	clockevents_shutdown(&f.dev);
	KTEST_EXPECT_EQ(t, clockevents_program_event(&f.dev, ktime_get() + NSEC_PER_MSEC, false), 0);
	KTEST_EXPECT_EQ(t, f.programmed, 2);
}

KTEST(clockevents, failing_device_grows_min_delta)
{
	held_on_cpu on0(0); // the case works on processor 0's tick device
	KTEST_ASSERT_TRUE(t, on0.ok());
	// Time must stand still: the count of programmings depends on the expiry being ahead.
	hw_clocks_aside aside;
	static struct fake_ced f;
	static console_capture cap;
	fake_init(&f, "misses", CE_FEAT_ONESHOT, 1);
	clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_ONESHOT);
	f.fail = true;

	capture_start(&cap);
	int rc;
	{
		// Nobody moves jiffies meanwhile; the console is flushed once the others run again.
		others_stopped others;
		rc = clockevents_program_event(&f.dev, ktime_get() + NSEC_PER_MSEC, true);
	}
	flush_consoles();
	capture_stop();
	KTEST_EXPECT_EQ(t, rc, -ETIME);
	KTEST_EXPECT_EQ(t, f.dev.next_event, KTIME_MAX);
	KTEST_EXPECT_EQ(t, f.dev.min_delta_ns, 4000000ULL);

	// Three misses at each minimum: 1,000 ns, then 5,000 growing by half up to one tick.
	static const unsigned long long steps[] = { 5000, 7500, 11250, 16875, 25312, 37968,
						    56952, 85428, 128142, 192213, 288319,
						    432478, 648717, 973075, 1459612, 2189418,
						    3284127, 4000000 };
	for (unsigned long long s : steps) {
		char line[64];
		snprintf(line, sizeof(line), "CE: misses increased min_delta_ns to %llu nsec", s);
		if (!capture_has(&cap, line))
			ktest_fail(t, __FILE__, __LINE__, "no \"%s\"", line);
	}
	KTEST_EXPECT_EQ(t, capture_count(&cap, "increased min_delta_ns"), (int)ARRAY_SIZE(steps));
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "CE: Reprogramming failure. Giving up"));
	// One programming before the retries, then three per minimum including the last.
	KTEST_EXPECT_EQ(t, f.programmed, 1 + 3 * ((int)ARRAY_SIZE(steps) + 1));
}

KTEST(clockevents, impossible_state_switches)
{
	held_on_cpu on0(0); // the case works on processor 0's tick device
	KTEST_ASSERT_TRUE(t, on0.ok());
	tick_held held; // no timer interrupt programs the stand-in tick device
	static struct fake_ced f;
	static console_capture cap;
	fake_init(&f, "periodic-only", CE_FEAT_PERIODIC, 1);
	clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_PERIODIC);
	KTEST_ASSERT_TRUE(t, clockevent_state_periodic(&f.dev));

	KTEST_EXPECT_EQ(t, __clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_ONESHOT), -ENOSYS);
	clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_ONESHOT);
	KTEST_EXPECT_TRUE(t, clockevent_state_periodic(&f.dev));

	tick_swap swap(&f.dev, TICKDEV_MODE_PERIODIC);
	capture_start(&cap);
	int rc = tick_switch_to_oneshot(clockevents_handle_noop);
	capture_stop();
	KTEST_EXPECT_EQ(t, rc, -EINVAL);
	KTEST_EXPECT_TRUE(t, clockevent_state_periodic(&f.dev));
	KTEST_EXPECT_EQ(t, tick_oneshot_mode_active(), 0);
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "Clockevents: could not switch to one-shot mode: periodic-only does not support one-shot mode."));

	// A dummy device accepts every state without calling a driver.
	f.dev.features = CE_FEAT_DUMMY;
	KTEST_EXPECT_EQ(t, __clockevents_switch_state(&f.dev, CLOCK_EVT_STATE_ONESHOT), 0);
}

KTEST(clockevents, unbinding)
{
	held_on_cpu on0(0); // the case works on processor 0's tick device
	KTEST_ASSERT_TRUE(t, on0.ok());
	hw_clocks_aside aside;
	static struct fake_ced idle, busy, ticking;
	fake_init(&idle, "unbind-detached", CE_FEAT_ONESHOT, 1);
	fake_init(&busy, "unbind-busy", CE_FEAT_ONESHOT, 1);
	fake_init(&ticking, "unbind-ticking", CE_FEAT_ONESHOT, 1);
	clockevents_switch_state(&busy.dev, CLOCK_EVT_STATE_SHUTDOWN);
	clockevents_switch_state(&ticking.dev, CLOCK_EVT_STATE_ONESHOT);
	tick_swap swap(&ticking.dev, TICKDEV_MODE_PERIODIC);

	// A device nobody uses goes at once; one in use elsewhere, or this processor's only
	// tick device, stays.
	KTEST_EXPECT_EQ(t, clockevents_unbind_device(&idle.dev, 0), 0);
	KTEST_EXPECT_EQ(t, clockevents_unbind_device(&busy.dev, 0), -EBUSY);
	KTEST_EXPECT_EQ(t, clockevents_unbind_device(&ticking.dev, 0), -EBUSY);
	KTEST_EXPECT_TRUE(t, tick_get_device(0)->evtdev == &ticking.dev);
	// Another online processor does not use it either; it stays.
	unsigned int other = cpumask_any_but(cpu_online_mask, 0);
	if (other < nr_cpu_ids)
		KTEST_EXPECT_EQ(t, clockevents_unbind_device(&busy.dev, (int)other), -EBUSY);
	// No processor to run the removal on.
	KTEST_EXPECT_EQ(t, clockevents_unbind_device(&busy.dev, (int)nr_cpu_ids), -ENODEV);
}
