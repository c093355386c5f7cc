// Schedstats: waiting, sleeping and blocking statistics of tasks and group entities.
#pragma once
#include "kernel/sched/sched.h"

__BEGIN_DECLS
static inline bool schedstat_enabled(void) { return __atomic_load_n(&sched_schedstats, __ATOMIC_RELAXED); }
// p is the entity's task, or none for a group entity.
void __update_stats_wait_start(struct rq *rq, struct task_struct *p, struct sched_statistics *stats);
void __update_stats_wait_end(struct rq *rq, struct task_struct *p, struct sched_statistics *stats);
void __update_stats_enqueue_sleeper(struct rq *rq, struct task_struct *p,
				    struct sched_statistics *stats);
void force_schedstat_enabled(void);
__END_DECLS
