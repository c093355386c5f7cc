// The x86 time set-up: the boot clock hardware is brought up from the late time hook,
// once the memory allocator and the interrupt layer are available.
#include <asm/x86_init.h>
#include <orvex/types.h>
#include <asm/hpet.h>
#include <asm/tsc.h>

extern "C" {

extern void (*late_time_init)(void);

// The clock-event device that drives the boot tick, once there is one.
struct clock_event_device *global_clock_event;

void x86_late_time_init(void)
{
	// The interrupt controllers' delivery mode is chosen and set up before the timers.
	x86_init.irqs.intr_mode_select();
	x86_init.irqs.intr_mode_init();
	hpet_enable();
	tsc_init();
}

void time_init(void)
{
	late_time_init = x86_late_time_init;
}

} // extern "C"
