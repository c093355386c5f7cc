// Interrupt descriptors: the sparse store keyed by interrupt number, allocation and freeing
// of number ranges, the limit nr_irqs, the per-CPU event counts, the descriptor-lock helpers,
// per-CPU-devid partitions and the entry points that run a descriptor's flow handler.
//
// Erased descriptors are not released: lock-free readers that found one through the tree may
// still use it, and their read sections cannot be waited for until grace periods exist.
#define pr_fmt(fmt) fmt
#include "kernel/irq/internals.h"
#include <asm/irqflags.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/init.h>
#include <orvex/kernel_stat.h>
#include <orvex/maple_tree.h>
#include <orvex/percpu.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/irqdomain.h>

extern "C" {
int arch_probe_nr_irqs(void);
int arch_early_irq_init(void);
unsigned int arch_dynirq_lower_bound(unsigned int from);

int nr_irqs = NR_IRQS;
struct cpumask irq_default_affinity;
}

namespace {

DEFINE_MUTEX(sparse_irq_lock);
constinit struct maple_tree sparse_irqs = { { .ma_external_lock = &sparse_irq_lock },
					     MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU |
						     MT_FLAGS_LOCK_EXTERN,
					     nullptr };

constexpr unsigned long IRQ_MAX_NUMBER = 0x7fffffff;

void desc_set_defaults(unsigned int irq, struct irq_desc *desc, int, const struct cpumask *affinity,
		       struct module *owner)
{
	desc->irq_common_data.handler_data = nullptr;
	desc->irq_common_data.msi_desc = nullptr;
	desc->irq_data.common = &desc->irq_common_data;
	desc->irq_data.irq = irq;
	desc->irq_data.chip = &no_irq_chip;
	desc->irq_data.chip_data = nullptr;
	irq_settings(desc) &= ~_IRQF_MODIFY_MASK;
	irqd_add(desc, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
	desc->handle_irq = handle_bad_irq;
	desc->depth = 1;
	desc->irq_count = 0;
	desc->irqs_unhandled = 0;
	desc->tot_count = 0;
	desc->name = nullptr;
	desc->owner = owner;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		per_cpu_ptr(desc->kstat_irqs, cpu)->cnt = 0;
	cpumask_copy(&desc->irq_common_data.affinity, affinity ? affinity : &irq_default_affinity);
	cpumask_clear(&desc->pending_mask);
}

struct irq_desc *alloc_desc(unsigned int irq, int node, unsigned int flags,
			    const struct cpumask *affinity, struct module *owner)
{
	auto *desc = static_cast<struct irq_desc *>(kzalloc_node(sizeof(struct irq_desc), GFP_KERNEL, node));
	if (!desc)
		return nullptr;
	desc->kstat_irqs = alloc_percpu(struct irqstat);
	if (!desc->kstat_irqs) {
		kfree(desc);
		return nullptr;
	}
	cpumask_clear(&desc->irq_common_data.affinity);
	cpumask_clear(&desc->irq_common_data.effective_affinity);
	raw_spin_lock_init(&desc->lock);
	mutex_init(&desc->request_mutex);
	desc_set_defaults(irq, desc, node, affinity, owner);
	irqd_add(desc, flags);
	irq_resend_init(desc);
	return desc;
}

void irq_insert_desc(unsigned int irq, struct irq_desc *desc)
{
	MA_STATE(mas, &sparse_irqs, irq, irq);
	WARN_ON(mas_store_gfp(&mas, desc, GFP_KERNEL) != 0);
}

void delete_irq_desc(unsigned int irq)
{
	MA_STATE(mas, &sparse_irqs, irq, irq);
	mas_erase(&mas);
}

// Called with sparse_irq_lock held.
int alloc_descs(unsigned int start, unsigned int cnt, int node,
		const struct irq_affinity_desc *affinity, struct module *owner)
{
	if (affinity) {
		for (unsigned int i = 0; i < cnt; i++) {
			if (cpumask_empty(&affinity[i].mask))
				return -EINVAL;
		}
	}
	for (unsigned int i = 0; i < cnt; i++) {
		const struct cpumask *mask = nullptr;
		unsigned int flags = 0;

		if (affinity) {
			flags = IRQD_AFFINITY_SET;
			if (affinity[i].is_managed)
				flags |= IRQD_AFFINITY_MANAGED | IRQD_MANAGED_SHUTDOWN;
			mask = &affinity[i].mask;
			node = 0; // the node of its first CPU: one node here
		}
		struct irq_desc *desc = alloc_desc(start + i, node, flags, mask, owner);
		if (!desc) {
			// Lock-free readers may have seen them: erased, kept like freed ones.
			while (i--)
				delete_irq_desc(start + i);
			return -ENOMEM;
		}
		irq_insert_desc(start + i, desc);
	}
	return start;
}

} // namespace

extern "C" {

struct irq_desc *irq_to_desc(unsigned int irq)
{
	return static_cast<struct irq_desc *>(mtree_load(&sparse_irqs, irq));
}

unsigned int irq_get_next_irq(unsigned int offset)
{
	if (offset >= (unsigned int)nr_irqs)
		return nr_irqs;
	MA_STATE(mas, &sparse_irqs, offset, offset);
	rcu_read_lock();
	void *entry = mas_find(&mas, nr_irqs - 1);
	unsigned long index = mas.index;
	rcu_read_unlock();
	return entry ? index : nr_irqs;
}

// /sys/kernel/irq comes with sysfs: until then no descriptor has a directory.
int irq_sysfs_init(void) { return 0; }
postcore_initcall(irq_sysfs_init);

__no_lock_analysis void irq_lock_sparse(void) { mutex_lock(&sparse_irq_lock); }
__no_lock_analysis void irq_unlock_sparse(void) { mutex_unlock(&sparse_irq_lock); }

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
		      const struct irq_affinity_desc *affinity)
{
	if (!cnt)
		return -EINVAL;
	if (irq >= 0) {
		if (from > (unsigned int)irq)
			return -EINVAL;
		from = irq;
	} else {
		// Never below what the caller asked for: the architecture's bound only raises it.
		unsigned int bound = arch_dynirq_lower_bound(from);
		if (bound > from)
			from = bound;
	}

	mutex_guard guard(&sparse_irq_lock);
	MA_STATE(mas, &sparse_irqs, 0, 0);
	if (mas_empty_area(&mas, from, IRQ_MAX_NUMBER, cnt))
		return irq >= 0 ? -EEXIST : -ENOSPC;
	unsigned long start = mas.index;
	if (irq >= 0 && start != (unsigned long)irq)
		return -EEXIST;
	if (start + cnt > (unsigned long)nr_irqs) {
		if (start + cnt - 1 > IRQ_MAX_NUMBER)
			return -ENOMEM;
		nr_irqs = start + cnt;
	}
	return alloc_descs(start, cnt, node, affinity, owner);
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
	if (from >= (unsigned int)nr_irqs || from + cnt > (unsigned int)nr_irqs)
		return;
	mutex_guard guard(&sparse_irq_lock);
	for (unsigned int i = 0; i < cnt; i++)
		delete_irq_desc(from + i);
}

int early_irq_init(void)
{
	if (cpumask_empty(&irq_default_affinity))
		cpumask_setall(&irq_default_affinity);

	int initcnt = arch_probe_nr_irqs();
	pr_info("NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", (int)NR_IRQS, nr_irqs, initcnt);
	if (initcnt > nr_irqs)
		nr_irqs = initcnt;

	{
		mutex_guard guard(&sparse_irq_lock);
		for (int i = 0; i < initcnt; i++) {
			struct irq_desc *desc = alloc_desc(i, 0, 0, nullptr, nullptr);
			if (desc)
				irq_insert_desc(i, desc);
		}
	}
	return arch_early_irq_init();
}

int handle_irq_desc(struct irq_desc *desc)
{
	if (!desc)
		return -EINVAL;
	if (WARN_ON_ONCE(!in_hardirq() && irqd_has(desc, IRQD_HANDLE_ENFORCE_IRQCTX)))
		return -EPERM;
	desc->handle_irq(desc);
	return 0;
}

int generic_handle_irq(unsigned int irq) { return handle_irq_desc(irq_to_desc(irq)); }

int generic_handle_irq_safe(unsigned int irq)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = handle_irq_desc(irq_to_desc(irq));
	local_irq_restore(flags);
	return ret;
}

int generic_handle_domain_irq(struct irq_domain *domain, unsigned long hwirq)
{
	return handle_irq_desc(__irq_resolve_mapping(domain, hwirq, nullptr));
}

int generic_handle_domain_irq_safe(struct irq_domain *domain, unsigned long hwirq)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = generic_handle_domain_irq(domain, hwirq);
	local_irq_restore(flags);
	return ret;
}

int generic_handle_domain_nmi(struct irq_domain *domain, unsigned long hwirq)
{
	WARN_ON_ONCE(!in_nmi());
	return generic_handle_domain_irq(domain, hwirq);
}

__no_lock_analysis struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus,
				     unsigned int check)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return nullptr;
	if (check & 1) {
		bool devid = irq_settings(desc) & IRQ_PER_CPU_DEVID;
		bool want_devid = check & 2;
		if (devid != want_devid)
			return nullptr;
	}
	if (bus && desc->irq_data.chip->irq_bus_lock)
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
	raw_spin_lock_irqsave(&desc->lock, *flags);
	return desc;
}

__no_lock_analysis void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus)
{
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (bus && desc->irq_data.chip->irq_bus_sync_unlock)
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || desc->percpu_enabled)
		return -EINVAL;
	desc->percpu_enabled = static_cast<struct cpumask *>(kzalloc(sizeof(struct cpumask), GFP_KERNEL));
	if (!desc->percpu_enabled)
		return -ENOMEM;
	desc->percpu_affinity = affinity ? affinity : cpu_possible_mask;
	irq_modify_status(irq, 0, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PER_CPU_DEVID);
	return 0;
}

int irq_set_percpu_devid(unsigned int irq) { return irq_set_percpu_devid_partition(irq, nullptr); }

int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !desc->percpu_enabled)
		return -EINVAL;
	if (affinity)
		cpumask_copy(affinity, desc->percpu_affinity);
	return 0;
}

void kstat_incr_irqs_this_cpu(struct irq_desc *desc)
{
	this_cpu_ptr(desc->kstat_irqs)->cnt++;
	this_cpu_ptr(&kstat)->irqs_sum++;
	if (!(irq_settings(desc) & (IRQ_PER_CPU | IRQ_PER_CPU_DEVID)))
		desc->tot_count++;
}

void kstat_incr_irq_this_cpu(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	this_cpu_ptr(desc->kstat_irqs)->cnt++;
	this_cpu_ptr(&kstat)->irqs_sum++;
	desc->tot_count++;
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && desc->kstat_irqs ? per_cpu_ptr(desc->kstat_irqs, cpu)->cnt : 0;
}

unsigned int kstat_irqs_desc(struct irq_desc *desc, const struct cpumask *cpumask)
{
	if (!(irq_settings(desc) & (IRQ_PER_CPU | IRQ_PER_CPU_DEVID)) && !(irqs_state(desc) & IRQS_NMI))
		return desc->tot_count;
	unsigned int sum = 0, cpu;
	for_each_cpu(cpu, cpumask)
		sum += per_cpu_ptr(desc->kstat_irqs, cpu)->cnt;
	return sum;
}

unsigned int kstat_irqs_usr(unsigned int irq)
{
	rcu_read_lock();
	struct irq_desc *desc = irq_to_desc(irq);
	unsigned int sum = desc && desc->kstat_irqs ? kstat_irqs_desc(desc, cpu_possible_mask) : 0;
	rcu_read_unlock();
	return sum;
}

} // extern "C"
