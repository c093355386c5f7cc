// Stubs standing in until the initial archive unpacker is built: nothing is unpacked, so
// there is nothing to wait for.
#include <orvex/types.h>

extern "C" {

void wait_for_initramfs(void) {}

} // extern "C"
