// Stubs standing in until IPC namespaces are built: the initial IPC namespace, which every
// task shares, has its operation table over one static record, so that /proc/<pid>/ns/ipc
// names it and its nsfs file opens; entering it (the only one there is) checks the
// privileges a real entry needs and changes nothing.
#include <orvex/proc_ns.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/nsproxy.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/user_namespace.h>
#include <uapi/sched.h>

extern "C" {
extern const struct proc_ns_operations ipcns_operations;
}

namespace {

constinit struct ns_common initial_ipc_ns = {
	.stashed = nullptr,
	.ops = &ipcns_operations,
	.inum = PROC_IPC_INIT_INO,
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

struct ns_common *ipcns_get(struct task_struct *task)
{
	return has_namespaces(task) ? &initial_ipc_ns : nullptr;
}

// The record is never freed.
void initial_ns_put(struct ns_common *) {}

struct user_namespace *initial_ns_owner(struct ns_common *) { return &init_user_ns; }

int ipcns_install(struct nsset *nsset, struct ns_common *)
{
	if (!ns_capable(&init_user_ns, CAP_SYS_ADMIN) ||
	    !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

} // namespace

extern "C" {

const struct proc_ns_operations ipcns_operations = {
	.name = "ipc",
	.real_ns_name = nullptr,
	.type = (int)CLONE_NEW_IPC,
	.get = ipcns_get,
	.put = initial_ns_put,
	.install = ipcns_install,
	.owner = initial_ns_owner,
	.get_parent = nullptr,
};

} // extern "C"
