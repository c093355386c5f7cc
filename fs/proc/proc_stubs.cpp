// Stubs standing in until the proc filesystem and sysctl are built.
#include <orvex/types.h>

extern "C" {

void proc_root_init(void) {}
void do_sysctl_args(void) {}

// There is no proc filesystem to hold entries.
struct proc_dir_entry;
struct seq_file;
struct proc_dir_entry *proc_create_single_data(const char *, umode_t, struct proc_dir_entry *,
					       int (*)(struct seq_file *, void *), void *)
{
	return nullptr;
}

} // extern "C"
