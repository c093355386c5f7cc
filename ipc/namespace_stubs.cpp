// Stubs standing in until IPC namespaces are built: the initial IPC namespace, which every
// task shares, has its operation table over one static record, so that /proc/<pid>/ns/ipc
// names it and its nsfs file opens; entering it (the only one there is) checks the
// privileges a real entry needs and changes nothing.
#include <orvex/initial_ns.h>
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

struct ns_common *ipcns_get(struct task_struct *task)
{
	return initial_ns::of(task, &initial_ipc_ns);
}

} // namespace

extern "C" {

const struct proc_ns_operations ipcns_operations = {
	.name = "ipc",
	.real_ns_name = nullptr,
	.type = (int)CLONE_NEW_IPC,
	.get = ipcns_get,
	.put = initial_ns::put,
	.install = initial_ns::install,
	.owner = initial_ns::owner,
	.get_parent = nullptr,
};

} // extern "C"
