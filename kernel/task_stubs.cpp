// Stubs standing in until tasks, pids, pid namespaces, signals and credentials are built:
// there is one task with full privilege in the initial namespaces, its stack never goes
// away, and no signal can be sent.
#include <orvex/errno.h>
#include <orvex/panic.h>
#include <orvex/types.h>

struct task_struct;
struct pid;
struct pid_namespace;
struct user_namespace;

extern "C" {

extern struct pid_namespace init_pid_ns;

// No credentials are kept: the only task runs with every capability.
bool capable(int) { return true; }
bool ns_capable(struct user_namespace *, int) { return true; }

// Task stacks are never freed, so a reference needs no count.
void put_task_stack(struct task_struct *) {}

// No task can end before tasks exist.
void do_exit(long code)
{
	panic("do_exit(%ld): no task can end before tasks exist", code);
}

struct pid_namespace *task_active_pid_ns(struct task_struct *) { return &init_pid_ns; }

// The initial namespace: the caller goes on with the request.
int reboot_pid_ns(struct pid_namespace *, int) { return 0; }

struct pid *find_vpid(int) { return nullptr; }
struct task_struct *find_task_by_vpid(int) { return nullptr; }

// No resource limits are kept: every task has the default limits, none of the scheduler's
// raised (nice and real-time priority 0, real-time CPU time unlimited).
unsigned long task_rlimit(const struct task_struct *, unsigned int limit)
{
	return limit == 15 ? ~0UL : 0;
}

int kill_pid(struct pid *, int, int) { return -ESRCH; }

} // extern "C"
