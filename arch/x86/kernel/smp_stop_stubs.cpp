// Stubs standing in until stopping other processors and the idle routines are built: only
// the boot processor runs, so there is nobody to stop, and a processor stops for good by
// halting with interrupts off.
#include <orvex/types.h>

extern "C" {

void smp_send_stop(void) {}
void stop_other_cpus(void) {}

[[noreturn]] void stop_this_cpu(void *)
{
	for (;;)
		asm volatile("cli; hlt" ::: "memory");
}

} // extern "C"
