// Stubs standing in until the VFS and the filesystem services are built: there is no root
// filesystem, so every path lookup fails with "no such file" and no program can be executed.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/types.h>
#include <orvex/fs.h>
#include <orvex/slab.h>
#include <orvex/string.h>

struct shrink_control;

struct inode;

extern "C" {

void vfs_caches_init_early(void) {}
void vfs_caches_init(void) {}
void seq_file_init(void) {}
void nsfs_init(void) {}
void pidfs_init(void) {}

int kernel_execve(const char *, const char *const *, const char *const *) { return -ENOENT; }
struct file *filp_open(const char *, int, umode_t) { return (struct file *)ERR_PTR(-ENOENT); }
int init_dup(struct file *) { return -EBADF; }
void fput(struct file *) {}
int init_eaccess(const char *) { return -ENOENT; }

// No inode, dentry or mount exists yet: no dentry has an inode, no inode is private, no
// file's mount forbids execution (path_noexec of the file's path), and nobody listens for
// open permission events.
bool IS_PRIVATE(const struct inode *) { return false; }
struct inode *d_backing_inode(const struct dentry *) { return nullptr; }
bool file_path_noexec(const struct file *) { return false; }
int fsnotify_open_perm(struct file *) { return 0; }

// No user memory can be read yet, so no name can be copied from it; a kernel string is
// copied behind a small header.
struct filename *getname(const char *) { return (struct filename *)ERR_PTR(-EFAULT); }

struct filename *getname_kernel(const char *name)
{
	size_t len = strlen(name) + 1;
	struct filename *f = static_cast<struct filename *>(kzalloc(sizeof(*f) + len, GFP_KERNEL));

	if (!f)
		return (struct filename *)ERR_PTR(-ENOMEM);
	memcpy(const_cast<char *>(f->iname), name, len);
	f->name = f->iname;
	atomic_set(&f->refcnt, 1);
	return f;
}

void putname(struct filename *name)
{
	if (!IS_ERR_OR_NULL(name) && atomic_dec_and_test(&name->refcnt))
		kfree(name);
}

// There is no root filesystem: no path resolves.
int filename_lookup(int, struct filename *, unsigned int, struct path *, struct path *)
{
	return -ENOENT;
}
void path_put(const struct path *) {}
bool d_is_block(const struct dentry *) { return false; }

// No superblock holds pins or cgroup writeback references yet.
void group_pin_kill(struct hlist_head *) {}
void cgroup_writeback_umount(struct super_block *) {}

// Dentries are not counted or cached yet: a filesystem's root dentry belongs to the
// filesystem, which frees it after the superblock is shut down.
struct dentry *dget(struct dentry *dentry) { return dentry; }
void dput(struct dentry *) {}
void shrink_dcache_for_umount(struct super_block *sb) { sb->s_root = nullptr; }
void d_genocide(struct dentry *) {}
void shrink_dcache_sb(struct super_block *) {}

// No file is open for writing and no inode is pending removal, so a read-only remount may
// always go ahead.
int sb_prepare_remount_readonly(struct super_block *sb)
{
	__atomic_store_n(&sb->s_readonly_remount, 1, __ATOMIC_RELAXED);
	return 0;
}

// Freezing and device events are not handled yet: the holder operations are empty.
struct blk_holder_ops {
	int unused;
};
extern const struct blk_holder_ops fs_holder_ops;
const struct blk_holder_ops fs_holder_ops = {};

// No inode is cached, and no notification mark is attached to any.
void evict_inodes(struct super_block *) {}

// Nothing is on a superblock's dentry or inode LRU, so reclaim frees nothing there.
long prune_dcache_sb(struct super_block *, struct shrink_control *) { return 0; }
long prune_icache_sb(struct super_block *, struct shrink_control *) { return 0; }
void fsnotify_sb_delete(struct super_block *) {}

} // extern "C"
