// The path walk and the permission checks as the rest of the filesystem core calls them:
// lookup flags, the walk state, the entry points and the access checks.
#pragma once
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/iattr.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/kdev_t.h>
#include <orvex/security.h>

struct vfsmount;

constexpr int AT_FDCWD = -100;
constexpr int MAXSYMLINKS = 40;

constexpr unsigned int LOOKUP_FOLLOW_TRAILING = 0x1;
constexpr unsigned int LOOKUP_REQUIRE_DIR = 0x2;
constexpr unsigned int LOOKUP_FORCE_AUTOMOUNT = 0x4;
constexpr unsigned int LOOKUP_PARENT_ONLY = 0x10;
constexpr unsigned int LOOKUP_REVALIDATE = 0x20;
constexpr unsigned int LOOKUP_RCU_WALK = 0x40;
constexpr unsigned int LOOKUP_MOUNTS_AT_END = 0x80;
constexpr unsigned int LOOKUP_INTENT_OPEN = 0x100;
constexpr unsigned int LOOKUP_INTENT_CREATE = 0x200;
constexpr unsigned int LOOKUP_INTENT_EXCL = 0x400;
constexpr unsigned int LOOKUP_INTENT_RENAME = 0x800;
constexpr unsigned int LOOKUP_MOUNTS_AT_START = 0x8000;
constexpr unsigned int LOOKUP_DENY_SYMLINKS = 0x10000;
constexpr unsigned int LOOKUP_DENY_MAGICLINKS = 0x20000;
constexpr unsigned int LOOKUP_DENY_XDEV = 0x40000;
constexpr unsigned int LOOKUP_STAY_BENEATH = 0x80000;
constexpr unsigned int LOOKUP_DIRFD_IS_ROOT = 0x100000;
constexpr unsigned int LOOKUP_CACHED_ONLY = 0x200000;
constexpr unsigned int LOOKUP_LINKAT_EMPTY_PATH = 0x400000;
constexpr unsigned int LOOKUP_SCOPED = LOOKUP_STAY_BENEATH | LOOKUP_DIRFD_IS_ROOT;
static_assert(LOOKUP_SCOPED == 0x180000);

enum { LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT };

constexpr unsigned int NDS_ROOT_GIVEN = 0x1;
constexpr unsigned int NDS_ROOT_HELD = 0x2;
constexpr unsigned int NDS_JUMPED = 0x4;

// Access masks.
constexpr int MAY_EXEC = 0x1;
constexpr int MAY_WRITE = 0x2;
constexpr int MAY_READ = 0x4;
constexpr int MAY_APPEND = 0x8;
constexpr int MAY_FOR_ACCESS = 0x10;
constexpr int MAY_FOR_OPEN = 0x20;
constexpr int MAY_FOR_CHDIR = 0x40;
constexpr int MAY_NONBLOCKING = 0x80;

constexpr unsigned long SB_I_NOUMASK = 0x1000;

// The device number of a whiteout: a character device standing for a removed name.
constexpr dev_t WHITEOUT_DEV = 0;

static inline bool IS_SWAPFILE(const struct inode *inode) { return inode->i_flags & S_SWAPFILE; }

// The mode of a new node once the caller's umask applied, unless the filesystem applies
// ACL defaults itself.
__BEGIN_DECLS
umode_t current_umask(void);
__END_DECLS
static inline umode_t mode_strip_umask(const struct inode *dir, umode_t mode)
{
	if (!(dir->i_sb->s_flags & SB_POSIXACL))
		mode &= ~current_umask();
	return mode;
}

// An inode's writer count: raised by a writer unless writes are denied (negative: -ETXTBSY),
// lowered by a reader that denies them unless writers exist.
static inline int get_write_access(struct inode *inode)
{
	int n = atomic_read(&inode->i_writecount);
	do {
		if (n < 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(&inode->i_writecount, &n, n + 1));
	return 0;
}
static inline void put_write_access(struct inode *inode) { atomic_dec(&inode->i_writecount); }
static inline int deny_write_access(struct inode *inode)
{
	int n = atomic_read(&inode->i_writecount);
	do {
		if (n > 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(&inode->i_writecount, &n, n - 1));
	return 0;
}
static inline void allow_write_access(struct inode *inode) { atomic_inc(&inode->i_writecount); }

// The argument of vfs_rename.
struct renamedata {
	struct mnt_idmap *old_mnt_idmap;
	struct inode *old_dir;
	struct dentry *old_dentry;
	struct mnt_idmap *new_mnt_idmap;
	struct inode *new_dir;
	struct dentry *new_dentry;
	struct inode **delegated_inode;
	unsigned int flags;
};

// Making, linking, removing and renaming names: the VFS operations (the parent directory
// locked by the caller) and the drivers behind the system calls (each releases its names).
__BEGIN_DECLS
int vfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode,
	       bool want_excl);
int vfs_mkobj(struct dentry *dentry, umode_t mode, int (*f)(struct dentry *, umode_t, void *),
	      void *arg);
int vfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode,
	      dev_t dev);
int vfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode);
int vfs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
		const char *oldname);
int vfs_link(struct dentry *old_dentry, struct mnt_idmap *idmap, struct inode *dir,
	     struct dentry *new_dentry, struct inode **delegated_inode);
int vfs_unlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
	       struct inode **delegated_inode);
int vfs_rmdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry);
int vfs_rename(struct renamedata *rd);
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
struct dentry *lock_rename_child(struct dentry *c1, struct dentry *p2);
void unlock_rename(struct dentry *p1, struct dentry *p2);
void lock_two_nondirectories(struct inode *a, struct inode *b);
void unlock_two_nondirectories(struct inode *a, struct inode *b);
bool is_local_mountpoint(struct dentry *dentry);
struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path,
				unsigned int lookup_flags);
struct dentry *user_path_create(int dfd, const char *pathname, struct path *path,
				unsigned int lookup_flags);
void done_path_create(struct path *path, struct dentry *dentry);
int do_mknodat(int dfd, struct filename *name, umode_t mode, unsigned int dev);
int do_mkdirat(int dfd, struct filename *name, umode_t mode);
int do_symlinkat(struct filename *from, int newdfd, struct filename *to);
int do_linkat(int olddfd, struct filename *old, int newdfd, struct filename *new_, int flags);
int do_unlinkat(int dfd, struct filename *name);
int do_rmdir(int dfd, struct filename *name);
int do_renameat2(int olddfd, struct filename *from, int newdfd, struct filename *to,
		 unsigned int flags);
__END_DECLS

// What an open asks for, built by the open calls.
struct open_flags {
	unsigned int open_flag;
	umode_t mode;
	int acc_mode;
	unsigned int intent;
	unsigned int lookup_flags;
};

// A release registered by a filesystem's get_link, run when the walk leaves the link.
struct delayed_call {
	void (*fn)(void *);
	void *arg;
};
static inline void set_delayed_call(struct delayed_call *call, void (*fn)(void *), void *arg)
{
	call->fn = fn;
	call->arg = arg;
}
static inline void clear_delayed_call(struct delayed_call *call) { call->fn = nullptr; }
static inline void do_delayed_call(struct delayed_call *call)
{
	if (call->fn)
		call->fn(call->arg);
}

// Link bodies in the page cache, and readlink.
__BEGIN_DECLS
extern const struct inode_operations page_symlink_inode_operations;
const char *page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *callback);
const char *page_get_link_raw(struct dentry *dentry, struct inode *inode,
			      struct delayed_call *callback);
void page_put_link(void *page);
int page_readlink(struct dentry *dentry, char *buffer, int buflen);
int page_symlink(struct inode *inode, const char *symname, int len);
int readlink_copy(char *buffer, int buflen, const char *link);
int vfs_readlink(struct dentry *dentry, char *buffer, int buflen);
const char *vfs_get_link(struct dentry *dentry, struct delayed_call *done);
__END_DECLS

struct saved {
	struct path link;
	struct delayed_call done;
	const char *name;
	unsigned int seq;
};

constexpr int EMBEDDED_LEVELS = 2;

struct nameidata {
	struct path path;
	struct qstr last;
	struct path root;
	struct inode *inode;
	unsigned int flags, state;
	unsigned int seq, next_seq, m_seq, r_seq;
	int last_type;
	unsigned int depth;
	int total_link_count;
	struct saved *stack, internal[EMBEDDED_LEVELS];
	struct filename *name;
	struct nameidata *saved;
	unsigned int root_seq;
	int dfd;
	vfsuid_t dir_vfsuid;
	umode_t dir_mode;
	int base_link_count; // the count the walk started with, given back to each attempt
};

__BEGIN_DECLS
void path_get(const struct path *path);
void path_put(const struct path *path);
// 0, or -ELOOP or -EXDEV when the walk may not jump (path is then released).
int nd_jump_link(const struct path *path);
// No mount may be made on dentry any more.
void dont_mount(struct dentry *dentry);
int filename_lookup(int dfd, struct filename *name, unsigned int flags, struct path *path,
		    struct path *root);
int kern_path(const char *name, unsigned int flags, struct path *path);
int user_path_at(int dfd, const char *name, unsigned int flags, struct path *path);
int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name,
		    unsigned int flags, struct path *path);
int __filename_parentat(int dfd, struct filename *name, unsigned int flags, struct path *parent,
			struct qstr *last, int *type, const struct path *root);
int vfs_path_parent_lookup(struct filename *filename, unsigned int flags, struct path *parent,
			   struct qstr *last, int *type, const struct path *root);
struct dentry *kern_path_locked(const char *name, struct path *path);
struct dentry *user_path_locked_at(int dfd, const char *name, struct path *path);
int follow_up(struct path *path);
int follow_down_one(struct path *path);
int follow_down(struct path *path, unsigned int flags);
int path_pts(struct path *path);
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *lookup_one(struct mnt_idmap *idmap, const char *name, struct dentry *base, int len);
struct dentry *try_lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_unlocked(struct mnt_idmap *idmap, const char *name,
				  struct dentry *base, int len);
struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_positive_unlocked(struct mnt_idmap *idmap, const char *name,
					   struct dentry *base, int len);
struct dentry *lookup_positive_unlocked(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_qstr_excl(const struct qstr *name, struct dentry *base,
				    unsigned int flags);

struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op);
struct file *do_file_open_root(const struct path *root, const char *name, const struct open_flags *op);
int vfs_tmpfile(struct mnt_idmap *idmap, const struct path *parentpath, struct file *file,
		umode_t mode);

// A size change under the inode's lock, with the set-id bits dropped as a write would.
int do_truncate(struct mnt_idmap *idmap, struct dentry *dentry, loff_t length,
		unsigned int time_attrs, struct file *filp);

// Permission checks.
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern int sysctl_protected_fifos;
extern int sysctl_protected_regular;
int generic_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
int inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
bool may_open_dev(const struct path *path);
int may_open(struct mnt_idmap *idmap, const struct path *path, int acc_mode, int flag);
int __check_sticky(struct mnt_idmap *idmap, struct inode *dir, struct inode *inode);
int may_delete(struct mnt_idmap *idmap, struct inode *dir, struct dentry *victim, bool isdir);
int may_linkat(struct mnt_idmap *idmap, const struct path *link);
int may_create_in_sticky(struct mnt_idmap *idmap, struct nameidata *nd, struct inode *inode);

// The device control group and audit as the checks call them (security/vfs_hooks_stubs.cpp
// until they are built).
int devcgroup_check_permission(short type, u32 major, u32 minor, short access);
void audit_log_path_denied(int type, const char *operation);
// The access ACL of an inode (fs/posix_acl.cpp): 0 grants, -EACCES denies, -EAGAIN means
// there is no ACL, -ECHILD asks for a blocking retry.
int check_acl(struct mnt_idmap *idmap, struct inode *inode, int mask);
// The current task's root and working directory: false when there is none. The _path forms
// copy without references (RCU walk); the _ref forms return referenced copies.
bool get_fs_root_path(struct path *root);
bool get_fs_pwd_path(struct path *pwd);
bool get_fs_root_ref(struct path *root);
bool get_fs_pwd_ref(struct path *pwd);
__END_DECLS

static inline int check_sticky(struct mnt_idmap *idmap, struct inode *dir, struct inode *inode)
{
	if (!(dir->i_mode & S_ISVTX))
		return 0;
	return __check_sticky(idmap, dir, inode);
}
