// Stubs standing in until the ACPI interpreter and subsystem are built: ACPI is not started.
#include <orvex/types.h>

extern "C" {

void acpi_early_init(void) {}
void acpi_subsystem_init(void) {}

} // extern "C"
