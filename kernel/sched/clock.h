// The scheduler clock's per-processor state, shared by the clock and its tests.
#pragma once
#include <orvex/sched_clock.h>
#include <orvex/types.h>

struct sched_clock_data {
	u64 tick_raw;  // raw clock at the last tick
	u64 tick_gtod; // monotonic time of day at the last tick
	u64 clock;     // the last value handed out: the floor of the next one
};

constexpr u64 SCHED_CLOCK_TICK_NSEC = 4000000;

__BEGIN_DECLS
extern u64 __sched_clock_offset;
extern u64 __gtod_offset;
extern int __sched_clock_stable_early;
extern int __sched_clock_stable;
extern int sched_clock_running;
// The raw clock and the time of day the scheduler clock reads; tests put doubles here.
extern u64 (*sched_clock_raw)(void);
extern u64 (*sched_clock_gtod)(void);

u64 sched_clock(void);
u64 local_clock_noinstr(void);
u64 sched_clock_cpu(int cpu);
int sched_clock_stable(void);
void sched_clock_tick(void);
void sched_clock_init(void);
u64 running_clock(void);
struct sched_clock_data *sched_clock_data_of(int cpu);
// One filtered read of d: follows the raw clock from the last tick, never goes back and
// never runs more than one tick ahead of the time of day.
u64 sched_clock_local(struct sched_clock_data *d);
u64 sched_clock_remote(struct sched_clock_data *local, struct sched_clock_data *remote);
__END_DECLS
