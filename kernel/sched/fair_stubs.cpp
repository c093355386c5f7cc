// Stubs standing in until the deadline class and the fair class's balancing and bandwidth
// start-up are built: the deadline sub-queue holds no task, so every pick of its finds none,
// and with neither load balancing nor bandwidth control the fair class has nothing to prepare.
#include "kernel/sched/sched.h"

extern "C" {

void init_dl_rq(struct dl_rq *dl_rq) { *dl_rq = {}; }
void init_sched_fair_class(void) {}
void init_sched_dl_class(void) {}

} // extern "C"
