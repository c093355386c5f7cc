// Stubs standing in until the EFI core is built: no EFI feature is present.
#include <orvex/types.h>

extern "C" {

bool efi_enabled(int) { return false; }
void efi_find_mirror(void) {}
void efi_esrt_init(void) {}
// No firmware runtime service ever runs, so none caused a fault.
bool efi_crash_gracefully_on_page_fault(unsigned long) { return false; }
// No table of memory the host has yet to hand over: everything is accepted.
bool range_contains_unaccepted_memory(phys_addr_t, unsigned long) { return false; }
void accept_memory(phys_addr_t, unsigned long) {}

} // extern "C"
