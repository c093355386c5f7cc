// Stubs standing in until the delay-loop calibration is built.
#include <orvex/types.h>

extern "C" {

void calibrate_delay(void) {}

} // extern "C"
