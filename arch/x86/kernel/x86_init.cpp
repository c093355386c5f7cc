// Default platform operations; platform detection replaces them slot by slot.
#include <asm/memtype.h>
#include <asm/x86_init.h>

struct x86_platform_ops x86_platform = {
	.legacy = {},
	.set_legacy_features = nullptr,
	.is_untracked_pat_range = is_ISA_range,
};
