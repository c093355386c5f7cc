// Stub standing in until the scheduler is built: a reschedule is due when the current task's
// flag says so, and nothing but a test sets it.
#include <orvex/sched.h>

extern "C" {

bool need_resched(void) { return test_tsk_thread_flag(get_current(), TIF_NEED_RESCHED); }

} // extern "C"
