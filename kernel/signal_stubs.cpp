// Stubs standing in until signals and ptrace are built: no signal can be sent, so none is
// pending, a parent learns of a child's end only through its wait queue, and no task is
// traced, so no tracer stop happens.
#include <orvex/sched.h>
#include <orvex/sched/signal.h>

struct kernel_siginfo;

namespace {
constexpr unsigned long SIG_IGN_HANDLER = 1;
constexpr unsigned long SA_NOCLDWAIT_FLAG = 2;
constexpr int SIGCHLD_NR = 17;
} // namespace

extern "C" {
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);


bool __fatal_signal_pending(struct task_struct *) { return false; }
int send_sig(int, struct task_struct *, int) { return 0; }
int force_sig_info(struct kernel_siginfo *) { return 0; }
void force_exit_sig(int) {}
// The signal the tracer resumed with: none.
int ptrace_notify(int, unsigned long) { return 0; }

void signals_init(void) {}
// No signal is queued before sending is built: the parent is only told through its wait
// queue, and whether it ignores SIGCHLD (or asked for no zombies) decides the reap.
bool do_notify_parent(struct task_struct *tsk, int sig)
{
	struct task_struct *parent = tsk->parent;
	struct sighand_struct *psig = parent->sighand;
	bool autoreap = false;

	if (sig == SIGCHLD_NR && psig &&
	    (psig->action[SIGCHLD_NR - 1].sa.sa_handler == SIG_IGN_HANDLER ||
	     (psig->action[SIGCHLD_NR - 1].sa.sa_flags & SA_NOCLDWAIT_FLAG)))
		autoreap = true;
	__wake_up_parent(tsk, parent);
	return autoreap;
}

// Nothing is queued yet, so ignoring every signal is setting every handler.
void ignore_signals(struct task_struct *t)
{
	spin_lock_irq(&t->sighand->siglock);
	for (int i = 0; i < _NSIG; i++)
		t->sighand->action[i].sa.sa_handler = SIG_IGN_HANDLER;
	sigemptyset(&t->pending.signal);
	spin_unlock_irq(&t->sighand->siglock);
}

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
