// Stubs standing in until the local APIC, the APIC drivers and the IO-APIC are built: no APIC
// is mapped and interrupts stay with the legacy controller.
#include <orvex/types.h>

extern "C" {

bool apic_is_disabled;
// The x2APIC interface is not in use and no APIC page is mapped.
int x2apic_mode;
void *apic_mmio_base;

void apic_setup_apic_calls(void) {}
void check_x2apic(void) {}
void init_apic_mappings(void) {}
void disable_local_APIC(void) {}
void io_apic_init_mappings(void) {}

} // extern "C"
