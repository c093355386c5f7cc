// Stubs standing in until the x86 time-stamp counter and timer set-up are built: no clock is
// calibrated and no late time hook is installed.
#include <orvex/types.h>

extern "C" {

void tsc_early_init(void) {}
void time_init(void) {}
// The TSC is not used as a clock yet: nothing to mark or to verify.
void mark_tsc_unstable(const char *) {}
bool tsc_verify_tsc_adjust(bool) { return false; }

} // extern "C"
