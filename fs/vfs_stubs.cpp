// Stubs standing in until the VFS and the filesystem services are built: there is no root
// filesystem, so every path lookup fails with "no such file" and no program can be executed.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/types.h>
#include <orvex/fs.h>
#include <orvex/slab.h>
#include <orvex/string.h>

struct shrink_control;
struct pid;

struct inode;

extern "C" {

// Nobody listens for open permission events.
int fsnotify_open_perm(struct file *) { return 0; }
void dnotify_flush(struct file *, void *) {}

// No dentry names a block device yet.
bool d_is_block(const struct dentry *) { return false; }

// No superblock holds cgroup writeback references yet.
void cgroup_writeback_umount(struct super_block *) {}

// Freezing and device events are not handled yet: the holder operations are empty.
struct blk_holder_ops {
	int unused;
};
extern const struct blk_holder_ops fs_holder_ops;
const struct blk_holder_ops fs_holder_ops = {};


} // extern "C"
