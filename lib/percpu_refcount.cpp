// Per-CPU reference counts: initialisation and exit, and the switches between per-CPU and
// atomic mode. A switch to atomic mode sets the flag at once (so new gets and puts go to the
// atomic count) and sums the per-CPU counters after a grace period, when no processor can
// still be adding to them.
#define pr_fmt(fmt) "percpu_ref: " fmt
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/cpumask.h>
#include <orvex/percpu_refcount.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include "lib/alloc_fault.h"

namespace {

DEFINE_SPINLOCK(percpu_ref_switch_lock);

// Underflows reported in full, for the system's whole life.
constexpr int PERCPU_REF_UNDERFLOW_REPORTS = 3;
constinit int percpu_ref_underflows;

inline unsigned long *percpu_count_ptr(const struct percpu_ref *ref)
{
	return (unsigned long *)(ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD);
}

// Frees the per-CPU counters, leaving both flags set.
void __percpu_ref_exit(struct percpu_ref *ref)
{
	unsigned long *percpu_count = percpu_count_ptr(ref);

	if (percpu_count) {
		// A switch in flight still reads the counters.
		WARN_ON_ONCE(ref->data && ref->data->confirm_switch);
		free_percpu(percpu_count);
		ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
	}
}

void percpu_ref_call_confirm_rcu(struct rcu_head *rcu)
{
	struct percpu_ref_data *data = container_of(rcu, struct percpu_ref_data, rcu);
	struct percpu_ref *ref = data->ref;

	data->confirm_switch(ref);
	data->confirm_switch = nullptr;
	if (!data->allow_reinit)
		__percpu_ref_exit(ref);
	// Drops the reference taken for the switch; may release.
	percpu_ref_put(ref);
}

void percpu_ref_switch_to_atomic_rcu(struct rcu_head *rcu)
{
	struct percpu_ref_data *data = container_of(rcu, struct percpu_ref_data, rcu);
	struct percpu_ref *ref = data->ref;
	unsigned long *percpu_count = percpu_count_ptr(ref);
	unsigned long count = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		count += *per_cpu_ptr(percpu_count, cpu);

	pr_debug("%s: global %lu percpu %lu\n", __func__, (unsigned long)atomic_long_read(&data->count),
		 count);

	// Adding the sum without the bias keeps references taken since the switch.
	atomic_long_add((long)(count - PERCPU_COUNT_BIAS), &data->count);

	if (WARN_ONCE(atomic_long_read(&data->count) <= 0,
		      "percpu ref (%ps) <= 0 (%ld) after switching to atomic", data->release,
		      atomic_long_read(&data->count)) &&
	    percpu_ref_underflows++ < PERCPU_REF_UNDERFLOW_REPORTS)
		pr_err("%s: %s(): percpu_ref underflow", __func__, __func__);

	percpu_ref_call_confirm_rcu(rcu);
}

void __percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
		if (confirm_switch)
			confirm_switch(ref);
		return;
	}

	// New gets and puts go to the atomic count from here on.
	ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
	ref->data->confirm_switch = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;
	percpu_ref_get(ref); // held until the switch is confirmed
	call_rcu(&ref->data->rcu, percpu_ref_switch_to_atomic_rcu);
}

void __percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	unsigned long *percpu_count = percpu_count_ptr(ref);
	unsigned int cpu;

	BUG_ON(!percpu_count);
	if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
		return;
	if (WARN_ON_ONCE(!ref->data->allow_reinit))
		return;

	atomic_long_add((long)PERCPU_COUNT_BIAS, &ref->data->count);
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(percpu_count, cpu) = 0;
	// A processor that sees per-CPU mode sees its counter zeroed.
	smp_store_release(&ref->percpu_count_ptr, ref->percpu_count_ptr & ~__PERCPU_REF_ATOMIC);
}

// Waits, with the switch lock dropped, until no switch to atomic mode is in flight: that is,
// until the in-flight switch's grace-period callback has run.
void percpu_ref_wait_switch(struct percpu_ref *ref, unsigned long *flags) __no_lock_analysis
{
	while (READ_ONCE(ref->data->confirm_switch)) {
		spin_unlock_irqrestore(&percpu_ref_switch_lock, *flags);
		rcu_barrier();
		spin_lock_irqsave(&percpu_ref_switch_lock, *flags);
	}
}

void __percpu_ref_switch_mode(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch,
			      unsigned long *flags)
{
	struct percpu_ref_data *data = ref->data;

	// Only one switch to atomic mode is in flight per reference.
	percpu_ref_wait_switch(ref, flags);
	if (data->force_atomic || percpu_ref_is_dying(ref))
		__percpu_ref_switch_to_atomic(ref, confirm_switch);
	else
		__percpu_ref_switch_to_percpu(ref);
}

} // namespace

extern "C" {

void percpu_ref_noop_confirm_switch(struct percpu_ref *ref) { (void)ref; }

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags,
		    gfp_t gfp)
{
	size_t align = max((size_t)1 << __PERCPU_REF_FLAG_BITS, __alignof__(unsigned long));
	unsigned long start_count = 0;
	struct percpu_ref_data *data;

	ref->percpu_count_ptr = lib_fault_hit(LIB_FAULT_PERCPU)
					? 0
					: (unsigned long)__alloc_percpu_gfp(sizeof(unsigned long),
									     align, gfp);
	if (!ref->percpu_count_ptr)
		return -ENOMEM;

	data = (struct percpu_ref_data *)kzalloc(sizeof(*data), gfp);
	if (!data) {
		free_percpu((void *)ref->percpu_count_ptr);
		ref->percpu_count_ptr = 0;
		return -ENOMEM;
	}

	data->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
	data->allow_reinit = flags & PERCPU_REF_ALLOW_REINIT;

	if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
		ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
		data->allow_reinit = true;
	} else {
		start_count += PERCPU_COUNT_BIAS;
	}
	if (flags & PERCPU_REF_INIT_DEAD)
		ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	else
		start_count++;

	atomic_long_set(&data->count, (long)start_count);
	data->release = release;
	data->confirm_switch = nullptr;
	data->ref = ref;
	ref->data = data;
	return 0;
}

void percpu_ref_exit(struct percpu_ref *ref)
{
	struct percpu_ref_data *data = ref->data;

	__percpu_ref_exit(ref);
	if (!data)
		return;
	{
		spin_irqsave_guard guard(&percpu_ref_switch_lock);
		ref->percpu_count_ptr |= (unsigned long)atomic_long_read(&ref->data->count)
					 << __PERCPU_REF_FLAG_BITS;
		ref->data = nullptr;
	}
	kfree(data);
}

void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->data->force_atomic = true;
	__percpu_ref_switch_mode(ref, confirm_switch, &flags);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref)
{
	unsigned long flags;

	percpu_ref_switch_to_atomic(ref, nullptr);
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	percpu_ref_wait_switch(ref, &flags);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->data->force_atomic = false;
	__percpu_ref_switch_mode(ref, nullptr, &flags);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	// Killing again would drop the initial reference twice.
	if (WARN_ONCE(percpu_ref_is_dying(ref), "%s called more than once on %ps!", __func__,
		      ref->data->release)) {
		spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
		return;
	}
	ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	__percpu_ref_switch_mode(ref, confirm_kill, &flags);
	percpu_ref_put(ref);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

bool percpu_ref_is_zero(struct percpu_ref *ref)
{
	unsigned long *percpu_count;
	unsigned long count;

	if (__ref_is_percpu(ref, &percpu_count))
		return false;

	spin_irqsave_guard guard(&percpu_ref_switch_lock);
	if (ref->data)
		count = (unsigned long)atomic_long_read(&ref->data->count);
	else
		count = ref->percpu_count_ptr >> __PERCPU_REF_FLAG_BITS;
	return count == 0;
}

void percpu_ref_reinit(struct percpu_ref *ref)
{
	WARN_ON_ONCE(!percpu_ref_is_zero(ref));
	percpu_ref_resurrect(ref);
}

void percpu_ref_resurrect(struct percpu_ref *ref)
{
	unsigned long *percpu_count;
	unsigned long flags;

	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	WARN_ON_ONCE(!percpu_ref_is_dying(ref));
	WARN_ON_ONCE(__ref_is_percpu(ref, &percpu_count));
	ref->percpu_count_ptr &= ~__PERCPU_REF_DEAD;
	percpu_ref_get(ref);
	__percpu_ref_switch_mode(ref, nullptr, &flags);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

} // extern "C"
