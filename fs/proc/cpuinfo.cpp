// /proc/cpuinfo: the processor description the architecture writes.
#include "internal.h"
#include <orvex/init.h>
#include <orvex/seq_file.h>

extern "C" const struct seq_operations cpuinfo_op;

namespace {

int cpuinfo_open(struct inode *, struct file *file) { return seq_open(file, &cpuinfo_op); }

constexpr struct proc_ops cpuinfo_proc_ops = [] {
	struct proc_ops o = {};
	o.proc_flags = PROC_ENTRY_PERMANENT;
	o.proc_open = cpuinfo_open;
	o.proc_read_iter = seq_read_iter;
	o.proc_lseek = seq_lseek;
	o.proc_release = seq_release;
	return o;
}();

} // namespace

extern "C" int proc_cpuinfo_init(void)
{
	proc_create("cpuinfo", 0, nullptr, &cpuinfo_proc_ops);
	return 0;
}
fs_initcall(proc_cpuinfo_init);
