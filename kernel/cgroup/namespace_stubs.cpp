// Stubs standing in until control-group namespaces are built: the initial one, which every
// task shares, has its operation table over one static record, so that
// /proc/<pid>/ns/cgroup names it and its nsfs file opens; entering it (the only one there
// is) checks the privileges a real entry needs and changes nothing.
#include <orvex/initial_ns.h>
#include <uapi/sched.h>

extern "C" {
extern const struct proc_ns_operations cgroupns_operations;
}

namespace {

constinit struct ns_common initial_cgroup_ns = {
	.stashed = nullptr,
	.ops = &cgroupns_operations,
	.inum = PROC_CGROUP_INIT_INO,
	.count = REFCOUNT_INIT(1),
};

struct ns_common *cgroupns_get(struct task_struct *task)
{
	return initial_ns::of(task, &initial_cgroup_ns);
}

} // namespace

extern "C" {

const struct proc_ns_operations cgroupns_operations = {
	.name = "cgroup",
	.real_ns_name = nullptr,
	.type = (int)CLONE_NEW_CGROUP,
	.get = cgroupns_get,
	.put = initial_ns::put,
	.install = initial_ns::install,
	.owner = initial_ns::owner,
	.get_parent = nullptr,
};

} // extern "C"
