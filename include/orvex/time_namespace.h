// Time namespaces as the process files see them: the offsets a namespace gives its
// monotonic and boot-time clocks.
#pragma once
#include <orvex/types.h>
#include <orvex/ktime.h>

struct file;
struct seq_file;
struct task_struct;

// One line of /proc/<pid>/timens_offsets: a clock (1 monotonic, 7 boot time) and its offset.
struct proc_timens_offset {
	int clockid;
	struct timespec64 val;
};

__BEGIN_DECLS
// The offsets of the task's namespace for its children, one line per clock.
void proc_timens_show_offsets(struct task_struct *p, struct seq_file *m);
// Sets up to two offsets of the task's namespace for children; 0 or a negative error.
int proc_timens_set_offset(struct file *file, struct task_struct *p,
			   struct proc_timens_offset *offsets, int n);
__END_DECLS
