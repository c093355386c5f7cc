// Filesystem types, superblocks and open files: the objects every filesystem shares.
#pragma once
#include <orvex/dcache.h>
#include <orvex/path.h>
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/rbtree.h>
#include <orvex/rwsem.h>
#include <orvex/spinlock_types.h>
#include <orvex/uidgid_types.h>
#include <orvex/rcupdate.h>
#include <orvex/list_lru.h>
#include <orvex/ktime.h>
#include <orvex/gfp.h>
#include <orvex/xarray.h>
#include <orvex/errseq.h>
#include <orvex/llist.h>
#include <orvex/percpu_rwsem.h>
#include <orvex/workqueue.h>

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

// The readahead window of an open file, in pages.
struct file_ra_state {
	unsigned long start;	 // first page of the current window
	unsigned int size;	 // pages in the window
	unsigned int async_size; // trailing pages: reaching the first starts the next window
	unsigned int ra_pages;	 // the largest window
	unsigned int mmap_miss;
	loff_t prev_pos; // end of the last read, -1 for none
};

// ---- Open files ----

struct llist_node;
struct fown_struct;
struct hlist_head;
struct poll_table_struct;
struct vm_area_struct;
struct file_lock;
struct file_lease;
struct dir_context;
struct pipe_inode_info;
struct io_uring_cmd;
struct io_comp_batch;
struct iov_iter;
struct kiocb;

typedef unsigned int fmode_t;
typedef unsigned int fop_flags_t;
typedef unsigned int __poll_t;
typedef void *fl_owner_t;

// f_mode bits.
constexpr fmode_t FMODE_READ = 0x1;
constexpr fmode_t FMODE_WRITE = 0x2;
constexpr fmode_t FMODE_LSEEK = 0x4;
constexpr fmode_t FMODE_PREAD = 0x8;
constexpr fmode_t FMODE_PWRITE = 0x10;
constexpr fmode_t FMODE_CAN_ATOMIC_WRITE = 0x80;
constexpr fmode_t FMODE_NOCMTIME = 0x800;
constexpr fmode_t FMODE_RANDOM = 0x1000;
constexpr fmode_t FMODE_PATH = 0x4000;
constexpr fmode_t FMODE_ATOMIC_POS = 0x8000;
constexpr fmode_t FMODE_WRITER = 0x10000;
constexpr fmode_t FMODE_CAN_READ = 0x20000;
constexpr fmode_t FMODE_CAN_WRITE = 0x40000;
constexpr fmode_t FMODE_OPENED = 0x80000;
constexpr fmode_t FMODE_CREATED = 0x100000;
constexpr fmode_t FMODE_STREAM = 0x200000;
constexpr fmode_t FMODE_CAN_ODIRECT = 0x400000;
constexpr fmode_t FMODE_NOREUSE = 0x800000;
constexpr fmode_t FMODE_BACKING = 0x2000000;
constexpr fmode_t FMODE_NONOTIFY = 0x4000000;
constexpr fmode_t FMODE_NOWAIT = 0x8000000;
constexpr fmode_t FMODE_NEED_UNMOUNT = 0x10000000;
constexpr fmode_t FMODE_NOACCOUNT = 0x20000000;

// Seek origins.
constexpr int SEEK_SET = 0;
constexpr int SEEK_CUR = 1;
constexpr int SEEK_END = 2;
constexpr int SEEK_DATA = 3;
constexpr int SEEK_HOLE = 4;

// Open flags as system calls pass them.
constexpr unsigned int O_ACCMODE = 0x3;
constexpr unsigned int O_RDONLY = 0x0;
constexpr unsigned int O_WRONLY = 0x1;
constexpr unsigned int O_RDWR = 0x2;
constexpr unsigned int O_CREAT = 0x40;
constexpr unsigned int O_EXCL = 0x80;
constexpr unsigned int O_NOCTTY = 0x100;
constexpr unsigned int O_TRUNC = 0x200;
constexpr unsigned int O_APPEND = 0x400;
constexpr unsigned int O_NONBLOCK = 0x800;
constexpr unsigned int O_DSYNC = 0x1000;
constexpr unsigned int FASYNC = 0x2000;
constexpr unsigned int O_DIRECT = 0x4000;
constexpr unsigned int O_LARGEFILE = 0x8000;
constexpr unsigned int O_DIRECTORY = 0x10000;
constexpr unsigned int O_NOFOLLOW = 0x20000;
constexpr unsigned int O_NOATIME = 0x40000;
constexpr unsigned int O_CLOEXEC = 0x80000;
constexpr unsigned int __O_SYNC = 0x100000;
constexpr unsigned int O_SYNC = __O_SYNC | O_DSYNC;
constexpr unsigned int O_PATH = 0x200000;
constexpr unsigned int __O_TMPFILE = 0x400000;
constexpr unsigned int O_TMPFILE = __O_TMPFILE | O_DIRECTORY;
static_assert(O_SYNC == 0x101000 && O_TMPFILE == 0x410000);

// fop_flags: offsets are unsigned (negative positions are valid); buffered writes may be
// asynchronous.
constexpr fop_flags_t FOP_BUFFER_WASYNC = 0x2;
constexpr fop_flags_t FOP_UNSIGNED_OFFSET = 0x20;

// An open file: what an open, a pipe, a socket or the kernel itself made, shared through
// its count by descriptors and kernel users.
struct file {
	atomic_long_t f_count; // 1 at allocation; released at 0
	spinlock_t f_lock;     // changes of f_flags after open
	fmode_t f_mode;
	const struct file_operations *f_op;
	struct address_space *f_mapping;
	void *private_data;
	struct inode *f_inode;
	unsigned int f_flags;
	unsigned int f_iocb_flags;
	const struct cred *f_cred;
	struct path f_path;
	union {
		struct mutex f_pos_lock; // position updates of shared regular files and directories
		u64 f_pipe;
	};
	loff_t f_pos;
	void *f_security;
	struct fown_struct *f_owner;
	errseq_t f_wb_err;
	errseq_t f_sb_err;
	struct hlist_head *f_ep;
	// The release link once the count is 0, the readahead state while the file is open,
	// the allocator's free pointer while the object is free.
	union {
		struct rcu_head f_task_work;
		struct llist_node f_llist;
		struct file_ra_state f_ra;
		void *f_freeptr;
	};
};
static_assert(sizeof(struct file) == 184);
static_assert(__builtin_offsetof(struct file, f_path) == 64 &&
	      __builtin_offsetof(struct file, f_pos) == 112 &&
	      __builtin_offsetof(struct file, f_ra) == 152);

// The operations of an open file; an empty slot means what the caller says.
struct file_operations {
	struct module *owner;
	fop_flags_t fop_flags;
	loff_t (*llseek)(struct file *file, loff_t offset, int whence);
	ssize_t (*read)(struct file *file, char *buf, size_t count, loff_t *pos);
	ssize_t (*write)(struct file *file, const char *buf, size_t count, loff_t *pos);
	ssize_t (*read_iter)(struct kiocb *iocb, struct iov_iter *iter);
	ssize_t (*write_iter)(struct kiocb *iocb, struct iov_iter *iter);
	int (*iopoll)(struct kiocb *iocb, struct io_comp_batch *batch, unsigned int flags);
	int (*iterate_shared)(struct file *file, struct dir_context *ctx);
	__poll_t (*poll)(struct file *file, struct poll_table_struct *pt);
	long (*unlocked_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	int (*mmap)(struct file *file, struct vm_area_struct *vma);
	int (*open)(struct inode *inode, struct file *file);
	int (*flush)(struct file *file, fl_owner_t id);
	int (*release)(struct inode *inode, struct file *file);
	int (*fsync)(struct file *file, loff_t start, loff_t end, int datasync);
	int (*fasync)(int fd, struct file *file, int on);
	int (*lock)(struct file *file, int cmd, struct file_lock *fl);
	unsigned long (*get_unmapped_area)(struct file *file, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags);
	int (*check_flags)(int flags);
	int (*flock)(struct file *file, int cmd, struct file_lock *fl);
	ssize_t (*splice_write)(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
				size_t len, unsigned int flags);
	ssize_t (*splice_read)(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
			       size_t len, unsigned int flags);
	void (*splice_eof)(struct file *file);
	int (*setlease)(struct file *file, int arg, struct file_lease **lease, void **priv);
	long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len);
	void (*show_fdinfo)(struct seq_file *m, struct file *file);
	ssize_t (*copy_file_range)(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out,
				   size_t len, unsigned int flags);
	loff_t (*remap_file_range)(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out,
				   loff_t len, unsigned int remap_flags);
	int (*fadvise)(struct file *file, loff_t offset, loff_t len, int advice);
	int (*uring_cmd)(struct io_uring_cmd *cmd, unsigned int issue_flags);
	int (*uring_cmd_iopoll)(struct io_uring_cmd *cmd, struct io_comp_batch *batch,
				unsigned int poll_flags);
};

// One I/O request on a file, built on the caller's stack for a synchronous call.
struct wait_page_queue;
struct kiocb {
	struct file *ki_filp;
	loff_t ki_pos; // where the transfer starts; advanced by what was transferred
	void (*ki_complete)(struct kiocb *iocb, long ret); // null for a synchronous request
	void *private_;
	int ki_flags;
	u16 ki_ioprio;
	union {
		struct wait_page_queue *ki_waitq; // asynchronous buffered reads
		ssize_t (*dio_complete)(void *data);
	};
};
static_assert(sizeof(struct kiocb) == 48 && __builtin_offsetof(struct kiocb, ki_flags) == 32);

// ki_flags.
constexpr int KIOCB_HIPRI = 0x1;
constexpr int KIOCB_DSYNC = 0x2;
constexpr int KIOCB_SYNC = 0x4;
constexpr int KIOCB_NOWAIT = 0x8;
constexpr int KIOCB_APPEND = 0x10;
constexpr int KIOCB_ATOMIC = 0x40;
constexpr int KIOCB_DIRECT = 0x20000;
constexpr int KIOCB_WAITQ = 0x80000;
constexpr int KIOCB_NOIO = 0x100000;

__BEGIN_DECLS
// The calling task's I/O priority: its I/O context's when that names a class, else the
// default of its scheduling state.
u16 get_current_ioprio(void);
__END_DECLS

static inline void init_sync_kiocb(struct kiocb *kiocb, struct file *filp)
{
	*kiocb = {};
	kiocb->ki_filp = filp;
	kiocb->ki_flags = (int)filp->f_iocb_flags;
	kiocb->ki_ioprio = get_current_ioprio();
}

// Directory reading: the filesystem calls actor once per entry, which says whether to go on;
// pos is the directory position, advanced past each entry delivered.
typedef bool (*filldir_t)(struct dir_context *ctx, const char *name, int namelen, loff_t offset,
			  u64 ino, unsigned int d_type);
struct dir_context {
	filldir_t actor;
	loff_t pos;
};

// Directory-entry types.
constexpr unsigned int DT_UNKNOWN = 0;
constexpr unsigned int DT_FIFO = 1;
constexpr unsigned int DT_CHR = 2;
constexpr unsigned int DT_DIR = 4;
constexpr unsigned int DT_BLK = 6;
constexpr unsigned int DT_REG = 8;
constexpr unsigned int DT_LNK = 10;
constexpr unsigned int DT_SOCK = 12;
constexpr unsigned int DT_WHT = 14;

// The compact file-type codes of directory entries.
constexpr unsigned int FT_UNKNOWN = 0;
constexpr unsigned int FT_REG_FILE = 1;
constexpr unsigned int FT_DIR = 2;
constexpr unsigned int FT_CHRDEV = 3;
constexpr unsigned int FT_BLKDEV = 4;
constexpr unsigned int FT_FIFO = 5;
constexpr unsigned int FT_SOCK = 6;
constexpr unsigned int FT_SYMLINK = 7;
constexpr unsigned int FT_MAX = 8;

__BEGIN_DECLS
// The file-type code of a mode; 0 for type bits that name no type.
unsigned char fs_umode_to_ftype(unsigned short mode);
// The entry type of a file-type code; 0 above the last code.
unsigned char fs_ftype_to_dtype(unsigned int filetype);
// The entry type of a mode; 0 for type bits that name no type.
unsigned char fs_umode_to_dtype(unsigned short mode);
__END_DECLS

static inline bool dir_emit(struct dir_context *ctx, const char *name, int namelen, u64 ino,
			    unsigned int type)
{
	return ctx->actor(ctx, name, namelen, ctx->pos, ino, type);
}

// A name copied from user space or made from a kernel string.
struct filename {
	const char *name;
	const char *uptr;
	atomic_t refcnt;
	void *aname;
	const char iname[];
};

constexpr unsigned int LOOKUP_ALLOW_EMPTY = 0x4000;
constexpr int AT_EMPTY_PATH = 0x1000;
constexpr unsigned int EMBEDDED_NAME_MAX = 4096 - 32;
static_assert(EMBEDDED_NAME_MAX == 4064);

__BEGIN_DECLS
struct filename *getname(const char *filename);
struct filename *getname_flags(const char *filename, int flags);
struct filename *getname_uflags(const char *filename, int uflags);
struct filename *getname_kernel(const char *filename);
void putname(struct filename *name);
__END_DECLS

// ---- Inodes ----

struct address_space;
struct file_operations;
struct posix_acl;
struct delayed_call;
struct iattr;
struct kstat;
struct mnt_idmap;
struct kiocb;

// i_opflags.
constexpr unsigned short IOP_FASTPERM = 0x1;
constexpr unsigned short IOP_LOOKUP = 0x2;
constexpr unsigned short IOP_NOFOLLOW = 0x4;
constexpr unsigned short IOP_XATTR = 0x8;
constexpr unsigned short IOP_DEFAULT_READLINK = 0x10;

// i_state.
constexpr unsigned int I_NEW = 0x1;
constexpr unsigned int I_SYNC = 0x2;
constexpr unsigned int I_LRU_ISOLATING = 0x4;
constexpr unsigned int I_DIRTY_SYNC = 0x8;
constexpr unsigned int I_DIRTY_DATASYNC = 0x10;
constexpr unsigned int I_DIRTY_PAGES = 0x20;
constexpr unsigned int I_WILL_FREE = 0x40;
constexpr unsigned int I_FREEING = 0x80;
constexpr unsigned int I_CLEAR = 0x100;
constexpr unsigned int I_REFERENCED = 0x200;
constexpr unsigned int I_LINKABLE = 0x400;
constexpr unsigned int I_DIRTY_TIME = 0x800;
constexpr unsigned int I_WB_SWITCH = 0x1000;
constexpr unsigned int I_CREATING = 0x4000;
constexpr unsigned int I_DONTCACHE = 0x8000;
constexpr unsigned int I_SYNC_QUEUED = 0x10000;
constexpr unsigned int I_DIRTY_INODE = I_DIRTY_SYNC | I_DIRTY_DATASYNC;
constexpr unsigned int I_DIRTY = I_DIRTY_INODE | I_DIRTY_PAGES;
constexpr unsigned int I_DIRTY_ALL = I_DIRTY | I_DIRTY_TIME;
static_assert(I_DIRTY_ALL == 0x838);
constexpr int __I_NEW = 0;

// i_flags.
constexpr unsigned int S_SYNC = 0x1;
constexpr unsigned int S_NOATIME = 0x2;
constexpr unsigned int S_APPEND = 0x4;
constexpr unsigned int S_IMMUTABLE = 0x8;
constexpr unsigned int S_DEAD = 0x10;
constexpr unsigned int S_DIRSYNC = 0x40;
constexpr unsigned int S_NOCMTIME = 0x80;
constexpr unsigned int S_SWAPFILE = 0x100;
constexpr unsigned int S_PRIVATE = 0x200;
constexpr unsigned int S_AUTOMOUNT = 0x800;
constexpr unsigned int S_NOSEC = 0x1000;
constexpr unsigned int S_DAX = 0x2000;
constexpr unsigned int S_KERNEL_FILE = 0x20000;

// Which times update_time is asked to change.
constexpr int S_ATIME = 1;
constexpr int S_MTIME = 2;
constexpr int S_CTIME = 4;
constexpr int S_VERSION = 8;

// File types and mode bits.
constexpr umode_t S_IFMT = 0170000;
constexpr umode_t S_IFSOCK = 0140000;
constexpr umode_t S_IFLNK = 0120000;
constexpr umode_t S_IFREG = 0100000;
constexpr umode_t S_IFBLK = 0060000;
constexpr umode_t S_IFDIR = 0040000;
constexpr umode_t S_IFCHR = 0020000;
constexpr umode_t S_IFIFO = 0010000;
constexpr umode_t S_ISUID = 04000;
constexpr umode_t S_ISGID = 02000;
constexpr umode_t S_ISVTX = 01000;
// The longest path name, its NUL included.
constexpr int PATH_MAX = 4096;

constexpr umode_t S_IRWXU = 00700;
constexpr umode_t S_IRUSR = 00400;
constexpr umode_t S_IWUSR = 00200;
constexpr umode_t S_IXUSR = 00100;
constexpr umode_t S_IXGRP = 00010;
constexpr umode_t S_IRUGO = 0444;
constexpr umode_t S_IWUGO = 0222;
constexpr umode_t S_IXUGO = 0111;
constexpr umode_t S_IRWXUGO = 0777;
constexpr umode_t S_IALLUGO = 07777;
static inline bool S_ISDIR(umode_t m) { return (m & S_IFMT) == S_IFDIR; }
static inline bool S_ISREG(umode_t m) { return (m & S_IFMT) == S_IFREG; }
static inline bool S_ISCHR(umode_t m) { return (m & S_IFMT) == S_IFCHR; }
static inline bool S_ISBLK(umode_t m) { return (m & S_IFMT) == S_IFBLK; }
static inline bool S_ISFIFO(umode_t m) { return (m & S_IFMT) == S_IFIFO; }
static inline bool S_ISSOCK(umode_t m) { return (m & S_IFMT) == S_IFSOCK; }
static inline bool S_ISLNK(umode_t m) { return (m & S_IFMT) == S_IFLNK; }

struct inode_operations {
	struct dentry *(*lookup)(struct inode *dir, struct dentry *dentry, unsigned int flags);
	const char *(*get_link)(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
	int (*permission)(struct mnt_idmap *idmap, struct inode *inode, int mask);
	struct posix_acl *(*get_inode_acl)(struct inode *inode, int type, bool rcu);
	int (*readlink)(struct dentry *dentry, char *buf, int len);
	int (*create)(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
		      umode_t mode, bool excl);
	int (*link)(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
	int (*unlink)(struct inode *dir, struct dentry *dentry);
	int (*symlink)(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
		       const char *target);
	int (*mkdir)(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode);
	int (*rmdir)(struct inode *dir, struct dentry *dentry);
	int (*mknod)(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
		     umode_t mode, dev_t dev);
	int (*rename)(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
		      struct inode *new_dir, struct dentry *new_dentry, unsigned int flags);
	int (*setattr)(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
	int (*getattr)(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
		       u32 request_mask, unsigned int query_flags);
	ssize_t (*listxattr)(struct dentry *dentry, char *list, size_t size);
	int (*fiemap)(struct inode *inode, void *fieinfo, u64 start, u64 len);
	int (*update_time)(struct inode *inode, int flags);
	int (*atomic_open)(struct inode *dir, struct dentry *dentry, struct file *file,
			   unsigned int open_flag, umode_t create_mode);
	int (*tmpfile)(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode);
	struct posix_acl *(*get_acl)(struct mnt_idmap *idmap, struct dentry *dentry, int type);
	int (*set_acl)(struct mnt_idmap *idmap, struct dentry *dentry, struct posix_acl *acl, int type);
	int (*fileattr_set)(struct mnt_idmap *idmap, struct dentry *dentry, void *fa);
	int (*fileattr_get)(struct dentry *dentry, void *fa);
	void *(*get_offset_ctx)(struct inode *inode);
};

#define ACL_NOT_CACHED ((struct posix_acl *)(~0UL))

struct inode {
	umode_t i_mode;
	unsigned short i_opflags;
	kuid_t i_uid;
	kgid_t i_gid;
	unsigned int i_flags;
	struct posix_acl *i_acl;
	struct posix_acl *i_default_acl;
	const struct inode_operations *i_op;
	struct super_block *i_sb;
	struct address_space *i_mapping;
	void *i_security;
	unsigned long i_ino;
	union {
		const unsigned int i_nlink;
		unsigned int __i_nlink;
	};
	dev_t i_rdev;
	loff_t i_size;
	s64 i_atime_sec;
	s64 i_mtime_sec;
	s64 i_ctime_sec;
	u32 i_atime_nsec;
	u32 i_mtime_nsec;
	u32 i_ctime_nsec;
	u32 i_generation;
	spinlock_t i_lock;
	unsigned short i_bytes;
	u8 i_blkbits;
	u8 i_write_hint;
	u64 i_blocks;
	unsigned long i_state; // a word, so that the bit waits can key on it
	struct rw_semaphore i_rwsem;
	unsigned long dirtied_when;
	unsigned long dirtied_time_when;
	struct hlist_node i_hash;
	struct list_head i_io_list;
	void *i_wb;
	int i_wb_frn_winner;
	u16 i_wb_frn_avg_time;
	u16 i_wb_frn_history;
	struct list_head i_lru;
	struct list_head i_sb_list;
	struct list_head i_wb_list;
	union {
		struct hlist_head i_dentry;
		struct rcu_head i_rcu;
	};
	atomic64_t i_version;
	atomic64_t i_sequence;
	atomic_t i_count;
	atomic_t i_dio_count;
	atomic_t i_writecount;
	atomic_t i_readcount;
	union {
		const struct file_operations *i_fop;
		void (*free_inode)(struct inode *);
	};
	void *i_flctx;
	struct list_head i_devices;
	union {
		void *i_pipe;
		void *i_cdev;
		char *i_link;
		unsigned int i_dir_seq;
	};
	u32 i_fsnotify_mask;
	void *i_fsnotify_marks;
	void *i_private;
};

struct inodes_stat_t {
	long nr_inodes;
	long nr_unused;
	long dummy[5];
};

static inline struct timespec64 inode_get_atime(const struct inode *i)
{
	return { i->i_atime_sec, (long)i->i_atime_nsec };
}
static inline struct timespec64 inode_get_mtime(const struct inode *i)
{
	return { i->i_mtime_sec, (long)i->i_mtime_nsec };
}
static inline struct timespec64 inode_get_ctime(const struct inode *i)
{
	return { i->i_ctime_sec, (long)i->i_ctime_nsec };
}
static inline struct timespec64 inode_set_atime_to_ts(struct inode *i, struct timespec64 ts)
{
	i->i_atime_sec = ts.tv_sec;
	i->i_atime_nsec = (u32)ts.tv_nsec;
	return ts;
}
static inline struct timespec64 inode_set_mtime_to_ts(struct inode *i, struct timespec64 ts)
{
	i->i_mtime_sec = ts.tv_sec;
	i->i_mtime_nsec = (u32)ts.tv_nsec;
	return ts;
}
static inline struct timespec64 inode_set_ctime_to_ts(struct inode *i, struct timespec64 ts)
{
	i->i_ctime_sec = ts.tv_sec;
	i->i_ctime_nsec = (u32)ts.tv_nsec;
	return ts;
}
static inline bool inode_unhashed(const struct inode *i) { return hlist_unhashed(&i->i_hash); }

__BEGIN_DECLS
extern struct inodes_stat_t inodes_stat;
extern const struct inode_operations empty_iops;
extern const struct file_operations no_open_fops;

int inode_init_always_gfp(struct super_block *sb, struct inode *inode, gfp_t gfp);
void inode_init_once(struct inode *inode);
struct inode *new_inode(struct super_block *sb);
struct inode *new_inode_pseudo(struct super_block *sb);
void inode_sb_list_add(struct inode *inode);
struct inode *iget_locked(struct super_block *sb, unsigned long ino);
struct inode *iget5_locked(struct super_block *sb, unsigned long hashval,
			   int (*test)(struct inode *, void *), int (*set)(struct inode *, void *),
			   void *data);
struct inode *inode_insert5(struct inode *inode, unsigned long hashval,
			    int (*test)(struct inode *, void *), int (*set)(struct inode *, void *),
			    void *data);
struct inode *ilookup(struct super_block *sb, unsigned long ino);
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
			      int (*test)(struct inode *, void *), void *data);
struct inode *ilookup5(struct super_block *sb, unsigned long hashval,
		       int (*test)(struct inode *, void *), void *data);
struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
				int (*match)(struct inode *, unsigned long, void *), void *data);
struct inode *iget5_locked_rcu(struct super_block *sb, unsigned long hashval,
			       int (*test)(struct inode *, void *), int (*set)(struct inode *, void *),
			       void *data);
struct inode *find_inode_rcu(struct super_block *sb, unsigned long hashval,
			     int (*test)(struct inode *, void *), void *data);
struct inode *find_inode_by_ino_rcu(struct super_block *sb, unsigned long ino);
void dump_mapping(const struct address_space *mapping);
int insert_inode_locked(struct inode *inode);
int insert_inode_locked4(struct inode *inode, unsigned long hashval,
			 int (*test)(struct inode *, void *), void *data);
void __insert_inode_hash(struct inode *inode, unsigned long hashval);
void __remove_inode_hash(struct inode *inode);
static inline void insert_inode_hash(struct inode *inode) { __insert_inode_hash(inode, inode->i_ino); }
static inline void remove_inode_hash(struct inode *inode)
{
	if (!inode_unhashed(inode))
		__remove_inode_hash(inode);
}
void unlock_new_inode(struct inode *inode);
void discard_new_inode(struct inode *inode);
struct inode *igrab(struct inode *inode);
void ihold(struct inode *inode);
void iput(struct inode *inode);
// Bad inodes: every operation of an inode that could not be read fails with -EIO.
extern const struct inode_operations bad_inode_ops;
extern const struct file_operations bad_file_ops;
void make_bad_inode(struct inode *inode);
bool is_bad_inode(struct inode *inode);
void iget_failed(struct inode *inode);
unsigned long iunique(struct super_block *sb, unsigned long max_reserved);
unsigned int get_next_ino(void);
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);
void set_nlink(struct inode *inode, unsigned int nlink);
void clear_nlink(struct inode *inode);
void drop_nlink(struct inode *inode);
void inc_nlink(struct inode *inode);
void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask);
bool inode_needs_sync(struct inode *inode);
int generic_delete_inode(struct inode *inode);
void inode_add_lru(struct inode *inode);
void clear_inode(struct inode *inode);
void evict_inodes(struct super_block *sb);
void invalidate_inodes(struct super_block *sb);
long prune_icache_sb(struct super_block *sb, struct shrink_control *sc);
long get_nr_dirty_inodes(void);
int proc_nr_inodes(char *buf, size_t len, bool all);
int drop_caches_sysctl_handler(int value, bool write);
extern int sysctl_drop_caches;

struct timespec64 timestamp_truncate(struct timespec64 t, struct inode *inode);
struct timespec64 current_time(struct inode *inode);
struct timespec64 inode_set_ctime_current(struct inode *inode);
int inode_update_timestamps(struct inode *inode, int flags);
int generic_update_time(struct inode *inode, int flags);
int inode_update_time(struct inode *inode, int flags);
// Sets the modification and change times of the file's inode to now; 0 or an error.
int file_update_time(struct file *file);
void inode_init_owner(struct mnt_idmap *idmap, struct inode *inode, const struct inode *dir,
		      umode_t mode);
umode_t mode_strip_sgid(struct mnt_idmap *idmap, const struct inode *dir, umode_t mode);
bool in_group_or_capable(struct mnt_idmap *idmap, const struct inode *inode, kgid_t gid);
bool inode_owner_or_capable(struct mnt_idmap *idmap, const struct inode *inode);
int file_remove_privs_flags(struct file *file, int flags);
int file_remove_privs(struct file *file);
int dentry_needs_remove_privs(struct mnt_idmap *idmap, struct dentry *dentry);
__END_DECLS

// ---- Page caches ----

struct folio;
struct readahead_control;

// What a filesystem does for the page cache of its files.
struct address_space_operations {
	int (*read_folio)(struct file *file, struct folio *folio);
	int (*writepages)(struct address_space *mapping, struct writeback_control *wbc);
	bool (*dirty_folio)(struct address_space *mapping, struct folio *folio);
	void (*readahead)(struct readahead_control *rac);
	int (*write_begin)(struct file *file, struct address_space *mapping, loff_t pos,
			   unsigned int len, struct folio **foliop, void **fsdata);
	int (*write_end)(struct file *file, struct address_space *mapping, loff_t pos,
			 unsigned int len, unsigned int copied, struct folio *folio, void *fsdata);
	void (*invalidate_folio)(struct folio *folio, size_t offset, size_t len);
	bool (*release_folio)(struct folio *folio, gfp_t gfp);
	void (*free_folio)(struct folio *folio);
	// Writes a dirty folio out synchronously before it is invalidated.
	int (*launder_folio)(struct folio *folio);
	// Reads or writes at ki_pos straight between the iterator and the file's storage.
	ssize_t (*direct_IO)(struct kiocb *iocb, struct iov_iter *iter);
};

// A file's page cache: the index of its cached folios and what goes with it.
struct address_space {
	struct inode *host;
	struct xarray i_pages; // its lock (the i_pages lock) is taken with interrupts off
	struct rw_semaphore invalidate_lock;
	gfp_t gfp_mask;
	unsigned long nrpages; // pages, not folios
	unsigned long writeback_index;
	const struct address_space_operations *a_ops;
	unsigned long flags; // enum mapping_flags and the folio order range
	errseq_t wb_err;
	spinlock_t i_private_lock;
	struct list_head i_private_list;
	void *i_private_data;
	// The mappings of the file, by page range, and their lock.
	struct rb_root_cached i_mmap;
	struct rw_semaphore i_mmap_rwsem;
};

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
long __do_sys_sysfs(int option, unsigned long arg1, unsigned long arg2);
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
constexpr unsigned long SB_I_NOEXEC = 0x2;
constexpr unsigned long SB_I_NODEV = 0x4;
constexpr unsigned long SB_I_USERNS_VISIBLE = 0x10;
constexpr unsigned long SB_I_STABLE_WRITES = 0x8;
constexpr unsigned long SB_I_SKIP_SYNC = 0x100;
constexpr unsigned long SB_I_PERSB_BDI = 0x200;
constexpr unsigned long SB_I_TS_EXPIRY_WARNED = 0x400;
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
	struct percpu_rw_semaphore rw_sem[SB_FREEZE_LEVELS];
};

// Holders of freeze_super and thaw_super.
enum freeze_holder {
	FREEZE_HOLDER_KERNEL = 1,
	FREEZE_HOLDER_USERSPACE = 2,
	FREEZE_MAY_NEST = 4,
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
	// The final free, which may sleep, runs from a work item after the grace period.
	struct work_struct destroy_work;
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

// Write-freeze protection: a change made from a user request holds level 1 shared, a page
// fault that dirties a page level 2, a filesystem's own transaction level 3.
static inline void __sb_start_write(struct super_block *sb, int level) __no_lock_analysis
{
	percpu_down_read(&sb->s_writers.rw_sem[level - 1]);
}
static inline bool __sb_start_write_trylock(struct super_block *sb, int level) __no_lock_analysis
{
	return percpu_down_read_trylock(&sb->s_writers.rw_sem[level - 1]);
}
static inline void __sb_end_write(struct super_block *sb, int level) __no_lock_analysis
{
	percpu_up_read(&sb->s_writers.rw_sem[level - 1]);
}
static inline void sb_start_write(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_WRITE); }
static inline bool sb_start_write_trylock(struct super_block *sb)
{
	return __sb_start_write_trylock(sb, SB_FREEZE_WRITE);
}
static inline void sb_end_write(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
static inline void sb_start_pagefault(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_PAGEFAULT); }
static inline void sb_end_pagefault(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_PAGEFAULT); }
static inline void sb_start_intwrite(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_FS); }
static inline void sb_end_intwrite(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_FS); }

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

// Freezing (fs/super.cpp): 0 or a negative errno.
int freeze_super(struct super_block *sb, unsigned int who);
int thaw_super(struct super_block *sb, unsigned int who);
void emergency_remount(void);
void emergency_thaw_all(void);

// Syncing (fs/sync.cpp).
int sync_filesystem(struct super_block *sb);
void ksys_sync(void);
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
int vfs_fsync(struct file *file, int datasync);
int sync_file_range(struct file *file, loff_t offset, loff_t nbytes, unsigned int flags);
int ksys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags);
void emergency_sync(void);
int super_setup_bdi(struct super_block *sb);
__printf(2, 3) int super_setup_bdi_name(struct super_block *sb, const char *fmt, ...);
int sb_init_dio_done_wq(struct super_block *sb);
__END_DECLS
