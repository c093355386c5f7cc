// Task placement and affinity changes.
#pragma once
#include "kernel/sched/sched.h"

__BEGIN_DECLS
bool is_cpu_allowed(struct task_struct *p, int cpu);
int select_fallback_rq(int cpu, struct task_struct *p);
int __set_cpus_allowed_ptr(struct task_struct *p, struct affinity_context *ctx);
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);
void __do_set_cpus_allowed(struct task_struct *p, struct affinity_context *ctx);
int migration_cpu_stop(void *data);
struct rq *move_queued_task(struct rq *rq, struct rq_flags *rf, struct task_struct *p, int new_cpu);
void migrate_disable(void);
void migrate_enable(void);
void sched_exec(void);
int task_can_attach(struct task_struct *p);
void set_task_boot_affinity(struct task_struct *p);
__END_DECLS
