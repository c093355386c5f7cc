// The Intel IOMMU units' own interrupts: the driver's register operations and the
// interrupts the x86 MSI code hands out for them.
#pragma once
#include <orvex/compiler.h>

struct irq_data;
struct msi_msg;

__BEGIN_DECLS
// Mask or unmask a unit's interrupt in the unit's registers.
void dmar_msi_mask(struct irq_data *data);
void dmar_msi_unmask(struct irq_data *data);
// Write a composed message into the unit's interrupt registers.
void dmar_msi_write(int irq, struct msi_msg *msg);

// One interrupt of the "DMAR-MSI" domain for unit id (its hardware number), with arg as its
// handler data; the interrupt number or -1. dmar_free_hwirq gives it back.
int dmar_alloc_hwirq(int id, int node, void *arg);
void dmar_free_hwirq(int irq);
__END_DECLS
