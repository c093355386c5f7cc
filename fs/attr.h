// Attribute changes as the filesystem core calls them: the checks, the change itself and
// the notification of a changed dentry.
#pragma once
#include <orvex/fs.h>
#include <orvex/iattr.h>
#include <orvex/rwsem.h>

struct path;

// A change made on a dentry, told to its watchers (and its parent's) with FS_ISDIR added
// for a directory.
void fsnotify_dentry_event(struct dentry *dentry, u32 mask);

static inline void inode_lock(struct inode *inode) __no_lock_analysis { down_write(&inode->i_rwsem); }
static inline void inode_unlock(struct inode *inode) __no_lock_analysis { up_write(&inode->i_rwsem); }

__BEGIN_DECLS
int may_setattr(struct mnt_idmap *idmap, struct inode *inode, unsigned int ia_valid);
int inode_newsize_ok(const struct inode *inode, loff_t offset);
int setattr_should_drop_sgid(struct mnt_idmap *idmap, const struct inode *inode);
int setattr_should_drop_suidgid(struct mnt_idmap *idmap, struct inode *inode);
int setattr_prepare(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
void setattr_copy(struct mnt_idmap *idmap, struct inode *inode, const struct iattr *attr);
int simple_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr);
int notify_change(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr,
		  struct inode **delegated_inode);
int vfs_utimes(const struct path *path, struct timespec64 *times);
long do_utimes(int dfd, const char *filename, struct timespec64 *times, int flags);
__END_DECLS
