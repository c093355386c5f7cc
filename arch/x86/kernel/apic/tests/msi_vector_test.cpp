// A per-device MSI-X domain below the real vector domain: what the parent installs, vectors
// by index whose messages, once requested, carry the vector and destination the vector
// domain chose, an affinity change moving them, and everything given back.
#include "testing/ktest/ktest.h"
#include <asm/apic.h>
#include <asm/irqdomain.h>
#include <asm/x86_init.h>
#include <orvex/cpumask.h>
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/irq.h>
#include <orvex/msi.h>
#include <orvex/platform_device.h>
#include <orvex/string.h>

KTEST_SUITE(msi_vector, KTEST_LATE);

namespace
{

struct msi_msg last_msg[4];
int writes;

void record_write(struct irq_data *d, struct msi_msg *msg)
{
	struct msi_desc *desc = irq_data_get_msi_desc(d);
	writes++;
	desc->msg = *msg;
	if (desc->msi_index < 4)
		last_msg[desc->msi_index] = *msg;
}

void no_mask(struct irq_data *) {}

// A device's table entries are numbered by index.
void set_desc_by_index(msi_alloc_info_t *arg, struct msi_desc *desc)
{
	arg->desc = desc;
	arg->hwirq = desc->msi_index;
}

irqreturn_t never(int, void *)
{
	return IRQ_NONE;
}

} // namespace

KTEST(msi_vector, msix_domain_on_the_vector_domain)
{
	// The vector domain as the MSI parent (PCI start-up makes it so).
	struct irq_domain *parent = native_create_pci_msi_domain();
	KTEST_ASSERT_TRUE(t, parent != nullptr);
	struct platform_device *pdev =
	    platform_device_register_simple("ktmsix", PLATFORM_DEVID_AUTO, nullptr, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(pdev));
	struct device *dev = &pdev->dev;
	dev->msi.domain = parent;

	struct msi_domain_template tmpl = {};
	tmpl.chip.name = "KT-MSIX";
	tmpl.chip.irq_mask = no_mask;
	tmpl.chip.irq_unmask = no_mask;
	tmpl.chip.irq_write_msi_msg = record_write;
	tmpl.ops.set_desc = set_desc_by_index;
	tmpl.info.bus_token = DOMAIN_BUS_PCI_DEVICE_MSIX;
	tmpl.info.flags = MSI_FLAG_PCI_MSIX | MSI_FLAG_MULTI_PCI_MSI |
			  MSI_FLAG_ALLOC_SIMPLE_MSI_DESCS | MSI_FLAG_FREE_MSI_DESCS;
	writes = 0;
	KTEST_ASSERT_TRUE(
	    t, msi_create_device_irq_domain(dev, MSI_DEFAULT_DOMAIN, &tmpl, 4, nullptr, nullptr));

	struct irq_domain *d;
	{
		msi_descs_guard g(dev);
		d = msi_get_device_domain(dev, MSI_DEFAULT_DOMAIN);
	}
	KTEST_ASSERT_TRUE(t, d != nullptr);
	struct msi_domain_info *info = msi_get_domain_info(d);
	// The parent keeps what it supports, adds the defaults and its own callbacks.
	KTEST_EXPECT_TRUE(t, !(info->flags & MSI_FLAG_MULTI_PCI_MSI));
	KTEST_EXPECT_TRUE(t, info->flags & MSI_FLAG_PCI_MSIX);
	KTEST_EXPECT_TRUE(t,
			  (info->flags & (MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS)) ==
			      (MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS));
	KTEST_EXPECT_TRUE(t, info->ops->set_desc == set_desc_by_index);
	KTEST_EXPECT_TRUE(t, info->chip->irq_set_affinity == msi_set_affinity);
	KTEST_EXPECT_TRUE(t, info->chip->irq_ack == irq_chip_ack_parent);
	KTEST_EXPECT_EQ(t, info->chip->flags & 0x410UL, 0x410UL);

	KTEST_ASSERT_EQ(t, msi_domain_alloc_irqs_range(dev, MSI_DEFAULT_DOMAIN, 0, 3), 0);
	unsigned int virqs[4];
	for (unsigned int i = 0; i < 4; i++) {
		virqs[i] = msi_get_virq(dev, i);
		KTEST_ASSERT_TRUE(t, virqs[i] > 0);
		KTEST_EXPECT_EQ(t, irq_get_irq_data(virqs[i])->hwirq, (unsigned long)i);
	}
	// Activated only when requested.
	KTEST_EXPECT_EQ(t, writes, 0);

	static int cookie;
	KTEST_ASSERT_EQ(t, request_irq(virqs[2], never, 0, "ktmsix", &cookie), 0);
	struct irq_data *irqd = irq_get_irq_data(virqs[2]);
	struct irq_cfg *cfg = irqd_cfg(irqd);
	KTEST_ASSERT_TRUE(t, writes >= 1);
	KTEST_EXPECT_EQ(t, last_msg[2].data & 0xff, cfg->vector);
	KTEST_EXPECT_EQ(t, last_msg[2].address_lo & 0xfff00000, 0xfee00000U);
	KTEST_EXPECT_EQ(t, x86_msi_msg_get_destid(&last_msg[2], false), cfg->dest_apicid & 0xff);

	// Moved to the last online processor: the message follows the vector domain's choice.
	unsigned int cpu = cpumask_last(cpu_online_mask);
	KTEST_EXPECT_EQ(t, irq_set_affinity(virqs[2], cpumask_of(cpu)), 0);
	cfg = irqd_cfg(irqd);
	KTEST_EXPECT_EQ(t, cfg->dest_apicid, apic->calc_dest_apicid(cpu));
	KTEST_EXPECT_EQ(t, last_msg[2].data & 0xff, cfg->vector);
	KTEST_EXPECT_EQ(t, x86_msi_msg_get_destid(&last_msg[2], false), cfg->dest_apicid & 0xff);
	free_irq(virqs[2], &cookie);

	msi_domain_free_irqs_all(dev, MSI_DEFAULT_DOMAIN);
	KTEST_EXPECT_EQ(t, msi_get_virq(dev, 2), 0U);
	// The per-device domain goes with the device.
	platform_device_unregister(pdev);
}
