// Stubs standing in until time namespaces are built: the initial one, which every task
// shares (for itself and for its children), has its operation tables over one static
// record, so that /proc/<pid>/ns/time and time_for_children name it and its nsfs file opens;
// entering it (the only one there is) checks what a real entry checks and changes nothing.
// No namespace has offsets: there are none to show and none to set.
#include <orvex/proc_ns.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/nsproxy.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/user_namespace.h>
#include <uapi/sched.h>
#include <orvex/pid.h>
#include <orvex/time_namespace.h>

extern "C" {
extern const struct proc_ns_operations timens_operations;
extern const struct proc_ns_operations timens_for_children_operations;
}

namespace {

constinit struct ns_common initial_time_ns = {
	.stashed = nullptr,
	.ops = &timens_operations,
	.inum = PROC_TIME_INIT_INO,
	.count = REFCOUNT_INIT(1),
};

// A task that has left its namespaces (an exited one) names none.
bool has_namespaces(struct task_struct *task)
{
	task_lock(task);
	bool live = task->nsproxy != nullptr;
	task_unlock(task);
	return live;
}

struct ns_common *timens_get(struct task_struct *task)
{
	return has_namespaces(task) ? &initial_time_ns : nullptr;
}

// The record is never freed.
void initial_ns_put(struct ns_common *) {}

struct user_namespace *initial_ns_owner(struct ns_common *) { return &init_user_ns; }

int timens_install(struct nsset *nsset, struct ns_common *)
{
	// The time namespace is that of the whole address space: only a lone thread may move.
	if (!current_is_single_threaded())
		return -EUSERS;
	if (!ns_capable(&init_user_ns, CAP_SYS_ADMIN) ||
	    !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

} // namespace

extern "C" {

const struct proc_ns_operations timens_operations = {
	.name = "time",
	.real_ns_name = nullptr,
	.type = (int)CLONE_NEW_TIME,
	.get = timens_get,
	.put = initial_ns_put,
	.install = timens_install,
	.owner = initial_ns_owner,
	.get_parent = nullptr,
};

const struct proc_ns_operations timens_for_children_operations = {
	.name = "time_for_children",
	.real_ns_name = "time",
	.type = (int)CLONE_NEW_TIME,
	.get = timens_get,
	.put = initial_ns_put,
	.install = timens_install,
	.owner = initial_ns_owner,
	.get_parent = nullptr,
};

// Nothing is printed for a task without a namespace for children.
void proc_timens_show_offsets(struct task_struct *, struct seq_file *) {}

int proc_timens_set_offset(struct file *, struct task_struct *, struct proc_timens_offset *, int)
{
	return -ESRCH;
}

} // extern "C"
