// Stubs standing in until the idle routines are built: no processor erratum is checked.
#include <orvex/types.h>

extern "C" {

void arch_post_acpi_subsys_init(void) {}

} // extern "C"
