// Stubs standing in for the steps of architecture set-up whose subsystems are not built yet:
// the processor records, EFI, the VGA console, the random-number
// generator. Each does nothing (or answers for the
// state the kernel is in without them); the owning subsystem replaces it.
#include <orvex/memblock.h>
#include <orvex/types.h>

extern "C" {

// EFI boot detection sets the EFI core's flags; no EFI boot is supported yet.
void detect_efi_boot(void) {}
void parse_efi_setup(u64, u32) {}
// The VGA console registers the text screen.
void register_vga_screen(void) {}

// Memory hot-plug's limit on added memory ("mem=" lowers it).
u64 max_mem_size = ~0ULL;

// The wall-clock set-up default of the platform operations: nothing to do on PCs.
void x86_wallclock_init(void) {}

} // extern "C"
