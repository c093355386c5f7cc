// Stubs standing in until the validated crypto module is built: FIPS mode is never on.
#include <orvex/types.h>

extern "C" {

void fips_integrity_init(void) {}

} // extern "C"
