// Stubs standing in until the PCI core is built: no device sits on the PCI bus, so none has
// MSI or MSI-X enabled.
#include <orvex/msi.h>

extern "C" {

bool dev_is_pci(const struct device *)
{
	return false;
}
bool pci_dev_msi_enabled(const struct device *)
{
	return false;
}
bool pci_dev_msix_enabled(const struct device *)
{
	return false;
}

} // extern "C"
