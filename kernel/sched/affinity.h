// Task placement and affinity changes.
#pragma once
#include "kernel/sched/sched.h"
#include <orvex/stop_machine.h>

struct set_affinity_pending;

struct migration_arg {
	struct task_struct *task;
	int dest_cpu;
	struct set_affinity_pending *pending; // the shared request, or none (exec balancing)
};

// One affinity change that has to wait for its task to leave a processor. It lives on the
// stack of the caller that installed it; every later caller for the same task takes a
// reference and waits on the same completion, and the installer waits for the references to
// drain before its frame goes.
struct set_affinity_pending {
	atomic_t refs;
	unsigned int stop_pending; // its stopper work is queued and has not finished
	struct completion done;
	struct cpu_stop_work stop_work;
	struct migration_arg arg;
};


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
int cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial);
long sched_getaffinity(pid_t pid, struct cpumask *mask);
long sched_setaffinity(pid_t pid, const struct cpumask *in_mask);
long __sched_setaffinity(struct task_struct *p, struct affinity_context *ctx);
void force_compatible_cpus_allowed_ptr(struct task_struct *p);
void relax_compatible_cpus_allowed_ptr(struct task_struct *p);
int dup_user_cpus_ptr(struct task_struct *dst, struct task_struct *src, int node);
void set_task_boot_affinity(struct task_struct *p);
__END_DECLS
