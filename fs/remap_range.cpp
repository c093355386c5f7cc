// copy_file_range: the checks every copy between two files passes, the filesystem's own copy
// or range sharing when it has one, and the in-kernel splice that copies otherwise.
#include <orvex/splice.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/sched.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <orvex/uio.h>

namespace {

constexpr unsigned int COPY_FILE_SPLICE = 0x1;
constexpr unsigned int REMAP_FILE_CAN_SHORTEN = 0x2;
constexpr int READ = 0, WRITE = 1;

} // namespace

extern "C" {

int generic_file_rw_checks(struct file *file_in, struct file *file_out)
{
	struct inode *inode_in = file_inode(file_in), *inode_out = file_inode(file_out);

	if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
		return -EINVAL;
	if (!(file_in->f_mode & FMODE_READ) || !(file_out->f_mode & FMODE_WRITE) ||
	    (file_out->f_flags & O_APPEND))
		return -EBADF;
	return 0;
}

ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
			    loff_t pos_out, size_t len, unsigned int flags)
{
	struct inode *inode_in = file_inode(file_in), *inode_out = file_inode(file_out);
	bool splice = flags & COPY_FILE_SPLICE;
	ssize_t ret;

	if (flags & ~COPY_FILE_SPLICE)
		return -EINVAL;
	ret = generic_file_rw_checks(file_in, file_out);
	if (ret)
		return ret;
	if (!splice) {
		if (file_out->f_op->copy_file_range) {
			if (file_in->f_op->copy_file_range != file_out->f_op->copy_file_range)
				return -EXDEV;
		} else if (inode_in->i_sb != inode_out->i_sb) {
			return -EXDEV;
		}
	}
	if (inode_out->i_flags & S_IMMUTABLE)
		return -EPERM;
	if ((inode_in->i_flags | inode_out->i_flags) & S_SWAPFILE)
		return -ETXTBSY;
	if (pos_in + (loff_t)len < pos_in || pos_out + (loff_t)len < pos_out)
		return -EOVERFLOW;

	// Nothing past the input's end is copied.
	loff_t size_in = READ_ONCE(inode_in->i_size);
	if (pos_in >= size_in)
		len = 0;
	else
		len = min(len, (size_t)(size_in - pos_in));
	{
		loff_t count = (loff_t)len;
		ret = generic_write_check_limits(file_out, pos_out, &count);
		if (ret)
			return ret;
		len = (size_t)count;
	}
	// A copy within one file must not overlap itself.
	if (inode_in == inode_out && pos_out + (loff_t)len > pos_in && pos_in + (loff_t)len > pos_out)
		return -EINVAL;

	ret = rw_verify_area(READ, file_in, &pos_in, len);
	if (!ret)
		ret = rw_verify_area(WRITE, file_out, &pos_out, len);
	if (ret)
		return ret;
	if (len == 0)
		return 0;
	if (splice || !file_out->f_op->copy_file_range)
		len = min(len, MAX_RW_COUNT);

	bool done = false;
	sb_start_write(inode_out->i_sb);
	if (!splice) {
		if (file_out->f_op->copy_file_range) {
			ret = file_out->f_op->copy_file_range(file_in, pos_in, file_out, pos_out, len, flags);
			done = true;
		} else if (file_in->f_op->remap_file_range && inode_in->i_sb == inode_out->i_sb) {
			loff_t r = file_in->f_op->remap_file_range(file_in, pos_in, file_out, pos_out,
								   (loff_t)min(len, MAX_RW_COUNT),
								   REMAP_FILE_CAN_SHORTEN);
			if (r > 0) {
				ret = r;
				done = true;
			}
		}
	}
	sb_end_write(inode_out->i_sb);
	if (!done)
		ret = do_splice_direct(file_in, &pos_in, file_out, &pos_out, len, 0);

	struct task_struct *me = get_current();
	if (ret > 0) {
		me->ioac.rchar += (u64)ret;
		me->ioac.wchar += (u64)ret;
	}
	me->ioac.syscr++;
	me->ioac.syscw++;
	return ret;
}

SYSCALL_DEFINE6(copy_file_range, int, fd_in, loff_t *, off_in, int, fd_out, loff_t *, off_out,
		size_t, len, unsigned int, flags)
{
	fd_pair fds(fd_in, fd_out);
	if (!fds.ok())
		return -EBADF;
	struct file *fin = fds.in.file(), *fout = fds.out.file();

	loff_t pos_in, pos_out;
	if (off_in) {
		if (copy_from_user(&pos_in, user_ptr<const void>((unsigned long)off_in), sizeof(pos_in)))
			return -EFAULT;
	} else {
		pos_in = fin->f_pos;
	}
	if (off_out) {
		if (copy_from_user(&pos_out, user_ptr<const void>((unsigned long)off_out), sizeof(pos_out)))
			return -EFAULT;
	} else {
		pos_out = fout->f_pos;
	}
	if (flags != 0)
		return -EINVAL;

	ssize_t ret = vfs_copy_file_range(fin, pos_in, fout, pos_out, len, flags);
	if (ret > 0) {
		pos_in += ret;
		pos_out += ret;
		if (off_in) {
			if (copy_to_user(user_ptr<void>((unsigned long)off_in), &pos_in, sizeof(pos_in)))
				ret = -EFAULT;
		} else {
			fin->f_pos = pos_in;
		}
		if (off_out) {
			if (copy_to_user(user_ptr<void>((unsigned long)off_out), &pos_out, sizeof(pos_out)))
				ret = -EFAULT;
		} else {
			fout->f_pos = pos_out;
		}
	}
	return ret;
}

} // extern "C"
