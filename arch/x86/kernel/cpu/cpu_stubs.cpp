// Stubs standing in until caches and MTRRs are built.
// Each does nothing or reports that nothing was found.
#include <orvex/types.h>

extern "C" {

void cache_bp_init(void) {}

// No memory was trimmed: there is no MTRR code to find uncached ranges.
int mtrr_trim_uncached_memory(unsigned long) { return 0; }

} // extern "C"
