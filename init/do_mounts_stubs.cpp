// Stubs standing in until disks exist: no real root is looked up or mounted, so start-up
// goes on in the initial root filesystem.
#include <orvex/types.h>

extern "C" {

void prepare_namespace(void) {}

} // extern "C"
