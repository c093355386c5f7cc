// Scheduling policy and priority: the checks and the setter behind every change of a task's
// policy, priority or nice value, shared by the system calls and their tests.
#pragma once
#include "kernel/sched/sched.h"
#include <orvex/capability.h>
#include <orvex/sysctl.h>
#include <uapi/sched_types.h>

static_assert(sizeof(struct sched_attr) == SCHED_ATTR_SIZE_VER1);
static_assert(__builtin_offsetof(struct sched_attr, sched_flags) == 8);
static_assert(__builtin_offsetof(struct sched_attr, sched_nice) == 16);
static_assert(__builtin_offsetof(struct sched_attr, sched_runtime) == 24);
static_assert(__builtin_offsetof(struct sched_attr, sched_period) == 40);
static_assert(__builtin_offsetof(struct sched_attr, sched_util_min) == 48);

constexpr int MAX_NICE = 19;
constexpr int MIN_NICE = -20;
constexpr int MAX_RT_PRIO_USER = 99;
constexpr int RLIMIT_NICE = 13;
constexpr int RLIMIT_RTPRIO = 14;
constexpr int RLIMIT_RTTIME = 15;
constexpr u64 SCHED_SLICE_MIN_NS = 100000;
constexpr u64 SCHED_SLICE_MAX_NS = 100000000;

// What the permission rules read about the caller and its target.
struct sched_perm {
	unsigned long nice_limit;   // the target's nice-priority limit (20 - nice allowed)
	unsigned long rtprio_limit; // the target's real-time-priority limit
	bool cap_nice;		    // the caller holds the nice capability
	bool same_owner;	    // the caller's effective uid is the target's effective or real uid
};

static inline int task_nice(const struct task_struct *p) { return p->static_prio - DEFAULT_PRIO; }
static inline bool fair_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH; }
static inline bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
static inline bool dl_policy(int policy) { return policy == SCHED_DEADLINE; }
static inline bool idle_policy(int policy) { return policy == SCHED_IDLE; }
static inline bool valid_policy(int policy)
{
	return idle_policy(policy) || fair_policy(policy) || rt_policy(policy) || dl_policy(policy);
}

__BEGIN_DECLS
int task_prio(const struct task_struct *p);
bool can_nice(const struct task_struct *p, int nice);
void set_user_nice(struct task_struct *p, long nice);
int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user, bool pi);
int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setattr(struct task_struct *p, const struct sched_attr *attr);
int sched_setattr_nocheck(struct task_struct *p, const struct sched_attr *attr);
void sched_set_fifo(struct task_struct *p);
void sched_set_fifo_low(struct task_struct *p);
void sched_set_normal(struct task_struct *p, int nice);
void sched_set_stop_task(int cpu, struct task_struct *stop);
void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task);
int yield_to(struct task_struct *p, bool preempt);
void yield(void);
void normalize_rt_tasks(void);
int sched_copy_attr(struct sched_attr *uattr, struct sched_attr *attr);
int sched_attr_copy_to_user(struct sched_attr *uattr, struct sched_attr *kattr, unsigned int usize);
// The nice-limit rule: 20 - nice within the limit, or the capability.
bool sched_nice_permitted(int nice, const struct sched_perm *perm);
// The permission rules of a change requested from user space; 0 or -EPERM.
int sched_user_permitted(const struct task_struct *p, const struct sched_attr *attr, int policy,
			 bool reset_on_fork, const struct sched_perm *perm);
// The nice value that nice(increment) asks for from nice.
int sched_nice_target(int nice, long increment);
// The body of nice() for task p; 0 or a negative errno.
long do_nice(struct task_struct *p, long increment, const struct sched_perm *perm);
// Resets a user task's real-time or deadline policy and negative nice.
void normalize_task(struct task_struct *p);
// The deadline class: parameter check, admission and parameter changes.
bool __checkparam_dl(const struct sched_attr *attr);
int sched_dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr);
bool dl_param_changed(struct task_struct *p, const struct sched_attr *attr);
void __setparam_dl(struct task_struct *p, const struct sched_attr *attr);
void __getparam_dl(struct task_struct *p, struct sched_attr *attr);
int sched_dl_global_validate(void);
void sched_dl_do_global(void);
int dl_task_check_affinity(struct task_struct *p, const struct cpumask *mask);
bool dl_cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial);
// Tunable handlers: 0 or a negative errno; buffer holds the value's text.
int sched_rt_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int sched_rr_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
extern const struct ctl_table sched_rt_sysctls[3];
__END_DECLS
