// Stubs standing in until time namespaces are built: the initial one, which every task
// shares (for itself and for its children), has its operation tables over one static
// record, so that /proc/<pid>/ns/time and time_for_children name it and its nsfs file opens;
// entering it (the only one there is) checks what a real entry checks and changes nothing.
// No namespace has offsets: there are none to show and none to set.
#include <orvex/initial_ns.h>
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

struct ns_common *timens_get(struct task_struct *task)
{
	return initial_ns::of(task, &initial_time_ns);
}

int timens_install(struct nsset *nsset, struct ns_common *ns)
{
	// The time namespace is that of the whole address space: only a lone thread may move.
	if (!current_is_single_threaded())
		return -EUSERS;
	return initial_ns::install(nsset, ns);
}

} // namespace

extern "C" {

const struct proc_ns_operations timens_operations = {
	.name = "time",
	.real_ns_name = nullptr,
	.type = (int)CLONE_NEW_TIME,
	.get = timens_get,
	.put = initial_ns::put,
	.install = timens_install,
	.owner = initial_ns::owner,
	.get_parent = nullptr,
};

const struct proc_ns_operations timens_for_children_operations = {
	.name = "time_for_children",
	.real_ns_name = "time",
	.type = (int)CLONE_NEW_TIME,
	.get = timens_get,
	.put = initial_ns::put,
	.install = timens_install,
	.owner = initial_ns::owner,
	.get_parent = nullptr,
};

// Nothing is printed for a task without a namespace for children.
void proc_timens_show_offsets(struct task_struct *, struct seq_file *) {}

int proc_timens_set_offset(struct file *, struct task_struct *, struct proc_timens_offset *, int)
{
	return -ESRCH;
}

} // extern "C"
