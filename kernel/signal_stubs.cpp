// Stubs standing in until signals and ptrace are built: no signal can be sent, so none is
// pending, and no task is traced, so no tracer stop happens.
#include <orvex/sched.h>

struct kernel_siginfo;

extern "C" {

bool __fatal_signal_pending(struct task_struct *) { return false; }
int send_sig(int, struct task_struct *, int) { return 0; }
int force_sig_info(struct kernel_siginfo *) { return 0; }
void force_exit_sig(int) {}
// The signal the tracer resumed with: none.
int ptrace_notify(int, unsigned long) { return 0; }

} // extern "C"
