// The clock-source registry: conversion factors from each counter's frequency, the choice
// of the current clock source (best rating, or the user's override), the watchdog that
// compares counters needing verification against a trusted one, unbinding, and the timing
// of suspend through a counter that keeps running while the system sleeps.
#define pr_fmt(fmt) "clocksource: " fmt
#define MODULE_PARAM_PREFIX "clocksource."
#include <orvex/bug.h>
#include <orvex/clocksource.h>
#include <orvex/cpumask.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/moduleparam.h>
#include <orvex/ktime.h>
#include <orvex/mutex.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/start_kernel.h>
#include <orvex/string.h>
#include <orvex/timer.h>
#include <asm/irqflags.h>
#include <orvex/preempt.h>
#include "tick_internal.h"
#include <orvex/workqueue.h>

struct module;
struct task_struct;

extern "C" {
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char namefmt[], ...);
int wake_up_process(struct task_struct *p);
void clocksource_arch_init(struct clocksource *cs);
bool try_module_get(struct module *mod);
void module_put(struct module *mod);
int smp_call_function_single(int cpu, void (*func)(void *), void *info, int wait);
}

namespace {

constexpr unsigned long WATCHDOG_INTERVAL = HZ >> 1;		     // 125 ticks
constexpr s64 WATCHDOG_INTERVAL_MAX_NS = 2 * WATCHDOG_INTERVAL * TICK_NSEC; // 1 s
constexpr unsigned long WATCHDOG_SKIP_JIFFIES = 300 * HZ;
constexpr u32 WATCHDOG_MAX_SKEW = 50 * NSEC_PER_USEC;
constexpr u32 MIN_UNCERTAINTY_MARGIN = 2 * 2 * WATCHDOG_MAX_SKEW;	     // 200,000 ns
constexpr u32 DEFAULT_UNCERTAINTY_MARGIN = NSEC_PER_SEC / 32;
constexpr size_t CS_NAME_LEN = 32;
constexpr u32 MAX_CONVERSION_SEC = 600;

enum wd_read_status {
	WD_READ_SUCCESS = 0,
	WD_READ_UNSTABLE = 1,
	WD_READ_SKIP = 2,
};

LIST_HEAD(clocksource_list);
LIST_HEAD(watchdog_list);
DEFINE_MUTEX(clocksource_mutex);
DEFINE_SPINLOCK(watchdog_lock);
struct clocksource *watchdog;
struct clocksource *suspend_clocksource;
u64 suspend_start;
char override_name[CS_NAME_LEN];
int finished_booting;
int watchdog_running;
int watchdog_reset_pending; // atomic
s64 watchdog_max_interval;
struct timer_list watchdog_timer;
int verify_n_cpus = 8;
struct cpumask cpus_chosen;
struct cpumask cpus_ahead;
struct cpumask cpus_behind;
u64 csnow_mid;

void clocksource_watchdog_work(struct work_struct *work);
DECLARE_WORK(watchdog_work, clocksource_watchdog_work);

// A driver's clock source starts zeroed: links never set count as not listed.
bool on_list(const struct list_head *link)
{
	return link->next && !list_empty(link);
}

void clocksource_enqueue(struct clocksource *cs)
{
	struct list_head *entry = &clocksource_list;
	struct clocksource *tmp;

	// After every entry of equal or higher rating.
	list_for_each_entry(tmp, &clocksource_list, list) {
		if (tmp->rating < cs->rating)
			break;
		entry = &tmp->list;
	}
	list_add(&cs->list, entry);
}

void clocksource_dequeue_watchdog(struct clocksource *cs);

void clocksource_watchdog(struct timer_list *unused);

void clocksource_start_watchdog(void)
{
	if (watchdog_running || !watchdog || list_empty(&watchdog_list))
		return;
	timer_setup(&watchdog_timer, clocksource_watchdog, 0);
	watchdog_timer.expires = jiffies + WATCHDOG_INTERVAL;
	add_timer_on(&watchdog_timer, (int)cpumask_first(cpu_online_mask));
	watchdog_running = 1;
}

void clocksource_stop_watchdog(void)
{
	if (!watchdog_running || (watchdog && !list_empty(&watchdog_list)))
		return;
	timer_delete(&watchdog_timer);
	watchdog_running = 0;
}

void clocksource_reset_watchdog(void)
{
	struct clocksource *cs;

	list_for_each_entry(cs, &watchdog_list, wd_list)
		cs->flags &= ~CS_FLAG_WATCHDOG;
}

void clocksource_resume_watchdog(void)
{
	__atomic_fetch_add(&watchdog_reset_pending, 1, __ATOMIC_SEQ_CST);
}

void __clocksource_unstable(struct clocksource *cs)
{
	cs->flags &= ~(CS_FLAG_VALID_FOR_HRES | CS_FLAG_WATCHDOG);
	cs->flags |= CS_FLAG_UNSTABLE;

	// Not registered yet: rated down at once, the registration sorts it.
	if (!on_list(&cs->list)) {
		cs->rating = 0;
		return;
	}
	if (cs->mark_unstable)
		cs->mark_unstable(cs);
	if (finished_booting)
		queue_work_on(WORK_CPU_UNBOUND, system_wq, &watchdog_work);
}

enum wd_read_status cs_watchdog_read(struct clocksource *cs, u64 *csnow, u64 *wdnow)
{
	int64_t md = watchdog->uncertainty_margin;
	unsigned int nretries = (unsigned int)(fls(num_online_cpus()) - 1) / 2 + 1;
	u64 wd_end, wd_end2, wd_delay = 0, wd_seq_delay = 0;
	unsigned int nretries_max = nretries;
	unsigned int n;

	for (n = 0; n <= nretries_max; n++) {
		unsigned long flags;

		local_irq_save(flags);
		*wdnow = watchdog->read(watchdog);
		*csnow = cs->read(cs);
		wd_end = watchdog->read(watchdog);
		wd_end2 = watchdog->read(watchdog);
		local_irq_restore(flags);

		wd_delay = cycles_to_nsec_safe(watchdog, *wdnow, wd_end);
		if ((s64)wd_delay <= md + cs->uncertainty_margin) {
			if (n > 1 && n >= nretries_max)
				pr_warn("timekeeping watchdog on CPU%d: %s retried %d times before success\n",
					smp_processor_id(), watchdog->name, n);
			return WD_READ_SUCCESS;
		}
		// The watchdog's own read-back is slow: the machine is too disturbed to judge.
		wd_seq_delay = cycles_to_nsec_safe(watchdog, wd_end, wd_end2);
		if ((s64)wd_seq_delay > md) {
			pr_info("timekeeping watchdog on CPU%d: %s wd-wd read-back delay of %lldns\n",
				smp_processor_id(), watchdog->name, (long long)wd_seq_delay);
			pr_info("wd-%s-wd read-back delay of %lldns, clock-skew test skipped!\n",
				cs->name, (long long)wd_delay);
			return WD_READ_SKIP;
		}
	}
	pr_warn("timekeeping watchdog on CPU%d: wd-%s-wd excessive read-back delay of %lldns vs. limit of %ldns, wd-wd read-back delay only %lldns, attempt %d, marking %s unstable\n",
		smp_processor_id(), cs->name, (long long)wd_delay, (long)(md + cs->uncertainty_margin),
		(long long)wd_seq_delay, n, cs->name);
	return WD_READ_UNSTABLE;
}

void clocksource_select_watchdog(bool fallback);
void clocksource_select(void);
void __clocksource_select(bool skipcur);

// One comparison of every watched clock source with the watchdog.
void clocksource_watchdog(struct timer_list *)
{
	u64 csnow, wdnow, cslast, wdlast;
	unsigned long extra_wait = 0;
	struct clocksource *cs;

	spin_lock(&watchdog_lock);
	if (!watchdog_running) {
		spin_unlock(&watchdog_lock);
		return;
	}
	int reset_pending = __atomic_load_n(&watchdog_reset_pending, __ATOMIC_SEQ_CST);

	list_for_each_entry(cs, &watchdog_list, wd_list) {
		if (cs->flags & CS_FLAG_UNSTABLE) {
			if (finished_booting)
				queue_work_on(WORK_CPU_UNBOUND, system_wq, &watchdog_work);
			continue;
		}

		enum wd_read_status read_ret = cs_watchdog_read(cs, &csnow, &wdnow);
		if (read_ret == WD_READ_UNSTABLE) {
			__clocksource_unstable(cs);
			continue;
		}
		if (read_ret == WD_READ_SKIP) {
			clocksource_reset_watchdog();
			extra_wait = WATCHDOG_SKIP_JIFFIES;
			break;
		}

		if (!(cs->flags & CS_FLAG_WATCHDOG) ||
		    __atomic_load_n(&watchdog_reset_pending, __ATOMIC_SEQ_CST)) {
			cs->flags |= CS_FLAG_WATCHDOG;
			cs->wd_last = wdnow;
			cs->cs_last = csnow;
			continue;
		}

		s64 wd_nsec = (s64)cycles_to_nsec_safe(watchdog, cs->wd_last, wdnow);
		s64 cs_nsec = (s64)cycles_to_nsec_safe(cs, cs->cs_last, csnow);
		wdlast = cs->wd_last;
		cslast = cs->cs_last;
		cs->cs_last = csnow;
		cs->wd_last = wdnow;

		if (__atomic_load_n(&watchdog_reset_pending, __ATOMIC_SEQ_CST))
			continue;

		// A delayed timer gives an interval too long to judge.
		s64 interval = max(cs_nsec, wd_nsec);
		if (unlikely(interval > WATCHDOG_INTERVAL_MAX_NS)) {
			if (system_state > SYSTEM_SCHEDULING && interval > 2 * watchdog_max_interval) {
				watchdog_max_interval = interval;
				pr_warn("Long readout interval, skipping watchdog check: cs_nsec: %lld wd_nsec: %lld\n",
					(long long)cs_nsec, (long long)wd_nsec);
			}
			watchdog_timer.expires = jiffies;
			continue;
		}

		u32 md = cs->uncertainty_margin + watchdog->uncertainty_margin;
		s64 skew = cs_nsec - wd_nsec;
		if ((skew < 0 ? -skew : skew) > (s64)md) {
			pr_warn("timekeeping watchdog on CPU%d: Marking clocksource '%s' as unstable because the skew is too large:\n",
				smp_processor_id(), cs->name);
			pr_warn("                      '%s' wd_nsec: %lld wd_now: %llx wd_last: %llx mask: %llx\n",
				watchdog->name, (long long)wd_nsec, (unsigned long long)wdnow,
				(unsigned long long)wdlast, (unsigned long long)watchdog->mask);
			pr_warn("                      '%s' cs_nsec: %lld cs_now: %llx cs_last: %llx mask: %llx\n",
				cs->name, (long long)cs_nsec, (unsigned long long)csnow,
				(unsigned long long)cslast, (unsigned long long)cs->mask);
			pr_warn("                      Clocksource '%s' skewed %lld ns (%lld ms) over watchdog '%s' interval of %lld ns (%lld ms)\n",
				cs->name, (long long)skew, (long long)(skew / NSEC_PER_MSEC),
				watchdog->name, (long long)wd_nsec, (long long)(wd_nsec / NSEC_PER_MSEC));
			if (curr_clocksource == cs)
				pr_warn("                      '%s' is current clocksource.\n", cs->name);
			else if (curr_clocksource)
				pr_warn("                      '%s' (not '%s') is current clocksource.\n",
					curr_clocksource->name, cs->name);
			else
				pr_warn("                      No current clocksource.\n");
			__clocksource_unstable(cs);
			continue;
		}

		if (cs == curr_clocksource && cs->tick_stable)
			cs->tick_stable(cs);

		// A continuous counter checked against a continuous watchdog may serve one-shot mode.
		if (!(cs->flags & CS_FLAG_VALID_FOR_HRES) && (cs->flags & CS_FLAG_CONTINUOUS) &&
		    (watchdog->flags & CS_FLAG_CONTINUOUS)) {
			cs->flags |= CS_FLAG_VALID_FOR_HRES;
			if (finished_booting) {
				if (curr_clocksource == cs) {
					tick_clock_notify();
				} else {
					cs->flags |= CS_FLAG_RESELECT;
					queue_work_on(WORK_CPU_UNBOUND, system_wq, &watchdog_work);
				}
			}
		}
	}

	if (reset_pending)
		__atomic_fetch_sub(&watchdog_reset_pending, 1, __ATOMIC_SEQ_CST);

	// The next pass runs on the next online processor.
	unsigned int next_cpu = cpumask_next(smp_processor_id(), cpu_online_mask);
	if (next_cpu >= nr_cpu_ids)
		next_cpu = cpumask_first(cpu_online_mask);
	if (!timer_pending(&watchdog_timer)) {
		watchdog_timer.expires += WATCHDOG_INTERVAL + extra_wait;
		add_timer_on(&watchdog_timer, (int)next_cpu);
	}
	spin_unlock(&watchdog_lock);
}

void clocksource_enqueue_watchdog(struct clocksource *cs)
{
	INIT_LIST_HEAD(&cs->wd_list);
	if (cs->flags & CS_FLAG_MUST_VERIFY) {
		list_add(&cs->wd_list, &watchdog_list);
		cs->flags &= ~CS_FLAG_WATCHDOG;
	} else if (cs->flags & CS_FLAG_CONTINUOUS) {
		// Trusted as it is: may serve one-shot mode at once.
		cs->flags |= CS_FLAG_VALID_FOR_HRES;
	}
}

void clocksource_select_watchdog(bool fallback)
{
	struct clocksource *cs, *old_wd;
	unsigned long flags;

	spin_lock_irqsave(&watchdog_lock, flags);
	old_wd = watchdog;
	if (fallback)
		watchdog = nullptr;

	list_for_each_entry(cs, &clocksource_list, list) {
		if (cs->flags & CS_FLAG_MUST_VERIFY)
			continue;
		if (fallback && cs == old_wd)
			continue;
		if (!watchdog || cs->rating > watchdog->rating)
			watchdog = cs;
	}
	if (!watchdog)
		watchdog = old_wd;
	if (watchdog != old_wd)
		clocksource_reset_watchdog();
	clocksource_start_watchdog();
	spin_unlock_irqrestore(&watchdog_lock, flags);
}

void clocksource_dequeue_watchdog(struct clocksource *cs)
{
	// Watched: verified, or found unstable and queued for the thread.
	if (cs != watchdog && on_list(&cs->wd_list)) {
		list_del_init(&cs->wd_list);
		clocksource_stop_watchdog();
	}
}

bool clocksource_is_watchdog(struct clocksource *cs)
{
	return cs == watchdog;
}

void clocksource_suspend_select(bool fallback);

void clocksource_select(void)
{
	__clocksource_select(false);
}

void clocksource_select_fallback(void)
{
	__clocksource_select(true);
}

// The highest-rated candidate, or the override when it can serve.
struct clocksource *clocksource_find_best(bool oneshot, bool skipcur)
{
	struct clocksource *cs;

	if (!finished_booting || list_empty(&clocksource_list))
		return nullptr;
	list_for_each_entry(cs, &clocksource_list, list) {
		if (skipcur && cs == curr_clocksource)
			continue;
		if (oneshot && !(cs->flags & CS_FLAG_VALID_FOR_HRES))
			continue;
		return cs;
	}
	return nullptr;
}

void __clocksource_select(bool skipcur)
{
	bool oneshot = tick_oneshot_mode_active();
	struct clocksource *best, *cs;

	best = clocksource_find_best(oneshot, skipcur);
	if (!best)
		return;

	if (override_name[0]) {
		list_for_each_entry(cs, &clocksource_list, list) {
			if (skipcur && cs == curr_clocksource)
				continue;
			if (strcmp(cs->name, override_name) != 0)
				continue;
			if (!(cs->flags & CS_FLAG_VALID_FOR_HRES) && oneshot) {
				if (cs->flags & CS_FLAG_UNSTABLE) {
					pr_warn("Override clocksource %s is unstable and not HRT compatible - cannot switch while in HRT/NOHZ mode\n",
						cs->name);
					override_name[0] = 0;
				} else {
					// The watchdog may validate it later.
					pr_info("Override clocksource %s is not currently HRT compatible - deferring\n",
						cs->name);
				}
			} else {
				best = cs;
			}
			break;
		}
	}

	if (curr_clocksource != best && !timekeeping_notify(best)) {
		pr_info("Switched to clocksource %s\n", best->name);
		curr_clocksource = best;
	}
}

// Every non-stop clock source but the one given competes; none is acceptable.
void clocksource_suspend_select(bool fallback)
{
	struct clocksource *cs, *old_suspend = suspend_clocksource;

	if (fallback)
		suspend_clocksource = nullptr;
	list_for_each_entry(cs, &clocksource_list, list) {
		if (fallback && cs == old_suspend)
			continue;
		if (!(cs->flags & CS_FLAG_SUSPEND_NONSTOP))
			continue;
		if (!suspend_clocksource || cs->rating > suspend_clocksource->rating)
			suspend_clocksource = cs;
	}
}

void __clocksource_suspend_select(struct clocksource *cs)
{
	if (!(cs->flags & CS_FLAG_SUSPEND_NONSTOP))
		return;
	if (cs->suspend || cs->resume)
		pr_warn("Nonstop clocksource %s should not supply suspend/resume interfaces\n",
			cs->name);
	if (!suspend_clocksource || cs->rating > suspend_clocksource->rating)
		suspend_clocksource = cs;
}

int clocksource_unbind(struct clocksource *cs)
{
	unsigned long flags;

	if (clocksource_is_watchdog(cs)) {
		clocksource_select_watchdog(true);
		if (clocksource_is_watchdog(cs))
			return -EBUSY;
	}
	if (cs == curr_clocksource) {
		clocksource_select_fallback();
		if (curr_clocksource == cs)
			return -EBUSY;
	}
	if (cs == suspend_clocksource)
		clocksource_suspend_select(true);

	spin_lock_irqsave(&watchdog_lock, flags);
	clocksource_dequeue_watchdog(cs);
	list_del_init(&cs->list);
	spin_unlock_irqrestore(&watchdog_lock, flags);
	return 0;
}

void __clocksource_change_rating(struct clocksource *cs, int rating)
{
	list_del(&cs->list);
	cs->rating = rating;
	clocksource_enqueue(cs);
}

// A processor mask as a list of ranges ("0-2,5").
const char *cpulist(const struct cpumask *mask, char (&buf)[128])
{
	size_t len = 0;
	unsigned int cpu = cpumask_first(mask);

	buf[0] = 0;
	while (cpu < nr_cpu_ids && len + 12 < sizeof(buf)) {
		unsigned int last = cpu;
		while (last + 1 < nr_cpu_ids && cpumask_test_cpu(last + 1, mask))
			last++;
		len += (size_t)snprintf(buf + len, sizeof(buf) - len, "%s%u", len ? "," : "", cpu);
		if (last != cpu)
			len += (size_t)snprintf(buf + len, sizeof(buf) - len, "-%u", last);
		cpu = cpumask_next((int)last, mask);
	}
	return buf;
}

// The clock source's counter read on another processor.
void clocksource_verify_one_cpu(void *csin)
{
	struct clocksource *cs = (struct clocksource *)csin;

	csnow_mid = cs->read(cs);
}

void clocksource_verify_choose_cpus(void)
{
	int cpu, i, n = verify_n_cpus;

	if (n < 0 || n >= (int)num_online_cpus()) {
		cpumask_copy(&cpus_chosen, cpu_online_mask);
		cpumask_clear_cpu(smp_processor_id(), &cpus_chosen);
		return;
	}
	cpumask_clear(&cpus_chosen);
	if (n == 0 || num_online_cpus() <= 1)
		return;

	cpu = (int)cpumask_first(cpu_online_mask);
	if (cpu == smp_processor_id())
		cpu = (int)cpumask_next(cpu, cpu_online_mask);
	if (WARN_ON_ONCE(cpu >= (int)nr_cpu_ids))
		return;
	cpumask_set_cpu(cpu, &cpus_chosen);

	if (n > (int)nr_cpu_ids)
		n = (int)nr_cpu_ids;
	for (i = 1; i < n; i++) {
		cpu = (int)get_random_u32_below(nr_cpu_ids);
		cpu = (int)cpumask_next(cpu - 1, cpu_online_mask);
		if (cpu >= (int)nr_cpu_ids)
			cpu = (int)cpumask_first(cpu_online_mask);
		if (!WARN_ON_ONCE(cpu >= (int)nr_cpu_ids))
			cpumask_set_cpu(cpu, &cpus_chosen);
	}
	cpumask_clear_cpu(smp_processor_id(), &cpus_chosen);
}

} // namespace

extern "C" {

struct clocksource *curr_clocksource;

u64 cycles_to_nsec_safe(struct clocksource *cs, u64 start, u64 end)
{
	u64 delta = (end - start) & cs->mask;

	// A difference beyond seven eighths of the range: the counter went backwards.
	if (delta > cs->max_raw_delta)
		return 0;
	if (likely(delta < cs->max_cycles))
		return (delta * cs->mult) >> cs->shift;
	return (u64)(((u128)delta * cs->mult) >> cs->shift);
}


void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	u64 tmp;
	u32 sft, sftacc = 32;

	// The largest count to convert limits the bits the multiplier may use.
	tmp = ((u64)maxsec * from) >> 32;
	while (tmp) {
		tmp >>= 1;
		sftacc--;
	}
	for (sft = 32; sft > 0; sft--) {
		tmp = (u64)to << sft;
		tmp += from / 2;
		tmp /= from;
		if ((tmp >> sftacc) == 0)
			break;
	}
	*mult = (u32)tmp;
	*shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc)
{
	u64 max_nsecs, max_cycles;

	max_cycles = ~0ULL / (u32)(mult + maxadj);
	max_cycles = min(max_cycles, mask);
	max_nsecs = ((u64)(mult - maxadj) * max_cycles) >> shift;
	if (max_cyc)
		*max_cyc = max_cycles;
	// Half of it: a safety margin.
	return max_nsecs >> 1;
}

void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	u64 sec;

	if (freq) {
		sec = cs->mask;
		sec /= freq;
		sec /= scale;
		if (!sec)
			sec = 1;
		else if (sec > MAX_CONVERSION_SEC && cs->mask > UINT32_MAX)
			sec = MAX_CONVERSION_SEC;
		clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, (u32)(NSEC_PER_SEC / scale),
				       (u32)(sec * scale));
	}

	if (scale && freq && !cs->uncertainty_margin) {
		cs->uncertainty_margin = (u32)(NSEC_PER_SEC / ((u64)scale * freq));
		if (cs->uncertainty_margin < MIN_UNCERTAINTY_MARGIN)
			cs->uncertainty_margin = MIN_UNCERTAINTY_MARGIN;
	} else if (!cs->uncertainty_margin) {
		cs->uncertainty_margin = DEFAULT_UNCERTAINTY_MARGIN;
	}
	WARN_ON_ONCE(cs->uncertainty_margin < MIN_UNCERTAINTY_MARGIN);

	// Room for an 11 % adjustment either way.
	cs->maxadj = (u32)((u64)cs->mult * 11 / 100);
	while (freq && ((cs->mult + cs->maxadj < cs->mult) || (cs->mult - cs->maxadj > cs->mult))) {
		cs->mult >>= 1;
		cs->shift--;
		cs->maxadj = (u32)((u64)cs->mult * 11 / 100);
	}
	if (cs->mult + cs->maxadj < cs->mult)
		printk_once(KERN_WARNING "timekeeping: Clocksource %s might overflow on 11%% adjustment\n",
			    cs->name);

	cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask,
						&cs->max_cycles);
	cs->max_raw_delta = (cs->mask >> 1) + (cs->mask >> 2) + (cs->mask >> 3);
	pr_info("%s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name,
		(unsigned long long)cs->mask, (unsigned long long)cs->max_cycles,
		(long long)cs->max_idle_ns);
}

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	unsigned long flags;

	clocksource_arch_init(cs);
	if (WARN_ON_ONCE((unsigned int)cs->id >= CSID_MAX))
		cs->id = CSID_GENERIC;
	if ((int)cs->vdso_clock_mode < 0 || cs->vdso_clock_mode >= VDSO_CLOCKMODE_MAX) {
		pr_warn("clocksource %s registered with invalid VDSO mode %d. Disabling VDSO support.\n",
			cs->name, (int)cs->vdso_clock_mode);
		cs->vdso_clock_mode = VDSO_CLOCKMODE_NONE;
	}

	__clocksource_update_freq_scale(cs, scale, freq);

	mutex_lock(&clocksource_mutex);
	spin_lock_irqsave(&watchdog_lock, flags);
	clocksource_enqueue(cs);
	clocksource_enqueue_watchdog(cs);
	spin_unlock_irqrestore(&watchdog_lock, flags);

	clocksource_select();
	clocksource_select_watchdog(false);
	__clocksource_suspend_select(cs);
	mutex_unlock(&clocksource_mutex);
	return 0;
}

void clocksource_change_rating(struct clocksource *cs, int rating)
{
	unsigned long flags;

	mutex_lock(&clocksource_mutex);
	spin_lock_irqsave(&watchdog_lock, flags);
	__clocksource_change_rating(cs, rating);
	spin_unlock_irqrestore(&watchdog_lock, flags);

	clocksource_select();
	clocksource_select_watchdog(false);
	clocksource_suspend_select(false);
	mutex_unlock(&clocksource_mutex);
}

int clocksource_unregister(struct clocksource *cs)
{
	int ret = 0;

	mutex_lock(&clocksource_mutex);
	if (on_list(&cs->list))
		ret = clocksource_unbind(cs);
	mutex_unlock(&clocksource_mutex);
	return ret;
}

void clocksource_mark_unstable(struct clocksource *cs)
{
	unsigned long flags;

	spin_lock_irqsave(&watchdog_lock, flags);
	if (!(cs->flags & CS_FLAG_UNSTABLE)) {
		// A registered clock source nobody watches joins the list the thread walks.
		if (on_list(&cs->list) && !on_list(&cs->wd_list))
			list_add(&cs->wd_list, &watchdog_list);
		__clocksource_unstable(cs);
	}
	spin_unlock_irqrestore(&watchdog_lock, flags);
}

void clocksource_touch_watchdog(void)
{
	clocksource_resume_watchdog();
}

void clocksource_verify_percpu(struct clocksource *cs)
{
	s64 cs_nsec, cs_nsec_max = 0, cs_nsec_min = LLONG_MAX;
	u64 csnow_begin, csnow_end;
	unsigned int cpu, testcpu;
	char list[128];
	s64 delta;

	if (verify_n_cpus == 0)
		return;
	cpumask_clear(&cpus_ahead);
	cpumask_clear(&cpus_behind);
	clocksource_verify_choose_cpus();
	if (cpumask_empty(&cpus_chosen)) {
		pr_warn("Not enough CPUs to check clocksource '%s'.\n", cs->name);
		return;
	}
	testcpu = smp_processor_id();
	pr_info("Checking clocksource %s synchronization from CPU %d to CPUs %s.\n", cs->name,
		testcpu, cpulist(&cpus_chosen, list));
	for_each_cpu(cpu, &cpus_chosen) {
		if (cpu == testcpu)
			continue;
		csnow_begin = cs->read(cs);
		smp_call_function_single((int)cpu, clocksource_verify_one_cpu, cs, 1);
		csnow_end = cs->read(cs);
		delta = (s64)((csnow_mid - csnow_begin) & cs->mask);
		if (delta < 0)
			cpumask_set_cpu(cpu, &cpus_behind);
		delta = (s64)((csnow_end - csnow_mid) & cs->mask);
		if (delta < 0)
			cpumask_set_cpu(cpu, &cpus_ahead);
		cs_nsec = (s64)cycles_to_nsec_safe(cs, csnow_begin, csnow_end);
		if (cs_nsec > cs_nsec_max)
			cs_nsec_max = cs_nsec;
		if (cs_nsec < cs_nsec_min)
			cs_nsec_min = cs_nsec;
	}
	if (!cpumask_empty(&cpus_ahead))
		pr_warn("        CPUs %s ahead of CPU %d for clocksource %s.\n",
			cpulist(&cpus_ahead, list), testcpu, cs->name);
	if (!cpumask_empty(&cpus_behind))
		pr_warn("        CPUs %s behind CPU %d for clocksource %s.\n",
			cpulist(&cpus_behind, list), testcpu, cs->name);
	if (!cpumask_empty(&cpus_ahead) || !cpumask_empty(&cpus_behind))
		pr_warn("        CPU %d check durations %lldns - %lldns for clocksource %s.\n",
			testcpu, (long long)cs_nsec_min, (long long)cs_nsec_max, cs->name);
}

// The demotion pass of the watchdog thread: unstable sources are rated down and selection
// is asked for. Runs under clocksource_mutex.
bool __clocksource_watchdog_kthread(void)
{
	struct clocksource *cs, *tmp;
	unsigned long flags;
	bool select = false;

	if (curr_clocksource && (curr_clocksource->flags & CS_FLAG_UNSTABLE) &&
	    (curr_clocksource->flags & CS_FLAG_VERIFY_PERCPU))
		clocksource_verify_percpu(curr_clocksource);

	spin_lock_irqsave(&watchdog_lock, flags);
	list_for_each_entry_safe(cs, tmp, &watchdog_list, wd_list) {
		if (cs->flags & CS_FLAG_UNSTABLE) {
			list_del_init(&cs->wd_list);
			__clocksource_change_rating(cs, 0);
			select = true;
		}
		if (cs->flags & CS_FLAG_RESELECT) {
			cs->flags &= ~CS_FLAG_RESELECT;
			select = true;
		}
	}
	clocksource_stop_watchdog();
	spin_unlock_irqrestore(&watchdog_lock, flags);
	return select;
}

int clocksource_watchdog_kthread(void *)
{
	mutex_lock(&clocksource_mutex);
	if (__clocksource_watchdog_kthread())
		clocksource_select();
	mutex_unlock(&clocksource_mutex);
	return 0;
}

// A watchdog pass run at once, for the test suites.
void clocksource_watchdog_pass(void)
{
	clocksource_watchdog(&watchdog_timer);
}

void clocksource_select_for_test(void)
{
	mutex_lock(&clocksource_mutex);
	clocksource_select();
	mutex_unlock(&clocksource_mutex);
}

void clocksource_suspend(void)
{
	struct clocksource *cs;

	list_for_each_entry_reverse(cs, &clocksource_list, list)
		if (cs->suspend)
			cs->suspend(cs);
}

void clocksource_resume(void)
{
	struct clocksource *cs;

	list_for_each_entry(cs, &clocksource_list, list)
		if (cs->resume)
			cs->resume(cs);
	clocksource_resume_watchdog();
}

void clocksource_start_suspend_timing(struct clocksource *cs, u64 start_cycles)
{
	if (!suspend_clocksource)
		return;
	// The current clock source keeps running: its reading at suspend serves.
	if (cs == suspend_clocksource) {
		suspend_start = start_cycles;
		return;
	}
	if (suspend_clocksource->enable && suspend_clocksource->enable(suspend_clocksource)) {
		pr_warn_once("Failed to enable the non-suspend-able clocksource.\n");
		return;
	}
	suspend_start = suspend_clocksource->read(suspend_clocksource);
}

u64 clocksource_stop_suspend_timing(struct clocksource *cs, u64 cycle_now)
{
	u64 now, nsec = 0;

	if (!suspend_clocksource)
		return 0;
	if (cs == suspend_clocksource)
		now = cycle_now;
	else
		now = suspend_clocksource->read(suspend_clocksource);
	if (now > suspend_start)
		nsec = cycles_to_nsec_safe(suspend_clocksource, suspend_start, now);
	if (cs != suspend_clocksource && suspend_clocksource->disable)
		suspend_clocksource->disable(suspend_clocksource);
	return nsec;
}

ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt)
{
	size_t ret = cnt;

	// One trailing newline is not part of the name.
	if (!cnt || cnt >= CS_NAME_LEN)
		return -EINVAL;
	if (buf[cnt - 1] == '\n')
		cnt--;
	if (cnt > 0)
		memcpy(dst, buf, cnt);
	dst[cnt] = 0;
	return (ssize_t)ret;
}

// The current clock source: the platform default until selection has run.
int __init clocksource_done_booting(void)
{
	mutex_lock(&clocksource_mutex);
	curr_clocksource = clocksource_default_clock();
	finished_booting = 1;
	__clocksource_watchdog_kthread();
	clocksource_select();
	mutex_unlock(&clocksource_mutex);
	return 0;
}

int __init boot_override_clocksource(char *str)
{
	mutex_lock(&clocksource_mutex);
	if (str)
		strscpy(override_name, str, sizeof(override_name));
	mutex_unlock(&clocksource_mutex);
	return 1;
}

int __init boot_override_clock(char *str)
{
	if (!strcmp(str, "pmtmr")) {
		pr_warn("clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
		return boot_override_clocksource((char *)"acpi_pm");
	}
	pr_warn("clock= boot option is deprecated - use clocksource=xyz\n");
	return boot_override_clocksource(str);
}

} // extern "C"

fs_initcall(clocksource_done_booting);
module_param(verify_n_cpus, int, 0644);
__setup("clocksource=", boot_override_clocksource);
__setup("clock=", boot_override_clock);

namespace {

void clocksource_watchdog_work(struct work_struct *)
{
	// Demotion takes the mutex and may sleep: it runs in a thread of its own. Creation
	// failure is ignored; the next pass queues the work again. Without worker threads the
	// work runs in its queuer's context, which in the watchdog pass cannot wait for the
	// thread to be made, nor with the watchdog lock held: that pass leaves it to a later one.
	if (__preempt_count() || raw_irqs_disabled() || raw_spin_is_locked(&watchdog_lock.rlock))
		return;
	struct task_struct *t =
		kthread_create_on_node(clocksource_watchdog_kthread, nullptr, -1, "kwatchdog");
	if (!IS_ERR(t))
		wake_up_process(t);
}

} // namespace
