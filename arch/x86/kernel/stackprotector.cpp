// The boot task's stack-protector canary.
#include <asm/percpu.h>
#include <asm/stackprotector.h>
#include <asm/stacktrace.h>
#include <orvex/random.h>
#include <orvex/sched.h>

// Built without protection: a protected frame here would check its canary against the new
// value on return.
__attribute__((no_stack_protector)) void boot_init_stack_canary(void)
{
	unsigned long canary = stack_canary_value(get_random_u64());

	get_current()->stack_canary = canary;
	this_cpu_write(percpu_stack_canary, canary);
}
