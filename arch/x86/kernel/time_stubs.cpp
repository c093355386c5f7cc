// Stubs standing in until the battery-backed clock and the TSC synchronisation checks are
// built.
#include <orvex/ktime.h>
#include <orvex/types.h>

extern "C" bool tsc_verify_tsc_adjust(bool) { return false; }

struct clocksource;

// No clock source offers reading from user space yet: nothing to check at registration.
extern "C" void clocksource_arch_init(struct clocksource *) {}

// No battery-backed clock is read yet: the persistent time is 0, which timekeeping takes
// as "no persistent clock".
extern "C" void read_persistent_clock64(struct timespec64 *ts)
{
	ts->tv_sec = 0;
	ts->tv_nsec = 0;
}
