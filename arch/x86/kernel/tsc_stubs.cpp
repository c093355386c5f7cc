// Stub standing in until the TSC code and its calibration are built: the processor
// frequency is not known (0 kHz).
#include <orvex/types.h>

extern "C" {

unsigned int cpu_khz;

} // extern "C"
