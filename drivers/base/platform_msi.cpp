// MSI for platform devices: a per-device domain below the device's MSI parent whose chip
// hands every message to the driver's own write callback.
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/irq.h>
#include <orvex/msi.h>

namespace
{

void platform_msi_write_msg(struct irq_data *d, struct msi_msg *msg)
{
	auto cb = reinterpret_cast<irq_write_msi_msg_t>(d->chip_data);
	cb(irq_data_get_msi_desc(d), msg);
}

// A vector's number in the domain is its descriptor's index.
void platform_msi_set_desc_byindex(msi_alloc_info_t *arg, struct msi_desc *desc)
{
	arg->desc = desc;
	arg->hwirq = desc->msi_index;
}

// The rest of chip and info is the MSI parent's to fill in.
const struct msi_domain_template platform_msi_template = {
    .name = "",
    .chip =
	{
	    .name = "pMSI",
	    .irq_mask = irq_chip_mask_parent,
	    .irq_unmask = irq_chip_unmask_parent,
	    .irq_write_msi_msg = platform_msi_write_msg,
	},
    .ops =
	{
	    .set_desc = platform_msi_set_desc_byindex,
	},
    .info =
	{
	    .bus_token = DOMAIN_BUS_DEVICE_MSI,
	},
};

} // namespace

extern "C" {

int platform_device_msi_init_and_alloc_irqs(struct device *dev, unsigned int nvec,
					    irq_write_msi_msg_t write_msi_msg)
{
	struct irq_domain *domain = dev->msi.domain;

	if (!domain || !irq_domain_is_msi_parent(domain) || !write_msi_msg || !nvec)
		return -EINVAL;
	// The callback becomes the private data of the domain's chip, where the writer finds it.
	if (!msi_create_device_irq_domain(dev, MSI_DEFAULT_DOMAIN, &platform_msi_template, nvec,
					  nullptr, reinterpret_cast<void *>(write_msi_msg)))
		return -ENODEV;
	return msi_domain_alloc_irqs_range(dev, MSI_DEFAULT_DOMAIN, 0, nvec - 1);
}

void platform_device_msi_free_irqs_all(struct device *dev)
{
	msi_domain_free_irqs_all(dev, MSI_DEFAULT_DOMAIN);
	msi_remove_device_irq_domain(dev, MSI_DEFAULT_DOMAIN);
}

} // extern "C"
