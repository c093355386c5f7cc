// Stubs standing in until the fair class's operations and the real-time and deadline classes
// are built: their sub-queues hold no task, so every pick of theirs finds none, and their start-up set-up has
// nothing to prepare. No ordinary task can be queued yet.
#include "kernel/sched/sched.h"

extern "C" {

void init_rt_rq(struct rt_rq *rt_rq) { *rt_rq = {}; }
void init_dl_rq(struct dl_rq *dl_rq) { *dl_rq = {}; }
void init_sched_fair_class(void) {}
void init_sched_rt_class(void) {}
void init_sched_dl_class(void) {}

// No fair task is queued.
struct task_struct *pick_next_task_fair(struct rq *, struct task_struct *, struct rq_flags *)
{
	return nullptr;
}

// The running task's time is charged by the fair class's accounting.
void update_curr_common(struct rq *) {}

} // extern "C"
