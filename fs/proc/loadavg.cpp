// /proc/loadavg: the three load averages with two decimals, runnable and all threads, and the
// last process number handed out in the reader's namespace.
#include "internal.h"
#include <orvex/file.h>
#include <orvex/idr.h>
#include <orvex/init.h>
#include <orvex/pid_namespace.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/sched/task.h>
#include "kernel/sched/loadavg.h"

extern "C" {

int loadavg_text(char *buf, size_t size, unsigned long load)
{
	// Adding half of the last printed digit rounds the two decimals.
	load += FIXED_1 / 200;
	return snprintf(buf, size, "%lu.%02lu", load >> FSHIFT,
			((load & (FIXED_1 - 1)) * 100) >> FSHIFT);
}

int loadavg_proc_show(struct seq_file *m, void *)
{
	struct pid_namespace *ns = proc_sb_info(file_inode(m->file)->i_sb)->pid_ns;
	unsigned long avnrun[3];
	char text[24];

	get_avenrun(avnrun, 0, 0);
	for (unsigned long load : avnrun) {
		loadavg_text(text, sizeof(text), load);
		seq_puts(m, text);
		seq_putc(m, ' ');
	}
	seq_printf(m, "%u/%d %d\n", nr_running(), nr_threads, (int)READ_ONCE(ns->idr.idr_next) - 1);
	return 0;
}

} // extern "C"

extern "C" int proc_loadavg_init(void)
{
	pde_make_permanent(proc_create_single("loadavg", 0, nullptr, loadavg_proc_show));
	return 0;
}
fs_initcall(proc_loadavg_init);
