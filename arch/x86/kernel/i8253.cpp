// The 8253/8254 programmable interval timer: channel 0 as a clock-event device on interrupt
// 0 (periodic at one jiffy, or one-shot), its disable sequence, and the boot-time decision
// whether the PIT is needed at all.
#include <asm/apic_timer.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/i8253.h>
#include <asm/io.h>
#include <asm/legacy_io.h>
#include <asm/paravirt.h>
#include <asm/time.h>
#include <orvex/clockchips.h>
#include <orvex/cpumask.h>
#include <orvex/smp.h>
#include <orvex/panic.h>
#include <orvex/spinlock.h>

namespace {

u8 native_inb(u16 port) { return inb(port); }
void native_outb(u8 val, u16 port) { outb(val, port); }
u32 native_inl(u16 port) { return inl(port); }

// Every PIT port write is followed by the platform's I/O delay.
void pit_out(u8 val, u16 port)
{
	i8253_io->outb(val, port);
	pv_ops.cpu.io_delay();
}

int pit_shutdown(struct clock_event_device *evt)
{
	if (!clockevent_state_oneshot(evt) && !clockevent_state_periodic(evt))
		return 0;
	raw_spin_guard guard(&i8253_lock);
	pit_out(0x30, PIT_MODE);
	pit_out(0, PIT_CH0);
	pit_out(0, PIT_CH0);
	return 0;
}

int pit_set_periodic(struct clock_event_device *)
{
	raw_spin_guard guard(&i8253_lock);
	// Channel 0, low then high byte, mode 2 (rate generator), binary.
	pit_out(0x34, PIT_MODE);
	pit_out(PIT_LATCH & 0xff, PIT_CH0);
	pit_out(PIT_LATCH >> 8, PIT_CH0);
	return 0;
}

int pit_set_oneshot(struct clock_event_device *)
{
	raw_spin_guard guard(&i8253_lock);
	// Channel 0, low then high byte, mode 4 (software-triggered strobe).
	pit_out(0x38, PIT_MODE);
	return 0;
}

int pit_next_event(unsigned long delta, struct clock_event_device *)
{
	raw_spin_guard guard(&i8253_lock);
	pit_out(delta & 0xff, PIT_CH0);
	pit_out((delta >> 8) & 0xff, PIT_CH0);
	return 0;
}

} // namespace

extern "C" {

const struct legacy_io_ops legacy_native_io = {
	.inb = native_inb,
	.outb = native_outb,
	.inl = native_inl,
};

constinit const struct legacy_io_ops *i8253_io = &legacy_native_io;
DEFINE_RAW_SPINLOCK(i8253_lock);

constinit struct clock_event_device i8253_clockevent = {
	.set_next_event = pit_next_event,
	.features = CE_FEAT_PERIODIC,
	.set_state_periodic = pit_set_periodic,
	.set_state_shutdown = pit_shutdown,
	.name = "pit",
	.rating = 0,
};

void clockevent_i8253_disable(void)
{
	raw_spin_irqsave_guard guard(&i8253_lock);
	// Mode 0 with a zero count, and the command again: the counter stops without firing.
	pit_out(0x30, PIT_MODE);
	pit_out(0, PIT_CH0);
	pit_out(0, PIT_CH0);
	pit_out(0x30, PIT_MODE);
}

void clockevent_i8253_init(bool oneshot)
{
	if (oneshot) {
		i8253_clockevent.features |= CE_FEAT_ONESHOT;
		i8253_clockevent.set_state_oneshot = pit_set_oneshot;
	}
	i8253_clockevent.cpumask = cpumask_of(smp_processor_id());
	clockevents_config_and_register(&i8253_clockevent, PIT_TICK_RATE, 0xF, 0x7FFF);
}

bool pit_timer_init(void)
{
	if (boot_cpu_has(X86_FEATURE_TSC) && !apic_needs_pit()) {
		clockevent_i8253_disable();
		return false;
	}
	clockevent_i8253_init(true);
	global_clock_event = &i8253_clockevent;
	return true;
}

} // extern "C"
