// Opening and closing: the open flags turned into the walk's request, the openat2 record,
// binding a file object to its dentry and running the filesystem's open, the kernel's own
// open helpers, the large-file rule, and the flush on every close of a descriptor.
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/filelock.h>
#include <orvex/module.h>
#include <orvex/mount.h>
#include <orvex/printk.h>
#include <orvex/readahead.h>
#include <orvex/pagemap.h>
#include <orvex/security.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <uapi/openat2.h>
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
constexpr umode_t S_IALLUGO = 0xfff;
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
	// No page cache takes direct I/O yet, so FMODE_CAN_ODIRECT stays clear.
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
