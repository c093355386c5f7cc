// Stubs standing in until the EFI runtime services are built: there is no firmware reset to
// ask for.
#include <orvex/reboot.h>

extern "C" {

void efi_reboot(enum reboot_mode, const char *) {}
bool efi_reboot_required(void) { return false; }
bool efi_runtime_disabled(void) { return false; }

} // extern "C"
