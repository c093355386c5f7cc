// Interrupt domains: creating, naming and removing domains, the reverse map from hwirq to the
// interrupt's level, flat mappings, and the allocation, activation and reshaping of
// interrupts in hierarchies of domains.
#define pr_fmt(fmt) "irq: " fmt
#include "kernel/irq/internals.h"
#include <orvex/atomic.h>
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/irqdomain.h>
#include <orvex/memblock.h>
#include <orvex/msi.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

namespace {

LIST_HEAD(irq_domain_list);
DEFINE_MUTEX(irq_domain_mutex);
struct irq_domain *irq_default_domain;
atomic_t unknown_domains = ATOMIC_INIT(0);

struct irqchip_fwid {
	struct fwnode_handle fwnode;
	unsigned int type;
	char *name;
	phys_addr_t *pa;
};

const char *irqchip_fwnode_get_name(const struct fwnode_handle *fwnode)
{
	return container_of(fwnode, struct irqchip_fwid, fwnode)->name;
}

// The chip value that marks where a hierarchy is cut off.
inline struct irq_chip *trim_marker() { return static_cast<struct irq_chip *>(ERR_PTR(-ENOTCONN)); }

bool is_fwnode_irqchip(const struct fwnode_handle *fwnode)
{
	return fwnode && fwnode->ops == &irqchip_fwnode_ops;
}

int irq_domain_set_name(struct irq_domain *domain, const struct irq_domain_info *info)
{
	enum irq_domain_bus_token bus_token = info->bus_token;
	const struct fwnode_handle *fwnode = info->fwnode;

	if (is_fwnode_irqchip(fwnode)) {
		auto *fwid = container_of(fwnode, struct irqchip_fwid, fwnode);
		if (info->name_suffix)
			return -EINVAL;
		switch (fwid->type) {
		case IRQCHIP_FWNODE_NAMED:
		case IRQCHIP_FWNODE_NAMED_ID:
			domain->name = bus_token ? kasprintf(GFP_KERNEL, "%s-%d", fwid->name, bus_token)
						 : kstrdup(fwid->name, GFP_KERNEL);
			if (!domain->name)
				return -ENOMEM;
			domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
			break;
		default:
			domain->name = fwid->name;
			if (bus_token) {
				domain->name = kasprintf(GFP_KERNEL, "%s-%d", fwid->name, bus_token);
				if (!domain->name)
					return -ENOMEM;
				domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
			}
			break;
		}
		return 0;
	}
	// No firmware-node kind other than the irqchip one exists in this system.
	if (domain->name)
		return 0;
	if (fwnode)
		pr_err("Invalid fwnode type for irqdomain\n");
	int n = atomic_inc_return(&unknown_domains);
	domain->name = bus_token ? kasprintf(GFP_KERNEL, "unknown-%d-%d", n, bus_token)
				 : kasprintf(GFP_KERNEL, "unknown-%d", n);
	if (!domain->name)
		return -ENOMEM;
	domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
	return 0;
}

void irq_domain_free(struct irq_domain *domain)
{
	if (domain->fwnode)
		domain->fwnode->flags &= ~FWNODE_FLAG_INITIALIZED;
	if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
		kfree(domain->name);
	kfree(domain);
}

struct irq_domain *__irq_domain_instantiate(const struct irq_domain_info *info, bool cond_alloc_descs,
					    bool force_associate)
{
	if (WARN_ON(info->direct_max))
		return static_cast<struct irq_domain *>(ERR_PTR(-EINVAL));

	size_t size = sizeof(struct irq_domain) + info->size * sizeof(struct irq_data *);
	auto *domain = static_cast<struct irq_domain *>(kzalloc(size, GFP_KERNEL));
	if (!domain)
		return static_cast<struct irq_domain *>(ERR_PTR(-ENOMEM));
	int err = irq_domain_set_name(domain, info);
	if (err) {
		kfree(domain);
		return static_cast<struct irq_domain *>(ERR_PTR(err));
	}
	domain->fwnode = info->fwnode;
	if (domain->fwnode)
		domain->fwnode->flags |= FWNODE_FLAG_INITIALIZED;
	domain->ops = info->ops;
	domain->host_data = info->host_data;
	domain->bus_token = info->bus_token;
	domain->hwirq_max = info->hwirq_max;
	domain->revmap_size = info->size;
	INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
	mutex_init(&domain->mutex);
	domain->root = domain;
	if (domain->ops && domain->ops->alloc)
		domain->flags |= IRQ_DOMAIN_FLAG_HIERARCHY;
	domain->flags |= info->domain_flags;
	domain->exit = info->exit;
	if (info->parent) {
		domain->root = info->parent->root;
		domain->parent = info->parent;
	}
	if (info->dgc_info) {
		irq_domain_free(domain);
		return static_cast<struct irq_domain *>(ERR_PTR(-EINVAL));
	}
	if (info->init) {
		err = info->init(domain);
		if (err) {
			irq_domain_free(domain);
			return static_cast<struct irq_domain *>(ERR_PTR(err));
		}
	}
	{
		mutex_guard g(&irq_domain_mutex);
		list_add(&domain->link, &irq_domain_list);
	}
	pr_debug("Added domain %s\n", domain->name);

	if (cond_alloc_descs && info->virq_base > 0) {
		if (__irq_alloc_descs(info->virq_base, info->virq_base, info->size, NUMA_NO_NODE, nullptr,
				      nullptr) < 0)
			pr_info("Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n",
				info->virq_base);
	}
	if (force_associate || info->virq_base > 0)
		irq_domain_associate_many(domain, info->virq_base, info->hwirq_base,
					  info->size - info->hwirq_base);
	return domain;
}

struct mutex *root_mutex(struct irq_domain *domain) { return &domain->root->mutex; }

void irq_domain_set_mapping(struct irq_domain *domain, unsigned long hwirq, struct irq_data *irq_data)
{
	if (hwirq < domain->revmap_size)
		rcu_assign_pointer(domain->revmap[hwirq], irq_data);
	else
		radix_tree_insert(&domain->revmap_tree, hwirq, irq_data);
}

void irq_domain_clear_mapping(struct irq_domain *domain, unsigned long hwirq)
{
	if (hwirq < domain->revmap_size)
		rcu_assign_pointer(domain->revmap[hwirq], nullptr);
	else
		radix_tree_delete(&domain->revmap_tree, hwirq);
}

int irq_domain_associate_locked(struct irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);

	if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", (int)hwirq,
		 domain->name))
		return -EINVAL;
	if (WARN(!irq_data, "error: virq%i is not allocated", virq))
		return -EINVAL;
	if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
		return -EINVAL;
	irq_data->hwirq = hwirq;
	irq_data->domain = domain;
	if (domain->ops && domain->ops->map) {
		int ret = domain->ops->map(domain, virq, hwirq);
		if (ret) {
			if (ret != -EPERM)
				pr_info("%s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n",
					domain->name, hwirq, virq, ret);
			irq_data->domain = nullptr;
			irq_data->hwirq = 0;
			return ret;
		}
	}
	domain->mapcount++;
	irq_domain_set_mapping(domain, hwirq, irq_data);
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
	return 0;
}

int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node,
			   const struct irq_affinity_desc *affinity)
{
	if (virq >= 0)
		return __irq_alloc_descs(virq, virq, cnt, node, nullptr, affinity);
	unsigned int hint = hwirq % nr_irqs;
	if (hint == 0)
		hint = 1;
	int ret = __irq_alloc_descs(-1, hint, cnt, node, nullptr, affinity);
	if (ret <= 0 && hint > 1)
		ret = __irq_alloc_descs(-1, 1, cnt, node, nullptr, affinity);
	return ret;
}

void irq_domain_free_irq_data(unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_get_irq_data(virq + i);
		struct irq_data *tmp = irq_data->parent_data;
		irq_data->parent_data = nullptr;
		irq_data->domain = nullptr;
		while (tmp) {
			struct irq_data *next = tmp->parent_data;
			kfree(tmp);
			tmp = next;
		}
	}
}

int irq_domain_alloc_irq_data(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_get_irq_data(virq + i);
		irq_data->domain = domain;
		for (struct irq_domain *parent = domain->parent; parent; parent = parent->parent) {
			auto *d = static_cast<struct irq_data *>(kzalloc(sizeof(struct irq_data), GFP_KERNEL));
			if (!d) {
				irq_domain_free_irq_data(virq, i + 1);
				return -ENOMEM;
			}
			irq_data->parent_data = d;
			d->irq = virq + i;
			d->common = irq_data->common;
			d->domain = parent;
			irq_data = d;
		}
	}
	return 0;
}

int irq_domain_trim_hierarchy(unsigned int virq)
{
	struct irq_data *top = irq_get_irq_data(virq), *tail = nullptr;
	if (!top->chip || IS_ERR(top->chip))
		return -EINVAL;
	for (struct irq_data *d = top; d->parent_data; d = d->parent_data) {
		struct irq_data *p = d->parent_data;
		if (p->chip == trim_marker()) {
			if (tail)
				return -EINVAL;
			tail = d;
		} else if (tail) {
			if (p->chip)
				return -EINVAL;
		} else if (!p->chip || IS_ERR(p->chip)) {
			return -EINVAL;
		}
	}
	if (!tail)
		return 0;
	pr_info("IRQ%d: trimming hierarchy from %s\n", virq, tail->parent_data->domain->name);
	struct irq_data *d = tail->parent_data;
	tail->parent_data = nullptr;
	while (d) {
		struct irq_data *next = d->parent_data;
		kfree(d);
		d = next;
	}
	return 0;
}

void irq_domain_insert_irq(int virq)
{
	for (struct irq_data *data = irq_get_irq_data(virq); data; data = data->parent_data) {
		struct irq_domain *domain = data->domain;
		domain->mapcount++;
		irq_domain_set_mapping(domain, data->hwirq, data);
	}
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
}

void irq_domain_remove_irq(int virq)
{
	irq_set_status_flags(virq, IRQ_NOREQUEST);
	irq_set_chip_and_handler(virq, nullptr, nullptr);
	synchronize_irq(virq);
	smp_mb();
	for (struct irq_data *data = irq_get_irq_data(virq); data; data = data->parent_data) {
		struct irq_domain *domain = data->domain;
		domain->mapcount--;
		irq_domain_clear_mapping(domain, data->hwirq);
	}
}

int irq_domain_alloc_irqs_locked(struct irq_domain *domain, int irq_base, unsigned int nr_irqs,
				 int node, void *arg, bool realloc,
				 const struct irq_affinity_desc *affinity)
{
	int i, ret, virq;

	if (realloc && irq_base >= 0) {
		virq = irq_base;
	} else {
		virq = irq_domain_alloc_descs(irq_base, nr_irqs, 0, node, affinity);
		if (virq < 0) {
			pr_debug("cannot allocate IRQ(base %d, count %d)\n", irq_base, nr_irqs);
			return virq;
		}
	}
	if (irq_domain_alloc_irq_data(domain, virq, nr_irqs)) {
		pr_debug("cannot allocate memory for IRQ%d\n", virq);
		ret = -ENOMEM;
		goto out_free_desc;
	}
	if (!domain->ops->alloc) {
		pr_debug("domain->ops->alloc() is NULL\n");
		ret = -ENOSYS;
		goto out_free_irq_data;
	}
	ret = domain->ops->alloc(domain, virq, nr_irqs, arg);
	if (ret < 0)
		goto out_free_irq_data;
	for (i = 0; i < (int)nr_irqs; i++) {
		ret = irq_domain_trim_hierarchy(virq + i);
		if (ret)
			goto out_free_irq_data;
	}
	for (i = 0; i < (int)nr_irqs; i++)
		irq_domain_insert_irq(virq + i);
	return virq;

out_free_irq_data:
	irq_domain_free_irq_data(virq, nr_irqs);
out_free_desc:
	irq_free_descs(virq, nr_irqs);
	return ret;
}

int __irq_domain_activate_irq(struct irq_data *irqd, bool reserve)
{
	int ret = 0;
	if (irqd && irqd->domain) {
		struct irq_domain *domain = irqd->domain;
		if (irqd->parent_data)
			ret = __irq_domain_activate_irq(irqd->parent_data, reserve);
		if (!ret && domain->ops && domain->ops->activate) {
			ret = domain->ops->activate(domain, irqd, reserve);
			if (ret && irqd->parent_data) {
				for (struct irq_data *d = irqd->parent_data; d; d = d->parent_data) {
					if (d->domain && d->domain->ops && d->domain->ops->deactivate)
						d->domain->ops->deactivate(d->domain, d);
				}
			}
		}
	}
	return ret;
}

} // namespace

extern "C" {

const struct fwnode_operations irqchip_fwnode_ops = { .get_name = irqchip_fwnode_get_name };

struct fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name,
						phys_addr_t *pa)
{
	auto *fwid = static_cast<struct irqchip_fwid *>(kzalloc(sizeof(struct irqchip_fwid), GFP_KERNEL));
	if (!fwid)
		return nullptr;
	char *n;
	switch (type) {
	case IRQCHIP_FWNODE_NAMED:
		n = kasprintf(GFP_KERNEL, "%s", name);
		break;
	case IRQCHIP_FWNODE_NAMED_ID:
		n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
		break;
	default:
		n = kasprintf(GFP_KERNEL, "irqchip@%pa", pa);
		break;
	}
	if (!n) {
		kfree(fwid);
		return nullptr;
	}
	fwid->type = type;
	fwid->name = n;
	fwid->pa = pa;
	fwid->fwnode.ops = &irqchip_fwnode_ops;
	return &fwid->fwnode;
}

void irq_domain_free_fwnode(struct fwnode_handle *fwnode)
{
	if (!fwnode)
		return;
	if (WARN_ON(!is_fwnode_irqchip(fwnode)))
		return;
	auto *fwid = container_of(fwnode, struct irqchip_fwid, fwnode);
	kfree(fwid->name);
	kfree(fwid);
}

struct irq_domain *irq_domain_instantiate(const struct irq_domain_info *info)
{
	return __irq_domain_instantiate(info, false, false);
}

struct irq_domain *irq_domain_create_hierarchy(struct irq_domain *parent, unsigned int flags,
					       unsigned int size, struct fwnode_handle *fwnode,
					       const struct irq_domain_ops *ops, void *host_data)
{
	struct irq_domain_info info = {};
	info.fwnode = fwnode;
	info.domain_flags = flags;
	info.size = size;
	info.hwirq_max = size ? size : 0xffffffffUL;
	info.ops = ops;
	info.host_data = host_data;
	info.parent = parent;
	struct irq_domain *d = __irq_domain_instantiate(&info, false, false);
	return IS_ERR(d) ? nullptr : d;
}

struct irq_domain *irq_domain_create_simple(struct fwnode_handle *fwnode, unsigned int size,
					    unsigned int first_irq, const struct irq_domain_ops *ops,
					    void *host_data)
{
	struct irq_domain_info info = {};
	info.fwnode = fwnode;
	info.size = size;
	info.hwirq_max = size;
	info.virq_base = first_irq;
	info.ops = ops;
	info.host_data = host_data;
	struct irq_domain *d = __irq_domain_instantiate(&info, true, false);
	return IS_ERR(d) ? nullptr : d;
}

struct irq_domain *irq_domain_create_legacy(struct fwnode_handle *fwnode, unsigned int size,
					    unsigned int first_irq, unsigned long first_hwirq,
					    const struct irq_domain_ops *ops, void *host_data)
{
	struct irq_domain_info info = {};
	info.fwnode = fwnode;
	info.size = first_hwirq + size;
	info.hwirq_max = first_hwirq + size;
	info.hwirq_base = first_hwirq;
	info.virq_base = first_irq;
	info.ops = ops;
	info.host_data = host_data;
	struct irq_domain *d = __irq_domain_instantiate(&info, false, true);
	return IS_ERR(d) ? nullptr : d;
}

void irq_domain_update_bus_token(struct irq_domain *domain, enum irq_domain_bus_token bus_token)
{
	if (domain->bus_token == bus_token)
		return;
	mutex_guard g(&irq_domain_mutex);
	domain->bus_token = bus_token;
	char *name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, bus_token);
	if (!name)
		return;
	if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
		kfree(domain->name);
	domain->name = name;
	domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
}

void irq_domain_remove(struct irq_domain *domain)
{
	if (domain->exit)
		domain->exit(domain);
	{
		mutex_guard g(&irq_domain_mutex);
		WARN_ON(!radix_tree_empty(&domain->revmap_tree));
		list_del(&domain->link);
		if (irq_default_domain == domain)
			irq_default_domain = nullptr;
	}
	pr_debug("Removed domain %s\n", domain->name);
	irq_domain_free(domain);
}

void irq_set_default_host(struct irq_domain *domain)
{
	pr_debug("Default domain set to @0x%p\n", domain);
	irq_default_domain = domain;
}

struct irq_domain *irq_get_default_host(void) { return irq_default_domain; }

struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec,
					    enum irq_domain_bus_token bus_token)
{
	struct fwnode_handle *fwnode = fwspec->fwnode;
	struct irq_domain *h;

	mutex_guard g(&irq_domain_mutex);
	list_for_each_entry(h, &irq_domain_list, link) {
		int rc;
		if (h->ops && h->ops->select && bus_token != DOMAIN_BUS_ANY)
			rc = h->ops->select(h, fwspec, bus_token);
		else if (h->ops && h->ops->match)
			rc = h->ops->match(h, nullptr, bus_token);
		else
			rc = fwnode && h->fwnode == fwnode &&
			     (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
		if (rc)
			return h;
	}
	return nullptr;
}

int irq_domain_associate(struct irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
	mutex_guard g(root_mutex(domain));
	return irq_domain_associate_locked(domain, virq, hwirq);
}

void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base,
			       unsigned long hwirq_base, int count)
{
	pr_debug("%s(%s, irqbase=%i, hwbase=%i, count=%i)\n", __func__, "<no-node>", irq_base,
		 (int)hwirq_base, count);
	for (int i = 0; i < count; i++)
		irq_domain_associate(domain, irq_base + i, hwirq_base + i);
}

unsigned int irq_create_mapping_affinity(struct irq_domain *domain, unsigned long hwirq,
					 const struct irq_affinity_desc *affinity)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain) {
		WARN(1, "%s(, %lx) called with NULL domain\n", __func__, hwirq);
		return 0;
	}
	pr_debug("irq_create_mapping(0x%p, 0x%lx)\n", domain, hwirq);
	mutex_guard g(root_mutex(domain));
	unsigned int virq = 0;
	if (__irq_resolve_mapping(domain, hwirq, &virq)) {
		pr_debug("existing mapping on virq %d\n", virq);
		return virq;
	}
	int v = irq_domain_alloc_descs(-1, 1, hwirq, NUMA_NO_NODE, affinity);
	if (v <= 0) {
		pr_debug("-> virq allocation failed\n");
		return 0;
	}
	if (irq_domain_associate_locked(domain, v, hwirq)) {
		irq_free_descs(v, 1);
		return 0;
	}
	pr_debug("irq %lu on domain %s mapped to virtual irq %u\n", hwirq, domain->name, v);
	return v;
}

int irq_domain_xlate_onecell(struct irq_domain *, struct device_node *, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *, const u32 *intspec,
			     unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	// No device-tree node exists here: the specifier carries the cells alone.
	struct irq_fwspec fwspec = {};
	if (intsize > IRQ_DOMAIN_IRQ_SPEC_PARAMS)
		intsize = IRQ_DOMAIN_IRQ_SPEC_PARAMS;
	fwspec.param_count = intsize;
	for (unsigned int i = 0; i < intsize; i++)
		fwspec.param[i] = intspec[i];
	return irq_domain_translate_twocell(d, &fwspec, out_hwirq, out_type);
}

int irq_domain_xlate_onetwocell(struct irq_domain *, struct device_node *, const u32 *intspec,
				unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
	return 0;
}

int irq_domain_translate_onecell(struct irq_domain *, struct irq_fwspec *fwspec,
				 unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(fwspec->param_count < 1))
		return -EINVAL;
	*out_hwirq = fwspec->param[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

int irq_domain_translate_twocell(struct irq_domain *, struct irq_fwspec *fwspec,
				 unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(fwspec->param_count < 2))
		return -EINVAL;
	*out_hwirq = fwspec->param[0];
	*out_type = fwspec->param[1] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec)
{
	struct irq_domain *domain;
	unsigned long hwirq;
	unsigned int type = IRQ_TYPE_NONE;
	int virq;

	if (fwspec->fwnode) {
		domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
		if (!domain)
			domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
	} else {
		domain = irq_default_domain;
	}
	if (!domain) {
		pr_warn("no irq domain found for %s !\n", "<no-node>");
		return 0;
	}
	if (domain->ops && domain->ops->translate) {
		if (domain->ops->translate(domain, fwspec, &hwirq, &type))
			return 0;
	} else if (domain->ops && domain->ops->xlate) {
		if (domain->ops->xlate(domain, nullptr, fwspec->param, fwspec->param_count, &hwirq, &type))
			return 0;
	} else {
		hwirq = fwspec->param[0];
	}
	if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK))
		type &= IRQ_TYPE_SENSE_MASK;

	mutex_guard g(root_mutex(domain));
	unsigned int existing = 0;
	if (__irq_resolve_mapping(domain, hwirq, &existing)) {
		struct irq_data *d = irq_get_irq_data(existing);
		if (type != IRQ_TYPE_NONE && type != irqd_get_trigger_type(d)) {
			if (irqd_get_trigger_type(d) != IRQ_TYPE_NONE) {
				pr_warn("type mismatch, failed to map hwirq-%lu for %s!\n", hwirq,
					"<no-node>");
				return 0;
			}
			irqd_set(d, type);
		}
		return existing;
	}
	if ((domain->flags & IRQ_DOMAIN_FLAG_HIERARCHY) && irq_domain_is_msi_device(domain)) {
		// The MSI layer takes the device's descriptor lock, which comes before this mutex.
		mutex_unlock(root_mutex(domain));
		virq = msi_device_domain_alloc_wired(domain, hwirq, type);
		mutex_lock(root_mutex(domain));
		if (virq <= 0)
			return 0;
	} else if (domain->flags & IRQ_DOMAIN_FLAG_HIERARCHY) {
		virq = irq_domain_alloc_irqs_locked(domain, -1, 1, NUMA_NO_NODE, fwspec, false, nullptr);
		if (virq <= 0)
			return 0;
	} else {
		virq = irq_domain_alloc_descs(-1, 1, hwirq, NUMA_NO_NODE, nullptr);
		if (virq <= 0)
			return 0;
		if (irq_domain_associate_locked(domain, virq, hwirq)) {
			irq_free_descs(virq, 1);
			return 0;
		}
	}
	struct irq_data *d = irq_get_irq_data(virq);
	irqd_clear(d, IRQD_TRIGGER_MASK);
	irqd_set(d, type | IRQD_DEFAULT_TRIGGER_SET);
	return virq;
}

struct irq_desc *__irq_resolve_mapping(struct irq_domain *domain, unsigned long hwirq,
				       unsigned int *irq)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return nullptr;
	struct irq_data *data;
	rcu_read_lock();
	if (hwirq < domain->revmap_size)
		data = rcu_dereference(domain->revmap[hwirq]);
	else
		data = static_cast<struct irq_data *>(radix_tree_lookup(&domain->revmap_tree, hwirq));
	struct irq_desc *desc = nullptr;
	if (data) {
		desc = irq_to_desc(data->irq);
		if (irq)
			*irq = data->irq;
	}
	rcu_read_unlock();
	return desc;
}

void irq_dispose_mapping(unsigned int virq)
{
	struct irq_data *irq_data = virq ? irq_get_irq_data(virq) : nullptr;
	if (!irq_data)
		return;
	struct irq_domain *domain = irq_data->domain;
	if (WARN_ON(!domain))
		return;
	if (domain->flags & IRQ_DOMAIN_FLAG_HIERARCHY) {
		if (irq_domain_is_msi_device(domain))
			msi_device_domain_free_wired(domain, virq);
		else
			irq_domain_free_irqs(virq, 1);
		return;
	}
	{
		mutex_guard g(root_mutex(domain));
		irq_set_status_flags(virq, IRQ_NOREQUEST);
		irq_set_chip_and_handler(virq, nullptr, nullptr);
		synchronize_irq(virq);
		if (domain->ops && domain->ops->unmap)
			domain->ops->unmap(domain, virq);
		smp_mb();
		unsigned long hwirq = irq_data->hwirq;
		irq_data->domain = nullptr;
		irq_data->hwirq = 0;
		domain->mapcount--;
		irq_domain_clear_mapping(domain, hwirq);
	}
	irq_free_descs(virq, 1);
}

int __irq_domain_alloc_irqs(struct irq_domain *domain, int irq_base, unsigned int nr_irqs,
			    int node, void *arg, bool realloc, const struct irq_affinity_desc *affinity)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain) {
		WARN(1, "domain is NULL; cannot allocate IRQ\n");
		return -EINVAL;
	}
	mutex_guard g(root_mutex(domain));
	return irq_domain_alloc_irqs_locked(domain, irq_base, nr_irqs, node, arg, realloc, affinity);
}

void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs)
{
	struct irq_data *data = irq_get_irq_data(virq);
	if (WARN(!data || !data->domain || !data->domain->ops->free, "NULL pointer, cannot free irq\n"))
		return;
	struct irq_domain *domain = data->domain;
	{
		mutex_guard g(root_mutex(domain));
		for (unsigned int i = 0; i < nr_irqs; i++)
			irq_domain_remove_irq(virq + i);
		for (unsigned int i = 0; i < nr_irqs; i++) {
			if (irq_domain_get_irq_data(domain, virq + i))
				domain->ops->free(domain, virq + i, 1);
		}
	}
	irq_domain_free_irq_data(virq, nr_irqs);
	irq_free_descs(virq, nr_irqs);
}

int irq_domain_alloc_irqs_parent(struct irq_domain *domain, unsigned int irq_base,
				 unsigned int nr_irqs, void *arg)
{
	if (!domain->parent)
		return -ENOSYS;
	return domain->parent->ops->alloc(domain->parent, irq_base, nr_irqs, arg);
}

void irq_domain_free_irqs_parent(struct irq_domain *domain, unsigned int irq_base,
				 unsigned int nr_irqs)
{
	struct irq_domain *parent = domain->parent;
	if (!parent)
		return;
	for (unsigned int i = 0; i < nr_irqs; i++) {
		if (irq_domain_get_irq_data(parent, irq_base + i) && parent->ops->free)
			parent->ops->free(parent, irq_base + i, 1);
	}
}

void irq_domain_free_irqs_common(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *d = irq_domain_get_irq_data(domain, virq + i);
		if (d)
			irq_domain_reset_irq_data(d);
	}
	irq_domain_free_irqs_parent(domain, virq, nr_irqs);
}

void irq_domain_free_irqs_top(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_set_handler_data(virq + i, nullptr);
		irq_set_handler(virq + i, nullptr);
	}
	irq_domain_free_irqs_common(domain, virq, nr_irqs);
}

struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq)
{
	for (struct irq_data *d = irq_get_irq_data(virq); d; d = d->parent_data) {
		if (d->domain == domain)
			return d;
	}
	return nullptr;
}

int irq_domain_set_hwirq_and_chip(struct irq_domain *domain, unsigned int virq,
				  unsigned long hwirq, const struct irq_chip *chip, void *chip_data)
{
	struct irq_data *d = irq_domain_get_irq_data(domain, virq);
	if (!d)
		return -ENOENT;
	d->hwirq = hwirq;
	d->chip = const_cast<struct irq_chip *>(chip ? chip : &no_irq_chip);
	d->chip_data = chip_data;
	return 0;
}

void irq_domain_set_info(struct irq_domain *domain, unsigned int virq, unsigned long hwirq,
			 const struct irq_chip *chip, void *chip_data, irq_flow_handler_t handler,
			 void *handler_data, const char *handler_name)
{
	irq_domain_set_hwirq_and_chip(domain, virq, hwirq, chip, chip_data);
	__irq_set_handler(virq, handler, 0, handler_name);
	irq_set_handler_data(virq, handler_data);
}

void irq_domain_reset_irq_data(struct irq_data *irq_data)
{
	irq_data->hwirq = 0;
	irq_data->chip = &no_irq_chip;
	irq_data->chip_data = nullptr;
}

int irq_domain_disconnect_hierarchy(struct irq_domain *domain, unsigned int virq)
{
	struct irq_data *d = irq_domain_get_irq_data(domain, virq);
	if (!d)
		return -EINVAL;
	d->chip = trim_marker();
	return 0;
}

int irq_domain_activate_irq(struct irq_data *irq_data, bool reserve)
{
	if (irqd_test(irq_data, IRQD_ACTIVATED))
		return 0;
	int ret = __irq_domain_activate_irq(irq_data, reserve);
	if (!ret)
		irqd_set(irq_data, IRQD_ACTIVATED);
	return ret;
}

void irq_domain_deactivate_irq(struct irq_data *irq_data)
{
	if (!irqd_test(irq_data, IRQD_ACTIVATED))
		return;
	for (struct irq_data *d = irq_data; d; d = d->parent_data) {
		if (d->domain && d->domain->ops && d->domain->ops->deactivate)
			d->domain->ops->deactivate(d->domain, d);
	}
	irqd_clear(irq_data, IRQD_ACTIVATED);
}

int irq_domain_push_irq(struct irq_domain *domain, int virq, void *arg)
{
	struct irq_desc *desc = irq_to_desc(virq);
	if (!desc)
		return -EINVAL;
	if (WARN_ON(desc->action))
		return -EBUSY;
	if (!domain)
		return -EINVAL;
	if (WARN_ON(!(domain->flags & IRQ_DOMAIN_FLAG_HIERARCHY)))
		return -EINVAL;
	struct irq_data *irq_data = &desc->irq_data;
	if (!irq_data->domain || irq_data->domain != domain->parent)
		return -EINVAL;
	auto *parent = static_cast<struct irq_data *>(kzalloc(sizeof(struct irq_data), GFP_KERNEL));
	if (!parent)
		return -ENOMEM;

	mutex_guard g(root_mutex(domain));
	*parent = *irq_data;
	irq_data->parent_data = parent;
	irq_data->domain = domain;
	irq_data->mask = 0;
	irq_data->hwirq = 0;
	irq_data->chip = nullptr;
	irq_data->chip_data = nullptr;
	int ret = domain->ops->alloc ? domain->ops->alloc(domain, virq, 1, arg) : -ENOSYS;
	if (ret) {
		*irq_data = *parent;
		kfree(parent);
		return ret;
	}
	irq_domain_set_mapping(parent->domain, parent->hwirq, parent);
	domain->mapcount++;
	irq_domain_set_mapping(domain, irq_data->hwirq, irq_data);
	return 0;
}

int irq_domain_pop_irq(struct irq_domain *domain, int virq)
{
	struct irq_desc *desc = irq_to_desc(virq);
	if (!desc)
		return -EINVAL;
	if (WARN_ON(desc->action))
		return -EBUSY;
	if (!domain)
		return -EINVAL;
	struct irq_data *irq_data = &desc->irq_data;
	if (!irq_data->domain)
		return -EINVAL;
	struct irq_data *tmp = irq_domain_get_irq_data(domain, virq);
	if (WARN_ON(tmp != irq_data) || WARN_ON(!irq_data->parent_data))
		return -EINVAL;

	mutex_guard g(root_mutex(domain));
	struct irq_data *parent = irq_data->parent_data;
	irq_data->parent_data = nullptr;
	irq_domain_clear_mapping(domain, irq_data->hwirq);
	domain->mapcount--;
	if (domain->ops->free)
		domain->ops->free(domain, virq, 1);
	*irq_data = *parent;
	irq_domain_set_mapping(irq_data->domain, irq_data->hwirq, irq_data);
	kfree(parent);
	return 0;
}

} // extern "C"
