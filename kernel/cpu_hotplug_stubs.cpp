// Stubs standing in until the processor hot-plug core is built: no processor can come or
// go, so there is nothing to forbid and no state callback to run.
#include <orvex/cpuhotplug.h>

extern "C" {

void cpu_hotplug_disable(void) {}
// No state machine waits for a processor to reach its idle loop.
void cpuhp_online_idle(enum cpuhp_state) {}
// No processor is taken down, so none reports its idle task dead.
void cpuhp_report_idle_dead(void) {}
// No processor goes down, so no teardown callback is ever called.
int cpuhp_setup_state_nocalls(enum cpuhp_state, const char *, int (*)(unsigned int),
			      int (*)(unsigned int))
{
	return 0;
}

// A state is accepted but its callbacks never run: no processor comes up or goes down
// after boot. 0 stands for "registered".
int cpuhp_setup_state(int, const char *, int (*)(unsigned int), int (*)(unsigned int))
{
	return 0;
}

} // extern "C"
