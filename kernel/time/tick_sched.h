// The per-processor tickless record: the emulated tick, the idle stop and its accounting.
#pragma once
#include <orvex/hrtimer.h>
#include "seqcount.h"

constexpr unsigned long TS_FLAG_INIDLE = 1UL << 0;
constexpr unsigned long TS_FLAG_STOPPED = 1UL << 1;
constexpr unsigned long TS_FLAG_IDLE_ACTIVE = 1UL << 2;
constexpr unsigned long TS_FLAG_DO_TIMER_LAST = 1UL << 3;
constexpr unsigned long TS_FLAG_NOHZ = 1UL << 4;
constexpr unsigned long TS_FLAG_HIGHRES = 1UL << 5;

struct tick_sched {
	unsigned long flags;
	unsigned int stalled_jiffies;
	unsigned long last_tick_jiffies;
	struct hrtimer sched_timer;
	ktime_t last_tick;
	ktime_t next_tick;
	unsigned long idle_jiffies;
	ktime_t idle_waketime;
	unsigned int got_idle_tick;
	seqcount_t idle_sleeptime_seq;
	ktime_t idle_entrytime;
	unsigned long last_jiffies;
	u64 timer_expires_base;
	u64 timer_expires;
	u64 next_timer;
	ktime_t idle_expires;
	unsigned long idle_calls;
	unsigned long idle_sleeps;
	ktime_t idle_exittime;
	ktime_t idle_sleeptime;
	ktime_t iowait_sleeptime;
	int tick_dep_mask;
	unsigned long check_clocks;
};

extern "C" {
extern int tick_do_timer_cpu;
extern ktime_t tick_next_period;
extern ktime_t last_jiffies_update;
extern bool tick_nohz_enabled;
extern unsigned long tick_nohz_active;
extern int sched_skew_tick;

struct tick_sched *tick_get_tick_sched(int cpu);
void tick_do_update_jiffies64(ktime_t now);
enum hrtimer_restart tick_nohz_handler(struct hrtimer *timer);
void tick_nohz_lowres_handler(struct clock_event_device *dev);
void tick_setup_sched_timer(bool hrtimer);
int tick_check_oneshot_change(int allow_nohz);
bool tick_nohz_tick_stopped(void);
bool tick_nohz_tick_stopped_cpu(int cpu);
void tick_nohz_idle_enter(void);
void tick_nohz_idle_stop_tick(void);
void tick_nohz_idle_retain_tick(void);
void tick_nohz_idle_restart_tick(void);
void tick_nohz_idle_exit(void);
ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next);
int tick_nohz_idle_got_tick(void);
ktime_t tick_nohz_get_next_hrtimer(void);
unsigned long tick_nohz_get_idle_calls_cpu(int cpu);
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time);
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time);
ktime_t get_jiffies_update(unsigned long *basej);
}
