// Directory reading: iterate_dir locks the directory shared and lets the filesystem call an
// actor once per entry; getdents64, getdents and the one-entry old_readdir are three actors
// writing three user record layouts.
#include <orvex/dcache.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fsnotify_backend.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/security.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include "internal.h"
#include "namei.h"

extern "C" {

int iterate_dir(struct file *file, struct dir_context *ctx) __no_lock_analysis
{
	struct inode *inode = file_inode(file);
	bool notify = !(file->f_mode & (FMODE_PATH | FMODE_NONOTIFY));
	int res = -ENOTDIR;

	if (!file->f_op->iterate_shared)
		return res;
	res = security_file_permission(file, MAY_READ);
	if (res)
		return res;
	res = down_read_killable(&inode->i_rwsem);
	if (res)
		return res;
	res = -ENOENT;
	if (!(inode->i_flags & S_DEAD)) {
		ctx->pos = file->f_pos;
		res = file->f_op->iterate_shared(file, ctx);
		file->f_pos = ctx->pos;
		if (notify)
			fsnotify_file(file, FS_ACCESS | (S_ISDIR(inode->i_mode) ? FS_ISDIR : 0));
		if (!(file->f_flags & O_NOATIME))
			touch_atime(&file->f_path);
	}
	up_read(&inode->i_rwsem);
	return res;
}

int wrap_directory_iterator(struct file *file, struct dir_context *ctx,
			    int (*iter)(struct file *, struct dir_context *)) __no_lock_analysis
{
	struct inode *inode = file_inode(file);
	int ret;

	up_read(&inode->i_rwsem);
	ret = down_write_killable(&inode->i_rwsem);
	if (ret) {
		// The caller releases a shared hold; take one back without waiting for a signal.
		down_read(&inode->i_rwsem);
		return ret;
	}
	ret = (inode->i_flags & S_DEAD) ? -ENOENT : iter(file, ctx);
	downgrade_write(&inode->i_rwsem);
	return ret;
}

int verify_dirent_name(const char *name, int len)
{
	if (len <= 0 || len >= PATH_MAX)
		return -EIO;
	if (memchr(name, '/', (size_t)len))
		return -EIO;
	return 0;
}

} // extern "C"

namespace {

// The state of one getdents call.
struct getdents_callback {
	struct dir_context ctx;
	char *current_dir;
	int prev_reclen;
	int count;
	int error;
};

// What a record layout says about itself: the offset of d_off in it, its width, and how
// the rest of one record is written.
template <typename Layout> bool fill_records(struct dir_context *ctx, const char *name, int namlen,
					     loff_t offset, u64 ino, unsigned int d_type)
{
	auto *buf = container_of(ctx, struct getdents_callback, ctx);
	int reclen = Layout::reclen(namlen);
	int prev_reclen;

	buf->error = verify_dirent_name(name, namlen);
	if (unlikely(buf->error))
		return false;
	buf->error = -EINVAL; // reported only when nothing fits
	if (reclen > buf->count)
		return false;
	if (!Layout::ino_fits(ino)) {
		buf->error = -EOVERFLOW;
		return false;
	}
	prev_reclen = buf->prev_reclen;
	if (prev_reclen && signal_pending(get_current()))
		return false;
	char *dirent = buf->current_dir;
	char *prev = dirent - prev_reclen;
	if (!access_ok(prev, (unsigned long)(reclen + prev_reclen)))
		goto efault;
	// The offset of this entry goes into the previous record's d_off (into its own when
	// there is none: the next entry or the call's end overwrites it).
	if (!Layout::put_off(prev, offset))
		goto efault;
	if (!Layout::put_rest(dirent, ino, reclen, d_type, name, namlen))
		goto efault;
	buf->prev_reclen = reclen;
	buf->current_dir = dirent + reclen;
	buf->count -= reclen;
	return true;
efault:
	buf->error = -EFAULT;
	return false;
}

template <typename T> bool put(char *at, T v) { return !copy_to_user(at, &v, sizeof(v)); }

bool put_name(char *at, const char *name, int namlen)
{
	char nul = 0;
	return !copy_to_user(at, name, (unsigned long)namlen) && !copy_to_user(at + namlen, &nul, 1);
}

constexpr int align_up(int v, int a) { return (v + a - 1) & ~(a - 1); }

// orvex_dirent64: u64 ino, s64 off, u16 reclen, u8 type, name.
struct layout64 {
	static constexpr int OFF = 8;
	static int reclen(int namlen) { return align_up(19 + namlen + 1, 8); }
	static bool ino_fits(u64) { return true; }
	static bool put_off(char *rec, loff_t off) { return put<s64>(rec + OFF, off); }
	static bool put_rest(char *rec, u64 ino, int reclen, unsigned int type, const char *name, int namlen)
	{
		return put<u64>(rec, ino) && put<u16>(rec + 16, (u16)reclen) &&
		       put<u8>(rec + 18, (u8)type) && put_name(rec + 19, name, namlen);
	}
};

// orvex_dirent: unsigned long ino and off, u16 reclen, name, the type in the last byte.
struct layout_long {
	static constexpr int OFF = 8;
	static int reclen(int namlen) { return align_up(18 + namlen + 2, 8); }
	static bool ino_fits(u64) { return true; }
	static bool put_off(char *rec, loff_t off) { return put<unsigned long>(rec + OFF, (unsigned long)off); }
	static bool put_rest(char *rec, u64 ino, int reclen, unsigned int type, const char *name, int namlen)
	{
		return put<unsigned long>(rec, ino) && put<u16>(rec + 16, (u16)reclen) &&
		       put_name(rec + 18, name, namlen) && put<u8>(rec + reclen - 1, (u8)type);
	}
};

// compat_orvex_dirent: u32 ino and off, u16 reclen, name, the type in the last byte.
struct layout_compat {
	static constexpr int OFF = 4;
	static int reclen(int namlen) { return align_up(10 + namlen + 2, 4); }
	static bool ino_fits(u64 ino) { return ino <= 0xffffffffULL; }
	static bool put_off(char *rec, loff_t off) { return put<u32>(rec + OFF, (u32)off); }
	static bool put_rest(char *rec, u64 ino, int reclen, unsigned int type, const char *name, int namlen)
	{
		return put<u32>(rec, (u32)ino) && put<u16>(rec + 8, (u16)reclen) &&
		       put_name(rec + 10, name, namlen) && put<u8>(rec + reclen - 1, (u8)type);
	}
};

template <typename Layout> long do_getdents(unsigned int fd, char *dirent, unsigned int count)
{
	struct fd f = fdget_pos(fd);
	struct getdents_callback buf = {};
	long error;

	if (fd_empty(f))
		return -EBADF;
	buf.ctx.actor = fill_records<Layout>;
	buf.current_dir = dirent;
	buf.count = (int)count < 0 ? 0 : (int)count;
	error = iterate_dir(fd_file(f), &buf.ctx);
	if (error >= 0)
		error = buf.error;
	if (buf.prev_reclen) {
		char *last = buf.current_dir - buf.prev_reclen;
		if (!Layout::put_off(last, buf.ctx.pos))
			error = -EFAULT;
		else
			error = (long)count - buf.count;
	}
	fdput_pos(f);
	return error;
}

} // namespace

extern "C" long do_getdents64(unsigned int fd, char *dirent, unsigned int count)
{
	return do_getdents<layout64>(fd, dirent, count);
}

SYSCALL_DEFINE3(getdents64, unsigned int, fd, char *, dirent, unsigned int, count)
{
	return do_getdents<layout64>(fd, dirent, count);
}

SYSCALL_DEFINE3(getdents, unsigned int, fd, char *, dirent, unsigned int, count)
{
	return do_getdents<layout_long>(fd, dirent, count);
}

// The compatible layout's actor, for the 32-bit entry when it comes.
extern "C" long compat_getdents(unsigned int fd, char *dirent, unsigned int count)
{
	return do_getdents<layout_compat>(fd, dirent, count);
}
