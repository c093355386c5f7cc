// The tick as a timer: once a processor's tick device runs one-shot, the periodic tick is
// emulated by a per-processor hrtimer (or, in tickless low resolution, by programming the
// device for it). This file advances jiffies from that tick with a duty that passes between
// processors, guards against a stalled duty holder, stops the tick while a processor idles
// and no timer, RCU, irq_work or softirq needs it, and accounts idle and I/O-wait time.
#define pr_fmt(fmt) "tick: " fmt
#include "tick_sched.h"
#include <orvex/bug.h>
#include <orvex/clockchips.h>
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/interrupt.h>
#include <orvex/irq_work.h>
#include <orvex/jiffies.h>
#include <orvex/kstrtox.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/timer.h>
#include <orvex/vmstat.h>
#include <asm/hw_irq.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include "tick_internal.h"

extern "C" {
bool rcu_needs_cpu(void);
void calc_global_load(void);
void calc_load_nohz_start(void);
void calc_load_nohz_stop(void);
void account_idle_ticks(unsigned long ticks);
void nohz_balance_enter_idle(int cpu);
void sched_clock_idle_sleep_event(void);
void sched_clock_idle_wakeup_event(void);
int tick_program_event(ktime_t expires, int force);
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *));
int tick_is_oneshot_available(void);
u64 get_next_timer_interrupt(unsigned long basej, u64 basem);
u64 timer_base_try_to_set_idle(unsigned long basej, u64 basem, bool *idle);
void timer_clear_idle(void);
void timers_update_nohz(void);
}

namespace {

DEFINE_PER_CPU(struct tick_sched, tick_cpu_sched);

constexpr int TICK_DO_TIMER_NONE = -1;
constexpr unsigned int MAX_STALLED_JIFFIES = 5;
// Softirqs an inactive processor leaves for its replacement: timer, irq-poll, hrtimer, RCU.
constexpr unsigned int SOFTIRQ_STOP_IDLE_MASK = 0x322;

inline bool ts_test(const struct tick_sched *ts, unsigned long flag) { return ts->flags & flag; }

// The first jiffy boundary of the emulated tick, aligned to the period.
ktime_t tick_init_jiffy_update(void)
{
	ktime_t period;

	raw_spin_lock(&jiffies_lock);
	write_seqcount_begin(&jiffies_seq);
	if (last_jiffies_update == 0) {
		ktime_t rem = tick_next_period % (ktime_t)TICK_NSEC;
		if (rem)
			tick_next_period += (ktime_t)TICK_NSEC - rem;
		last_jiffies_update = tick_next_period;
	}
	period = last_jiffies_update;
	write_seqcount_end(&jiffies_seq);
	raw_spin_unlock(&jiffies_lock);
	return period;
}

// The duty holder advances jiffies; a holder that stalls is replaced after five ticks.
void tick_sched_do_timer(struct tick_sched *ts, ktime_t now)
{
	int cpu = smp_processor_id();

	if (unlikely(__atomic_load_n(&tick_do_timer_cpu, __ATOMIC_RELAXED) == TICK_DO_TIMER_NONE))
		__atomic_store_n(&tick_do_timer_cpu, cpu, __ATOMIC_RELAXED);
	if (__atomic_load_n(&tick_do_timer_cpu, __ATOMIC_RELAXED) == cpu)
		tick_do_update_jiffies64(now);

	if (ts->last_tick_jiffies != jiffies) {
		ts->stalled_jiffies = 0;
		ts->last_tick_jiffies = jiffies;
	} else if (++ts->stalled_jiffies == MAX_STALLED_JIFFIES) {
		tick_do_update_jiffies64(now);
		ts->stalled_jiffies = 0;
		ts->last_tick_jiffies = jiffies;
	}
	if (ts_test(ts, TS_FLAG_INIDLE))
		ts->got_idle_tick = 1;
}

void tick_sched_handle(struct tick_sched *ts, struct pt_regs *regs)
{
	// A stopped tick restarted by an interrupt charges its ticks to idle only from idle.
	if (ts_test(ts, TS_FLAG_STOPPED)) {
		if (is_idle_task(get_current()))
			ts->idle_jiffies++;
		ts->next_tick = 0;
	}
	update_process_times(user_mode(regs));
}

void tick_nohz_activate(struct tick_sched *ts)
{
	if (!tick_nohz_enabled)
		return;
	ts->flags |= TS_FLAG_NOHZ;
	if (!__atomic_fetch_or(&tick_nohz_active, 1UL, __ATOMIC_SEQ_CST))
		timers_update_nohz();
}

void tick_nohz_switch_to_nohz(void)
{
	if (!tick_nohz_enabled)
		return;
	if (tick_switch_to_oneshot(tick_nohz_lowres_handler))
		return;
	tick_setup_sched_timer(false);
}

void tick_nohz_start_idle(struct tick_sched *ts)
{
	write_seqcount_begin(&ts->idle_sleeptime_seq);
	ts->idle_entrytime = ktime_get();
	ts->flags |= TS_FLAG_IDLE_ACTIVE;
	write_seqcount_end(&ts->idle_sleeptime_seq);
	sched_clock_idle_sleep_event();
}

void tick_nohz_stop_idle(struct tick_sched *ts, ktime_t now)
{
	WARN_ON_ONCE(!ts_test(ts, TS_FLAG_IDLE_ACTIVE));
	ktime_t delta = now - ts->idle_entrytime;

	write_seqcount_begin(&ts->idle_sleeptime_seq);
	if (nr_iowait_cpu(smp_processor_id()) > 0)
		ts->iowait_sleeptime += delta;
	else
		ts->idle_sleeptime += delta;
	ts->idle_entrytime = now;
	ts->flags &= ~TS_FLAG_IDLE_ACTIVE;
	write_seqcount_end(&ts->idle_sleeptime_seq);
	sched_clock_idle_wakeup_event();
}

bool can_stop_idle_tick(int cpu, struct tick_sched *ts)
{
	static int ratelimit;

	WARN_ON_ONCE(!cpu_online((unsigned int)cpu));
	if (unlikely(!ts_test(ts, TS_FLAG_NOHZ)))
		return false;
	if (need_resched())
		return false;
	unsigned int pending = local_softirq_pending();
	if (unlikely(pending)) {
		if (!cpu_active((unsigned int)cpu))
			pending &= ~SOFTIRQ_STOP_IDLE_MASK;
		// Pending work always keeps the tick; only the report stops after ten.
		if (pending) {
			if (ratelimit < 10) {
				pr_warn("NOHZ tick-stop error: local softirq work is pending, handler #%02x!!!\n",
					pending);
				ratelimit++;
			}
			return false;
		}
	}
	return true;
}

u64 tick_nohz_next_event(struct tick_sched *ts, int cpu)
{
	u64 basemono, next_tick, delta, expires;
	unsigned long basejiff;
	unsigned int seq;

	do {
		seq = read_seqcount_begin(&jiffies_seq);
		basemono = (u64)last_jiffies_update;
		basejiff = jiffies;
	} while (read_seqcount_retry(&jiffies_seq, seq));
	ts->last_jiffies = basejiff;
	ts->timer_expires_base = basemono;

	if (rcu_needs_cpu() || irq_work_needs_cpu() ||
	    (local_softirq_pending() & (1U << TIMER_SOFTIRQ))) {
		next_tick = basemono + TICK_NSEC;
	} else {
		next_tick = get_next_timer_interrupt(basejiff, basemono);
		ts->next_timer = next_tick;
	}
	if (WARN_ON_ONCE(basemono > next_tick))
		next_tick = basemono;

	delta = next_tick - basemono;
	if (delta <= TICK_NSEC && !ts_test(ts, TS_FLAG_STOPPED)) {
		ts->timer_expires = 0;
		return 0;
	}

	// Only the processor that keeps time is bound by the clock source's wrap.
	delta = timekeeping_max_deferment();
	int tdc = __atomic_load_n(&tick_do_timer_cpu, __ATOMIC_RELAXED);
	if (cpu != tdc && (tdc != TICK_DO_TIMER_NONE || !ts_test(ts, TS_FLAG_DO_TIMER_LAST)))
		delta = (u64)KTIME_MAX;
	if (delta < (u64)KTIME_MAX - basemono)
		expires = basemono + delta;
	else
		expires = (u64)KTIME_MAX;
	ts->timer_expires = expires < next_tick ? expires : next_tick;
	return ts->timer_expires;
}

void tick_nohz_stop_tick(struct tick_sched *ts, int cpu)
{
	struct clock_event_device *dev = tick_get_device(cpu)->evtdev;
	unsigned long basejiff = ts->last_jiffies;
	u64 basemono = ts->timer_expires_base;
	bool timer_idle = ts_test(ts, TS_FLAG_STOPPED);
	u64 expires;

	ts->timer_expires_base = 0;
	expires = timer_base_try_to_set_idle(basejiff, basemono, &timer_idle);
	if (expires > ts->timer_expires)
		expires = ts->timer_expires;
	if (!timer_idle)
		return;

	int tdc = __atomic_load_n(&tick_do_timer_cpu, __ATOMIC_RELAXED);
	if (tdc == cpu) {
		__atomic_store_n(&tick_do_timer_cpu, TICK_DO_TIMER_NONE, __ATOMIC_RELAXED);
		ts->flags |= TS_FLAG_DO_TIMER_LAST;
	} else if (tdc != TICK_DO_TIMER_NONE) {
		ts->flags &= ~TS_FLAG_DO_TIMER_LAST;
	}

	if (ts_test(ts, TS_FLAG_STOPPED) && (ktime_t)expires == ts->next_tick) {
		if ((ktime_t)expires == KTIME_MAX ||
		    ts->next_tick == hrtimer_get_expires(&ts->sched_timer))
			return;
		WARN_ONCE(1, "basemono: %llu ts->next_tick: %llu dev->next_event: %llu timer->active: %d timer->expires: %llu\n",
			  (unsigned long long)basemono, (unsigned long long)ts->next_tick,
			  (unsigned long long)(dev ? dev->next_event : 0),
			  hrtimer_active(&ts->sched_timer),
			  (unsigned long long)hrtimer_get_expires(&ts->sched_timer));
	}

	if (!ts_test(ts, TS_FLAG_STOPPED)) {
		calc_load_nohz_start();
		quiet_vmstat();
		ts->last_tick = hrtimer_get_expires(&ts->sched_timer);
		ts->flags |= TS_FLAG_STOPPED;
	}
	ts->next_tick = (ktime_t)expires;

	if ((ktime_t)expires == KTIME_MAX) {
		if (ts_test(ts, TS_FLAG_HIGHRES))
			hrtimer_cancel(&ts->sched_timer);
		else
			tick_program_event(KTIME_MAX, 1);
		return;
	}
	if (ts_test(ts, TS_FLAG_HIGHRES)) {
		hrtimer_start(&ts->sched_timer, (ktime_t)expires, HRTIMER_MODE_ABS_PINNED_HARD);
	} else {
		hrtimer_set_expires(&ts->sched_timer, (ktime_t)expires);
		tick_program_event((ktime_t)expires, 1);
	}
}

void tick_nohz_restart(struct tick_sched *ts, ktime_t now)
{
	hrtimer_cancel(&ts->sched_timer);
	hrtimer_set_expires(&ts->sched_timer, ts->last_tick);
	hrtimer_forward(&ts->sched_timer, now, (ktime_t)TICK_NSEC);
	if (ts_test(ts, TS_FLAG_HIGHRES))
		hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED_HARD);
	else
		tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
	// A later stop must reprogram.
	ts->next_tick = 0;
}

void tick_nohz_restart_sched_tick(struct tick_sched *ts, ktime_t now)
{
	tick_do_update_jiffies64(now);
	timer_clear_idle();
	calc_load_nohz_stop();
	ts->flags &= ~TS_FLAG_STOPPED;
	tick_nohz_restart(ts, now);
}

void tick_nohz_account_idle_time(struct tick_sched *ts, ktime_t now)
{
	ts->idle_exittime = now;
	unsigned long ticks = jiffies - ts->idle_jiffies;
	if (ticks && ticks < (unsigned long)LONG_MAX)
		account_idle_ticks(ticks);
}

u64 get_cpu_sleep_time_us(struct tick_sched *ts, ktime_t *sleeptime, bool compute_delta,
			  u64 *last_update_time)
{
	ktime_t now, idle;
	unsigned int seq;

	if (!__atomic_load_n(&tick_nohz_active, __ATOMIC_RELAXED))
		return (u64)-1;
	now = ktime_get();
	if (last_update_time)
		*last_update_time = (u64)(now / NSEC_PER_USEC);
	do {
		seq = read_seqcount_begin(&ts->idle_sleeptime_seq);
		if (ts_test(ts, TS_FLAG_IDLE_ACTIVE) && compute_delta)
			idle = *sleeptime + (now - ts->idle_entrytime);
		else
			idle = *sleeptime;
	} while (read_seqcount_retry(&ts->idle_sleeptime_seq, seq));
	return (u64)(idle / NSEC_PER_USEC);
}

} // namespace

extern "C" {

ktime_t last_jiffies_update;
bool tick_nohz_enabled = true;
unsigned long tick_nohz_active;
int sched_skew_tick;

struct tick_sched *tick_get_tick_sched(int cpu) { return &per_cpu(tick_cpu_sched, (unsigned int)cpu); }

void tick_do_update_jiffies64(ktime_t now)
{
	unsigned long ticks = 1;

	// Nothing to do before the next boundary; read without the lock.
	if (now < __atomic_load_n(&tick_next_period, __ATOMIC_ACQUIRE))
		return;
	raw_spin_lock(&jiffies_lock);
	if (now < tick_next_period) {
		raw_spin_unlock(&jiffies_lock);
		return;
	}
	write_seqcount_begin(&jiffies_seq);
	ktime_t delta = now - tick_next_period;
	if (unlikely(delta >= (ktime_t)TICK_NSEC)) {
		// A long sleep: all the periods it covered in one update.
		ticks += (unsigned long)(delta / (ktime_t)TICK_NSEC);
		last_jiffies_update += (ktime_t)(ticks * TICK_NSEC);
	} else {
		last_jiffies_update += (ktime_t)TICK_NSEC;
	}
	jiffies_64 += ticks;
	__atomic_store_n(&tick_next_period, last_jiffies_update + (ktime_t)TICK_NSEC,
			 __ATOMIC_RELEASE);
	write_seqcount_end(&jiffies_seq);
	calc_global_load();
	raw_spin_unlock(&jiffies_lock);
	update_wall_time();
}

ktime_t get_jiffies_update(unsigned long *basej)
{
	unsigned long basejiff;
	unsigned int seq;
	ktime_t period;

	do {
		seq = read_seqcount_begin(&jiffies_seq);
		period = last_jiffies_update;
		basejiff = jiffies;
	} while (read_seqcount_retry(&jiffies_seq, seq));
	*basej = basejiff;
	return period;
}

enum hrtimer_restart tick_nohz_handler(struct hrtimer *timer)
{
	struct tick_sched *ts = container_of(timer, struct tick_sched, sched_timer);
	struct pt_regs *regs = get_irq_regs();
	ktime_t now = ktime_get();

	tick_sched_do_timer(ts, now);
	if (regs)
		tick_sched_handle(ts, regs);
	else
		ts->next_tick = 0;
	// A stopped tick is reprogrammed by the idle code.
	if (unlikely(ts_test(ts, TS_FLAG_STOPPED)))
		return HRTIMER_NORESTART;
	hrtimer_forward(timer, now, (ktime_t)TICK_NSEC);
	return HRTIMER_RESTART;
}

void tick_nohz_lowres_handler(struct clock_event_device *dev)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	dev->next_event = KTIME_MAX;
	if (tick_nohz_handler(&ts->sched_timer) == HRTIMER_RESTART)
		tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
}

void tick_setup_sched_timer(bool hrtimer)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	if (hrtimer) {
		ts->flags |= TS_FLAG_HIGHRES;
		ts->sched_timer.function = tick_nohz_handler;
	}
	hrtimer_set_expires(&ts->sched_timer, tick_init_jiffy_update());
	// Spread the processors' ticks over the first half of the period.
	if (sched_skew_tick) {
		u64 offset = TICK_NSEC / 2 / num_possible_cpus();
		offset *= (u64)smp_processor_id();
		hrtimer_set_expires(&ts->sched_timer,
				    hrtimer_get_expires(&ts->sched_timer) + (ktime_t)offset);
	}
	hrtimer_forward_now(&ts->sched_timer, (ktime_t)TICK_NSEC);
	if (hrtimer)
		hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED_HARD);
	else
		tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
	tick_nohz_activate(ts);
}

int tick_check_oneshot_change(int allow_nohz)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	if (!(__atomic_fetch_and(&ts->check_clocks, ~1UL, __ATOMIC_SEQ_CST) & 1))
		return 0;
	if (ts_test(ts, TS_FLAG_NOHZ))
		return 0;
	if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
		return 0;
	if (!allow_nohz)
		return 1;
	tick_nohz_switch_to_nohz();
	return 0;
}

void tick_oneshot_notify(void)
{
	__atomic_fetch_or(&this_cpu_ptr(&tick_cpu_sched)->check_clocks, 1UL, __ATOMIC_SEQ_CST);
}

void tick_clock_notify(void)
{
	for (unsigned int cpu = cpumask_first(cpu_possible_mask); cpu < nr_cpu_ids;
	     cpu = cpumask_next(cpu, cpu_possible_mask))
		__atomic_fetch_or(&per_cpu(tick_cpu_sched, cpu).check_clocks, 1UL, __ATOMIC_SEQ_CST);
}

bool tick_nohz_tick_stopped(void) { return ts_test(this_cpu_ptr(&tick_cpu_sched), TS_FLAG_STOPPED); }

bool tick_nohz_tick_stopped_cpu(int cpu)
{
	return ts_test(&per_cpu(tick_cpu_sched, (unsigned int)cpu), TS_FLAG_STOPPED);
}

void tick_nohz_idle_enter(void)
{
	struct tick_sched *ts;
	unsigned long flags;

	local_irq_save(flags);
	ts = this_cpu_ptr(&tick_cpu_sched);
	WARN_ON_ONCE(ts->timer_expires_base);
	ts->flags |= TS_FLAG_INIDLE;
	tick_nohz_start_idle(ts);
	local_irq_restore(flags);
}

void tick_nohz_idle_stop_tick(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	int cpu = smp_processor_id();
	ktime_t expires;

	// The sleep-length estimate may already have searched the timer wheel.
	if (ts->timer_expires_base)
		expires = (ktime_t)ts->timer_expires;
	else if (can_stop_idle_tick(cpu, ts))
		expires = (ktime_t)tick_nohz_next_event(ts, cpu);
	else
		return;

	ts->idle_calls++;
	if (expires > 0LL) {
		bool was_stopped = ts_test(ts, TS_FLAG_STOPPED);
		tick_nohz_stop_tick(ts, cpu);
		ts->idle_sleeps++;
		ts->idle_expires = expires;
		if (!was_stopped && ts_test(ts, TS_FLAG_STOPPED)) {
			ts->idle_jiffies = ts->last_jiffies;
			nohz_balance_enter_idle(cpu);
		}
	} else {
		tick_nohz_idle_retain_tick();
	}
}

void tick_nohz_idle_retain_tick(void) { this_cpu_ptr(&tick_cpu_sched)->timer_expires_base = 0; }

void tick_nohz_idle_restart_tick(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	if (ts_test(ts, TS_FLAG_STOPPED)) {
		ktime_t now = ktime_get();
		tick_nohz_restart_sched_tick(ts, now);
		tick_nohz_account_idle_time(ts, now);
	}
}

void tick_nohz_idle_exit(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	unsigned long flags;
	ktime_t now = 0;

	local_irq_save(flags);
	WARN_ON_ONCE(!ts_test(ts, TS_FLAG_INIDLE));
	WARN_ON_ONCE(ts->timer_expires_base);
	ts->flags &= ~TS_FLAG_INIDLE;
	bool idle_active = ts_test(ts, TS_FLAG_IDLE_ACTIVE);
	bool tick_stopped = ts_test(ts, TS_FLAG_STOPPED);
	if (idle_active || tick_stopped)
		now = ktime_get();
	if (idle_active)
		tick_nohz_stop_idle(ts, now);
	if (tick_stopped) {
		tick_nohz_restart_sched_tick(ts, now);
		tick_nohz_account_idle_time(ts, now);
	}
	local_irq_restore(flags);
}

ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next)
{
	struct clock_event_device *dev = tick_get_device(smp_processor_id())->evtdev;
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
	int cpu = smp_processor_id();
	ktime_t now = ts->idle_entrytime;

	WARN_ON_ONCE(!ts_test(ts, TS_FLAG_INIDLE));
	*delta_next = dev->next_event - now;
	if (!can_stop_idle_tick(cpu, ts))
		return *delta_next;
	ktime_t next_event = (ktime_t)tick_nohz_next_event(ts, cpu);
	if (!next_event)
		return *delta_next;
	ktime_t hr = (ktime_t)hrtimer_next_event_without(&ts->sched_timer);
	if (hr < next_event)
		next_event = hr;
	return next_event - now;
}

int tick_nohz_idle_got_tick(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	if (ts->got_idle_tick) {
		ts->got_idle_tick = 0;
		return 1;
	}
	return 0;
}

ktime_t tick_nohz_get_next_hrtimer(void)
{
	return tick_get_device(smp_processor_id())->evtdev->next_event;
}

unsigned long tick_nohz_get_idle_calls_cpu(int cpu)
{
	return per_cpu(tick_cpu_sched, (unsigned int)cpu).idle_calls;
}

void tick_irq_enter(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	if (!ts_test(ts, TS_FLAG_STOPPED) && !ts_test(ts, TS_FLAG_IDLE_ACTIVE))
		return;
	ktime_t now = ktime_get();
	if (ts_test(ts, TS_FLAG_IDLE_ACTIVE))
		tick_nohz_stop_idle(ts, now);
	// With every processor asleep jiffies may be stale: catch up first.
	if (ts_test(ts, TS_FLAG_STOPPED)) {
		unsigned long flags;
		ts->idle_waketime = now;
		local_irq_save(flags);
		tick_do_update_jiffies64(now);
		local_irq_restore(flags);
	}
}

void tick_nohz_irq_exit(void)
{
	struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

	if (ts_test(ts, TS_FLAG_INIDLE))
		tick_nohz_start_idle(ts);
}

u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time)
{
	struct tick_sched *ts = &per_cpu(tick_cpu_sched, (unsigned int)cpu);
	return get_cpu_sleep_time_us(ts, &ts->idle_sleeptime, !nr_iowait_cpu(cpu),
				     last_update_time);
}

u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time)
{
	struct tick_sched *ts = &per_cpu(tick_cpu_sched, (unsigned int)cpu);
	return get_cpu_sleep_time_us(ts, &ts->iowait_sleeptime, nr_iowait_cpu(cpu) > 0,
				     last_update_time);
}

void tick_sched_timer_dying(int cpu)
{
	struct tick_sched *ts = &per_cpu(tick_cpu_sched, (unsigned int)cpu);

	if (ts_test(ts, TS_FLAG_HIGHRES)) {
		hrtimer_cancel(&ts->sched_timer);
	} else if (ts_test(ts, TS_FLAG_NOHZ) && cpu == smp_processor_id()) {
		tick_program_event(KTIME_MAX, 1);
	}
	if (ts_test(ts, TS_FLAG_NOHZ)) {
		struct clock_event_device *dev = tick_get_device(cpu)->evtdev;
		if (dev)
			dev->event_handler = clockevents_handle_noop;
	}
	// The statistics outlive the processor; everything else starts afresh.
	ktime_t idle_sleeptime = ts->idle_sleeptime;
	ktime_t iowait_sleeptime = ts->iowait_sleeptime;
	unsigned long idle_calls = ts->idle_calls;
	unsigned long idle_sleeps = ts->idle_sleeps;
	memset(ts, 0, sizeof(*ts));
	ts->idle_sleeptime = idle_sleeptime;
	ts->iowait_sleeptime = iowait_sleeptime;
	ts->idle_calls = idle_calls;
	ts->idle_sleeps = idle_sleeps;
}

} // extern "C"

namespace {

int setup_tick_nohz(char *str)
{
	return !kstrtobool(str, &tick_nohz_enabled);
}
__setup("nohz=", setup_tick_nohz);

int skew_tick(char *str)
{
	if (!str)
		return -EINVAL;
	return kstrtoint(str, 0, &sched_skew_tick);
}
early_param("skew_tick", skew_tick);

} // namespace
