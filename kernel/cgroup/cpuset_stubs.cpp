// Stubs standing in until cpusets are built: they are not enabled, so every node is allowed
// and there is nothing to report.
#include <orvex/types.h>

extern "C" {

bool cpusets_enabled(void) { return false; }
bool cpuset_node_allowed(int, gfp_t) { return true; }
void cpuset_print_current_mems_allowed(void) {}

// Without cpusets there is one partition of the domains: it follows the active processors.
void rebuild_sched_domains(void);
void cpuset_update_active_cpus(void) { rebuild_sched_domains(); }

} // extern "C"
