// What the time files share among themselves: the tick counter's lock and sequence count,
// the clock-event and tick internals, and the entry points the test suites drive directly.
#pragma once
#include <orvex/clockchips.h>
#include <orvex/clocksource.h>
#include <orvex/spinlock.h>
#include "seqcount.h"

extern "C" {

// jiffies_64 and tick_next_period change together under this lock and count.
extern raw_spinlock_t jiffies_lock;
extern seqcount_t jiffies_seq;

extern raw_spinlock_t clockevents_lock;
// Every registered clock-event device; the detached ones are candidates for replacement.
extern struct list_head clockevent_devices;
int __clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state);
void clockevents_config(struct clock_event_device *dev, u32 freq);
void tick_setup_device(struct tick_device *td, struct clock_event_device *newdev, int cpu,
		       const struct cpumask *cpumask);
void tick_periodic(int cpu);

// The broadcast layer (a stand-in keeps no broadcast device yet) and tickless idle.
void tick_install_broadcast_device(struct clock_event_device *dev, int cpu);
int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu);
int tick_is_broadcast_device(struct clock_event_device *dev);
int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq);
void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast);
int tick_broadcast_oneshot_active(void);
bool tick_broadcast_oneshot_available(void);
void tick_broadcast_switch_to_oneshot(void);
int __tick_broadcast_oneshot_control(int state);
void tick_broadcast_offline(unsigned int cpu);
void tick_broadcast_init(void);
void tick_suspend_broadcast(void);
void tick_resume_broadcast(void);
bool tick_resume_check_broadcast(void);
void tick_oneshot_notify(void);
void tick_clock_notify(void);
void tick_sched_timer_dying(int cpu);
void hrtimers_resume_local(void);
void hrtimer_interrupt(struct clock_event_device *dev);

// Clock sources.
extern struct clocksource *curr_clocksource;
u64 cycles_to_nsec_safe(struct clocksource *cs, u64 start, u64 end);
int clocksource_watchdog_kthread(void *data);
// A watchdog comparison and a selection run at once, for the test suites.
void clocksource_watchdog_pass(void);
void clocksource_select_for_test(void);
int boot_override_clocksource(char *str);

// NTP, in its nominal state.
void ntp_init(void);
void ntp_clear(void);
u64 ntp_tick_length(void);
int second_overflow(time64_t secs);
ktime_t ntp_get_next_leap(void);

} // extern "C"
