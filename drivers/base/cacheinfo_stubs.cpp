// Stub standing in until the generic cache-information layer is built: each processor's
// record exists, but no leaves are published (there is no sysfs yet).
#include <orvex/cacheinfo.h>
#include <orvex/config.h>

namespace {
struct cpu_cacheinfo ci_cpu_cacheinfo[NR_CPUS];
}

extern "C" struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu) { return &ci_cpu_cacheinfo[cpu]; }
