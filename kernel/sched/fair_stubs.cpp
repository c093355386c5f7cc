// Stubs standing in until the deadline class and the fair class's start-up set-up are built:
// its sub-queue holds no task, so every pick of its finds none, and the start-up set-up has
// nothing to prepare.
#include "kernel/sched/sched.h"

extern "C" {

void init_dl_rq(struct dl_rq *dl_rq) { *dl_rq = {}; }
void init_sched_fair_class(void) {}
void init_sched_dl_class(void) {}

// The running task's time is charged by the fair class's accounting.
void update_curr_common(struct rq *) {}

} // extern "C"
