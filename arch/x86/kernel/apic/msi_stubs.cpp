// Stub standing in until the MSI parent of the vector domain is built: no PCI MSI domain.
#include <asm/x86_init.h>

extern "C" struct irq_domain *native_create_pci_msi_domain(void) { return nullptr; }
