// The scheduler clock: nanoseconds since boot, monotonic on each processor.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
u64 local_clock(void);
// Brackets around a stretch in which the raw clock may jump (a rescale, a deep sleep).
void sched_clock_idle_sleep_event(void);
void sched_clock_idle_wakeup_event(void);
// The platform's reports on the raw clock: found unreliable across processors (the switch to
// the filtered form), or checked good over another interval.
void clear_sched_clock_stable(void);
void sched_clock_tick_stable(void);
__END_DECLS
