// Stubs standing in until the MTRR trimming is built.
// Each does nothing or reports that nothing was found.
#include <orvex/types.h>

extern "C" {

// No memory was trimmed: there is no MTRR code to find uncached ranges.
int mtrr_trim_uncached_memory(unsigned long) { return 0; }

} // extern "C"
