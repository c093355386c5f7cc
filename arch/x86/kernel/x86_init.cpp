// Default platform operations; platform detection replaces them slot by slot.
#include <asm/memtype.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>

struct x86_platform_ops x86_platform = {
	.legacy = {},
	.set_legacy_features = nullptr,
	.calibrate_cpu = native_calibrate_cpu_early,
	.calibrate_tsc = native_calibrate_tsc,
	.is_untracked_pat_range = is_ISA_range,
};
