// Stubs standing in until the EFI core is built: no EFI feature is present.
#include <orvex/types.h>

extern "C" {

bool efi_enabled(int) { return false; }
void efi_find_mirror(void) {}
void efi_esrt_init(void) {}

} // extern "C"
