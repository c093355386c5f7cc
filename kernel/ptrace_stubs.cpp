// Stand-ins until tracing is built: access to a task's details is granted to its own thread
// group and to a caller holding the tracing capability.
#include <orvex/cred.h>
#include <orvex/sched.h>

namespace {

constexpr int CAP_SYS_PTRACE = 19;

} // namespace

extern "C" bool ptrace_may_access(struct task_struct *task, unsigned int)
{
	if (task->signal == get_current()->signal)
		return true;
	return capable(CAP_SYS_PTRACE);
}
