// The capability module, first in hook order: capability decisions across user namespaces,
// the capget/capset rules, the fix-ups when user ids change, secure bits and ambient
// capabilities through prctl, the extended-attribute checks, file capabilities as a write
// stores them, a read shows them, a write to the file drops them and exec reads them, low
// mappings and the simple process checks. Its two log lines are the system's fixed texts,
// printed without a tag.
#include <orvex/binfmts.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/dcache.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/lsm_hooks.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/mount.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/security.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/unaligned.h>
#include <orvex/user_namespace.h>
#include <orvex/xattr.h>
#include <uapi/capability.h>

namespace {

constexpr unsigned int PTRACE_MODE_FSCREDS = 0x08;

const struct cred *task_cred_rcu(const struct task_struct *t) { return __task_cred(t); }

// Whether p's permitted set lies within the caller's, or the caller has cap over p's namespace.
int cap_over_task(struct task_struct *p, int cap)
{
	bool ok;
	{
		rcu_read_guard guard;
		const struct cred *tcred = task_cred_rcu(p);
		ok = cap_issubset(tcred->cap_permitted, current_cred()->cap_permitted);
		if (!ok) {
			struct user_namespace *ns = tcred->user_ns;
			ok = ns_capable(ns, cap);
		}
	}
	return ok ? 0 : -EPERM;
}

} // namespace

extern "C" {

int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, unsigned int)
{
	struct user_namespace *ns = targ_ns;
	const struct user_namespace *cred_ns = cred->user_ns;

	for (;;) {
		if (ns == cred_ns)
			return cap_raised(cred->cap_effective, cap) ? 0 : -EPERM;
		// A namespace not below the credentials' one holds nothing for them.
		if (ns->level <= cred_ns->level)
			return -EPERM;
		// The creator of a child namespace holds every capability in it.
		if (ns->parent == cred_ns && uid_eq(ns->owner, cred->euid))
			return 0;
		ns = ns->parent;
	}
}

int cap_settime(const struct timespec64 *, const struct timezone *)
{
	return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

} // extern "C"

namespace {

int cap_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	rcu_read_guard guard;
	const struct cred *cred = current_cred();
	const struct cred *child_cred = task_cred_rcu(child);
	kernel_cap_t caller_caps = (mode & PTRACE_MODE_FSCREDS) ? cred->cap_effective : cred->cap_permitted;

	if (cred->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, caller_caps))
		return 0;
	if (ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
		return 0;
	return -EPERM;
}

int cap_ptrace_traceme(struct task_struct *parent)
{
	rcu_read_guard guard;
	const struct cred *cred = task_cred_rcu(parent);
	const struct cred *child_cred = current_cred();

	if (cred->user_ns == child_cred->user_ns &&
	    cap_issubset(child_cred->cap_permitted, cred->cap_permitted))
		return 0;
	if (has_ns_capability(parent, child_cred->user_ns, CAP_SYS_PTRACE))
		return 0;
	return -EPERM;
}

int cap_capget(const struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	       kernel_cap_t *permitted)
{
	rcu_read_guard guard;
	const struct cred *cred = task_cred_rcu(target);

	*effective = cred->cap_effective;
	*inheritable = cred->cap_inheritable;
	*permitted = cred->cap_permitted;
	return 0;
}

// Whether the caller holds CAP_SETPCAP in its own namespace, by its effective set alone.
bool cap_inh_is_capped()
{
	return cap_capable(current_cred(), current_user_ns(), CAP_SETPCAP, CAP_OPT_NONE) != 0;
}

bool ambient_invariant_ok(const struct cred *cred)
{
	return cap_issubset(cred->cap_ambient, kernel_cap_t{ cred->cap_permitted.val & cred->cap_inheritable.val });
}

int cap_capset(struct cred *new_, const struct cred *old, const kernel_cap_t *effective,
	       const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	if (cap_inh_is_capped() &&
	    !cap_issubset(*inheritable, kernel_cap_t{ old->cap_inheritable.val | old->cap_permitted.val }))
		return -EPERM;
	if (!cap_issubset(*inheritable, kernel_cap_t{ old->cap_inheritable.val | old->cap_bset.val }))
		return -EPERM;
	if (!cap_issubset(*permitted, old->cap_permitted))
		return -EPERM;
	if (!cap_issubset(*effective, *permitted))
		return -EPERM;

	new_->cap_effective = *effective;
	new_->cap_inheritable = *inheritable;
	new_->cap_permitted = *permitted;
	new_->cap_ambient.val &= permitted->val & inheritable->val;
	if (WARN_ON(!ambient_invariant_ok(new_)))
		return -EINVAL;
	return 0;
}

int cap_mmap_file(struct file *, unsigned long, unsigned long, unsigned long) { return 0; }

void cap_emulate_setxuid(struct cred *new_, const struct cred *old)
{
	kuid_t root_uid = make_kuid(old->user_ns, 0);

	if ((uid_eq(old->uid, root_uid) || uid_eq(old->euid, root_uid) || uid_eq(old->suid, root_uid)) &&
	    (!uid_eq(new_->uid, root_uid) && !uid_eq(new_->euid, root_uid) &&
	     !uid_eq(new_->suid, root_uid))) {
		if (!(current_cred()->securebits & SECBIT_KEEP_CAPS)) {
			new_->cap_permitted.val = 0;
			new_->cap_effective.val = 0;
		}
		// Ambient capabilities never survive leaving root.
		new_->cap_ambient.val = 0;
	}
	if (uid_eq(old->euid, root_uid) && !uid_eq(new_->euid, root_uid))
		new_->cap_effective.val = 0;
	if (!uid_eq(old->euid, root_uid) && uid_eq(new_->euid, root_uid))
		new_->cap_effective = new_->cap_permitted;
}

} // namespace

extern "C" {

constexpr int LSM_SETID_ID = 1, LSM_SETID_RE = 2, LSM_SETID_RES = 4, LSM_SETID_FS = 8;

int cap_task_fix_setuid(struct cred *new_, const struct cred *old, int flags)
{
	kuid_t root_uid = make_kuid(old->user_ns, 0);

	switch (flags) {
	case LSM_SETID_RE:
	case LSM_SETID_ID:
	case LSM_SETID_RES:
		if (!(current_cred()->securebits & SECBIT_NO_SETUID_FIXUP))
			cap_emulate_setxuid(new_, old);
		break;
	case LSM_SETID_FS:
		if (current_cred()->securebits & SECBIT_NO_SETUID_FIXUP)
			break;
		// The filesystem group follows the filesystem uid in and out of root.
		if (uid_eq(old->fsuid, root_uid) && !uid_eq(new_->fsuid, root_uid))
			new_->cap_effective.val &= ~CAP_FS_MASK;
		if (!uid_eq(old->fsuid, root_uid) && uid_eq(new_->fsuid, root_uid))
			new_->cap_effective.val |= new_->cap_permitted.val & CAP_FS_MASK;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

} // extern "C"

namespace {

int cap_task_setscheduler(struct task_struct *p) { return cap_over_task(p, CAP_SYS_NICE); }
int cap_task_setioprio(struct task_struct *p, int) { return cap_over_task(p, CAP_SYS_NICE); }
int cap_task_setnice(struct task_struct *p, int) { return cap_over_task(p, CAP_SYS_NICE); }

// Drops one capability from the bounding set; the caller needs CAP_SETPCAP.
int cap_prctl_drop(unsigned long cap)
{
	if (!ns_capable(current_user_ns(), CAP_SETPCAP))
		return -EPERM;
	if (!cap_valid((int)cap) || cap > (unsigned long)CAP_LAST_CAP)
		return -EINVAL;
	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	new_->cap_bset.val &= ~(1ULL << cap);
	return commit_creds(new_);
}

int cap_set_securebits(unsigned long arg2)
{
	const struct cred *old = current_cred();

	// A locked flag may not change, a set lock may not be cleared, no unknown bit exists, and
	// only a holder of CAP_SETPCAP in its own namespace may touch them.
	if ((((old->securebits & SECURE_ALL_LOCKS) >> 1) & (old->securebits ^ arg2)) ||
	    ((old->securebits & SECURE_ALL_LOCKS & ~arg2)) ||
	    (arg2 & ~(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
	    cap_capable(current_cred(), current_user_ns(), CAP_SETPCAP, CAP_OPT_NONE) != 0)
		return -EPERM;
	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	new_->securebits = (unsigned int)arg2;
	return commit_creds(new_);
}

int cap_set_keepcaps(unsigned long arg2)
{
	if (arg2 > 1)
		return -EINVAL;
	if (current_cred()->securebits & issecure_mask(SECURE_KEEP_CAPS_LOCKED))
		return -EPERM;
	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	if (arg2)
		new_->securebits |= SECBIT_KEEP_CAPS;
	else
		new_->securebits &= ~SECBIT_KEEP_CAPS;
	return commit_creds(new_);
}

int cap_ambient(unsigned long op, unsigned long cap, unsigned long arg4, unsigned long arg5)
{
	const struct cred *old = current_cred();
	struct cred *new_;

	if (op == PR_CAP_AMBIENT_CLEAR_ALL) {
		if (cap || arg4 || arg5)
			return -EINVAL;
		new_ = prepare_creds();
		if (!new_)
			return -ENOMEM;
		new_->cap_ambient.val = 0;
		return commit_creds(new_);
	}
	if (arg4 || arg5 || cap > (unsigned long)CAP_LAST_CAP)
		return -EINVAL;
	if (op == PR_CAP_AMBIENT_IS_SET)
		return cap_raised(old->cap_ambient, (int)cap);
	if (op != PR_CAP_AMBIENT_RAISE && op != PR_CAP_AMBIENT_LOWER)
		return -EINVAL;
	if (op == PR_CAP_AMBIENT_RAISE &&
	    (!cap_raised(old->cap_permitted, (int)cap) || !cap_raised(old->cap_inheritable, (int)cap) ||
	     (old->securebits & SECBIT_NO_CAP_AMBIENT_RAISE)))
		return -EPERM;
	new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	if (op == PR_CAP_AMBIENT_RAISE)
		new_->cap_ambient.val |= 1ULL << cap;
	else
		new_->cap_ambient.val &= ~(1ULL << cap);
	return commit_creds(new_);
}

int cap_vm_enough_memory(struct mm_struct *, long)
{
	return cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) == 0 ? 0 : -EPERM;
}

} // namespace

extern "C" {

int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
		   unsigned long arg5)
{
	const struct cred *old = current_cred();

	switch (option) {
	case PR_CAPBSET_READ:
		if (arg2 > (unsigned long)CAP_LAST_CAP)
			return -EINVAL;
		return cap_raised(old->cap_bset, (int)arg2);
	case PR_CAPBSET_DROP:
		return cap_prctl_drop(arg2);
	case PR_SET_SECUREBITS:
		return cap_set_securebits(arg2);
	case PR_GET_SECUREBITS:
		return (int)old->securebits;
	case PR_GET_KEEPCAPS:
		return !!(old->securebits & SECBIT_KEEP_CAPS);
	case PR_SET_KEEPCAPS:
		return cap_set_keepcaps(arg2);
	case PR_CAP_AMBIENT:
		return cap_ambient(arg2, arg3, arg4, arg5);
	default:
		// Another module may handle it.
		return -ENOSYS;
	}
}

int cap_mmap_addr(unsigned long addr)
{
	if (addr >= dac_mmap_min_addr)
		return 0;
	if (cap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, CAP_OPT_NONE) != 0)
		return -EPERM;
	get_current()->flags |= PF_SUPERPRIV;
	return 0;
}

int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *, size_t, int)
{
	if (strncmp(name, "security.", 9) != 0)
		return 0;
	// Its own check runs when the value is converted.
	if (strcmp(name, XATTR_NAME_CAPS) == 0)
		return 0;
	if (!ns_capable(dentry->d_sb->s_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

int cap_inode_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	if (strncmp(name, "security.", 9) != 0)
		return 0;
	if (strcmp(name, XATTR_NAME_CAPS) == 0) {
		struct inode *inode = dentry->d_inode;
		if (!inode)
			return -EINVAL;
		if (!capable_wrt_inode_uidgid(idmap, inode, CAP_SETFCAP))
			return -EPERM;
		return 0;
	}
	if (!ns_capable(dentry->d_sb->s_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

int vfs_caps_from_xattr(const void *value, size_t size, struct cpu_vfs_cap_data *cpu_caps,
			u32 *rootid)
{
	const u8 *v = (const u8 *)value;

	memset(cpu_caps, 0, sizeof(*cpu_caps));
	*rootid = 0;
	if (size < 4)
		return -EINVAL;
	u32 magic_etc = get_unaligned_le32(v);
	unsigned int words;
	switch (magic_etc & VFS_CAP_REVISION_MASK) {
	case VFS_CAP_REVISION_1:
		if (size != XATTR_CAPS_SZ_1)
			return -EINVAL;
		words = VFS_CAP_U32_1;
		break;
	case VFS_CAP_REVISION_2:
		if (size != XATTR_CAPS_SZ_2)
			return -EINVAL;
		words = VFS_CAP_U32_2;
		break;
	case VFS_CAP_REVISION_3:
		if (size != XATTR_CAPS_SZ_3)
			return -EINVAL;
		words = VFS_CAP_U32_3;
		*rootid = get_unaligned_le32(v + 20);
		break;
	default:
		return -EINVAL;
	}
	u64 permitted = get_unaligned_le32(v + 4), inheritable = get_unaligned_le32(v + 8);
	if (words == 2) {
		permitted |= (u64)get_unaligned_le32(v + 12) << 32;
		inheritable |= (u64)get_unaligned_le32(v + 16) << 32;
	}
	cpu_caps->magic_etc = magic_etc;
	cpu_caps->permitted.val = permitted & CAP_FULL_SET_VAL;
	cpu_caps->inheritable.val = inheritable & CAP_FULL_SET_VAL;
	return 0;
}

// The file capabilities of the program an exec runs: -ENODATA when it has none (or none that
// count for the caller: capabilities whose root belongs to no namespace on the caller's
// path), another negative error for a value that cannot be read.
int get_vfs_caps_from_disk(struct mnt_idmap *idmap, struct dentry *dentry,
			   struct cpu_vfs_cap_data *caps)
{
	struct inode *inode = dentry->d_inode;
	u8 value[XATTR_CAPS_SZ];
	u32 rootid;

	memset(caps, 0, sizeof(*caps));
	if (!inode)
		return -ENODATA;
	ssize_t size = __vfs_getxattr(dentry, inode, XATTR_NAME_CAPS, value, sizeof(value));
	if (size == -ENODATA || size == -EOPNOTSUPP)
		return -ENODATA;
	if (size < 0)
		return (int)size;
	int err = vfs_caps_from_xattr(value, (size_t)size, caps, &rootid);
	if (err)
		return err;
	struct user_namespace *fs_ns = inode->i_sb->s_user_ns;
	vfsuid_t vfsroot = make_vfsuid(idmap, fs_ns, make_kuid(fs_ns, rootid));
	kuid_t root = { vfsroot.val };
	if (!uid_valid(root))
		return -ENODATA;
	caps->rootid = root;
	// The value's root must be the root of the caller's namespace or of one above it.
	for (struct user_namespace *ns = current_user_ns(); ns; ns = ns->parent)
		if (uid_eq(make_kuid(ns, 0), root))
			return 0;
	return -ENODATA;
}

int bprm_caps_from_vfs_caps(const struct cpu_vfs_cap_data *caps, struct cred *new_, bool *effective,
			    bool *has_fcap)
{
	*effective = caps->magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
	if (caps->magic_etc & VFS_CAP_REVISION_MASK)
		*has_fcap = true;
	new_->cap_permitted.val = (new_->cap_bset.val & caps->permitted.val) |
				  (new_->cap_inheritable.val & caps->inheritable.val);
	// An effective-flagged file that cannot get all it asks for gets nothing.
	if (*effective && !cap_issubset(caps->permitted, new_->cap_permitted)) {
		new_->cap_permitted.val = 0;
		return -EPERM;
	}
	return 0;
}

// Whether a value is exactly a revision-2 or revision-3 header of the right size: writes and
// namespaced reads accept nothing else.
bool cap_header_valid(const void *value, size_t size)
{
	if (size != XATTR_CAPS_SZ_2 && size != XATTR_CAPS_SZ_3)
		return false;
	u32 magic = get_unaligned_le32(value) & ~VFS_CAP_FLAGS_EFFECTIVE;
	return (size == XATTR_CAPS_SZ_2 && magic == VFS_CAP_REVISION_2) ||
	       (size == XATTR_CAPS_SZ_3 && magic == VFS_CAP_REVISION_3);
}

// A namespaced value: the effective flag and capability words of value, with its root id.
u8 *cap_ns_value(const u8 *value, u32 rootid, gfp_t gfp)
{
	u8 *ns = (u8 *)kzalloc(XATTR_CAPS_SZ_3, gfp);
	if (!ns)
		return nullptr;
	put_unaligned_le32(VFS_CAP_REVISION_3 | (get_unaligned_le32(value) & VFS_CAP_FLAGS_EFFECTIVE), ns);
	memcpy(ns + 4, value + 4, 4 * 2 * VFS_CAP_U32_2);
	put_unaligned_le32(rootid, ns + 20);
	return ns;
}

int cap_convert_nscap(struct mnt_idmap *idmap, struct dentry *dentry, const void **ivalue, size_t size)
{
	struct inode *inode = dentry->d_inode;
	const u8 *value = (const u8 *)*ivalue;

	if (!value || !cap_header_valid(value, size))
		return -EINVAL;
	if (!inode || !capable_wrt_inode_uidgid(idmap, inode, CAP_SETFCAP))
		return -EPERM;
	struct user_namespace *fs_ns = inode->i_sb->s_user_ns;
	// A plain value from a holder of CAP_SETFCAP over the filesystem is stored as it is.
	if (size == XATTR_CAPS_SZ_2 && idmap == &nop_mnt_idmap && ns_capable(fs_ns, CAP_SETFCAP))
		return (int)size;

	// Otherwise the capabilities belong to the writer's namespace root, as the filesystem
	// names that uid.
	u32 nsrootid = size == XATTR_CAPS_SZ_3 ? get_unaligned_le32(value + 20) : 0;
	kuid_t rootkid = make_kuid(current_user_ns(), nsrootid);
	if (!uid_valid(rootkid))
		return -EINVAL;
	rootkid = from_vfsuid(idmap, fs_ns, vfsuid_t{ rootkid.val });
	if (!uid_valid(rootkid))
		return -EINVAL;
	uid_t rootid = from_kuid(fs_ns, rootkid);
	if (rootid == (uid_t)-1)
		return -EINVAL;
	u8 *ns = cap_ns_value(value, rootid, GFP_ATOMIC);
	if (!ns)
		return -ENOMEM;
	*ivalue = ns;
	return XATTR_CAPS_SZ_3;
}

} // extern "C"

namespace {

int cap_inode_need_killpriv(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	return __vfs_getxattr(dentry, inode, XATTR_NAME_CAPS, nullptr, 0) > 0;
}

int cap_inode_killpriv(struct mnt_idmap *idmap, struct dentry *dentry)
{
	int error = __vfs_removexattr(idmap, dentry, XATTR_NAME_CAPS);
	return error == -EOPNOTSUPP ? 0 : error;
}

// Whether uid 0 of ns or of a namespace above it is root.
bool rootid_owns_currentns(struct user_namespace *ns, vfsuid_t root)
{
	if (!vfsuid_valid(root))
		return false;
	for (; ns; ns = ns->parent)
		if (make_kuid(ns, 0).val == root.val)
			return true;
	return false;
}

// Reads of "security.capability" show the value as the caller's namespace sees it: a
// revision-3 value naming the caller's view of its root, or a plain revision-2 value when
// that root is the caller's root or above it.
int cap_inode_getsecurity(struct mnt_idmap *idmap, struct inode *inode, const char *name,
			  void **buffer, bool alloc)
{
	if (strcmp(name, XATTR_CAPS_SUFFIX) != 0)
		return -EOPNOTSUPP;
	struct dentry *dentry = d_find_any_alias(inode);
	if (!dentry)
		return -EINVAL;
	char *tmpbuf = nullptr;
	ssize_t size = vfs_getxattr_alloc(idmap, dentry, XATTR_NAME_CAPS, &tmpbuf, XATTR_CAPS_SZ_3,
					  GFP_NOFS);
	dput(dentry);
	if (size < 0 || !tmpbuf) {
		kfree(tmpbuf);
		return (int)size;
	}

	if (!cap_header_valid(tmpbuf, (size_t)size)) {
		kfree(tmpbuf);
		return -EINVAL;
	}
	int ret;
	u32 root = size == XATTR_CAPS_SZ_3 ? get_unaligned_le32(tmpbuf + 20) : 0;
	struct user_namespace *fs_ns = inode->i_sb->s_user_ns;
	kuid_t kroot = make_kuid(fs_ns, root);
	vfsuid_t vfsroot = make_vfsuid(idmap, fs_ns, kroot);
	uid_t mappedroot = from_kuid(current_user_ns(), kuid_t{ vfsroot.val });

	if (mappedroot != (uid_t)-1 && mappedroot != 0) {
		// Another namespace's root: the namespaced form, with the caller's name for it.
		ret = XATTR_CAPS_SZ_3;
		if (alloc) {
			if (size == XATTR_CAPS_SZ_3) {
				put_unaligned_le32(mappedroot, tmpbuf + 20);
				*buffer = tmpbuf;
				tmpbuf = nullptr;
			} else {
				u8 *ns = cap_ns_value((const u8 *)tmpbuf, mappedroot, GFP_ATOMIC);
				if (ns)
					*buffer = ns;
				else
					ret = -ENOMEM;
			}
		}
	} else if (!rootid_owns_currentns(current_user_ns(), vfsroot)) {
		ret = -EOVERFLOW;
	} else {
		ret = XATTR_CAPS_SZ_2;
		if (alloc) {
			if (size == XATTR_CAPS_SZ_2) {
				*buffer = tmpbuf;
				tmpbuf = nullptr;
			} else {
				u8 *plain = (u8 *)kzalloc(XATTR_CAPS_SZ_2, GFP_ATOMIC);
				if (plain) {
					put_unaligned_le32(VFS_CAP_REVISION_2 |
								   (get_unaligned_le32(tmpbuf) & VFS_CAP_FLAGS_EFFECTIVE),
							   plain);
					memcpy(plain + 4, tmpbuf + 4, 4 * 2 * VFS_CAP_U32_2);
					*buffer = plain;
				} else {
					ret = -ENOMEM;
				}
			}
		}
	}
	kfree(tmpbuf);
	return ret;
}

// The personality flags an exec that gains privilege drops.
constexpr unsigned int PER_CLEAR_ON_PRIVILEGE = 0x740000;

// Sets new's permitted set from the program's file capabilities, if it has any that apply.
int get_file_caps(struct orvex_binprm *bprm, const struct file *file, bool *effective,
		  bool *has_fcap)
{
	struct cpu_vfs_cap_data caps;

	bprm->cred->cap_permitted.val = 0;
	if (!file_caps_enabled || !mnt_may_suid(file->f_path.mnt) ||
	    !current_in_userns(file->f_path.mnt->mnt_sb->s_user_ns))
		return 0;
	int rc = get_vfs_caps_from_disk(file->f_path.mnt->mnt_idmap, file->f_path.dentry, &caps);
	if (rc == -ENODATA)
		return 0;
	if (rc < 0) {
		if (rc == -EINVAL)
			pr_notice("Invalid argument reading file caps for %s\n", bprm->filename);
		bprm->cred->cap_permitted.val = 0;
		return rc;
	}
	rc = bprm_caps_from_vfs_caps(&caps, bprm->cred, effective, has_fcap);
	if (rc)
		bprm->cred->cap_permitted.val = 0;
	return rc;
}

bool root_privileged(void) { return !(current_cred()->securebits & SECBIT_NOROOT); }

// Root executing a program gets the whole bounding set; an effective root, effective.
void handle_privileged_root(struct orvex_binprm *bprm, bool has_fcap, bool *effective, kuid_t root)
{
	const struct cred *old = current_cred();
	struct cred *new_ = bprm->cred;
	static int warned;

	if (!root_privileged())
		return;
	if (has_fcap && !uid_eq(new_->uid, root) && uid_eq(new_->euid, root)) {
		if (!warned) {
			warned = 1;
			pr_info("warning: `%s' has both setuid-root and effective capabilities. Therefore not raising all capabilities.\n",
				bprm->filename);
		}
		return;
	}
	if (uid_eq(new_->euid, root) || uid_eq(new_->uid, root))
		new_->cap_permitted.val = old->cap_bset.val | old->cap_inheritable.val;
	if (uid_eq(new_->euid, root))
		*effective = true;
}

} // namespace

int cap_bprm_creds_from_file(struct orvex_binprm *bprm, const struct file *file)
{
	const struct cred *old = current_cred();
	struct cred *new_ = bprm->cred;
	bool effective = false, has_fcap = false;

	if (WARN_ON(!ambient_invariant_ok(old)))
		return -EPERM;
	int ret = get_file_caps(bprm, file, &effective, &has_fcap);
	if (ret < 0)
		return ret;

	kuid_t root = make_kuid(new_->user_ns, 0);
	handle_privileged_root(bprm, has_fcap, &effective, root);

	bool gained = !cap_issubset(new_->cap_permitted, old->cap_permitted);
	if (gained)
		bprm->per_clear |= PER_CLEAR_ON_PRIVILEGE;

	// A set-id or privilege-gaining exec under an unsafe condition (a tracer without the
	// capability, shared file state, no-new-privileges) does not change ids or gain.
	bool is_setid = !uid_eq(new_->euid, old->uid) || !gid_eq(new_->egid, old->gid);
	if ((is_setid || gained) &&
	    ((bprm->unsafe & ~LSM_UNSAFE_PTRACE) || !ptracer_capable(get_current(), new_->user_ns))) {
		if (!ns_capable(new_->user_ns, CAP_SETUID) || (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
			new_->euid = new_->uid;
			new_->egid = new_->gid;
		}
		new_->cap_permitted.val &= old->cap_permitted.val;
	}

	new_->suid = new_->fsuid = new_->euid;
	new_->sgid = new_->fsgid = new_->egid;

	if (has_fcap || is_setid)
		new_->cap_ambient.val = 0;
	new_->cap_permitted.val |= new_->cap_ambient.val;
	new_->cap_effective.val = effective ? new_->cap_permitted.val : new_->cap_ambient.val;
	if (WARN_ON(!ambient_invariant_ok(new_)))
		return -EPERM;

	new_->securebits &= ~SECBIT_KEEP_CAPS;
	if (WARN_ON(!ambient_invariant_ok(new_)))
		return -EPERM;

	if (is_setid || (!uid_eq(new_->uid, root) &&
			 (effective || !cap_issubset(new_->cap_permitted, new_->cap_ambient))))
		bprm->secureexec = 1;
	return 0;
}

namespace {

struct security_hook_list capability_hooks[] __ro_after_init = {
	LSM_HOOK_INIT(capable, cap_capable),
	LSM_HOOK_INIT(settime, cap_settime),
	LSM_HOOK_INIT(ptrace_access_check, cap_ptrace_access_check),
	LSM_HOOK_INIT(ptrace_traceme, cap_ptrace_traceme),
	LSM_HOOK_INIT(capget, cap_capget),
	LSM_HOOK_INIT(capset, cap_capset),
	LSM_HOOK_INIT(bprm_creds_from_file, cap_bprm_creds_from_file),
	LSM_HOOK_INIT(inode_need_killpriv, cap_inode_need_killpriv),
	LSM_HOOK_INIT(inode_killpriv, cap_inode_killpriv),
	LSM_HOOK_INIT(inode_getsecurity, cap_inode_getsecurity),
	LSM_HOOK_INIT(mmap_addr, cap_mmap_addr),
	LSM_HOOK_INIT(mmap_file, cap_mmap_file),
	LSM_HOOK_INIT(task_fix_setuid, cap_task_fix_setuid),
	LSM_HOOK_INIT(task_prctl, cap_task_prctl),
	LSM_HOOK_INIT(task_setscheduler, cap_task_setscheduler),
	LSM_HOOK_INIT(task_setioprio, cap_task_setioprio),
	LSM_HOOK_INIT(task_setnice, cap_task_setnice),
	LSM_HOOK_INIT(vm_enough_memory, cap_vm_enough_memory),
};

const struct lsm_id capability_lsmid = { "capability", LSM_ID_CAPABILITY };

int __init capability_init(void)
{
	security_add_hooks(capability_hooks, ARRAY_SIZE(capability_hooks), &capability_lsmid);
	return 0;
}

} // namespace

DEFINE_LSM(capability, 10) = { "capability", LSM_ORDER_FIRST, 0, nullptr, capability_init, nullptr };
