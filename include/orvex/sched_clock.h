// The scheduler clock: nanoseconds since boot, monotonic on each processor.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
u64 local_clock(void);
// Brackets around a stretch in which the raw clock may jump (a rescale, a deep sleep).
void sched_clock_idle_sleep_event(void);
void sched_clock_idle_wakeup_event(void);
__END_DECLS
