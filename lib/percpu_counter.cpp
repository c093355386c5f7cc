// Per-CPU approximate counters: the batched fast path, exact sums, comparisons and limited
// additions that use the known error bound to avoid the exact sum, and the global list that
// lets a departed processor's counts be folded into every total.
#define pr_fmt(fmt) "percpu_counter: " fmt
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/percpu_counter.h>
#include <orvex/printk.h>
#include "lib/alloc_fault.h"

namespace {

DEFINE_SPINLOCK(percpu_counters_lock);
constinit LIST_HEAD(percpu_counters);

template <typename T> inline T abs_of(T v) { return v < 0 ? -v : v; }

} // namespace

extern "C" {

constinit int percpu_counter_batch = 32;

int __percpu_counter_init_many(struct percpu_counter *fbc, s64 amount, gfp_t gfp,
			       u32 nr_counters, struct lock_class_key *key)
{
	(void)key;
	size_t counter_size = sizeof(*fbc->counters);
	s32 *counters = lib_fault_hit(LIB_FAULT_PERCPU)
				? nullptr
				: (s32 *)__alloc_percpu_gfp(nr_counters * counter_size,
							    __alignof__(*fbc->counters), gfp);
	if (!counters) {
		fbc[0].counters = nullptr;
		return -ENOMEM;
	}

	for (u32 i = 0; i < nr_counters; i++) {
		raw_spin_lock_init(&fbc[i].lock);
		fbc[i].count = amount;
		fbc[i].counters = (s32 *)((char *)counters + i * counter_size);
		INIT_LIST_HEAD(&fbc[i].list);
	}

	spin_irqsave_guard guard(&percpu_counters_lock);
	for (u32 i = 0; i < nr_counters; i++)
		list_add(&fbc[i].list, &percpu_counters);
	return 0;
}

void percpu_counter_destroy_many(struct percpu_counter *fbc, u32 nr_counters)
{
	if (WARN_ON_ONCE(!fbc))
		return;
	if (!fbc[0].counters)
		return;

	{
		spin_irqsave_guard guard(&percpu_counters_lock);
		for (u32 i = 0; i < nr_counters; i++)
			list_del(&fbc[i].list);
	}
	free_percpu(fbc[0].counters);
	for (u32 i = 0; i < nr_counters; i++)
		fbc[i].counters = nullptr;
}

void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
	unsigned int cpu;

	raw_spin_irqsave_guard guard(&fbc->lock);
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(fbc->counters, cpu) = 0;
	fbc->count = amount;
}

void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch)
{
	s32 count = this_cpu_read(*fbc->counters);

	do {
		if (unlikely(abs_of((s64)count + amount) >= batch)) {
			raw_spin_irqsave_guard guard(&fbc->lock);
			// Re-read: an interrupt may have changed it meanwhile.
			count = this_cpu_read(*fbc->counters);
			fbc->count += count + amount;
			this_cpu_sub(*fbc->counters, count);
			return;
		}
	} while (!this_cpu_try_cmpxchg(*fbc->counters, &count, (s32)(count + amount)));
}

void percpu_counter_sync(struct percpu_counter *fbc)
{
	raw_spin_irqsave_guard guard(&fbc->lock);
	s32 count = this_cpu_read(*fbc->counters);
	fbc->count += count;
	this_cpu_sub(*fbc->counters, count);
}

// Every processor that is online; until processor hot-plug exists none is ever going offline
// with counts still to fold.
s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
	unsigned int cpu;

	raw_spin_irqsave_guard guard(&fbc->lock);
	s64 ret = fbc->count;
	for_each_online_cpu(cpu)
		ret += *per_cpu_ptr(fbc->counters, cpu);
	return ret;
}

int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch)
{
	s64 count = percpu_counter_read(fbc);

	// The rough value decides when it is further from rhs than the error bound.
	if (abs_of(count - rhs) > (s64)batch * num_online_cpus())
		return count > rhs ? 1 : -1;
	count = percpu_counter_sum(fbc);
	if (count > rhs)
		return 1;
	if (count < rhs)
		return -1;
	return 0;
}

bool __percpu_counter_limited_add(struct percpu_counter *fbc, s64 limit, s64 amount, s32 batch)
{
	unsigned long flags;
	bool good = false;

	if (amount == 0)
		return true;

	local_irq_save(flags);
	s64 unknown = (s64)batch * num_online_cpus();
	s64 count = this_cpu_read(*fbc->counters);

	// Within the batch and far enough from the limit: no lock needed.
	if (abs_of(count + amount) <= batch &&
	    ((amount > 0 && fbc->count + unknown <= limit) ||
	     (amount < 0 && fbc->count - unknown >= limit))) {
		this_cpu_add(*fbc->counters, (s32)amount);
		local_irq_restore(flags);
		return true;
	}

	raw_spin_lock(&fbc->lock);
	count = fbc->count + amount;

	// The exact sum only when the bound does not decide.
	if (amount > 0) {
		if (count - unknown > limit)
			goto out;
		if (count + unknown <= limit)
			good = true;
	} else {
		if (count + unknown < limit)
			goto out;
		if (count - unknown >= limit)
			good = true;
	}

	if (!good) {
		unsigned int cpu;

		for_each_online_cpu(cpu)
			count += *per_cpu_ptr(fbc->counters, cpu);
		if (amount > 0 ? count > limit : count < limit)
			goto out;
		good = true;
	}

	count = this_cpu_read(*fbc->counters);
	fbc->count += count + amount;
	this_cpu_sub(*fbc->counters, (s32)count);
out:
	raw_spin_unlock(&fbc->lock);
	local_irq_restore(flags);
	return good;
}

int compute_batch_value(unsigned int cpu)
{
	(void)cpu;
	int nr = (int)num_online_cpus();

	percpu_counter_batch = max(32, nr * 2);
	return 0;
}

int percpu_counter_cpu_dead(unsigned int cpu)
{
	struct percpu_counter *fbc;

	compute_batch_value(cpu);

	spin_irqsave_guard guard(&percpu_counters_lock);
	list_for_each_entry(fbc, &percpu_counters, list) {
		raw_spin_guard counter_guard(&fbc->lock);
		s32 *pcount = per_cpu_ptr(fbc->counters, cpu);
		fbc->count += *pcount;
		*pcount = 0;
	}
	return 0;
}

int __init percpu_counter_startup(void)
{
	int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "lib/percpu_cnt:online",
				    compute_batch_value, nullptr);
	WARN_ON(ret < 0);
	ret = cpuhp_setup_state_nocalls(CPUHP_PERCPU_CNT_DEAD, "lib/percpu_cnt:dead", nullptr,
					percpu_counter_cpu_dead);
	WARN_ON(ret < 0);
	return 0;
}

} // extern "C"

device_initcall_order(percpu_counter_startup, 540);
