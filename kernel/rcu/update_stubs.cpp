// Stand-in for the synchronous grace-period wait until it is built. Readers are sections that
// do not sleep, and with one processor running and no preemption none can be in progress
// while the updater runs, so synchronize_rcu has nothing to wait for.
#include <orvex/rcupdate.h>

extern "C" {

void synchronize_rcu(void) {}

} // extern "C"
