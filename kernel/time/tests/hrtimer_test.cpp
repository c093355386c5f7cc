// High-resolution timers on a running system: queue order, clock changes, forwarding,
// cancellation against a callback on another processor, the expiry interrupt's hang
// back-off on a device that always reports the past, and timers of a processor taken down.
#include "kernel/sched/tests/held_on_cpu.h"
#include "testing/ktest/ktest.h"
#include <orvex/clockchips.h>
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/ktime.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/sched.h>
#include <orvex/smp.h>
#include <orvex/timer.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include "kernel/tests/console_capture.h"
#include "kernel/time/tests/tick_mode.h"

extern "C" {
int remove_cpu(unsigned int cpu);
int add_cpu(unsigned int cpu);
}

KTEST_SUITE(hrtimer, KTEST_LATE);

namespace {

struct probe {
	struct hrtimer timer;
	int order[4];
	int *counter;
	int id;
	int ran_cpu;
	int fired;
	ktime_t fired_at;
	volatile int spin;     // the callback spins while this is set
	volatile int running;  // set while the callback spins
	volatile int rearm;    // the callback re-arms itself while this is set
};

enum hrtimer_restart probe_fn(struct hrtimer *t)
{
	struct probe *p = container_of(t, struct probe, timer);

	p->ran_cpu = smp_processor_id();
	p->fired_at = ktime_get();
	if (p->counter)
		p->order[0] = (*p->counter)++;
	__atomic_fetch_add(&p->fired, 1, __ATOMIC_SEQ_CST);
	if (p->spin) {
		p->running = 1;
		while (p->spin)
			cpu_relax();
		p->running = 0;
	}
	if (p->rearm) {
		hrtimer_forward_now(t, 10000);
		return HRTIMER_RESTART;
	}
	return HRTIMER_NORESTART;
}

void probe_init(struct probe *p, int clock, enum hrtimer_mode mode)
{
	memset(p, 0, sizeof(*p));
	hrtimer_init(&p->timer, clock, mode);
	p->timer.function = probe_fn;
}

// Waits up to ms milliseconds of the monotonic clock for the probe to have fired n times.
bool wait_fired(struct probe *p, int n, int ms)
{
	ktime_t end = ktime_get() + ms * NSEC_PER_MSEC;

	while (__atomic_load_n(&p->fired, __ATOMIC_SEQ_CST) < n) {
		if (ktime_get() > end)
			return false;
		usleep_range_state(200, 400, TASK_UNINTERRUPTIBLE);
	}
	return true;
}

unsigned int other_cpu(void)
{
	unsigned int me = (unsigned int)smp_processor_id();
	for (unsigned int cpu = cpumask_first(cpu_online_mask); cpu < nr_cpu_ids;
	     cpu = cpumask_next(cpu, cpu_online_mask))
		if (cpu != me)
			return cpu;
	return me;
}

struct remote_start {
	struct probe *p;
	ktime_t tim;
	enum hrtimer_mode mode;
};

void start_here(void *arg)
{
	struct remote_start *rs = (struct remote_start *)arg;
	hrtimer_start(&rs->p->timer, rs->tim, rs->mode);
}

void start_on(unsigned int cpu, struct probe *p, ktime_t tim, enum hrtimer_mode mode)
{
	struct remote_start rs = { p, tim, mode };
	smp_call_function_single((int)cpu, start_here, &rs, 1);
}

} // namespace

KTEST(hrtimer, equal_expiries_run_in_queue_order)
{
	struct probe p[3];
	int counter = 0;

	ktime_t when = ktime_get() + 3 * NSEC_PER_MSEC;
	unsigned long flags;
	local_irq_save(flags);
	for (int i = 0; i < 3; i++) {
		probe_init(&p[i], CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED_HARD);
		p[i].counter = &counter;
		hrtimer_start(&p[i].timer, when, HRTIMER_MODE_ABS_PINNED_HARD);
	}
	local_irq_restore(flags);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_TRUE(t, wait_fired(&p[i], 1, 1000));
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, p[i].order[0], i);
		KTEST_EXPECT_GE(t, p[i].fired_at, when);
		hrtimer_cancel(&p[i].timer);
	}
}

KTEST(hrtimer, relative_realtime_ignores_clock_jump)
{
	struct probe rel, abs;
	struct timespec64 ts;

	probe_init(&rel, CLOCK_REALTIME, HRTIMER_MODE_REL);
	probe_init(&abs, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	// A relative real-time timer measures an interval: it lives on the monotonic base.
	KTEST_EXPECT_EQ(t, rel.timer.base->index, (unsigned int)HRTIMER_BASE_MONOTONIC);
	KTEST_EXPECT_EQ(t, abs.timer.base->index, (unsigned int)HRTIMER_BASE_REALTIME);

	ktime_t mono0 = ktime_get();
	ktime_t real0 = ktime_get_real();
	hrtimer_start(&rel.timer, 300 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
	hrtimer_start(&abs.timer, real0 + 5 * NSEC_PER_SEC, HRTIMER_MODE_ABS);

	// The wall clock jumps 10 s ahead: the absolute timer is due at once.
	ts = ns_to_timespec64(ktime_get_real() + 10 * NSEC_PER_SEC);
	KTEST_ASSERT_EQ(t, do_settimeofday64(&ts), 0);
	KTEST_EXPECT_TRUE(t, wait_fired(&abs, 1, 200));
	KTEST_EXPECT_LT(t, abs.fired_at - mono0, 250 * NSEC_PER_MSEC);
	KTEST_EXPECT_EQ(t, rel.fired, 0);

	KTEST_EXPECT_TRUE(t, wait_fired(&rel, 1, 2000));
	KTEST_EXPECT_GE(t, rel.fired_at - mono0, 300 * NSEC_PER_MSEC);

	// Back to the wall time the jump skipped.
	ts = ns_to_timespec64(real0 + (ktime_get() - mono0));
	do_settimeofday64(&ts);
	hrtimer_cancel(&rel.timer);
	hrtimer_cancel(&abs.timer);
}

KTEST(hrtimer, forward_rows)
{
	static const struct {
		ktime_t expires, now, interval;
		unsigned int resolution;
		u64 overruns;
		ktime_t new_expires;
	} rows[] = {
		{ 1000, 500, 100, 1, 0, 1000 },		   // not yet due: untouched
		{ 0, 0, 0, 4000000, 1, 4000000 },	   // interval 0 in low resolution: one tick
		{ 0, 10500, 1000, 1, 11, 11000 },	   // 10.5 intervals late
		{ 0, 10000, 1000, 1, 11, 11000 },	   // exactly on a boundary: past it
		{ 5000, 5000, 1000, 1, 1, 6000 },	   // due now: one interval
		{ 0, KTIME_MAX - 10, KTIME_MAX / 2, 1, 2, KTIME_MAX - 1 }, // near the end of time
	};
	unsigned int saved = hrtimer_resolution;

	for (const auto &r : rows) {
		struct probe p;
		probe_init(&p, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		hrtimer_set_expires(&p.timer, r.expires);
		hrtimer_resolution = r.resolution;
		u64 n = hrtimer_forward(&p.timer, r.now, r.interval);
		hrtimer_resolution = saved;
		if (n != r.overruns || hrtimer_get_expires(&p.timer) != r.new_expires)
			ktest_fail(t, __FILE__, __LINE__,
				   "forward(%lld, now %lld, interval %lld): %llu to %lld, expected %llu to %lld",
				   (long long)r.expires, (long long)r.now, (long long)r.interval,
				   (unsigned long long)n, (long long)hrtimer_get_expires(&p.timer),
				   (unsigned long long)r.overruns, (long long)r.new_expires);
		KTEST_EXPECT_EQ(t, hrtimer_get_softexpires(&p.timer), hrtimer_get_expires(&p.timer));
	}
}

KTEST(hrtimer, cancel_while_callback_runs_elsewhere)
{
	unsigned int cpu = other_cpu();
	struct probe p;

	KTEST_ASSERT_TRUE(t, cpu != (unsigned int)smp_processor_id());
	probe_init(&p, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED_HARD);
	p.spin = 1;
	start_on(cpu, &p, 100 * NSEC_PER_USEC, HRTIMER_MODE_REL_PINNED_HARD);
	ktime_t end = ktime_get() + NSEC_PER_SEC;
	while (!p.running && ktime_get() < end)
		cpu_relax();
	KTEST_ASSERT_TRUE(t, p.running);
	KTEST_EXPECT_EQ(t, hrtimer_try_to_cancel(&p.timer), -1);
	KTEST_EXPECT_TRUE(t, hrtimer_active(&p.timer));
	KTEST_EXPECT_FALSE(t, hrtimer_is_queued(&p.timer));
	p.spin = 0;
	KTEST_EXPECT_EQ(t, hrtimer_cancel(&p.timer), 0);
	KTEST_EXPECT_FALSE(t, hrtimer_active(&p.timer));
	KTEST_EXPECT_EQ(t, p.ran_cpu, (int)cpu);
}

KTEST(hrtimer, restart_from_callback_never_seen_inactive)
{
	unsigned int cpu = other_cpu();
	struct probe p;
	unsigned long reads = 0, inactive = 0;

	probe_init(&p, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED_HARD);
	p.rearm = 1;
	start_on(cpu, &p, 10 * NSEC_PER_USEC, HRTIMER_MODE_REL_PINNED_HARD);
	ktime_t end = ktime_get() + 2 * NSEC_PER_SEC;
	while (p.fired < 2000 && ktime_get() < end) {
		if (!hrtimer_active(&p.timer))
			inactive++;
		reads++;
	}
	KTEST_EXPECT_EQ(t, inactive, 0UL);
	KTEST_EXPECT_GT(t, reads, 0UL);
	KTEST_EXPECT_GT(t, p.fired, 100);
	p.rearm = 0;
	hrtimer_cancel(&p.timer);
}

KTEST(hrtimer, invalid_clockid_falls_back_to_monotonic)
{
	static struct console_capture cap;
	struct hrtimer timer;
	char line[160];

	capture_start(&cap);
	hrtimer_init(&timer, 5, HRTIMER_MODE_ABS);
	capture_stop();
	KTEST_EXPECT_TRUE(t, capture_find_line(&cap, "Invalid clockid 5. Using MONOTONIC", line,
					       sizeof(line)));
	KTEST_EXPECT_EQ(t, timer.base->index, (unsigned int)HRTIMER_BASE_MONOTONIC);
	KTEST_EXPECT_EQ(t, timer.base->clockid, (int)CLOCK_MONOTONIC);
}

namespace {

// A one-shot device that answers every programming with "already past", or accepts it.
struct fake_dev {
	struct clock_event_device dev;
	bool fail;
	int programmed;
	ktime_t last;
};
struct fake_dev fake;

int fake_set_next_ktime(ktime_t expires, struct clock_event_device *)
{
	fake.programmed++;
	fake.last = expires;
	return fake.fail ? -ETIME : 0;
}

} // namespace

KTEST(hrtimer, interrupt_hang_backs_off_and_recovers)
{
	struct hrtimer_cpu_base *cpu_base;
	static struct console_capture cap;
	unsigned long flags;
	char line[160];

	wait_for_tick_switch(3);
	memset(&fake, 0, sizeof(fake));
	fake.dev.name = "ktest-past";
	fake.dev.features = CE_FEAT_ONESHOT | CE_FEAT_KTIME;
	fake.dev.set_next_ktime = fake_set_next_ktime;
	fake.dev.state_use_accessors = CLOCK_EVT_STATE_ONESHOT;
	fake.fail = true;

	capture_start(&cap);
	local_irq_save(flags);
	int cpu = smp_processor_id();
	cpu_base = this_cpu_ptr(&hrtimer_bases);
	struct tick_device *td = tick_get_device(cpu);
	struct clock_event_device *real = td->evtdev;
	bool hres = cpu_base->hres_active;
	unsigned int hangs = 0;
	for (unsigned int c = 0; c < nr_cpu_ids; c++)
		if (cpu_possible(c))
			hangs += per_cpu(hrtimer_bases, c).nr_hangs;
	unsigned int own_hangs = cpu_base->nr_hangs, retries = cpu_base->nr_retries;

	if (hres) {
		td->evtdev = &fake.dev;
		ktime_t before = ktime_get();
		hrtimer_interrupt(&fake.dev);
		ktime_t after = ktime_get();
		KTEST_EXPECT_EQ(t, fake.programmed, 4); // three passes, then the forced back-off
		KTEST_EXPECT_EQ(t, (unsigned int)cpu_base->nr_hangs, own_hangs + 1);
		KTEST_EXPECT_EQ(t, (unsigned int)cpu_base->nr_retries, retries + 3);
		KTEST_EXPECT_TRUE(t, cpu_base->hang_detected);
		KTEST_EXPECT_GT(t, fake.last, before);
		KTEST_EXPECT_LE(t, fake.last, after + (after - before));
		KTEST_EXPECT_LE(t, fake.last - after, 100 * NSEC_PER_MSEC);

		// While the hang flag is set, starting a timer leaves the device alone.
		struct probe p;
		probe_init(&p, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED_HARD);
		int programmed = fake.programmed;
		hrtimer_start(&p.timer, ktime_get() + 1000, HRTIMER_MODE_ABS_PINNED_HARD);
		KTEST_EXPECT_EQ(t, fake.programmed, programmed);

		// The next interrupt whose programming succeeds clears it.
		fake.fail = false;
		hrtimer_interrupt(&fake.dev);
		KTEST_EXPECT_FALSE(t, cpu_base->hang_detected);
		hrtimer_cancel(&p.timer);
		td->evtdev = real;
		hrtimers_resume_local();
	}
	local_irq_restore(flags);
	capture_stop();
	KTEST_ASSERT_TRUE(t, hres);
	// The report is given once a boot: a real hang before the case took it.
	if (!hangs)
		KTEST_EXPECT_TRUE(t, capture_find_line(&cap, "hrtimer: interrupt took ", line,
						       sizeof(line)));
}

KTEST(hrtimer, offlined_cpu_timers_fire_elsewhere)
{
	held_on_cpu on0(0); // the processor taken down is another than this one and than 0
	KTEST_ASSERT_TRUE(t, on0.ok());
	unsigned int cpu = other_cpu();
	struct probe p;

	KTEST_ASSERT_TRUE(t, cpu != 0 && cpu != (unsigned int)smp_processor_id());
	wait_for_tick_switch(3);
	probe_init(&p, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED_HARD);
	start_on(cpu, &p, 300 * NSEC_PER_MSEC, HRTIMER_MODE_REL_PINNED_HARD);
	KTEST_ASSERT_EQ(t, remove_cpu(cpu), 0);
	KTEST_EXPECT_TRUE(t, wait_fired(&p, 1, 3000));
	KTEST_EXPECT_NE(t, p.ran_cpu, (int)cpu);
	KTEST_EXPECT_EQ(t, add_cpu(cpu), 0);
	// Back online it starts in low resolution and switches again on a tick.
	msleep(100);
	KTEST_EXPECT_EQ(t, per_cpu(hrtimer_bases, cpu).hres_active,
			this_cpu_ptr(&hrtimer_bases)->hres_active);
	hrtimer_cancel(&p.timer);
}

KTEST(hrtimer, schedule_hrtimeout_rows)
{
	static const enum hrtimer_mode modes[] = { HRTIMER_MODE_REL, HRTIMER_MODE_ABS };

	// A zero expiry returns at once, relative or absolute, with the task running.
	for (auto mode : modes) {
		ktime_t zero = 0;
		set_current_state(TASK_INTERRUPTIBLE);
		KTEST_EXPECT_EQ(t, schedule_hrtimeout(&zero, mode), 0);
		KTEST_EXPECT_EQ(t, get_current()->__state, TASK_RUNNING);
	}
	ktime_t start = ktime_get();
	ktime_t two_ms = 2 * NSEC_PER_MSEC;
	set_current_state(TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_EQ(t, schedule_hrtimeout(&two_ms, HRTIMER_MODE_REL), 0);
	KTEST_EXPECT_GE(t, ktime_get() - start, 2 * NSEC_PER_MSEC);
	KTEST_EXPECT_EQ(t, get_current()->__state, TASK_RUNNING);
}
