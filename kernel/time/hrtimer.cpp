// High-resolution timers: per-processor queues for four clocks, each for hard-interrupt and
// softirq callbacks; the expiry interrupt with its hang back-off, the per-tick run while a
// processor is still in low resolution, the switch to high resolution, clock changes,
// processor hot-plug, and the sleeps built on timers (schedule_hrtimeout, nanosleep).
#define pr_fmt(fmt) "hrtimer: " fmt
#include <orvex/hrtimer.h>
#include <orvex/bug.h>
#include <orvex/clockchips.h>
#include <orvex/cpu_hotplug_lock.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/panic.h>
#include <orvex/kstrtox.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/restart_block.h>
#include <orvex/sched.h>
#include <orvex/sched/isolation.h>
#include <orvex/syscalls.h>
#include <orvex/time_user.h>
#include <orvex/uaccess.h>
#include <orvex/workqueue.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include "tick_internal.h"
#include "timer_internal.h"

extern "C" {
int get_nohz_timer_target(void);
void schedule(void);
int wake_up_process(struct task_struct *p);
void timerfd_clock_was_set(void);
int tick_check_oneshot_change(int allow_nohz);
int tick_init_highres(void);
void tick_setup_sched_timer(bool hrtimer);
int tick_program_event(ktime_t expires, int force);
extern unsigned long tick_nohz_active;
}

extern "C" {
DEFINE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);
}

namespace {

// A stand-in base whose first clock base marks a timer that moves between processors.
constinit struct hrtimer_cpu_base migration_cpu_base = {};
#define migration_base (migration_cpu_base.clock_base[0])

ktime_t (*const base_get_time[HRTIMER_MAX_CLOCK_BASES])(void) = {
	ktime_get, ktime_get_real, ktime_get_boottime, ktime_get_clocktai,
	ktime_get, ktime_get_real, ktime_get_boottime, ktime_get_clocktai,
};
const int base_clockid[HRTIMER_MAX_CLOCK_BASES] = {
	CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI,
	CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI,
};

// Two bumps with a barrier between: a lock-free reader whose read straddles the change of
// `running` or `state` sees the count move and reads again; the count is never left odd.
inline void seq_barrier(struct hrtimer_clock_base *base)
{
	__atomic_store_n(&base->seq.sequence, base->seq.sequence + 1, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_RELEASE);
	__atomic_store_n(&base->seq.sequence, base->seq.sequence + 1, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

inline bool hrtimer_hres_active(struct hrtimer_cpu_base *cpu_base) { return cpu_base->hres_active; }

int clockid_to_base(int clock_id)
{
	switch (clock_id) {
	case CLOCK_REALTIME:
		return HRTIMER_BASE_REALTIME;
	case CLOCK_MONOTONIC:
		return HRTIMER_BASE_MONOTONIC;
	case CLOCK_BOOTTIME:
		return HRTIMER_BASE_BOOTTIME;
	case CLOCK_TAI:
		return HRTIMER_BASE_TAI;
	default:
		WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
		return HRTIMER_BASE_MONOTONIC;
	}
}

void __hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode)
{
	bool softtimer = mode & HRTIMER_MODE_SOFT;
	int base = softtimer ? HRTIMER_MAX_CLOCK_BASES / 2 : 0;

	memset(timer, 0, sizeof(*timer));
	// A relative real-time timer measures an interval: wall-clock changes must not move it.
	if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
		clock_id = CLOCK_MONOTONIC;
	base += clockid_to_base(clock_id);
	timer->is_soft = softtimer;
	timer->is_hard = !!(mode & HRTIMER_MODE_HARD);
	timer->base = &this_cpu_ptr(&hrtimer_bases)->clock_base[base];
	timerqueue_init(&timer->node);
}

// Locks the base the timer is on, waiting out a move between processors.
struct hrtimer_clock_base *lock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
	__no_lock_analysis
{
	for (;;) {
		struct hrtimer_clock_base *base = __atomic_load_n(&timer->base, __ATOMIC_ACQUIRE);
		if (likely(base != &migration_base)) {
			raw_spin_lock_irqsave(&base->cpu_base->lock, *flags);
			if (likely(base == timer->base))
				return base;
			raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
		}
		cpu_relax();
	}
}

inline void unlock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags) __no_lock_analysis
{
	raw_spin_unlock_irqrestore(&timer->base->cpu_base->lock, *flags);
}

// The earliest expiry of the bases in the mask, on the monotonic clock; records the timer.
ktime_t __hrtimer_next_event_base(struct hrtimer_cpu_base *cpu_base, const struct hrtimer *exclude,
				  unsigned int active, ktime_t expires_next)
{
	while (active) {
		unsigned int idx = (unsigned int)__builtin_ctz(active);
		struct hrtimer_clock_base *base = &cpu_base->clock_base[idx];
		active &= ~(1U << idx);

		struct timerqueue_node *next = timerqueue_getnext(&base->active);
		struct hrtimer *timer = container_of(next, struct hrtimer, node);
		if (timer == exclude) {
			next = timerqueue_iterate_next(next);
			if (!next)
				continue;
			timer = container_of(next, struct hrtimer, node);
		}
		ktime_t expires = hrtimer_get_expires(timer) - base->offset;
		if (expires < expires_next) {
			expires_next = expires;
			if (exclude)
				continue;
			if (timer->is_soft)
				cpu_base->softirq_next_timer = timer;
			else
				cpu_base->next_timer = timer;
		}
	}
	// A clock set backwards can put an expiry before the epoch: it is due now.
	if (expires_next < 0)
		expires_next = 0;
	return expires_next;
}

ktime_t __hrtimer_get_next_event(struct hrtimer_cpu_base *cpu_base, unsigned int active_mask)
{
	ktime_t expires_next, soft = KTIME_MAX;
	struct hrtimer *next_timer = nullptr;

	if (!cpu_base->softirq_activated && (active_mask & HRTIMER_ACTIVE_SOFT)) {
		unsigned int active = cpu_base->active_bases & HRTIMER_ACTIVE_SOFT;
		if (active) {
			cpu_base->softirq_next_timer = nullptr;
			soft = __hrtimer_next_event_base(cpu_base, nullptr, active, KTIME_MAX);
			next_timer = cpu_base->softirq_next_timer;
		}
	}
	if (active_mask & HRTIMER_ACTIVE_HARD) {
		unsigned int active = cpu_base->active_bases & HRTIMER_ACTIVE_HARD;
		cpu_base->next_timer = next_timer;
		expires_next = __hrtimer_next_event_base(cpu_base, nullptr, active, soft);
	} else {
		expires_next = soft;
	}
	return expires_next;
}

ktime_t hrtimer_update_next_event(struct hrtimer_cpu_base *cpu_base)
{
	ktime_t soft = KTIME_MAX, expires_next;

	if (!cpu_base->softirq_activated) {
		soft = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_SOFT);
		cpu_base->softirq_expires_next = soft;
	}
	expires_next = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_HARD);
	// The soft timer wins only when it is strictly earlier.
	if (expires_next > soft) {
		cpu_base->next_timer = cpu_base->softirq_next_timer;
		expires_next = soft;
	}
	return expires_next;
}

ktime_t hrtimer_update_base(struct hrtimer_cpu_base *base)
{
	ktime_t *offs_real = &base->clock_base[HRTIMER_BASE_REALTIME].offset;
	ktime_t *offs_boot = &base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
	ktime_t *offs_tai = &base->clock_base[HRTIMER_BASE_TAI].offset;

	ktime_t now = ktime_get_update_offsets_now(&base->clock_was_set_seq, offs_real, offs_boot,
						   offs_tai);
	base->clock_base[HRTIMER_BASE_REALTIME_SOFT].offset = *offs_real;
	base->clock_base[HRTIMER_BASE_BOOTTIME_SOFT].offset = *offs_boot;
	base->clock_base[HRTIMER_BASE_TAI_SOFT].offset = *offs_tai;
	return now;
}

void __hrtimer_reprogram(struct hrtimer_cpu_base *cpu_base, struct hrtimer *next_timer,
			 ktime_t expires_next)
{
	cpu_base->expires_next = expires_next;
	// After a hang the device keeps the delay programmed then; the next interrupt sorts it out.
	if (!hrtimer_hres_active(cpu_base) || cpu_base->hang_detected)
		return;
	(void)next_timer;
	tick_program_event(expires_next, 1);
}

void hrtimer_force_reprogram(struct hrtimer_cpu_base *cpu_base, int skip_equal)
{
	ktime_t expires_next = hrtimer_update_next_event(cpu_base);

	if (skip_equal && expires_next == cpu_base->expires_next)
		return;
	__hrtimer_reprogram(cpu_base, cpu_base->next_timer, expires_next);
}

void hrtimer_reprogram(struct hrtimer *timer, bool reprogram)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	struct hrtimer_clock_base *base = timer->base;
	ktime_t expires = hrtimer_get_expires(timer) - base->offset;

	WARN_ON_ONCE(hrtimer_get_expires(timer) < 0);
	if (expires < 0)
		expires = 0;

	if (timer->is_soft) {
		struct hrtimer_cpu_base *timer_cpu_base = base->cpu_base;
		if (timer_cpu_base->softirq_activated)
			return;
		if (expires >= timer_cpu_base->softirq_expires_next)
			return;
		timer_cpu_base->softirq_next_timer = timer;
		timer_cpu_base->softirq_expires_next = expires;
		if (expires >= timer_cpu_base->expires_next || !reprogram)
			return;
	}
	if (base->cpu_base != cpu_base)
		return;
	if (expires >= cpu_base->expires_next)
		return;
	// The expiry loop re-evaluates the next event when it ends.
	if (cpu_base->in_hrtirq)
		return;
	cpu_base->next_timer = timer;
	__hrtimer_reprogram(cpu_base, timer, expires);
}

bool enqueue_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, enum hrtimer_mode)
{
	WARN_ON_ONCE(!base->cpu_base->online);
	base->cpu_base->active_bases |= 1U << base->index;
	__atomic_store_n(&timer->state, HRTIMER_STATE_ENQUEUED, __ATOMIC_RELAXED);
	return timerqueue_add(&base->active, &timer->node);
}

void __remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, u8 newstate,
		      int reprogram)
{
	struct hrtimer_cpu_base *cpu_base = base->cpu_base;
	u8 state = timer->state;

	__atomic_store_n(&timer->state, newstate, __ATOMIC_RELAXED);
	if (!(state & HRTIMER_STATE_ENQUEUED))
		return;
	if (!timerqueue_del(&base->active, &timer->node))
		cpu_base->active_bases &= ~(1U << base->index);
	if (reprogram && timer == cpu_base->next_timer)
		hrtimer_force_reprogram(cpu_base, 1);
}

int remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base, bool restart,
		   bool keep_local)
{
	u8 state = timer->state;

	if (!(state & HRTIMER_STATE_ENQUEUED))
		return 0;
	// A timer on another processor's base, or re-armed here at once, needs no reprogram now.
	bool reprogram = base->cpu_base == this_cpu_ptr(&hrtimer_bases);
	if (restart && keep_local)
		reprogram = false;
	if (!restart)
		state = HRTIMER_STATE_INACTIVE;
	__remove_hrtimer(timer, base, state, reprogram);
	return 1;
}

// Whether the timer may go to the target base without this processor missing its expiry.
bool hrtimer_check_target(struct hrtimer *timer, struct hrtimer_clock_base *new_base)
{
	ktime_t expires = hrtimer_get_expires(timer) - new_base->offset;
	return expires < new_base->cpu_base->expires_next;
}

struct hrtimer_cpu_base *get_target_base(struct hrtimer_cpu_base *base, bool pinned)
{
	if (!base->online) {
		int cpu = (int)cpumask_any_and(cpu_online_mask, housekeeping_cpumask(HK_TYPE_TIMER));
		return &per_cpu(hrtimer_bases, (unsigned int)cpu);
	}
	if (!pinned && __atomic_load_n(&timers_migration_enabled, __ATOMIC_RELAXED))
		return &per_cpu(hrtimer_bases, (unsigned int)get_nohz_timer_target());
	return base;
}

struct hrtimer_clock_base *switch_hrtimer_base(struct hrtimer *timer,
					       struct hrtimer_clock_base *base, bool pinned)
	__no_lock_analysis
{
	struct hrtimer_cpu_base *new_cpu_base, *this_cpu_base = this_cpu_ptr(&hrtimer_bases);
	struct hrtimer_clock_base *new_base;
	unsigned int basenum = base->index;

	this_cpu_base = this_cpu_ptr(&hrtimer_bases);
	new_cpu_base = get_target_base(this_cpu_base, pinned);
again:
	new_base = &new_cpu_base->clock_base[basenum];
	if (base != new_base) {
		// A running callback keeps its timer where it is.
		if (unlikely(hrtimer_callback_running(timer)))
			return base;
		__atomic_store_n(&timer->base, &migration_base, __ATOMIC_RELEASE);
		raw_spin_unlock(&base->cpu_base->lock);
		raw_spin_lock(&new_base->cpu_base->lock);
		if (new_cpu_base != this_cpu_base && this_cpu_base->online &&
		    hrtimer_check_target(timer, new_base)) {
			raw_spin_unlock(&new_base->cpu_base->lock);
			raw_spin_lock(&base->cpu_base->lock);
			new_cpu_base = this_cpu_base;
			__atomic_store_n(&timer->base, base, __ATOMIC_RELEASE);
			goto again;
		}
		__atomic_store_n(&timer->base, new_base, __ATOMIC_RELEASE);
	} else {
		if (new_cpu_base != this_cpu_base && this_cpu_base->online &&
		    hrtimer_check_target(timer, new_base)) {
			new_cpu_base = this_cpu_base;
			goto again;
		}
	}
	return new_base;
}

bool __hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns,
			      const enum hrtimer_mode mode, struct hrtimer_clock_base *base)
{
	struct hrtimer_cpu_base *this_cpu_base = this_cpu_ptr(&hrtimer_bases);
	struct hrtimer_clock_base *new_base;
	bool force_local, first;

	// Re-arming this processor's first timer here reprograms once, not on removal and again
	// on insertion.
	force_local = base->cpu_base == this_cpu_base && base->cpu_base->next_timer == timer &&
		      this_cpu_base->online;
	remove_hrtimer(timer, base, true, force_local);

	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, base->get_time());
	hrtimer_set_expires_range_ns(timer, tim, delta_ns);

	if (!force_local)
		new_base = switch_hrtimer_base(timer, base, mode & HRTIMER_MODE_PINNED);
	else
		new_base = base;

	first = enqueue_hrtimer(timer, new_base, mode);
	if (!force_local) {
		// A dying processor cannot program a remote device: ask the target itself.
		if (!this_cpu_base->online && first && new_base->cpu_base != this_cpu_base)
			smp_call_function_single_async((int)new_base->cpu_base->cpu,
						       &new_base->cpu_base->csd);
		return first && this_cpu_base->online;
	}
	hrtimer_force_reprogram(new_base->cpu_base, 1);
	return false;
}

// Expiry of one timer, called with the processor base locked and interrupts off.
void __run_hrtimer(struct hrtimer_cpu_base *cpu_base, struct hrtimer_clock_base *base,
		   struct hrtimer *timer, unsigned long *flags) __no_lock_analysis
{
	enum hrtimer_restart (*fn)(struct hrtimer *) = timer->function;

	__atomic_store_n(&base->running, timer, __ATOMIC_RELAXED);
	// Seen running before seen inactive: hrtimer_active never finds a gap.
	seq_barrier(base);
	__remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, 0);

	raw_spin_unlock_irqrestore(&cpu_base->lock, *flags);
	enum hrtimer_restart restart = fn(timer);
	raw_spin_lock_irq(&cpu_base->lock);

	if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
		enqueue_hrtimer(timer, base, HRTIMER_MODE_ABS);
	// Seen enqueued again before no longer running.
	seq_barrier(base);
	WARN_ON_ONCE(base->running != timer);
	__atomic_store_n(&base->running, nullptr, __ATOMIC_RELAXED);
}

void __hrtimer_run_queues(struct hrtimer_cpu_base *cpu_base, ktime_t now, unsigned long flags,
			  unsigned int active_mask)
{
	unsigned int active = cpu_base->active_bases & active_mask;

	while (active) {
		unsigned int idx = (unsigned int)__builtin_ctz(active);
		struct hrtimer_clock_base *base = &cpu_base->clock_base[idx];
		active &= ~(1U << idx);
		ktime_t basenow = now + base->offset;

		struct timerqueue_node *node;
		while ((node = timerqueue_getnext(&base->active))) {
			struct hrtimer *timer = container_of(node, struct hrtimer, node);
			// The slack lets a timer run in an earlier interrupt, never before its soft expiry.
			if (basenow < hrtimer_get_softexpires(timer))
				break;
			__run_hrtimer(cpu_base, base, timer, &flags);
		}
	}
}

void hrtimer_run_softirq(void) __no_lock_analysis
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	ktime_t now = hrtimer_update_base(cpu_base);
	__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_SOFT);
	cpu_base->softirq_activated = 0;
	cpu_base->softirq_next_timer = nullptr;
	ktime_t soft = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_SOFT);
	cpu_base->softirq_expires_next = KTIME_MAX;
	if (soft != KTIME_MAX && cpu_base->softirq_next_timer)
		hrtimer_reprogram(cpu_base->softirq_next_timer, true);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

// Raises the softirq when the first soft timer is due.
inline void hrtimer_check_softirq(struct hrtimer_cpu_base *cpu_base, ktime_t now)
{
	if (now >= cpu_base->softirq_expires_next) {
		cpu_base->softirq_expires_next = KTIME_MAX;
		cpu_base->softirq_activated = 1;
		raise_softirq_irqoff(HRTIMER_SOFTIRQ);
	}
}

void retrigger_next_event(void *) __no_lock_analysis
{
	struct hrtimer_cpu_base *base = this_cpu_ptr(&hrtimer_bases);

	raw_spin_lock(&base->lock);
	hrtimer_update_base(base);
	if (hrtimer_hres_active(base))
		hrtimer_force_reprogram(base, 0);
	else
		hrtimer_update_next_event(base);
	raw_spin_unlock(&base->lock);
}

void hrtimer_switch_to_hres(void)
{
	struct hrtimer_cpu_base *base = this_cpu_ptr(&hrtimer_bases);

	if (tick_init_highres()) {
		pr_warn("Could not switch to high resolution mode on CPU %u\n", base->cpu);
		return;
	}
	base->hres_active = 1;
	hrtimer_resolution = 1;
	tick_setup_sched_timer(true);
	retrigger_next_event(nullptr);
}

// Whether the processor must be interrupted so that it re-evaluates its first timer.
bool update_needs_ipi(struct hrtimer_cpu_base *cpu_base, unsigned int active)
{
	unsigned int seq = cpu_base->clock_was_set_seq;

	hrtimer_update_base(cpu_base);
	if (seq == cpu_base->clock_was_set_seq)
		return false;
	// The expiry loop reads the new offsets when it ends.
	if (cpu_base->in_hrtirq)
		return false;
	active &= cpu_base->active_bases;
	while (active) {
		unsigned int idx = (unsigned int)__builtin_ctz(active);
		struct hrtimer_clock_base *base = &cpu_base->clock_base[idx];
		active &= ~(1U << idx);
		struct timerqueue_node *next = timerqueue_getnext(&base->active);
		ktime_t expires = next->expires - base->offset;
		if (expires < cpu_base->expires_next)
			return true;
		if (idx < HRTIMER_BASE_MONOTONIC_SOFT)
			continue;
		if (cpu_base->softirq_activated)
			continue;
		if (expires < cpu_base->softirq_expires_next)
			return true;
	}
	return false;
}

void clock_was_set_work(struct work_struct *) { clock_was_set(CLOCK_SET_WALL); }

DECLARE_WORK(hrtimer_work, clock_was_set_work);

enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
	struct hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
	struct task_struct *task = t->task;

	__atomic_store_n(&t->task, nullptr, __ATOMIC_RELEASE);
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

inline bool sleeper_fired(const struct hrtimer_sleeper *t)
{
	return !__atomic_load_n(&t->task, __ATOMIC_ACQUIRE);
}

int nanosleep_copyout(struct restart_block *restart, struct timespec64 ts)
{
	switch (restart->nanosleep.type) {
	case TT_NATIVE:
		if (put_timespec64(&ts, user_ptr<struct __kernel_timespec>((unsigned long)restart->nanosleep.rmtp)))
			return -EFAULT;
		return 0;
	default:
		BUG();
	}
}

int do_nanosleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode)
{
	do {
		set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
		hrtimer_sleeper_start_expires(t, mode);
		if (likely(!sleeper_fired(t)))
			schedule();
		hrtimer_cancel(&t->timer);
		mode = HRTIMER_MODE_ABS;
	} while (!sleeper_fired(t) && !signal_pending(get_current()));
	__set_current_state(TASK_RUNNING);

	if (sleeper_fired(t))
		return 0;

	struct restart_block *restart = &get_current()->restart_block;
	if (restart->nanosleep.type != TT_NONE) {
		ktime_t rem = hrtimer_get_expires(&t->timer) - t->timer.base->get_time();
		if (rem <= 0)
			return 0;
		if (nanosleep_copyout(restart, ns_to_timespec64(rem)))
			return -EFAULT;
	}
	return -ERESTART_RESTARTBLOCK;
}

} // namespace

extern "C" {

unsigned int hrtimer_resolution = (unsigned int)TICK_NSEC;
bool hrtimer_hres_enabled = true;

ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs)
{
	ktime_t res = (ktime_t)((u64)lhs + (u64)rhs);

	if (res < 0 || res < lhs || res < rhs)
		res = KTIME_MAX;
	return res;
}

void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode)
{
	__hrtimer_init(timer, clock_id, mode);
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, int clock_id, enum hrtimer_mode mode)
{
	__hrtimer_init(&sl->timer, clock_id, mode);
	sl->timer.function = hrtimer_wakeup;
	sl->task = get_current();
}

void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns,
			    const enum hrtimer_mode mode)
{
	unsigned long flags;

	if (WARN_ON_ONCE(!timer->function))
		return;
	// The timer stays on the kind of base it was made for.
	WARN_ON_ONCE(!(mode & HRTIMER_MODE_SOFT) ^ !timer->is_soft);

	struct hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
	if (__hrtimer_start_range_ns(timer, tim, delta_ns, mode, base))
		hrtimer_reprogram(timer, true);
	unlock_hrtimer_base(timer, &flags);
}

void hrtimer_sleeper_start_expires(struct hrtimer_sleeper *sl, enum hrtimer_mode mode)
{
	if (sl->timer.is_soft)
		mode = (enum hrtimer_mode)(mode | HRTIMER_MODE_SOFT);
	hrtimer_start_expires(&sl->timer, mode);
}

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	unsigned long flags;
	int ret = -1;

	// Lock-free answer for a timer that is neither queued nor running.
	if (!hrtimer_active(timer))
		return 0;
	struct hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
	if (!hrtimer_callback_running(timer))
		ret = remove_hrtimer(timer, base, false, false);
	unlock_hrtimer_base(timer, &flags);
	return ret;
}

int hrtimer_cancel(struct hrtimer *timer)
{
	int ret;

	while ((ret = hrtimer_try_to_cancel(timer)) < 0)
		cpu_relax();
	return ret;
}

bool hrtimer_active(const struct hrtimer *timer)
{
	struct hrtimer_clock_base *base;
	unsigned int seq;

	do {
		base = __atomic_load_n(&timer->base, __ATOMIC_ACQUIRE);
		while ((seq = __atomic_load_n(&base->seq.sequence, __ATOMIC_ACQUIRE)) & 1)
			cpu_relax();
		if (__atomic_load_n(&timer->state, __ATOMIC_RELAXED) != HRTIMER_STATE_INACTIVE ||
		    __atomic_load_n(&base->running, __ATOMIC_RELAXED) == timer)
			return true;
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
	} while (__atomic_load_n(&base->seq.sequence, __ATOMIC_RELAXED) != seq ||
		 base != __atomic_load_n(&timer->base, __ATOMIC_RELAXED));
	return false;
}

u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	u64 orun = 1;
	ktime_t delta = now - hrtimer_get_expires(timer);

	if (delta < 0)
		return 0;
	if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED))
		return 0;
	if (interval < (ktime_t)hrtimer_resolution)
		interval = (ktime_t)hrtimer_resolution;

	if (unlikely(delta >= interval)) {
		s64 incr = interval;
		orun = (u64)(delta / incr);
		ktime_t step = (ktime_t)((u64)incr * orun);
		if (step / incr != (s64)orun)
			step = KTIME_MAX;
		timer->_softexpires = ktime_add_safe(timer->_softexpires, step);
		timer->node.expires = ktime_add_safe(timer->node.expires, step);
		if (hrtimer_get_expires(timer) > now)
			return orun;
		orun++;
	}
	timer->_softexpires = ktime_add_safe(timer->_softexpires, interval);
	timer->node.expires = ktime_add_safe(timer->node.expires, interval);
	return orun;
}

ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool)
{
	unsigned long flags;

	lock_hrtimer_base(timer, &flags);
	ktime_t rem = hrtimer_get_expires(timer) - timer->base->get_time();
	unlock_hrtimer_base(timer, &flags);
	return rem;
}

u64 hrtimer_get_next_event(void) __no_lock_analysis
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	u64 expires = (u64)KTIME_MAX;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	if (!hrtimer_hres_active(cpu_base))
		expires = (u64)__hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_ALL);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	return expires;
}

u64 hrtimer_next_event_without(const struct hrtimer *exclude) __no_lock_analysis
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	u64 expires = (u64)KTIME_MAX;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	if (hrtimer_hres_active(cpu_base)) {
		unsigned int active;
		if (!cpu_base->softirq_activated) {
			active = cpu_base->active_bases & HRTIMER_ACTIVE_SOFT;
			expires = (u64)__hrtimer_next_event_base(cpu_base, exclude, active, KTIME_MAX);
		}
		active = cpu_base->active_bases & HRTIMER_ACTIVE_HARD;
		expires = (u64)__hrtimer_next_event_base(cpu_base, exclude, active, (ktime_t)expires);
	}
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	return expires;
}

void hrtimer_interrupt(struct clock_event_device *dev) __no_lock_analysis
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	ktime_t expires_next, now, entry_time, delta;
	unsigned long flags;
	int retries = 0;

	BUG_ON(!cpu_base->hres_active);
	cpu_base->nr_events++;
	dev->next_event = KTIME_MAX;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	entry_time = now = hrtimer_update_base(cpu_base);
retry:
	cpu_base->in_hrtirq = 1;
	// While this stays KTIME_MAX no other processor moves a timer here (see the target test).
	cpu_base->expires_next = KTIME_MAX;
	hrtimer_check_softirq(cpu_base, now);
	__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_HARD);
	expires_next = hrtimer_update_next_event(cpu_base);
	cpu_base->expires_next = expires_next;
	cpu_base->in_hrtirq = 0;
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);

	if (!tick_program_event(expires_next, 0)) {
		cpu_base->hang_detected = 0;
		return;
	}

	// The next expiry was already past: run the queues again, at most three passes in all.
	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	now = hrtimer_update_base(cpu_base);
	cpu_base->nr_retries++;
	if (++retries < 3)
		goto retry;

	// Give the system time to breathe: program the device ahead by the time spent here.
	cpu_base->nr_hangs++;
	cpu_base->hang_detected = 1;
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);

	delta = now - entry_time;
	if ((unsigned int)delta > cpu_base->max_hang_time)
		cpu_base->max_hang_time = (unsigned int)delta;
	if (delta > 100 * NSEC_PER_MSEC)
		expires_next = now + 100 * NSEC_PER_MSEC;
	else
		expires_next = now + delta;
	tick_program_event(expires_next, 1);
	pr_warn_once("interrupt took %llu ns\n", (unsigned long long)delta);
}

void hrtimer_run_queues(void) __no_lock_analysis
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	unsigned long flags;

	if (hrtimer_hres_active(cpu_base))
		return;
	if (tick_check_oneshot_change(!hrtimer_hres_enabled)) {
		hrtimer_switch_to_hres();
		return;
	}
	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	ktime_t now = hrtimer_update_base(cpu_base);
	hrtimer_check_softirq(cpu_base, now);
	__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_HARD);
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

void clock_was_set(unsigned int bases) __no_lock_analysis
{
	struct hrtimer_cpu_base *cpu_base = raw_cpu_ptr(&hrtimer_bases);
	struct cpumask mask;

	if (!hrtimer_hres_active(cpu_base) && !__atomic_load_n(&tick_nohz_active, __ATOMIC_RELAXED))
		goto out_timerfd;

	cpumask_clear(&mask);
	cpus_read_lock();
	for (unsigned int cpu = cpumask_first(cpu_online_mask); cpu < nr_cpu_ids;
	     cpu = cpumask_next(cpu, cpu_online_mask)) {
		unsigned long flags;
		cpu_base = &per_cpu(hrtimer_bases, cpu);
		raw_spin_lock_irqsave(&cpu_base->lock, flags);
		if (update_needs_ipi(cpu_base, bases))
			cpumask_set_cpu(cpu, &mask);
		raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	}
	preempt_disable();
	smp_call_function_many(&mask, retrigger_next_event, nullptr, true);
	if (cpumask_test_cpu(smp_processor_id(), &mask)) {
		unsigned long flags;
		local_irq_save(flags);
		retrigger_next_event(nullptr);
		local_irq_restore(flags);
	}
	preempt_enable();
	cpus_read_unlock();

out_timerfd:
	timerfd_clock_was_set();
}

void clock_was_set_delayed(void) { schedule_work(&hrtimer_work); }

void hrtimers_resume_local(void) { retrigger_next_event(nullptr); }

int hrtimers_prepare_cpu(unsigned int cpu)
{
	struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);

	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		struct hrtimer_clock_base *clock_b = &cpu_base->clock_base[i];
		clock_b->cpu_base = cpu_base;
		clock_b->index = (unsigned int)i;
		clock_b->clockid = base_clockid[i];
		clock_b->get_time = base_get_time[i];
		clock_b->seq.sequence = 0;
		timerqueue_init_head(&clock_b->active);
	}
	cpu_base->cpu = cpu;
	cpu_base->lock = (raw_spinlock_t)__RAW_SPIN_LOCK_UNLOCKED(cpu_base->lock);
	cpu_base->csd = (call_single_data_t)CSD_INIT(retrigger_next_event, nullptr);
	return 0;
}

int hrtimers_cpu_starting(unsigned int)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);

	cpu_base->active_bases = 0;
	cpu_base->hres_active = 0;
	cpu_base->hang_detected = 0;
	cpu_base->next_timer = nullptr;
	cpu_base->softirq_next_timer = nullptr;
	cpu_base->expires_next = KTIME_MAX;
	cpu_base->softirq_expires_next = KTIME_MAX;
	cpu_base->online = 1;
	return 0;
}

int hrtimers_cpu_dying(unsigned int) __no_lock_analysis
{
	struct hrtimer_cpu_base *old_base = this_cpu_ptr(&hrtimer_bases);
	int ncpu = (int)cpumask_any_and(cpu_active_mask, housekeeping_cpumask(HK_TYPE_TIMER));
	struct hrtimer_cpu_base *new_base = &per_cpu(hrtimer_bases, (unsigned int)ncpu);

	raw_spin_lock(&old_base->lock);
	raw_spin_lock_nested(&new_base->lock, 1);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		struct hrtimer_clock_base *from = &old_base->clock_base[i];
		struct hrtimer_clock_base *to = &new_base->clock_base[i];
		struct timerqueue_node *node;
		while ((node = timerqueue_getnext(&from->active))) {
			struct hrtimer *timer = container_of(node, struct hrtimer, node);
			BUG_ON(hrtimer_callback_running(timer));
			// Kept enqueued throughout: never seen inactive while it moves.
			__remove_hrtimer(timer, from, HRTIMER_STATE_ENQUEUED, 0);
			__atomic_store_n(&timer->base, to, __ATOMIC_RELEASE);
			enqueue_hrtimer(timer, to, HRTIMER_MODE_ABS);
		}
	}
	// The target's first timer may have changed.
	smp_call_function_single(ncpu, retrigger_next_event, nullptr, 0);
	raw_spin_unlock(&new_base->lock);
	old_base->online = 0;
	raw_spin_unlock(&old_base->lock);
	return 0;
}

void hrtimers_init(void)
{
	hrtimers_prepare_cpu(smp_processor_id());
	hrtimers_cpu_starting(smp_processor_id());
	open_softirq(HRTIMER_SOFTIRQ, hrtimer_run_softirq);
}

int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, const enum hrtimer_mode mode,
				   int clock_id)
{
	struct hrtimer_sleeper t;

	if (!expires) {
		schedule();
		return -EINTR;
	}
	// Nothing to wait for: no timer, no reschedule.
	if (!*expires) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	hrtimer_init_sleeper(&t, clock_id, mode);
	if ((u64)KTIME_MAX - (u64)*expires < delta)
		delta = (u64)KTIME_MAX - (u64)*expires;
	hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
	hrtimer_sleeper_start_expires(&t, mode);
	if (likely(!sleeper_fired(&t)))
		schedule();
	hrtimer_cancel(&t.timer);
	__set_current_state(TASK_RUNNING);
	return sleeper_fired(&t) ? 0 : -EINTR;
}

int schedule_hrtimeout_range(ktime_t *expires, u64 delta, const enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range(expires, 0, mode);
}

long hrtimer_nanosleep_restart(struct restart_block *restart)
{
	struct hrtimer_sleeper t;

	hrtimer_init_sleeper(&t, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
	// Both expiries are the stored hard one: a restarted sleep gets no new slack.
	hrtimer_set_expires(&t.timer, (ktime_t)restart->nanosleep.expires);
	return do_nanosleep(&t, HRTIMER_MODE_ABS);
}

long hrtimer_nanosleep(ktime_t rqtp, const enum hrtimer_mode mode, const int clockid)
{
	struct hrtimer_sleeper t;

	hrtimer_init_sleeper(&t, clockid, mode);
	hrtimer_set_expires_range_ns(&t.timer, rqtp, get_current()->timer_slack_ns);
	long ret = do_nanosleep(&t, mode);
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;
	// An absolute sleep simply runs again with the same end.
	if (mode == HRTIMER_MODE_ABS)
		return -ERESTARTNOHAND;

	struct restart_block *restart = &get_current()->restart_block;
	restart->nanosleep.clockid = t.timer.base->clockid;
	restart->nanosleep.expires = (u64)hrtimer_get_expires(&t.timer);
	set_restart_fn(restart, hrtimer_nanosleep_restart);
	return ret;
}

SYSCALL_DEFINE2(nanosleep, struct __kernel_timespec *, rqtp, struct __kernel_timespec *, rmtp)
{
	struct timespec64 tu;

	if (get_timespec64(&tu, user_ptr<const struct __kernel_timespec>((unsigned long)rqtp)))
		return -EFAULT;
	if (!timespec64_valid(&tu))
		return -EINVAL;

	struct restart_block *restart = &get_current()->restart_block;
	restart->fn = do_no_restart_syscall;
	restart->nanosleep.type = rmtp ? TT_NATIVE : TT_NONE;
	restart->nanosleep.rmtp = (void *)rmtp;
	return hrtimer_nanosleep(timespec64_to_ktime(tu), HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

} // extern "C"

namespace {

int setup_hrtimer_hres(char *str)
{
	return !kstrtobool(str, &hrtimer_hres_enabled);
}
__setup("highres=", setup_hrtimer_hres);

} // namespace
