// Load balancing between processors: the pass context, the group statistics and the
// decisions of one pass (how much to move, which tasks, whether to push the running one).
#pragma once
#include "kernel/sched/topology.h"

enum group_type {
	group_has_spare = 0,
	group_fully_busy,
	group_misfit_task,
	group_smt_balance,
	group_asym_packing,
	group_imbalanced,
	group_overloaded,
};

enum migration_type { migrate_load = 0, migrate_util, migrate_task, migrate_misfit };
enum fbq_type { regular = 0, remote, all };

constexpr unsigned int LBF_ALL_PINNED = 0x01;
constexpr unsigned int LBF_NEED_BREAK = 0x02;
constexpr unsigned int LBF_DST_PINNED = 0x04;
constexpr unsigned int LBF_SOME_PINNED = 0x08;
constexpr unsigned int LBF_ACTIVE_LB = 0x10;

constexpr unsigned int SCHED_NR_MIGRATE_BREAK = 32;

struct lb_env {
	struct sched_domain *sd;
	struct rq *src_rq;
	int src_cpu;
	int dst_cpu;
	struct rq *dst_rq;
	struct cpumask *dst_grpmask;
	int new_dst_cpu;
	enum cpu_idle_type idle;
	long imbalance;
	struct cpumask *cpus;
	unsigned int flags;
	unsigned int loop;
	unsigned int loop_break;
	unsigned int loop_max;
	enum fbq_type fbq_type;
	enum migration_type migration_type;
	struct list_head tasks;
};

struct sg_lb_stats {
	unsigned long avg_load;
	unsigned long group_load;
	unsigned long group_capacity;
	unsigned long group_util;
	unsigned long group_runnable;
	unsigned int sum_nr_running;
	unsigned int sum_h_nr_running;
	unsigned int idle_cpus;
	unsigned int group_weight;
	enum group_type group_type;
	unsigned int group_asym_packing;
	unsigned int group_smt_balance;
	unsigned long group_misfit_task_load;
};

struct sd_lb_stats {
	struct sched_group *busiest;
	struct sched_group *local;
	unsigned long total_load;
	unsigned long total_capacity;
	unsigned long avg_load;
	unsigned int prefer_sibling;
	struct sg_lb_stats busiest_stat;
	struct sg_lb_stats local_stat;
};

// A processor whose tasks are all of the idle policy.
static inline bool sched_idle_rq(struct rq *rq)
{
	return rq->nr_running && rq->nr_running == rq->cfs.idle_h_nr_running;
}

// Newly idle balancing's success statistics of one domain.
constexpr unsigned int NEWIDLE_WINDOW = 1024;

__BEGIN_DECLS
extern unsigned int sysctl_sched_migration_cost;
// Per-processor scratch masks of the balancer and of wake-up placement.
DECLARE_PER_CPU(struct cpumask, load_balance_mask);
DECLARE_PER_CPU(struct cpumask, should_we_balance_tmpmask);
DECLARE_PER_CPU(struct cpumask, select_rq_mask);
extern void (*detach_task_hook)(struct task_struct *p, struct lb_env *env);

void calculate_imbalance(struct lb_env *env, struct sd_lb_stats *sds);
long sibling_imbalance(struct lb_env *env, struct sd_lb_stats *sds, struct sg_lb_stats *busiest,
		       struct sg_lb_stats *local);
enum group_type group_classify(unsigned int imbalance_pct, struct sched_group *group,
			       struct sg_lb_stats *sgs);
int can_migrate_task(struct task_struct *p, struct lb_env *env);
void detach_task(struct task_struct *p, struct lb_env *env);
int detach_tasks(struct lb_env *env);
void attach_tasks(struct lb_env *env);
int need_active_balance(struct lb_env *env);
int active_load_balance_cpu_stop(void *data);
bool sched_use_asym_prio(struct sched_domain *sd, int cpu);
int should_we_balance(struct lb_env *env);
bool update_sd_pick_busiest(struct lb_env *env, struct sd_lb_stats *sds, struct sched_group *sg,
			    struct sg_lb_stats *sgs);
struct sched_group *sched_balance_find_src_group(struct lb_env *env);
struct rq *sched_balance_find_src_rq(struct lb_env *env, struct sched_group *group);
int sched_balance_rq(int this_cpu, struct rq *this_rq, struct sched_domain *sd,
		     enum cpu_idle_type idle, int *continue_balancing);
// After a balanced pass: the interval doubles up to max_interval, or up to 512 when every
// task was pinned elsewhere.
void sd_balance_backoff(struct sched_domain *sd, bool all_pinned);
unsigned long get_sd_balance_interval(struct sched_domain *sd, int cpu_busy);
// One counted newly idle call of a domain: success weighted by weight; the window closes
// past NEWIDLE_WINDOW - 1 calls.
void update_newidle_stats(struct sched_domain *sd, unsigned int success);
// The NI_RANDOM draw of a domain: whether it is tried (draw is the 10-bit random value),
// and the weight a success then counts with.
bool newidle_draw(struct sched_domain *sd, unsigned int draw, unsigned int *weight);
unsigned long task_h_load(struct task_struct *p);
unsigned long cpu_util_cfs(int cpu);
unsigned long cpu_util_cfs_boost(int cpu);
unsigned long effective_cpu_util(int cpu, unsigned long util_cfs, unsigned long *min,
				 unsigned long *max);
unsigned long sched_cpu_util(int cpu);
bool task_fits_cpu_util(unsigned long util, int cpu);
void update_max_interval(void);
__END_DECLS
