// Message-signalled interrupts: the per-device descriptor store, the generic MSI domain
// (allocation, activation by composing and writing the message, affinity changes), per-device
// domains made from a template, bulk allocation and freeing of a device's vectors, the
// "msi_irqs" directory of a device, and wired lines backed by an MSI descriptor.
#define pr_fmt(fmt) "genirq/msi: " fmt
#include "kernel/irq/internals.h"
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/irqdomain.h>
#include <orvex/lockdep.h>
#include <orvex/memblock.h>
#include <orvex/msi.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

extern "C" {

// How a freshly allocated interrupt is started: activated at once, and whether its vector
// may only be reserved until it is requested.
enum {
	VIRQ_CAN_RESERVE = 0x1,
	VIRQ_ACTIVATE = 0x2,
};

static struct msi_device_data *msi_data(struct device *dev)
{
	return static_cast<struct msi_device_data *>(dev->msi.data);
}

static struct xarray *msi_store(struct device *dev, unsigned int domid)
{
	return &msi_data(dev)->__domains[domid].store;
}

static struct msi_desc *msi_alloc_desc(struct device *dev, int nvec,
				       const struct irq_affinity_desc *affinity)
{
	auto *desc = static_cast<struct msi_desc *>(kzalloc(sizeof(struct msi_desc), GFP_KERNEL));
	if (!desc)
		return nullptr;
	desc->dev = dev;
	desc->nvec_used = nvec;
	if (affinity) {
		desc->affinity = static_cast<struct irq_affinity_desc *>(
		    kmemdup(affinity, nvec * sizeof(*desc->affinity), GFP_KERNEL));
		if (!desc->affinity) {
			kfree(desc);
			return nullptr;
		}
	}
	return desc;
}

static void msi_free_desc(struct msi_desc *desc)
{
	kfree(desc->affinity);
	kfree(desc);
}

// The size of the device's index space in a domain: the domain's, or the whole store when
// the device has no domain there.
static unsigned int msi_domain_get_hwsize(struct device *dev, unsigned int domid)
{
	struct msi_device_data *md = msi_data(dev);
	struct irq_domain *domain =
	    md && domid < MSI_MAX_DEVICE_IRQDOMAINS ? md->__domains[domid].domain : nullptr;
	if (!domain)
		return MSI_XA_DOMAIN_SIZE;
	return static_cast<struct msi_domain_info *>(domain->host_data)->hwsize;
}

// Stores desc at index (the lowest free one for MSI_ANY_INDEX); desc is consumed either way.
static int msi_insert_desc(struct device *dev, struct msi_desc *desc, unsigned int domid,
			   unsigned int index)
{
	struct xarray *xa = msi_store(dev, domid);
	unsigned int hwsize = msi_domain_get_hwsize(dev, domid);
	int ret;

	if (index == MSI_ANY_INDEX) {
		u32 found;
		ret = xa_alloc(xa, &found, desc, XA_LIMIT(0, hwsize - 1), GFP_KERNEL);
		if (ret)
			goto fail;
		desc->msi_index = found;
		return 0;
	}
	if (index >= hwsize) {
		ret = -ERANGE;
		goto fail;
	}
	desc->msi_index = index;
	ret = xa_insert(xa, index, desc, GFP_KERNEL);
	if (ret)
		goto fail;
	return 0;
fail:
	msi_free_desc(desc);
	return ret;
}

static bool msi_desc_match(struct msi_desc *desc, enum msi_desc_filter filter)
{
	switch (filter) {
	case MSI_DESC_ALL:
		return true;
	case MSI_DESC_NOTASSOCIATED:
		return !desc->irq;
	case MSI_DESC_ASSOCIATED:
		return desc->irq;
	}
	WARN_ON_ONCE(1);
	return false;
}

static bool msi_ctrl_valid(struct device *dev, struct msi_ctrl *ctrl)
{
	if (WARN_ON_ONCE(ctrl->domid >= MSI_MAX_DEVICE_IRQDOMAINS ||
			 (dev->msi.domain && !msi_data(dev)->__domains[ctrl->domid].domain)))
		return false;
	unsigned int hwsize = msi_domain_get_hwsize(dev, ctrl->domid);
	if (WARN_ON_ONCE(ctrl->first > ctrl->last || ctrl->first >= hwsize || ctrl->last >= hwsize))
		return false;
	return true;
}

// Erases the range's descriptors; one that still has an interrupt is left allocated, as
// the interrupt's descriptor still points at it.
static void msi_domain_free_descs(struct device *dev, struct msi_ctrl *ctrl)
{
	struct xarray *xa = msi_store(dev, ctrl->domid);
	struct msi_desc *desc;
	void *entry;
	unsigned long idx;

	lockdep_assert_held(&msi_data(dev)->mutex);
	xa_for_each_range(xa, idx, entry, ctrl->first, ctrl->last)
	{
		desc = static_cast<struct msi_desc *>(entry);
		xa_erase(xa, idx);
		if (WARN_ON_ONCE(msi_desc_match(desc, MSI_DESC_ASSOCIATED)))
			continue;
		msi_free_desc(desc);
	}
}

// One single-vector descriptor per index of the range. On failure only the descriptors made
// here are erased: one found in the way may still own interrupts, which the caller's free of
// the range must see to give them back.
static int msi_domain_add_simple_msi_descs(struct device *dev, struct msi_ctrl *ctrl)
{
	unsigned int idx;
	int ret = 0;

	lockdep_assert_held(&msi_data(dev)->mutex);
	for (idx = ctrl->first; idx <= ctrl->last; idx++) {
		struct msi_desc *desc = msi_alloc_desc(dev, 1, nullptr);
		if (!desc) {
			ret = -ENOMEM;
			break;
		}
		ret = msi_insert_desc(dev, desc, ctrl->domid, idx);
		if (ret)
			break;
	}
	if (ret && idx > ctrl->first) {
		struct msi_ctrl made = {ctrl->domid, ctrl->first, idx - 1, 0};
		msi_domain_free_descs(dev, &made);
	}
	return ret;
}

static struct msi_desc *msi_find_desc(struct msi_device_data *md, unsigned int domid,
				      enum msi_desc_filter filter)
{
	struct xarray *xa = &md->__domains[domid].store;
	struct msi_desc *desc;
	void *entry;

	xa_for_each_start(xa, md->__iter_idx, entry, md->__iter_idx)
	{
		desc = static_cast<struct msi_desc *>(entry);
		if (msi_desc_match(desc, filter))
			return desc;
	}
	md->__iter_idx = MSI_XA_MAX_INDEX;
	return nullptr;
}

// The per-vector files of "msi_irqs".
static struct attribute *msi_dev_attrs[] = {nullptr};
static const struct attribute_group msi_irqs_group = {
    .name = "msi_irqs",
    .attrs = msi_dev_attrs,
};

static ssize_t msi_mode_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", pci_dev_msix_enabled(dev) ? "msix" : "msi");
}

static void msi_sysfs_remove_desc(struct device *dev, struct msi_desc *desc)
{
	struct device_attribute *attrs = desc->sysfs_attrs;
	if (!attrs)
		return;
	desc->sysfs_attrs = nullptr;
	for (unsigned int i = 0; i < desc->nvec_used; i++) {
		if (attrs[i].show)
			sysfs_remove_file_from_group(&dev->kobj, &attrs[i].attr,
						     msi_irqs_group.name);
		kfree(attrs[i].attr.name);
	}
	kfree(attrs);
}

static int msi_sysfs_populate_desc(struct device *dev, struct msi_desc *desc)
{
	auto *attrs = static_cast<struct device_attribute *>(
	    kcalloc(desc->nvec_used, sizeof(struct device_attribute), GFP_KERNEL));
	int ret = 0;

	if (!attrs)
		return -ENOMEM;
	desc->sysfs_attrs = attrs;
	for (unsigned int i = 0; i < desc->nvec_used; i++) {
		attrs[i].attr.name = kasprintf(GFP_KERNEL, "%d", desc->irq + i);
		if (!attrs[i].attr.name) {
			ret = -ENOMEM;
			break;
		}
		attrs[i].attr.mode = 0444;
		attrs[i].show = msi_mode_show;
		ret = sysfs_add_file_to_group(&dev->kobj, &attrs[i].attr, msi_irqs_group.name);
		if (ret) {
			attrs[i].show = nullptr;
			break;
		}
	}
	if (ret)
		msi_sysfs_remove_desc(dev, desc);
	return ret;
}

static void msi_device_data_release(struct device *dev, void *res)
{
	auto *md = static_cast<struct msi_device_data *>(res);

	for (unsigned int i = 0; i < MSI_MAX_DEVICE_IRQDOMAINS; i++) {
		msi_remove_device_irq_domain(dev, i);
		WARN_ON_ONCE(!xa_empty(&md->__domains[i].store));
		xa_destroy(&md->__domains[i].store);
	}
	dev->msi.data = nullptr;
}

// The default domain operations.
static unsigned long msi_domain_ops_get_hwirq(struct msi_domain_info *, msi_alloc_info_t *arg)
{
	return arg->hwirq;
}

static int msi_domain_ops_prepare(struct irq_domain *, struct device *, int, msi_alloc_info_t *arg)
{
	memset(arg, 0, sizeof(*arg));
	return 0;
}

static void msi_domain_ops_set_desc(msi_alloc_info_t *arg, struct msi_desc *desc)
{
	arg->desc = desc;
}

static int msi_domain_ops_init(struct irq_domain *domain, struct msi_domain_info *info,
			       unsigned int virq, unsigned long hwirq, msi_alloc_info_t *)
{
	irq_domain_set_hwirq_and_chip(domain, virq, hwirq, info->chip, info->chip_data);
	if (info->handler && info->handler_name) {
		__irq_set_handler(virq, info->handler, 0, info->handler_name);
		if (info->handler_data)
			irq_set_handler_data(virq, info->handler_data);
	}
	return 0;
}

// A second message (level-triggered MSI) needs a domain and a chip that can deliver it.
static void msi_check_level(struct irq_domain *domain, struct msi_msg *msg)
{
	auto *info = static_cast<struct msi_domain_info *>(domain->host_data);
	bool second = msg[1].address_lo || msg[1].address_hi || msg[1].data;

	WARN_ON(second && !((info->flags & MSI_FLAG_LEVEL_CAPABLE) &&
			    (info->chip->flags & IRQCHIP_SUPPORTS_LEVEL_MSI)));
}

static void irq_chip_write_msi_msg(struct irq_data *data, struct msi_msg *msg)
{
	data->chip->irq_write_msi_msg(data, msg);
}

// The callbacks of every MSI domain.
static int msi_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs,
			    void *arg)
{
	auto *info = static_cast<struct msi_domain_info *>(domain->host_data);
	struct msi_domain_ops *ops = info->ops;
	auto *ainfo = static_cast<msi_alloc_info_t *>(arg);
	unsigned long hwirq = ops->get_hwirq(info, ainfo);
	int ret;

	if (__irq_resolve_mapping(domain, hwirq, nullptr))
		return -EEXIST;
	if (domain->parent) {
		ret = irq_domain_alloc_irqs_parent(domain, virq, nr_irqs, arg);
		if (ret < 0)
			return ret;
	}
	for (unsigned int i = 0; i < nr_irqs; i++) {
		ret = ops->msi_init(domain, info, virq + i, hwirq + i, ainfo);
		if (ret < 0) {
			if (ops->msi_free) {
				while (i-- > 0)
					ops->msi_free(domain, info, virq + i);
			}
			irq_domain_free_irqs_top(domain, virq, nr_irqs);
			return ret;
		}
	}
	return 0;
}

static void msi_domain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	auto *info = static_cast<struct msi_domain_info *>(domain->host_data);

	if (info->ops->msi_free) {
		for (unsigned int i = 0; i < nr_irqs; i++)
			info->ops->msi_free(domain, info, virq + i);
	}
	irq_domain_free_irqs_top(domain, virq, nr_irqs);
}

static int msi_domain_activate(struct irq_domain *, struct irq_data *irq_data, bool)
{
	struct msi_msg msg[2] = {};

	BUG_ON(irq_chip_compose_msi_msg(irq_data, msg));
	msi_check_level(irq_data->domain, msg);
	irq_chip_write_msi_msg(irq_data, msg);
	return 0;
}

static void msi_domain_deactivate(struct irq_domain *, struct irq_data *irq_data)
{
	struct msi_msg msg[2] = {};

	irq_chip_write_msi_msg(irq_data, msg);
}

static int msi_domain_translate(struct irq_domain *domain, struct irq_fwspec *fwspec,
				unsigned long *hwirq, unsigned int *type)
{
	auto *info = static_cast<struct msi_domain_info *>(domain->host_data);

	if (info->ops->msi_translate)
		return info->ops->msi_translate(domain, fwspec, hwirq, type);
	return -ENOTSUPP;
}

static const struct irq_domain_ops msi_irq_domain_ops = {
    .alloc = msi_domain_alloc,
    .free = msi_domain_free,
    .activate = msi_domain_activate,
    .deactivate = msi_domain_deactivate,
    .translate = msi_domain_translate,
};

static void msi_domain_update_dom_ops(struct msi_domain_info *info)
{
	struct msi_domain_ops *ops = info->ops;

	if (!ops) {
		info->ops = &msi_domain_ops_default;
		return;
	}
	if (!(info->flags & MSI_FLAG_USE_DEF_DOM_OPS))
		return;
	if (!ops->get_hwirq)
		ops->get_hwirq = msi_domain_ops_default.get_hwirq;
	if (!ops->msi_init)
		ops->msi_init = msi_domain_ops_default.msi_init;
	if (!ops->msi_prepare)
		ops->msi_prepare = msi_domain_ops_default.msi_prepare;
	if (!ops->set_desc)
		ops->set_desc = msi_domain_ops_default.set_desc;
}

static void msi_domain_update_chip_ops(struct msi_domain_info *info)
{
	struct irq_chip *chip = info->chip;

	BUG_ON(!chip || !chip->irq_mask || !chip->irq_unmask);
	if (!chip->irq_set_affinity && !(info->flags & MSI_FLAG_NO_AFFINITY))
		chip->irq_set_affinity = msi_domain_set_affinity;
}

static struct irq_domain *__msi_create_irq_domain(struct fwnode_handle *fwnode,
						  struct msi_domain_info *info, unsigned int flags,
						  struct irq_domain *parent)
{
	if (info->hwsize > MSI_XA_DOMAIN_SIZE)
		return nullptr;
	// Zero is the whole index space.
	if (!info->hwsize)
		info->hwsize = MSI_XA_DOMAIN_SIZE;

	msi_domain_update_dom_ops(info);
	if (info->flags & MSI_FLAG_USE_DEF_CHIP_OPS)
		msi_domain_update_chip_ops(info);

	struct irq_domain *domain = irq_domain_create_hierarchy(
	    parent, flags | IRQ_DOMAIN_FLAG_MSI, 0, fwnode, &msi_irq_domain_ops, info);
	if (domain) {
		irq_domain_update_bus_token(domain, info->bus_token);
		if (info->flags & MSI_FLAG_PARENT_PM_DEV)
			domain->pm_dev = parent->pm_dev;
	}
	return domain;
}

static bool msi_check_reservation_mode(struct irq_domain *domain, struct msi_domain_info *info,
				       struct device *dev)
{
	switch (domain->bus_token) {
	case DOMAIN_BUS_PCI_MSI:
	case DOMAIN_BUS_VMD_MSI:
	case DOMAIN_BUS_PCI_DEVICE_MSI:
	case DOMAIN_BUS_PCI_DEVICE_MSIX:
		break;
	default:
		return false;
	}
	if (!(info->flags & MSI_FLAG_MUST_REACTIVATE))
		return false;
	if (info->flags & MSI_FLAG_NO_MASK)
		return false;
	// Reservation mode needs a device that can mask: MSI-X always can.
	struct msi_desc *desc = msi_first_desc(dev, MSI_DESC_ALL);
	return desc && (desc->pci.msi_attrib.is_msix || desc->pci.msi_attrib.can_mask);
}

// What a failed descriptor allocation reports: PCI callers may retry with fewer vectors.
static int msi_handle_pci_fail(struct irq_domain *domain, struct msi_desc *desc, int allocated)
{
	switch (domain->bus_token) {
	case DOMAIN_BUS_PCI_MSI:
	case DOMAIN_BUS_VMD_MSI:
	case DOMAIN_BUS_PCI_DEVICE_MSI:
	case DOMAIN_BUS_PCI_DEVICE_MSIX:
		break;
	default:
		return -ENOSPC;
	}
	if (desc->nvec_used > 1)
		return 1;
	return allocated ? allocated : -ENOSPC;
}

static int msi_init_virq(struct irq_domain *domain, int virq, unsigned int vflags)
{
	struct irq_data *irqd = irq_domain_get_irq_data(domain, virq);
	int ret;

	if (!(vflags & VIRQ_CAN_RESERVE)) {
		irqd_clear(irqd, IRQD_CAN_RESERVE);
		// A managed interrupt whose processors are all offline stays shut down until
		// one of them comes up.
		if ((vflags & VIRQ_ACTIVATE) && irqd_test(irqd, IRQD_AFFINITY_MANAGED) &&
		    !cpumask_intersects(&irqd->common->affinity, cpu_online_mask)) {
			irqd_set(irqd, IRQD_MANAGED_SHUTDOWN);
			return 0;
		}
	}
	if (!(vflags & VIRQ_ACTIVATE))
		return 0;
	ret = irq_domain_activate_irq(irqd, vflags & VIRQ_CAN_RESERVE);
	if (ret)
		return ret;
	// Only reserved: the real vector is assigned when the interrupt is requested.
	if (vflags & VIRQ_CAN_RESERVE)
		irqd_clear(irqd, IRQD_ACTIVATED);
	return 0;
}

static int __msi_domain_alloc_irqs(struct device *dev, struct irq_domain *domain,
				   struct msi_ctrl *ctrl)
{
	struct xarray *xa = msi_store(dev, ctrl->domid);
	auto *info = static_cast<struct msi_domain_info *>(domain->host_data);
	struct msi_domain_ops *ops = info->ops;
	unsigned int vflags = 0, allocated = 0;
	msi_alloc_info_t arg = {};
	struct msi_desc *desc;
	void *entry;
	unsigned long idx;
	int ret;

	ret = ops->msi_prepare(domain, dev, ctrl->nirqs, &arg);
	if (ret)
		return ret;
	if (info->flags & MSI_FLAG_ACTIVATE_EARLY)
		vflags |= VIRQ_ACTIVATE;
	if (msi_check_reservation_mode(domain, info, dev))
		vflags |= VIRQ_CAN_RESERVE;

	xa_for_each_range(xa, idx, entry, ctrl->first, ctrl->last)
	{
		desc = static_cast<struct msi_desc *>(entry);
		if (!msi_desc_match(desc, MSI_DESC_NOTASSOCIATED))
			continue;
		if (WARN_ON_ONCE(allocated >= ctrl->nirqs))
			return -EINVAL;
		if (ops->prepare_desc)
			ops->prepare_desc(domain, &arg, desc);
		ops->set_desc(&arg, desc);

		int virq = __irq_domain_alloc_irqs(domain, -1, desc->nvec_used, NUMA_NO_NODE, &arg,
						   false, desc->affinity);
		if (virq < 0)
			return msi_handle_pci_fail(domain, desc, allocated);

		for (unsigned int i = 0; i < desc->nvec_used; i++) {
			irq_set_msi_desc_off(virq, i, desc);
			ret = msi_init_virq(domain, virq + i, vflags);
			if (ret)
				return ret;
		}
		if (info->flags & MSI_FLAG_DEV_SYSFS) {
			ret = msi_sysfs_populate_desc(dev, desc);
			if (ret)
				return ret;
		}
		allocated++;
	}
	return 0;
}

static void __msi_domain_free_irqs(struct device *dev, struct irq_domain *domain,
				   struct msi_ctrl *ctrl)
{
	struct xarray *xa = msi_store(dev, ctrl->domid);
	auto *info = static_cast<struct msi_domain_info *>(domain->host_data);
	struct msi_desc *desc;
	void *entry;
	unsigned long idx;

	xa_for_each_range(xa, idx, entry, ctrl->first, ctrl->last)
	{
		desc = static_cast<struct msi_desc *>(entry);
		if (!msi_desc_match(desc, MSI_DESC_ASSOCIATED))
			continue;
		for (unsigned int i = 0; i < desc->nvec_used; i++) {
			struct irq_data *irqd = irq_domain_get_irq_data(domain, desc->irq + i);
			if (irqd && irqd_test(irqd, IRQD_ACTIVATED))
				irq_domain_deactivate_irq(irqd);
		}
		irq_domain_free_irqs(desc->irq, desc->nvec_used);
		if (info->flags & MSI_FLAG_DEV_SYSFS)
			msi_sysfs_remove_desc(dev, desc);
		desc->irq = 0;
	}
}

static void msi_domain_free_locked(struct device *dev, struct msi_ctrl *ctrl)
{
	if (!msi_ctrl_valid(dev, ctrl))
		return;
	struct irq_domain *domain = msi_get_device_domain(dev, ctrl->domid);
	if (!domain)
		return;
	auto *info = static_cast<struct msi_domain_info *>(domain->host_data);
	struct msi_domain_ops *ops = info->ops;

	if (ops->domain_free_irqs)
		ops->domain_free_irqs(domain, dev);
	else
		__msi_domain_free_irqs(dev, domain, ctrl);
	if (ops->msi_post_free)
		ops->msi_post_free(domain, dev);
	if (info->flags & MSI_FLAG_FREE_MSI_DESCS)
		msi_domain_free_descs(dev, ctrl);
}

static int __msi_domain_alloc_locked(struct device *dev, struct msi_ctrl *ctrl)
{
	if (!msi_ctrl_valid(dev, ctrl))
		return -EINVAL;
	struct irq_domain *domain = msi_get_device_domain(dev, ctrl->domid);
	if (!domain)
		return -ENODEV;
	auto *info = static_cast<struct msi_domain_info *>(domain->host_data);

	if (info->flags & MSI_FLAG_ALLOC_SIMPLE_MSI_DESCS) {
		int ret = msi_domain_add_simple_msi_descs(dev, ctrl);
		if (ret)
			return ret;
	}
	if (info->ops->domain_alloc_irqs)
		return info->ops->domain_alloc_irqs(domain, dev, ctrl->nirqs);
	return __msi_domain_alloc_irqs(dev, domain, ctrl);
}

static int msi_domain_alloc_locked(struct device *dev, struct msi_ctrl *ctrl)
{
	int ret = __msi_domain_alloc_locked(dev, ctrl);
	if (ret)
		msi_domain_free_locked(dev, ctrl);
	return ret;
}

static struct msi_map __msi_domain_alloc_irq_at(struct device *dev, unsigned int domid,
						unsigned int index,
						const struct irq_affinity_desc *affdesc,
						union msi_instance_cookie *icookie)
{
	struct msi_map map = {-ENOMEM, 0};

	struct irq_domain *domain = msi_get_device_domain(dev, domid);
	if (!domain) {
		map.index = -ENODEV;
		return map;
	}
	struct msi_desc *desc = msi_alloc_desc(dev, 1, affdesc);
	if (!desc)
		return map;
	if (icookie)
		desc->data.icookie = *icookie;
	int ret = msi_insert_desc(dev, desc, domid, index);
	if (ret) {
		map.index = ret;
		return map;
	}

	struct msi_ctrl ctrl = {domid, desc->msi_index, desc->msi_index, 1};
	ret = __msi_domain_alloc_irqs(dev, domain, &ctrl);
	if (ret) {
		map.index = ret;
		msi_domain_free_locked(dev, &ctrl);
	} else {
		map.index = desc->msi_index;
		map.virq = desc->irq;
	}
	return map;
}

struct msi_domain_ops msi_domain_ops_default = {
    .get_hwirq = msi_domain_ops_get_hwirq,
    .msi_init = msi_domain_ops_init,
    .msi_prepare = msi_domain_ops_prepare,
    .set_desc = msi_domain_ops_set_desc,
};

int msi_setup_device_data(struct device *dev)
{
	if (dev->msi.data)
		return 0;
	auto *md = static_cast<struct msi_device_data *>(
	    devres_alloc(msi_device_data_release, sizeof(struct msi_device_data), GFP_KERNEL));
	if (!md)
		return -ENOMEM;
	int ret = devm_device_add_group(dev, &msi_irqs_group);
	if (ret) {
		devres_free(md);
		return ret;
	}
	for (unsigned int i = 0; i < MSI_MAX_DEVICE_IRQDOMAINS; i++)
		xa_init_flags(&md->__domains[i].store, XA_FLAGS_ALLOC);
	// A plain MSI domain set on the device is its default domain; an MSI parent only
	// hands out per-device domains.
	if (dev->msi.domain && !irq_domain_is_msi_parent(dev->msi.domain))
		md->__domains[MSI_DEFAULT_DOMAIN].domain = dev->msi.domain;
	mutex_init(&md->mutex);
	md->__iter_idx = MSI_XA_MAX_INDEX;
	dev->msi.data = md;
	devres_add(dev, md);
	return 0;
}

void msi_lock_descs(struct device *dev) __no_lock_analysis
{
	mutex_lock(&msi_data(dev)->mutex);
}

void msi_unlock_descs(struct device *dev) __no_lock_analysis
{
	// A new walk must start from the first descriptor again.
	msi_data(dev)->__iter_idx = MSI_XA_MAX_INDEX;
	mutex_unlock(&msi_data(dev)->mutex);
}

int msi_domain_insert_msi_desc(struct device *dev, unsigned int domid, struct msi_desc *init_desc)
{
	lockdep_assert_held(&msi_data(dev)->mutex);
	struct msi_desc *desc = msi_alloc_desc(dev, init_desc->nvec_used, init_desc->affinity);
	if (!desc)
		return -ENOMEM;
	desc->pci = init_desc->pci;
	return msi_insert_desc(dev, desc, domid, init_desc->msi_index);
}

void msi_domain_free_msi_descs_range(struct device *dev, unsigned int domid, unsigned int first,
				     unsigned int last)
{
	struct msi_ctrl ctrl = {domid, first, last, 0};

	if (msi_ctrl_valid(dev, &ctrl))
		msi_domain_free_descs(dev, &ctrl);
}

struct msi_desc *msi_domain_first_desc(struct device *dev, unsigned int domid,
				       enum msi_desc_filter filter)
{
	struct msi_device_data *md = msi_data(dev);

	if (WARN_ON_ONCE(!md || domid >= MSI_MAX_DEVICE_IRQDOMAINS))
		return nullptr;
	lockdep_assert_held(&md->mutex);
	md->__iter_idx = 0;
	return msi_find_desc(md, domid, filter);
}

struct msi_desc *msi_next_desc(struct device *dev, unsigned int domid, enum msi_desc_filter filter)
{
	struct msi_device_data *md = msi_data(dev);

	if (WARN_ON_ONCE(!md || domid >= MSI_MAX_DEVICE_IRQDOMAINS))
		return nullptr;
	lockdep_assert_held(&md->mutex);
	if (md->__iter_idx >= (unsigned long)MSI_MAX_INDEX)
		return nullptr;
	md->__iter_idx++;
	return msi_find_desc(md, domid, filter);
}

unsigned int msi_domain_get_virq(struct device *dev, unsigned int domid, unsigned int index)
{
	struct msi_device_data *md = msi_data(dev);
	unsigned int ret = 0;

	if (!md)
		return 0;
	if (WARN_ON_ONCE(index > MSI_MAX_INDEX || domid >= MSI_MAX_DEVICE_IRQDOMAINS))
		return 0;
	// Plain PCI MSI has one descriptor for all its vectors.
	bool pcimsi = pci_dev_msi_enabled(dev);

	msi_descs_guard g(dev);
	auto *desc = static_cast<struct msi_desc *>(
	    xa_load(&md->__domains[domid].store, pcimsi ? 0 : index));
	if (desc && desc->irq) {
		if (!pcimsi)
			ret = desc->irq;
		else if (index < desc->nvec_used)
			ret = desc->irq + index;
	}
	return ret;
}

struct irq_domain *msi_get_device_domain(struct device *dev, unsigned int domid)
{
	if (WARN_ON_ONCE(domid >= MSI_MAX_DEVICE_IRQDOMAINS))
		return nullptr;
	lockdep_assert_held(&msi_data(dev)->mutex);
	struct irq_domain *domain = msi_data(dev)->__domains[domid].domain;
	if (!domain)
		return nullptr;
	if (WARN_ON_ONCE(irq_domain_is_msi_parent(domain)))
		return nullptr;
	return domain;
}

struct msi_domain_info *msi_get_domain_info(struct irq_domain *domain)
{
	return static_cast<struct msi_domain_info *>(domain->host_data);
}

bool msi_device_has_isolated_msi(struct device *dev)
{
	for (struct irq_domain *domain = dev->msi.domain; domain; domain = domain->parent) {
		if (domain->flags & IRQ_DOMAIN_FLAG_ISOLATED_MSI)
			return true;
	}
	return false;
}

void __get_cached_msi_msg(struct msi_desc *entry, struct msi_msg *msg)
{
	*msg = entry->msg;
}

void get_cached_msi_msg(unsigned int irq, struct msi_msg *msg)
{
	struct msi_desc *entry = irq_get_msi_desc(irq);
	if (entry)
		__get_cached_msi_msg(entry, msg);
}

int msi_domain_set_affinity(struct irq_data *irq_data, const struct cpumask *mask, bool force)
{
	struct irq_data *parent = irq_data->parent_data;
	struct msi_msg msg[2] = {};

	int ret = parent->chip->irq_set_affinity(parent, mask, force);
	if (ret >= 0 && ret != IRQ_SET_MASK_OK_DONE) {
		BUG_ON(irq_chip_compose_msi_msg(irq_data, msg));
		msi_check_level(irq_data->domain, msg);
		irq_chip_write_msi_msg(irq_data, msg);
	}
	return ret;
}

struct irq_domain *msi_create_irq_domain(struct fwnode_handle *fwnode, struct msi_domain_info *info,
					 struct irq_domain *parent)
{
	return __msi_create_irq_domain(fwnode, info, 0, parent);
}

bool msi_create_device_irq_domain(struct device *dev, unsigned int domid,
				  const struct msi_domain_template *template_, unsigned int hwsize,
				  void *domain_data, void *chip_data)
{
	struct irq_domain *domain, *parent = dev->msi.domain;
	struct fwnode_handle *fwnode, *fwnalloced = nullptr;

	if (!parent || !irq_domain_is_msi_parent(parent) || domid != MSI_DEFAULT_DOMAIN)
		return false;
	auto *pops = static_cast<const struct msi_parent_ops *>(parent->msi_parent_ops);
	auto *bundle = static_cast<struct msi_domain_template *>(
	    kmemdup(template_, sizeof(*template_), GFP_KERNEL));
	if (!bundle)
		return false;

	bundle->info.hwsize = hwsize;
	bundle->info.chip = &bundle->chip;
	bundle->info.ops = &bundle->ops;
	bundle->info.data = domain_data;
	bundle->info.chip_data = chip_data;

	snprintf(bundle->name, sizeof(bundle->name), "%s%s-%s",
		 pops && pops->prefix ? pops->prefix : "",
		 bundle->chip.name ? bundle->chip.name : "", dev_name(dev));
	bundle->chip.name = bundle->name;

	if (bundle->info.flags & MSI_FLAG_USE_DEV_FWNODE) {
		fwnode = dev->fwnode;
	} else {
		fwnalloced = irq_domain_alloc_named_fwnode(bundle->name);
		if (!fwnalloced)
			goto free_bundle;
		fwnode = fwnalloced;
	}
	if (msi_setup_device_data(dev))
		goto free_fwnode;

	msi_lock_descs(dev);
	if (WARN_ON_ONCE(msi_get_device_domain(dev, domid)))
		goto fail;
	if (!pops || !pops->init_dev_msi_info ||
	    !pops->init_dev_msi_info(dev, parent, parent, &bundle->info))
		goto fail;
	domain = __msi_create_irq_domain(fwnode, &bundle->info, IRQ_DOMAIN_FLAG_MSI_DEVICE, parent);
	if (!domain)
		goto fail;
	domain->dev = dev;
	msi_data(dev)->__domains[domid].domain = domain;
	msi_unlock_descs(dev);
	return true;

fail:
	msi_unlock_descs(dev);
free_fwnode:
	irq_domain_free_fwnode(fwnalloced);
free_bundle:
	kfree(bundle);
	return false;
}

void msi_remove_device_irq_domain(struct device *dev, unsigned int domid)
{
	if (!msi_data(dev))
		return;
	msi_descs_guard g(dev);
	struct irq_domain *domain = msi_get_device_domain(dev, domid);
	if (!domain || !irq_domain_is_msi_device(domain))
		return;

	msi_data(dev)->__domains[domid].domain = nullptr;
	auto *info = static_cast<struct msi_domain_info *>(domain->host_data);
	struct fwnode_handle *fwnode = domain->fwnode;
	irq_domain_remove(domain);
	if (fwnode && fwnode->ops == &irqchip_fwnode_ops)
		irq_domain_free_fwnode(fwnode);
	kfree(container_of(info, struct msi_domain_template, info));
}

bool msi_match_device_irq_domain(struct device *dev, unsigned int domid,
				 enum irq_domain_bus_token bus_token)
{
	msi_descs_guard g(dev);
	struct irq_domain *domain = msi_get_device_domain(dev, domid);
	if (!domain || !irq_domain_is_msi_device(domain))
		return false;
	return static_cast<struct msi_domain_info *>(domain->host_data)->bus_token == bus_token;
}

bool msi_parent_init_dev_msi_info(struct device *dev, struct irq_domain *domain,
				  struct irq_domain *msi_parent_domain,
				  struct msi_domain_info *msi_child_info)
{
	struct irq_domain *parent = domain->parent;
	auto *pops =
	    parent ? static_cast<const struct msi_parent_ops *>(parent->msi_parent_ops) : nullptr;

	if (WARN_ON_ONCE(!pops || !pops->init_dev_msi_info))
		return false;
	return pops->init_dev_msi_info(dev, parent, msi_parent_domain, msi_child_info);
}

int msi_domain_alloc_irqs_range_locked(struct device *dev, unsigned int domid, unsigned int first,
				       unsigned int last)
{
	struct msi_ctrl ctrl = {domid, first, last, last - first + 1};

	return msi_domain_alloc_locked(dev, &ctrl);
}

int msi_domain_alloc_irqs_range(struct device *dev, unsigned int domid, unsigned int first,
				unsigned int last)
{
	msi_descs_guard g(dev);
	return msi_domain_alloc_irqs_range_locked(dev, domid, first, last);
}

int msi_domain_alloc_irqs_all_locked(struct device *dev, unsigned int domid, int nirqs)
{
	struct msi_ctrl ctrl = {domid, 0, msi_domain_get_hwsize(dev, domid) - 1,
				(unsigned int)nirqs};

	return msi_domain_alloc_locked(dev, &ctrl);
}

struct msi_map msi_domain_alloc_irq_at(struct device *dev, unsigned int domid, unsigned int index,
				       const struct irq_affinity_desc *affdesc,
				       union msi_instance_cookie *icookie)
{
	msi_descs_guard g(dev);
	return __msi_domain_alloc_irq_at(dev, domid, index, affdesc, icookie);
}

void msi_domain_free_irqs_range_locked(struct device *dev, unsigned int domid, unsigned int first,
				       unsigned int last)
{
	struct msi_ctrl ctrl = {domid, first, last, 0};

	msi_domain_free_locked(dev, &ctrl);
}

void msi_domain_free_irqs_range(struct device *dev, unsigned int domid, unsigned int first,
				unsigned int last)
{
	msi_descs_guard g(dev);
	msi_domain_free_irqs_range_locked(dev, domid, first, last);
}

void msi_domain_free_irqs_all_locked(struct device *dev, unsigned int domid)
{
	msi_domain_free_irqs_range_locked(dev, domid, 0, msi_domain_get_hwsize(dev, domid) - 1);
}

void msi_domain_free_irqs_all(struct device *dev, unsigned int domid)
{
	msi_descs_guard g(dev);
	msi_domain_free_irqs_all_locked(dev, domid);
}

int msi_device_domain_alloc_wired(struct irq_domain *domain, unsigned int hwirq, unsigned int type)
{
	struct device *dev = domain->dev;
	union msi_instance_cookie icookie = {};
	struct msi_map map;

	if (WARN_ON_ONCE(!dev || domain->bus_token != DOMAIN_BUS_WIRED_TO_MSI))
		return -EINVAL;
	// The line's number and trigger travel to the domain in the instance cookie.
	icookie.value = ((u64)type << 32) | hwirq;

	msi_descs_guard g(dev);
	if (WARN_ON_ONCE(msi_get_device_domain(dev, MSI_DEFAULT_DOMAIN) != domain))
		return -EINVAL;
	map = __msi_domain_alloc_irq_at(dev, MSI_DEFAULT_DOMAIN, MSI_ANY_INDEX, nullptr, &icookie);
	return map.index >= 0 ? map.virq : map.index;
}

void msi_device_domain_free_wired(struct irq_domain *domain, unsigned int virq)
{
	struct msi_desc *desc = irq_get_msi_desc(virq);
	struct device *dev = domain->dev;

	if (WARN_ON_ONCE(!dev || !desc || domain->bus_token != DOMAIN_BUS_WIRED_TO_MSI))
		return;
	msi_descs_guard g(dev);
	msi_domain_free_irqs_range_locked(dev, MSI_DEFAULT_DOMAIN, desc->msi_index,
					  desc->msi_index);
}

} // extern "C"
