// The capability set type.
#pragma once
#include <orvex/types.h>

// Bit N for capability N; valid capabilities are 0 to 40.
typedef struct kernel_cap_struct {
	u64 val;
} kernel_cap_t;
