// Stub standing in until the Halvyn guest platform is built: its detection answers "not
// present", so its set-up never runs.
#include <asm/hypervisor.h>

namespace {

u32 halvyn_platform(void) { return 0; }

} // namespace

extern "C" const struct hypervisor_x86 x86_hyper_halvyn = {
	.name = "Halvyn",
	.detect = halvyn_platform,
	.type = X86_HYPER_HALVYN,
	.init = {},
	.runtime = {},
	.ignore_nopv = false,
};
