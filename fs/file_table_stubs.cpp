// Stand-ins until open file objects are built: a file is a plain allocation holding its
// flags, mode, credentials and path; opening it calls the inode's open operation (never for
// a path-only file); the last put releases it at once.
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/slab.h>
#include "internal.h"
#include "namei.h"

extern "C" {

struct file *alloc_empty_file(unsigned int flags, const struct cred *cred)
{
	struct file *f = static_cast<struct file *>(kzalloc(sizeof(*f), GFP_KERNEL));

	if (!f)
		return (struct file *)ERR_PTR(-ENOMEM);
	f->f_flags = flags;
	// The access mode as read and write bits: 0 reads, 1 writes, 2 does both.
	f->f_mode = ((flags + 1) & O_ACCMODE);
	f->f_cred = get_cred(cred);
	return f;
}

int vfs_open(const struct path *path, struct file *file)
{
	struct inode *inode = path->dentry->d_inode;

	file->f_path = *path;
	path_get(&file->f_path);
	if (file->f_flags & O_PATH) {
		file->f_mode = FMODE_PATH | FMODE_OPENED;
		return 0;
	}
	const struct file_operations *fop = inode->i_fop;
	file->f_inode = inode;
	file->f_mapping = inode->i_mapping;
	file->f_op = fop;
	if (fop && fop->llseek)
		file->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	if (fop && fop->open) {
		int err = fop->open(inode, file);
		if (err) {
			path_put(&file->f_path);
			file->f_path = {};
			return err;
		}
	}
	file->f_mode |= FMODE_OPENED;
	return 0;
}

void fput(struct file *file)
{
	if (!file)
		return;
	// Only an opened file holds references on its path.
	if (file->f_mode & FMODE_OPENED)
		path_put(&file->f_path);
	put_cred(file->f_cred);
	kfree(file);
}

} // extern "C"
