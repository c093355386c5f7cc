// Whole-file reads into kernel memory: size limits, writers denied for the read, the
// security hooks before and after; and the attribute copies of stacking filesystems.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs_struct.h>
#include <orvex/kernel_read_file.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/security.h>
#include <orvex/spinlock.h>
#include <orvex/vmalloc.h>
#include "namei.h"

constexpr loff_t KERNEL_READ_MAX = 0x7fffffff;
constexpr int O_RDONLY_FLAG = 0;

extern "C" {

ssize_t kernel_read_file(struct file *file, loff_t offset, void **buf, size_t buf_size,
			 size_t *file_size, enum kernel_read_file_id id)
{
	loff_t i_size, pos;
	size_t copied;
	void *allocated = nullptr;
	bool whole_file;
	int ret;

	if (offset != 0 && (!*buf || !file_size))
		return -EINVAL;
	if (!S_ISREG(file_inode(file)->i_mode))
		return -EINVAL;
	ret = deny_write_access(file_inode(file));
	if (ret)
		return ret;
	i_size = file_inode(file)->i_size;
	if (i_size <= 0) {
		ret = -EINVAL;
		goto out;
	}
	// A read without a size pointer must take the whole file.
	if (i_size > KERNEL_READ_MAX || (!file_size && offset == 0 && (size_t)i_size > buf_size)) {
		ret = -EFBIG;
		goto out;
	}
	whole_file = offset == 0 && (size_t)i_size <= buf_size;
	ret = security_kernel_read_file(file, id, whole_file);
	if (ret)
		goto out;
	if (file_size)
		*file_size = (size_t)i_size;
	if (!*buf)
		*buf = allocated = vmalloc((unsigned long)i_size);
	if (!*buf) {
		ret = -ENOMEM;
		goto out;
	}
	pos = offset;
	copied = 0;
	while (copied < buf_size) {
		size_t wanted = min_t(size_t, buf_size - copied, (size_t)(i_size - pos));
		ssize_t bytes = kernel_read(file, (char *)*buf + copied, wanted, &pos);
		if (bytes < 0) {
			ret = (int)bytes;
			goto out_free;
		}
		if (bytes == 0)
			break;
		copied += (size_t)bytes;
	}
	if (whole_file) {
		// The file shrank while it was read.
		if (pos != i_size) {
			ret = -EIO;
			goto out_free;
		}
		ret = security_kernel_post_read_file(file, (char *)*buf, i_size, id);
	}
out_free:
	if (ret < 0 && allocated) {
		vfree(*buf);
		*buf = nullptr;
	}
out:
	allow_write_access(file_inode(file));
	return ret == 0 ? (ssize_t)copied : ret;
}

ssize_t kernel_read_file_from_path(const char *path, loff_t offset, void **buf, size_t buf_size,
				   size_t *file_size, enum kernel_read_file_id id)
{
	if (!path || !*path)
		return -EINVAL;
	struct file *file = filp_open(path, O_RDONLY_FLAG, 0);
	if (IS_ERR(file))
		return PTR_ERR(file);
	ssize_t ret = kernel_read_file(file, offset, buf, buf_size, file_size, id);
	fput(file);
	return ret;
}

ssize_t kernel_read_file_from_path_initns(const char *path, loff_t offset, void **buf,
					  size_t buf_size, size_t *file_size,
					  enum kernel_read_file_id id)
{
	struct path root;

	if (!path || !*path)
		return -EINVAL;
	task_lock(&init_task);
	get_fs_root(init_task.fs, &root);
	task_unlock(&init_task);
	struct file *file = file_open_root(&root, path, O_RDONLY_FLAG, 0);
	path_put(&root);
	if (IS_ERR(file))
		return PTR_ERR(file);
	ssize_t ret = kernel_read_file(file, offset, buf, buf_size, file_size, id);
	fput(file);
	return ret;
}

ssize_t kernel_read_file_from_fd(int fd, loff_t offset, void **buf, size_t buf_size,
				 size_t *file_size, enum kernel_read_file_id id)
{
	struct fd f = fdget((unsigned int)fd);
	ssize_t ret = -EBADF;

	if (fd_empty(f))
		return -EBADF;
	if (fd_file(f)->f_mode & FMODE_READ)
		ret = kernel_read_file(fd_file(f), offset, buf, buf_size, file_size, id);
	fdput(f);
	return ret;
}

void fsstack_copy_inode_size(struct inode *dst, struct inode *src)
{
	dst->i_size = src->i_size;
	dst->i_blocks = src->i_blocks;
}

void fsstack_copy_attr_all(struct inode *dest, const struct inode *src)
{
	dest->i_mode = src->i_mode;
	dest->i_uid = src->i_uid;
	dest->i_gid = src->i_gid;
	dest->i_rdev = src->i_rdev;
	inode_set_atime_to_ts(dest, inode_get_atime(src));
	inode_set_mtime_to_ts(dest, inode_get_mtime(src));
	inode_set_ctime_to_ts(dest, inode_get_ctime(src));
	dest->i_blkbits = src->i_blkbits;
	dest->i_flags = src->i_flags;
	set_nlink(dest, src->i_nlink);
}

} // extern "C"
