// Stubs standing in until the real-mode trampoline is built: no low memory is reserved for it.
#include <orvex/types.h>

extern "C" {

void reserve_real_mode(void) {}

} // extern "C"
