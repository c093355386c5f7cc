// One extended attribute as the security hooks hand it to a filesystem for a new inode.
#pragma once
#include <orvex/types.h>

struct xattr {
	const char *name;
	void *value;
	size_t value_len;
};

#include <orvex/rbtree.h>
#include <orvex/rwlock.h>

struct dentry;
struct inode;
struct mnt_idmap;

constexpr int XATTR_CREATE = 0x1;
constexpr int XATTR_REPLACE = 0x2;
constexpr size_t XATTR_NAME_MAX = 255;
constexpr size_t XATTR_SIZE_MAX = 65536;
constexpr size_t XATTR_LIST_MAX = 65536;
constexpr const char XATTR_USER_PREFIX[] = "user.";
constexpr const char XATTR_TRUSTED_PREFIX[] = "trusted.";
constexpr const char XATTR_SECURITY_PREFIX[] = "security.";
constexpr const char XATTR_SYSTEM_PREFIX[] = "system.";
constexpr const char XATTR_NAME_POSIX_ACL_ACCESS[] = "system.posix_acl_access";
constexpr const char XATTR_NAME_POSIX_ACL_DEFAULT[] = "system.posix_acl_default";

// One name space (a prefix) or one exact name of a filesystem's attributes.
struct xattr_handler {
	const char *name;
	const char *prefix;
	int flags;
	bool (*list)(struct dentry *dentry);
	int (*get)(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
		   const char *name, void *buffer, size_t size);
	int (*set)(const struct xattr_handler *handler, struct mnt_idmap *idmap,
		   struct dentry *dentry, struct inode *inode, const char *name, const void *buffer,
		   size_t size, int flags);
};

// The prefix text a handler answers to.
static inline const char *xattr_prefix(const struct xattr_handler *handler)
{
	return handler->prefix ? handler->prefix : handler->name;
}

// An in-memory attribute store, kept in its inode.
struct simple_xattrs {
	struct rb_root rb_root;
	rwlock_t lock;
};

struct simple_xattr {
	struct rb_node rb_node;
	char *name;
	size_t size;
	char value[];
};

__BEGIN_DECLS
extern const struct xattr_handler nop_posix_acl_access;
extern const struct xattr_handler nop_posix_acl_default;

const char *xattr_full_name(const struct xattr_handler *handler, const char *name);
int may_write_xattr(struct mnt_idmap *idmap, struct inode *inode);
int xattr_supports_user_prefix(struct inode *inode);
ssize_t __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value,
		       size_t size);
ssize_t vfs_getxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
		     void *value, size_t size);
ssize_t vfs_getxattr_alloc(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			   char **xattr_value, size_t xattr_size, gfp_t flags);
int xattr_getsecurity(struct mnt_idmap *idmap, struct inode *inode, const char *name, void *value,
		      size_t size);
int __vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, struct inode *inode,
		   const char *name, const void *value, size_t size, int flags);
int __vfs_setxattr_noperm(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			  const void *value, size_t size, int flags);
int __vfs_setxattr_locked(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			  const void *value, size_t size, int flags, struct inode **delegated_inode);
int vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
		 const void *value, size_t size, int flags);
int __vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);
int __vfs_removexattr_locked(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			     struct inode **delegated_inode);
int vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);
ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size);
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size);
int xattr_list_one(char **buffer, ssize_t *remaining_size, const char *name);

void simple_xattrs_init(struct simple_xattrs *xattrs);
struct simple_xattr *simple_xattr_alloc(const void *value, size_t size);
void simple_xattr_free(struct simple_xattr *xattr);
size_t simple_xattr_space(const char *name, size_t size);
int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size);
struct simple_xattr *simple_xattr_set(struct simple_xattrs *xattrs, const char *name,
				      const void *value, size_t size, int flags);
void simple_xattr_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr);
ssize_t simple_xattr_list(struct inode *inode, struct simple_xattrs *xattrs, char *buffer,
			  size_t size);
void simple_xattrs_free(struct simple_xattrs *xattrs, size_t *freed_space);
__END_DECLS
