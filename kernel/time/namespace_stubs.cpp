// Stubs standing in until time namespaces are built: no task has a time namespace for its
// children, so there are no offsets to show and none to set.
#include <orvex/time_namespace.h>
#include <orvex/errno.h>

extern "C" {

// Nothing is printed for a task without a namespace for children.
void proc_timens_show_offsets(struct task_struct *, struct seq_file *) {}

int proc_timens_set_offset(struct file *, struct task_struct *, struct proc_timens_offset *, int)
{
	return -ESRCH;
}

} // extern "C"
