// Stubs standing in until alarm timers are built: no alarm-timer service exists, so a
// timer file on an alarm clock cannot be made.
#include <orvex/errno.h>
#include <orvex/types.h>

extern "C" {

// 0 when the alarm-timer service can serve the alarm clock; none can yet.
int alarmtimer_clock_ready(int) { return -EOPNOTSUPP; }

} // extern "C"
