// Stubs standing in until the generic SMP code and cross-processor calls are built: only the
// boot processor runs.
#include <orvex/config.h>
#include <orvex/errno.h>
#include <orvex/bug.h>
#include <orvex/llist.h>
#include <orvex/types.h>
#include <asm/irqflags.h>

extern "C" {

// The processor limit of the command line; the build maximum until the limits are parsed.
unsigned int setup_max_cpus = NR_CPUS;
// Only the boot processor's id is possible.
unsigned int nr_cpu_ids = 1;

void setup_nr_cpu_ids(void) {}
void call_function_init(void) {}
void smp_init(void) {}
// No other processor runs: a call queued for one is never expected (the scheduler's wake
// list targets other processors only).
void __smp_call_single_queue(int, struct llist_node *) { WARN_ON_ONCE(1); }
// No call can be queued for this processor.
void flush_smp_call_function_queue(void) {}

// Only the boot processor is online: a call on every processor is a local call.
void on_each_cpu(void (*func)(void *info), void *info, int)
{
	unsigned long flags;
	asm volatile("pushfq; popq %0; cli" : "=r"(flags)::"memory");
	func(info);
	if (flags & (1UL << 9))
		asm volatile("sti" ::: "memory");
}

// Only this processor is online: a call for it runs here, any other has no processor.
int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int)
{
	if (cpu != 0)
		return -ENXIO;
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	return 0;
}

} // extern "C"
