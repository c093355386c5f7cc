// The fair class's entity arithmetic, shared by the class and its tests.
#pragma once
#include "kernel/sched/sched.h"

// Weights are kept scaled up by 2^10; w' (the weight used in every average) is the
// scaled-down weight, at least 2 unless it is 0.
constexpr unsigned int SCHED_FIXEDPOINT_SHIFT = 10;
constexpr unsigned long NICE_0_LOAD = 1UL << 20;
constexpr unsigned long NICE_0_LOAD_SHIFTED_DOWN = 1024;
constexpr unsigned long WEIGHT_IDLEPRIO = 3;
constexpr u32 WMULT_IDLEPRIO = 0x55555555;
constexpr u64 WMULT_CONST = 0xFFFFFFFFULL;
constexpr unsigned int WMULT_SHIFT = 32;
constexpr u64 TICK_NSEC_FAIR = 4000000; // one tick at 250 Hz
constexpr u64 PELT_MIN_DIVIDER = 46718;
constexpr unsigned int SCHED_TUNABLESCALING_NONE = 0;
constexpr unsigned int SCHED_TUNABLESCALING_LOG = 1;
constexpr unsigned int SCHED_TUNABLESCALING_LINEAR = 2;

static inline unsigned long scale_load(unsigned long w) { return w << SCHED_FIXEDPOINT_SHIFT; }
static inline unsigned long scale_load_down(unsigned long w) { return w >> SCHED_FIXEDPOINT_SHIFT; }
static inline unsigned long weight_down(unsigned long w)
{
	if (!w)
		return 0;
	unsigned long d = scale_load_down(w);
	return d < 2 ? 2 : d;
}

__BEGIN_DECLS
extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];
extern unsigned int sysctl_sched_base_slice;
extern unsigned int normalized_sysctl_sched_base_slice;

void sched_weight_for(unsigned int policy, int static_prio, struct load_weight *lw);
void set_load_weight(struct task_struct *p, bool update_load);
u64 __calc_delta(u64 delta, struct load_weight *lw);
u64 calc_delta_fair(u64 delta, struct sched_entity *se);
u64 avg_vruntime(struct cfs_rq *cfs_rq);
int vruntime_eligible(struct cfs_rq *cfs_rq, u64 vruntime);
int entity_eligible(struct cfs_rq *cfs_rq, struct sched_entity *se);
s64 entity_lag(u64 avruntime, struct sched_entity *se);
void update_entity_lag(struct cfs_rq *cfs_rq, struct sched_entity *se);
void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq);
struct sched_entity *__pick_root_entity(struct cfs_rq *cfs_rq);
struct sched_entity *__pick_last_entity(struct cfs_rq *cfs_rq);
u64 cfs_rq_min_slice(struct cfs_rq *cfs_rq);
struct sched_entity *pick_eevdf(struct cfs_rq *cfs_rq);
void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
void reweight_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, unsigned long weight);
void reweight_task_fair(struct rq *rq, struct task_struct *p, const struct load_weight *lw);
void update_curr(struct cfs_rq *cfs_rq);
s64 update_curr_se(struct rq *rq, struct sched_entity *se);

extern unsigned int sysctl_sched_tunable_scaling;
void set_next_buddy(struct sched_entity *se);
void update_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
void requeue_delayed_entity(struct sched_entity *se);
void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags);
bool dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags);
int dequeue_entities(struct rq *rq, struct sched_entity *se, int flags);
bool dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags);
void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev);
void put_prev_task_fair(struct rq *rq, struct task_struct *prev, struct task_struct *next);
void set_next_task_fair(struct rq *rq, struct task_struct *p, bool first);
struct task_struct *pick_task_fair(struct rq *rq);
struct task_struct *__pick_next_task_fair(struct rq *rq, struct task_struct *prev);
int balance_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
void check_preempt_wakeup_fair(struct rq *rq, struct task_struct *p, int wake_flags);
void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued);
void yield_task_fair(struct rq *rq);
bool yield_to_task_fair(struct rq *rq, struct task_struct *p);
void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio);
unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *p);
void update_curr_fair(struct rq *rq);
int select_task_rq_fair(struct task_struct *p, int cpu, int wake_flags);
void switched_to_fair(struct rq *rq, struct task_struct *p);
void switched_from_fair(struct rq *rq, struct task_struct *p);
void task_dead_fair(struct task_struct *p);
void hrtick_start_fair(struct rq *rq, struct task_struct *p);
void hrtick_update(struct rq *rq);
unsigned int sched_scaling_factor(unsigned int cpus, unsigned int mode);
void sched_init_granularity(void);
int sched_update_scaling(void);
__END_DECLS
