// Stubs standing in until static calls are built: no call site is patched.
#include <orvex/types.h>

extern "C" {

int static_call_init(void) { return 0; }

} // extern "C"
