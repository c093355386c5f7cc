// Waiting for the tick to settle: the switch to high resolution or tickless low resolution
// comes on a tick after the clock source has been verified, which may be after the late
// test stage began.
#pragma once
#include <orvex/delay.h>
#include <orvex/hrtimer.h>
#include <orvex/ktime.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include "kernel/time/tick_sched.h"

// True once every online processor left the periodic tick, within the given seconds.
inline bool wait_for_tick_switch(int seconds)
{
	ktime_t end = ktime_get() + seconds * NSEC_PER_SEC;

	for (;;) {
		bool all = true;
		for (unsigned int cpu = cpumask_first(cpu_online_mask); cpu < nr_cpu_ids;
		     cpu = cpumask_next(cpu, cpu_online_mask)) {
			struct tick_sched *ts = tick_get_tick_sched((int)cpu);
			if (!(ts->flags & (TS_FLAG_HIGHRES | TS_FLAG_NOHZ)))
				all = false;
		}
		if (all)
			return true;
		if (ktime_get() > end)
			return false;
		msleep(20);
	}
}
