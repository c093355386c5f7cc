// Stubs standing in until the MTRR trimming and the stack-protector canary are built.
// Each does nothing or reports that nothing was found.
#include <orvex/types.h>

extern "C" {

void boot_init_stack_canary(void) {}

// No memory was trimmed: there is no MTRR code to find uncached ranges.
int mtrr_trim_uncached_memory(unsigned long) { return 0; }

} // extern "C"
