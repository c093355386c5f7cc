// Directory entries: one cached component of the directory tree, its name, its parent and
// the inode it names (none for a negative entry), found through the dentry hash.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/list.h>
#include <orvex/lockref.h>
#include <orvex/rcupdate.h>

// A name: its hash and length together form hash_len (length above, hash below).
struct qstr {
	union {
		struct {
			u32 hash;
			u32 len;
		};
		u64 hash_len;
	};
	const unsigned char *name;
};
static_assert(sizeof(struct qstr) == 16);

#define hashlen_hash(hl) ((u32)(hl))
#define hashlen_len(hl) ((u32)((hl) >> 32))
#define hashlen_create(hash, len) (((u64)(len) << 32) | (u32)(hash))
#define QSTR_INIT(n, l) { { { 0, (u32)(l) } }, (const unsigned char *)(n) }

struct super_block;
struct inode;
struct path;
struct file;
struct wait_queue_head;
struct shrink_control;

constexpr unsigned int DNAME_INLINE_LEN = 40;

// d_flags.
constexpr unsigned int DCACHE_OP_HASH = 0x1;
constexpr unsigned int DCACHE_OP_COMPARE = 0x2;
constexpr unsigned int DCACHE_OP_REVALIDATE = 0x4;
constexpr unsigned int DCACHE_OP_DELETE = 0x8;
constexpr unsigned int DCACHE_OP_PRUNE = 0x10;
constexpr unsigned int DCACHE_DISCONNECTED = 0x20;
constexpr unsigned int DCACHE_REFERENCED = 0x40;
constexpr unsigned int DCACHE_DONTCACHE = 0x80;
constexpr unsigned int DCACHE_CANT_MOUNT = 0x100;
constexpr unsigned int DCACHE_GENOCIDE = 0x200;
constexpr unsigned int DCACHE_SHRINK_LIST = 0x400;
constexpr unsigned int DCACHE_OP_WEAK_REVALIDATE = 0x800;
constexpr unsigned int DCACHE_NFSFS_RENAMED = 0x1000;
constexpr unsigned int DCACHE_FSNOTIFY_PARENT_WATCHED = 0x4000;
constexpr unsigned int DCACHE_DENTRY_KILLED = 0x8000;
constexpr unsigned int DCACHE_MOUNTED = 0x10000;
constexpr unsigned int DCACHE_NEED_AUTOMOUNT = 0x20000;
constexpr unsigned int DCACHE_MANAGE_TRANSIT = 0x40000;
constexpr unsigned int DCACHE_LRU_LIST = 0x80000;
constexpr unsigned int DCACHE_ENTRY_TYPE = 0x700000;
constexpr unsigned int DCACHE_MISS_TYPE = 0x000000;
constexpr unsigned int DCACHE_WHITEOUT_TYPE = 0x100000;
constexpr unsigned int DCACHE_DIRECTORY_TYPE = 0x200000;
constexpr unsigned int DCACHE_AUTODIR_TYPE = 0x300000;
constexpr unsigned int DCACHE_REGULAR_TYPE = 0x400000;
constexpr unsigned int DCACHE_SPECIAL_TYPE = 0x500000;
constexpr unsigned int DCACHE_SYMLINK_TYPE = 0x600000;
constexpr unsigned int DCACHE_NOKEY_NAME = 0x2000000;
constexpr unsigned int DCACHE_OP_REAL = 0x4000000;
constexpr unsigned int DCACHE_PAR_LOOKUP = 0x10000000;
constexpr unsigned int DCACHE_DENTRY_CURSOR = 0x20000000;
constexpr unsigned int DCACHE_NORCU = 0x40000000;

struct dentry {
	unsigned int d_flags;
	struct dentry *d_parent;     // the root is its own parent
	struct qstr d_name;
	unsigned int d_seq;	     // odd while name, parent, inode or type change
	struct hlist_node d_hash;    // dentry-hash bucket, or s_roots for a disconnected root
	struct inode *d_inode;	     // null: negative
	unsigned char d_iname[DNAME_INLINE_LEN];
	const struct dentry_operations *d_op;
	struct super_block *d_sb;
	unsigned long d_time;
	void *d_fsdata;
	struct lockref d_lockref;    // d_lock and the reference count
	union {
		struct list_head d_lru;	       // LRU or shrink list
		struct wait_queue_head *d_wait; // while in parallel lookup
	};
	struct hlist_node d_sib;     // in the parent's d_children
	struct hlist_head d_children;
	union {
		struct hlist_node d_alias;	   // in the inode's i_dentry
		struct hlist_node d_in_lookup_hash; // in the in-lookup hash
		struct rcu_head d_rcu;
	} d_u;
};

#define d_lock d_lockref.lock

struct dentry_operations {
	int (*d_revalidate)(struct dentry *dentry, unsigned int flags);
	int (*d_weak_revalidate)(struct dentry *dentry, unsigned int flags);
	int (*d_hash)(const struct dentry *dentry, struct qstr *name);
	int (*d_compare)(const struct dentry *dentry, unsigned int len, const char *str,
			 const struct qstr *name);
	int (*d_delete)(const struct dentry *dentry);
	int (*d_init)(struct dentry *dentry);
	void (*d_release)(struct dentry *dentry);
	void (*d_prune)(struct dentry *dentry);
	void (*d_iput)(struct dentry *dentry, struct inode *inode);
	char *(*d_dname)(struct dentry *dentry, char *buf, int len);
	// Makes the mount that belongs on an automount point (or NULL when there is nothing to
	// add); the walk attaches it.
	struct vfsmount *(*d_automount)(struct path *path);
};

// A name copied out of a dentry that stays valid while the dentry is renamed.
struct name_snapshot {
	struct qstr name;
	unsigned char inline_name[DNAME_INLINE_LEN];
};

// What a walk callback tells d_walk.
enum d_walk_ret {
	D_WALK_CONTINUE,
	D_WALK_QUIT,
	D_WALK_NORETRY,
	D_WALK_SKIP,
};

struct dentry_stat_t {
	long nr_dentry;
	long nr_unused;
	long age_limit;
	long want_pages;
	long nr_negative;
	long dummy;
};

static inline bool d_unhashed(const struct dentry *d) { return hlist_unhashed(&d->d_hash); }
static inline bool IS_ROOT(const struct dentry *d) { return d == d->d_parent; }
static inline bool d_in_lookup(const struct dentry *d) { return d->d_flags & DCACHE_PAR_LOOKUP; }
static inline bool d_mountpoint(const struct dentry *d) { return d->d_flags & DCACHE_MOUNTED; }
static inline bool d_really_is_negative(const struct dentry *d) { return !d->d_inode; }
static inline bool d_really_is_positive(const struct dentry *d) { return d->d_inode; }
static inline struct inode *d_inode(const struct dentry *d) { return d->d_inode; }
static inline unsigned int __d_entry_type(const struct dentry *d)
{
	return __atomic_load_n(&d->d_flags, __ATOMIC_ACQUIRE) & DCACHE_ENTRY_TYPE;
}
static inline bool d_is_dir(const struct dentry *d)
{
	unsigned int t = __d_entry_type(d);
	return t == DCACHE_DIRECTORY_TYPE || t == DCACHE_AUTODIR_TYPE;
}
static inline bool d_is_negative(const struct dentry *d) { return __d_entry_type(d) == DCACHE_MISS_TYPE; }
static inline bool d_is_reg(const struct dentry *d) { return __d_entry_type(d) == DCACHE_REGULAR_TYPE; }
static inline unsigned int d_count(const struct dentry *d) { return (unsigned int)d->d_lockref.count; }

__BEGIN_DECLS
extern struct dentry_stat_t dentry_stat;

// Path names of dentries, built at the end of the caller's buffer.
char *d_path(const struct path *path, char *buf, int buflen);
// The path of an open file, as d_path writes it.
char *file_path(struct file *file, char *buf, int buflen);
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen);
char *d_absolute_path(const struct path *path, char *buf, int buflen);
char *dentry_path_raw(const struct dentry *dentry, char *buf, int buflen);
char *dentry_path(const struct dentry *dentry, char *buf, int buflen);
__printf(3, 4) char *dynamic_dname(char *buffer, int buflen, const char *fmt, ...);
char *simple_dname(struct dentry *dentry, char *buffer, int buflen);
long __do_sys_getcwd(char *buf, unsigned long size);

struct dentry *d_alloc(struct dentry *parent, const struct qstr *name);
struct dentry *d_alloc_anon(struct super_block *sb);
struct dentry *d_alloc_name(struct dentry *parent, const char *name);
struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name);
struct dentry *d_alloc_parallel(struct dentry *parent, const struct qstr *name,
				struct wait_queue_head *wq);
void d_lookup_done(struct dentry *dentry);
struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name);
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op);
void d_instantiate(struct dentry *dentry, struct inode *inode);
void d_instantiate_new(struct dentry *dentry, struct inode *inode);
void d_add(struct dentry *dentry, struct inode *inode);
struct dentry *d_make_root(struct inode *root_inode);
struct dentry *d_obtain_alias(struct inode *inode);
struct dentry *d_obtain_root(struct inode *inode);
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
struct dentry *d_find_any_alias(struct inode *inode);
struct dentry *d_find_alias(struct inode *inode);
struct dentry *dget(struct dentry *dentry);
struct dentry *dget_parent(struct dentry *dentry);
struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2);
bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);
int d_set_mounted(struct dentry *dentry);
void d_rehash(struct dentry *dentry);
void __d_drop(struct dentry *dentry);
void d_drop(struct dentry *dentry);
void d_delete(struct dentry *dentry);
void dput(struct dentry *dentry);
void d_move(struct dentry *dentry, struct dentry *target);
void d_exchange(struct dentry *a, struct dentry *b);
void d_prune_aliases(struct inode *inode);
void d_invalidate(struct dentry *dentry);
bool path_has_submounts(const struct path *parent);
struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name);
void d_tmpfile(struct file *file, struct inode *inode);
void d_mark_tmpfile(struct file *file, struct inode *inode);
struct dentry *d_find_alias_rcu(struct inode *inode);
u64 d_parent_ino(struct dentry *dentry);
struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned int *seq);
void d_mark_dontcache(struct inode *inode);
void shrink_dcache_sb(struct super_block *sb);
void shrink_dcache_parent(struct dentry *parent);
void shrink_dcache_for_umount(struct super_block *sb);
void d_genocide(struct dentry *root);
long prune_dcache_sb(struct super_block *sb, struct shrink_control *sc);
void d_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *));
void take_dentry_name_snapshot(struct name_snapshot *name, struct dentry *dentry);
void release_dentry_name_snapshot(struct name_snapshot *name);
int nr_dentry_text(char *buf, size_t len);

// Name hashing, shared with the path walk.
unsigned int full_name_hash(const void *salt, const char *name, unsigned int len);
u64 hashlen_string(const void *salt, const char *name);
__END_DECLS
