// Timer files: what the time core calls.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
// The real-time clock was set: cancel-on-set timer files wake with -ECANCELED pending.
void timerfd_clock_was_set(void);
// After a resume: the same, from the system work queue.
void timerfd_resume(void);
__END_DECLS
