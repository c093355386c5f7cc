// Stubs standing in until the clocks behind character devices are built: no descriptor names
// such a clock, so every call on a dynamic clock id answers -EINVAL.
#include <orvex/errno.h>
#include <orvex/posix_timers.h>

namespace {

int pc_clock_off(const int, struct timespec64 *) { return -EINVAL; }

} // namespace

extern "C" const struct k_clock clock_posix_dynamic = {
	.clock_getres = pc_clock_off,
	.clock_get_timespec = pc_clock_off,
};
