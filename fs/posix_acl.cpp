// POSIX ACLs: the ACL object and its validation, the access check, the mapping to and from
// mode bits, inheritance at creation and the chmod rewrite (both on clones: a shared ACL
// never changes), the per-inode cache with its sentinel protocol, the extended-attribute
// value format and the entry points the attribute calls route the two ACL names to.
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/filelock.h>
#include <orvex/fsnotify_backend.h>
#include <orvex/libfs.h>
#include <asm/special_insns.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/posix_acl.h>
#include <orvex/sched.h>
#include <orvex/security.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/unaligned.h>
#include <orvex/user_namespace.h>
#include <orvex/xattr.h>
#include "attr.h"
#include "internal.h"
#include "namei.h"

namespace {

struct posix_acl **acl_by_type(struct inode *inode, int type)
{
	switch (type) {
	case ACL_TYPE_ACCESS:
		return &inode->i_acl;
	case ACL_TYPE_DEFAULT:
		return &inode->i_default_acl;
	default:
		BUG();
	}
}

void posix_acl_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct posix_acl, a_rcu));
}

// The value format: a 4-byte header, then 8 bytes per entry.
struct xattr_header {
	__le32 a_version;
};
struct xattr_entry {
	__le16 e_tag;
	__le16 e_perm;
	__le32 e_id;
};
static_assert(sizeof(xattr_header) == 4 && sizeof(xattr_entry) == 8);

constexpr size_t xattr_size(unsigned int count) { return sizeof(xattr_header) + count * sizeof(xattr_entry); }

// The entry count of a value, or -EINVAL.
int xattr_count(size_t size)
{
	if (size < sizeof(xattr_header))
		return -EINVAL;
	size -= sizeof(xattr_header);
	if (size % sizeof(xattr_entry))
		return -EINVAL;
	return (int)(size / sizeof(xattr_entry));
}

bool acl_type_of(const char *name, int *type)
{
	if (!strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS))
		*type = ACL_TYPE_ACCESS;
	else if (!strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT))
		*type = ACL_TYPE_DEFAULT;
	else
		return false;
	return true;
}

} // namespace

extern "C" {

void posix_acl_release(struct posix_acl *acl)
{
	if (acl && refcount_dec_and_test(&acl->a_refcount))
		call_rcu(&acl->a_rcu, posix_acl_free_rcu);
}

void posix_acl_init(struct posix_acl *acl, int count)
{
	refcount_set(&acl->a_refcount, 1);
	acl->a_count = (unsigned int)count;
}

struct posix_acl *posix_acl_alloc(unsigned int count, gfp_t flags)
{
	auto *acl = (struct posix_acl *)kmalloc(sizeof(struct posix_acl) +
						count * sizeof(struct posix_acl_entry), flags);
	if (acl)
		posix_acl_init(acl, (int)count);
	return acl;
}

struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags)
{
	if (!acl)
		return nullptr;
	size_t size = sizeof(struct posix_acl) + acl->a_count * sizeof(struct posix_acl_entry);
	auto *clone = (struct posix_acl *)kmemdup(acl, size, flags);
	if (clone)
		refcount_set(&clone->a_refcount, 1);
	return clone;
}

struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags)
{
	struct posix_acl *acl = posix_acl_alloc(3, flags);
	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	acl->a_entries[0] = { ACL_USER_OBJ, (unsigned short)((mode & 0700) >> 6), {} };
	acl->a_entries[1] = { ACL_GROUP_OBJ, (unsigned short)((mode & 0070) >> 3), {} };
	acl->a_entries[2] = { ACL_OTHER, (unsigned short)(mode & 0007), {} };
	return acl;
}

int posix_acl_valid(struct user_namespace *user_ns, const struct posix_acl *acl)
{
	enum { ACL_USER_OWNER, ACL_USERS, ACL_GROUPS, ACL_EXPECT_OTHER, ACL_DONE } state = ACL_USER_OWNER;
	bool needs_mask = false;

	for (unsigned int i = 0; i < acl->a_count; i++) {
		const struct posix_acl_entry *pa = &acl->a_entries[i];
		if (pa->e_perm & ~(ACL_READ | ACL_WRITE | ACL_EXECUTE))
			return -EINVAL;
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			if (state != ACL_USER_OWNER)
				return -EINVAL;
			state = ACL_USERS;
			break;
		case ACL_USER:
			if (state != ACL_USERS || from_kuid(user_ns, pa->e_uid) == (uid_t)-1)
				return -EINVAL;
			needs_mask = true;
			break;
		case ACL_GROUP_OBJ:
			if (state != ACL_USERS)
				return -EINVAL;
			state = ACL_GROUPS;
			break;
		case ACL_GROUP:
			if (state != ACL_GROUPS || from_kgid(user_ns, pa->e_gid) == (gid_t)-1)
				return -EINVAL;
			needs_mask = true;
			break;
		case ACL_MASK:
			if (state != ACL_GROUPS)
				return -EINVAL;
			state = ACL_EXPECT_OTHER;
			break;
		case ACL_OTHER:
			if (state == ACL_EXPECT_OTHER || (state == ACL_GROUPS && !needs_mask)) {
				state = ACL_DONE;
				break;
			}
			return -EINVAL;
		default:
			return -EINVAL;
		}
		if (state == ACL_DONE && i + 1 < acl->a_count)
			return -EINVAL;
	}
	return state == ACL_DONE ? 0 : -EINVAL;
}

} // extern "C"

// The bits an entry permits, capped by a mask found after it.
static unsigned short masked_perm(const struct posix_acl *acl, unsigned int i)
{
	unsigned short perm = acl->a_entries[i].e_perm;
	for (unsigned int j = i + 1; j < acl->a_count; j++)
		if (acl->a_entries[j].e_tag == ACL_MASK)
			return perm & acl->a_entries[j].e_perm;
	return perm;
}

extern "C" {

int posix_acl_permission(struct mnt_idmap *idmap, struct inode *inode, const struct posix_acl *acl,
			 int want)
{
	struct user_namespace *fs_userns = inode->i_sb->s_user_ns;
	const struct cred *cred = current_cred();
	bool found = false;

	want &= MAY_READ | MAY_WRITE | MAY_EXEC;
	for (unsigned int i = 0; i < acl->a_count; i++) {
		const struct posix_acl_entry *pa = &acl->a_entries[i];
		vfsuid_t vfsuid;
		vfsgid_t vfsgid;
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			vfsuid = make_vfsuid(idmap, fs_userns, inode->i_uid);
			if (vfsuid_valid(vfsuid) && vfsuid.val == cred->fsuid.val)
				return (pa->e_perm & want) == want ? 0 : -EACCES;
			break;
		case ACL_USER:
			vfsuid = make_vfsuid(idmap, fs_userns, pa->e_uid);
			if (vfsuid_valid(vfsuid) && vfsuid.val == cred->fsuid.val)
				return (masked_perm(acl, i) & want) == want ? 0 : -EACCES;
			break;
		case ACL_GROUP_OBJ:
		case ACL_GROUP:
			vfsgid = make_vfsgid(idmap, fs_userns, pa->e_tag == ACL_GROUP_OBJ ? inode->i_gid : pa->e_gid);
			if (vfsgid_in_group_p(vfsgid)) {
				found = true;
				if ((pa->e_perm & want) == want)
					return (masked_perm(acl, i) & want) == want ? 0 : -EACCES;
			}
			break;
		case ACL_MASK:
			break;
		case ACL_OTHER:
			if (found)
				return -EACCES;
			return (pa->e_perm & want) == want ? 0 : -EACCES;
		default:
			return -EIO;
		}
	}
	return -EIO;
}

int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p)
{
	umode_t mode = 0;
	int not_equiv = 0;

	if (!acl)
		return 0;
	for (unsigned int i = 0; i < acl->a_count; i++) {
		const struct posix_acl_entry *pa = &acl->a_entries[i];
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			mode |= (umode_t)((pa->e_perm & 7) << 6);
			break;
		case ACL_GROUP_OBJ:
			mode |= (umode_t)((pa->e_perm & 7) << 3);
			break;
		case ACL_OTHER:
			mode |= pa->e_perm & 7;
			break;
		case ACL_MASK:
			mode = (umode_t)((mode & ~0070) | ((pa->e_perm & 7) << 3));
			not_equiv = 1;
			break;
		case ACL_USER:
		case ACL_GROUP:
			not_equiv = 1;
			break;
		default:
			return -EINVAL;
		}
	}
	if (mode_p)
		*mode_p = (umode_t)((*mode_p & ~0777) | mode);
	return not_equiv;
}

int posix_acl_update_mode(struct mnt_idmap *idmap, struct inode *inode, umode_t *mode_p,
			  struct posix_acl **acl)
{
	umode_t mode = inode->i_mode;
	int error = posix_acl_equiv_mode(*acl, &mode);

	if (error < 0)
		return error;
	if (error == 0)
		*acl = nullptr;
	if (!in_group_or_capable(idmap, inode, inode->i_gid))
		mode &= ~S_ISGID;
	*mode_p = mode;
	return 0;
}

} // extern "C"

static int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p)
{
	struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
	umode_t mode = *mode_p;
	int not_equiv = 0;

	for (unsigned int i = 0; i < acl->a_count; i++) {
		struct posix_acl_entry *pa = &acl->a_entries[i];
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			pa->e_perm &= (unsigned short)((mode >> 6) & 7);
			mode &= (umode_t)((pa->e_perm << 6) | ~0700);
			break;
		case ACL_USER:
		case ACL_GROUP:
			not_equiv = 1;
			break;
		case ACL_GROUP_OBJ:
			group_obj = pa;
			break;
		case ACL_OTHER:
			pa->e_perm &= (unsigned short)(mode & 7);
			mode &= (umode_t)(pa->e_perm | ~0007);
			break;
		case ACL_MASK:
			mask_obj = pa;
			not_equiv = 1;
			break;
		default:
			return -EIO;
		}
	}
	struct posix_acl_entry *g = mask_obj ? mask_obj : group_obj;
	if (!g)
		return -EIO;
	g->e_perm &= (unsigned short)((mode >> 3) & 7);
	mode &= (umode_t)((g->e_perm << 3) | ~0070);
	*mode_p = (umode_t)((*mode_p & ~0777) | (mode & 0777));
	return not_equiv;
}

static int posix_acl_chmod_masq(struct posix_acl *acl, umode_t mode)
{
	struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;

	for (unsigned int i = 0; i < acl->a_count; i++) {
		struct posix_acl_entry *pa = &acl->a_entries[i];
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			pa->e_perm = (unsigned short)((mode & 0700) >> 6);
			break;
		case ACL_USER:
		case ACL_GROUP:
			break;
		case ACL_GROUP_OBJ:
			group_obj = pa;
			break;
		case ACL_MASK:
			mask_obj = pa;
			break;
		case ACL_OTHER:
			pa->e_perm = mode & 0007;
			break;
		default:
			return -EIO;
		}
	}
	struct posix_acl_entry *g = mask_obj ? mask_obj : group_obj;
	if (!g)
		return -EIO;
	g->e_perm = (unsigned short)((mode & 0070) >> 3);
	return 0;
}

extern "C" {

int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p)
{
	struct posix_acl *clone = posix_acl_clone(*acl, gfp);
	int err = -ENOMEM;

	if (clone) {
		err = posix_acl_create_masq(clone, mode_p);
		if (err < 0) {
			posix_acl_release(clone);
			clone = nullptr;
		}
	}
	posix_acl_release(*acl);
	*acl = clone;
	return err;
}

int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode)
{
	struct posix_acl *clone = posix_acl_clone(*acl, gfp);
	int err = -ENOMEM;

	if (clone) {
		err = posix_acl_chmod_masq(clone, mode);
		if (err) {
			posix_acl_release(clone);
			clone = nullptr;
		}
	}
	posix_acl_release(*acl);
	*acl = clone;
	return err;
}

// ---- The cache ----

struct posix_acl *get_cached_acl(struct inode *inode, int type)
{
	struct posix_acl **p = acl_by_type(inode, type);
	struct posix_acl *acl;

	for (;;) {
		rcu_read_lock();
		acl = READ_ONCE(*p);
		if (!acl || is_uncached_acl(acl) || refcount_inc_not_zero(&acl->a_refcount)) {
			rcu_read_unlock();
			return acl;
		}
		rcu_read_unlock();
		cpu_relax(); // being freed: read again
	}
}

struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type)
{
	struct posix_acl *acl = READ_ONCE(*acl_by_type(inode, type));

	if (acl == ACL_DONT_CACHE) {
		struct posix_acl *ret = inode->i_op->get_inode_acl(inode, type, true);
		if (!IS_ERR(ret))
			acl = ret;
	}
	return acl;
}

void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl)
{
	struct posix_acl *old = __atomic_exchange_n(acl_by_type(inode, type), posix_acl_dup(acl),
						   __ATOMIC_SEQ_CST);
	if (!is_uncached_acl(old))
		posix_acl_release(old);
}

void forget_cached_acl(struct inode *inode, int type)
{
	struct posix_acl *old = __atomic_exchange_n(acl_by_type(inode, type), ACL_NOT_CACHED,
						   __ATOMIC_SEQ_CST);
	if (!is_uncached_acl(old))
		posix_acl_release(old);
}

void forget_all_cached_acls(struct inode *inode)
{
	forget_cached_acl(inode, ACL_TYPE_ACCESS);
	forget_cached_acl(inode, ACL_TYPE_DEFAULT);
}

} // extern "C"

static struct posix_acl *__get_acl(struct mnt_idmap *idmap, struct dentry *dentry,
				   struct inode *inode, int type)
{
	struct posix_acl *sentinel, *acl;
	struct posix_acl **p;

	if (!(inode->i_sb->s_flags & SB_POSIXACL))
		return nullptr;
	acl = get_cached_acl(inode, type);
	if (!is_uncached_acl(acl))
		return acl;
	p = acl_by_type(inode, type);
	// This task's sentinel marks the fetch; a set or forget meanwhile replaces it.
	sentinel = (struct posix_acl *)((unsigned long)get_current() | 1);
	struct posix_acl *expected = ACL_NOT_CACHED;
	__atomic_compare_exchange_n(p, &expected, sentinel, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	if (dentry && inode->i_op->get_acl) {
		acl = inode->i_op->get_acl(idmap, dentry, type);
	} else if (inode->i_op->get_inode_acl) {
		acl = inode->i_op->get_inode_acl(inode, type, false);
	} else {
		set_cached_acl(inode, type, nullptr);
		return nullptr;
	}
	if (IS_ERR(acl)) {
		expected = sentinel;
		__atomic_compare_exchange_n(p, &expected, ACL_NOT_CACHED, false, __ATOMIC_SEQ_CST,
					    __ATOMIC_SEQ_CST);
		return acl;
	}
	posix_acl_dup(acl);
	expected = sentinel;
	if (!__atomic_compare_exchange_n(p, &expected, acl, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		posix_acl_release(acl);
	return acl;
}

extern "C" {

struct posix_acl *get_inode_acl(struct inode *inode, int type)
{
	return __get_acl(&nop_mnt_idmap, nullptr, inode, type);
}

int check_acl(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	struct posix_acl *acl;

	if (mask & MAY_NONBLOCKING) {
		acl = get_cached_acl_rcu(inode, ACL_TYPE_ACCESS);
		if (!acl)
			return -EAGAIN;
		if (is_uncached_acl(acl))
			return -ECHILD;
		return posix_acl_permission(idmap, inode, acl, mask);
	}
	acl = get_inode_acl(inode, ACL_TYPE_ACCESS);
	if (IS_ERR(acl))
		return (int)PTR_ERR(acl);
	if (!acl)
		return -EAGAIN;
	int error = posix_acl_permission(idmap, inode, acl, mask);
	posix_acl_release(acl);
	return error;
}

int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl,
		     struct posix_acl **acl)
{
	struct posix_acl *p, *clone;
	int ret;

	*acl = nullptr;
	*default_acl = nullptr;
	if (S_ISLNK(*mode) || !(dir->i_sb->s_flags & SB_POSIXACL))
		return 0;
	p = get_inode_acl(dir, ACL_TYPE_DEFAULT);
	if (!p || p == (struct posix_acl *)ERR_PTR(-EOPNOTSUPP)) {
		*mode &= ~current_umask();
		return 0;
	}
	if (IS_ERR(p))
		return (int)PTR_ERR(p);
	ret = -ENOMEM;
	clone = posix_acl_clone(p, GFP_NOFS);
	if (!clone)
		goto err_release;
	ret = posix_acl_create_masq(clone, mode);
	if (ret < 0)
		goto err_release_clone;
	if (ret == 0)
		posix_acl_release(clone);
	else
		*acl = clone;
	if (!S_ISDIR(*mode))
		posix_acl_release(p);
	else
		*default_acl = p;
	return 0;
err_release_clone:
	posix_acl_release(clone);
err_release:
	posix_acl_release(p);
	return ret;
}

int posix_acl_chmod(struct mnt_idmap *idmap, struct dentry *dentry, umode_t mode)
{
	struct inode *inode = dentry->d_inode;
	struct posix_acl *acl;
	int ret;

	if (!(inode->i_sb->s_flags & SB_POSIXACL))
		return 0;
	if (!inode->i_op->set_acl)
		return -EOPNOTSUPP;
	acl = get_inode_acl(inode, ACL_TYPE_ACCESS);
	if (IS_ERR_OR_NULL(acl)) {
		if (acl == (struct posix_acl *)ERR_PTR(-EOPNOTSUPP))
			return 0;
		return (int)PTR_ERR(acl);
	}
	ret = __posix_acl_chmod(&acl, GFP_KERNEL, mode);
	if (ret)
		return ret;
	ret = inode->i_op->set_acl(idmap, dentry, acl, ACL_TYPE_ACCESS);
	posix_acl_release(acl);
	return ret;
}

// ---- The value format ----

struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value, size_t size)
{
	if (!value || size < sizeof(xattr_header))
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	auto *header = (const xattr_header *)value;
	if (le32_to_cpu(header->a_version) != POSIX_ACL_XATTR_VERSION)
		return (struct posix_acl *)ERR_PTR(-EOPNOTSUPP);
	int count = xattr_count(size);
	if (count < 0)
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	if (count == 0)
		return nullptr; // the header alone: no ACL
	struct posix_acl *acl = posix_acl_alloc((unsigned int)count, GFP_NOFS);
	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	auto *entry = (const xattr_entry *)(header + 1);
	for (int i = 0; i < count; i++, entry++) {
		struct posix_acl_entry *acl_e = &acl->a_entries[i];
		acl_e->e_tag = (short)le16_to_cpu(entry->e_tag);
		acl_e->e_perm = le16_to_cpu(entry->e_perm);
		switch (acl_e->e_tag) {
		case ACL_USER_OBJ:
		case ACL_GROUP_OBJ:
		case ACL_MASK:
		case ACL_OTHER:
			acl_e->e_uid = INVALID_UID;
			break;
		case ACL_USER:
			acl_e->e_uid = make_kuid(user_ns, le32_to_cpu(entry->e_id));
			if (!uid_valid(acl_e->e_uid))
				goto fail;
			break;
		case ACL_GROUP:
			acl_e->e_gid = make_kgid(user_ns, le32_to_cpu(entry->e_id));
			if (!gid_valid(acl_e->e_gid))
				goto fail;
			break;
		default:
			goto fail;
		}
	}
	return acl;
fail:
	posix_acl_release(acl);
	return (struct posix_acl *)ERR_PTR(-EINVAL);
}

} // extern "C"

// Writes the value of acl, with ids through the mount's mapping (idmap) and then into
// user_ns.
static int acl_to_value(struct mnt_idmap *idmap, struct user_namespace *fs_userns,
			struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer,
			size_t size)
{
	size_t real_size = xattr_size(acl->a_count);

	if (!buffer)
		return (int)real_size;
	if (real_size > size)
		return -ERANGE;
	auto *header = (xattr_header *)buffer;
	auto *entry = (xattr_entry *)(header + 1);
	header->a_version = cpu_to_le32(POSIX_ACL_XATTR_VERSION);
	for (unsigned int i = 0; i < acl->a_count; i++, entry++) {
		const struct posix_acl_entry *acl_e = &acl->a_entries[i];
		entry->e_tag = cpu_to_le16((u16)acl_e->e_tag);
		entry->e_perm = cpu_to_le16(acl_e->e_perm);
		u32 id = ACL_UNDEFINED_ID;
		if (acl_e->e_tag == ACL_USER) {
			vfsuid_t v = make_vfsuid(idmap, fs_userns, acl_e->e_uid);
			id = from_kuid(user_ns, KUIDT_INIT(v.val));
		} else if (acl_e->e_tag == ACL_GROUP) {
			vfsgid_t v = make_vfsgid(idmap, fs_userns, acl_e->e_gid);
			id = from_kgid(user_ns, KGIDT_INIT(v.val));
		}
		entry->e_id = cpu_to_le32(id);
	}
	return (int)real_size;
}

extern "C" {

int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer,
		       size_t size)
{
	return acl_to_value(&nop_mnt_idmap, &init_user_ns, user_ns, acl, buffer, size);
}

int set_posix_acl(struct mnt_idmap *idmap, struct dentry *dentry, int type, struct posix_acl *acl)
{
	struct inode *inode = dentry->d_inode;

	if (!(inode->i_sb->s_flags & SB_POSIXACL) || !inode->i_op->set_acl)
		return -EOPNOTSUPP;
	if (type == ACL_TYPE_DEFAULT && !S_ISDIR(inode->i_mode))
		return acl ? -EACCES : 0;
	if (!inode_owner_or_capable(idmap, inode))
		return -EPERM;
	if (acl) {
		int ret = posix_acl_valid(inode->i_sb->s_user_ns, acl);
		if (ret)
			return ret;
	}
	return inode->i_op->set_acl(idmap, dentry, acl, type);
}

int vfs_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name,
		struct posix_acl *kacl)
{
	struct inode *inode = dentry->d_inode;
	struct user_namespace *fs_userns = inode->i_sb->s_user_ns;
	int acl_type, error;

	if (!acl_type_of(acl_name, &acl_type))
		return -EINVAL;
	// The cache and the filesystem hold filesystem-wide ids.
	for (unsigned int i = 0; kacl && i < kacl->a_count; i++) {
		struct posix_acl_entry *e = &kacl->a_entries[i];
		if (e->e_tag == ACL_USER)
			e->e_uid = from_vfsuid(idmap, fs_userns, vfsuid_t{ e->e_uid.val });
		else if (e->e_tag == ACL_GROUP)
			e->e_gid = from_vfsgid(idmap, fs_userns, vfsgid_t{ e->e_gid.val });
	}
	struct inode *delegated_inode = nullptr;
retry_deleg:
	inode_lock(inode);
	error = may_write_xattr(idmap, inode);
	if (!error)
		error = security_inode_set_acl(idmap, dentry, acl_name, kacl);
	if (!error)
		error = try_break_deleg(inode, &delegated_inode);
	if (!error && is_bad_inode(inode))
		error = -EIO;
	if (!error) {
		error = set_posix_acl(idmap, dentry, acl_type, kacl);
		if (!error) {
			fsnotify_dentry_event(dentry, FS_ATTRIB);
			security_inode_post_set_acl(dentry, acl_name, kacl);
		}
	}
	inode_unlock(inode);
	// A delegation is waited for with the inode unlocked, then the change retried.
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	return error;
}

struct posix_acl *vfs_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name)
{
	struct inode *inode = dentry->d_inode;
	struct posix_acl *acl;
	int acl_type, error;

	if (!acl_type_of(acl_name, &acl_type))
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	error = security_inode_get_acl(idmap, dentry, acl_name);
	if (error)
		return (struct posix_acl *)ERR_PTR(error);
	if (!(inode->i_sb->s_flags & SB_POSIXACL) || S_ISLNK(inode->i_mode))
		return (struct posix_acl *)ERR_PTR(-EOPNOTSUPP);
	acl = __get_acl(idmap, dentry, inode, acl_type);
	if (IS_ERR(acl))
		return acl;
	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENODATA);
	return acl;
}

int vfs_remove_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name)
{
	struct inode *inode = dentry->d_inode;
	int acl_type, error;

	if (!acl_type_of(acl_name, &acl_type))
		return -EINVAL;
	struct inode *delegated_inode = nullptr;
retry_deleg:
	inode_lock(inode);
	error = may_write_xattr(idmap, inode);
	if (!error)
		error = security_inode_remove_acl(idmap, dentry, acl_name);
	if (!error)
		error = try_break_deleg(inode, &delegated_inode);
	if (!error && is_bad_inode(inode))
		error = -EIO;
	if (!error) {
		error = set_posix_acl(idmap, dentry, acl_type, nullptr);
		if (!error) {
			fsnotify_dentry_event(dentry, FS_ATTRIB);
			security_inode_post_remove_acl(idmap, dentry, acl_name);
		}
	}
	inode_unlock(inode);
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	return error;
}

int do_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name,
	       const void *kvalue, size_t size)
{
	if (!size)
		return vfs_set_acl(idmap, dentry, acl_name, nullptr);
	struct posix_acl *acl = posix_acl_from_xattr(current_cred()->user_ns, kvalue, size);
	if (IS_ERR(acl))
		return (int)PTR_ERR(acl);
	int error = vfs_set_acl(idmap, dentry, acl_name, acl);
	posix_acl_release(acl);
	return error;
}

ssize_t do_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name,
		   void *kvalue, size_t size)
{
	struct posix_acl *acl = vfs_get_acl(idmap, dentry, acl_name);
	if (IS_ERR(acl))
		return PTR_ERR(acl);
	int error = acl_to_value(idmap, dentry->d_sb->s_user_ns, current_cred()->user_ns, acl,
				 size ? kvalue : nullptr, size);
	posix_acl_release(acl);
	return error;
}

// ---- Helpers of in-memory filesystems ----

int simple_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, struct posix_acl *acl, int type)
{
	struct inode *inode = dentry->d_inode;

	if (type == ACL_TYPE_ACCESS) {
		int error = posix_acl_update_mode(idmap, inode, &inode->i_mode, &acl);
		if (error)
			return error;
	}
	inode_set_ctime_current(inode);
	if (inode->i_sb->s_flags & SB_I_VERSION)
		inode_maybe_inc_iversion(inode, true);
	set_cached_acl(inode, type, acl);
	return 0;
}

int simple_acl_create(struct inode *dir, struct inode *inode)
{
	struct posix_acl *default_acl, *acl;
	int error = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);

	if (error)
		return error;
	set_cached_acl(inode, ACL_TYPE_DEFAULT, default_acl);
	set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
	posix_acl_release(default_acl);
	posix_acl_release(acl);
	return 0;
}

int posix_acl_listxattr(struct inode *inode, char **buffer, ssize_t *remaining_size)
{
	int err;

	if (!(inode->i_sb->s_flags & SB_POSIXACL))
		return 0;
	if (inode->i_acl) {
		err = xattr_list_one(buffer, remaining_size, XATTR_NAME_POSIX_ACL_ACCESS);
		if (err)
			return err;
	}
	if (inode->i_default_acl) {
		err = xattr_list_one(buffer, remaining_size, XATTR_NAME_POSIX_ACL_DEFAULT);
		if (err)
			return err;
	}
	return 0;
}

bool posix_acl_xattr_list(struct dentry *dentry)
{
	return dentry->d_sb->s_flags & SB_POSIXACL;
}

constinit const struct xattr_handler nop_posix_acl_access = {
	.name = XATTR_NAME_POSIX_ACL_ACCESS,
	.prefix = nullptr,
	.flags = 0,
	.list = posix_acl_xattr_list,
	.get = nullptr,
	.set = nullptr,
};

constinit const struct xattr_handler nop_posix_acl_default = {
	.name = XATTR_NAME_POSIX_ACL_DEFAULT,
	.prefix = nullptr,
	.flags = 0,
	.list = posix_acl_xattr_list,
	.get = nullptr,
	.set = nullptr,
};

} // extern "C"
