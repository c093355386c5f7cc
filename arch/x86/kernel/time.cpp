// The x86 time set-up: the boot clock hardware is brought up from the late time hook,
// once the memory allocator and the interrupt layer are available.
#include <orvex/types.h>
#include <asm/hpet.h>
#include <asm/tsc.h>

extern "C" {

extern void (*late_time_init)(void);

void x86_late_time_init(void)
{
	// The interrupt-mode selection and set-up of the interrupt controllers belong here,
	// before the TSC is set up, once the platform table carries those operations.
	hpet_enable();
	tsc_init();
}

void time_init(void)
{
	late_time_init = x86_late_time_init;
}

} // extern "C"
