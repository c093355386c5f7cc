// What the kernfs files share: the node-side attributes, the superblock record, the
// deactivation bias and the tables the VFS sees.
#pragma once
#include <orvex/fs.h>
#include <orvex/kernfs.h>
#include <orvex/ktime.h>
#include <orvex/list.h>
#include <orvex/mutex.h>

struct kstatfs;

// One extended attribute of a node.
struct kernfs_xattr {
	struct list_head list;
	char *name; // full name, prefix included
	size_t size;
	char value[];
};

// Owner, times and extended attributes that outlive the node's inodes.
struct kernfs_iattrs {
	kuid_t ia_uid;
	kgid_t ia_gid;
	struct timespec64 ia_atime;
	struct timespec64 ia_mtime;
	struct timespec64 ia_ctime;
	struct list_head xattrs; // guarded by xattr_lock
	struct mutex xattr_lock;
	atomic_t nr_user_xattrs;
	atomic_t user_xattr_size;
};

struct kernfs_super_info {
	struct super_block *sb;
	struct kernfs_root *root;
	const void *ns;
	struct list_head node; // in root->supers
};

// A deactivated node with no active users has exactly this in active.
constexpr int KN_DEACTIVATED_BIAS = (-2147483647 - 1) + 1;

constexpr unsigned int NR_KERNFS_LOCKS = 1024;
constexpr unsigned int NR_KERNFS_LOCK_BITS = 10;
struct kernfs_global_locks {
	struct mutex open_file_mutex[NR_KERNFS_LOCKS];
};

// Limits of "user." extended attributes on one node.
constexpr int KERNFS_MAX_USER_XATTRS = 128;
constexpr int KERNFS_USER_XATTR_SIZE_LIMIT = 128 << 10;

// The deepest path kernfs builds into its shared buffer.
constexpr unsigned int KERNFS_PATH_MAX = 4096;

static inline struct kernfs_super_info *kernfs_info(struct super_block *sb)
{
	return static_cast<struct kernfs_super_info *>(sb->s_fs_info);
}

static inline struct kernfs_node *kernfs_dentry_node(struct dentry *dentry)
{
	if (d_really_is_negative(dentry))
		return nullptr;
	return static_cast<struct kernfs_node *>(d_inode(dentry)->i_private);
}

static inline bool kernfs_active(const struct kernfs_node *kn) { return atomic_read(&kn->active) >= 0; }

__BEGIN_DECLS
extern struct kmem_cache *kernfs_node_cache;
extern struct kmem_cache *kernfs_iattrs_cache;
extern struct kernfs_global_locks *kernfs_locks;
extern const struct super_operations kernfs_sops;
extern const struct inode_operations kernfs_dir_iops;
extern const struct inode_operations kernfs_iops;
// The address space of a kernfs inode.
struct address_space *kernfs_inode_mapping(struct inode *inode);
extern const struct xattr_handler *const kernfs_xattr_handlers[];
extern const struct inode_operations kernfs_symlink_iops;
extern const struct file_operations kernfs_dir_fops;
extern const struct file_operations kernfs_file_fops;
extern const struct dentry_operations kernfs_dops;

struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, struct kernfs_node *parent,
				      const char *name, umode_t mode, kuid_t uid, kgid_t gid,
				      unsigned int flags);
void kernfs_put_iattrs(struct kernfs_iattrs *attrs);
struct kernfs_iattrs *kernfs_iattrs_noalloc(struct kernfs_node *kn);
int kernfs_iop_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
int kernfs_iop_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
		       u32 request_mask, unsigned int query_flags);
int kernfs_iop_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr);
ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size);
void kernfs_evict_inode(struct inode *inode);
int kernfs_statfs(struct dentry *dentry, struct kstatfs *buf);
struct kernfs_node *kernfs_find_ns_locked(struct kernfs_node *parent, const char *name, const void *ns);
__END_DECLS

#include <orvex/sched.h>
// Sleeps uninterruptibly on wq until cond() holds.
template <typename Cond> static inline void kernfs_wait_until(wait_queue_head_t *wq, Cond cond)
{
	struct wait_queue_entry wait;
	init_waitqueue_func_entry(&wait, autoremove_wake_function);
	wait.private_ = get_current();
	INIT_LIST_HEAD(&wait.entry);
	for (;;) {
		prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
		if (cond())
			break;
		schedule();
	}
	finish_wait(wq, &wait);
}
