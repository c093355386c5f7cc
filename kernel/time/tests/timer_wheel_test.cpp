// The timer wheel, driven tick by tick: the suite moves the tick counter itself and runs
// this processor's global base as the timer softirq would, so every expiry is an exact jiffy.
#include "testing/ktest/ktest.h"
#include "kernel/sched/tests/others_stopped.h"
#include "kernel/time/tests/hw_clocks_aside.h"
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/sched.h>
#include <orvex/ktime.h>
#include <orvex/delay.h>
#include <orvex/timer.h>
#include <asm/irqflags.h>
#include "kernel/tests/console_capture.h"
#include "kernel/time/timer_internal.h"

KTEST_SUITE(timer_wheel, KTEST_LATE);

namespace {

struct probe {
	struct timer_list timer;
	int runs;
	unsigned long ran_at[4];
	int rearm;	   // re-arm for the current jiffy this many times
	bool delete_self;  // delete synchronously from the callback
	int delete_result;
	int try_result;
};

void probe_fn(struct timer_list *t)
{
	struct probe *p = container_of(t, struct probe, timer);

	if (p->runs < 4)
		p->ran_at[p->runs] = jiffies;
	p->runs++;
	if (p->rearm > 0) {
		p->rearm--;
		mod_timer(t, jiffies);
	}
	if (p->delete_self) {
		p->try_result = try_to_del_timer_sync(t);
		mod_timer(t, jiffies + 10);
		p->delete_result = timer_delete_sync(t);
	}
}

struct timer_base *global_base(void)
{
	return timer_get_base(0, BASE_GLOBAL);
}

// One tick: the counter moves on and the due timers run.
void tick(void)
{
	unsigned long flags;

	local_irq_save(flags);
	jiffies_64++;
	local_irq_restore(flags);
	timer_run_base(global_base());
}

// Brings the base up to date and the counter to a multiple of 64, so that bucket
// boundaries fall where the table says.
unsigned long aligned_start(void)
{
	timer_run_base(global_base());
	// A base that just ran is one tick ahead of the counter: move past that too.
	while (jiffies % 64 || time_after(global_base()->clk, jiffies))
		tick();
	return jiffies;
}

void probe_init(struct probe *p)
{
	memset(p, 0, sizeof(*p));
	timer_setup(&p->timer, probe_fn, 0);
}

} // namespace

KTEST(timer_wheel, bucket_index)
{
	static const struct {
		unsigned long clk, expires;
		unsigned int idx;
		unsigned long bucket_expiry;
	} cases[] = {
		{ 0, 0, 1, 1 },
		{ 0, 62, 63, 63 },
		{ 0, 63, 64 + 8, 64 },	 // level 1 starts 63 ticks out
		{ 0, 100, 64 + 13, 104 },
		{ 0, 503, 64 + 63, 504 },
		{ 0, 504, 128 + 8, 512 },
		{ 1000, 990, 1000 & 63, 1000 }, // already past: the bucket of the clock
		// 2^31 ticks out: clamped to the last level's capacity, about 48 days.
		{ 0, 1UL << 31, 512 + 63, 0x3F000000 },
		{ 0, 0x3F000000 - 1, 512 + 63, 0x3F000000 },
	};
	for (const auto &c : cases) {
		unsigned long be = 0;
		unsigned int idx = calc_wheel_index(c.expires, c.clk, &be);
		if (idx != c.idx || be != c.bucket_expiry)
			ktest_fail(t, __FILE__, __LINE__, "clk %lu expires %lu: bucket %u at %lu", c.clk,
				   c.expires, idx, be);
	}
}

KTEST(timer_wheel, fires_at_bucket_expiry)
{
	tick_held held; // the case moves the tick counter itself
	others_stopped others; // and nobody else moves it, catching up with the clock
	static const struct {
		long delta;	    // expiry relative to an aligned clock
		unsigned long fire; // tick of the run, relative to the same clock
	} cases[] = {
		{ 1, 2 },
		{ 62, 63 },
		{ 63, 64 },
		{ 100, 104 },
		{ 504, 512 },
		{ -5, 0 }, // already past: the first run after arming
	};
	for (const auto &c : cases) {
		static struct probe p;
		probe_init(&p);
		unsigned long start = aligned_start();

		KTEST_EXPECT_EQ(t, mod_timer(&p.timer, start + (unsigned long)c.delta), 0);
		timer_run_base(global_base());
		while (!p.runs && jiffies - start < 1000)
			tick();
		if (p.runs != 1 || p.ran_at[0] - start != c.fire)
			ktest_fail(t, __FILE__, __LINE__, "delta %ld: %d runs, at +%lu", c.delta, p.runs,
				   p.ran_at[0] - start);
		KTEST_EXPECT_FALSE(t, timer_pending(&p.timer));
	}
}

KTEST(timer_wheel, arming_results)
{
	tick_held held; // the case moves the tick counter itself
	others_stopped others; // and nobody else moves it, catching up with the clock
	static struct probe p;
	probe_init(&p);
	unsigned long start = aligned_start();

	KTEST_EXPECT_EQ(t, mod_timer_pending(&p.timer, start + 10), 0);
	KTEST_EXPECT_FALSE(t, timer_pending(&p.timer));
	KTEST_EXPECT_EQ(t, mod_timer(&p.timer, start + 100), 0);
	KTEST_EXPECT_EQ(t, mod_timer(&p.timer, start + 100), 1); // same expiry
	KTEST_EXPECT_EQ(t, mod_timer(&p.timer, start + 101), 1); // same bucket
	KTEST_EXPECT_EQ(t, p.timer.expires, start + 101);
	KTEST_EXPECT_EQ(t, mod_timer_pending(&p.timer, start + 5000), 1);

	// Reducing only ever moves the expiry earlier.
	KTEST_EXPECT_EQ(t, timer_reduce(&p.timer, start + 9000), 1);
	KTEST_EXPECT_EQ(t, p.timer.expires, start + 5000);
	KTEST_EXPECT_EQ(t, timer_reduce(&p.timer, start + 50), 1);
	KTEST_EXPECT_EQ(t, p.timer.expires, start + 50);
	KTEST_EXPECT_EQ(t, timer_delete(&p.timer), 1);
	KTEST_EXPECT_EQ(t, timer_delete(&p.timer), 0);
	KTEST_EXPECT_EQ(t, timer_reduce(&p.timer, start + 70), 0); // arms a non-pending timer
	KTEST_EXPECT_TRUE(t, timer_pending(&p.timer));

	// After a shutdown nothing arms the timer again.
	KTEST_EXPECT_EQ(t, timer_shutdown_sync(&p.timer), 1);
	KTEST_EXPECT_EQ(t, mod_timer(&p.timer, start + 10), 0);
	add_timer(&p.timer);
	KTEST_EXPECT_FALSE(t, timer_pending(&p.timer));
	KTEST_EXPECT_TRUE(t, p.timer.function == nullptr);
	// A detached timer's link holds the list poison.
	KTEST_EXPECT_EQ(t, (unsigned long)p.timer.entry.next, 0xdead000000000122UL);
}

KTEST(timer_wheel, next_expiry_after_cancel)
{
	tick_held held; // the case moves the tick counter itself
	others_stopped others; // and nobody else moves it, catching up with the clock
	static struct probe a, b;
	probe_init(&a);
	probe_init(&b);
	unsigned long start = aligned_start();
	struct timer_base *base = global_base();

	mod_timer(&a.timer, start + 10);
	mod_timer(&b.timer, start + 300);
	KTEST_EXPECT_EQ(t, base->next_expiry, start + 11);
	timer_delete(&a.timer);
	KTEST_EXPECT_TRUE(t, base->next_expiry_recalc);
	unsigned long flags;
	raw_spin_lock_irqsave(&base->lock, flags);
	timer_recalc_next_expiry(base);
	raw_spin_unlock_irqrestore(&base->lock, flags);
	KTEST_EXPECT_EQ(t, base->next_expiry, start + 304);
	KTEST_EXPECT_TRUE(t, base->timers_pending);
	timer_delete(&b.timer);
	raw_spin_lock_irqsave(&base->lock, flags);
	timer_recalc_next_expiry(base);
	raw_spin_unlock_irqrestore(&base->lock, flags);
	KTEST_EXPECT_FALSE(t, base->timers_pending);
	KTEST_EXPECT_EQ(t, base->next_expiry, base->clk + NEXT_TIMER_MAX_DELTA);
}

KTEST(timer_wheel, rearm_for_now_runs_next_tick)
{
	tick_held held; // the case moves the tick counter itself
	others_stopped others; // and nobody else moves it, catching up with the clock
	static struct probe p;
	probe_init(&p);
	p.rearm = 1;
	unsigned long start = aligned_start();

	mod_timer(&p.timer, start + 5);
	for (int i = 0; i < 10; i++)
		tick();
	KTEST_ASSERT_EQ(t, p.runs, 2);
	KTEST_EXPECT_EQ(t, p.ran_at[0] - start, 6UL);
	KTEST_EXPECT_EQ(t, p.ran_at[1] - start, 7UL);
}

// A synchronous delete from the timer's own callback cannot wait for the callback to end:
// it warns and returns as an ordinary delete does.
KTEST(timer_wheel, delete_sync_from_own_callback)
{
	tick_held held; // the case moves the tick counter itself
	others_stopped others; // and nobody else moves it, catching up with the clock
	static struct probe p;
	probe_init(&p);
	p.delete_self = true;
	unsigned long start = aligned_start();

	mod_timer(&p.timer, start + 1);
	for (int i = 0; i < 3; i++)
		tick();
	KTEST_EXPECT_EQ(t, p.runs, 1);
	KTEST_EXPECT_EQ(t, p.try_result, -1);
	KTEST_EXPECT_EQ(t, p.delete_result, 1);
	KTEST_EXPECT_FALSE(t, timer_pending(&p.timer));
}

KTEST(timer_wheel, round_jiffies_rows)
{
	tick_held held; // the case moves the tick counter itself
	others_stopped others; // and nobody else moves it, catching up with the clock
	static const struct {
		unsigned long j;
		int cpu;
		bool up;
		unsigned long result;
	} cases[] = {
		{ 1300, 0, false, 1250 }, // 50 past a whole second: down
		{ 1320, 0, false, 1500 },
		{ 1300, 2, false, 1244 }, // skewed by 3 ticks per processor
		{ 1300, 0, true, 1500 },
		{ 1010, 0, false, 1010 }, // 1000 is not in the future
		{ 1250, 0, false, 1250 },
	};
	unsigned long got[ARRAY_SIZE(cases)], rel_down, rel_up;
	unsigned long flags;

	// The rows are for jiffies 1,000; the counter is put back at once. The jiffies lock
	// keeps the processor that keeps time from advancing it meanwhile.
	local_irq_save(flags);
	raw_spin_lock(&jiffies_lock);
	u64 saved = jiffies_64;
	jiffies_64 = 1000;
	for (size_t i = 0; i < ARRAY_SIZE(cases); i++)
		got[i] = cases[i].up ? __round_jiffies_up(cases[i].j, cases[i].cpu)
				     : __round_jiffies(cases[i].j, cases[i].cpu);
	rel_down = __round_jiffies_relative(300, 0);
	rel_up = __round_jiffies_up_relative(300, 0);
	jiffies_64 = saved;
	raw_spin_unlock(&jiffies_lock);
	local_irq_restore(flags);

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++)
		if (got[i] != cases[i].result)
			ktest_fail(t, __FILE__, __LINE__, "%lu on CPU %d%s: %lu", cases[i].j,
				   cases[i].cpu, cases[i].up ? " up" : "", got[i]);
	KTEST_EXPECT_EQ(t, rel_down, 250UL);
	KTEST_EXPECT_EQ(t, rel_up, 500UL);
}

KTEST(timer_wheel, schedule_timeout_edges)
{
	hw_clocks_aside aside;
	static console_capture cap;

	// None of the calls sleeps: the task's count of voluntary switches (one per time it
	// blocked) stays where it was. Starting and removing the console may block, so they
	// are outside the count.
	capture_start(&cap);
	unsigned long before = get_current()->nvcsw;
	long rc = schedule_timeout(-1);
	unsigned long after = get_current()->nvcsw;
	capture_stop();
	KTEST_EXPECT_EQ(t, rc, 0L);
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "schedule_timeout: wrong timeout value ffffffffffffffff"));
	KTEST_EXPECT_EQ(t, after, before);

	before = get_current()->nvcsw;
	KTEST_EXPECT_EQ(t, schedule_timeout(0x7fffffffffffffffL), 0x7fffffffffffffffL);
	KTEST_EXPECT_EQ(t, schedule_timeout(0), 0L);
	msleep(0);
	KTEST_EXPECT_EQ(t, get_current()->nvcsw, before);
}

KTEST(timer_wheel, bases_and_next_event)
{
	hw_clocks_aside aside;
	others_stopped stopped; // the case moves the tick counter itself, and nobody else does
	static struct probe global, pinned, deferrable;
	probe_init(&global);
	probe_init(&pinned);
	probe_init(&deferrable);
	timer_setup(&deferrable.timer, probe_fn, TIMER_DEFERRABLE);
	unsigned long start = aligned_start();
	const u64 basem = 1000 * NSEC_PER_SEC;

	// The kernel's own timers (periodic statistics, calibration work, ...) may already be
	// queued on this processor: the case's events count beside the earliest of those.
	const u64 others = get_next_timer_interrupt(start, basem);
	auto earliest = [others](u64 ns) { return ns < others ? ns : others; };

	// A deferrable timer never wakes an idle processor.
	deferrable.timer.expires = start + 10;
	add_timer(&deferrable.timer);
	KTEST_EXPECT_TRUE(t, timer_get_base(0, BASE_DEF)->timers_pending);
	KTEST_EXPECT_EQ(t, get_next_timer_interrupt(start, basem), others);

	// The next event is the bucket expiry of the earliest timer, in nanoseconds from basem.
	mod_timer(&global.timer, start + 100);
	KTEST_EXPECT_EQ(t, get_next_timer_interrupt(start, basem), earliest(basem + 104 * TICK_NSEC));
	pinned.timer.expires = start + 30;
	add_timer_on(&pinned.timer, 0);
	KTEST_EXPECT_TRUE(t, pinned.timer.flags & TIMER_PINNED);
	KTEST_EXPECT_TRUE(t, timer_get_base(0, BASE_LOCAL)->timers_pending);
	KTEST_EXPECT_EQ(t, get_next_timer_interrupt(start, basem), earliest(basem + 31 * TICK_NSEC));

	// Each base runs its own timers.
	for (int i = 0; i < 110; i++) {
		unsigned long flags;
		local_irq_save(flags);
		jiffies_64++;
		local_irq_restore(flags);
		timer_run_base(timer_get_base(0, BASE_LOCAL));
		timer_run_base(timer_get_base(0, BASE_GLOBAL));
		timer_run_base(timer_get_base(0, BASE_DEF));
	}
	KTEST_EXPECT_EQ(t, deferrable.ran_at[0] - start, 11UL);
	KTEST_EXPECT_EQ(t, pinned.ran_at[0] - start, 31UL);
	KTEST_EXPECT_EQ(t, global.ran_at[0] - start, 104UL);
}

KTEST(timer_wheel, sleeps_leave_the_task_running)
{
	// The range sleep ends when its whole time passed; the task runs again afterwards.
	usleep_range_state(10, 20, 2);
	KTEST_EXPECT_EQ(t, get_current()->__state, 0U);
	// (The late stage runs in the boot processor's idle task, which the scheduler never lets
	// block: an uninterruptible timed sleep waits for a task of its own.)
	KTEST_EXPECT_EQ(t, msleep_interruptible(0), 0UL);

	// A signal already pending: the whole time is left, rounded to whole ticks.
	set_tsk_thread_flag(get_current(), TIF_SIGPENDING);
	unsigned long left = msleep_interruptible(101);
	clear_tsk_thread_flag(get_current(), TIF_SIGPENDING);
	KTEST_EXPECT_EQ(t, left, 104UL);
}
