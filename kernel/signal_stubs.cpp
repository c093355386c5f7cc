// Stubs standing in until signals and ptrace are built: no signal can be sent, so none is
// pending, and no task is traced, so no tracer stop happens.
#include <orvex/sched.h>
#include <orvex/sched/signal.h>

struct kernel_siginfo;

extern "C" {

bool __fatal_signal_pending(struct task_struct *) { return false; }
int send_sig(int, struct task_struct *, int) { return 0; }
int force_sig_info(struct kernel_siginfo *) { return 0; }
void force_exit_sig(int) {}
// The signal the tracer resumed with: none.
int ptrace_notify(int, unsigned long) { return 0; }

void signals_init(void) {}
// No signal is pending, so there is nothing to recompute.
void recalc_sigpending(void) {}

// Caught signals go back to the default action; ignored ones stay ignored unless forced.
void flush_signal_handlers(struct task_struct *t, int force_default)
{
	struct k_sigaction *ka = &t->sighand->action[0];

	for (int i = _NSIG; i != 0; i--, ka++) {
		if (force_default || ka->sa.sa_handler != 1)
			ka->sa.sa_handler = 0;
		ka->sa.sa_flags = 0;
		ka->sa.sa_restorer = 0;
		sigemptyset(&ka->sa.sa_mask);
	}
}

} // extern "C"
