// Stubs standing in until alarm timers are built: the alarm clocks (ids 8 and 9) answer
// -EINVAL to every call, and a timer file on an alarm clock cannot be made.
#include <orvex/errno.h>
#include <orvex/posix_timers.h>

namespace {

int alarm_clock_off(const int, struct timespec64 *) { return -EINVAL; }
int alarm_timer_create_off(struct k_itimer *) { return -EINVAL; }
int alarm_nsleep_off(const int, int, const struct timespec64 *) { return -EINVAL; }

} // namespace

extern "C" {

const struct k_clock alarm_clock = {
	.clock_getres = alarm_clock_off,
	.clock_get_timespec = alarm_clock_off,
	.timer_create = alarm_timer_create_off,
	.nsleep = alarm_nsleep_off,
};

// 0 when the alarm-timer service can serve the alarm clock; none can yet.
int alarmtimer_clock_ready(int) { return -EOPNOTSUPP; }

} // extern "C"
