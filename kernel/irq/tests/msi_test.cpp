// MSI descriptors and domains on a fake parent: the descriptor store (indices, iteration,
// filters), domain creation, allocation of ranges with activation writing the composed
// message and its unwinding on failure, the results PCI callers retry on, reservation mode
// and managed shut-down, affinity changes rewriting the message, the "msi_irqs" files,
// per-device domains from a template, and wired lines.
#include "testing/ktest/ktest.h"
#include "lib/tests/log_watch.h"
#include <orvex/cpumask.h>
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/irq.h>
#include <orvex/irqdomain.h>
#include <orvex/kernfs.h>
#include <orvex/msi.h>
#include <orvex/panic.h>
#include <orvex/platform_device.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

KTEST_SUITE(msi_core, KTEST_LATE);

namespace
{

// The fake parent: a root domain whose levels compose a message from their target processor
// and interrupt number, and that can be told to run out of vectors.
struct parent_state {
	int fail_at;	       // the allocation call (1-based) that fails; 0: none
	int allocs, frees;     // allocation calls that succeeded, levels freed
	unsigned int virqs[8]; // first interrupt of each successful call
	int activations;
	bool last_reserve;
	bool empty_affinity; // leave the new interrupts with no processor to run on
	bool level;	     // compose a second message too
	int affinity_result;
	bool init_ok; // what the MSI-parent callback answers
	struct device *init_dev;
	struct irq_domain *init_domain, *init_real_parent;
} ps;

struct irq_chip parent_chip;

int parent_alloc(struct irq_domain *d, unsigned int virq, unsigned int nr, void *)
{
	if (ps.fail_at && ps.allocs + 1 == ps.fail_at)
		return -ENOSPC;
	for (unsigned int i = 0; i < nr; i++) {
		irq_domain_set_hwirq_and_chip(d, virq + i, virq + i, &parent_chip, &ps);
		struct irq_data *irqd = irq_domain_get_irq_data(d, virq + i);
		// A parent that cannot mask marks the interrupt; the MSI layer decides.
		irqd_set(irqd, IRQD_CAN_RESERVE);
		if (ps.empty_affinity)
			cpumask_clear(&irqd->common->affinity);
	}
	if (ps.allocs < 8)
		ps.virqs[ps.allocs] = virq;
	ps.allocs++;
	return 0;
}

void parent_free(struct irq_domain *d, unsigned int virq, unsigned int nr)
{
	ps.frees += nr;
	irq_domain_free_irqs_common(d, virq, nr);
}

int parent_activate(struct irq_domain *, struct irq_data *irqd, bool reserve)
{
	ps.activations++;
	ps.last_reserve = reserve;
	irq_data_update_effective_affinity(irqd, cpumask_of(0));
	return 0;
}

const struct irq_domain_ops parent_ops = {
    .alloc = parent_alloc,
    .free = parent_free,
    .activate = parent_activate,
};

constexpr u32 ADDR_BASE = 0xfee00000;

void parent_compose(struct irq_data *d, struct msi_msg *msg)
{
	msg[0].address_lo = ADDR_BASE | (cpumask_first(&d->common->effective_affinity) << 12);
	msg[0].address_hi = 0;
	msg[0].data = d->irq;
	if (ps.level)
		msg[1] = msg[0];
}

int parent_set_affinity(struct irq_data *d, const struct cpumask *mask, bool)
{
	if (ps.affinity_result >= 0)
		irq_data_update_effective_affinity(d, mask);
	return ps.affinity_result;
}

bool parent_init_dev_msi_info(struct device *dev, struct irq_domain *domain,
			      struct irq_domain *real_parent, struct msi_domain_info *info)
{
	ps.init_dev = dev;
	ps.init_domain = domain;
	ps.init_real_parent = real_parent;
	info->flags |= MSI_FLAG_USE_DEF_DOM_OPS;
	return ps.init_ok;
}

const struct msi_parent_ops kt_parent_ops = {
    .supported_flags = MSI_GENERIC_FLAGS_MASK,
    .prefix = "KT-",
    .init_dev_msi_info = parent_init_dev_msi_info,
};

// The device side: every message written lands in the descriptor, as a device's own
// write callback would keep it.
int writes;
void device_write(struct irq_data *d, struct msi_msg *msg)
{
	writes++;
	irq_data_get_msi_desc(d)->msg = *msg;
}
void device_mask(struct irq_data *) {}
void device_unmask(struct irq_data *) {}

// Each descriptor's vectors get hwirqs of their own: index * 16 + vector.
void kt_set_desc(msi_alloc_info_t *arg, struct msi_desc *desc)
{
	arg->desc = desc;
	arg->hwirq = desc->msi_index * 16;
}

// A domain's init that refuses one hwirq, and the frees it sees, in order.
unsigned long fail_init_hwirq = ~0UL;
char free_log[16];
int kt_msi_init(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq,
		unsigned long hwirq, msi_alloc_info_t *arg)
{
	if (hwirq == fail_init_hwirq)
		return -EIO;
	return msi_domain_ops_default.msi_init(domain, info, virq, hwirq, arg);
}
void kt_msi_free(struct irq_domain *, struct msi_domain_info *, unsigned int virq)
{
	struct irq_data *d = irq_get_irq_data(virq);
	size_t n = strlen(free_log);
	if (d && n + 1 < sizeof(free_log)) {
		// The vector number within its descriptor: the MSI level's hwirq.
		struct irq_data *top = d;
		free_log[n] = '0' + (char)(top->hwirq % 16);
		free_log[n + 1] = '\0';
	}
}

// A parent domain, an MSI domain above it and a device using it; all gone at the end.
struct msi_fixture {
	struct irq_chip chip = {};
	struct msi_domain_ops ops = {};
	struct msi_domain_info info = {};
	struct irq_domain *parent = nullptr;
	struct irq_domain *domain = nullptr;
	struct platform_device *pdev = nullptr;
	struct device *dev = nullptr;
	unsigned long taint = tainted_mask;

	// flags and bus token of the MSI domain; hwsize 0: the whole index space.
	msi_fixture(u32 flags, enum irq_domain_bus_token token = DOMAIN_BUS_PLATFORM_MSI,
		    unsigned int hwsize = 0, bool msi_parent = false)
	{
		memset(&ps, 0, sizeof(ps));
		ps.init_ok = true;
		writes = 0;
		fail_init_hwirq = ~0UL;
		free_log[0] = '\0';
		parent_chip = {};
		parent_chip.name = "kt-parent";
		parent_chip.irq_set_affinity = parent_set_affinity;
		parent_chip.irq_compose_msi_msg = parent_compose;
		chip.name = "kt-msi";
		chip.irq_mask = device_mask;
		chip.irq_unmask = device_unmask;
		chip.irq_write_msi_msg = device_write;
		ops.set_desc = kt_set_desc;
		info.flags = flags;
		info.bus_token = token;
		info.hwsize = hwsize;
		info.ops = &ops;
		info.chip = &chip;

		parent = irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &parent_ops, &ps);
		if (!parent)
			return;
		if (msi_parent) {
			parent->flags |= IRQ_DOMAIN_FLAG_MSI_PARENT;
			parent->msi_parent_ops = &kt_parent_ops;
		} else {
			domain = msi_create_irq_domain(nullptr, &info, parent);
		}
		pdev = platform_device_register_simple("ktmsi", PLATFORM_DEVID_AUTO, nullptr, 0);
		if (IS_ERR(pdev)) {
			pdev = nullptr;
			return;
		}
		dev = &pdev->dev;
		dev->msi.domain = msi_parent ? parent : domain;
	}
	bool ok() const
	{
		return parent && dev && (domain || (parent->flags & IRQ_DOMAIN_FLAG_MSI_PARENT));
	}
	~msi_fixture()
	{
		// The device's MSI data and its per-device domain go with the device.
		if (pdev)
			platform_device_unregister(pdev);
		if (domain)
			irq_domain_remove(domain);
		if (parent)
			irq_domain_remove(parent);
		tainted_mask = taint;
	}
	struct msi_desc *desc_at(unsigned int index)
	{
		return static_cast<struct msi_desc *>(xa_load(
		    &static_cast<struct msi_device_data *>(dev->msi.data)->__domains[0].store,
		    index));
	}
	bool store_empty()
	{
		return xa_empty(
		    &static_cast<struct msi_device_data *>(dev->msi.data)->__domains[0].store);
	}
	// Whether "msi_irqs/<irq>" exists in the device's directory.
	bool has_file(unsigned int irq)
	{
		char path[32];
		snprintf(path, sizeof(path), "msi_irqs/%u", irq);
		struct kernfs_node *kn = kernfs_walk_and_get_ns(dev->kobj.sd, path, nullptr);
		if (kn)
			kernfs_put(kn);
		return kn;
	}
	int insert(unsigned int index, unsigned int nvec,
		   const struct irq_affinity_desc *aff = nullptr, bool msix = false)
	{
		struct msi_desc tmpl = {};
		tmpl.msi_index = index;
		tmpl.nvec_used = nvec;
		tmpl.affinity = const_cast<struct irq_affinity_desc *>(aff);
		tmpl.pci.msi_attrib.is_msix = msix;
		msi_descs_guard g(dev);
		return msi_domain_insert_msi_desc(dev, MSI_DEFAULT_DOMAIN, &tmpl);
	}
};

constexpr u32 SIMPLE = MSI_FLAG_ALLOC_SIMPLE_MSI_DESCS | MSI_FLAG_FREE_MSI_DESCS;

} // namespace

KTEST(msi_core, descriptors_by_index_and_filter)
{
	msi_fixture f(0);
	KTEST_ASSERT_TRUE(t, f.ok());
	KTEST_ASSERT_EQ(t, msi_setup_device_data(f.dev), 0);
	KTEST_EXPECT_EQ(t, msi_setup_device_data(f.dev), 0); // present already
	KTEST_EXPECT_TRUE(t, f.has_file(0) == false);

	static const struct {
		unsigned int index, nvec;
		int ret;
	} rows[] = {
	    {3, 1, 0}, {0, 2, 0},
	    {9, 1, 0}, {3, 1, -EBUSY}, // taken: the second descriptor is dropped
	    {1, 1, 0}, {0xffff, 1, 0}, // the last index
	};
	for (const auto &r : rows)
		KTEST_EXPECT_EQ(t, f.insert(r.index, r.nvec), r.ret);
	KTEST_ASSERT_TRUE(t, f.desc_at(1) != nullptr);
	KTEST_EXPECT_EQ(t, f.desc_at(1)->msi_index, 1);
	KTEST_EXPECT_EQ(t, f.desc_at(0)->nvec_used, 2U);
	KTEST_EXPECT_TRUE(t, f.desc_at(0)->dev == f.dev);

	msi_descs_guard g(f.dev);
	// Iteration in index order; the filters split associated from not associated.
	f.desc_at(3)->irq = 1234;
	unsigned int seen[8], n = 0;
	struct msi_desc *desc;
	msi_for_each_desc(desc, f.dev, MSI_DESC_ALL)
	{
		if (n < 8)
			seen[n] = desc->msi_index;
		n++;
	}
	KTEST_ASSERT_EQ(t, n, 5U);
	const unsigned int order[] = {0, 1, 3, 9, 0xffff};
	for (unsigned int i = 0; i < 5; i++)
		KTEST_EXPECT_EQ(t, seen[i], order[i]);
	desc = msi_first_desc(f.dev, MSI_DESC_ASSOCIATED);
	KTEST_EXPECT_TRUE(t, desc == f.desc_at(3));
	KTEST_EXPECT_TRUE(t,
			  msi_next_desc(f.dev, MSI_DEFAULT_DOMAIN, MSI_DESC_ASSOCIATED) == nullptr);
	// Past the end the walk stays ended until it starts over.
	KTEST_EXPECT_TRUE(t, msi_next_desc(f.dev, MSI_DEFAULT_DOMAIN, MSI_DESC_ALL) == nullptr);
	KTEST_EXPECT_TRUE(t, msi_first_desc(f.dev, MSI_DESC_NOTASSOCIATED) == f.desc_at(0));
	KTEST_EXPECT_TRUE(t, msi_next_desc(f.dev, MSI_DEFAULT_DOMAIN, MSI_DESC_NOTASSOCIATED) ==
				 f.desc_at(1));
	KTEST_EXPECT_TRUE(t, msi_next_desc(f.dev, MSI_DEFAULT_DOMAIN, MSI_DESC_NOTASSOCIATED) ==
				 f.desc_at(9));
	// Unlocking ends a walk half way: it goes on only from the first descriptor again.
	msi_unlock_descs(f.dev);
	msi_lock_descs(f.dev);
	KTEST_EXPECT_TRUE(t, msi_next_desc(f.dev, MSI_DEFAULT_DOMAIN, MSI_DESC_ALL) == nullptr);
	KTEST_EXPECT_TRUE(t, msi_first_desc(f.dev, MSI_DESC_ALL) == f.desc_at(0));

	// A descriptor that still has an interrupt leaves the store but is not freed.
	struct msi_desc *kept = f.desc_at(3);
	msi_domain_free_msi_descs_range(f.dev, MSI_DEFAULT_DOMAIN, 0, 3);
	KTEST_EXPECT_TRUE(t, f.desc_at(0) == nullptr && f.desc_at(1) == nullptr &&
				 f.desc_at(3) == nullptr);
	KTEST_EXPECT_TRUE(t, f.desc_at(9) != nullptr);
	KTEST_EXPECT_EQ(t, kept->irq, 1234U);
	kept->irq = 0;
	kfree(kept);
	// A reversed range is refused and erases nothing.
	msi_domain_free_msi_descs_range(f.dev, MSI_DEFAULT_DOMAIN, 10, 9);
	KTEST_EXPECT_TRUE(t, f.desc_at(9) != nullptr);
	msi_domain_free_msi_descs_range(f.dev, MSI_DEFAULT_DOMAIN, 0, MSI_MAX_INDEX);
	KTEST_EXPECT_TRUE(t, f.store_empty());
}

KTEST(msi_core, domain_creation_and_defaults)
{
	msi_fixture f(MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS);
	KTEST_ASSERT_TRUE(t, f.ok());
	KTEST_EXPECT_EQ(t, f.info.hwsize, MSI_XA_DOMAIN_SIZE); // 0 is the whole space
	KTEST_EXPECT_TRUE(t, f.domain->flags & IRQ_DOMAIN_FLAG_MSI);
	KTEST_EXPECT_TRUE(t, !(f.domain->flags & IRQ_DOMAIN_FLAG_MSI_DEVICE));
	KTEST_EXPECT_EQ(t, (int)f.domain->bus_token, (int)DOMAIN_BUS_PLATFORM_MSI);
	KTEST_EXPECT_TRUE(t, msi_get_domain_info(f.domain) == &f.info);
	// The missing callbacks come from the defaults; the one given stays.
	KTEST_EXPECT_TRUE(t, f.ops.get_hwirq == msi_domain_ops_default.get_hwirq);
	KTEST_EXPECT_TRUE(t, f.ops.msi_init == msi_domain_ops_default.msi_init);
	KTEST_EXPECT_TRUE(t, f.ops.msi_prepare == msi_domain_ops_default.msi_prepare);
	KTEST_EXPECT_TRUE(t, f.ops.set_desc == kt_set_desc);
	KTEST_EXPECT_TRUE(t, f.chip.irq_set_affinity == msi_domain_set_affinity);

	// Without ops a domain takes the default table; too large an index space is refused;
	// no affinity callback with MSI_FLAG_NO_AFFINITY.
	struct irq_chip chip = f.chip;
	chip.irq_set_affinity = nullptr;
	struct msi_domain_info info = {};
	info.flags = MSI_FLAG_USE_DEF_CHIP_OPS | MSI_FLAG_NO_AFFINITY;
	info.chip = &chip;
	info.hwsize = 8;
	struct irq_domain *d = msi_create_irq_domain(nullptr, &info, f.parent);
	KTEST_ASSERT_TRUE(t, d != nullptr);
	KTEST_EXPECT_TRUE(t, info.ops == &msi_domain_ops_default);
	KTEST_EXPECT_TRUE(t, chip.irq_set_affinity == nullptr);
	KTEST_EXPECT_EQ(t, info.hwsize, 8U);
	irq_domain_remove(d);
	info.hwsize = MSI_XA_DOMAIN_SIZE + 1;
	KTEST_EXPECT_TRUE(t, msi_create_irq_domain(nullptr, &info, f.parent) == nullptr);

	// An MSI domain without a translation callback translates nothing.
	struct irq_fwspec spec = {};
	unsigned long hwirq;
	unsigned int type;
	KTEST_EXPECT_EQ(t, f.domain->ops->translate(f.domain, &spec, &hwirq, &type), -ENOTSUPP);

	// Isolation is looked for along the device's domain and its parents.
	KTEST_EXPECT_TRUE(t, !msi_device_has_isolated_msi(f.dev));
	f.parent->flags |= IRQ_DOMAIN_FLAG_ISOLATED_MSI;
	KTEST_EXPECT_TRUE(t, msi_device_has_isolated_msi(f.dev));
}

KTEST(msi_core, index_space_of_a_small_domain)
{
	msi_fixture f(MSI_FLAG_USE_DEF_DOM_OPS, DOMAIN_BUS_PLATFORM_MSI, 4);
	KTEST_ASSERT_TRUE(t, f.ok());
	KTEST_ASSERT_EQ(t, msi_setup_device_data(f.dev), 0);
	KTEST_EXPECT_EQ(t, f.insert(3, 1), 0);
	KTEST_EXPECT_EQ(t, f.insert(4, 1), -ERANGE);
	KTEST_EXPECT_EQ(t, f.insert(0, 1), 0);
	// A request beyond the space is refused before anything is allocated.
	KTEST_EXPECT_EQ(t, msi_domain_alloc_irqs_range(f.dev, MSI_DEFAULT_DOMAIN, 2, 4), -EINVAL);
	KTEST_EXPECT_EQ(t, msi_domain_alloc_irqs_range(f.dev, 1, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, ps.allocs, 0);
	// Any index: the lowest free ones, then none.
	static const int rows[] = {1, 2, -EBUSY};
	for (int r : rows) {
		struct msi_map m = msi_domain_alloc_irq_at(f.dev, MSI_DEFAULT_DOMAIN, MSI_ANY_INDEX,
							   nullptr, nullptr);
		KTEST_EXPECT_EQ(t, m.index, r);
		KTEST_EXPECT_EQ(t, m.virq > 0, r >= 0);
	}
	KTEST_EXPECT_EQ(t, ps.allocs, 2);
	msi_domain_free_irqs_all(f.dev, MSI_DEFAULT_DOMAIN);
	KTEST_EXPECT_EQ(t, ps.frees, 2);
	msi_descs_guard g(f.dev);
	msi_domain_free_msi_descs_range(f.dev, MSI_DEFAULT_DOMAIN, 0, 3);
	KTEST_EXPECT_TRUE(t, f.store_empty());
}

KTEST(msi_core, allocation_activates_and_writes_the_message)
{
	msi_fixture f(SIMPLE | MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS |
		      MSI_FLAG_ACTIVATE_EARLY | MSI_FLAG_DEV_SYSFS);
	KTEST_ASSERT_TRUE(t, f.ok());
	KTEST_ASSERT_EQ(t, msi_setup_device_data(f.dev), 0);
	KTEST_ASSERT_EQ(t, msi_domain_alloc_irqs_range(f.dev, MSI_DEFAULT_DOMAIN, 0, 3), 0);
	KTEST_EXPECT_EQ(t, ps.allocs, 4);
	KTEST_EXPECT_EQ(t, writes, 4);

	unsigned int virqs[4];
	for (unsigned int i = 0; i < 4; i++) {
		struct msi_desc *desc = f.desc_at(i);
		KTEST_ASSERT_TRUE(t, desc != nullptr);
		virqs[i] = msi_get_virq(f.dev, i);
		KTEST_EXPECT_EQ(t, virqs[i], desc->irq);
		KTEST_ASSERT_TRUE(t, virqs[i] > 0);
		KTEST_EXPECT_TRUE(t, irq_get_msi_desc(virqs[i]) == desc);
		struct irq_data *irqd = irq_get_irq_data(virqs[i]);
		KTEST_EXPECT_TRUE(t, irqd->domain == f.domain);
		KTEST_EXPECT_EQ(t, irqd->hwirq, i * 16UL);
		KTEST_EXPECT_TRUE(t, irqd_test(irqd, IRQD_ACTIVATED));
		// Not a reservation domain: the parent's mark is cleared.
		KTEST_EXPECT_TRUE(t, !irqd_test(irqd, IRQD_CAN_RESERVE));
		// The message composed by the parent for its processor reached the device.
		KTEST_EXPECT_EQ(t, desc->msg.address_lo, ADDR_BASE);
		KTEST_EXPECT_EQ(t, desc->msg.data, virqs[i]);
		struct msi_msg cached = {};
		get_cached_msi_msg(virqs[i], &cached);
		KTEST_EXPECT_EQ(t, cached.data, virqs[i]);
		KTEST_EXPECT_TRUE(t, f.has_file(virqs[i]));
	}
	KTEST_EXPECT_EQ(t, msi_get_virq(f.dev, 4), 0U);
	KTEST_EXPECT_EQ(t, msi_get_virq(f.dev, MSI_MAX_INDEX + 1), 0U);

	// The file of a vector names its kind.
	char *buf = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, buf != nullptr);
	struct device_attribute *attr = f.desc_at(2)->sysfs_attrs;
	KTEST_ASSERT_TRUE(t, attr != nullptr);
	KTEST_EXPECT_EQ(t, attr->attr.mode, 0444);
	KTEST_EXPECT_EQ(t, attr->show(f.dev, attr, buf), 4);
	KTEST_EXPECT_STREQ(t, buf, "msi\n");
	free_page(reinterpret_cast<unsigned long>(buf));

	// Everything is allocated already: a second request finds nothing to do.
	KTEST_EXPECT_EQ(t, msi_domain_alloc_irqs_range(f.dev, MSI_DEFAULT_DOMAIN, 0, 3), -EBUSY);
	KTEST_EXPECT_EQ(t, ps.allocs, 4);
	KTEST_EXPECT_TRUE(t, f.store_empty()); // the failed request freed the range

	KTEST_EXPECT_EQ(t, ps.frees, 4);
	for (unsigned int i = 0; i < 4; i++)
		KTEST_EXPECT_TRUE(t, !f.has_file(virqs[i]));
}

KTEST(msi_core, freeing_deactivates_and_removes)
{
	msi_fixture f(SIMPLE | MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS |
		      MSI_FLAG_ACTIVATE_EARLY | MSI_FLAG_DEV_SYSFS);
	KTEST_ASSERT_TRUE(t, f.ok());
	KTEST_ASSERT_EQ(t, msi_setup_device_data(f.dev), 0);
	KTEST_ASSERT_EQ(t, msi_domain_alloc_irqs_range(f.dev, MSI_DEFAULT_DOMAIN, 0, 2), 0);
	unsigned int v1 = msi_get_virq(f.dev, 1);
	KTEST_ASSERT_TRUE(t, v1 > 0);
	struct msi_desc *d0 = f.desc_at(0);

	// One index of the range: only its vector goes, with an all-zero message written.
	writes = 0;
	msi_domain_free_irqs_range(f.dev, MSI_DEFAULT_DOMAIN, 1, 1);
	KTEST_EXPECT_EQ(t, writes, 1);
	KTEST_EXPECT_EQ(t, ps.frees, 1);
	KTEST_EXPECT_TRUE(t, f.desc_at(1) == nullptr);
	KTEST_EXPECT_TRUE(t, !f.has_file(v1));
	KTEST_EXPECT_EQ(t, msi_get_virq(f.dev, 1), 0U);
	KTEST_EXPECT_TRUE(t, f.desc_at(0) == d0 && d0->irq > 0);

	// Without MSI_FLAG_FREE_MSI_DESCS the descriptors stay, disassociated.
	f.info.flags &= ~MSI_FLAG_FREE_MSI_DESCS;
	unsigned int v0 = d0->irq;
	msi_domain_free_irqs_all(f.dev, MSI_DEFAULT_DOMAIN);
	KTEST_EXPECT_EQ(t, ps.frees, 3);
	KTEST_EXPECT_TRUE(t, f.desc_at(0) == d0);
	KTEST_EXPECT_EQ(t, d0->irq, 0U);
	KTEST_EXPECT_EQ(t, d0->msg.address_lo, 0U);
	KTEST_EXPECT_EQ(t, d0->msg.data, 0U);
	KTEST_EXPECT_TRUE(t, !f.has_file(v0));
	KTEST_EXPECT_TRUE(t, d0->sysfs_attrs == nullptr);

	// The descriptors are reused by the next allocation of the range.
	f.info.flags &= ~MSI_FLAG_ALLOC_SIMPLE_MSI_DESCS;
	KTEST_ASSERT_EQ(t, msi_domain_alloc_irqs_range(f.dev, MSI_DEFAULT_DOMAIN, 0, 2), 0);
	KTEST_EXPECT_TRUE(t, f.desc_at(0) == d0 && d0->irq > 0);
	f.info.flags |= MSI_FLAG_FREE_MSI_DESCS;
	msi_domain_free_irqs_all(f.dev, MSI_DEFAULT_DOMAIN);
	KTEST_EXPECT_TRUE(t, f.store_empty());
	KTEST_EXPECT_EQ(t, ps.frees, ps.allocs);
}

KTEST(msi_core, affinity_change_rewrites_the_message)
{
	msi_fixture f(SIMPLE | MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS |
		      MSI_FLAG_ACTIVATE_EARLY);
	KTEST_ASSERT_TRUE(t, f.ok());
	KTEST_ASSERT_EQ(t, msi_setup_device_data(f.dev), 0);
	KTEST_ASSERT_EQ(t, msi_domain_alloc_irqs_range(f.dev, MSI_DEFAULT_DOMAIN, 0, 0), 0);
	unsigned int virq = msi_get_virq(f.dev, 0);
	struct irq_data *irqd = irq_get_irq_data(virq);
	struct msi_desc *desc = f.desc_at(0);
	unsigned int cpu = cpumask_last(cpu_online_mask);

	static const struct {
		int parent_result;
		int writes; // messages written
	} rows[] = {
	    {IRQ_SET_MASK_OK, 1},
	    {IRQ_SET_MASK_OK_NOCOPY, 1},
	    {IRQ_SET_MASK_OK_DONE, 0}, // the parent says the message stays as it is
	    {-EINVAL, 0},
	};
	for (const auto &r : rows) {
		desc->msg = {};
		writes = 0;
		ps.affinity_result = r.parent_result;
		KTEST_EXPECT_EQ(t, irqd->chip->irq_set_affinity(irqd, cpumask_of(cpu), false),
				r.parent_result);
		KTEST_EXPECT_EQ(t, writes, r.writes);
		if (r.writes)
			KTEST_EXPECT_EQ(t, desc->msg.address_lo, ADDR_BASE | (cpu << 12));
	}
	msi_domain_free_irqs_all(f.dev, MSI_DEFAULT_DOMAIN);
}

KTEST(msi_core, failed_allocation_unwinds)
{
	msi_fixture f(SIMPLE | MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS |
		      MSI_FLAG_ACTIVATE_EARLY | MSI_FLAG_DEV_SYSFS);
	KTEST_ASSERT_TRUE(t, f.ok());
	KTEST_ASSERT_EQ(t, msi_setup_device_data(f.dev), 0);

	// The parent runs out at the third vector: not a PCI domain, so no partial result.
	ps.fail_at = 3;
	KTEST_EXPECT_EQ(t, msi_domain_alloc_irqs_range(f.dev, MSI_DEFAULT_DOMAIN, 0, 3), -ENOSPC);
	KTEST_EXPECT_EQ(t, ps.allocs, 2);
	KTEST_EXPECT_EQ(t, ps.frees, 2);
	KTEST_EXPECT_TRUE(t, f.store_empty());
	KTEST_EXPECT_TRUE(t, !f.has_file(ps.virqs[0]) && !f.has_file(ps.virqs[1]));

	// The domain's init refuses the third vector of one descriptor: the two before are
	// given to msi_free newest first, and the parent's levels go too.
	ps = {};
	ps.init_ok = true;
	f.info.flags &= ~SIMPLE;
	f.info.flags |= MSI_FLAG_FREE_MSI_DESCS;
	f.ops.msi_init = kt_msi_init;
	f.ops.msi_free = kt_msi_free;
	fail_init_hwirq = 2;
	KTEST_ASSERT_EQ(t, f.insert(0, 3), 0);
	KTEST_EXPECT_EQ(t, msi_domain_alloc_irqs_range(f.dev, MSI_DEFAULT_DOMAIN, 0, 0), -ENOSPC);
	KTEST_EXPECT_STREQ(t, free_log, "10");
	KTEST_EXPECT_EQ(t, ps.frees, 3);
	KTEST_EXPECT_TRUE(t, f.store_empty());

	// Accepted, the three vectors share the descriptor at consecutive numbers.
	fail_init_hwirq = ~0UL;
	free_log[0] = '\0';
	KTEST_ASSERT_EQ(t, f.insert(0, 3), 0);
	KTEST_ASSERT_EQ(t, msi_domain_alloc_irqs_range(f.dev, MSI_DEFAULT_DOMAIN, 0, 0), 0);
	struct msi_desc *desc = f.desc_at(0);
	for (unsigned int i = 0; i < 3; i++) {
		KTEST_EXPECT_TRUE(t, irq_get_msi_desc(desc->irq + i) == desc);
		KTEST_EXPECT_TRUE(t, f.has_file(desc->irq + i));
	}
	msi_domain_free_irqs_all(f.dev, MSI_DEFAULT_DOMAIN);
	KTEST_EXPECT_STREQ(t, free_log, "012");
	KTEST_EXPECT_TRUE(t, f.store_empty());
}

KTEST(msi_core, pci_domains_report_what_was_allocated)
{
	msi_fixture f(MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_FREE_MSI_DESCS,
		      DOMAIN_BUS_PCI_DEVICE_MSIX);
	KTEST_ASSERT_TRUE(t, f.ok());
	KTEST_ASSERT_EQ(t, msi_setup_device_data(f.dev), 0);

	// A multi-vector descriptor that does not fit: 1, retry with fewer.
	ps.fail_at = 1;
	KTEST_ASSERT_EQ(t, f.insert(0, 4), 0);
	KTEST_EXPECT_EQ(t, msi_domain_alloc_irqs_range(f.dev, MSI_DEFAULT_DOMAIN, 0, 0), 1);
	KTEST_EXPECT_TRUE(t, f.store_empty());

	// Single vectors: the number that did fit, all freed again.
	ps.allocs = ps.frees = 0;
	ps.fail_at = 3;
	for (unsigned int i = 0; i < 4; i++)
		KTEST_ASSERT_EQ(t, f.insert(i, 1), 0);
	KTEST_EXPECT_EQ(t, msi_domain_alloc_irqs_range(f.dev, MSI_DEFAULT_DOMAIN, 0, 3), 2);
	KTEST_EXPECT_EQ(t, ps.frees, 2);
	KTEST_EXPECT_TRUE(t, f.store_empty());

	// Failing at the first single vector: no space.
	ps.allocs = 0;
	ps.fail_at = 1;
	KTEST_ASSERT_EQ(t, f.insert(0, 1), 0);
	KTEST_EXPECT_EQ(t, msi_domain_alloc_irqs_range(f.dev, MSI_DEFAULT_DOMAIN, 0, 0), -ENOSPC);

	// More descriptors in the range than the request's count is refused.
	ps.fail_at = 0;
	for (unsigned int i = 0; i < 2; i++)
		KTEST_ASSERT_EQ(t, f.insert(i, 1), 0);
	{
		msi_descs_guard g(f.dev);
		KTEST_EXPECT_EQ(t, msi_domain_alloc_irqs_all_locked(f.dev, MSI_DEFAULT_DOMAIN, 1),
				-EINVAL);
	}
	KTEST_EXPECT_TRUE(t, f.store_empty());
}

KTEST(msi_core, reservation_mode_and_managed_shutdown)
{
	static const struct {
		u32 flags;
		bool msix;
		bool reserved; // activated with reserve and left not activated
	} rows[] = {
	    {MSI_FLAG_MUST_REACTIVATE, true, true},
	    {MSI_FLAG_MUST_REACTIVATE, false, false}, // plain MSI that cannot mask
	    {MSI_FLAG_MUST_REACTIVATE | MSI_FLAG_NO_MASK, true, false},
	    {0, true, false},
	};
	for (const auto &r : rows) {
		msi_fixture f(r.flags | MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_ACTIVATE_EARLY |
				  MSI_FLAG_FREE_MSI_DESCS,
			      DOMAIN_BUS_PCI_DEVICE_MSIX);
		KTEST_ASSERT_TRUE(t, f.ok());
		KTEST_ASSERT_EQ(t, msi_setup_device_data(f.dev), 0);
		KTEST_ASSERT_EQ(t, f.insert(0, 1, nullptr, r.msix), 0);
		KTEST_ASSERT_EQ(t, msi_domain_alloc_irqs_range(f.dev, MSI_DEFAULT_DOMAIN, 0, 0), 0);
		struct irq_data *irqd = irq_get_irq_data(msi_get_virq(f.dev, 0));
		KTEST_EXPECT_EQ(t, ps.activations, 1);
		KTEST_EXPECT_EQ(t, ps.last_reserve, r.reserved);
		KTEST_EXPECT_EQ(t, irqd_test(irqd, IRQD_ACTIVATED), !r.reserved);
		KTEST_EXPECT_EQ(t, irqd_test(irqd, IRQD_CAN_RESERVE), r.reserved);
		msi_domain_free_irqs_all(f.dev, MSI_DEFAULT_DOMAIN);
	}

	// A managed interrupt with no processor online to serve it stays shut down, not
	// activated; with one it is activated at once.
	for (int pass = 0; pass < 2; pass++) {
		bool offline = pass == 0;
		msi_fixture f(MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_ACTIVATE_EARLY |
			      MSI_FLAG_FREE_MSI_DESCS);
		KTEST_ASSERT_TRUE(t, f.ok());
		KTEST_ASSERT_EQ(t, msi_setup_device_data(f.dev), 0);
		static struct irq_affinity_desc aff;
		cpumask_copy(&aff.mask, cpumask_of(0));
		aff.is_managed = 1;
		KTEST_ASSERT_EQ(t, f.insert(0, 1, &aff), 0);
		ps.empty_affinity = offline;
		KTEST_ASSERT_EQ(t, msi_domain_alloc_irqs_range(f.dev, MSI_DEFAULT_DOMAIN, 0, 0), 0);
		struct irq_data *irqd = irq_get_irq_data(msi_get_virq(f.dev, 0));
		KTEST_EXPECT_TRUE(t, irqd_test(irqd, IRQD_AFFINITY_MANAGED));
		KTEST_EXPECT_EQ(t, irqd_test(irqd, IRQD_ACTIVATED), !offline);
		KTEST_EXPECT_EQ(t, ps.activations, offline ? 0 : 1);
		KTEST_EXPECT_EQ(t, writes, offline ? 0 : 1);
		if (offline)
			KTEST_EXPECT_TRUE(t, irqd_test(irqd, IRQD_MANAGED_SHUTDOWN));
		msi_domain_free_irqs_all(f.dev, MSI_DEFAULT_DOMAIN);
	}
}

KTEST(msi_core, second_message_needs_a_level_capable_domain)
{
	static const struct {
		u32 flags;
		unsigned long chip_flags;
		int warnings;
	} rows[] = {
	    {MSI_FLAG_LEVEL_CAPABLE, IRQCHIP_SUPPORTS_LEVEL_MSI, 0},
	    {MSI_FLAG_LEVEL_CAPABLE, 0, 1},
	    {0, IRQCHIP_SUPPORTS_LEVEL_MSI, 1},
	};
	for (const auto &r : rows) {
		msi_fixture f(r.flags | SIMPLE | MSI_FLAG_USE_DEF_DOM_OPS |
			      MSI_FLAG_ACTIVATE_EARLY);
		KTEST_ASSERT_TRUE(t, f.ok());
		f.chip.flags = r.chip_flags;
		ps.level = true;
		KTEST_ASSERT_EQ(t, msi_setup_device_data(f.dev), 0);
		log_watch w;
		KTEST_ASSERT_EQ(t, msi_domain_alloc_irqs_range(f.dev, MSI_DEFAULT_DOMAIN, 0, 0), 0);
		KTEST_EXPECT_EQ(t, w.count("kernel/irq/msi.cpp"), r.warnings);
		KTEST_EXPECT_EQ(t, writes, 1); // written all the same
		msi_domain_free_irqs_all(f.dev, MSI_DEFAULT_DOMAIN);
	}
}

namespace
{

struct msi_domain_template kt_template(enum irq_domain_bus_token token, u32 flags)
{
	struct msi_domain_template tmpl = {};
	strscpy(tmpl.name, "kt-template", sizeof(tmpl.name));
	tmpl.chip.name = "ktchip";
	tmpl.chip.irq_mask = device_mask;
	tmpl.chip.irq_unmask = device_unmask;
	tmpl.chip.irq_write_msi_msg = device_write;
	tmpl.ops.set_desc = kt_set_desc;
	tmpl.info.flags = flags;
	tmpl.info.bus_token = token;
	return tmpl;
}

int domain_data, chip_data;

} // namespace

KTEST(msi_core, per_device_domain_from_a_template)
{
	msi_fixture f(0, DOMAIN_BUS_ANY, 0, true);
	KTEST_ASSERT_TRUE(t, f.ok());
	struct msi_domain_template tmpl = kt_template(
	    DOMAIN_BUS_DEVICE_MSI, MSI_FLAG_ALLOC_SIMPLE_MSI_DESCS | MSI_FLAG_FREE_MSI_DESCS |
				       MSI_FLAG_ACTIVATE_EARLY | MSI_FLAG_USE_DEF_CHIP_OPS);

	// The parent refuses the child's info: nothing is left behind.
	ps.init_ok = false;
	KTEST_EXPECT_TRUE(t, !msi_create_device_irq_domain(f.dev, MSI_DEFAULT_DOMAIN, &tmpl, 4,
							   &domain_data, &chip_data));
	{
		msi_descs_guard g(f.dev);
		KTEST_EXPECT_TRUE(t, msi_get_device_domain(f.dev, MSI_DEFAULT_DOMAIN) == nullptr);
	}
	KTEST_EXPECT_TRUE(t, !msi_create_device_irq_domain(f.dev, 1, &tmpl, 4, nullptr, nullptr));

	ps.init_ok = true;
	KTEST_ASSERT_TRUE(t, msi_create_device_irq_domain(f.dev, MSI_DEFAULT_DOMAIN, &tmpl, 4,
							  &domain_data, &chip_data));
	struct irq_domain *d;
	{
		msi_descs_guard g(f.dev);
		d = msi_get_device_domain(f.dev, MSI_DEFAULT_DOMAIN);
	}
	KTEST_ASSERT_TRUE(t, d != nullptr);
	KTEST_EXPECT_TRUE(t, d->flags & IRQ_DOMAIN_FLAG_MSI_DEVICE);
	KTEST_EXPECT_TRUE(t, d->parent == f.parent && d->dev == f.dev);
	KTEST_EXPECT_TRUE(t, ps.init_dev == f.dev && ps.init_domain == f.parent &&
				 ps.init_real_parent == f.parent);
	struct msi_domain_info *info = msi_get_domain_info(d);
	KTEST_EXPECT_EQ(t, info->hwsize, 4U);
	KTEST_EXPECT_TRUE(t, info->data == &domain_data && info->chip_data == &chip_data);
	// The domain works on its own copy of the template, named after prefix, chip and device.
	KTEST_EXPECT_TRUE(t, info->chip != &tmpl.chip && info->ops != &tmpl.ops);
	char name[48];
	snprintf(name, sizeof(name), "KT-ktchip-%s", dev_name(f.dev));
	KTEST_EXPECT_STREQ(t, info->chip->name, name);
	KTEST_EXPECT_EQ(t, strncmp(d->name, name, strlen(name)), 0);
	KTEST_EXPECT_TRUE(t, info->chip->irq_set_affinity == msi_domain_set_affinity);
	KTEST_EXPECT_TRUE(t, strcmp(tmpl.chip.name, "ktchip") == 0);
	KTEST_EXPECT_TRUE(
	    t, msi_match_device_irq_domain(f.dev, MSI_DEFAULT_DOMAIN, DOMAIN_BUS_DEVICE_MSI));
	KTEST_EXPECT_TRUE(
	    t, !msi_match_device_irq_domain(f.dev, MSI_DEFAULT_DOMAIN, DOMAIN_BUS_PCI_DEVICE_MSIX));
	// One domain per id.
	KTEST_EXPECT_TRUE(t, !msi_create_device_irq_domain(f.dev, MSI_DEFAULT_DOMAIN, &tmpl, 4,
							   nullptr, nullptr));

	// Single vectors at a chosen index or the lowest free one, within the domain's 4.
	union msi_instance_cookie cookie = {0x1234};
	struct msi_map m = msi_domain_alloc_irq_at(f.dev, MSI_DEFAULT_DOMAIN, 2, nullptr, &cookie);
	KTEST_EXPECT_EQ(t, m.index, 2);
	KTEST_ASSERT_TRUE(t, m.virq > 0);
	struct msi_desc *desc = irq_get_msi_desc(m.virq);
	KTEST_ASSERT_TRUE(t, desc != nullptr);
	KTEST_EXPECT_EQ(t, desc->data.icookie.value, 0x1234ULL);
	KTEST_EXPECT_TRUE(t, irq_get_irq_data(m.virq)->chip_data == &chip_data);
	KTEST_EXPECT_EQ(t, desc->msg.data, (u32)m.virq);
	KTEST_EXPECT_EQ(t, msi_get_virq(f.dev, 2), (unsigned int)m.virq);
	static const struct {
		unsigned int index;
		int result;
	} rows[] = {
	    {MSI_ANY_INDEX, 0}, {MSI_ANY_INDEX, 1}, {2, -EBUSY},
	    {4, -ERANGE},	{MSI_ANY_INDEX, 3}, {MSI_ANY_INDEX, -EBUSY},
	};
	for (const auto &r : rows) {
		struct msi_map map =
		    msi_domain_alloc_irq_at(f.dev, MSI_DEFAULT_DOMAIN, r.index, nullptr, nullptr);
		KTEST_EXPECT_EQ(t, map.index, r.result);
		KTEST_EXPECT_EQ(t, map.virq > 0, r.result >= 0);
	}
	// A failing vector gives its index back.
	ps.fail_at = ps.allocs + 1;
	msi_domain_free_irqs_range(f.dev, MSI_DEFAULT_DOMAIN, 1, 1);
	KTEST_EXPECT_EQ(
	    t,
	    msi_domain_alloc_irq_at(f.dev, MSI_DEFAULT_DOMAIN, MSI_ANY_INDEX, nullptr, nullptr)
		.index,
	    -ENOSPC);
	ps.fail_at = 0;
	KTEST_EXPECT_EQ(
	    t,
	    msi_domain_alloc_irq_at(f.dev, MSI_DEFAULT_DOMAIN, MSI_ANY_INDEX, nullptr, nullptr)
		.index,
	    1);

	msi_domain_free_irqs_all(f.dev, MSI_DEFAULT_DOMAIN);
	KTEST_EXPECT_EQ(t, ps.frees, ps.allocs);
	msi_remove_device_irq_domain(f.dev, MSI_DEFAULT_DOMAIN);
	{
		msi_descs_guard g(f.dev);
		KTEST_EXPECT_TRUE(t, msi_get_device_domain(f.dev, MSI_DEFAULT_DOMAIN) == nullptr);
	}
	// An MSI parent without its per-device domain: the request itself is invalid.
	KTEST_EXPECT_EQ(t, msi_domain_alloc_irqs_range(f.dev, MSI_DEFAULT_DOMAIN, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(
	    t, msi_domain_alloc_irq_at(f.dev, MSI_DEFAULT_DOMAIN, 0, nullptr, nullptr).index,
	    -ENODEV);

	// A domain left in place is removed with the device's data.
	KTEST_ASSERT_TRUE(
	    t, msi_create_device_irq_domain(f.dev, MSI_DEFAULT_DOMAIN, &tmpl, 0, nullptr, nullptr));
}

namespace
{

int wired_translate(struct irq_domain *, struct irq_fwspec *fwspec, unsigned long *hwirq,
		    unsigned int *type)
{
	*hwirq = fwspec->param[0];
	*type = fwspec->param[1];
	return 0;
}

// A wired line's hwirq comes from the low half of the instance cookie.
void wired_set_desc(msi_alloc_info_t *arg, struct msi_desc *desc)
{
	arg->desc = desc;
	arg->hwirq = (u32)desc->data.icookie.value;
}

} // namespace

KTEST(msi_core, wired_line_backed_by_a_descriptor)
{
	msi_fixture f(0, DOMAIN_BUS_ANY, 0, true);
	KTEST_ASSERT_TRUE(t, f.ok());
	struct msi_domain_template tmpl =
	    kt_template(DOMAIN_BUS_WIRED_TO_MSI, MSI_FLAG_FREE_MSI_DESCS | MSI_FLAG_ACTIVATE_EARLY);
	tmpl.ops.set_desc = wired_set_desc;
	tmpl.ops.msi_translate = wired_translate;
	KTEST_ASSERT_TRUE(
	    t, msi_create_device_irq_domain(f.dev, MSI_DEFAULT_DOMAIN, &tmpl, 8, nullptr, nullptr));
	struct irq_domain *d;
	{
		msi_descs_guard g(f.dev);
		d = msi_get_device_domain(f.dev, MSI_DEFAULT_DOMAIN);
	}
	KTEST_ASSERT_TRUE(t, d != nullptr && d->fwnode != nullptr);

	// A firmware description of line 5, level high, finds the domain by its node.
	struct irq_fwspec spec = {};
	spec.fwnode = d->fwnode;
	spec.param_count = 2;
	spec.param[0] = 5;
	spec.param[1] = IRQ_TYPE_LEVEL_HIGH;
	unsigned int virq = irq_create_fwspec_mapping(&spec);
	KTEST_ASSERT_TRUE(t, virq > 0);
	struct msi_desc *desc = irq_get_msi_desc(virq);
	KTEST_ASSERT_TRUE(t, desc != nullptr);
	KTEST_EXPECT_EQ(t, desc->data.icookie.value, ((u64)IRQ_TYPE_LEVEL_HIGH << 32) | 5);
	KTEST_EXPECT_EQ(t, desc->msi_index, 0);
	struct irq_data *irqd = irq_get_irq_data(virq);
	KTEST_EXPECT_EQ(t, irqd->hwirq, 5UL);
	KTEST_EXPECT_EQ(t, irqd_get_trigger_type(irqd), IRQ_TYPE_LEVEL_HIGH);
	KTEST_EXPECT_EQ(t, writes, 1);
	// The same line again is the same interrupt; another line takes the next index.
	KTEST_EXPECT_EQ(t, irq_create_fwspec_mapping(&spec), virq);
	spec.param[0] = 6;
	unsigned int virq6 = irq_create_fwspec_mapping(&spec);
	KTEST_ASSERT_TRUE(t, virq6 > 0 && virq6 != virq);
	KTEST_EXPECT_EQ(t, irq_get_msi_desc(virq6)->msi_index, 1);

	irq_dispose_mapping(virq);
	KTEST_EXPECT_TRUE(t, f.desc_at(0) == nullptr);
	KTEST_EXPECT_TRUE(t, f.desc_at(1) != nullptr);
	irq_dispose_mapping(virq6);
	KTEST_EXPECT_TRUE(t, f.store_empty());
	KTEST_EXPECT_EQ(t, ps.frees, ps.allocs);

	// Only a wired-to-MSI domain of a device takes wired lines.
	KTEST_EXPECT_EQ(t, msi_device_domain_alloc_wired(f.parent, 5, 0), -EINVAL);
}
