// Filesystem types, superblocks and open files: the objects every filesystem shares.
#pragma once
#include <orvex/dcache.h>
#include <orvex/path.h>
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/rwsem.h>
#include <orvex/spinlock_types.h>
#include <orvex/uidgid_types.h>
#include <orvex/rcupdate.h>
#include <orvex/list_lru.h>

struct vfsmount;
struct module;
struct fs_context;
struct fs_parameter_spec;
struct super_operations;
struct user_namespace;
struct backing_dev_info;
struct block_device;
struct shrinker;
struct workqueue_struct;
struct seq_file;
struct kstatfs;
struct writeback_control;
struct shrink_control;
struct xattr_handler;
struct export_operations;
struct dquot_operations;
struct quotactl_ops;
struct dentry_operations;
struct inode;
struct filename;

struct file {
	unsigned int f_flags;
	struct path f_path;
};

// A name copied from user space or made from a kernel string.
struct filename {
	const char *name;
	const char *uptr;
	atomic_t refcnt;
	void *aname;
	const char iname[];
};

__BEGIN_DECLS
struct filename *getname(const char *filename);
void putname(struct filename *name);
__END_DECLS

// ---- Filesystem types ----

constexpr int FS_REQUIRES_DEV = 1;
constexpr int FS_BINARY_MOUNTDATA = 2;
constexpr int FS_HAS_SUBTYPE = 4;
constexpr int FS_USERNS_MOUNT = 8;
constexpr int FS_DISALLOW_NOTIFY_PERM = 16;
constexpr int FS_ALLOW_IDMAP = 32;
constexpr int FS_RENAME_DOES_D_MOVE = 32768;

struct file_system_type {
	const char *name;
	int fs_flags;
	int (*init_fs_context)(struct fs_context *fc);
	const struct fs_parameter_spec *parameters;
	struct dentry *(*mount)(struct file_system_type *type, int flags, const char *dev_name,
				void *data);
	void (*kill_sb)(struct super_block *sb);
	struct module *owner;
	struct file_system_type *next;
	struct hlist_head fs_supers;
	// Lock-validator classes: this build keeps no lock-dependency state, so they are empty.
};

__BEGIN_DECLS
int register_filesystem(struct file_system_type *fs);
int unregister_filesystem(struct file_system_type *fs);
struct file_system_type *get_fs_type(const char *name);
struct file_system_type *__get_fs_type(const char *name, int len);
struct file_system_type *get_filesystem(struct file_system_type *fs);
void put_filesystem(struct file_system_type *fs);
int list_bdev_fs_names(char *buf, size_t size);
int filesystems_proc_show(struct seq_file *m, void *v);
long __x64_sys_sysfs(int option, unsigned long arg1, unsigned long arg2);
__END_DECLS

// ---- Superblocks ----

// s_flags.
constexpr unsigned long SB_RDONLY = 1UL << 0;
constexpr unsigned long SB_NOSUID = 1UL << 1;
constexpr unsigned long SB_NODEV = 1UL << 2;
constexpr unsigned long SB_NOEXEC = 1UL << 3;
constexpr unsigned long SB_SYNCHRONOUS = 1UL << 4;
constexpr unsigned long SB_MANDLOCK = 1UL << 6;
constexpr unsigned long SB_DIRSYNC = 1UL << 7;
constexpr unsigned long SB_NOATIME = 1UL << 10;
constexpr unsigned long SB_NODIRATIME = 1UL << 11;
constexpr unsigned long SB_SILENT = 1UL << 15;
constexpr unsigned long SB_POSIXACL = 1UL << 16;
constexpr unsigned long SB_DEAD = 1UL << 21;
constexpr unsigned long SB_KERNMOUNT = 1UL << 22;
constexpr unsigned long SB_I_VERSION = 1UL << 23;
constexpr unsigned long SB_DYING = 1UL << 24;
constexpr unsigned long SB_LAZYTIME = 1UL << 25;
constexpr unsigned long SB_SUBMOUNT = 1UL << 26;
constexpr unsigned long SB_FORCE = 1UL << 27;
constexpr unsigned long SB_NOSEC = 1UL << 28;
constexpr unsigned long SB_BORN = 1UL << 29;
constexpr unsigned long SB_ACTIVE = 1UL << 30;
constexpr unsigned long SB_NOUSER = 1UL << 31;

// The flags a remount may change, and those the mount call hands to a new superblock.
constexpr unsigned long MS_RMT_MASK = 0x2800051;
constexpr unsigned long MS_SB_MASK = 0x28180d1;
static_assert(MS_RMT_MASK == (SB_RDONLY | SB_SYNCHRONOUS | SB_MANDLOCK | SB_I_VERSION | SB_LAZYTIME));

// s_iflags.
constexpr unsigned long SB_I_NODEV = 0x4;
constexpr unsigned long SB_I_STABLE_WRITES = 0x8;
constexpr unsigned long SB_I_SKIP_SYNC = 0x100;
constexpr unsigned long SB_I_PERSB_BDI = 0x200;
constexpr unsigned long SB_I_RETIRED = 0x800;
constexpr unsigned long SB_I_NOIDMAP = 0x2000;

// Freeze levels.
enum {
	SB_UNFROZEN = 0,
	SB_FREEZE_WRITE = 1,
	SB_FREEZE_PAGEFAULT = 2,
	SB_FREEZE_FS = 3,
	SB_FREEZE_COMPLETE = 4,
};
constexpr int SB_FREEZE_LEVELS = SB_FREEZE_COMPLETE - 1;

struct sb_writers {
	unsigned short frozen;
	int freeze_kcount;
	int freeze_ucount;
	struct rw_semaphore rw_sem[SB_FREEZE_LEVELS];
};

struct quota_info {
	unsigned int flags;
	struct rw_semaphore dqio_sem;
	struct inode *files[3];
	void *info[3];
	const void *ops[3];
};

struct super_block {
	struct list_head s_list;
	dev_t s_dev;
	unsigned char s_blocksize_bits;
	unsigned long s_blocksize;
	loff_t s_maxbytes;
	struct file_system_type *s_type;
	const struct super_operations *s_op;
	const struct dquot_operations *dq_op;
	const struct quotactl_ops *s_qcop;
	const struct export_operations *s_export_op;
	unsigned long s_flags;
	unsigned long s_iflags;
	unsigned long s_magic;
	struct dentry *s_root;
	struct rw_semaphore s_umount;
	int s_count;
	atomic_t s_active;
	void *s_security;
	const struct xattr_handler *const *s_xattr;
	struct hlist_head s_roots;
	struct list_head s_mounts;
	struct block_device *s_bdev;
	struct file *s_bdev_file;
	struct backing_dev_info *s_bdi;
	void *s_mtd;
	struct hlist_node s_instances;
	unsigned int s_quota_types;
	struct quota_info s_dquot;
	struct sb_writers s_writers;
	void *s_fs_info;
	u32 s_time_gran;
	s64 s_time_min;
	s64 s_time_max;
	u32 s_fsnotify_mask;
	void *s_fsnotify_info;
	char s_id[32];
	u8 s_uuid[16];
	u8 s_uuid_len;
	char s_sysfs_name[37];
	unsigned int s_max_links;
	struct mutex s_vfs_rename_mutex;
	const char *s_subtype;
	const struct dentry_operations *s_d_op;
	struct shrinker *s_shrink;
	atomic_long_t s_remove_count;
	int s_readonly_remount;
	u32 s_wb_err;
	struct workqueue_struct *s_dio_done_wq;
	struct hlist_head s_pins;
	struct user_namespace *s_user_ns;
	struct list_lru s_dentry_lru;
	struct list_lru s_inode_lru;
	struct rcu_head rcu;
	struct mutex s_sync_lock;
	int s_stack_depth;
	spinlock_t s_inode_list_lock;
	struct list_head s_inodes;
	spinlock_t s_inode_wblist_lock;
	struct list_head s_inodes_wb;
};

struct super_operations {
	struct inode *(*alloc_inode)(struct super_block *sb);
	void (*destroy_inode)(struct inode *inode);
	void (*free_inode)(struct inode *inode);
	void (*dirty_inode)(struct inode *inode, int flags);
	int (*write_inode)(struct inode *inode, struct writeback_control *wbc);
	int (*drop_inode)(struct inode *inode);
	void (*evict_inode)(struct inode *inode);
	void (*put_super)(struct super_block *sb);
	int (*sync_fs)(struct super_block *sb, int wait);
	int (*freeze_super)(struct super_block *sb, unsigned int holder);
	int (*freeze_fs)(struct super_block *sb);
	int (*thaw_super)(struct super_block *sb, unsigned int holder);
	int (*unfreeze_fs)(struct super_block *sb);
	int (*statfs)(struct dentry *dentry, struct kstatfs *buf);
	int (*remount_fs)(struct super_block *sb, int *flags, char *data);
	void (*umount_begin)(struct super_block *sb);
	int (*show_options)(struct seq_file *m, struct dentry *root);
	int (*show_devname)(struct seq_file *m, struct dentry *root);
	int (*show_path)(struct seq_file *m, struct dentry *root);
	int (*show_stats)(struct seq_file *m, struct dentry *root);
	ssize_t (*quota_read)(struct super_block *sb, int type, char *data, size_t len, loff_t off);
	ssize_t (*quota_write)(struct super_block *sb, int type, const char *data, size_t len,
			       loff_t off);
	void **(*get_dquots)(struct inode *inode);
	long (*nr_cached_objects)(struct super_block *sb, struct shrink_control *sc);
	long (*free_cached_objects)(struct super_block *sb, struct shrink_control *sc);
	void (*shutdown)(struct super_block *sb);
};

static inline bool sb_rdonly(const struct super_block *sb) { return sb->s_flags & SB_RDONLY; }

__BEGIN_DECLS
extern struct list_head super_blocks;

struct super_block *alloc_super(struct file_system_type *type, int flags,
				struct user_namespace *user_ns);
struct super_block *sget_fc(struct fs_context *fc, int (*test)(struct super_block *, struct fs_context *),
			    int (*set)(struct super_block *, struct fs_context *));
struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
			 int (*set)(struct super_block *, void *), int flags, void *data);
struct super_block *sget_dev(struct fs_context *fc, dev_t dev);
int set_anon_super(struct super_block *s, void *data);
int set_anon_super_fc(struct super_block *s, struct fs_context *fc);
int get_anon_bdev(dev_t *p);
void free_anon_bdev(dev_t dev);
int test_keyed_super(struct super_block *sb, struct fs_context *fc);
int test_single_super(struct super_block *s, struct fs_context *fc);
int test_bdev_super(struct super_block *s, void *data);
int set_bdev_super(struct super_block *s, void *data);

void deactivate_super(struct super_block *sb);
void deactivate_locked_super(struct super_block *sb);
void put_super(struct super_block *sb);
void __put_super(struct super_block *sb);
bool super_trylock_shared(struct super_block *sb);
struct super_block *user_get_super(dev_t dev, bool excl);
void drop_super(struct super_block *sb);
void drop_super_exclusive(struct super_block *sb);
void iterate_supers(void (*f)(struct super_block *, void *), void *arg);
void iterate_supers_type(struct file_system_type *type, void (*f)(struct super_block *, void *),
			 void *arg);
void __iterate_supers(void (*f)(struct super_block *));

void generic_shutdown_super(struct super_block *sb);
void kill_anon_super(struct super_block *sb);
void kill_litter_super(struct super_block *sb);
void kill_block_super(struct super_block *sb);

// Building trees (see fs_context.h for the context forms).
struct dentry *mount_nodev(struct file_system_type *type, int flags, void *data,
			   int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_single(struct file_system_type *type, int flags, void *data,
			    int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_bdev(struct file_system_type *type, int flags, const char *dev_name,
			  void *data, int (*fill_super)(struct super_block *, void *, int));
void retire_super(struct super_block *sb);
int super_setup_bdi(struct super_block *sb);
__printf(2, 3) int super_setup_bdi_name(struct super_block *sb, const char *fmt, ...);
int sb_init_dio_done_wq(struct super_block *sb);
__END_DECLS
