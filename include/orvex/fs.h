// Open files: the fields read before the VFS is built (the path, for "%pD"). The VFS
// extends these structures.
#pragma once
#include <orvex/dcache.h>

struct vfsmount;

struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};

struct file {
	unsigned int f_flags;
	struct path f_path;
};
