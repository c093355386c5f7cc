// The local APIC timer: each processor's clock-event device.
#pragma once
#include <asm/apic.h>
#include <orvex/types.h>

struct clock_event_device;
struct cpumask;
struct pt_regs;

constexpr u32 APIC_TDR_DIV_16 = 0x3;
constexpr u32 APIC_LVT_TIMER_PERIODIC = 1u << 17;
constexpr u32 APIC_LVT_TIMER_TSCDEADLINE = 1u << 18;
constexpr u32 MSR_IA32_TSC_DEADLINE = 0x6E0;
constexpr int APIC_DIVISOR = 16;
constexpr int TSC_DIVISOR = 8;
constexpr int LAPIC_CAL_LOOPS = 25; // a tenth of a second at 250 Hz

__BEGIN_DECLS
extern int disable_apic_timer;
extern int local_apic_timer_c2_ok;
extern struct clock_event_device lapic_clockevent;
extern struct clock_event_device lapic_events; // per CPU
void setup_boot_APIC_clock(void);
void setup_secondary_APIC_clock(void);
int calibrate_APIC_clock(void);
int lapic_init_clockevent(void);
bool apic_needs_pit(void);
void lapic_update_tsc_freq(void);
int lapic_next_event(unsigned long delta, struct clock_event_device *evt);
int lapic_next_deadline(unsigned long delta, struct clock_event_device *evt);
int lapic_timer_set_periodic(struct clock_event_device *evt);
int lapic_timer_set_oneshot(struct clock_event_device *evt);
int lapic_timer_shutdown(struct clock_event_device *evt);
void lapic_timer_broadcast(const struct cpumask *mask);
void __sysvec_apic_timer_interrupt(struct pt_regs *regs);
void sysvec_apic_timer_interrupt(struct pt_regs *regs);
__END_DECLS

// The PM-timer cross-check of a calibration: true when the PM timer was a reference (then
// the deltas may have been corrected to it), false when there is none (pm_delta 0).
bool calibrate_by_pmtimer(u32 pm_delta, long *delta, long *deltatsc);
// The timer input clocks per tick from a 25-tick counter delta, or 0 when the timer runs
// too slowly to be used.
u32 lapic_period_from_delta(long delta);
