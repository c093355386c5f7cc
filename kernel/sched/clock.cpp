// The scheduler clock. While the raw clock is trusted ("stable") each processor's clock is
// the raw clock plus one global offset. Otherwise each processor filters the raw clock
// against the time of day sampled at its last tick: it follows the raw counter between
// ticks, never steps back and never runs more than one tick ahead of global time.
#include "kernel/sched/clock.h"
#include <asm/irqflags.h>
#include <asm/percpu.h>
#include <orvex/atomic.h>
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/ktime.h>
#include <orvex/percpu.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/panic.h>
#include <orvex/workqueue.h>

// Services of other subsystems used here. Temporary declarations and types until their
// headers have them.

static u64 gtod_now(void) { return ktime_get_ns(); }

extern "C" {

constinit u64 __sched_clock_offset;
constinit u64 __gtod_offset;
constinit int __sched_clock_stable_early = 1;
constinit int __sched_clock_stable;
constinit int sched_clock_running;
using clock_read_fn = u64 (*)(void);
constinit clock_read_fn sched_clock_raw = sched_clock;
constinit clock_read_fn sched_clock_gtod = gtod_now;

DEFINE_PER_CPU(struct sched_clock_data, sched_clock_data);

struct sched_clock_data *sched_clock_data_of(int cpu) { return &per_cpu(sched_clock_data, cpu); }

static inline struct sched_clock_data *this_scd(void)
{
	return sched_clock_data_of((int)smp_processor_id());
}

static inline u64 later(u64 x, u64 y) { return (s64)(x - y) > 0 ? x : y; }
static inline u64 earlier(u64 x, u64 y) { return (s64)(x - y) < 0 ? x : y; }

int sched_clock_stable(void) { return __atomic_load_n(&__sched_clock_stable, __ATOMIC_RELAXED); }

u64 sched_clock_local(struct sched_clock_data *d)
{
	u64 old, clock;
	do {
		old = __atomic_load_n(&d->clock, __ATOMIC_RELAXED);
		u64 now = sched_clock_raw();
		s64 delta = (s64)(now - d->tick_raw);
		if (delta < 0)
			delta = 0;
		u64 gtod = d->tick_gtod + __gtod_offset;
		clock = gtod + (u64)delta;
		u64 min_clock = later(gtod, old);
		u64 max_clock = later(old, gtod + SCHED_CLOCK_TICK_NSEC);
		clock = later(clock, min_clock);
		clock = earlier(clock, max_clock);
		// An interrupt on this processor may have read the clock meanwhile: retry.
	} while (!__atomic_compare_exchange_n(&d->clock, &old, clock, false, __ATOMIC_RELAXED,
					      __ATOMIC_RELAXED));
	return clock;
}

u64 sched_clock_remote(struct sched_clock_data *local, struct sched_clock_data *remote)
{
	u64 this_clock = sched_clock_local(local);
	for (;;) {
		u64 remote_clock = __atomic_load_n(&remote->clock, __ATOMIC_RELAXED);
		// Both end at the larger value: raise whichever is behind.
		u64 *ptr, old, val;
		if ((s64)(remote_clock - this_clock) < 0) {
			ptr = &remote->clock;
			old = remote_clock;
			val = this_clock;
		} else {
			ptr = &local->clock;
			old = this_clock;
			val = remote_clock;
		}
		if (__atomic_compare_exchange_n(ptr, &old, val, false, __ATOMIC_RELAXED,
						__ATOMIC_RELAXED))
			return val;
		this_clock = __atomic_load_n(&local->clock, __ATOMIC_RELAXED);
	}
}

u64 local_clock_noinstr(void)
{
	if (sched_clock_stable())
		return sched_clock_raw() + __sched_clock_offset;
	if (!__atomic_load_n(&sched_clock_running, __ATOMIC_RELAXED))
		return sched_clock_raw();
	unsigned long flags;
	local_irq_save(flags);
	u64 clock = sched_clock_local(this_scd());
	local_irq_restore(flags);
	return clock;
}

u64 local_clock(void) { return local_clock_noinstr(); }

u64 running_clock(void) { return local_clock_noinstr(); }

u64 sched_clock_cpu(int cpu)
{
	if (sched_clock_stable())
		return sched_clock_raw() + __sched_clock_offset;
	if (!__atomic_load_n(&sched_clock_running, __ATOMIC_RELAXED))
		return sched_clock_raw();
	preempt_disable();
	struct sched_clock_data *scd = sched_clock_data_of(cpu);
	u64 clock = cpu == (int)smp_processor_id() ? sched_clock_local(scd)
						   : sched_clock_remote(this_scd(), scd);
	preempt_enable();
	return clock;
}

void sched_clock_tick(void)
{
	if (sched_clock_stable() || !__atomic_load_n(&sched_clock_running, __ATOMIC_RELAXED))
		return;
	struct sched_clock_data *scd = this_scd();
	scd->tick_raw = sched_clock_raw();
	scd->tick_gtod = sched_clock_gtod();
	sched_clock_local(scd);
}

// Keeps the offset of the unstable form current, so that a later switch is continuous.
static void stamp_stable(struct sched_clock_data *scd)
{
	scd->tick_gtod = sched_clock_gtod();
	scd->tick_raw = sched_clock_raw();
	__gtod_offset = (scd->tick_raw + __sched_clock_offset) - scd->tick_gtod;
}

void sched_clock_tick_stable(void)
{
	if (!sched_clock_stable())
		return;
	stamp_stable(this_scd());
}

void sched_clock_idle_sleep_event(void) { sched_clock_cpu((int)smp_processor_id()); }

void sched_clock_idle_wakeup_event(void)
{
	if (sched_clock_stable())
		return;
	unsigned long flags;
	local_irq_save(flags);
	sched_clock_tick();
	local_irq_restore(flags);
}

void sched_clock_init(void)
{
	unsigned long flags;
	local_irq_save(flags);
	stamp_stable(this_scd());
	local_irq_restore(flags);
	__atomic_fetch_add(&sched_clock_running, 1, __ATOMIC_RELAXED);
}

static void __sched_clock_work(struct work_struct *)
{
	preempt_disable();
	struct sched_clock_data *scd = this_scd();
	scd->tick_gtod = sched_clock_gtod();
	scd->tick_raw = sched_clock_raw();
	scd->clock = scd->tick_gtod + __gtod_offset;
	struct sched_clock_data copy = *scd;
	int cpu;
	for_each_possible_cpu(cpu)
		*sched_clock_data_of(cpu) = copy;
	preempt_enable();
	pr_warn("TSC found unstable after boot, most likely due to broken BIOS. Use 'tsc=unstable'.\n");
	pr_info("sched_clock: Marking unstable (%lld, %lld)<-(%lld, %lld)\n", (long long)copy.tick_gtod,
		(long long)__gtod_offset, (long long)copy.tick_raw, (long long)__sched_clock_offset);
	__atomic_store_n(&__sched_clock_stable, 0, __ATOMIC_RELAXED);
}

static constinit DECLARE_WORK(sched_clock_work, __sched_clock_work);

void clear_sched_clock_stable(void)
{
	__atomic_store_n(&__sched_clock_stable_early, 0, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (__atomic_load_n(&sched_clock_running, __ATOMIC_RELAXED) == 2 && sched_clock_stable())
		queue_work_on(WORK_CPU_UNBOUND, system_wq, &sched_clock_work);
}

// Once the platform had its chance to report an unreliable raw clock, trust it otherwise.
int sched_clock_init_late(void)
{
	__atomic_fetch_add(&sched_clock_running, 1, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (__atomic_load_n(&__sched_clock_stable_early, __ATOMIC_RELAXED)) {
		struct sched_clock_data *scd = this_scd();
		__sched_clock_offset = (scd->tick_gtod + __gtod_offset) - scd->tick_raw;
		pr_info("sched_clock: Marking stable (%lld, %lld)->(%lld, %lld)\n",
			(long long)scd->tick_gtod, (long long)__gtod_offset, (long long)scd->tick_raw,
			(long long)__sched_clock_offset);
		int was = __atomic_exchange_n(&__sched_clock_stable, 1, __ATOMIC_RELAXED);
		WARN_ON_ONCE(was != 0 && was != 1);
	}
	return 0;
}
late_initcall(sched_clock_init_late);

} // extern "C"
