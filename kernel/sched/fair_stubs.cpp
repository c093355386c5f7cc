// Stubs standing in until the deadline class is built: the deadline sub-queue holds no task,
// so every pick of its finds none.
#include "kernel/sched/sched.h"

extern "C" {

void init_dl_rq(struct dl_rq *dl_rq) { *dl_rq = {}; }
void init_sched_dl_class(void) {}

} // extern "C"
