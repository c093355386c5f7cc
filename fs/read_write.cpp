// The synchronous data path: read, write, the positioned forms and lseek, the kernel's own
// reads and writes, the range check every transfer passes, the write limits filesystems
// apply, and the seek implementations files plug into their llseek slot.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/slab.h>
#include <orvex/file.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/security.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>
#include "internal.h"
#include "namei.h"

#undef pr_fmt
#define pr_fmt(fmt) fmt

extern "C" {
int fsnotify_file(struct file *file, unsigned int mask);
int send_sig(int sig, struct task_struct *p, int priv);
}

namespace {

constexpr int READ = 0;
constexpr int WRITE = 1;
static_assert(MAX_RW_COUNT == 0x7ffff000);
constexpr int SIGXFSZ = 25;
constexpr unsigned int FS_ACCESS = 0x1;
constexpr unsigned int FS_MODIFY = 0x2;
constexpr unsigned int FS_ACCESS_PERM = 0x20000;
constexpr unsigned int FS_ISDIR = 0x40000000;
constexpr int SEEK_MAX = SEEK_HOLE;
constexpr loff_t MAX_NON_LFS = 0x7fffffff;
constexpr unsigned int IOPRIO_CLASS_RT = 1, IOPRIO_CLASS_BE = 2, IOPRIO_CLASS_IDLE = 3;
constexpr unsigned int IOPRIO_CLASS_INVALID = 7;

inline bool unsigned_offsets(struct file *file) { return file->f_op->fop_flags & FOP_UNSIGNED_OFFSET; }

// The inode whose size and limits a file's seeks and writes follow.
inline struct inode *file_host(const struct file *file)
{
	return file->f_mapping ? file->f_mapping->host : file->f_inode;
}

inline bool file_is_dir(const struct file *file) { return S_ISDIR(file->f_inode->i_mode); }

void notify(struct file *file, unsigned int mask)
{
	if (file->f_mode & (FMODE_PATH | FMODE_NONOTIFY))
		return;
	fsnotify_file(file, file_is_dir(file) ? mask | FS_ISDIR : mask);
}

inline void add_rchar(ssize_t n) { get_current()->ioac.rchar += (u64)n; }
inline void add_wchar(ssize_t n) { get_current()->ioac.wchar += (u64)n; }
inline void inc_syscr() { get_current()->ioac.syscr++; }
inline void inc_syscw() { get_current()->ioac.syscw++; }

// The user range must lie wholly in user space and not wrap.
inline bool user_range_ok(const void *buf, size_t count) { return access_ok(buf, count); }

// Write-freeze protection is taken for writes to regular files only.
// (The superblock's first freeze level, held shared.)
inline void file_start_write(struct file *file) __no_lock_analysis
{
	if (S_ISREG(file->f_inode->i_mode))
		sb_start_write(file->f_inode->i_sb);
}
inline void file_end_write(struct file *file) __no_lock_analysis
{
	if (S_ISREG(file->f_inode->i_mode))
		sb_end_write(file->f_inode->i_sb);
}

ssize_t new_sync_read(struct file *filp, char *buf, size_t len, loff_t *ppos)
{
	struct kiocb kiocb;
	struct iov_iter iter;

	init_sync_kiocb(&kiocb, filp);
	kiocb.ki_pos = ppos ? *ppos : 0;
	iov_iter_ubuf(&iter, ITER_DEST, buf, len);
	ssize_t ret = filp->f_op->read_iter(&kiocb, &iter);
	BUG_ON(ret == -EIOCBQUEUED);
	if (ppos)
		*ppos = kiocb.ki_pos;
	return ret;
}

ssize_t new_sync_write(struct file *filp, const char *buf, size_t len, loff_t *ppos)
{
	struct kiocb kiocb;
	struct iov_iter iter;

	init_sync_kiocb(&kiocb, filp);
	kiocb.ki_pos = ppos ? *ppos : 0;
	iov_iter_ubuf(&iter, ITER_SOURCE, (void *)buf, len);
	ssize_t ret = filp->f_op->write_iter(&kiocb, &iter);
	BUG_ON(ret == -EIOCBQUEUED);
	if (ret > 0 && ppos)
		*ppos = kiocb.ki_pos;
	return ret;
}

bool warn_unsupported(struct file *file, const char *op)
{
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	if (__ratelimit(&rs))
		pr_warn("kernel %s not supported for file %pD4 (pid: %d comm: %.20s)\n", op, file,
			get_current()->pid, get_current()->comm);
	return false;
}

inline loff_t *file_ppos(struct file *file) { return (file->f_mode & FMODE_STREAM) ? nullptr : &file->f_pos; }

} // namespace

extern "C" {

u16 get_current_ioprio(void)
{
	struct task_struct *p = get_current();
	// No task has an I/O context with its own priority yet: the scheduling state decides.
	int nice = p->static_prio - 120;
	unsigned int level = (unsigned int)(nice + 20) / 5;
	unsigned int cls = IOPRIO_CLASS_BE;
	if (p->policy == SCHED_IDLE)
		cls = IOPRIO_CLASS_IDLE;
	else if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE)
		cls = IOPRIO_CLASS_RT;
	if (level >= 8)
		return (u16)(IOPRIO_CLASS_INVALID << 13);
	return (u16)(cls << 13 | level);
}

int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count)
{
	if (unlikely((ssize_t)count < 0))
		return -EINVAL;
	if (ppos) {
		loff_t pos = *ppos;
		if (unlikely(pos < 0)) {
			if (!unsigned_offsets(file))
				return -EINVAL;
			if (count >= -(u64)pos)
				return -EOVERFLOW;
		} else if (unlikely((loff_t)((u64)pos + count) < 0)) {
			if (!unsigned_offsets(file))
				return -EINVAL;
		}
	}
	int ret = security_file_permission(file, read_write == READ ? MAY_READ : MAY_WRITE);
	if (ret)
		return ret;
	// Content-permission watchers come with file notification: none is asked yet.
	(void)FS_ACCESS_PERM;
	return 0;
}

} // extern "C"

namespace {

// The checks of a transfer from a system call, in order: open for it, able to do it, a user
// range, the range check; then the count is cut to the ceiling.
ssize_t rw_prepare(struct file *file, int rw, const void *buf, size_t *count, loff_t *pos)
{
	if (!(file->f_mode & (rw == READ ? FMODE_READ : FMODE_WRITE)))
		return -EBADF;
	if (!(file->f_mode & (rw == READ ? FMODE_CAN_READ : FMODE_CAN_WRITE)))
		return -EINVAL;
	if (unlikely(!user_range_ok(buf, *count)))
		return -EFAULT;
	int ret = rw_verify_area(rw, file, pos, *count);
	if (ret)
		return ret;
	*count = min(*count, MAX_RW_COUNT);
	return 0;
}

} // namespace

extern "C" {

ssize_t vfs_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
	ssize_t ret = rw_prepare(file, READ, buf, &count, pos);
	if (ret)
		return ret;
	if (file->f_op->read)
		ret = file->f_op->read(file, buf, count, pos);
	else if (file->f_op->read_iter)
		ret = new_sync_read(file, buf, count, pos);
	else
		ret = -EINVAL;
	if (ret > 0) {
		notify(file, FS_ACCESS);
		add_rchar(ret);
	}
	inc_syscr();
	return ret;
}

ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
	ssize_t ret = rw_prepare(file, WRITE, buf, &count, pos);
	if (ret)
		return ret;
	file_start_write(file);
	if (file->f_op->write)
		ret = file->f_op->write(file, buf, count, pos);
	else if (file->f_op->write_iter)
		ret = new_sync_write(file, buf, count, pos);
	else
		ret = -EINVAL;
	if (ret > 0) {
		notify(file, FS_MODIFY);
		add_wchar(ret);
	}
	inc_syscw();
	file_end_write(file);
	return ret;
}

ssize_t __kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
	struct kvec iov = { buf, min(count, MAX_RW_COUNT) };
	struct kiocb kiocb;
	struct iov_iter iter;

	if (WARN_ON_ONCE(!(file->f_mode & FMODE_READ)))
		return -EINVAL;
	if (!(file->f_mode & FMODE_CAN_READ))
		return -EINVAL;
	if (unlikely(!file->f_op->read_iter || file->f_op->read))
		return warn_unsupported(file, "read"), -EINVAL;
	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = pos ? *pos : 0;
	iov_iter_kvec(&iter, ITER_DEST, &iov, 1, iov.iov_len);
	ssize_t ret = file->f_op->read_iter(&kiocb, &iter);
	if (ret > 0) {
		if (pos)
			*pos = kiocb.ki_pos;
		notify(file, FS_ACCESS);
		add_rchar(ret);
	}
	inc_syscr();
	return ret;
}

ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
	ssize_t ret = rw_verify_area(READ, file, pos, count);
	if (ret)
		return ret;
	return __kernel_read(file, buf, count, pos);
}

ssize_t __kernel_write_iter(struct file *file, struct iov_iter *from, loff_t *pos)
{
	struct kiocb kiocb;

	if (WARN_ON_ONCE(!(file->f_mode & FMODE_WRITE)))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_WRITE))
		return -EINVAL;
	if (unlikely(!file->f_op->write_iter || file->f_op->write))
		return warn_unsupported(file, "write"), -EINVAL;
	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = pos ? *pos : 0;
	ssize_t ret = file->f_op->write_iter(&kiocb, from);
	if (ret > 0) {
		if (pos)
			*pos = kiocb.ki_pos;
		notify(file, FS_MODIFY);
		add_wchar(ret);
	}
	inc_syscw();
	return ret;
}

ssize_t __kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
	struct kvec iov = { (void *)buf, min(count, MAX_RW_COUNT) };
	struct iov_iter iter;

	iov_iter_kvec(&iter, ITER_SOURCE, &iov, 1, iov.iov_len);
	return __kernel_write_iter(file, &iter, pos);
}

ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
	ssize_t ret = rw_verify_area(WRITE, file, pos, count);
	if (ret)
		return ret;
	file_start_write(file);
	ret = __kernel_write(file, buf, count, pos);
	file_end_write(file);
	return ret;
}

ssize_t ksys_read(unsigned int fd, char *buf, size_t count)
{
	fd_pos_guard f(fdget_pos(fd));
	if (f.empty())
		return -EBADF;
	loff_t *ppos = file_ppos(f.file());
	loff_t pos = ppos ? *ppos : 0;
	ssize_t ret = vfs_read(f.file(), buf, count, ppos ? &pos : nullptr);
	if (ret >= 0 && ppos)
		f.file()->f_pos = pos;
	return ret;
}

ssize_t ksys_write(unsigned int fd, const char *buf, size_t count)
{
	fd_pos_guard f(fdget_pos(fd));
	if (f.empty())
		return -EBADF;
	loff_t *ppos = file_ppos(f.file());
	loff_t pos = ppos ? *ppos : 0;
	ssize_t ret = vfs_write(f.file(), buf, count, ppos ? &pos : nullptr);
	if (ret >= 0 && ppos)
		f.file()->f_pos = pos;
	return ret;
}

ssize_t ksys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos)
{
	if (pos < 0)
		return -EINVAL;
	fd_guard f(fdget(fd));
	if (f.empty())
		return -EBADF;
	if (!(f.file()->f_mode & FMODE_PREAD))
		return -ESPIPE;
	return vfs_read(f.file(), buf, count, &pos);
}

ssize_t ksys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos)
{
	if (pos < 0)
		return -EINVAL;
	fd_guard f(fdget(fd));
	if (f.empty())
		return -EBADF;
	if (!(f.file()->f_mode & FMODE_PWRITE))
		return -ESPIPE;
	return vfs_write(f.file(), buf, count, &pos);
}

loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
	if (!(file->f_mode & FMODE_LSEEK))
		return -ESPIPE;
	return file->f_op->llseek(file, offset, whence);
}

loff_t ksys_lseek(unsigned int fd, loff_t offset, unsigned int whence)
{
	fd_pos_guard f(fdget_pos(fd));
	if (f.empty())
		return -EBADF;
	if (whence > SEEK_MAX)
		return -EINVAL;
	return vfs_llseek(f.file(), offset, (int)whence);
}

loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize)
{
	if (offset < 0 && !unsigned_offsets(file))
		return -EINVAL;
	if (offset > maxsize)
		return -EINVAL;
	if (offset != file->f_pos)
		file->f_pos = offset;
	return offset;
}

loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize,
				loff_t eof)
{
	switch (whence) {
	case SEEK_END:
		offset += eof;
		break;
	case SEEK_CUR:
		// A position query changes nothing and needs no lock.
		if (offset == 0)
			return file->f_pos;
		{
			spin_guard guard(&file->f_lock);
			return vfs_setpos(file, file->f_pos + offset, maxsize);
		}
	case SEEK_DATA:
		// The whole file is data; the comparison is unsigned, so negative offsets fail.
		if ((u64)offset >= (u64)eof)
			return -ENXIO;
		break;
	case SEEK_HOLE:
		if ((u64)offset >= (u64)eof)
			return -ENXIO;
		offset = eof;
		break;
	}
	return vfs_setpos(file, offset, maxsize);
}

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_host(file);
	return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes,
					READ_ONCE(inode->i_size));
}

loff_t generic_llseek_cookie(struct file *file, loff_t offset, int whence, u64 *cookie)
{
	struct inode *inode = file_host(file);
	loff_t maxsize = inode->i_sb->s_maxbytes;
	loff_t eof = READ_ONCE(inode->i_size);

	if (WARN_ON_ONCE(!cookie) || WARN_ON_ONCE(!(file->f_mode & FMODE_ATOMIC_POS)))
		return -EINVAL;
	switch (whence) {
	case SEEK_END:
		offset += eof;
		break;
	case SEEK_CUR:
		if (offset == 0)
			return file->f_pos;
		offset += file->f_pos;
		break;
	case SEEK_DATA:
		if ((u64)offset >= (u64)eof)
			return -ENXIO;
		break;
	case SEEK_HOLE:
		if ((u64)offset >= (u64)eof)
			return -ENXIO;
		offset = eof;
		break;
	}
	loff_t old = file->f_pos;
	loff_t ret = vfs_setpos(file, offset, maxsize);
	if (ret >= 0 && file->f_pos != old)
		*cookie = 0;
	return ret;
}

loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size)
{
	switch (whence) {
	case SEEK_SET:
	case SEEK_CUR:
	case SEEK_END:
		return generic_file_llseek_size(file, offset, whence, size, size);
	default:
		return -EINVAL;
	}
}

loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size)
{
	switch (whence) {
	case SEEK_SET:
	case SEEK_CUR:
		return generic_file_llseek_size(file, offset, whence, size, 0);
	default:
		return -EINVAL;
	}
}

loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence)
{
	return no_seek_end_llseek_size(file, offset, whence, 0x7fffffffffffffffLL);
}

loff_t noop_llseek(struct file *file, loff_t, int) { return file->f_pos; }

loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_inode;
	loff_t retval;

	down_write(&inode->i_rwsem);
	switch (whence) {
	case SEEK_END:
		offset += inode->i_size;
		break;
	case SEEK_CUR:
		if (offset == 0) {
			retval = file->f_pos;
			goto out;
		}
		offset += file->f_pos;
		break;
	case SEEK_DATA:
		if (offset >= inode->i_size) {
			retval = -ENXIO;
			goto out;
		}
		break;
	case SEEK_HOLE:
		if (offset >= inode->i_size) {
			retval = -ENXIO;
			goto out;
		}
		offset = inode->i_size;
		break;
	}
	retval = -EINVAL;
	if (offset >= 0 || unsigned_offsets(file)) {
		if (offset != file->f_pos)
			file->f_pos = offset;
		retval = offset;
	}
out:
	up_write(&inode->i_rwsem);
	return retval;
}

int generic_write_check_limits(struct file *file, loff_t pos, loff_t *count)
{
	struct inode *inode = file_host(file);
	loff_t max_size = inode->i_sb->s_maxbytes;
	unsigned long limit = rlimit(RLIMIT_FSIZE);

	if (limit != RLIM_INFINITY) {
		if ((u64)pos >= limit) {
			send_sig(SIGXFSZ, get_current(), 0);
			return -EFBIG;
		}
		*count = min(*count, (loff_t)(limit - (u64)pos));
	}
	if (!(file->f_flags & O_LARGEFILE))
		max_size = MAX_NON_LFS;
	if (unlikely(pos >= max_size))
		return -EFBIG;
	*count = min(*count, max_size - pos);
	return 0;
}

int generic_write_checks_count(struct kiocb *iocb, loff_t *count)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file_host(file);

	if (inode->i_flags & S_SWAPFILE)
		return -ETXTBSY;
	if (!*count)
		return 0;
	if (iocb->ki_flags & KIOCB_APPEND)
		iocb->ki_pos = READ_ONCE(inode->i_size);
	if ((iocb->ki_flags & KIOCB_NOWAIT) && !((iocb->ki_flags & KIOCB_DIRECT) ||
						  (file->f_op->fop_flags & FOP_BUFFER_WASYNC)))
		return -EINVAL;
	return generic_write_check_limits(file, iocb->ki_pos, count);
}

ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from)
{
	loff_t count = (loff_t)iov_iter_count(from);

	int ret = generic_write_checks_count(iocb, &count);
	if (ret)
		return ret;
	if (iov_iter_count(from) > (u64)count)
		from->count = (size_t)count;
	return (ssize_t)iov_iter_count(from);
}

int generic_atomic_write_valid(struct kiocb *iocb, struct iov_iter *iter)
{
	size_t len = iov_iter_count(iter);

	if (!iter_is_ubuf(iter))
		return -EINVAL;
	if (!len || (len & (len - 1)))
		return -EINVAL;
	if (iocb->ki_pos & (loff_t)(len - 1))
		return -EINVAL;
	if (!(iocb->ki_flags & KIOCB_DIRECT))
		return -EOPNOTSUPP;
	return 0;
}

} // extern "C"

SYSCALL_DEFINE3(read, unsigned int, fd, char *, buf, size_t, count)
{
	return ksys_read(fd, buf, count);
}

SYSCALL_DEFINE3(write, unsigned int, fd, const char *, buf, size_t, count)
{
	return ksys_write(fd, buf, count);
}

SYSCALL_DEFINE4(pread64, unsigned int, fd, char *, buf, size_t, count, loff_t, pos)
{
	return ksys_pread64(fd, buf, count, pos);
}

SYSCALL_DEFINE4(pwrite64, unsigned int, fd, const char *, buf, size_t, count, loff_t, pos)
{
	return ksys_pwrite64(fd, buf, count, pos);
}

SYSCALL_DEFINE3(lseek, unsigned int, fd, loff_t, offset, unsigned int, whence)
{
	return ksys_lseek(fd, offset, whence);
}

// ---- Vectored and positioned I/O ----

namespace {

constexpr unsigned int RWF_HIPRI = 0x1, RWF_DSYNC = 0x2, RWF_SYNC = 0x4, RWF_NOWAIT = 0x8;
constexpr unsigned int RWF_APPEND = 0x10, RWF_NOAPPEND = 0x20, RWF_ATOMIC = 0x40;
constexpr unsigned int RWF_SUPPORTED = 0x7f;

// The per-call flags applied to a request.
int kiocb_set_rw_flags(struct kiocb *ki, unsigned int flags, int rw)
{
	int kiocb_flags = 0;

	if (!flags)
		return 0;
	if (unlikely(flags & ~RWF_SUPPORTED))
		return -EOPNOTSUPP;
	if (unlikely((flags & RWF_APPEND) && (flags & RWF_NOAPPEND)))
		return -EINVAL;
	if (flags & RWF_NOWAIT) {
		if (!(ki->ki_filp->f_mode & FMODE_NOWAIT))
			return -EOPNOTSUPP;
	}
	if (flags & RWF_ATOMIC) {
		if (rw == READ || !(ki->ki_filp->f_mode & FMODE_CAN_ATOMIC_WRITE))
			return -EOPNOTSUPP;
	}
	kiocb_flags |= (int)(flags & (RWF_HIPRI | RWF_DSYNC | RWF_SYNC | RWF_NOWAIT | RWF_APPEND | RWF_ATOMIC));
	if (flags & RWF_SYNC)
		kiocb_flags |= KIOCB_DSYNC;
	if ((flags & RWF_NOAPPEND) && (ki->ki_flags & KIOCB_APPEND)) {
		if (file_inode(ki->ki_filp)->i_flags & S_APPEND)
			return -EPERM;
		ki->ki_flags &= ~KIOCB_APPEND;
	}
	ki->ki_flags |= kiocb_flags;
	return 0;
}

ssize_t do_iter_readv_writev(struct file *filp, struct iov_iter *iter, loff_t *ppos, int type,
			     unsigned int flags)
{
	struct kiocb kiocb;
	ssize_t ret;

	init_sync_kiocb(&kiocb, filp);
	ret = kiocb_set_rw_flags(&kiocb, flags, type);
	if (ret)
		return ret;
	kiocb.ki_pos = ppos ? *ppos : 0;
	if (type == READ)
		ret = filp->f_op->read_iter(&kiocb, iter);
	else
		ret = filp->f_op->write_iter(&kiocb, iter);
	BUG_ON(ret == -EIOCBQUEUED);
	if (ppos)
		*ppos = kiocb.ki_pos;
	return ret;
}

// Files with only the plain operations: one segment at a time.
ssize_t do_loop_readv_writev(struct file *filp, struct iov_iter *iter, loff_t *ppos, int type,
			     unsigned int flags)
{
	ssize_t ret = 0;

	if (flags & ~RWF_HIPRI)
		return -EOPNOTSUPP;
	while (iov_iter_count(iter)) {
		const struct iovec *iov = iter_iov(iter);
		char *base = (char *)iov->iov_base + iter->iov_offset;
		size_t len = iov->iov_len - iter->iov_offset;
		ssize_t nr;

		if (type == READ)
			nr = filp->f_op->read(filp, base, len, ppos);
		else
			nr = filp->f_op->write(filp, base, len, ppos);
		if (nr < 0) {
			if (!ret)
				ret = nr;
			break;
		}
		ret += nr;
		if ((size_t)nr != len)
			break;
		iov_iter_advance(iter, (size_t)nr);
	}
	return ret;
}

ssize_t vfs_readv(struct file *file, const struct iovec *vec, unsigned long vlen, loff_t *pos,
		  unsigned int flags)
{
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;
	size_t tot_len;
	ssize_t ret;

	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_READ))
		return -EINVAL;
	ret = import_iovec(ITER_DEST, vec, (unsigned int)vlen, UIO_FASTIOV, &iov, &iter);
	if (ret < 0)
		return ret;
	tot_len = iov_iter_count(&iter);
	if (!tot_len)
		goto out;
	ret = rw_verify_area(READ, file, pos, tot_len);
	if (ret < 0)
		goto out;
	if (file->f_op->read_iter)
		ret = do_iter_readv_writev(file, &iter, pos, READ, flags);
	else
		ret = do_loop_readv_writev(file, &iter, pos, READ, flags);
out:
	if (ret >= 0)
		notify(file, FS_ACCESS);
	kfree(iov);
	return ret;
}

ssize_t vfs_writev(struct file *file, const struct iovec *vec, unsigned long vlen, loff_t *pos,
		   unsigned int flags)
{
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;
	size_t tot_len;
	ssize_t ret;

	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_WRITE))
		return -EINVAL;
	ret = import_iovec(ITER_SOURCE, vec, (unsigned int)vlen, UIO_FASTIOV, &iov, &iter);
	if (ret < 0)
		return ret;
	tot_len = iov_iter_count(&iter);
	if (!tot_len)
		goto out;
	ret = rw_verify_area(WRITE, file, pos, tot_len);
	if (ret < 0)
		goto out;
	file_start_write(file);
	if (file->f_op->write_iter)
		ret = do_iter_readv_writev(file, &iter, pos, WRITE, flags);
	else
		ret = do_loop_readv_writev(file, &iter, pos, WRITE, flags);
	if (ret > 0)
		notify(file, FS_MODIFY);
	file_end_write(file);
out:
	kfree(iov);
	return ret;
}

ssize_t do_readv_writev(unsigned long fd, const struct iovec *vec, unsigned long vlen,
			unsigned int flags, int type)
{
	ssize_t ret = -EBADF;
	{
		fd_pos_guard f(fdget_pos((unsigned int)fd));
		if (!f.empty()) {
			loff_t *ppos = file_ppos(f.file());
			loff_t pos = ppos ? *ppos : 0;
			if (type == READ)
				ret = vfs_readv(f.file(), vec, vlen, ppos ? &pos : nullptr, flags);
			else
				ret = vfs_writev(f.file(), vec, vlen, ppos ? &pos : nullptr, flags);
			if (ret >= 0 && ppos)
				f.file()->f_pos = pos;
		}
	}
	if (type == READ) {
		if (ret > 0)
			add_rchar(ret);
		inc_syscr();
	} else {
		if (ret > 0)
			add_wchar(ret);
		inc_syscw();
	}
	return ret;
}

ssize_t do_preadv_pwritev(unsigned long fd, const struct iovec *vec, unsigned long vlen,
			  loff_t pos, unsigned int flags, int type)
{
	ssize_t ret = -EBADF;

	if (pos < 0)
		return -EINVAL;
	{
		fd_guard f(fdget((unsigned int)fd));
		if (!f.empty()) {
			ret = -ESPIPE;
			if (f.file()->f_mode & (type == READ ? FMODE_PREAD : FMODE_PWRITE)) {
				if (type == READ)
					ret = vfs_readv(f.file(), vec, vlen, &pos, flags);
				else
					ret = vfs_writev(f.file(), vec, vlen, &pos, flags);
			}
		}
	}
	if (type == READ) {
		if (ret > 0)
			add_rchar(ret);
		inc_syscr();
	} else {
		if (ret > 0)
			add_wchar(ret);
		inc_syscw();
	}
	return ret;
}

} // namespace

extern "C" {

ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos, unsigned int flags)
{
	ssize_t ret;

	if (!file->f_op->read_iter)
		return -EINVAL;
	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_READ))
		return -EINVAL;
	size_t tot_len = iov_iter_count(iter);
	if (!tot_len) {
		ret = 0;
	} else {
		ret = rw_verify_area(READ, file, ppos, tot_len);
		if (ret < 0)
			return ret;
		ret = do_iter_readv_writev(file, iter, ppos, READ, flags);
	}
	if (ret >= 0)
		notify(file, FS_ACCESS);
	return ret;
}

ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos, unsigned int flags)
{
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_WRITE) || !file->f_op->write_iter)
		return -EINVAL;
	size_t tot_len = iov_iter_count(iter);
	if (!tot_len)
		return 0;
	ssize_t ret = rw_verify_area(WRITE, file, ppos, tot_len);
	if (ret < 0)
		return ret;
	file_start_write(file);
	ret = do_iter_readv_writev(file, iter, ppos, WRITE, flags);
	if (ret > 0)
		notify(file, FS_MODIFY);
	file_end_write(file);
	return ret;
}

ssize_t vfs_iocb_iter_read(struct file *file, struct kiocb *iocb, struct iov_iter *iter)
{
	ssize_t ret;

	if (!file->f_op->read_iter)
		return -EINVAL;
	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_READ))
		return -EINVAL;
	size_t tot_len = iov_iter_count(iter);
	if (!tot_len) {
		ret = 0;
	} else {
		ret = rw_verify_area(READ, file, &iocb->ki_pos, tot_len);
		if (ret < 0)
			return ret;
		ret = file->f_op->read_iter(iocb, iter);
	}
	if (ret >= 0)
		notify(file, FS_ACCESS);
	return ret;
}

ssize_t vfs_iocb_iter_write(struct file *file, struct kiocb *iocb, struct iov_iter *iter)
	__no_lock_analysis
{
	if (!file->f_op->write_iter)
		return -EINVAL;
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_WRITE))
		return -EINVAL;
	size_t tot_len = iov_iter_count(iter);
	if (!tot_len)
		return 0;
	ssize_t ret = rw_verify_area(WRITE, file, &iocb->ki_pos, tot_len);
	if (ret < 0)
		return ret;
	// Every kind of file takes the freeze protection here; an asynchronous request keeps
	// it for its completion.
	sb_start_write(file_inode(file)->i_sb);
	ret = file->f_op->write_iter(iocb, iter);
	if (ret == -EIOCBQUEUED)
		return ret;
	sb_end_write(file_inode(file)->i_sb);
	if (ret > 0)
		notify(file, FS_MODIFY);
	return ret;
}

} // extern "C"

SYSCALL_DEFINE3(readv, unsigned long, fd, const struct iovec *, vec, unsigned long, vlen)
{
	return do_readv_writev(fd, vec, vlen, 0, READ);
}

SYSCALL_DEFINE3(writev, unsigned long, fd, const struct iovec *, vec, unsigned long, vlen)
{
	return do_readv_writev(fd, vec, vlen, 0, WRITE);
}

// On the 64-bit interface the position is one argument; the high word is ignored.
SYSCALL_DEFINE5(preadv, unsigned long, fd, const struct iovec *, vec, unsigned long, vlen,
		unsigned long, pos_l, unsigned long, pos_h)
{
	(void)pos_h;
	return do_preadv_pwritev(fd, vec, vlen, (loff_t)pos_l, 0, READ);
}

SYSCALL_DEFINE5(pwritev, unsigned long, fd, const struct iovec *, vec, unsigned long, vlen,
		unsigned long, pos_l, unsigned long, pos_h)
{
	(void)pos_h;
	return do_preadv_pwritev(fd, vec, vlen, (loff_t)pos_l, 0, WRITE);
}

SYSCALL_DEFINE6(preadv2, unsigned long, fd, const struct iovec *, vec, unsigned long, vlen,
		unsigned long, pos_l, unsigned long, pos_h, unsigned int, flags)
{
	(void)pos_h;
	if ((loff_t)pos_l == -1)
		return do_readv_writev(fd, vec, vlen, flags, READ);
	return do_preadv_pwritev(fd, vec, vlen, (loff_t)pos_l, flags, READ);
}

SYSCALL_DEFINE6(pwritev2, unsigned long, fd, const struct iovec *, vec, unsigned long, vlen,
		unsigned long, pos_l, unsigned long, pos_h, unsigned int, flags)
{
	(void)pos_h;
	if ((loff_t)pos_l == -1)
		return do_readv_writev(fd, vec, vlen, flags, WRITE);
	return do_preadv_pwritev(fd, vec, vlen, (loff_t)pos_l, flags, WRITE);
}
