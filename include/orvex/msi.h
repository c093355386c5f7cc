// Message-signalled interrupts: what a parent domain offers the per-device MSI domains
// created below it, and how such a domain describes itself.
#pragma once
#include <orvex/types.h>
#include <orvex/irqdomain.h>

struct irq_chip;
struct irq_domain;
struct msi_domain_info;

// Generic MSI feature flags of a domain.
enum {
	MSI_FLAG_USE_DEF_DOM_OPS = 1U << 0,
	MSI_FLAG_USE_DEF_CHIP_OPS = 1U << 1,
	MSI_FLAG_MULTI_PCI_MSI = 1U << 16,
	MSI_FLAG_PCI_MSIX = 1U << 17,
	MSI_FLAG_PCI_MSIX_ALLOC_DYN = 1U << 20,
	MSI_GENERIC_FLAGS_MASK = 0xffff,
};

struct msi_domain_ops {
	int (*msi_prepare)(struct irq_domain *domain, struct device *dev, int nvec, void *arg);
};

struct msi_domain_info {
	u32 flags;
	enum irq_domain_bus_token bus_token;
	struct msi_domain_ops *ops;
	struct irq_chip *chip;
	void *chip_data;
	irq_flow_handler_t handler;
	void *handler_data;
	const char *handler_name;
	void *data;
};

// What a parent domain supports for the MSI domains of devices below it.
struct msi_parent_ops {
	u32 supported_flags;
	u32 required_flags;
	u32 bus_select_token;
	u32 bus_select_mask;
	const char *prefix;
	bool (*init_dev_msi_info)(struct device *dev, struct irq_domain *domain,
				  struct irq_domain *msi_parent_domain, struct msi_domain_info *msi_child_info);
};
