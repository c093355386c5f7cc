// Stubs standing in until the x86 EFI boot tables and runtime services are built. They are
// only reached on an EFI boot, which is never detected yet.
#include <orvex/types.h>

extern "C" {

void efi_memblock_x86_reserve_range(void) {}
void efi_init(void) {}
void efi_reserve_boot_services(void) {}
void efi_apply_memmap_quirks(void) {}
void efi_enter_virtual_mode(void) {}

} // extern "C"
