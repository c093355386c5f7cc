// POSIX access control lists: the reference-counted, immutable ACL object, its checks and
// mode mapping, inheritance at creation, the chmod rewrite, the per-inode cache and the
// "system.posix_acl_*" value format.
#pragma once
#include <orvex/fs.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/uidgid_types.h>

struct dentry;
struct mnt_idmap;
struct user_namespace;

constexpr short ACL_USER_OBJ = 0x01;
constexpr short ACL_USER = 0x02;
constexpr short ACL_GROUP_OBJ = 0x04;
constexpr short ACL_GROUP = 0x08;
constexpr short ACL_MASK = 0x10;
constexpr short ACL_OTHER = 0x20;
constexpr unsigned short ACL_READ = 0x04, ACL_WRITE = 0x02, ACL_EXECUTE = 0x01;
constexpr int ACL_TYPE_ACCESS = 0x8000;
constexpr int ACL_TYPE_DEFAULT = 0x4000;
constexpr u32 POSIX_ACL_XATTR_VERSION = 2;
constexpr u32 ACL_UNDEFINED_ID = (u32)-1;
#define ACL_DONT_CACHE ((struct posix_acl *)(-3L))

struct posix_acl_entry {
	short e_tag;
	unsigned short e_perm;
	union {
		kuid_t e_uid;
		kgid_t e_gid;
	};
};
static_assert(sizeof(struct posix_acl_entry) == 8);

struct posix_acl {
	refcount_t a_refcount;
	struct rcu_head a_rcu;
	unsigned int a_count;
	struct posix_acl_entry a_entries[];
};
static_assert(sizeof(struct posix_acl) == 32);

// Any slot value with bit 0 set is not a cached ACL.
static inline bool is_uncached_acl(struct posix_acl *acl) { return (long)acl & 1; }

static inline struct posix_acl *posix_acl_dup(struct posix_acl *acl)
{
	if (acl)
		refcount_inc(&acl->a_refcount);
	return acl;
}

__BEGIN_DECLS
void posix_acl_release(struct posix_acl *acl);
void posix_acl_init(struct posix_acl *acl, int count);
struct posix_acl *posix_acl_alloc(unsigned int count, gfp_t flags);
struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags);
struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags);
int posix_acl_valid(struct user_namespace *user_ns, const struct posix_acl *acl);
int posix_acl_permission(struct mnt_idmap *idmap, struct inode *inode, const struct posix_acl *acl,
			 int want);
int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p);
int posix_acl_update_mode(struct mnt_idmap *idmap, struct inode *inode, umode_t *mode_p,
			  struct posix_acl **acl);
int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl,
		     struct posix_acl **acl);
int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p);
int posix_acl_chmod(struct mnt_idmap *idmap, struct dentry *dentry, umode_t mode);
int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode);
struct posix_acl *get_cached_acl(struct inode *inode, int type);
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type);
void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl);
void forget_cached_acl(struct inode *inode, int type);
void forget_all_cached_acls(struct inode *inode);
struct posix_acl *get_inode_acl(struct inode *inode, int type);
int set_posix_acl(struct mnt_idmap *idmap, struct dentry *dentry, int type, struct posix_acl *acl);
int vfs_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name,
		struct posix_acl *kacl);
struct posix_acl *vfs_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name);
int vfs_remove_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name);
int do_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name,
	       const void *kvalue, size_t size);
ssize_t do_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name,
		   void *kvalue, size_t size);
struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value, size_t size);
int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer,
		       size_t size);
int simple_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, struct posix_acl *acl, int type);
int simple_acl_create(struct inode *dir, struct inode *inode);
int posix_acl_listxattr(struct inode *inode, char **buffer, ssize_t *remaining_size);
bool posix_acl_xattr_list(struct dentry *dentry);
int check_acl(struct mnt_idmap *idmap, struct inode *inode, int mask);
__END_DECLS
