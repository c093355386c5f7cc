// Stubs standing in until the proc filesystem and sysctl are built.
#include <orvex/gfp.h>
#include <orvex/idr.h>
#include <orvex/proc_ns.h>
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

// Namespace inode numbers, from the range the proc entries will share: 0xF0000000 upwards.
static constinit DEFINE_IDA(proc_inum_ida);

int proc_alloc_inum(unsigned int *inum)
{
	int i = ida_alloc_max(&proc_inum_ida, 0x0fffffff, GFP_KERNEL);

	if (i < 0)
		return i;
	*inum = 0xf0000000u + (unsigned int)i;
	return 0;
}

void proc_free_inum(unsigned int inum) { ida_free(&proc_inum_ida, inum - 0xf0000000u); }

} // extern "C"
