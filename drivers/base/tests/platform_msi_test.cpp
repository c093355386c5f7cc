// MSI for platform devices below a fake MSI parent: the per-device "pMSI" domain with one
// vector per index, messages reaching the driver's callback when a vector is requested,
// masking through the parent, the refusals, and everything given back by the free.
#include "testing/ktest/ktest.h"
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/irq.h>
#include <orvex/irqdomain.h>
#include <orvex/msi.h>
#include <orvex/platform_device.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

KTEST_SUITE(platform_msi, KTEST_LATE);

namespace
{

// The parent: one level per vector, a message of its number, masks counted.
int parent_levels, parent_masks, parent_unmasks;
bool parent_accepts;

void parent_mask(struct irq_data *)
{
	parent_masks++;
}
void parent_unmask(struct irq_data *)
{
	parent_unmasks++;
}
void parent_compose(struct irq_data *d, struct msi_msg *msg)
{
	msg->address_lo = 0xfee00000;
	msg->address_hi = 0;
	msg->data = d->irq;
}

const struct irq_chip parent_chip = {
    .name = "kt-pmsi-parent",
    .irq_mask = parent_mask,
    .irq_unmask = parent_unmask,
    .irq_compose_msi_msg = parent_compose,
};

int parent_alloc(struct irq_domain *d, unsigned int virq, unsigned int nr, void *)
{
	for (unsigned int i = 0; i < nr; i++)
		irq_domain_set_hwirq_and_chip(d, virq + i, virq + i, &parent_chip, nullptr);
	parent_levels += nr;
	return 0;
}

void parent_free(struct irq_domain *d, unsigned int virq, unsigned int nr)
{
	parent_levels -= nr;
	irq_domain_free_irqs_common(d, virq, nr);
}

const struct irq_domain_ops parent_ops = {
    .alloc = parent_alloc,
    .free = parent_free,
};

// What an MSI parent of device domains fills in: simple descriptors, the defaults, an
// edge handler.
bool parent_init_dev_msi_info(struct device *, struct irq_domain *, struct irq_domain *,
			      struct msi_domain_info *info)
{
	info->flags |=
	    MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_ALLOC_SIMPLE_MSI_DESCS | MSI_FLAG_FREE_MSI_DESCS;
	info->handler = handle_edge_irq;
	info->handler_name = "edge";
	return parent_accepts;
}

const struct msi_parent_ops kt_parent_ops = {
    .supported_flags = MSI_GENERIC_FLAGS_MASK,
    .init_dev_msi_info = parent_init_dev_msi_info,
};

// The driver's write callback: the last message per vector index.
struct msi_msg written[4];
int writes;
void record_write(struct msi_desc *desc, struct msi_msg *msg)
{
	writes++;
	if (desc->msi_index < 4)
		written[desc->msi_index] = *msg;
}

irqreturn_t kt_handler(int, void *)
{
	return IRQ_HANDLED;
}

struct pmsi_fixture {
	struct irq_domain *parent =
	    irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &parent_ops, nullptr);
	struct platform_device *pdev =
	    platform_device_register_simple("ktpmsi", PLATFORM_DEVID_AUTO, nullptr, 0);
	struct device *dev = IS_ERR_OR_NULL(pdev) ? nullptr : &pdev->dev;

	pmsi_fixture()
	{
		parent_levels = parent_masks = parent_unmasks = writes = 0;
		parent_accepts = true;
		memset(written, 0, sizeof(written));
		if (parent) {
			parent->flags |= IRQ_DOMAIN_FLAG_MSI_PARENT;
			parent->msi_parent_ops = &kt_parent_ops;
		}
		if (dev)
			dev->msi.domain = parent;
	}
	bool ok() const
	{
		return parent && dev;
	}
	~pmsi_fixture()
	{
		if (dev)
			platform_device_unregister(pdev);
		if (parent)
			irq_domain_remove(parent);
	}
	struct irq_domain *device_domain()
	{
		msi_descs_guard g(dev);
		return msi_get_device_domain(dev, MSI_DEFAULT_DOMAIN);
	}
};

} // namespace

KTEST(platform_msi, vectors_write_through_the_callback)
{
	pmsi_fixture f;
	KTEST_ASSERT_TRUE(t, f.ok());
	KTEST_ASSERT_EQ(t, platform_device_msi_init_and_alloc_irqs(f.dev, 3, record_write), 0);
	struct irq_domain *d = f.device_domain();
	KTEST_ASSERT_TRUE(t, d != nullptr);
	KTEST_EXPECT_EQ(t, (int)d->bus_token, (int)DOMAIN_BUS_DEVICE_MSI);
	KTEST_EXPECT_EQ(t, msi_get_domain_info(d)->hwsize, 3U);
	KTEST_EXPECT_EQ(t, parent_levels, 3);
	// Nothing is written before a vector is started.
	KTEST_EXPECT_EQ(t, writes, 0);

	char chip_name[48];
	snprintf(chip_name, sizeof(chip_name), "pMSI-%s", dev_name(f.dev));
	unsigned int virqs[3];
	for (unsigned int i = 0; i < 3; i++) {
		virqs[i] = msi_get_virq(f.dev, i);
		KTEST_ASSERT_TRUE(t, virqs[i] > 0);
		struct irq_data *irqd = irq_get_irq_data(virqs[i]);
		KTEST_EXPECT_EQ(t, irqd->hwirq, (unsigned long)i);
		KTEST_EXPECT_STREQ(t, irqd->chip->name, chip_name);
		KTEST_EXPECT_EQ(t, irq_get_msi_desc(virqs[i])->msi_index, i);
	}
	KTEST_EXPECT_EQ(t, msi_get_virq(f.dev, 3), 0U);

	// Requesting vector 1 activates it: its message goes to the callback; masking goes
	// to the parent.
	static int cookie;
	KTEST_ASSERT_EQ(t, request_irq(virqs[1], kt_handler, 0, "ktpmsi", &cookie), 0);
	KTEST_EXPECT_EQ(t, writes, 1);
	KTEST_EXPECT_EQ(t, written[1].address_lo, 0xfee00000U);
	KTEST_EXPECT_EQ(t, written[1].data, virqs[1]);
	KTEST_EXPECT_TRUE(t, parent_unmasks > 0);
	int masks = parent_masks;
	free_irq(virqs[1], &cookie);
	KTEST_EXPECT_TRUE(t, parent_masks > masks);

	platform_device_msi_free_irqs_all(f.dev);
	KTEST_EXPECT_EQ(t, parent_levels, 0);
	KTEST_EXPECT_TRUE(t, f.device_domain() == nullptr);
	KTEST_EXPECT_EQ(t, msi_get_virq(f.dev, 0), 0U);

	// The domain can be made again afterwards.
	KTEST_ASSERT_EQ(t, platform_device_msi_init_and_alloc_irqs(f.dev, 1, record_write), 0);
	KTEST_EXPECT_TRUE(t, msi_get_virq(f.dev, 0) > 0);
	platform_device_msi_free_irqs_all(f.dev);
	KTEST_EXPECT_EQ(t, parent_levels, 0);
}

KTEST(platform_msi, refusals)
{
	pmsi_fixture f;
	KTEST_ASSERT_TRUE(t, f.ok());
	// No write callback, or no MSI parent: invalid.
	KTEST_EXPECT_EQ(t, platform_device_msi_init_and_alloc_irqs(f.dev, 2, nullptr), -EINVAL);
	f.dev->msi.domain = nullptr;
	KTEST_EXPECT_EQ(t, platform_device_msi_init_and_alloc_irqs(f.dev, 2, record_write),
			-EINVAL);
	f.parent->flags &= ~IRQ_DOMAIN_FLAG_MSI_PARENT;
	f.dev->msi.domain = f.parent;
	KTEST_EXPECT_EQ(t, platform_device_msi_init_and_alloc_irqs(f.dev, 2, record_write),
			-EINVAL);
	// A parent that will not take the device's domain: no device.
	f.parent->flags |= IRQ_DOMAIN_FLAG_MSI_PARENT;
	parent_accepts = false;
	KTEST_EXPECT_EQ(t, platform_device_msi_init_and_alloc_irqs(f.dev, 2, record_write),
			-ENODEV);
	KTEST_EXPECT_EQ(t, parent_levels, 0);
}
