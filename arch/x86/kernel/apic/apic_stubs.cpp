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
// No APIC page is mapped: nothing to acknowledge, nothing pending, interrupts stay with the
// legacy controller.
void apic_eoi(void) {}
u32 apic_read(u32) { return 0; }
void init_bsp_APIC(void) {}
void apic_intr_mode_select(void) {}
void apic_intr_mode_init(void) {}

} // extern "C"
