// Stub standing in until the scheduler and its timers are built: there is nothing else to
// run, so a short sleep returns at once with no time left.
#include <orvex/types.h>

extern "C" {

long schedule_timeout_uninterruptible(long) { return 0; }
// A wait without a limit returns it unchanged (it ends only by a wake-up), any other passes
// at once.
long schedule_timeout(long timeout) { return timeout == LONG_MAX ? timeout : 0; }

} // extern "C"
