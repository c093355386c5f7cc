// Advisory file locks: POSIX record locks, open-file-description locks, whole-file locks and
// leases, the per-inode lists they live on, the fcntl and flock entries, and the listing.
#pragma once
#include <orvex/fs.h>
#include <orvex/list.h>
#include <orvex/spinlock_types.h>
#include <orvex/wait.h>

struct seq_file;
struct files_struct;
struct fasync_struct;
struct pid_namespace;
struct notifier_block;

// Lock types.
constexpr unsigned char F_RDLCK = 0;
constexpr unsigned char F_WRLCK = 1;
constexpr unsigned char F_UNLCK = 2;

// flock operations.
constexpr int LOCK_SH = 1;
constexpr int LOCK_EX = 2;
constexpr int LOCK_NB = 4;
constexpr int LOCK_UN = 8;
constexpr int LOCK_MAND = 32;

constexpr loff_t OFFSET_MAX = 0x7fffffffffffffffLL;

// flc_flags.
constexpr unsigned int FL_POSIX = 0x1;
constexpr unsigned int FL_FLOCK = 0x2;
constexpr unsigned int FL_DELEG = 0x4;
constexpr unsigned int FL_ACCESS = 0x8;
constexpr unsigned int FL_EXISTS = 0x10;
constexpr unsigned int FL_LEASE = 0x20;
constexpr unsigned int FL_CLOSE = 0x40;
constexpr unsigned int FL_SLEEP = 0x80;
constexpr unsigned int FL_DOWNGRADE_PENDING = 0x100;
constexpr unsigned int FL_UNLOCK_PENDING = 0x200;
constexpr unsigned int FL_OFDLCK = 0x400;
constexpr unsigned int FL_LAYOUT = 0x800;

// The request was queued: wait, then try again.
constexpr int FILE_LOCK_DEFERRED = 1;

// The user record of the fcntl lock commands.
struct flock {
	short l_type;
	short l_whence;
	loff_t l_start;
	loff_t l_len;
	int l_pid;
};
static_assert(sizeof(struct flock) == 32 && __builtin_offsetof(struct flock, l_start) == 8 &&
	      __builtin_offsetof(struct flock, l_pid) == 24);

// What locks and leases share.
struct file_lock_core {
	struct file_lock_core *flc_blocker;
	struct list_head flc_list;
	struct hlist_node flc_link;
	struct list_head flc_blocked_requests;
	struct list_head flc_blocked_member;
	fl_owner_t flc_owner;
	unsigned int flc_flags;
	unsigned char flc_type;
	pid_t flc_pid;
	int flc_link_cpu;
	wait_queue_head_t flc_wait;
	struct file *flc_file;
};

struct file_lock;
struct file_lock_operations {
	void (*fl_copy_lock)(struct file_lock *dst, struct file_lock *src);
	void (*fl_release_private)(struct file_lock *fl);
};

struct lock_manager_operations {
	void *lm_mod_owner;
	fl_owner_t (*lm_get_owner)(fl_owner_t owner);
	void (*lm_put_owner)(fl_owner_t owner);
	void (*lm_notify)(struct file_lock *fl);
	int (*lm_grant)(struct file_lock *fl, int result);
	bool (*lm_lock_expirable)(struct file_lock *cfl);
	void (*lm_expire_lock)(void);
};

struct file_lock {
	struct file_lock_core c;
	loff_t fl_start;
	loff_t fl_end; // inclusive; OFFSET_MAX means to the end of the file
	const struct file_lock_operations *fl_ops;
	const struct lock_manager_operations *fl_lmops;
	union {
		void *nfs_fl;
		unsigned long pad[4];
	} fl_u;
};

struct file_lease;
struct lease_manager_operations {
	bool (*lm_break)(struct file_lease *fl);
	int (*lm_change)(struct file_lease *fl, int type, struct list_head *dispose);
	void (*lm_setup)(struct file_lease *fl, void **priv);
	bool (*lm_breaker_owns_lease)(struct file_lease *fl);
};

struct file_lease {
	struct file_lock_core c;
	struct fasync_struct *fl_fasync;
	unsigned long fl_break_time;
	unsigned long fl_downgrade_time;
	const struct lease_manager_operations *fl_lmops;
};

// An inode's locks; made on first need and kept in i_flctx.
struct file_lock_context {
	spinlock_t flc_lock;
	struct list_head flc_flock;
	struct list_head flc_posix; // sorted by owner, then start
	struct list_head flc_lease;
};

// The private data of an open /proc/locks.
struct locks_iterator {
	int li_cpu;
	loff_t li_pos;
};
static_assert(sizeof(struct locks_iterator) == 16);

__BEGIN_DECLS
extern int leases_enable;
extern int lease_break_time;

struct file_lock *locks_alloc_lock(void);
void locks_init_lock(struct file_lock *fl);
void locks_copy_lock(struct file_lock *new_, struct file_lock *fl);
void locks_copy_conflock(struct file_lock *new_, struct file_lock *fl);
void locks_release_private(struct file_lock *fl);
void locks_free_lock(struct file_lock *fl);
void locks_dispose_list(struct list_head *dispose);
void posix_test_lock(struct file *filp, struct file_lock *fl);
int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock);
int vfs_test_lock(struct file *filp, struct file_lock *fl);
int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf);
int vfs_cancel_lock(struct file *filp, struct file_lock *fl);
int locks_lock_inode_wait(struct inode *inode, struct file_lock *fl);
int locks_delete_block(struct file_lock_core *waiter);
bool locks_owner_has_blockers(struct file_lock_context *flctx, fl_owner_t owner);
bool vfs_inode_has_locks(struct inode *inode);
int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *flock);
int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *flock);
void locks_remove_posix(struct file *filp, fl_owner_t owner);
void locks_remove_file(struct file *filp);
void locks_free_lock_context(struct inode *inode);
pid_t locks_translate_pid(struct file_lock_core *fl, struct pid_namespace *ns);

struct file_lease *locks_alloc_lease(void);
void locks_init_lease(struct file_lease *fl);
void locks_free_lease(struct file_lease *fl);
int generic_setlease(struct file *filp, int arg, struct file_lease **flp, void **priv);
int kernel_setlease(struct file *filp, int arg, struct file_lease **lease, void **priv);
int vfs_setlease(struct file *filp, int arg, struct file_lease **lease, void **priv);
int lease_modify(struct file_lease *fl, int arg, struct list_head *dispose);
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
void lease_get_mtime(struct inode *inode, struct timespec64 *time);
int fcntl_getlease(struct file *filp);
int fcntl_setlease(unsigned int fd, struct file *filp, int arg);
int lease_register_notifier(struct notifier_block *nb);
void lease_unregister_notifier(struct notifier_block *nb);

// Listing.
extern const struct seq_operations locks_seq_operations;
void lock_get_status(struct seq_file *f, struct file_lock_core *flc, loff_t id, const char *pfx,
		     int repeat);
void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files);
__END_DECLS

// Whether an open must break a lease first: the lockless test openers make.
static inline int break_lease(struct inode *inode, unsigned int mode)
{
	auto *ctx = (struct file_lock_context *)__atomic_load_n(&inode->i_flctx, __ATOMIC_ACQUIRE);
	if (ctx && !list_empty_careful(&ctx->flc_lease))
		return __break_lease(inode, mode, FL_LEASE);
	return 0;
}

// Breaks the delegations on the inode that conflict with mode; 0 or an error (-EWOULDBLOCK
// when mode has O_NONBLOCK and the holders were asked to give them back).
static inline int break_deleg(struct inode *inode, unsigned int mode)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	auto *ctx = (struct file_lock_context *)__atomic_load_n(&inode->i_flctx, __ATOMIC_ACQUIRE);
	if (ctx && !list_empty_careful(&ctx->flc_lease))
		return __break_lease(inode, mode, FL_DELEG);
	return 0;
}

// For a change of the inode under locks: breaks its write delegations without waiting. When
// the break must be waited for, the inode comes back through delegated_inode with a
// reference, for break_deleg_wait once the locks are dropped.
static inline int try_break_deleg(struct inode *inode, struct inode **delegated_inode)
{
	int ret = break_deleg(inode, O_WRONLY | O_NONBLOCK);
	if (ret == -EWOULDBLOCK && delegated_inode) {
		*delegated_inode = inode;
		ihold(inode);
	}
	return ret;
}

// Waits until the delegations of *delegated_inode are given back and drops the reference;
// 0 when the change may be tried again, else the error.
static inline int break_deleg_wait(struct inode **delegated_inode)
{
	int ret = break_deleg(*delegated_inode, O_WRONLY);
	iput(*delegated_inode);
	*delegated_inode = nullptr;
	return ret;
}
