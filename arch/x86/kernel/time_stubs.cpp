// Stubs standing in until the x86 time-stamp counter and timer set-up are built: no clock is
// calibrated, and the late time hook only selects and sets up the interrupt delivery mode.
#include <asm/x86_init.h>
#include <orvex/ktime.h>
#include <orvex/types.h>

extern "C" {

extern void (*late_time_init)(void);

static void x86_late_time_init(void)
{
	x86_init.irqs.intr_mode_select();
	x86_init.irqs.intr_mode_init();
}

void tsc_early_init(void) {}
void time_init(void) { late_time_init = x86_late_time_init; }
// The TSC is not used as a clock yet: nothing to mark or to verify.
void mark_tsc_unstable(const char *) {}
bool tsc_verify_tsc_adjust(bool) { return false; }

} // extern "C"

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
