// Stubs standing in until secondary-processor bring-up is built: only the boot processor runs.
#include <orvex/config.h>
#include <orvex/types.h>
#include <orvex/printk.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/x86_init.h>

extern "C" {

// No processor other than the boot one is known.
u32 cpuid_to_apicid[NR_CPUS];

void smp_prepare_boot_cpu(void) {}
// No secondary processor support to turn off.
void arch_disable_smp_support(void) {}
} // extern "C"
