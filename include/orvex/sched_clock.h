// The scheduler clock: nanoseconds since boot, monotonic on each processor.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
u64 local_clock(void);
__END_DECLS
