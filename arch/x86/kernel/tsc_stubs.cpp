// Stub standing in until the TSC code and its calibration are built: the processor
// frequency is not known (0 kHz).
#include <orvex/types.h>

extern "C" {

unsigned int cpu_khz;

} // extern "C"

// Until the TSC is calibrated the scheduler's raw clock counts ticks: nanoseconds since
// boot at the tick's resolution.
#include <orvex/jiffies.h>

// The tick count jiffies start from (the time core's start value).
constexpr u64 SCHED_CLOCK_JIFFIES_START = (u64)(u32)(-300 * HZ);

extern "C" u64 sched_clock(void)
{
	return (get_jiffies_64() - SCHED_CLOCK_JIFFIES_START) * TICK_NSEC;
}
