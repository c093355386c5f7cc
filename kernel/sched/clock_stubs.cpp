// Stand-in scheduler clock until the clocks are built: no clock source is calibrated, so
// the time since boot reads 0.
#include <orvex/sched_clock.h>

extern "C" u64 local_clock(void)
{
	return 0;
}
