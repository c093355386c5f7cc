// Stubs standing in until the SGX driver is built: no enclave page cache exists.
#include <orvex/types.h>

extern "C" {

bool arch_is_platform_page(u64) { return false; }

} // extern "C"
