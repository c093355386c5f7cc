// Stubs standing in until stopping other processors and the idle routines are built: only
// the boot processor runs, so there is nobody to stop.
#include <orvex/types.h>
#include <asm/smp.h>

extern "C" {

void smp_send_stop(void) {}
void stop_other_cpus(void) {}

// Nobody stops other processors yet: the mask stays empty.
struct cpumask cpus_stop_mask;

} // extern "C"
