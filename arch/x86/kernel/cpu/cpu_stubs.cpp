// Stubs standing in until caches and MTRRs, the topology registry and hypervisor detection
// are built.
// Each does nothing or reports that nothing was found.
#include <orvex/types.h>

extern "C" {

void init_hypervisor_platform(void) {}
void cache_bp_init(void) {}
void topology_apply_cmdline_limits_early(void) {}
void topology_init_possible_cpus(void) {}

// No memory was trimmed: there is no MTRR code to find uncached ranges.
int mtrr_trim_uncached_memory(unsigned long) { return 0; }

} // extern "C"
