// The timer wheel: low-resolution timers in three wheels (bases) per processor, each of
// 9 levels of 64 buckets whose granularity grows 8-fold per level, so that arming and
// cancelling take constant time and far timers are never moved between levels. Expired
// timers run in the timer softirq. On top sit the sleeping helpers and the rounding of
// expiries to whole seconds.
#include <orvex/bitmap.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/find.h>
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/ktime.h>
#include <orvex/mutex.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <asm/irqflags.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>
#include "timer_internal.h"
#include <orvex/workqueue.h>

// The sleeping functions sit with the scheduler's: a wait channel names their caller.
#define __sched __section(".sched.text")


extern "C" {
void preempt_count_set(int pc);
void schedule(void);
int wake_up_process(struct task_struct *p);
void account_process_tick(struct task_struct *p, int user_tick);
void sched_tick(void);
void wake_up_nohz_cpu(int cpu);
void rcu_sched_clock_irq(int user);
void irq_work_tick(void);
void run_posix_cpu_timers(void);
void posix_cputimers_init_work(void);
void hrtimer_run_queues(void);
u64 hrtimer_get_next_event(void);
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, int mode);
u64 tmigr_cpu_deactivate(u64 nextexp);
u64 tmigr_cpu_new_timer(u64 nextexp);
u64 tmigr_quick_check(u64 nextevt);
void tmigr_cpu_activate(void);
bool tmigr_requires_handle_remote(void);
void tmigr_handle_remote(void);
extern unsigned long tick_nohz_active;
}

namespace {

constexpr unsigned int HRTIMER_MODE_ABS = 0;

// Options of __mod_timer.
constexpr unsigned int MOD_TIMER_PENDING_ONLY = 0x01;
constexpr unsigned int MOD_TIMER_REDUCE = 0x02;
constexpr unsigned int MOD_TIMER_NOTPENDING = 0x04;

constexpr unsigned int LVL_CLK_SHIFT = 3;
constexpr unsigned long LVL_CLK_DIV = 1UL << LVL_CLK_SHIFT;
constexpr unsigned long LVL_CLK_MASK = LVL_CLK_DIV - 1;
constexpr unsigned int LVL_SHIFT(unsigned int n) { return n * LVL_CLK_SHIFT; }
constexpr unsigned long LVL_GRAN(unsigned int n) { return 1UL << LVL_SHIFT(n); }
constexpr unsigned long LVL_MASK = LVL_SIZE - 1;
constexpr unsigned int LVL_OFFS(unsigned int n) { return n * LVL_SIZE; }
// The first distance of level n: 63 buckets of the level below.
constexpr unsigned long LVL_START(unsigned int n)
{
	return (LVL_SIZE - 1) << ((n - 1) * LVL_CLK_SHIFT);
}
constexpr unsigned long WHEEL_TIMEOUT_CUTOFF = LVL_START(LVL_DEPTH);
constexpr unsigned long WHEEL_TIMEOUT_MAX = WHEEL_TIMEOUT_CUTOFF - LVL_GRAN(LVL_DEPTH - 1);
static_assert(WHEEL_TIMEOUT_CUTOFF == 0x3F000000 && WHEEL_TIMEOUT_MAX == 0x3E000000);

DEFINE_PER_CPU(struct timer_base[NR_BASES], timer_bases);
DEFINE_MUTEX(timer_keys_mutex);

void timer_update_keys(struct work_struct *work);
DECLARE_WORK(timer_update_work, timer_update_keys);

struct process_timer {
	struct timer_list timer;
	struct task_struct *task;
};

unsigned int timer_get_idx(const struct timer_list *timer)
{
	return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT;
}

void timer_set_idx(struct timer_list *timer, unsigned int idx)
{
	timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

unsigned int calc_index(unsigned long expires, unsigned int lvl, unsigned long *bucket_expiry)
{
	// Rounded up: a timer never fires before its expiry.
	expires = (expires >> LVL_SHIFT(lvl)) + 1;
	*bucket_expiry = expires << LVL_SHIFT(lvl);
	return LVL_OFFS(lvl) + (unsigned int)(expires & LVL_MASK);
}

struct timer_base *get_timer_cpu_base(u32 tflags, unsigned int cpu)
{
	int index = tflags & TIMER_PINNED ? BASE_LOCAL : BASE_GLOBAL;

	if (tflags & TIMER_DEFERRABLE)
		index = BASE_DEF;
	return &per_cpu(timer_bases, cpu)[index];
}

struct timer_base *get_timer_this_cpu_base(u32 tflags)
{
	return get_timer_cpu_base(tflags, (unsigned int)smp_processor_id());
}

struct timer_base *get_timer_base(u32 tflags)
{
	return get_timer_cpu_base(tflags, tflags & TIMER_CPUMASK);
}

void __forward_timer_base(struct timer_base *base, unsigned long jnow)
{
	// An idle base's clock may lag behind; it never moves backwards.
	if (!time_before(base->clk, jnow))
		return;
	if (time_after(base->next_expiry, jnow)) {
		base->clk = jnow;
	} else {
		if (WARN_ON_ONCE(time_before(base->next_expiry, base->clk)))
			return;
		base->clk = base->next_expiry;
	}
}

void forward_timer_base(struct timer_base *base)
{
	__forward_timer_base(base, __atomic_load_n(&jiffies, __ATOMIC_RELAXED));
}

void trigger_dyntick_cpu(struct timer_base *base, struct timer_list *timer)
{
	if (!__atomic_load_n(&timers_nohz_active, __ATOMIC_RELAXED) ||
	    (timer->flags & TIMER_DEFERRABLE))
		return;
	// A new first timer on an idle base: its processor must re-evaluate its sleep.
	if (base->is_idle) {
		WARN_ON_ONCE(!(timer->flags & TIMER_PINNED));
		wake_up_nohz_cpu((int)base->cpu);
	}
}

void enqueue_timer(struct timer_base *base, struct timer_list *timer, unsigned int idx,
		   unsigned long bucket_expiry)
{
	hlist_add_head(&timer->entry, base->vectors + idx);
	__set_bit(idx, base->pending_map);
	timer_set_idx(timer, idx);
	if (time_before(bucket_expiry, base->next_expiry)) {
		__atomic_store_n(&base->next_expiry, bucket_expiry, __ATOMIC_RELAXED);
		base->timers_pending = true;
		base->next_expiry_recalc = false;
		trigger_dyntick_cpu(base, timer);
	}
}

void internal_add_timer(struct timer_base *base, struct timer_list *timer)
{
	unsigned long bucket_expiry;
	unsigned int idx = calc_wheel_index(timer->expires, base->clk, &bucket_expiry);

	enqueue_timer(base, timer, idx, bucket_expiry);
}

void detach_timer(struct timer_list *timer, bool clear_pending)
{
	struct hlist_node *entry = &timer->entry;

	__hlist_del(entry);
	if (clear_pending)
		entry->pprev = nullptr;
	entry->next = (struct hlist_node *)LIST_POISON2;
}

int detach_if_pending(struct timer_list *timer, struct timer_base *base, bool clear_pending)
{
	unsigned int idx = timer_get_idx(timer);

	if (!timer_pending(timer))
		return 0;
	if (hlist_is_singular_node(&timer->entry, base->vectors + idx)) {
		__clear_bit(idx, base->pending_map);
		base->next_expiry_recalc = true;
	}
	detach_timer(timer, clear_pending);
	return 1;
}

__no_lock_analysis struct timer_base *lock_timer_base(struct timer_list *timer, unsigned long *flags)
{
	for (;;) {
		u32 tf = __atomic_load_n(&timer->flags, __ATOMIC_RELAXED);

		if (!(tf & TIMER_MIGRATING)) {
			struct timer_base *base = get_timer_base(tf);
			raw_spin_lock_irqsave(&base->lock, *flags);
			if (timer->flags == tf)
				return base;
			raw_spin_unlock_irqrestore(&base->lock, *flags);
		}
		cpu_relax();
	}
}

__no_lock_analysis int __mod_timer(struct timer_list *timer, unsigned long expires, unsigned int options)
{
	unsigned long clk = 0, flags, bucket_expiry = 0;
	struct timer_base *base, *new_base;
	unsigned int idx = UINT_MAX;
	int ret = 0;

	if (!(options & MOD_TIMER_NOTPENDING) && timer_pending(timer)) {
		// Re-arming to the same expiry takes no lock at all.
		long diff = (long)(timer->expires - expires);
		if (!diff)
			return 1;
		if ((options & MOD_TIMER_REDUCE) && diff <= 0)
			return 1;

		base = lock_timer_base(timer, &flags);
		if (!timer->function)
			goto out_unlock;
		forward_timer_base(base);
		if (timer_pending(timer) && (options & MOD_TIMER_REDUCE) &&
		    time_before_eq(timer->expires, expires)) {
			ret = 1;
			goto out_unlock;
		}
		clk = base->clk;
		idx = calc_wheel_index(expires, clk, &bucket_expiry);
		// The same bucket: only the expiry changes.
		if (idx == timer_get_idx(timer)) {
			if (!(options & MOD_TIMER_REDUCE) || time_after(timer->expires, expires))
				timer->expires = expires;
			ret = 1;
			goto out_unlock;
		}
	} else {
		base = lock_timer_base(timer, &flags);
		if (!timer->function)
			goto out_unlock;
		forward_timer_base(base);
	}

	ret = detach_if_pending(timer, base, false);
	if (!ret && (options & MOD_TIMER_PENDING_ONLY))
		goto out_unlock;

	new_base = get_timer_this_cpu_base(timer->flags);
	// A running callback keeps its timer on its base, so that it never runs twice at once.
	if (base != new_base && base->running_timer != timer) {
		__atomic_store_n(&timer->flags, timer->flags | TIMER_MIGRATING, __ATOMIC_RELAXED);
		raw_spin_unlock(&base->lock);
		base = new_base;
		raw_spin_lock(&base->lock);
		__atomic_store_n(&timer->flags, (timer->flags & ~TIMER_BASEMASK) | base->cpu,
				 __ATOMIC_RELAXED);
		forward_timer_base(base);
	}

	timer->expires = expires;
	if (idx != UINT_MAX && clk == base->clk)
		enqueue_timer(base, timer, idx, bucket_expiry);
	else
		internal_add_timer(base, timer);
out_unlock:
	raw_spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

__no_lock_analysis int __try_to_del_timer_sync(struct timer_list *timer, bool shutdown)
{
	struct timer_base *base;
	unsigned long flags;
	int ret = -1;

	base = lock_timer_base(timer, &flags);
	if (base->running_timer != timer) {
		ret = detach_if_pending(timer, base, true);
		if (shutdown)
			timer->function = nullptr;
	}
	raw_spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

__no_lock_analysis int __timer_delete(struct timer_list *timer, bool shutdown)
{
	struct timer_base *base;
	unsigned long flags;
	int ret = 0;

	if (timer_pending(timer) || shutdown) {
		base = lock_timer_base(timer, &flags);
		ret = detach_if_pending(timer, base, true);
		if (shutdown)
			timer->function = nullptr;
		raw_spin_unlock_irqrestore(&base->lock, flags);
	}
	return ret;
}

// Whether the timer's callback runs on this processor right now: the caller interrupted
// it (or is it), so waiting for it could never end.
bool timer_running_here(struct timer_list *timer)
{
	struct timer_base *base = get_timer_base(__atomic_load_n(&timer->flags, __ATOMIC_RELAXED));

	return base->cpu == (unsigned int)smp_processor_id() &&
	       __atomic_load_n(&base->running_timer, __ATOMIC_RELAXED) == timer;
}

int __timer_delete_sync(struct timer_list *timer, bool shutdown)
{
	int ret;

	WARN_ON(in_hardirq() && !(timer->flags & TIMER_IRQSAFE));
	for (;;) {
		ret = __try_to_del_timer_sync(timer, shutdown);
		if (ret >= 0)
			return ret;
		if (timer_running_here(timer)) {
			WARN_ONCE(1, "timer: waiting for a callback running on this CPU\n");
			return __timer_delete(timer, shutdown);
		}
		cpu_relax();
	}
}

int next_pending_bucket(struct timer_base *base, unsigned int offset, unsigned int clk)
{
	unsigned int pos, start = offset + clk;
	unsigned int end = offset + LVL_SIZE;

	pos = (unsigned int)find_next_bit(base->pending_map, end, start);
	if (pos < end)
		return (int)(pos - start);
	pos = (unsigned int)find_next_bit(base->pending_map, start, offset);
	return pos < start ? (int)(pos + LVL_SIZE - start) : -1;
}

void call_timer_fn(struct timer_list *timer, void (*fn)(struct timer_list *))
{
	int count = preempt_count();

	fn(timer);
	if (count != preempt_count()) {
		printk_once(KERN_WARNING "timer: %pS preempt leak: %08x -> %08x\n", (void *)fn,
			    count, preempt_count());
		// Repaired, keeping the current need-reschedule bit.
		preempt_count_set((int)(((unsigned int)count & ~PREEMPT_NEED_RESCHED) |
					((unsigned int)preempt_count() & PREEMPT_NEED_RESCHED)));
	}
}

__no_lock_analysis void expire_timers(struct timer_base *base, struct hlist_head *head)
{
	while (!hlist_empty(head)) {
		struct timer_list *timer = hlist_entry(head->first, struct timer_list, entry);

		base->running_timer = timer;
		detach_timer(timer, true);
		void (*fn)(struct timer_list *) = timer->function;
		if (WARN_ON_ONCE(!fn)) {
			base->running_timer = nullptr;
			continue;
		}
		if (timer->flags & TIMER_IRQSAFE) {
			raw_spin_unlock(&base->lock);
			call_timer_fn(timer, fn);
			raw_spin_lock(&base->lock);
		} else {
			raw_spin_unlock_irq(&base->lock);
			call_timer_fn(timer, fn);
			raw_spin_lock_irq(&base->lock);
		}
		base->running_timer = nullptr;
	}
}

int collect_expired_timers(struct timer_base *base, struct hlist_head *heads)
{
	unsigned long clk = base->clk = base->next_expiry;
	int levels = 0;

	for (unsigned int i = 0; i < LVL_DEPTH; i++) {
		unsigned int idx = (unsigned int)(clk & LVL_MASK) + i * LVL_SIZE;

		if (__test_and_clear_bit(idx, base->pending_map)) {
			hlist_move_list(base->vectors + idx, heads++);
			levels++;
		}
		// A coarser level is due only when this level's clock wrapped.
		if (clk & LVL_CLK_MASK)
			break;
		clk >>= LVL_CLK_SHIFT;
	}
	return levels;
}

void __run_timers(struct timer_base *base)
{
	struct hlist_head heads[LVL_DEPTH];

	if (base->running_timer)
		return;
	while (time_after_eq(jiffies, base->clk) && time_after_eq(jiffies, base->next_expiry)) {
		int levels = collect_expired_timers(base, heads);

		WARN_ON_ONCE(!levels && !base->next_expiry_recalc && base->timers_pending);
		// One jiffy ahead while callbacks run: a re-arm for now lands in the next one.
		base->clk++;
		timer_recalc_next_expiry(base);
		while (levels--)
			expire_timers(base, heads + levels);
	}
}

void __run_timer_base(struct timer_base *base)
{
	if (time_before(jiffies, __atomic_load_n(&base->next_expiry, __ATOMIC_RELAXED)))
		return;
	raw_spin_lock_irq(&base->lock);
	__run_timers(base);
	raw_spin_unlock_irq(&base->lock);
}

void run_timer_base(int index)
{
	__run_timer_base(this_cpu_ptr(&timer_bases)[0] + index);
}

void run_timer_softirq(void)
{
	run_timer_base(BASE_LOCAL);
	run_timer_base(BASE_GLOBAL);
	run_timer_base(BASE_DEF);
	if (__atomic_load_n(&timers_nohz_active, __ATOMIC_RELAXED))
		tmigr_handle_remote();
}

u64 basem_plus(u64 basem, unsigned long basej, unsigned long next)
{
	return basem + (u64)(next - basej) * TICK_NSEC;
}

unsigned long fetch_next_timer_interrupt(unsigned long basej, u64 basem,
					 struct timer_base *base_local,
					 struct timer_base *base_global, struct timer_events *tevt)
{
	if (base_local->next_expiry_recalc)
		timer_recalc_next_expiry(base_local);
	if (base_global->next_expiry_recalc)
		timer_recalc_next_expiry(base_global);
	if (!base_local->timers_pending)
		base_local->next_expiry = basej + NEXT_TIMER_MAX_DELTA;
	if (!base_global->timers_pending)
		base_global->next_expiry = basej + NEXT_TIMER_MAX_DELTA;

	bool local_first = time_before_eq(base_local->next_expiry, base_global->next_expiry);
	unsigned long nextevt = local_first ? base_local->next_expiry : base_global->next_expiry;

	// Due now: no idle possible.
	if (time_before_eq(nextevt, basej + 1)) {
		if (time_before(nextevt, basej))
			nextevt = basej;
		tevt->local = basem_plus(basem, basej, nextevt);
		if (!local_first)
			tevt->global = tevt->local;
		return nextevt;
	}
	if (!local_first && base_global->timers_pending)
		tevt->global = basem_plus(basem, basej, base_global->next_expiry);
	if (base_local->timers_pending)
		tevt->local = basem_plus(basem, basej, base_local->next_expiry);
	return nextevt;
}

u64 __get_next_timer_interrupt(unsigned long basej, u64 basem, bool *idle)
{
	struct timer_events tevt = { (u64)KTIME_MAX, (u64)KTIME_MAX };
	struct timer_base *base_local, *base_global;
	bool idle_is_possible;

	if (WARN_ON_ONCE(!cpumask_test_cpu((unsigned int)smp_processor_id(), cpu_online_mask))) {
		if (idle)
			*idle = true;
		return (u64)KTIME_MAX;
	}
	base_local = this_cpu_ptr(&timer_bases)[0] + BASE_LOCAL;
	base_global = this_cpu_ptr(&timer_bases)[0] + BASE_GLOBAL;

	raw_spin_lock(&base_local->lock);
	raw_spin_lock_nested(&base_global->lock, 1);

	unsigned long nextevt =
		fetch_next_timer_interrupt(basej, basem, base_local, base_global, &tevt);
	idle_is_possible = time_after(nextevt, basej + 1);
	if (idle_is_possible) {
		u64 tmigr_evt;
		if (base_local->is_idle)
			tmigr_evt = tmigr_cpu_new_timer(tevt.global);
		else if (idle)
			tmigr_evt = tmigr_cpu_deactivate(tevt.global);
		else
			tmigr_evt = tmigr_quick_check(tevt.global);
		if (tmigr_evt < tevt.local) {
			if (tmigr_evt < basem)
				tmigr_evt = basem;
			nextevt = basej + (unsigned long)((tmigr_evt - basem) / TICK_NSEC);
			tevt.local = tmigr_evt;
		}
	}

	__forward_timer_base(base_local, basej);
	__forward_timer_base(base_global, basej);

	if (idle) {
		if (!base_local->is_idle && time_after(nextevt, basej + 1))
			base_local->is_idle = true;
		*idle = base_local->is_idle;
		// Idle was possible but the base stays busy: undo the deactivation.
		if (!*idle && idle_is_possible)
			tmigr_cpu_activate();
	}

	raw_spin_unlock(&base_global->lock);
	raw_spin_unlock(&base_local->lock);

	u64 hrnext = hrtimer_get_next_event();
	if (tevt.local <= hrnext)
		return tevt.local;
	if (hrnext <= basem)
		return basem;
	return (hrnext + TICK_NSEC - 1) / TICK_NSEC * TICK_NSEC;
}

void timer_update_keys(struct work_struct *)
{
	mutex_lock(&timer_keys_mutex);
	__atomic_store_n(&timers_migration_enabled, sysctl_timer_migration && tick_nohz_active,
			 __ATOMIC_RELAXED);
	__atomic_store_n(&timers_nohz_active, true, __ATOMIC_RELAXED);
	mutex_unlock(&timer_keys_mutex);
}

void process_timeout(struct timer_list *t)
{
	struct process_timer *timeout = container_of(t, struct process_timer, timer);

	wake_up_process(timeout->task);
}

unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
	unsigned long original = j;
	unsigned long skew = 3UL * (unsigned long)cpu;

	// Processors skewed by 3 jiffies each, so that they do not all fire at once.
	j += skew;
	unsigned long rem = j % HZ;
	if (rem < HZ / 4 && !force_up)
		j = j - rem;
	else
		j = j - rem + HZ;
	j -= skew;
	return time_is_after_jiffies(j) ? j : original;
}

} // namespace

extern "C" {

int sysctl_timer_migration = 1;
bool timers_nohz_active;
bool timers_migration_enabled;

unsigned int calc_wheel_index(unsigned long expires, unsigned long clk,
			      unsigned long *bucket_expiry)
{
	unsigned long delta = expires - clk;
	unsigned int lvl;

	if ((long)delta < 0) {
		// Already past: the bucket of the base's clock.
		*bucket_expiry = clk;
		return (unsigned int)(clk & LVL_MASK);
	}
	if (delta >= WHEEL_TIMEOUT_CUTOFF) {
		expires = clk + WHEEL_TIMEOUT_MAX;
		return calc_index(expires, LVL_DEPTH - 1, bucket_expiry);
	}
	for (lvl = 0; lvl < LVL_DEPTH - 1; lvl++)
		if (delta < LVL_START(lvl + 1))
			break;
	return calc_index(expires, lvl, bucket_expiry);
}

void timer_recalc_next_expiry(struct timer_base *base)
{
	unsigned long clk, next, adj;
	unsigned int lvl, offset = 0;

	next = base->clk + NEXT_TIMER_MAX_DELTA;
	clk = base->clk;
	for (lvl = 0; lvl < LVL_DEPTH; lvl++, offset += LVL_SIZE) {
		int pos = next_pending_bucket(base, offset, (unsigned int)(clk & LVL_MASK));
		unsigned long lvl_clk = clk & LVL_CLK_MASK;

		if (pos >= 0) {
			unsigned long tmp = clk + (unsigned long)pos;

			tmp <<= LVL_SHIFT(lvl);
			if (time_before(tmp, next))
				next = tmp;
			// Found before this level's clock wraps: no coarser level can be earlier.
			if ((unsigned long)pos <= ((LVL_CLK_DIV - lvl_clk) & LVL_CLK_MASK))
				break;
		}
		adj = lvl_clk ? 1 : 0;
		clk >>= LVL_CLK_SHIFT;
		clk += adj;
	}
	__atomic_store_n(&base->next_expiry, next, __ATOMIC_RELAXED);
	base->next_expiry_recalc = false;
	base->timers_pending = !(next == base->clk + NEXT_TIMER_MAX_DELTA);
}

struct timer_base *timer_get_base(unsigned int cpu, int index)
{
	return &per_cpu(timer_bases, cpu)[index];
}

void timer_run_base(struct timer_base *base)
{
	__run_timer_base(base);
}

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *),
		    unsigned int flags, const char *, void *)
{
	if (WARN_ON_ONCE(flags & ~TIMER_INIT_FLAGS))
		flags &= TIMER_INIT_FLAGS;
	timer->entry.pprev = nullptr;
	timer->function = func;
	timer->flags = flags | (u32)smp_processor_id();
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, 0);
}

int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, MOD_TIMER_PENDING_ONLY);
}

int timer_reduce(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, MOD_TIMER_REDUCE);
}

void add_timer(struct timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	__mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_local(struct timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	timer->flags |= TIMER_PINNED;
	__mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_global(struct timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	timer->flags &= ~TIMER_PINNED;
	__mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

__no_lock_analysis void add_timer_on(struct timer_list *timer, int cpu)
{
	struct timer_base *new_base, *base;
	unsigned long flags;

	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	timer->flags |= TIMER_PINNED;
	new_base = get_timer_cpu_base(timer->flags, (unsigned int)cpu);

	base = lock_timer_base(timer, &flags);
	if (!timer->function)
		goto out_unlock;
	if (base != new_base) {
		__atomic_store_n(&timer->flags, timer->flags | TIMER_MIGRATING, __ATOMIC_RELAXED);
		raw_spin_unlock(&base->lock);
		base = new_base;
		raw_spin_lock(&base->lock);
		__atomic_store_n(&timer->flags, (timer->flags & ~TIMER_BASEMASK) | (u32)cpu,
				 __ATOMIC_RELAXED);
	}
	forward_timer_base(base);
	internal_add_timer(base, timer);
out_unlock:
	raw_spin_unlock_irqrestore(&base->lock, flags);
}

int timer_delete(struct timer_list *timer)
{
	return __timer_delete(timer, false);
}

int timer_shutdown(struct timer_list *timer)
{
	return __timer_delete(timer, true);
}

int try_to_del_timer_sync(struct timer_list *timer)
{
	return __try_to_del_timer_sync(timer, false);
}

int timer_delete_sync(struct timer_list *timer)
{
	return __timer_delete_sync(timer, false);
}

int timer_shutdown_sync(struct timer_list *timer)
{
	return __timer_delete_sync(timer, true);
}

void update_process_times(int user_tick)
{
	struct task_struct *p = get_current();

	account_process_tick(p, user_tick);
	hrtimer_run_queues();

	struct timer_base *bases = this_cpu_ptr(&timer_bases)[0];
	unsigned long now = jiffies;
	if (time_after_eq(now, __atomic_load_n(&bases[BASE_LOCAL].next_expiry, __ATOMIC_RELAXED)) ||
	    time_after_eq(now, __atomic_load_n(&bases[BASE_GLOBAL].next_expiry, __ATOMIC_RELAXED)) ||
	    time_after_eq(now, __atomic_load_n(&bases[BASE_DEF].next_expiry, __ATOMIC_RELAXED)) ||
	    tmigr_requires_handle_remote())
		raise_softirq(TIMER_SOFTIRQ);

	rcu_sched_clock_irq(user_tick);
	if (in_hardirq())
		irq_work_tick();
	sched_tick();
	run_posix_cpu_timers();
}

u64 get_next_timer_interrupt(unsigned long basej, u64 basem)
{
	return __get_next_timer_interrupt(basej, basem, nullptr);
}

u64 timer_base_try_to_set_idle(unsigned long basej, u64 basem, bool *idle)
{
	if (*idle)
		return (u64)KTIME_MAX;
	return __get_next_timer_interrupt(basej, basem, idle);
}

void timer_clear_idle(void)
{
	__atomic_store_n(&(this_cpu_ptr(&timer_bases)[0] + BASE_LOCAL)->is_idle, false,
			 __ATOMIC_RELAXED);
	tmigr_cpu_activate();
}

void timers_update_nohz(void)
{
	queue_work_on((int)WORK_CPU_UNBOUND, system_wq, &timer_update_work);
}

__no_lock_analysis void timer_lock_remote_bases(unsigned int cpu)
{
	raw_spin_lock(&per_cpu(timer_bases, cpu)[BASE_LOCAL].lock);
	raw_spin_lock_nested(&per_cpu(timer_bases, cpu)[BASE_GLOBAL].lock, 1);
}

__no_lock_analysis void timer_unlock_remote_bases(unsigned int cpu)
{
	raw_spin_unlock(&per_cpu(timer_bases, cpu)[BASE_GLOBAL].lock);
	raw_spin_unlock(&per_cpu(timer_bases, cpu)[BASE_LOCAL].lock);
}

unsigned long fetch_next_timer_interrupt_remote(unsigned long basej, u64 basem,
						struct timer_events *tevt, unsigned int cpu)
{
	tevt->local = tevt->global = (u64)KTIME_MAX;
	return fetch_next_timer_interrupt(basej, basem, &per_cpu(timer_bases, cpu)[BASE_LOCAL],
					  &per_cpu(timer_bases, cpu)[BASE_GLOBAL], tevt);
}

void timer_expire_remote(unsigned int cpu)
{
	__run_timer_base(&per_cpu(timer_bases, cpu)[BASE_GLOBAL]);
}

bool timer_base_is_idle(void)
{
	return (this_cpu_ptr(&timer_bases)[0] + BASE_LOCAL)->is_idle;
}

int timers_prepare_cpu(unsigned int cpu)
{
	for (int b = 0; b < NR_BASES; b++) {
		struct timer_base *base = &per_cpu(timer_bases, cpu)[b];

		base->clk = jiffies;
		base->next_expiry = base->clk + NEXT_TIMER_MAX_DELTA;
		base->next_expiry_recalc = false;
		base->timers_pending = false;
		base->is_idle = false;
	}
	return 0;
}

int timers_dead_cpu(unsigned int cpu)
{
	for (int b = 0; b < NR_BASES; b++) {
		struct timer_base *old_base = &per_cpu(timer_bases, cpu)[b];
		struct timer_base *new_base = this_cpu_ptr(&timer_bases)[0] + b;

		raw_spin_lock_irq(&new_base->lock);
		raw_spin_lock_nested(&old_base->lock, 1);
		forward_timer_base(new_base);
		WARN_ON_ONCE(old_base->running_timer);
		old_base->running_timer = nullptr;
		for (unsigned int i = 0; i < WHEEL_SIZE; i++) {
			struct hlist_head *head = old_base->vectors + i;
			while (!hlist_empty(head)) {
				struct timer_list *timer =
					hlist_entry(head->first, struct timer_list, entry);
				detach_timer(timer, false);
				timer->flags = (timer->flags & ~TIMER_BASEMASK) | new_base->cpu;
				internal_add_timer(new_base, timer);
			}
		}
		raw_spin_unlock(&old_base->lock);
		raw_spin_unlock_irq(&new_base->lock);
	}
	return 0;
}

void init_timers(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		for (int b = 0; b < NR_BASES; b++) {
			struct timer_base *base = &per_cpu(timer_bases, cpu)[b];

			base->cpu = cpu;
			raw_spin_lock_init(&base->lock);
			base->clk = jiffies;
			base->next_expiry = base->clk + NEXT_TIMER_MAX_DELTA;
		}
	}
	posix_cputimers_init_work();
	open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

unsigned long __round_jiffies(unsigned long j, int cpu)
{
	return round_jiffies_common(j, cpu, false);
}

unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;

	return round_jiffies_common(j + j0, cpu, false) - j0;
}

unsigned long round_jiffies(unsigned long j)
{
	return round_jiffies_common(j, smp_processor_id(), false);
}

unsigned long round_jiffies_relative(unsigned long j)
{
	return __round_jiffies_relative(j, smp_processor_id());
}

unsigned long __round_jiffies_up(unsigned long j, int cpu)
{
	return round_jiffies_common(j, cpu, true);
}

unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;

	return round_jiffies_common(j + j0, cpu, true) - j0;
}

unsigned long round_jiffies_up(unsigned long j)
{
	return round_jiffies_common(j, smp_processor_id(), true);
}

unsigned long round_jiffies_up_relative(unsigned long j)
{
	return __round_jiffies_up_relative(j, smp_processor_id());
}

long __sched schedule_timeout(long timeout)
{
	struct process_timer timer;
	unsigned long expire;

	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
		dump_stack();
		set_current_state(TASK_RUNNING);
		return 0;
	}

	expire = (unsigned long)timeout + jiffies;
	timer.task = get_current();
	timer_setup(&timer.timer, process_timeout, 0);
	timer.timer.expires = expire;
	__mod_timer(&timer.timer, expire, MOD_TIMER_NOTPENDING);
	schedule();
	timer_delete_sync(&timer.timer);

	timeout = (long)(expire - jiffies);
	return timeout < 0 ? 0 : timeout;
}

long __sched schedule_timeout_interruptible(long timeout)
{
	set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long __sched schedule_timeout_killable(long timeout)
{
	set_current_state(TASK_KILLABLE);
	return schedule_timeout(timeout);
}

long __sched schedule_timeout_uninterruptible(long timeout)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long __sched schedule_timeout_idle(long timeout)
{
	set_current_state(TASK_IDLE);
	return schedule_timeout(timeout);
}

void msleep(unsigned int msecs)
{
	unsigned long timeout = __msecs_to_jiffies(msecs);

	while (timeout)
		timeout = (unsigned long)schedule_timeout_uninterruptible((long)timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	unsigned long timeout = __msecs_to_jiffies(msecs);

	while (timeout && !signal_pending(get_current()))
		timeout = (unsigned long)schedule_timeout_interruptible((long)timeout);
	return jiffies_to_msecs(timeout);
}

void usleep_range_state(unsigned long min, unsigned long max, unsigned int state)
{
	ktime_t exp = ktime_get() + (ktime_t)(min * NSEC_PER_USEC);
	u64 delta = (u64)(max - min) * NSEC_PER_USEC;

	// An early wake-up goes back to sleep until the whole time passed.
	for (;;) {
		set_current_state(state);
		if (!schedule_hrtimeout_range(&exp, delta, HRTIMER_MODE_ABS))
			break;
	}
}

} // extern "C"
