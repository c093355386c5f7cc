// Stubs standing in until the generic SMP code and cross-processor calls are built: only the
// boot processor runs.
#include <orvex/config.h>
#include <orvex/types.h>

extern "C" {

// The processor limit of the command line; the build maximum until the limits are parsed.
unsigned int setup_max_cpus = NR_CPUS;
// Only the boot processor's id is possible.
unsigned int nr_cpu_ids = 1;

void setup_nr_cpu_ids(void) {}
void call_function_init(void) {}
void smp_init(void) {}
// Only the boot processor is online: a call on every processor is a local call.
void on_each_cpu(void (*func)(void *info), void *info, int)
{
	unsigned long flags;
	asm volatile("pushfq; popq %0; cli" : "=r"(flags)::"memory");
	func(info);
	if (flags & (1UL << 9))
		asm volatile("sti" ::: "memory");
}

} // extern "C"
