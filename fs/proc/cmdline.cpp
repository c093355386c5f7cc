// /proc/cmdline: the command line the kernel was started with.
#include "internal.h"
#include <orvex/init.h>
#include <orvex/seq_file.h>

namespace {

int cmdline_proc_show(struct seq_file *m, void *)
{
	seq_puts(m, saved_command_line);
	seq_putc(m, '\n');
	return 0;
}

} // namespace

extern "C" int proc_cmdline_init(void)
{
	struct proc_dir_entry *pde = proc_create_single("cmdline", 0, nullptr, cmdline_proc_show);
	pde_make_permanent(pde);
	if (pde)
		pde->size = saved_command_line_len + 1;
	return 0;
}
fs_initcall(proc_cmdline_init);
