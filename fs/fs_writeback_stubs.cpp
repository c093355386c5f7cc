// Stubs standing in until inode writeback is built: there are no writeback contexts, so a
// dirtied inode joins no dirty list.
struct inode;

extern "C" void __mark_inode_dirty(struct inode *, int) {}

struct super_block;
// Nothing is on a dirty list: there is nothing to start, wait for or wake a flusher for.
extern "C" void writeback_inodes_sb(struct super_block *, int) {}
extern "C" void sync_inodes_sb(struct super_block *) {}
extern "C" void wakeup_flusher_threads(int) {}
// No inode is ever queued dirty, so there is no record to write.
extern "C" int sync_inode_metadata(struct inode *, int) { return 0; }

// "vm.dirtytime_expire_seconds": how long an inode with only dirty timestamps waits to be
// written. There is no periodic dirtytime work yet to re-run or cancel after a change.
#include <orvex/sysctl.h>
extern "C" {
int dirtytime_expire_interval = 12 * 60 * 60;

int dirtytime_interval_handler(const struct ctl_table *table, int write, void *buffer,
			       size_t *lenp, loff_t *ppos)
{
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}
}
