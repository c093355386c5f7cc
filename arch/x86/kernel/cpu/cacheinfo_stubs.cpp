// Stubs standing in until the cache-information code is built: no cache leaves are counted
// and no last-level-cache id is derived here (the topology code falls back to its own).
#include <orvex/types.h>

struct cpuinfo_x86;

extern "C" {

void init_amd_cacheinfo(struct cpuinfo_x86 *) {}
void init_hygon_cacheinfo(struct cpuinfo_x86 *) {}
void init_intel_cacheinfo(struct cpuinfo_x86 *) {}
void cacheinfo_amd_init_llc_id(struct cpuinfo_x86 *, u16) {}
void cacheinfo_hygon_init_llc_id(struct cpuinfo_x86 *) {}

} // extern "C"
