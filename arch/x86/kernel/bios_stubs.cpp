// Stubs standing in until the BIOS memory areas and option ROMs are built: no ROM is probed
// and low memory is not checked.
#include <orvex/types.h>

extern "C" {

void probe_roms(void) {}
void setup_bios_corruption_check(void) {}

} // extern "C"
