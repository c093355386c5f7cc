// Stubs standing in until the x86 ACPI boot-table code is built: no ACPI table is found.
#include <orvex/errno.h>
#include <orvex/types.h>

extern "C" {

// 0: nothing argues against using the local APIC.
int acpi_mps_check(void) { return 0; }
void acpi_boot_table_init(void) {}
int early_acpi_boot_init(void) { return -ENODEV; }
int acpi_boot_init(void) { return -ENODEV; }
// No IO-APIC is named by a firmware table.
bool acpi_ioapic;

} // extern "C"
