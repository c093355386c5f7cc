// Stand-in for the RCU grace-period wait until RCU is built. Readers are sections that do
// not sleep, and with one processor running and no preemption none can be in progress while
// the updater runs, so the wait has nothing to wait for.
#include <orvex/notifier.h>

extern "C" void synchronize_rcu(void) {}
