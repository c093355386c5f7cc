// Stubs standing in until the network stack is built: no socket can be busy-polled, so
// busy polling is off and a busy loop never runs.
#include <orvex/types.h>

extern "C" {

bool net_busy_loop_on(void) { return false; }
bool busy_loop_timeout(unsigned long) { return true; }
unsigned long busy_loop_current_time(void) { return 0; }

} // extern "C"
