// Opening and closing: the open flags turned into the walk's request, the openat2 record,
// binding a file object to its dentry and running the filesystem's open, the kernel's own
// open helpers, the large-file rule, and the flush on every close of a descriptor.
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/file.h>
#include <orvex/filelock.h>
#include <orvex/fs_struct.h>
#include <orvex/fsnotify_backend.h>
#include <orvex/module.h>
#include <orvex/mount.h>
#include <orvex/printk.h>
#include <orvex/readahead.h>
#include <orvex/pagemap.h>
#include <orvex/security.h>
#include <orvex/syscalls.h>
#include <orvex/tty.h>
#include <orvex/uaccess.h>
#include <uapi/openat2.h>
#include "attr.h"
#include "internal.h"
#include "namei.h"

#undef pr_fmt
#define pr_fmt(fmt) fmt

extern "C" {
int fsnotify_file(struct file *file, unsigned int mask);
void dnotify_flush(struct file *filp, void *id);
void locks_remove_posix(struct file *filp, void *owner);
}

namespace {

constexpr unsigned int FS_OPEN = 0x20;
constexpr unsigned int FS_OPEN_EXEC = 0x1000;
constexpr unsigned int __FMODE_EXEC = 0x20;
// Flags openat2 accepts; the older calls keep the smaller set; a path-only open keeps these.
constexpr u64 VALID_OPEN_FLAGS = 0x47fffc3;
constexpr unsigned int O_OLD_FLAGS = 0x7fffc3;
constexpr unsigned int O_PATH_FLAGS = O_DIRECTORY | O_NOFOLLOW | O_PATH | O_CLOEXEC;
constexpr u64 O_PATH_FLAGS_HOW = O_PATH_FLAGS | FMODE_NONOTIFY;
constexpr u64 VALID_RESOLVE_FLAGS = 0x3f;
constexpr size_t OPEN_HOW_MAX = 4096;
static_assert(O_PATH_FLAGS == 0x2b0000 && O_PATH_FLAGS_HOW == 0x42b0000);
static_assert((VALID_OPEN_FLAGS & ~(u64)FMODE_NONOTIFY) == 0x7fffc3);

// The empty operations of a path-only file.
constinit const struct file_operations empty_fops = {};

void fsnotify_open(struct file *file)
{
	if (file->f_mode & (FMODE_PATH | FMODE_NONOTIFY))
		return;
	unsigned int mask = FS_OPEN;
	if (file->f_flags & __FMODE_EXEC)
		mask |= FS_OPEN_EXEC;
	fsnotify_file(file, mask);
}

// Write access for an open: the inode's writer count, then the mount's.
int get_file_write_access(struct file *f)
{
	struct inode *inode = f->f_inode;
	int v = atomic_read(&inode->i_writecount);

	do {
		if (v < 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(&inode->i_writecount, &v, v + 1));
	int error = mnt_get_write_access(f->f_path.mnt);
	if (error)
		goto cleanup_inode;
	if (unlikely(f->f_mode & FMODE_BACKING)) {
		error = mnt_get_write_access(backing_file_user_path(f)->mnt);
		if (error)
			goto cleanup_mnt;
	}
	return 0;
cleanup_mnt:
	mnt_put_write_access(f->f_path.mnt);
cleanup_inode:
	atomic_dec(&inode->i_writecount);
	return error;
}

bool special_file(umode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }

int do_dentry_open(struct file *f, int (*open)(struct inode *, struct file *))
{
	struct inode *inode = f->f_path.dentry->d_inode;
	int error;

	path_get(&f->f_path);
	f->f_inode = inode;
	f->f_mapping = inode->i_mapping;
	if (f->f_mapping)
		f->f_wb_err = filemap_sample_wb_err(f->f_mapping);
	f->f_sb_err = errseq_sample(&inode->i_sb->s_wb_err);

	if (unlikely(f->f_flags & O_PATH)) {
		f->f_mode = FMODE_PATH | FMODE_OPENED;
		f->f_op = &empty_fops;
		return 0;
	}
	if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ) {
		atomic_inc(&inode->i_readcount);
	} else if ((f->f_mode & FMODE_WRITE) && !special_file(inode->i_mode)) {
		error = get_file_write_access(f);
		if (unlikely(error))
			goto cleanup_file;
		f->f_mode |= FMODE_WRITER;
	}
	if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
		f->f_mode |= FMODE_ATOMIC_POS;

	f->f_op = inode->i_fop;
	if (WARN_ON(!f->f_op || (f->f_op->owner && !try_module_get(f->f_op->owner)))) {
		f->f_op = nullptr;
		error = -ENODEV;
		goto cleanup_all;
	}
	error = security_file_open(f);
	if (error)
		goto cleanup_all;
	// A conflicting lease is broken first; a non-blocking opener is refused.
	error = break_lease(file_inode(f), f->f_flags);
	if (error)
		goto cleanup_all;
	f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	if (!open)
		open = f->f_op->open;
	if (open) {
		error = open(inode, f);
		if (error)
			goto cleanup_all;
	}
	f->f_mode |= FMODE_OPENED;
	if ((f->f_mode & FMODE_READ) && likely(f->f_op->read || f->f_op->read_iter))
		f->f_mode |= FMODE_CAN_READ;
	if ((f->f_mode & FMODE_WRITE) && likely(f->f_op->write || f->f_op->write_iter))
		f->f_mode |= FMODE_CAN_WRITE;
	if ((f->f_mode & FMODE_LSEEK) && !f->f_op->llseek)
		f->f_mode &= ~FMODE_LSEEK;
	if (f->f_mapping && f->f_mapping->a_ops && f->f_mapping->a_ops->direct_IO)
		f->f_mode |= FMODE_CAN_ODIRECT;
	f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
	f->f_iocb_flags = iocb_flags(f);
	file_ra_state_init(&f->f_ra, f->f_mapping ? f->f_mapping->host->i_mapping : nullptr);
	// Opened: from here the final fput runs the full release.
	if ((f->f_flags & O_DIRECT) && !(f->f_mode & FMODE_CAN_ODIRECT))
		return -EINVAL;
	return 0;

cleanup_all:
	if (WARN_ON_ONCE(error > 0))
		error = -EINVAL;
	if (f->f_op)
		module_put(f->f_op->owner);
	if (f->f_mode & FMODE_WRITER) {
		atomic_dec(&inode->i_writecount);
		mnt_put_write_access(f->f_path.mnt);
		if (unlikely(f->f_mode & FMODE_BACKING))
			mnt_put_write_access(backing_file_user_path(f)->mnt);
		f->f_mode &= ~FMODE_WRITER;
	} else if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ) {
		atomic_dec(&inode->i_readcount);
	}
cleanup_file:
	path_put(&f->f_path);
	f->f_path.mnt = nullptr;
	f->f_path.dentry = nullptr;
	f->f_inode = nullptr;
	return error;
}

inline bool is_restart_code(int err)
{
	return err == -ERESTARTSYS || err == -ERESTARTNOINTR || err == -ERESTARTNOHAND ||
	       err == -ERESTART_RESTARTBLOCK;
}

} // namespace

extern "C" {

struct open_how build_open_how(int flags, umode_t mode)
{
	struct open_how how = {};

	if (flags & (int)O_PATH) {
		how.flags = (unsigned int)flags & O_PATH_FLAGS;
		return how;
	}
	how.flags = (unsigned int)flags & O_OLD_FLAGS;
	if (how.flags & (O_CREAT | __O_TMPFILE))
		how.mode = mode & S_IALLUGO;
	return how;
}

int build_open_flags(const struct open_how *how, struct open_flags *op)
{
	u64 flags = how->flags;
	u64 strip = (u64)FMODE_NONOTIFY | O_CLOEXEC;
	int lookup_flags = 0;
	int acc_mode;

	if (flags & ~VALID_OPEN_FLAGS)
		return -EINVAL;
	if (how->resolve & ~VALID_RESOLVE_FLAGS)
		return -EINVAL;
	if ((how->resolve & RESOLVE_STAY_BENEATH) && (how->resolve & RESOLVE_DIRFD_IS_ROOT))
		return -EINVAL;
	if (flags & (O_CREAT | __O_TMPFILE)) {
		if (how->mode & ~(u64)S_IALLUGO)
			return -EINVAL;
		op->mode = (umode_t)(how->mode | S_IFREG);
	} else {
		if (how->mode != 0)
			return -EINVAL;
		op->mode = 0;
	}
	if ((flags & O_DIRECTORY) && (flags & O_CREAT))
		return -EINVAL;
	if (flags & __O_TMPFILE) {
		if (!(flags & O_DIRECTORY))
			return -EINVAL;
		if (!(flags & (O_WRONLY | O_RDWR)))
			return -EINVAL;
	}
	if (flags & O_PATH) {
		if (flags & ~O_PATH_FLAGS_HOW)
			return -EINVAL;
		acc_mode = 0;
	} else {
		static const int acc[] = { MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE, MAY_READ | MAY_WRITE };
		acc_mode = acc[flags & O_ACCMODE];
	}
	op->open_flag = (unsigned int)(flags & ~strip);
	if (flags & __O_SYNC)
		op->open_flag |= O_DSYNC;
	if (flags & O_TRUNC)
		acc_mode |= MAY_WRITE;
	if (flags & O_APPEND)
		acc_mode |= MAY_APPEND;
	op->acc_mode = acc_mode;
	op->intent = (flags & O_PATH) ? 0 : LOOKUP_INTENT_OPEN;
	bool nofollow = flags & O_NOFOLLOW;
	if (flags & O_CREAT) {
		op->intent |= LOOKUP_INTENT_CREATE;
		if (flags & O_EXCL) {
			op->intent |= LOOKUP_INTENT_EXCL;
			nofollow = true;
		}
	}
	if (flags & O_DIRECTORY)
		lookup_flags |= LOOKUP_REQUIRE_DIR;
	if (!nofollow)
		lookup_flags |= LOOKUP_FOLLOW_TRAILING;
	if (how->resolve & RESOLVE_DENY_XDEV)
		lookup_flags |= LOOKUP_DENY_XDEV;
	if (how->resolve & RESOLVE_DENY_MAGICLINKS)
		lookup_flags |= LOOKUP_DENY_MAGICLINKS;
	if (how->resolve & RESOLVE_DENY_SYMLINKS)
		lookup_flags |= LOOKUP_DENY_SYMLINKS;
	if (how->resolve & RESOLVE_STAY_BENEATH)
		lookup_flags |= LOOKUP_STAY_BENEATH;
	if (how->resolve & RESOLVE_DIRFD_IS_ROOT)
		lookup_flags |= LOOKUP_DIRFD_IS_ROOT;
	if (how->resolve & RESOLVE_CACHED_ONLY) {
		if (flags & (O_TRUNC | O_CREAT | __O_TMPFILE))
			return -EAGAIN;
		lookup_flags |= LOOKUP_CACHED_ONLY;
	}
	op->lookup_flags = (unsigned int)lookup_flags;
	return 0;
}

int vfs_open(const struct path *path, struct file *file)
{
	file->f_path = *path;
	int ret = do_dentry_open(file, nullptr);
	if (!ret)
		fsnotify_open(file);
	return ret;
}

int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *))
{
	BUG_ON(file->f_mode & FMODE_OPENED);
	file->f_path.dentry = dentry;
	return do_dentry_open(file, open);
}

int finish_no_open(struct file *file, struct dentry *dentry)
{
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);
	file->f_path.dentry = dentry;
	return 0;
}

struct file *dentry_open(const struct path *path, int flags, const struct cred *cred)
{
	BUG_ON(!path->mnt);
	struct file *f = alloc_empty_file((unsigned int)flags, cred);
	if (!IS_ERR(f)) {
		int error = vfs_open(path, f);
		if (error) {
			fput(f);
			f = (struct file *)ERR_PTR(error);
		}
	}
	return f;
}

// Creates the name path points at (a negative dentry; its parent is locked by the caller)
// exclusively and opens the new file.
struct file *dentry_create(const struct path *path, int flags, umode_t mode, const struct cred *cred)
{
	struct file *f = alloc_empty_file((unsigned int)flags, cred);
	if (IS_ERR(f))
		return f;
	int error = vfs_create(path->mnt->mnt_idmap, d_inode(path->dentry->d_parent), path->dentry,
			       mode, true);
	if (!error)
		error = vfs_open(path, f);
	if (unlikely(error)) {
		fput(f);
		return (struct file *)ERR_PTR(error);
	}
	return f;
}

struct file *kernel_file_open(const struct path *path, int flags, const struct cred *cred)
{
	struct file *f = alloc_empty_file_noaccount((unsigned int)flags, cred);
	if (IS_ERR(f))
		return f;
	f->f_path = *path;
	int error = do_dentry_open(f, nullptr);
	if (error) {
		fput(f);
		return (struct file *)ERR_PTR(error);
	}
	fsnotify_open(f);
	return f;
}

struct file *file_open_name(struct filename *name, int flags, umode_t mode)
{
	struct open_flags op;
	struct open_how how = build_open_how(flags, mode);
	int err = build_open_flags(&how, &op);
	if (err)
		return (struct file *)ERR_PTR(err);
	return do_filp_open(AT_FDCWD, name, &op);
}

struct file *filp_open(const char *filename, int flags, umode_t mode)
{
	struct filename *name = getname_kernel(filename);
	if (IS_ERR(name))
		return (struct file *)name;
	struct file *file = file_open_name(name, flags, mode);
	putname(name);
	return file;
}

struct file *file_open_root(const struct path *root, const char *filename, int flags, umode_t mode)
{
	struct open_flags op;
	struct open_how how = build_open_how(flags, mode);
	int err = build_open_flags(&how, &op);
	if (err)
		return (struct file *)ERR_PTR(err);
	return do_file_open_root(root, filename, &op);
}

int generic_file_open(struct inode *inode, struct file *filp)
{
	if (!(filp->f_flags & O_LARGEFILE) && READ_ONCE(inode->i_size) > 0x7fffffff)
		return -EOVERFLOW;
	return 0;
}

int nonseekable_open(struct inode *, struct file *filp)
{
	filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
	return 0;
}

int stream_open(struct inode *, struct file *filp)
{
	filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE | FMODE_ATOMIC_POS);
	filp->f_mode |= FMODE_STREAM;
	return 0;
}

int filp_flush(struct file *filp, void *id)
{
	int retval = 0;

	if (WARN(!file_count(filp), "VFS: Close: file count is 0 (f_op=%ps)", filp->f_op))
		return 0;
	if (filp->f_op->flush)
		retval = filp->f_op->flush(filp, id);
	if (likely(!(filp->f_mode & FMODE_PATH))) {
		dnotify_flush(filp, id);
		locks_remove_posix(filp, id);
	}
	return retval;
}

int filp_close(struct file *filp, void *id)
{
	int retval = filp_flush(filp, id);
	fput(filp);
	return retval;
}

long do_sys_openat2(int dfd, const char *filename, struct open_how *how)
{
	struct open_flags op;
	int fd = build_open_flags(how, &op);
	if (fd)
		return fd;
	struct filename *tmp = getname(filename);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	fd = get_unused_fd_flags((unsigned int)how->flags);
	if (fd >= 0) {
		struct file *f = do_filp_open(dfd, tmp, &op);
		if (IS_ERR(f)) {
			put_unused_fd((unsigned int)fd);
			fd = (int)PTR_ERR(f);
		} else {
			fd_install((unsigned int)fd, f);
		}
	}
	putname(tmp);
	return fd;
}

long do_sys_open(int dfd, const char *filename, int flags, umode_t mode)
{
	struct open_how how = build_open_how(flags, mode);
	return do_sys_openat2(dfd, filename, &how);
}

} // extern "C"

namespace {

inline int force_o_largefile(int flags) { return (flags & (int)O_PATH) ? flags : flags | (int)O_LARGEFILE; }

} // namespace

SYSCALL_DEFINE3(open, const char *, filename, int, flags, umode_t, mode)
{
	return do_sys_open(AT_FDCWD, filename, force_o_largefile(flags), mode);
}

SYSCALL_DEFINE4(openat, int, dfd, const char *, filename, int, flags, umode_t, mode)
{
	return do_sys_open(dfd, filename, force_o_largefile(flags), mode);
}

SYSCALL_DEFINE2(creat, const char *, pathname, umode_t, mode)
{
	return do_sys_open(AT_FDCWD, pathname, (int)(O_CREAT | O_WRONLY | O_TRUNC | O_LARGEFILE),
			   mode & S_IALLUGO);
}

SYSCALL_DEFINE4(openat2, int, dfd, const char *, filename, struct open_how *, how, size_t, usize)
{
	struct open_how tmp;

	if (unlikely(usize < OPEN_HOW_SIZE_VER0))
		return -EINVAL;
	if (unlikely(usize > OPEN_HOW_MAX))
		return -E2BIG;
	if (usize > sizeof(tmp)) {
		int ret = check_zeroed_user((const char *)how + sizeof(tmp), usize - sizeof(tmp));
		if (ret < 0)
			return ret;
		if (!ret)
			return -E2BIG;
	}
	if (copy_from_user(&tmp, user_ptr<const void>((unsigned long)how), sizeof(tmp)))
		return -EFAULT;
	// No audit context is active yet: nothing records the request.
	if (!(tmp.flags & O_PATH))
		tmp.flags |= O_LARGEFILE;
	return do_sys_openat2(dfd, filename, &tmp);
}

SYSCALL_DEFINE1(close, unsigned int, fd)
{
	struct file *file = file_close_fd(fd);

	if (!file)
		return -EBADF;
	int retval = filp_flush(file, get_current()->files);
	// The release is over before close returns.
	__fput_sync(file);
	return unlikely(is_restart_code(retval)) ? -EINTR : retval;
}

SYSCALL_DEFINE3(close_range, unsigned int, fd, unsigned int, max_fd, unsigned int, flags)
{
	return __close_range(fd, max_fd, flags);
}

// ---- Size, space, access tests, directories, mode and owner ----

namespace {

constexpr int CAP_SYS_TTY_CONFIG = 26;
constexpr int AT_SYMLINK_NOFOLLOW = 0x100;
constexpr int AT_EACCESS = 0x200;
constexpr unsigned int SECURE_NO_SETUID_FIXUP = 2;
constexpr int FALLOC_FL_KEEP_SIZE = 0x1, FALLOC_FL_PUNCH_HOLE = 0x2;
constexpr int FALLOC_FL_COLLAPSE_RANGE = 0x8, FALLOC_FL_ZERO_RANGE = 0x10;
constexpr int FALLOC_FL_INSERT_RANGE = 0x20, FALLOC_FL_UNSHARE_RANGE = 0x40;
constexpr int FALLOC_FL_SUPPORTED_MASK = 0x7b;

bool retry_estale(long error, unsigned int flags)
{
	return error == -ESTALE && !(flags & LOOKUP_REVALIDATE);
}

} // namespace

extern "C" {

long vfs_truncate(const struct path *path, loff_t length)
{
	struct mnt_idmap *idmap = path->mnt->mnt_idmap;
	struct inode *inode = path->dentry->d_inode;
	long error;

	if (S_ISDIR(inode->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	error = mnt_want_write(path->mnt);
	if (error)
		return error;
	error = inode_permission(idmap, inode, MAY_WRITE);
	if (error)
		goto mnt_drop;
	error = -EPERM;
	if (inode->i_flags & S_APPEND)
		goto mnt_drop;
	error = get_write_access(inode);
	if (error)
		goto mnt_drop;
	// Leases come with the lock code; no inode carries one yet.
	error = security_path_truncate(path);
	if (!error)
		error = do_truncate(idmap, path->dentry, length, 0, nullptr);
	put_write_access(inode);
mnt_drop:
	mnt_drop_write(path->mnt);
	return error;
}

long do_sys_truncate(const char *pathname, loff_t length)
{
	unsigned int lookup_flags = LOOKUP_FOLLOW_TRAILING;
	struct path path;
	long error;

	if (length < 0)
		return -EINVAL;
retry:
	error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
	if (!error) {
		error = vfs_truncate(&path, length);
		path_put(&path);
	}
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LOOKUP_REVALIDATE;
		goto retry;
	}
	return error;
}

long do_ftruncate(struct file *file, loff_t length, int small)
{
	struct dentry *dentry = file->f_path.dentry;
	struct inode *inode = dentry->d_inode;
	long error;

	if (file->f_flags & O_LARGEFILE)
		small = 0;
	if (!S_ISREG(inode->i_mode) || !(file->f_mode & FMODE_WRITE))
		return -EINVAL;
	if (small && length > 0x7fffffffLL)
		return -EINVAL;
	if (inode->i_flags & S_APPEND)
		return -EPERM;
	sb_start_write(inode->i_sb);
	error = security_file_truncate(file);
	if (!error)
		error = do_truncate(file->f_path.mnt->mnt_idmap, dentry, length, ATTR_MTIME | ATTR_CTIME,
				    file);
	sb_end_write(inode->i_sb);
	return error;
}

long do_sys_ftruncate(unsigned int fd, loff_t length, int small)
{
	if (length < 0)
		return -EINVAL;
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	long error = do_ftruncate(fd_file(f), length, small);
	fdput(f);
	return error;
}

int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	long ret;

	if (offset < 0 || len <= 0)
		return -EINVAL;
	if (mode & ~FALLOC_FL_SUPPORTED_MASK)
		return -EOPNOTSUPP;
	switch (mode & ~FALLOC_FL_KEEP_SIZE) {
	case 0:
	case FALLOC_FL_UNSHARE_RANGE:
	case FALLOC_FL_ZERO_RANGE:
		break;
	case FALLOC_FL_PUNCH_HOLE:
		if (!(mode & FALLOC_FL_KEEP_SIZE))
			return -EOPNOTSUPP;
		break;
	case FALLOC_FL_COLLAPSE_RANGE:
	case FALLOC_FL_INSERT_RANGE:
		if (mode & FALLOC_FL_KEEP_SIZE)
			return -EOPNOTSUPP;
		break;
	default:
		return -EOPNOTSUPP;
	}
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	// An append-only file may only grow.
	if ((mode & ~FALLOC_FL_KEEP_SIZE) && (inode->i_flags & S_APPEND))
		return -EPERM;
	if (inode->i_flags & S_IMMUTABLE)
		return -EPERM;
	if (IS_SWAPFILE(inode))
		return -ETXTBSY;
	ret = security_file_permission(file, MAY_WRITE);
	if (ret)
		return (int)ret;
	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	if (S_ISDIR(inode->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode->i_mode) && !S_ISBLK(inode->i_mode))
		return -ENODEV;
	if ((offset + len > inode->i_sb->s_maxbytes) || (offset + len < 0))
		return -EFBIG;
	if (!file->f_op->fallocate)
		return -EOPNOTSUPP;
	if (S_ISREG(inode->i_mode))
		sb_start_write(inode->i_sb);
	ret = file->f_op->fallocate(file, mode, offset, len);
	if (ret == 0 && !(file->f_mode & (FMODE_PATH | FMODE_NONOTIFY)))
		fsnotify_file(file, FS_MODIFY);
	if (S_ISREG(inode->i_mode))
		sb_end_write(inode->i_sb);
	return (int)ret;
}

int ksys_fallocate(int fd, int mode, loff_t offset, loff_t len)
{
	struct fd f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	int error = vfs_fallocate(fd_file(f), mode, offset, len);
	fdput(f);
	return error;
}

} // extern "C"

// The credentials an access test runs with: the real ids, and capabilities as a set-id
// program's real user would have them; null when the caller's own do.
static const struct cred *access_override_creds(void)
{
	const struct cred *old = current_cred();
	struct cred *override;

	if (uid_valid(old->fsuid) && old->fsuid.val == old->uid.val && old->fsgid.val == old->gid.val) {
		if (old->securebits & (1u << SECURE_NO_SETUID_FIXUP))
			return nullptr;
		bool root = old->uid.val == make_kuid(old->user_ns, 0).val;
		if (!root && !old->cap_effective.val)
			return nullptr;
		if (root && old->cap_effective.val == old->cap_permitted.val)
			return nullptr;
	}
	override = prepare_creds();
	if (!override)
		return (const struct cred *)ERR_PTR(-ENOMEM);
	override->fsuid = override->uid;
	override->fsgid = override->gid;
	if (!(override->securebits & (1u << SECURE_NO_SETUID_FIXUP))) {
		if (override->uid.val != make_kuid(override->user_ns, 0).val)
			override->cap_effective.val = 0;
		else
			override->cap_effective = override->cap_permitted;
	}
	override->non_rcu = 1;
	const struct cred *saved = override_creds(override);
	put_cred(override); // the task holds it now
	return saved;
}

extern "C" long do_faccessat(int dfd, const char *filename, int mode, int flags)
{
	struct path path;
	struct inode *inode;
	long res;
	unsigned int lookup_flags = LOOKUP_FOLLOW_TRAILING;
	const struct cred *old_cred = nullptr;

	if (mode & ~7)
		return -EINVAL;
	if (flags & ~(AT_EACCESS | AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	if (flags & AT_SYMLINK_NOFOLLOW)
		lookup_flags &= ~LOOKUP_FOLLOW_TRAILING;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_ALLOW_EMPTY;
	if (!(flags & AT_EACCESS)) {
		old_cred = access_override_creds();
		if (IS_ERR(old_cred))
			return -ENOMEM;
	}
retry:
	res = user_path_at(dfd, filename, lookup_flags, &path);
	if (res)
		goto out;
	inode = path.dentry->d_inode;
	if ((mode & MAY_EXEC) && S_ISREG(inode->i_mode)) {
		res = -EACCES;
		if (path.mnt->mnt_flags & MNT_NOEXEC)
			goto out_path_release;
	}
	res = inode_permission(path.mnt->mnt_idmap, inode, mode | MAY_FOR_ACCESS);
	// A device, FIFO or socket can be written on a read-only mount.
	if (res || !(mode & MAY_WRITE) || special_file(inode->i_mode))
		goto out_path_release;
	if (__mnt_is_readonly(path.mnt))
		res = -EROFS;
out_path_release:
	path_put(&path);
	if (retry_estale(res, lookup_flags)) {
		lookup_flags |= LOOKUP_REVALIDATE;
		goto retry;
	}
out:
	if (old_cred)
		revert_creds(old_cred);
	return res;
}

extern "C" int chmod_common(const struct path *path, umode_t mode)
{
	struct inode *inode = path->dentry->d_inode;
	struct iattr newattrs = {};
	int error = mnt_want_write(path->mnt);

	if (error)
		return error;
	struct inode *delegated_inode = nullptr;
retry_deleg:
	inode_lock(inode);
	error = security_path_chmod(path, mode);
	if (!error) {
		newattrs.ia_mode = (umode_t)((mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO));
		newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
		error = notify_change(path->mnt->mnt_idmap, path->dentry, &newattrs, &delegated_inode);
	}
	inode_unlock(inode);
	// A delegation is waited for with the inode unlocked, then the change retried.
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	mnt_drop_write(path->mnt);
	return error;
}

extern "C" int vfs_fchmod(struct file *file, umode_t mode)
{
	return chmod_common(&file->f_path, mode);
}

extern "C" int do_fchmodat(int dfd, const char *filename, umode_t mode, unsigned int flags)
{
	struct path path;
	unsigned int lookup_flags;
	int error;

	if (flags & ~(unsigned int)(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW_TRAILING;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_ALLOW_EMPTY;
retry:
	error = user_path_at(dfd, filename, lookup_flags, &path);
	if (!error) {
		error = chmod_common(&path, mode);
		path_put(&path);
		if (retry_estale(error, lookup_flags)) {
			lookup_flags |= LOOKUP_REVALIDATE;
			goto retry;
		}
	}
	return error;
}

extern "C" int chown_common(const struct path *path, uid_t user, gid_t group)
{
	struct mnt_idmap *idmap = path->mnt->mnt_idmap;
	struct user_namespace *fs_userns = path->dentry->d_sb->s_user_ns;
	struct user_namespace *ns = current_cred()->user_ns;
	struct inode *inode = path->dentry->d_inode;
	struct iattr newattrs = {};
	kuid_t uid = make_kuid(ns, user);
	kgid_t gid = make_kgid(ns, group);
	struct inode *delegated_inode = nullptr;
	int error;

retry_deleg:
	newattrs.ia_valid = ATTR_CTIME;
	if (user != (uid_t)-1) {
		if (!uid_valid(uid))
			return -EINVAL;
		newattrs.ia_valid |= ATTR_UID;
		newattrs.ia_vfsuid = vfsuid_t{ uid.val };
	}
	if (group != (gid_t)-1) {
		if (!gid_valid(gid))
			return -EINVAL;
		newattrs.ia_valid |= ATTR_GID;
		newattrs.ia_vfsgid = vfsgid_t{ gid.val };
	}
	inode_lock(inode);
	if (!S_ISDIR(inode->i_mode))
		newattrs.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_PRIV |
				     (unsigned int)setattr_should_drop_sgid(idmap, inode);
	error = security_path_chown(path, from_vfsuid(idmap, fs_userns, newattrs.ia_vfsuid),
				    from_vfsgid(idmap, fs_userns, newattrs.ia_vfsgid));
	if (!error)
		error = notify_change(idmap, path->dentry, &newattrs, &delegated_inode);
	inode_unlock(inode);
	// A delegation is waited for with the inode unlocked, then the change retried.
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	return error;
}

extern "C" int do_fchownat(int dfd, const char *filename, uid_t user, gid_t group, int flag)
{
	struct path path;
	unsigned int lookup_flags;
	int error;

	if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
		return -EINVAL;
	lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW_TRAILING;
	if (flag & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_ALLOW_EMPTY;
retry:
	error = user_path_at(dfd, filename, lookup_flags, &path);
	if (error)
		return error;
	error = mnt_want_write(path.mnt);
	if (!error) {
		error = chown_common(&path, user, group);
		mnt_drop_write(path.mnt);
	}
	path_put(&path);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LOOKUP_REVALIDATE;
		goto retry;
	}
	return error;
}

extern "C" int vfs_fchown(struct file *file, uid_t user, gid_t group)
{
	int error = mnt_want_write(file->f_path.mnt);

	if (error)
		return error;
	error = chown_common(&file->f_path, user, group);
	mnt_drop_write(file->f_path.mnt);
	return error;
}

extern "C" int ksys_fchown(unsigned int fd, uid_t user, gid_t group)
{
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	int error = vfs_fchown(fd_file(f), user, group);
	fdput(f);
	return error;
}

SYSCALL_DEFINE2(truncate, const char *, path, long, length)
{
	return do_sys_truncate(path, length);
}

SYSCALL_DEFINE2(ftruncate, unsigned int, fd, long, length)
{
	return do_sys_ftruncate(fd, length, 1);
}

SYSCALL_DEFINE4(fallocate, int, fd, int, mode, loff_t, offset, loff_t, len)
{
	return ksys_fallocate(fd, mode, offset, len);
}

SYSCALL_DEFINE4(faccessat2, int, dfd, const char *, filename, int, mode, int, flags)
{
	return do_faccessat(dfd, filename, mode, flags);
}

SYSCALL_DEFINE3(faccessat, int, dfd, const char *, filename, int, mode)
{
	return do_faccessat(dfd, filename, mode, 0);
}

SYSCALL_DEFINE2(access, const char *, filename, int, mode)
{
	return do_faccessat(AT_FDCWD, filename, mode, 0);
}

SYSCALL_DEFINE1(chdir, const char *, filename)
{
	struct path path;
	unsigned int lookup_flags = LOOKUP_FOLLOW_TRAILING | LOOKUP_REQUIRE_DIR;
	int error;
retry:
	error = user_path_at(AT_FDCWD, filename, lookup_flags, &path);
	if (error)
		return error;
	error = inode_permission(path.mnt->mnt_idmap, path.dentry->d_inode, MAY_EXEC | MAY_FOR_CHDIR);
	if (!error)
		set_fs_pwd(get_current()->fs, &path);
	path_put(&path);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LOOKUP_REVALIDATE;
		goto retry;
	}
	return error;
}

SYSCALL_DEFINE1(fchdir, unsigned int, fd)
{
	struct fd f = fdget_raw(fd);
	int error;

	if (fd_empty(f))
		return -EBADF;
	struct file *file = fd_file(f);
	error = -ENOTDIR;
	if (S_ISDIR(file_inode(file)->i_mode)) {
		error = inode_permission(file->f_path.mnt->mnt_idmap, file_inode(file),
					 MAY_EXEC | MAY_FOR_CHDIR);
		if (!error)
			set_fs_pwd(get_current()->fs, &file->f_path);
	}
	fdput(f);
	return error;
}

SYSCALL_DEFINE1(chroot, const char *, filename)
{
	struct path path;
	unsigned int lookup_flags = LOOKUP_FOLLOW_TRAILING | LOOKUP_REQUIRE_DIR;
	int error;
retry:
	error = user_path_at(AT_FDCWD, filename, lookup_flags, &path);
	if (error)
		return error;
	error = inode_permission(path.mnt->mnt_idmap, path.dentry->d_inode, MAY_EXEC | MAY_FOR_CHDIR);
	if (!error && !ns_capable(current_cred()->user_ns, CAP_SYS_CHROOT))
		error = -EPERM;
	if (!error)
		error = security_path_chroot(&path);
	if (!error)
		set_fs_root(get_current()->fs, &path);
	path_put(&path);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LOOKUP_REVALIDATE;
		goto retry;
	}
	return error;
}

SYSCALL_DEFINE2(fchmod, unsigned int, fd, umode_t, mode)
{
	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	int err = vfs_fchmod(fd_file(f), mode);
	fdput(f);
	return err;
}

SYSCALL_DEFINE4(fchmodat2, int, dfd, const char *, filename, umode_t, mode, unsigned int, flags)
{
	return do_fchmodat(dfd, filename, mode, flags);
}

SYSCALL_DEFINE3(fchmodat, int, dfd, const char *, filename, umode_t, mode)
{
	return do_fchmodat(dfd, filename, mode, 0);
}

SYSCALL_DEFINE2(chmod, const char *, filename, umode_t, mode)
{
	return do_fchmodat(AT_FDCWD, filename, mode, 0);
}

SYSCALL_DEFINE5(fchownat, int, dfd, const char *, filename, uid_t, user, gid_t, group, int, flag)
{
	return do_fchownat(dfd, filename, user, group, flag);
}

SYSCALL_DEFINE3(chown, const char *, filename, uid_t, user, gid_t, group)
{
	return do_fchownat(AT_FDCWD, filename, user, group, 0);
}

SYSCALL_DEFINE3(lchown, const char *, filename, uid_t, user, gid_t, group)
{
	return do_fchownat(AT_FDCWD, filename, user, group, AT_SYMLINK_NOFOLLOW);
}

SYSCALL_DEFINE3(fchown, unsigned int, fd, uid_t, user, gid_t, group)
{
	return ksys_fchown(fd, user, group);
}

// Hangs up the caller's controlling terminal, if it has one.
SYSCALL_DEFINE0(vhangup)
{
	if (!capable(CAP_SYS_TTY_CONFIG))
		return -EPERM;
	tty_vhangup_self();
	return 0;
}
