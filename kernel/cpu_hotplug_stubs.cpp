// Stub standing in until the processor hot-plug core is built: no processor can come or go,
// so there is nothing to forbid, and a registration is accepted without being kept: its
// start-up callback runs at once for the processors online when asked to, and no tear-down
// ever follows.
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/rwsem.h>

extern "C" {

void cpu_hotplug_disable(void) {}
// No state machine waits for a processor to reach its idle loop.
void cpuhp_online_idle(enum cpuhp_state) {}
// No processor is taken down, so none reports its idle task dead.
void cpuhp_report_idle_dead(void) {}

// No secondary processor is brought up: no idle threads or hot-plug threads are needed.
void idle_threads_init(void) {}
void cpuhp_threads_init(void) {}
void bringup_nonboot_cpus(unsigned int) {}
// The hot-plug lock as a plain read-write semaphore until the hot-plug core owns it.
DECLARE_RWSEM(cpu_hotplug_lock);
void cpus_read_lock(void) { down_read(&cpu_hotplug_lock); }
void cpus_read_unlock(void) { up_read(&cpu_hotplug_lock); }
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance)
{
	(void)name;
	(void)teardown;
	(void)multi_instance;
	if (invoke && startup) {
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			int ret = startup(cpu);
			if (ret < 0)
				return ret;
		}
	}
	// A dynamic request gets the first number of its range.
	return state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN ? state : 0;
}

} // extern "C"
