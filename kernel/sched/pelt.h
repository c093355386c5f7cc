// Per-entity load tracking: geometrically decaying sums of how long an entity or queue was
// loaded, runnable and running, in periods of 1024 units of 1024 ns with y^32 = 1/2.
#pragma once
#include "kernel/sched/fair.h"

constexpr u32 LOAD_AVG_PERIOD = 32;
constexpr u32 LOAD_AVG_MAX = 47742;
constexpr u32 PELT_DIVIDER_MIN = LOAD_AVG_MAX - 1024;
constexpr unsigned int PELT_MAX_PERIODS = 2016; // 63 half-lives: beyond them a sum is 0
constexpr unsigned long SCHED_CAPACITY_SCALE = 1024;
constexpr u32 UTIL_AVG_UNCHANGED = 0x80000000U;
constexpr unsigned int UTIL_EST_MARGIN = SCHED_CAPACITY_SCALE / 100;

__BEGIN_DECLS
extern const u32 runnable_avg_yN_inv[32];
u64 decay_load(u64 val, u64 n);
// The sum and average updates of a sched_avg (the core of the entry points below).
int ___update_load_sum(u64 now, struct sched_avg *sa, unsigned long load, unsigned long runnable,
		       int running);
void ___update_load_avg(struct sched_avg *sa, unsigned long load);
int __update_load_avg_se(u64 now, struct cfs_rq *cfs_rq, struct sched_entity *se);
int __update_load_avg_cfs_rq(u64 now, struct cfs_rq *cfs_rq);
int __update_load_avg_blocked_se(u64 now, struct sched_entity *se);
void attach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void detach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void remove_entity_load_avg(struct sched_entity *se);
void init_entity_runnable_average(struct sched_entity *se);
// The first utilisation of a new fair task on a queue of capacity cpu_capacity.
void post_init_entity_util_avg_on(struct cfs_rq *cfs_rq, struct sched_entity *se,
				  unsigned long cpu_capacity);
// The first averages of a new task before its first enqueue, from its run queue.
void post_init_entity_util_avg(struct task_struct *p);
void util_est_update(struct task_struct *p, unsigned long cpu_capacity);
// The run queue's real-time utilisation average, running when a real-time task is current.
int update_rt_rq_load_avg(u64 now, struct rq *rq, int running);
__END_DECLS
