// Stand-ins for the identity system calls until process identities are built: getpid
// answers the running task's thread-group id as the task record holds it (no pid
// namespaces to translate through yet).
#include <orvex/sched.h>
#include <orvex/syscalls.h>

SYSCALL_DEFINE0(getpid)
{
	return get_current()->tgid;
}
