// Stubs standing in until the processor hot-plug core is built: no processor can come or
// go, so there is nothing to forbid and no state callback to run.
#include <orvex/types.h>

extern "C" {

void cpu_hotplug_disable(void) {}

// A state is accepted but its callbacks never run: no processor comes up or goes down
// after boot. 0 stands for "registered".
int cpuhp_setup_state(int, const char *, int (*)(unsigned int), int (*)(unsigned int))
{
	return 0;
}

} // extern "C"
