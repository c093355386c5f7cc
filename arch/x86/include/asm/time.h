// The x86 time set-up: the boot-time global clock-event device and its legacy interrupt.
#pragma once
#include <orvex/types.h>
#include <orvex/irq.h>

struct clock_event_device;
struct pt_regs;

__BEGIN_DECLS
// The device that ticks until each processor's own timer takes over (HPET channel 0 or
// the PIT), or none.
extern struct clock_event_device *global_clock_event;
void hpet_time_init(void);
irqreturn_t timer_interrupt(int irq, void *dev_id);
unsigned long profile_pc(struct pt_regs *regs);
void x86_late_time_init(void);
void time_init(void);
__END_DECLS
