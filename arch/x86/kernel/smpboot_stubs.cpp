// Stubs standing in until secondary-processor bring-up is built: only the boot processor runs.
#include <orvex/config.h>
#include <orvex/types.h>

extern "C" {

// No processor other than the boot one is known.
u32 cpuid_to_apicid[NR_CPUS];

void smp_prepare_boot_cpu(void) {}
void smp_prepare_cpus(unsigned int) {}

} // extern "C"
