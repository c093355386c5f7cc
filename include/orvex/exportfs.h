// Export operations: how a filesystem turns an inode into a file handle and back.
#pragma once
#include <orvex/types.h>

struct dentry;
struct inode;
struct super_block;
struct fid;

struct export_operations {
	// The handle type, or FILEID_INVALID with *max_len set to the words needed.
	int (*encode_fh)(struct inode *inode, u32 *fh, int *max_len, struct inode *parent);
	struct dentry *(*fh_to_dentry)(struct super_block *sb, struct fid *fid, int fh_len,
				       int fh_type);
	struct dentry *(*fh_to_parent)(struct super_block *sb, struct fid *fid, int fh_len,
				       int fh_type);
	struct dentry *(*get_parent)(struct dentry *child);
};

// A handle's words.
struct fid {
	u32 raw[3];
};
