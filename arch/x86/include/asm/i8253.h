// The 8253/8254 programmable interval timer as a clock-event device.
#pragma once
#include <orvex/types.h>
#include <orvex/spinlock_types.h>

struct clock_event_device;
struct legacy_io_ops;

constexpr unsigned int PIT_TICK_RATE = 1193182;
// One jiffy at 250 Hz, rounded to nearest.
constexpr unsigned int PIT_LATCH = (PIT_TICK_RATE + 125) / 250;
constexpr u16 PIT_CH0 = 0x40;
constexpr u16 PIT_MODE = 0x43;

__BEGIN_DECLS
extern raw_spinlock_t i8253_lock;
extern struct clock_event_device i8253_clockevent;
// The ports the PIT programming goes through.
extern const struct legacy_io_ops *i8253_io;
void clockevent_i8253_init(bool oneshot);
void clockevent_i8253_disable(void);
bool pit_timer_init(void);
__END_DECLS
