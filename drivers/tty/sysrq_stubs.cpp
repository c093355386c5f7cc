// Stands in until the SysRq actions, their trigger file and keyboard filter are built: the
// enable mask of "kernel.sysrq" is kept and reads back, and nothing acts on it yet.
#include <orvex/types.h>

extern "C" {

static int sysrq_enabled;

int sysrq_mask(void) { return __atomic_load_n(&sysrq_enabled, __ATOMIC_RELAXED); }

// With no keyboard input layer there is no handler to register or unregister.
int sysrq_toggle_support(int enable_mask)
{
	__atomic_store_n(&sysrq_enabled, enable_mask, __ATOMIC_RELAXED);
	return 0;
}

} // extern "C"
