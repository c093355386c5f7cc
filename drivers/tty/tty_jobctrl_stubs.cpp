// Stub standing in until the terminal core is built: no process has a controlling terminal,
// so detaching one only makes sure the process's record names none.
#include <orvex/sched.h>
#include <orvex/sched/signal.h>

extern "C" void proc_clear_tty(struct task_struct *p)
{
	p->signal->tty = nullptr;
}
