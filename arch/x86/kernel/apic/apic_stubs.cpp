// Stubs standing in until the APIC drivers are built: the memory-mapped register interface
// is the only one, and x2APIC stays as the firmware left it (off under emulation).
#include <orvex/types.h>

extern "C" {

void apic_setup_apic_calls(void) {}
void check_x2apic(void) {}
void io_apic_init_mappings(void) {}

} // extern "C"
