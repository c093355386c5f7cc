// Stubs standing in until the ACPI processor and IO-APIC devices are built: the namespace
// names no IO-APIC id and takes no processor capabilities.
#include <acpi/acpixf.h>

extern "C" {

int acpi_get_ioapic_id(acpi_handle, u32, u64 *) { return -1; }
void acpi_processor_set_pdc(acpi_handle) {}

} // extern "C"
