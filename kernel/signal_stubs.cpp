// Stubs standing in until tracing is built: no task is traced, so no tracer stop happens.
#include <orvex/sched.h>

extern "C" {

// The signal the tracer resumed with: none.
int ptrace_notify(int, unsigned long) { return 0; }

} // extern "C"
