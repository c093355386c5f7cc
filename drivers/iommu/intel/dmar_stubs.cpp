// Stubs standing in until the Intel IOMMU driver is built: no unit is driven, so there are
// no interrupt registers to mask, unmask or write.
#include <orvex/dmar.h>

extern "C" {

void dmar_msi_mask(struct irq_data *) {}
void dmar_msi_unmask(struct irq_data *) {}
void dmar_msi_write(int, struct msi_msg *) {}

} // extern "C"
