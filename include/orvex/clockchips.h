// Clock-event devices: timers that interrupt after a programmed delay or periodically, and
// the per-CPU tick devices built on them.
#pragma once
#include <orvex/types.h>
#include <orvex/list.h>
#include <orvex/ktime.h>

struct cpumask;
struct module;

enum clock_event_state {
	CLOCK_EVT_STATE_DETACHED = 0,
	CLOCK_EVT_STATE_SHUTDOWN = 1,
	CLOCK_EVT_STATE_PERIODIC = 2,
	CLOCK_EVT_STATE_ONESHOT = 3,
	CLOCK_EVT_STATE_ONESHOT_STOPPED = 4,
};

constexpr unsigned int CE_FEAT_PERIODIC = 0x01;
constexpr unsigned int CE_FEAT_ONESHOT = 0x02;
constexpr unsigned int CE_FEAT_KTIME = 0x04;
constexpr unsigned int CE_FEAT_C3STOP = 0x08;
constexpr unsigned int CE_FEAT_DUMMY = 0x10;
constexpr unsigned int CE_FEAT_DYNIRQ = 0x20;
constexpr unsigned int CE_FEAT_PERCPU = 0x40;
constexpr unsigned int CE_FEAT_HRTIMER = 0x80;

struct clock_event_device {
	void (*event_handler)(struct clock_event_device *dev);
	int (*set_next_event)(unsigned long evt, struct clock_event_device *dev);
	int (*set_next_ktime)(ktime_t expires, struct clock_event_device *dev);
	ktime_t next_event;
	u64 max_delta_ns;
	u64 min_delta_ns;
	u32 mult;
	u32 shift;
	enum clock_event_state state_use_accessors;
	unsigned int features;
	unsigned long retries;
	int (*set_state_periodic)(struct clock_event_device *dev);
	int (*set_state_oneshot)(struct clock_event_device *dev);
	int (*set_state_oneshot_stopped)(struct clock_event_device *dev);
	int (*set_state_shutdown)(struct clock_event_device *dev);
	int (*tick_resume)(struct clock_event_device *dev);
	void (*broadcast)(const struct cpumask *mask);
	void (*suspend)(struct clock_event_device *dev);
	void (*resume)(struct clock_event_device *dev);
	unsigned long min_delta_ticks;
	unsigned long max_delta_ticks;
	const char *name;
	int rating;
	int irq;
	int bound_on;
	const struct cpumask *cpumask;
	struct list_head list;
	struct module *owner;
};

static inline enum clock_event_state clockevent_get_state(const struct clock_event_device *dev)
{
	return dev->state_use_accessors;
}

static inline void clockevent_set_state(struct clock_event_device *dev,
					enum clock_event_state state)
{
	dev->state_use_accessors = state;
}

static inline bool clockevent_state_detached(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_DETACHED;
}

static inline bool clockevent_state_shutdown(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_SHUTDOWN;
}

static inline bool clockevent_state_oneshot(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT;
}

static inline bool clockevent_state_periodic(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_PERIODIC;
}

static inline bool clockevent_state_oneshot_stopped(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT_STOPPED;
}

enum tick_device_mode {
	TICKDEV_MODE_PERIODIC = 0,
	TICKDEV_MODE_ONESHOT = 1,
};

struct tick_device {
	struct clock_event_device *evtdev;
	enum tick_device_mode mode;
};

__BEGIN_DECLS
void clockevents_register_device(struct clock_event_device *dev);
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
				     unsigned long min_delta, unsigned long max_delta);
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt);
void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state);
void clockevents_shutdown(struct clock_event_device *dev);
int clockevents_tick_resume(struct clock_event_device *dev);
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force);
int clockevents_update_freq(struct clock_event_device *dev, u32 freq);
int __clockevents_update_freq(struct clock_event_device *dev, u32 freq);
void clockevents_exchange_device(struct clock_event_device *old,
				 struct clock_event_device *newdev);
void clockevents_handle_noop(struct clock_event_device *dev);
int clockevents_unbind_device(struct clock_event_device *ced, int cpu);
void clockevents_suspend(void);
void clockevents_resume(void);
void tick_offline_cpu(unsigned int cpu);
void tick_cleanup_dead_cpu(int cpu);

// The tick layer.
extern int tick_do_timer_cpu;
extern ktime_t tick_next_period;
void tick_check_new_device(struct clock_event_device *newdev);
void tick_install_replacement(struct clock_event_device *newdev);
bool tick_check_replacement(struct clock_event_device *curdev,
			    struct clock_event_device *newdev);
struct tick_device *tick_get_device(int cpu);
int tick_is_oneshot_available(void);
void tick_setup_periodic(struct clock_event_device *dev, int broadcast);
void tick_handle_periodic(struct clock_event_device *dev);
int tick_broadcast_oneshot_control(int state);
int tick_program_event(ktime_t expires, int force);
void tick_setup_oneshot(struct clock_event_device *newdev,
			void (*handler)(struct clock_event_device *), ktime_t nextevt);
void tick_resume_oneshot(void);
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *));
int tick_oneshot_mode_active(void);
int tick_init_highres(void);
void tick_assert_timekeeping_handover(void);
int tick_cpu_dying(unsigned int dying_cpu);
void tick_shutdown(unsigned int cpu);
void tick_suspend_local(void);
void tick_resume_local(void);
void tick_suspend(void);
void tick_resume(void);
void tick_init(void);
__END_DECLS
