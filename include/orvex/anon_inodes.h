// Files on the anonymous-inode filesystem: kernel objects reached through a descriptor.
#pragma once
#include <orvex/types.h>

struct file;
struct file_operations;
struct inode;
struct super_block;

__BEGIN_DECLS
// A new file on the shared anonymous inode, or an error pointer.
struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv,
				int flags);
struct file *anon_inode_getfile_fmode(const char *name, const struct file_operations *fops,
				      void *priv, int flags, unsigned int f_mode);
// The same on a fresh inode of its own.
struct file *anon_inode_create_getfile(const char *name, const struct file_operations *fops,
				       void *priv, int flags, const struct inode *context_inode);
// The descriptor of such a file, installed; or a negative errno.
int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags);
int anon_inode_create_getfd(const char *name, const struct file_operations *fops, void *priv,
			    int flags, const struct inode *context_inode);
struct inode *anon_inode_make_secure_inode(struct super_block *sb, const char *name,
					   const struct inode *context_inode);
int anon_inode_init(void);
__END_DECLS
