// The scheduler tick and its reschedule-latency watch.
#pragma once
#include "kernel/sched/sched.h"

__BEGIN_DECLS
extern int sysctl_resched_latency_warn_ms;
extern int sysctl_resched_latency_warn_once;
void sched_tick(void);
// The tick's work on one run queue (sched_tick passes this processor's).
void sched_tick_rq(struct rq *rq);
u64 cpu_resched_latency(struct rq *rq);
__END_DECLS
