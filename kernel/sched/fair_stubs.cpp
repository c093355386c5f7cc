// Stubs standing in until the real-time and deadline classes and the fair class's start-up
// set-up are built: their sub-queues hold no task, so every pick of theirs finds none, and
// their start-up set-up has nothing to prepare.
#include "kernel/sched/sched.h"

extern "C" {

void init_rt_rq(struct rt_rq *rt_rq) { *rt_rq = {}; }
void init_dl_rq(struct dl_rq *dl_rq) { *dl_rq = {}; }
void init_sched_fair_class(void) {}
void init_sched_rt_class(void) {}
void init_sched_dl_class(void) {}

// The running task's time is charged by the fair class's accounting.
void update_curr_common(struct rq *) {}

} // extern "C"
