// Stubs standing in until attribute changes are built: truncation at open only sets the
// size, as no filesystem here keeps data beyond its inodes.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include "namei.h"

extern "C" int do_truncate(struct mnt_idmap *, struct dentry *dentry, loff_t length, unsigned int,
			   struct file *)
{
	if (length < 0)
		return -EINVAL;
	dentry->d_inode->i_size = length;
	return 0;
}
