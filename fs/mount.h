// The private mount objects of the filesystem core: mounts, mount points and mount
// namespaces, the two locks of the mount tree and the tree operations the path walk and the
// unmount calls share.
#pragma once
#include <orvex/mount.h>
#include <orvex/fs.h>
#include <orvex/list.h>
#include <orvex/llist.h>
#include <orvex/rbtree.h>
#include <orvex/rwsem.h>
#include <orvex/seqlock.h>
#include <orvex/spinlock_types.h>
#include <orvex/proc_ns.h>
#include <orvex/refcount.h>
#include <orvex/wait.h>

struct mnt_pcp {
	int mnt_count;
	int mnt_writers;
};

struct mountpoint {
	struct hlist_node m_hash;
	struct dentry *m_dentry;
	struct hlist_head m_list;
	int m_count;
};

struct mnt_namespace;
struct seq_file;

struct mount {
	struct hlist_node mnt_hash;
	struct mount *mnt_parent;
	struct dentry *mnt_mountpoint;
	struct vfsmount mnt;
	union {
		struct rb_node mnt_node;
		struct rcu_head mnt_rcu;
		struct llist_node mnt_llist;
	};
	struct mnt_pcp *mnt_pcp;
	struct list_head mnt_mounts;
	struct list_head mnt_child;
	struct list_head mnt_instance;
	const char *mnt_devname;
	struct list_head mnt_list;
	struct list_head mnt_expire;
	struct list_head mnt_share;
	struct list_head mnt_slave_list;
	struct list_head mnt_slave;
	struct mount *mnt_master;
	struct mnt_namespace *mnt_ns;
	struct mountpoint *mnt_mp;
	union {
		struct hlist_node mnt_mp_list;
		struct hlist_node mnt_umount;
	};
	struct list_head mnt_umounting;
	void *mnt_fsnotify_marks;
	u32 mnt_fsnotify_mask;
	int mnt_id;
	u64 mnt_id_unique;
	int mnt_group_id;
	int mnt_expiry_mark;
	struct hlist_head mnt_pins;
	struct hlist_head mnt_stuck_children;
};

// A mount namespace: the tree of mounts a task sees. seq is its id (0 for an anonymous
// namespace holding a detached tree); ns.count counts its users, passive keeps the record.
struct mnt_namespace {
	struct ns_common ns;
	struct mount *root;
	struct rb_root mounts; // every mount of the tree, by unique id
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	u64 seq;
	wait_queue_head_t poll;
	u64 event;
	unsigned int nr_mounts;
	unsigned int pending_mounts;
	struct rb_node mnt_ns_tree_node; // in the global tree of namespaces, by seq
	refcount_t passive;
};

// The marker of kernel-internal long-term mounts in mnt_ns.
#define MNT_NS_INTERNAL ((struct mnt_namespace *)(long)-22)

static inline struct mount *real_mount(const struct vfsmount *mnt)
{
	return container_of(const_cast<struct vfsmount *>(mnt), struct mount, mnt);
}
static inline bool mnt_has_parent(const struct mount *mnt) { return mnt != mnt->mnt_parent; }
static inline bool is_mounted(const struct vfsmount *mnt)
{
	struct mnt_namespace *ns = real_mount(mnt)->mnt_ns;
	return ns && ns != MNT_NS_INTERNAL;
}

// Clone flags, unmount modes and attach modes.
constexpr int CL_EXPIRE = 0x1;
constexpr int CL_SLAVE = 0x2;
constexpr int CL_COPY_UNBINDABLE = 0x4;
constexpr int CL_MAKE_SHARED = 0x8;
constexpr int CL_PRIVATE = 0x10;
constexpr int CL_SHARED_TO_SLAVE = 0x20;
constexpr int CL_COPY_MNT_NS_FILE = 0x40;
constexpr int CL_COPY_ALL = CL_COPY_UNBINDABLE | CL_COPY_MNT_NS_FILE;
constexpr int UMOUNT_SYNC = 1;
constexpr int UMOUNT_PROPAGATE = 2;
constexpr int UMOUNT_CONNECTED = 4;
constexpr int MNT_TREE_MOVE = 1;
constexpr int MNT_TREE_BENEATH = 2;

extern struct rw_semaphore namespace_sem;
extern int sysctl_mount_max;
// The last unique mount id handed out; ids start above 2^31.
extern u64 mnt_id_ctr;
extern unsigned int m_hash_shift, m_hash_mask, mp_hash_shift, mp_hash_mask;

// The write side of mount_lock (the spinlock and both sequence increments), its
// exclusive-read side (the spinlock alone) and the sequence its lock-free readers sample.
void lock_mount_hash(void);
void unlock_mount_hash(void);
void read_seqlock_mount(void);
void read_sequnlock_mount(void);
unsigned int mount_lock_read_begin(void);
bool mount_lock_read_retry(unsigned int seq);

int mnt_get_count(struct mount *mnt);
int mnt_get_writers(struct mount *mnt);
void mntput_no_expire(struct mount *mnt);
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
int __legitimize_mnt(struct vfsmount *mnt, unsigned int seq);
bool legitimize_mnt(struct vfsmount *mnt, unsigned int seq);
struct mount *alloc_vfsmnt(const char *name);
struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag);
struct mount *copy_tree(struct mount *src_root, struct dentry *dentry, int flag);
struct mountpoint *get_mountpoint(struct dentry *dentry);
void put_mountpoint(struct mountpoint *mp);
int attach_recursive_mnt(struct mount *source, struct mount *top, struct mountpoint *dest_mp,
			 int flags);
int graft_tree(struct mount *mnt, struct mount *parent, struct mountpoint *mp);
struct mountpoint *do_lock_mount(struct path *path, bool beneath);
int do_move_mount(struct path *old_path, struct path *new_path, bool beneath);
void unlock_mount(struct mountpoint *mp);
void umount_tree(struct mount *mnt, int how);
int do_umount(struct mount *mnt, int flags);
int path_umount(struct path *path, int flags);
void namespace_unlock(void);
int count_mounts(struct mnt_namespace *ns, struct mount *mnt);
void __detach_mounts(struct dentry *dentry);
bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root);
bool has_locked_children(struct mount *mnt, struct dentry *dentry);
void lock_mnt_tree(struct mount *mnt);
struct vfsmount *mnt_clone_internal(const struct path *path);
// Makes a detached mount the root of a namespace's tree.
void mnt_ns_set_root(struct mnt_namespace *ns, struct mount *root);

// Namespaces.
// pivot_root on resolved paths: new_root becomes the root, the old root goes to put_old.
int path_pivot_root(struct path *new_root, struct path *put_old);
struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns, bool anon);
void mnt_ns_tree_add(struct mnt_namespace *ns);
void free_mnt_ns(struct mnt_namespace *ns);
void mnt_ns_release(struct mnt_namespace *ns);
struct mnt_namespace *__lookup_next_mnt_ns(struct mnt_namespace *ns, bool previous);
// The caller's mount namespace.
struct mnt_namespace *current_mnt_ns(void);
static inline struct mnt_namespace *to_mnt_ns(struct ns_common *ns)
{
	return container_of(ns, struct mnt_namespace, ns);
}
static inline bool is_anon_ns(const struct mnt_namespace *ns) { return ns->seq == 0; }
static inline void get_mnt_ns(struct mnt_namespace *ns) { refcount_inc(&ns->ns.count); }
// The place under parent where child is attached (the child's mount point in parent).
void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt);
void mnt_change_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *mnt);
struct mount *next_mnt(struct mount *p, struct mount *root);
struct mount *skip_mnt_tree(struct mount *p);

// Propagation between shared mounts (fs/pnode.cpp).
int propagate_mount_busy(struct mount *mnt, int refcnt);
void propagate_mount_unlock(struct mount *mnt);
void propagate_umount(struct list_head *list);
void change_mnt_propagation(struct mount *mnt, int type);
int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
		  struct hlist_head *tree_list);
int invent_group_ids(struct mount *mnt, bool recurse);
void cleanup_group_ids(struct mount *mnt, struct mount *end);
void mnt_release_group_id(struct mount *mnt);
int mnt_alloc_group_id(struct mount *mnt);
// Takes a mount out of its namespace's tree of mounts (it keeps its mnt_ns).
void mnt_ns_remove_mount(struct mount *mnt);
int get_dominating_id(struct mount *mnt, const struct path *root);
// Writes a mount's root within its filesystem: the filesystem's own form or the dentry path.
int show_path(struct seq_file *m, struct dentry *root);
struct mount *propagation_next(struct mount *m, struct mount *origin);
bool propagation_would_overmount(const struct mount *from, const struct mount *to,
				 const struct mountpoint *mp);

static inline bool IS_MNT_SHARED(const struct mount *m) { return m->mnt.mnt_flags & MNT_SHARED; }
static inline bool IS_MNT_SLAVE(const struct mount *m) { return m->mnt_master != nullptr; }
static inline bool IS_MNT_UNBINDABLE(const struct mount *m) { return m->mnt.mnt_flags & MNT_UNBINDABLE; }
static inline bool IS_MNT_MARKED(const struct mount *m) { return m->mnt.mnt_flags & MNT_MARKED; }
// A mount that has no namespace yet, or sits in an anonymous one.
static inline bool IS_MNT_NEW(const struct mount *m)
{
	return !m->mnt_ns || m->mnt_ns == MNT_NS_INTERNAL || is_anon_ns(m->mnt_ns);
}
