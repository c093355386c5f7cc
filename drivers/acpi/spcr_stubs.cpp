// Stubs standing in until the serial-console table is read: no console comes from it.
#include <orvex/acpi.h>
#include <orvex/errno.h>

extern "C" {

bool earlycon_acpi_spcr_enable;
int acpi_parse_spcr(bool, bool) { return -ENOENT; }

} // extern "C"
