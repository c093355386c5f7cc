// Stubs standing in until the MTRR sanitiser is built: the firmware's variable ranges are
// kept as they are, and no AMD top-of-memory quirk is assumed.
#include "mtrr.h"

extern "C" {

int mtrr_cleanup(void) { return 0; }
bool amd_special_default_mtrr(void) { return false; }

} // extern "C"
