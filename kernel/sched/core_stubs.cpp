// Stubs standing in until the scheduler's debug output and high-resolution timers are built:
// there is no run-queue state to print, and no timer base runs in high resolution, so the
// precise slice-end tick is never armed.
#include "kernel/sched/sched.h"

extern "C" {

void show_state_filter(unsigned int) {}
bool hrtick_hres_active(struct rq *) { return false; }
void hrtick_start(struct rq *, u64) {}

} // extern "C"
