// The five scheduling classes, strongest first, in one array: a class is stronger than
// another exactly when its table lies at a lower address. The deadline, real-time and fair
// slots are filled by their classes; until the deadline class is built it has no task to offer.
#include "kernel/sched/sched.h"

extern "C" {
void enqueue_task_stop(struct rq *rq, struct task_struct *p, int flags);
bool dequeue_task_stop(struct rq *rq, struct task_struct *p, int flags);
void yield_task_stop(struct rq *rq);
void wakeup_preempt_stop(struct rq *rq, struct task_struct *p, int flags);
int balance_stop(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
struct task_struct *pick_task_stop(struct rq *rq);
void put_prev_task_stop(struct rq *rq, struct task_struct *prev, struct task_struct *next);
void set_next_task_stop(struct rq *rq, struct task_struct *stop, bool first);
int select_task_rq_stop(struct task_struct *p, int cpu, int flags);
void task_tick_stop(struct rq *rq, struct task_struct *curr, int queued);
void switched_to_stop(struct rq *rq, struct task_struct *p);
void prio_changed_stop(struct rq *rq, struct task_struct *p, int oldprio);
void update_curr_stop(struct rq *rq);

bool dequeue_task_idle(struct rq *rq, struct task_struct *p, int flags);
void wakeup_preempt_idle(struct rq *rq, struct task_struct *p, int flags);
int balance_idle(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
void put_prev_task_idle(struct rq *rq, struct task_struct *prev, struct task_struct *next);
void set_next_task_idle(struct rq *rq, struct task_struct *next, bool first);
int select_task_rq_idle(struct task_struct *p, int cpu, int flags);
void task_tick_idle(struct rq *rq, struct task_struct *curr, int queued);
void switched_to_idle(struct rq *rq, struct task_struct *p);
void prio_changed_idle(struct rq *rq, struct task_struct *p, int oldprio);
void update_curr_idle(struct rq *rq);

void yield_task_rt(struct rq *rq);
int balance_rt(struct rq *rq, struct task_struct *p, struct rq_flags *rf);
int select_task_rq_rt(struct task_struct *p, int cpu, int flags);
void task_woken_rt(struct rq *rq, struct task_struct *p);
void switched_from_rt(struct rq *rq, struct task_struct *p);
void switched_to_rt(struct rq *rq, struct task_struct *p);
void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio);
void update_curr_rt(struct rq *rq);

void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags);
bool dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags);
void yield_task_fair(struct rq *rq);
bool yield_to_task_fair(struct rq *rq, struct task_struct *p);
void check_preempt_wakeup_fair(struct rq *rq, struct task_struct *p, int wake_flags);
int balance_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);
void migrate_task_rq_fair(struct task_struct *p, int new_cpu);
struct task_struct *pick_task_fair(struct rq *rq);
struct task_struct *__pick_next_task_fair(struct rq *rq, struct task_struct *prev);
void put_prev_task_fair(struct rq *rq, struct task_struct *prev, struct task_struct *next);
void set_next_task_fair(struct rq *rq, struct task_struct *p, bool first);
int select_task_rq_fair(struct task_struct *p, int cpu, int wake_flags);
void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued);
void switched_to_fair(struct rq *rq, struct task_struct *p);
void switched_from_fair(struct rq *rq, struct task_struct *p);
void task_dead_fair(struct task_struct *p);
void reweight_task_fair(struct rq *rq, struct task_struct *p, const struct load_weight *lw);
void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio);
unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *p);
void update_curr_fair(struct rq *rq);

constinit const struct sched_class sched_classes[5] = {
	// stop
	{
		.enqueue_task = enqueue_task_stop,
		.dequeue_task = dequeue_task_stop,
		.yield_task = yield_task_stop,
		.wakeup_preempt = wakeup_preempt_stop,
		.balance = balance_stop,
		.pick_task = pick_task_stop,
		.put_prev_task = put_prev_task_stop,
		.set_next_task = set_next_task_stop,
		.select_task_rq = select_task_rq_stop,
		.set_cpus_allowed = set_cpus_allowed_common,
		.task_tick = task_tick_stop,
		.switched_to = switched_to_stop,
		.prio_changed = prio_changed_stop,
		.update_curr = update_curr_stop,
	},
	{}, // deadline
	// real-time
	{
		.enqueue_task = enqueue_task_rt,
		.dequeue_task = dequeue_task_rt,
		.yield_task = yield_task_rt,
		.wakeup_preempt = wakeup_preempt_rt,
		.balance = balance_rt,
		.pick_task = pick_task_rt,
		.put_prev_task = put_prev_task_rt,
		.set_next_task = set_next_task_rt,
		.select_task_rq = select_task_rq_rt,
		.task_woken = task_woken_rt,
		.set_cpus_allowed = set_cpus_allowed_common,
		.rq_online = rq_online_rt,
		.rq_offline = rq_offline_rt,
		.find_lock_rq = find_lock_lowest_rq,
		.task_tick = task_tick_rt,
		.switched_from = switched_from_rt,
		.switched_to = switched_to_rt,
		.prio_changed = prio_changed_rt,
		.get_rr_interval = get_rr_interval_rt,
		.update_curr = update_curr_rt,
	},
	// fair
	{
		.enqueue_task = enqueue_task_fair,
		.dequeue_task = dequeue_task_fair,
		.yield_task = yield_task_fair,
		.yield_to_task = yield_to_task_fair,
		.wakeup_preempt = check_preempt_wakeup_fair,
		.balance = balance_fair,
		.pick_task = pick_task_fair,
		.pick_next_task = __pick_next_task_fair,
		.put_prev_task = put_prev_task_fair,
		.set_next_task = set_next_task_fair,
		.select_task_rq = select_task_rq_fair,
		.migrate_task_rq = migrate_task_rq_fair,
		.set_cpus_allowed = set_cpus_allowed_common,
		.rq_online = rq_online_fair,
		.rq_offline = rq_offline_fair,
		.task_tick = task_tick_fair,
		.task_dead = task_dead_fair,
		.switched_from = switched_from_fair,
		.switched_to = switched_to_fair,
		.reweight_task = reweight_task_fair,
		.prio_changed = prio_changed_fair,
		.get_rr_interval = get_rr_interval_fair,
		.update_curr = update_curr_fair,
	},
	// idle
	{
		.dequeue_task = dequeue_task_idle,
		.wakeup_preempt = wakeup_preempt_idle,
		.balance = balance_idle,
		.pick_task = pick_task_idle,
		.put_prev_task = put_prev_task_idle,
		.set_next_task = set_next_task_idle,
		.select_task_rq = select_task_rq_idle,
		.set_cpus_allowed = set_cpus_allowed_common,
		.task_tick = task_tick_idle,
		.switched_to = switched_to_idle,
		.prio_changed = prio_changed_idle,
		.update_curr = update_curr_idle,
	},
};

} // extern "C"
