// Stubs standing in until control groups and cpusets are built.
#include <orvex/types.h>

extern "C" {

int cgroup_init_early(void) { return 0; }
int cgroup_init(void) { return 0; }
int cpuset_init(void) { return 0; }
void cpuset_init_smp(void) {}
// Lets the current task allocate on every memory node that has memory.
void set_mems_allowed_all(void) {}

} // extern "C"
