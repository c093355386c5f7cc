// Stub standing in until the processor hot-plug walk is built: no processor can come or go,
// so there is nothing to forbid and no thread to start.
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>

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
} // extern "C"
