// Vector allocation: the root "VECTOR" domain and its chip "APIC", the vector matrix and how
// it is used (reservations, managed vectors, moves with the old vector released later on its
// own processor), the legacy and system vectors, processor hot-plug and the APIC dump.
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/irq_vectors.h>
#include <asm/irqdomain.h>
#include <asm/irqflags.h>
#include <asm/io.h>
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/irq.h>
#include <orvex/irq_matrix.h>
#include <orvex/irqdomain.h>
#include <orvex/kstrtox.h>
#include <orvex/lockdep.h>
#include <orvex/config.h>
#include <orvex/sprintf.h>
#include <asm/cpufeature.h>
#include <asm/topology.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/panic.h>
#include <orvex/jiffies.h>
#include <orvex/slab.h>
#include <orvex/smp.h>
#include <orvex/string.h>
#include <orvex/timer.h>

extern "C" {

DEFINE_RAW_SPINLOCK(vector_lock);
struct irq_matrix *vector_matrix;
struct irq_domain *x86_vector_domain;
// Scratch mask; only under vector_lock.
static struct cpumask vector_searchmask;

struct vector_cleanup {
	struct hlist_head head;
	struct timer_list timer;
};
static DEFINE_PER_CPU(struct vector_cleanup, vector_cleanup);

void lock_vector_lock(void) __no_lock_analysis { raw_spin_lock(&vector_lock); }
void unlock_vector_lock(void) __no_lock_analysis { raw_spin_unlock(&vector_lock); }

void init_irq_alloc_info(struct irq_alloc_info *info, const struct cpumask *mask)
{
	memset(info, 0, sizeof(*info));
	info->mask = mask;
}

void copy_irq_alloc_info(struct irq_alloc_info *dst, struct irq_alloc_info *src)
{
	if (src)
		*dst = *src;
	else
		memset(dst, 0, sizeof(*dst));
}

static struct apic_chip_data *apic_chip_data(struct irq_data *irqd)
{
	if (!irqd)
		return nullptr;
	while (irqd->parent_data)
		irqd = irqd->parent_data;
	return (struct apic_chip_data *)irqd->chip_data;
}

struct irq_cfg *irqd_cfg(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);

	return apicd ? &apicd->hw_irq_cfg : nullptr;
}

struct irq_cfg *irq_cfg(unsigned int irq) { return irqd_cfg(irq_get_irq_data(irq)); }

static struct apic_chip_data *alloc_apic_chip_data(void)
{
	auto *apicd = (struct apic_chip_data *)kzalloc(sizeof(struct apic_chip_data), GFP_KERNEL);

	if (apicd)
		INIT_HLIST_NODE(&apicd->clist);
	return apicd;
}

static const struct cpumask *irq_data_affinity(struct irq_data *irqd)
{
	return &irqd->common->affinity;
}

static const struct cpumask *irq_data_effective(struct irq_data *irqd)
{
	return &irqd->common->effective_affinity;
}

static void apic_update_irq_cfg(struct irq_data *irqd, unsigned int vector, unsigned int cpu)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);

	lockdep_assert_held(&vector_lock);
	apicd->hw_irq_cfg.vector = vector;
	apicd->hw_irq_cfg.dest_apicid = apic->calc_dest_apicid(cpu);
	irq_data_update_effective_affinity(irqd, cpumask_of(cpu));
}

static struct irq_desc *irq_data_to_desc(struct irq_data *irqd) { return irq_to_desc(irqd->irq); }

static void apic_update_vector(struct irq_data *irqd, unsigned int newvec, unsigned int newcpu)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	struct irq_desc *desc = irq_data_to_desc(irqd);
	bool managed = irqd_test(irqd, IRQD_AFFINITY_MANAGED);

	lockdep_assert_held(&vector_lock);
	apicd->prev_vector = 0;
	if (apicd->vector && apicd->vector != MANAGED_IRQ_SHUTDOWN_VECTOR) {
		if (cpu_online(apicd->cpu)) {
			apicd->move_in_progress = true;
			apicd->prev_vector = apicd->vector;
			apicd->prev_cpu = apicd->cpu;
			WARN_ON_ONCE(apicd->cpu == newcpu);
		} else {
			irq_matrix_free(vector_matrix, apicd->cpu, apicd->vector, managed);
		}
	}
	apicd->vector = newvec;
	apicd->cpu = newcpu;
	BUG_ON(vector_desc_valid(per_cpu(vector_irq, newcpu)[newvec]));
	per_cpu(vector_irq, newcpu)[newvec] = desc;
}

static void vector_assign_managed_shutdown(struct irq_data *irqd)
{
	unsigned int cpu = cpumask_first(cpu_online_mask);

	apic_update_irq_cfg(irqd, MANAGED_IRQ_SHUTDOWN_VECTOR, cpu);
}

static int reserve_managed_vector(struct irq_data *irqd)
{
	const struct cpumask *affmsk = irq_data_affinity(irqd);
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	unsigned long flags;
	int ret;

	raw_spin_lock_irqsave(&vector_lock, flags);
	apicd->is_managed = true;
	ret = irq_matrix_reserve_managed(vector_matrix, affmsk);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return ret;
}

static void reserve_irq_vector_locked(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);

	irq_matrix_reserve(vector_matrix);
	apicd->can_reserve = true;
	apicd->has_reserved = true;
	irqd_set(irqd, IRQD_CAN_RESERVE);
	vector_assign_managed_shutdown(irqd);
}

static int reserve_irq_vector(struct irq_data *irqd)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&vector_lock, flags);
	reserve_irq_vector_locked(irqd);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return 0;
}

static int assign_vector_locked(struct irq_data *irqd, const struct cpumask *dest)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	bool resvd = apicd->has_reserved;
	unsigned int cpu = apicd->cpu;
	int vector = (int)apicd->vector;

	lockdep_assert_held(&vector_lock);
	// Nothing to move when the current target is online and within the new mask.
	if (vector && cpu_online(cpu) && cpumask_test_cpu(cpu, dest))
		return 0;
	// A second move waits until the first one is complete.
	if (apicd->move_in_progress || !hlist_unhashed(&apicd->clist))
		return -EBUSY;

	vector = irq_matrix_alloc(vector_matrix, dest, resvd, &cpu);
	if (vector < 0)
		return vector;
	apic_update_vector(irqd, (unsigned int)vector, cpu);
	apic_update_irq_cfg(irqd, (unsigned int)vector, cpu);
	return 0;
}

static int assign_irq_vector(struct irq_data *irqd, const struct cpumask *dest)
{
	unsigned long flags;
	int ret;

	raw_spin_lock_irqsave(&vector_lock, flags);
	cpumask_and(&vector_searchmask, dest, cpu_online_mask);
	ret = assign_vector_locked(irqd, &vector_searchmask);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return ret;
}

// One memory node whose processors are the online ones: the node attempts equal the
// online attempts.
static int assign_irq_vector_any_locked(struct irq_data *irqd)
{
	const struct cpumask *affmsk = irq_data_affinity(irqd);

	cpumask_and(&vector_searchmask, affmsk, cpu_online_mask);
	if (!assign_vector_locked(irqd, &vector_searchmask))
		return 0;
	return assign_vector_locked(irqd, cpu_online_mask);
}

static int assign_irq_vector_policy(struct irq_data *irqd, struct irq_alloc_info *info)
{
	if (irqd_test(irqd, IRQD_AFFINITY_MANAGED))
		return reserve_managed_vector(irqd);
	if (info->mask)
		return assign_irq_vector(irqd, info->mask);
	return reserve_irq_vector(irqd);
}

static int assign_managed_vector(struct irq_data *irqd, const struct cpumask *dest)
{
	const struct cpumask *affmsk = irq_data_affinity(irqd);
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	int vector;
	unsigned int cpu;

	cpumask_and(&vector_searchmask, dest, affmsk);
	if (apicd->vector && cpumask_test_cpu(apicd->cpu, &vector_searchmask))
		return 0;
	vector = irq_matrix_alloc_managed(vector_matrix, &vector_searchmask, &cpu);
	if (vector < 0)
		return vector;
	apic_update_vector(irqd, (unsigned int)vector, cpu);
	apic_update_irq_cfg(irqd, (unsigned int)vector, cpu);
	return 0;
}

static void clear_irq_vector(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	bool managed = irqd_test(irqd, IRQD_AFFINITY_MANAGED);
	unsigned int vector = apicd->vector;

	lockdep_assert_held(&vector_lock);
	if (!vector)
		return;
	per_cpu(vector_irq, apicd->cpu)[vector] = VECTOR_SHUTDOWN;
	irq_matrix_free(vector_matrix, apicd->cpu, vector, managed);
	apicd->vector = 0;

	vector = apicd->prev_vector;
	if (!vector)
		return;
	per_cpu(vector_irq, apicd->prev_cpu)[vector] = VECTOR_SHUTDOWN;
	irq_matrix_free(vector_matrix, apicd->prev_cpu, vector, managed);
	apicd->prev_vector = 0;
	apicd->move_in_progress = 0;
	hlist_del_init(&apicd->clist);
}

static void x86_vector_deactivate(struct irq_domain *, struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	unsigned long flags;

	// A fixed interrupt keeps its vector; a reserved one has none.
	if (!apicd->is_managed && !apicd->can_reserve)
		return;
	if (apicd->has_reserved)
		return;

	raw_spin_lock_irqsave(&vector_lock, flags);
	clear_irq_vector(irqd);
	if (apicd->can_reserve)
		reserve_irq_vector_locked(irqd);
	else
		vector_assign_managed_shutdown(irqd);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
}

static int activate_reserved(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	int ret = assign_irq_vector_any_locked(irqd);

	if (!ret) {
		apicd->has_reserved = false;
		// The core withdrew reservation mode meanwhile: the interrupt keeps a vector.
		if (!irqd_test(irqd, IRQD_CAN_RESERVE))
			apicd->can_reserve = false;
	}
	if (!cpumask_subset(irq_data_effective(irqd), irq_data_affinity(irqd)))
		pr_warn("irq %u: Affinity broken due to vector space exhaustion.\n", irqd->irq);
	return ret;
}

static int activate_managed(struct irq_data *irqd)
{
	const struct cpumask *dest = irq_data_affinity(irqd);
	int ret;

	cpumask_and(&vector_searchmask, dest, cpu_online_mask);
	if (WARN_ON_ONCE(cpumask_empty(&vector_searchmask))) {
		pr_err("Managed startup for irq %u, but no CPU\n", irqd->irq);
		return -EINVAL;
	}
	ret = assign_managed_vector(irqd, &vector_searchmask);
	if (WARN_ON_ONCE(ret < 0))
		pr_err("Managed startup irq %u, no vector available\n", irqd->irq);
	return ret;
}

static int x86_vector_activate(struct irq_domain *, struct irq_data *irqd, bool reserve)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	unsigned long flags;
	int ret = 0;

	raw_spin_lock_irqsave(&vector_lock, flags);
	if (!apicd->can_reserve && !apicd->is_managed)
		assign_irq_vector_any_locked(irqd);
	else if (reserve || irqd_test(irqd, IRQD_MANAGED_SHUTDOWN))
		vector_assign_managed_shutdown(irqd);
	else if (apicd->is_managed)
		ret = activate_managed(irqd);
	else if (apicd->has_reserved)
		ret = activate_reserved(irqd);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return ret;
}

static void vector_free_reserved_and_managed(struct irq_data *irqd)
{
	const struct cpumask *dest = irq_data_affinity(irqd);
	struct apic_chip_data *apicd = apic_chip_data(irqd);

	if (apicd->has_reserved)
		irq_matrix_remove_reserved(vector_matrix);
	if (apicd->is_managed)
		irq_matrix_remove_managed(vector_matrix, dest);
}

static void x86_vector_free_irqs(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irqd = irq_domain_get_irq_data(x86_vector_domain, virq + i);
		unsigned long flags;

		if (!irqd || !irqd->chip_data)
			continue;
		auto *apicd = (struct apic_chip_data *)irqd->chip_data;
		raw_spin_lock_irqsave(&vector_lock, flags);
		clear_irq_vector(irqd);
		vector_free_reserved_and_managed(irqd);
		irq_domain_reset_irq_data(irqd);
		raw_spin_unlock_irqrestore(&vector_lock, flags);
		kfree(apicd);
	}
	(void)domain;
}

static bool vector_configure_legacy(unsigned int virq, struct irq_data *irqd,
				    struct apic_chip_data *apicd)
{
	unsigned long flags;
	bool realloc = false;

	apicd->vector = ISA_IRQ_VECTOR(virq);
	apicd->cpu = 0;

	raw_spin_lock_irqsave(&vector_lock, flags);
	// The timer may already run on its legacy vector: it keeps it.
	if (irqd_test(irqd, IRQD_ACTIVATED)) {
		apic_update_irq_cfg(irqd, apicd->vector, apicd->cpu);
	} else {
		apicd->can_reserve = true;
		irqd_set(irqd, IRQD_CAN_RESERVE);
		clear_irq_vector(irqd);
		realloc = true;
	}
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return realloc;
}

static int x86_vector_alloc_irqs(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs,
				 void *arg)
{
	auto *info = (struct irq_alloc_info *)arg;
	int err;

	if (apic_is_disabled)
		return -ENXIO;
	// The cascade of the legacy pair never gets a vector of its own.
	if ((info->flags & X86_IRQ_ALLOC_LEGACY) && virq == 2) {
		WARN_ON_ONCE(1);
		return -EINVAL;
	}

	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irqd = irq_domain_get_irq_data(domain, virq + i);
		BUG_ON(!irqd);
		struct apic_chip_data *apicd;

		WARN_ON_ONCE(irqd->chip_data);
		apicd = alloc_apic_chip_data();
		if (!apicd) {
			err = -ENOMEM;
			goto error;
		}
		apicd->irq = virq + i;
		irqd->chip = &lapic_controller;
		irqd->chip_data = apicd;
		irqd->hwirq = virq + i;
		irqd_set(irqd, IRQD_SINGLE_TARGET | IRQD_HANDLE_ENFORCE_IRQCTX | IRQD_AFFINITY_ON_ACTIVATE);

		if ((info->flags & X86_IRQ_ALLOC_LEGACY) && !vector_configure_legacy(virq + i, irqd, apicd))
			continue;

		err = assign_irq_vector_policy(irqd, info);
		if (!err)
			continue;
		irqd->chip_data = nullptr;
		kfree(apicd);
		goto error;
	}
	return 0;

error:
	x86_vector_free_irqs(domain, virq, nr_irqs);
	return err;
}

static bool fwspec_named(struct irq_fwspec *fwspec, const char *prefix)
{
	char num[16];
	size_t len = strlen(prefix);

	if (!fwspec || fwspec->param_count != 1 || !fwspec->fwnode ||
	    fwspec->fwnode->ops != &irqchip_fwnode_ops)
		return false;
	const char *name = fwspec->fwnode->ops->get_name(fwspec->fwnode);
	if (!name || strncmp(name, prefix, len))
		return false;
	snprintf(num, sizeof(num), "%u", fwspec->param[0]);
	return !strcmp(name + len, num);
}

bool x86_fwspec_is_ioapic(struct irq_fwspec *fwspec) { return fwspec_named(fwspec, "IO-APIC-"); }
bool x86_fwspec_is_hpet(struct irq_fwspec *fwspec) { return fwspec_named(fwspec, "HPET-MSI-"); }

static int x86_vector_select(struct irq_domain *, struct irq_fwspec *fwspec,
			     enum irq_domain_bus_token)
{
	// With 15-bit and wider APIC IDs only a remapping domain reaches every processor.
	if (apic->max_apic_id > 0x7fff)
		return 0;
	return x86_fwspec_is_ioapic(fwspec) || x86_fwspec_is_hpet(fwspec);
}

static const struct irq_domain_ops x86_vector_domain_ops = {
	.match = nullptr,
	.select = x86_vector_select,
	.map = nullptr,
	.unmap = nullptr,
	.xlate = nullptr,
	.alloc = x86_vector_alloc_irqs,
	.free = x86_vector_free_irqs,
	.activate = x86_vector_activate,
	.deactivate = x86_vector_deactivate,
	.translate = nullptr,
};

static bool vector_is_system(unsigned int vector)
{
	return system_vectors[vector / 64] & (1UL << (vector % 64));
}

// Once, on the boot processor, before any processor's matrix row is online.
void lapic_assign_system_vectors(void)
{
	for (unsigned int vector = 0; vector < NR_VECTORS; vector++)
		if (vector_is_system(vector))
			irq_matrix_assign_system(vector_matrix, vector, false);
	if (nr_legacy_irqs() > 1)
		irq_matrix_assign_system(vector_matrix, ISA_IRQ_VECTOR(2), false);

	irq_matrix_online(vector_matrix);
	// The legacy vectors are in use on the boot processor from the start.
	for (int irq = 0; irq < nr_legacy_irqs(); irq++)
		if (irq != 2)
			irq_matrix_assign(vector_matrix, ISA_IRQ_VECTOR(irq));
}

void lapic_assign_legacy_vector(unsigned int irq, bool replace)
{
	irq_matrix_assign_system(vector_matrix, ISA_IRQ_VECTOR(irq), replace);
}

void lapic_update_legacy_vectors(void)
{
	// With an IO-APIC the legacy interrupts get their vectors through it.
	if (nr_ioapics || !nr_legacy_irqs())
		return;
	for (int i = 0; i < nr_legacy_irqs(); i++)
		if (i != 2)
			lapic_assign_legacy_vector((unsigned int)i, true);
}

static void vector_cleanup_callback(struct timer_list *tmr);

int arch_early_irq_init(void)
{
	struct fwnode_handle *fn = irq_domain_alloc_named_fwnode("VECTOR");
	BUG_ON(!fn);
	x86_vector_domain = irq_domain_create_hierarchy(nullptr, 0, 0, fn, &x86_vector_domain_ops,
						       nullptr);
	BUG_ON(!x86_vector_domain || IS_ERR(x86_vector_domain));
	irq_set_default_host(x86_vector_domain);

	vector_matrix = irq_alloc_matrix(NR_VECTORS, FIRST_EXTERNAL_VECTOR, FIRST_SYSTEM_VECTOR);
	BUG_ON(!vector_matrix);

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct vector_cleanup *cl = &per_cpu(vector_cleanup, cpu);

		cl->head.first = nullptr;
		timer_setup(&cl->timer, vector_cleanup_callback, TIMER_PINNED);
	}
	return arch_early_ioapic_init();
}

int arch_probe_nr_irqs(void)
{
	int nr;
	unsigned int possible = num_possible_cpus();

	if ((unsigned int)nr_irqs > NR_VECTORS * possible)
		nr_irqs = (int)(NR_VECTORS * possible);
	nr = (int)(gsi_top + (u32)nr_legacy_irqs() + 8 * possible);
	if (gsi_top <= 16)
		nr += (int)(8 * possible);
	else
		nr += (int)(gsi_top * 16);
	if (nr < nr_irqs)
		nr_irqs = nr;
	// The legacy controller's probe reports its interrupt count (none when no 8259 answers).
	return legacy_pic->probe();
}

static void lapic_online_vector_table(unsigned int cpu)
{
	for (unsigned int vector = 0; vector < NR_VECTORS; vector++)
		per_cpu(vector_irq, cpu)[vector] = VECTOR_UNUSED;
	// Legacy interrupts that the 8259 delivers may land on any processor.
	for (int irq = 0; irq < nr_legacy_irqs(); irq++) {
		if (!IO_APIC_IRQ(irq))
			per_cpu(vector_irq, cpu)[ISA_IRQ_VECTOR(irq)] = irq_to_desc((unsigned int)irq);
	}
}

void lapic_online(void)
{
	lockdep_assert_held(&vector_lock);
	irq_matrix_online(vector_matrix);
	lapic_online_vector_table(smp_processor_id());
}

static void __vector_cleanup(struct vector_cleanup *cl, bool check_irr);

void lapic_offline(void)
{
	struct vector_cleanup *cl = this_cpu_ptr(&vector_cleanup);

	{
		raw_spin_guard g(&vector_lock);
		__vector_cleanup(cl, false);
		irq_matrix_offline(vector_matrix);
		WARN_ON_ONCE(try_to_del_timer_sync(&cl->timer) < 0);
		WARN_ON_ONCE(!hlist_empty(&cl->head));
	}
}

int lapic_can_unplug_cpu(void)
{
	unsigned int rsvd, avl, tomove, cpu = smp_processor_id();
	int ret = 0;

	raw_spin_irqsave_guard g(&vector_lock);
	tomove = irq_matrix_allocated(vector_matrix);
	avl = irq_matrix_available(vector_matrix, true);
	if (avl < tomove) {
		pr_warn("CPU %u has %u vectors, %u available. Cannot disable CPU\n", cpu, tomove, avl);
		ret = -ENOSPC;
	} else {
		rsvd = irq_matrix_reserved(vector_matrix);
		if (avl < rsvd)
			pr_warn("Reserved vectors %u > available %u. IRQ request may fail\n", rsvd, avl);
	}
	return ret;
}

static int apic_set_affinity(struct irq_data *irqd, const struct cpumask *dest, bool)
{
	int err;

	if (WARN_ON_ONCE(!irqd_test(irqd, IRQD_ACTIVATED)))
		return -EIO;

	raw_spin_lock(&vector_lock);
	cpumask_and(&vector_searchmask, dest, cpu_online_mask);
	if (irqd_test(irqd, IRQD_AFFINITY_MANAGED))
		err = assign_managed_vector(irqd, &vector_searchmask);
	else
		err = assign_vector_locked(irqd, &vector_searchmask);
	raw_spin_unlock(&vector_lock);
	return err ? err : IRQ_SET_MASK_OK;
}

static int apic_retrigger_irq(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	unsigned long flags;

	raw_spin_lock_irqsave(&vector_lock, flags);
	apic->send_IPI((int)apicd->cpu, (int)apicd->vector);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return 1;
}

static void free_moved_vector(struct apic_chip_data *apicd)
{
	unsigned int vector = apicd->prev_vector;
	unsigned int cpu = apicd->prev_cpu;
	struct irq_data *irqd = irq_get_irq_data(apicd->irq);
	bool managed = irqd && irqd_test(irqd, IRQD_AFFINITY_MANAGED);

	irq_matrix_free(vector_matrix, cpu, vector, managed);
	per_cpu(vector_irq, cpu)[vector] = VECTOR_UNUSED;
	hlist_del_init(&apicd->clist);
	apicd->prev_vector = 0;
	apicd->move_in_progress = 0;
}

static bool apic_irr_pending(unsigned int vector)
{
	return apic_read(APIC_IRR + (vector / 32) * 0x10) & (1U << (vector % 32));
}

static void __vector_cleanup(struct vector_cleanup *cl, bool check_irr)
{
	struct hlist_node *n = cl->head.first;
	bool rearm = false;

	lockdep_assert_held(&vector_lock);
	while (n) {
		struct hlist_node *next = n->next;
		auto *apicd = container_of(n, struct apic_chip_data, clist);

		// A request that reached the old target after the move is still to be served.
		if (check_irr && apic_irr_pending(apicd->prev_vector)) {
			pr_warn_once("Moved interrupt pending in old target APIC %u\n", apicd->irq);
			rearm = true;
		} else {
			free_moved_vector(apicd);
		}
		n = next;
	}
	if (rearm)
		mod_timer(&cl->timer, jiffies + 1);
}

static void vector_cleanup_callback(struct timer_list *tmr)
{
	struct vector_cleanup *cl = container_of(tmr, struct vector_cleanup, timer);

	raw_spin_irqsave_guard g(&vector_lock);
	__vector_cleanup(cl, true);
}

static void __vector_schedule_cleanup(struct apic_chip_data *apicd)
{
	unsigned int cpu = apicd->prev_cpu;

	raw_spin_guard g(&vector_lock);
	apicd->move_in_progress = 0;
	if (cpu_online(cpu)) {
		struct vector_cleanup *cl = &per_cpu(vector_cleanup, cpu);

		hlist_add_head(&apicd->clist, &cl->head);
		// Re-armed only under vector_lock, so the unlocked test is safe.
		if (!timer_pending(&cl->timer)) {
			cl->timer.expires = jiffies + 1;
			add_timer_on(&cl->timer, (int)cpu);
		}
	} else {
		pr_warn("IRQ %u schedule cleanup for offline CPU %u\n", apicd->irq, cpu);
		free_moved_vector(apicd);
	}
}

void vector_schedule_cleanup(struct irq_cfg *cfg)
{
	auto *apicd = container_of(cfg, struct apic_chip_data, hw_irq_cfg);

	if (apicd->move_in_progress)
		__vector_schedule_cleanup(apicd);
}

void irq_complete_move(struct irq_cfg *cfg)
{
	auto *apicd = container_of(cfg, struct apic_chip_data, hw_irq_cfg);

	// The first arrival on the new target lets the old vector go.
	if (apicd->move_in_progress && apicd->cpu == (unsigned int)smp_processor_id())
		__vector_schedule_cleanup(apicd);
}

void apic_ack_irq(struct irq_data *) { apic_eoi(); }

void apic_ack_edge(struct irq_data *irqd)
{
	irq_complete_move(irqd_cfg(irqd));
	apic_ack_irq(irqd);
}

void irq_force_complete_move(struct irq_desc *desc)
{
	struct irq_data *irqd = irq_domain_get_irq_data(x86_vector_domain, desc->irq_data.irq);
	unsigned int cpu = smp_processor_id();

	if (!irqd || !irqd->chip_data)
		return;
	auto *apicd = (struct apic_chip_data *)irqd->chip_data;

	raw_spin_guard g(&vector_lock);
	if (!apicd->prev_vector || (apicd->cpu != cpu && apicd->prev_cpu != cpu))
		return;
	if (apicd->move_in_progress)
		pr_warn("IRQ fixup: irq %d move in progress, old vector %d\n", irqd->irq,
			apicd->prev_vector);
	free_moved_vector(apicd);
}

void x86_vector_msi_compose_msg(struct irq_data *data, struct msi_msg *msg)
{
	__irq_msi_compose_msg(irqd_cfg(data), msg, false);
}

struct irq_chip lapic_controller = {
	.name = "APIC",
	.irq_ack = apic_ack_edge,
	.irq_set_affinity = apic_set_affinity,
	.irq_retrigger = apic_retrigger_irq,
	.irq_compose_msi_msg = x86_vector_msi_compose_msg,
};

// How many processors' local APICs the dump shows.
int show_lapic = 1;

static int __init setup_show_lapic(char *arg)
{
	int num = -1;

	if (!arg)
		return 0;
	if (strcmp(arg, "all") == 0) {
		show_lapic = NR_CPUS;
	} else if (!kstrtoint(arg, 10, &num) && num >= 0) {
		show_lapic = num;
	}
	return 1;
}
__setup("show_lapic=", setup_show_lapic);

static void print_apic_field(int base)
{
	char line[8 * 9 + 2];
	size_t len = 0;

	for (int i = 0; i < 8; i++)
		len += (size_t)snprintf(line + len, sizeof(line) - len, "%08x",
					apic_read((u32)(base + i * 0x10)));
	pr_debug("%s\n", line);
}

void print_local_APIC(void *)
{
	unsigned int i, v, ver, maxlvt;

	pr_debug("printing local APIC contents on CPU#%d/%d:\n", smp_processor_id(),
		 (int)this_cpu_read(x86_cpu_to_apicid));
	v = apic_read(APIC_ID);
	pr_info("... APIC ID:      %08x (%01x)\n", v, apic->get_apic_id(v));
	v = apic_read(APIC_LVR);
	pr_info("... APIC VERSION: %08x\n", v);
	ver = v & 0xff;
	maxlvt = (unsigned int)lapic_get_maxlvt();

	v = apic_read(APIC_TASKPRI);
	pr_debug("... APIC TASKPRI: %08x (%02x)\n", v, v & 0xff);
	// Integrated APICs have the arbitration and remote-read registers.
	if (ver >= 0x10) {
		v = apic_read(APIC_ARBPRI);
		pr_debug("... APIC ARBPRI: %08x (%02x)\n", v, v & 0xff);
		v = apic_read(APIC_PROCPRI);
		pr_debug("... APIC PROCPRI: %08x\n", v);
	}
	if (maxlvt == 3 && ver >= 0x10) {
		v = apic_read(APIC_RRR);
		pr_debug("... APIC RRR: %08x\n", v);
	}
	v = apic_read(APIC_LDR);
	pr_debug("... APIC LDR: %08x\n", v);
	if (!x2apic_mode) {
		v = apic_read(APIC_DFR);
		pr_debug("... APIC DFR: %08x\n", v);
	}
	v = apic_read(APIC_SPIV);
	pr_debug("... APIC SPIV: %08x\n", v);

	pr_debug("... APIC ISR field:\n");
	print_apic_field(APIC_ISR);
	pr_debug("... APIC TMR field:\n");
	print_apic_field(APIC_TMR);
	pr_debug("... APIC IRR field:\n");
	print_apic_field(APIC_IRR);

	if (ver >= 0x10) {
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		v = apic_read(APIC_ESR);
		pr_debug("... APIC ESR: %08x\n", v);
	}
	u64 icr = apic_icr_read();
	pr_debug("... APIC ICR: %08x\n", (u32)icr);
	pr_debug("... APIC ICR2: %08x\n", (u32)(icr >> 32));
	pr_debug("... APIC LVTT: %08x\n", apic_read(APIC_LVTT));
	if (maxlvt > 3)
		pr_debug("... APIC LVTPC: %08x\n", apic_read(APIC_LVTPC));
	pr_debug("... APIC LVT0: %08x\n", apic_read(APIC_LVT0));
	pr_debug("... APIC LVT1: %08x\n", apic_read(APIC_LVT1));
	if (maxlvt > 2)
		pr_debug("... APIC LVTERR: %08x\n", apic_read(APIC_LVTERR));
	pr_debug("... APIC TMICT: %08x\n", apic_read(APIC_TMICT));
	pr_debug("... APIC TMCCT: %08x\n", apic_read(APIC_TMCCT));
	pr_debug("... APIC TDCR: %08x\n", apic_read(APIC_TDCR));

	if (boot_cpu_has(X86_FEATURE_EXTAPIC)) {
		v = apic_read(APIC_EFEAT);
		maxlvt = (v >> 16) & 0xff;
		pr_debug("... APIC EFEAT: %08x\n", v);
		v = apic_read(APIC_ECTRL);
		pr_debug("... APIC ECTRL: %08x\n", v);
		for (i = 0; i < maxlvt; i++)
			pr_debug("... APIC EILVT%d: %08x\n", i, apic_read(APIC_EILVTn(i)));
	}
	pr_debug("\n");
}

// The 8259 pair's registers, the slave's byte above the master's.
static void print_PIC(void)
{
	unsigned int v;
	unsigned long flags;

	pr_debug("\nprinting PIC contents\n");
	local_irq_save(flags);
	v = (unsigned int)inb(0xa1) << 8 | inb(0x21);
	pr_debug("... PIC  IMR: %04x\n", v);
	v = (unsigned int)inb(0xa0) << 8 | inb(0x20);
	pr_debug("... PIC  IRR: %04x\n", v);
	outb(0x0b, 0xa0);
	outb(0x0b, 0x20);
	v = (unsigned int)inb(0xa0) << 8 | inb(0x20);
	outb(0x0a, 0xa0);
	outb(0x0a, 0x20);
	local_irq_restore(flags);
	pr_debug("... PIC  ISR: %04x\n", v);
	v = (unsigned int)inb(0x4d1) << 8 | inb(0x4d0);
	pr_debug("... PIC ELCR: %04x\n", v);
}

int __init print_ICs(void)
{
	unsigned int cpu;

	if (apic_verbosity == APIC_QUIET)
		return 0;
	if (nr_legacy_irqs())
		print_PIC();
	if (!boot_cpu_has(X86_FEATURE_APIC) && !smp_found_config)
		return 0;
	for_each_online_cpu(cpu) {
		if (cpu >= (unsigned int)show_lapic)
			break;
		smp_call_function_single((int)cpu, print_local_APIC, nullptr, 1);
	}
	print_IO_APICs();
	return 0;
}
late_initcall(print_ICs);

} // extern "C"
