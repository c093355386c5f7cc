// The x86 time set-up: the boot clock hardware is brought up from the late time hook,
// once the memory allocator and the interrupt layer are available. HPET channel 0 in
// legacy replacement mode, or else the PIT, becomes the global clock-event device on
// interrupt 0 until each processor's local APIC timer takes over.
#include <asm/x86_init.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/delay.h>
#include <asm/hpet.h>
#include <asm/i8253.h>
#include <asm/ptrace.h>
#include <asm/time.h>
#include <asm/tsc.h>
#include <orvex/clockchips.h>
#include <orvex/clocksource.h>
#include <orvex/printk.h>
#include <orvex/types.h>

extern "C" {

extern void (*late_time_init)(void);

// The clock-event device that drives the boot tick, once there is one.
struct clock_event_device *global_clock_event;

unsigned long profile_pc(struct pt_regs *regs) { return regs->ip; }

irqreturn_t timer_interrupt(int, void *)
{
	struct clock_event_device *evt = global_clock_event;

	if (evt && evt->event_handler)
		evt->event_handler(evt);
	return IRQ_HANDLED;
}

void hpet_time_init(void)
{
	if (!hpet_enable() && !pit_timer_init())
		return;
	// HPET channel 0 in legacy replacement mode raises interrupt 0 as the PIT does.
	if (request_irq(0, timer_interrupt,
			IRQ_REQ_TIMER | IRQ_REQ_NOBALANCING | IRQ_REQ_IRQPOLL | IRQ_REQ_COND_ONESHOT,
			"timer", nullptr))
		pr_info("Failed to register legacy timer interrupt\n");
}

void x86_late_time_init(void)
{
	x86_init.irqs.intr_mode_select();
	x86_init.timers.timer_init();
	x86_init.irqs.intr_mode_init();
	tsc_init();
	if (static_cpu_has(X86_FEATURE_WAITPKG))
		use_tpause_delay();
}

void time_init(void)
{
	late_time_init = x86_late_time_init;
}

// A clock source read from user space must cover the full 64 bits: the vDSO's arithmetic
// has no wrap handling.
void clocksource_arch_init(struct clocksource *cs)
{
	if (cs->vdso_clock_mode == VDSO_CLOCKMODE_NONE)
		return;
	if (cs->mask == CLOCKSOURCE_MASK(64))
		return;
	pr_warn("clocksource %s registered with invalid mask %016llx for VDSO. Disabling VDSO support.\n",
		cs->name, (unsigned long long)cs->mask);
	cs->vdso_clock_mode = VDSO_CLOCKMODE_NONE;
}

} // extern "C"
