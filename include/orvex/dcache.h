// Directory entries: the fields the rest of the kernel reads before the VFS is built (the
// name and the parent link, for "%pd"). The VFS extends this structure.
#pragma once
#include <orvex/types.h>

struct qstr {
	u32 hash;
	u32 len;
	const unsigned char *name;
};

struct super_block;

struct dentry {
	unsigned int d_flags;
	struct dentry *d_parent; // the root is its own parent
	struct qstr d_name;
	struct super_block *d_sb;
};
