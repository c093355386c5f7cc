// The vector domain as the MSI parent: what per-device MSI domains below it get, how their
// allocations are described, and how an MSI that its device cannot mask moves to another
// vector and processor without losing an interrupt.
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/irq_vectors.h>
#include <asm/irqdomain.h>
#include <asm/irqflags.h>
#include <asm/percpu.h>
#include <asm/x86_init.h>
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/dmar.h>
#include <orvex/errno.h>
#include <orvex/irq.h>
#include <orvex/msi.h>
#include <orvex/mutex.h>
#include <orvex/panic.h>
#include <orvex/string.h>

extern "C" {

struct irq_domain *x86_pci_msi_default_domain;

static void irq_msi_update_msg(struct irq_data *irqd, struct irq_cfg *cfg)
{
	struct msi_msg msg;

	__irq_msi_compose_msg(cfg, &msg, false);
	irqd->chip->irq_write_msi_msg(irqd, &msg);
}

static bool lapic_vector_set_in_irr(unsigned int vector)
{
	return apic_read(APIC_IRR + (vector / 32) * 0x10) & (1U << (vector % 32));
}

int msi_set_affinity(struct irq_data *irqd, const struct cpumask *mask, bool force)
{
	struct irq_cfg old_cfg, *cfg = irqd_cfg(irqd);
	struct irq_data *parent = irqd->parent_data;
	unsigned int cpu;
	int ret;

	old_cfg = *cfg;
	cpu = cpumask_first(&irqd->common->effective_affinity);

	ret = parent->chip->irq_set_affinity(parent, mask, force);
	if (ret < 0 || ret == IRQ_SET_MASK_OK_DONE)
		return ret;

	// A maskable MSI, an unchanged vector or destination, or one still starting up: the
	// message can be written at once.
	if (!irqd_test(irqd, IRQD_CAN_RESERVE) || cfg->vector == old_cfg.vector ||
	    old_cfg.vector == MANAGED_IRQ_SHUTDOWN_VECTOR || !irqd_test(irqd, IRQD_IRQ_STARTED) ||
	    cfg->dest_apicid == old_cfg.dest_apicid) {
		irq_msi_update_msg(irqd, cfg);
		return ret;
	}

	// The change runs on the old target with interrupts off.
	if (WARN_ON_ONCE(cpu != (unsigned int)smp_processor_id())) {
		irq_msi_update_msg(irqd, cfg);
		return ret;
	}

	// The device writes address and data separately: first the new vector on this
	// processor, then the new destination, so that no half-written message can be lost.
	lock_vector_lock();
	if (!vector_desc_valid(this_cpu_read(vector_irq[cfg->vector])))
		this_cpu_write(vector_irq[cfg->vector], VECTOR_RETRIGGERED);
	old_cfg.vector = cfg->vector;
	irq_msi_update_msg(irqd, &old_cfg);
	irq_msi_update_msg(irqd, cfg);
	unlock_vector_lock();

	// The device fired between the two writes: deliver it at the new target.
	if (lapic_vector_set_in_irr(cfg->vector))
		irqd->chip->irq_retrigger(irqd);
	return ret;
}

static int x86_msi_prepare(struct irq_domain *domain, struct device *, int, msi_alloc_info_t *info)
{
	init_irq_alloc_info(info, nullptr);
	switch (domain->bus_token) {
	case DOMAIN_BUS_PCI_DEVICE_MSI:
		info->type = X86_IRQ_ALLOC_TYPE_PCI_MSI;
		return 0;
	case DOMAIN_BUS_PCI_DEVICE_MSIX:
		info->type = X86_IRQ_ALLOC_TYPE_PCI_MSIX;
		return 0;
	default:
		return -EINVAL;
	}
}

bool x86_init_dev_msi_info(struct device *, struct irq_domain *domain,
			   struct irq_domain *real_parent, struct msi_domain_info *info)
{
	const struct msi_parent_ops *pops =
		(const struct msi_parent_ops *)real_parent->msi_parent_ops;

	switch (real_parent->bus_token) {
	case DOMAIN_BUS_ANY:
		// Only the vector domain itself is a parent without a bus.
		if (WARN_ON_ONCE(domain != real_parent || real_parent != x86_vector_domain))
			return false;
		info->chip->irq_set_affinity = msi_set_affinity;
		break;
	case DOMAIN_BUS_DMAR:
	case DOMAIN_BUS_AMDVI:
		break;
	default:
		WARN_ON_ONCE(1);
		return false;
	}

	switch (info->bus_token) {
	case DOMAIN_BUS_PCI_DEVICE_MSI:
	case DOMAIN_BUS_PCI_DEVICE_MSIX:
		break;
	default:
		WARN_ON_ONCE(1);
		return false;
	}

	info->flags &= pops->supported_flags;
	info->flags |= MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS;
	// The template's own callbacks stay: only the preparation is the parent's.
	info->ops->msi_prepare = x86_msi_prepare;
	info->chip->irq_ack = irq_chip_ack_parent;
	info->chip->irq_retrigger = irq_chip_retrigger_hierarchy;
	info->chip->flags |= IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP;
	info->handler = handle_edge_irq;
	info->handler_name = "edge";
	return true;
}

// Every generic flag, PCI MSI-X and its dynamic allocation; not several vectors per plain
// MSI function.
static const struct msi_parent_ops x86_vector_msi_parent_ops = {
	.supported_flags = MSI_GENERIC_FLAGS_MASK | MSI_FLAG_PCI_MSIX | MSI_FLAG_PCI_MSIX_ALLOC_DYN,
	.required_flags = 0,
	.bus_select_token = 0,
	.bus_select_mask = 0,
	.prefix = nullptr,
	.init_dev_msi_info = x86_init_dev_msi_info,
};
static_assert((MSI_GENERIC_FLAGS_MASK | MSI_FLAG_PCI_MSIX | MSI_FLAG_PCI_MSIX_ALLOC_DYN) == 0x12ffff);

struct irq_domain *native_create_pci_msi_domain(void)
{
	if (apic_is_disabled)
		return nullptr;
	x86_vector_domain->flags |= IRQ_DOMAIN_FLAG_MSI_PARENT;
	x86_vector_domain->msi_parent_ops = &x86_vector_msi_parent_ops;
	return x86_vector_domain;
}

void x86_create_pci_msi_domain(void)
{
	x86_pci_msi_default_domain = x86_init.irqs.create_pci_msi_domain();
}

// The IOMMU units' own interrupts: a domain below the vector domain made on first use.
// Their messages carry the destination bits above 7 in the high address word.
static void dmar_msi_compose_msg(struct irq_data *data, struct msi_msg *msg)
{
	__irq_msi_compose_msg(irqd_cfg(data), msg, true);
}

static void dmar_msi_write_msg(struct irq_data *data, struct msi_msg *msg)
{
	dmar_msi_write((int)data->irq, msg);
}

struct irq_chip dmar_msi_controller = {
	.name = "DMAR-MSI",
	.irq_ack = irq_chip_ack_parent,
	.irq_mask = dmar_msi_mask,
	.irq_unmask = dmar_msi_unmask,
	.irq_set_affinity = msi_domain_set_affinity,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_compose_msi_msg = dmar_msi_compose_msg,
	.irq_write_msi_msg = dmar_msi_write_msg,
	.flags = IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP,
};
static_assert((IRQCHIP_SKIP_SET_WAKE | IRQCHIP_AFFINITY_PRE_STARTUP) == 0x410);

static int dmar_msi_init(struct irq_domain *domain, struct msi_domain_info *info,
			 unsigned int virq, unsigned long, msi_alloc_info_t *arg)
{
	irq_domain_set_info(domain, virq, arg->devid, info->chip, nullptr, handle_edge_irq,
			    arg->data, "edge");
	return 0;
}

static struct msi_domain_ops dmar_msi_domain_ops = {
	.get_hwirq = nullptr,
	.msi_init = dmar_msi_init,
	.msi_free = nullptr,
	.msi_prepare = nullptr,
	.prepare_desc = nullptr,
	.set_desc = nullptr,
	.domain_alloc_irqs = nullptr,
	.domain_free_irqs = nullptr,
	.msi_post_free = nullptr,
	.msi_translate = nullptr,
};

static struct msi_domain_info dmar_msi_domain_info = {
	.flags = MSI_FLAG_USE_DEF_DOM_OPS,
	.bus_token = DOMAIN_BUS_ANY,
	.hwsize = 0,
	.ops = &dmar_msi_domain_ops,
	.chip = &dmar_msi_controller,
	.chip_data = nullptr,
	.handler = nullptr,
	.handler_data = nullptr,
	.handler_name = nullptr,
	.data = nullptr,
};

static constinit DEFINE_MUTEX(dmar_lock);
static struct irq_domain *dmar_domain __guarded_by(dmar_lock);

static struct irq_domain *dmar_get_irq_domain(void) __requires_lock(dmar_lock)
{
	if (dmar_domain)
		return dmar_domain;
	struct fwnode_handle *fn = irq_domain_alloc_named_fwnode("DMAR-MSI");
	if (fn) {
		dmar_domain = msi_create_irq_domain(fn, &dmar_msi_domain_info, x86_vector_domain);
		if (!dmar_domain)
			irq_domain_free_fwnode(fn);
	}
	return dmar_domain;
}

int dmar_alloc_hwirq(int id, int node, void *arg)
{
	struct irq_alloc_info info;
	struct irq_domain *domain;

	{
		mutex_guard guard(&dmar_lock);
		domain = dmar_get_irq_domain();
	}
	if (!domain)
		return -1;
	init_irq_alloc_info(&info, nullptr);
	info.type = X86_IRQ_ALLOC_TYPE_DMAR;
	info.devid = (u32)id;
	info.hwirq = (unsigned long)id;
	info.data = arg;
	return irq_domain_alloc_irqs(domain, 1, node, &info);
}

void dmar_free_hwirq(int irq) { irq_domain_free_irqs((unsigned int)irq, 1); }

// The generic MSI code restores the messages itself.
bool arch_restore_msi_irqs(struct device *) { return true; }

} // extern "C"
