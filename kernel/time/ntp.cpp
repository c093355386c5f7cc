// The clock discipline in its nominal state: no time daemon has steered the clock, so every
// tick is exactly one tick long, no leap second is pending and no second boundary changes
// anything.
#include <orvex/jiffies.h>
#include <orvex/ktime.h>
#include "tick_internal.h"

namespace {

constexpr int NTP_SCALE_SHIFT = 32;
// The nominal tick length in nanoseconds, shifted left by the scale shift.
constexpr u64 tick_length_nominal = TICK_NSEC << NTP_SCALE_SHIFT;

u64 tick_length = tick_length_nominal;

} // namespace

extern "C" {

void ntp_clear(void)
{
	tick_length = tick_length_nominal;
}

void ntp_init(void)
{
	ntp_clear();
}

u64 ntp_tick_length(void)
{
	return tick_length;
}

int second_overflow(time64_t)
{
	return 0;
}

ktime_t ntp_get_next_leap(void)
{
	return KTIME_MAX;
}

} // extern "C"
