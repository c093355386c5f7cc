// Schedstats: waiting, sleeping and blocking statistics of tasks and group entities.
#pragma once
#include "kernel/sched/sched.h"

struct sched_statistics {
	u64 wait_start;
	u64 wait_max;
	u64 wait_count;
	u64 wait_sum;
	u64 iowait_count;
	u64 iowait_sum;
	u64 sleep_start;
	u64 sleep_max;
	s64 sum_sleep_runtime;
	u64 block_start;
	u64 block_max;
	s64 sum_block_runtime;
	s64 exec_max;
	u64 slice_max;
	u64 nr_migrations_cold;
	u64 nr_failed_migrations_affine;
	u64 nr_failed_migrations_running;
	u64 nr_failed_migrations_hot;
	u64 nr_forced_migrations;
	u64 nr_wakeups;
	u64 nr_wakeups_sync;
	u64 nr_wakeups_migrate;
	u64 nr_wakeups_local;
	u64 nr_wakeups_remote;
	u64 nr_wakeups_affine;
	u64 nr_wakeups_affine_attempts;
	u64 nr_wakeups_passive;
	u64 nr_wakeups_idle;
};

__BEGIN_DECLS
static inline bool schedstat_enabled(void) { return __atomic_load_n(&sched_schedstats, __ATOMIC_RELAXED); }
// p is the entity's task, or none for a group entity.
void __update_stats_wait_start(struct rq *rq, struct task_struct *p, struct sched_statistics *stats);
void __update_stats_wait_end(struct rq *rq, struct task_struct *p, struct sched_statistics *stats);
void __update_stats_enqueue_sleeper(struct rq *rq, struct task_struct *p,
				    struct sched_statistics *stats);
void force_schedstat_enabled(void);
__END_DECLS
