// The stop class: each processor's stopper task, which preempts everything and never moves.
// The class keeps no queue: queueing only counts the task in the run queue.
#include "kernel/sched/sched.h"

namespace {
inline bool stop_runnable(struct rq *rq) { return rq->stop && task_on_rq_queued(rq->stop); }
} // namespace

extern "C" {

void enqueue_task_stop(struct rq *rq, struct task_struct *, int)
{
	// A second runnable task marks the root domain overloaded once domains exist.
	add_nr_running(rq, 1);
}

bool dequeue_task_stop(struct rq *rq, struct task_struct *, int)
{
	sub_nr_running(rq, 1);
	return true;
}

void yield_task_stop(struct rq *) { BUG(); } // the stopper never yields
void wakeup_preempt_stop(struct rq *, struct task_struct *, int) {}
int balance_stop(struct rq *rq, struct task_struct *, struct rq_flags *) { return stop_runnable(rq); }
struct task_struct *pick_task_stop(struct rq *rq) { return stop_runnable(rq) ? rq->stop : nullptr; }
void put_prev_task_stop(struct rq *rq, struct task_struct *, struct task_struct *)
{
	update_curr_common(rq);
}

void set_next_task_stop(struct rq *rq, struct task_struct *stop, bool)
{
	assert_clock_updated(rq);
	stop->se.exec_start = rq->clock_task;
}

int select_task_rq_stop(struct task_struct *p, int, int) { return (int)task_cpu(p); }
void task_tick_stop(struct rq *, struct task_struct *, int) {}
void switched_to_stop(struct rq *, struct task_struct *) { BUG(); }
void prio_changed_stop(struct rq *, struct task_struct *, int) { BUG(); }
void update_curr_stop(struct rq *) {}

} // extern "C"
