// The security hook wrappers: the dispatch table and every security_ entry point, generated
// from the hook table where the plain decision or broadcast rule applies, written out where a
// hook has a rule of its own, a check before dispatch or an out-parameter to clear.
#include <orvex/init.h>
#include <orvex/lsm_hooks.h>
#include <orvex/notifier.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/xattr.h>
#include <asm/stacktrace.h>
#include "security/lsm_dispatch.h"

__BEGIN_DECLS
// Filesystem and memory services.
bool file_path_noexec(const struct file *file);
int fsnotify_open_perm(struct file *file);
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
// The capability module's extended-attribute checks.
int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
		       int flags);
int cap_inode_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);
__END_DECLS

constexpr unsigned long PROT_READ = 0x1;
constexpr unsigned long PROT_EXEC = 0x4;
constexpr unsigned int READ_IMPLIES_EXEC = 0x0400000;
constexpr unsigned int RENAME_EXCHANGE = 0x2;

// Every slot starts free; registration fills them during boot, after which they stay.
constinit struct lsm_static_calls_table static_calls_table __ro_after_init = {};

static BLOCKING_NOTIFIER_HEAD(blocking_lsm_notifier_chain);

// The generated wrappers.
#define LSM_WRAP_gen_int(DEFAULT, NAME, WRAPPER, PRIV, PARAMS, ARGS)                    \
	int WRAPPER PARAMS                                                              \
	{                                                                               \
		if (PRIV)                                                               \
			return DEFAULT;                                                 \
		return call_int_hook(NAME, DEFAULT, ARGS);                              \
	}
#define LSM_WRAP_gen_void(DEFAULT, NAME, WRAPPER, PRIV, PARAMS, ARGS)                   \
	void WRAPPER PARAMS                                                             \
	{                                                                               \
		if (PRIV)                                                               \
			return;                                                         \
		call_void_hook(NAME, ARGS);                                             \
	}
#define LSM_WRAP_hand_int(DEFAULT, NAME, WRAPPER, PRIV, PARAMS, ARGS)
#define LSM_WRAP_hand_void(DEFAULT, NAME, WRAPPER, PRIV, PARAMS, ARGS)
#define LSM_WRAP_none_int(DEFAULT, NAME, WRAPPER, PRIV, PARAMS, ARGS)
#define LSM_WRAP_none_void(DEFAULT, NAME, WRAPPER, PRIV, PARAMS, ARGS)

extern "C" {

#define LSM_HOOK(RET, DEFAULT, NAME, WRAPPER, FORM, PRIV, PARAMS, ARGS) \
	LSM_WRAP_##FORM##_##RET(DEFAULT, NAME, WRAPPER, PRIV, PARAMS, ARGS)
#include <orvex/lsm_hook_defs.h>
#undef LSM_HOOK

// Checks before dispatch.

// An exchange is asked both ways, the swapped sides first; the handlers get no flags.
int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry, unsigned int flags)
{
	if (PRIV_DENTRIES(old_dentry, new_dentry))
		return 0;
	if (flags & RENAME_EXCHANGE) {
		int rc = call_int_hook(inode_rename, 0, (new_dir, new_dentry, old_dir, old_dentry));
		if (rc)
			return rc;
	}
	return call_int_hook(inode_rename, 0, (old_dir, old_dentry, new_dir, new_dentry));
}

// The protection a mapping really gets: a readable mapping is also executable for a task
// whose personality says so, unless its file's mount forbids execution.
static unsigned long mmap_prot(struct file *file, unsigned long prot)
{
	if ((prot & (PROT_READ | PROT_EXEC)) != PROT_READ)
		return prot;
	if (!(get_current()->personality & READ_IMPLIES_EXEC))
		return prot;
	if (file && file_path_noexec(file))
		return prot;
	return prot | PROT_EXEC;
}

int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags)
{
	return call_int_hook(mmap_file, 0, (file, prot, mmap_prot(file, prot), flags));
}

int security_inode_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			    const void *value, size_t size, int flags)
{
	if (PRIV_DENTRY(dentry))
		return 0;
	// A module that owns the attribute takes the capability check's place.
	if (!call_int_hook(inode_xattr_skipcap, 0, (name))) {
		int rc = cap_inode_setxattr(dentry, name, value, size, flags);
		if (rc)
			return rc;
	}
	return call_int_hook(inode_setxattr, 0, (idmap, dentry, name, value, size, flags));
}

int security_inode_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	if (PRIV_DENTRY(dentry))
		return 0;
	if (!call_int_hook(inode_xattr_skipcap, 0, (name))) {
		int rc = cap_inode_removexattr(idmap, dentry, name);
		if (rc)
			return rc;
	}
	return call_int_hook(inode_removexattr, 0, (idmap, dentry, name));
}

// After the modules allow an open, permission listeners are asked.
int security_file_open(struct file *file)
{
	int rc = call_int_hook(file_open, 0, (file));
	if (rc)
		return rc;
	return fsnotify_open_perm(file);
}

void security_free_mnt_opts(void **mnt_opts)
{
	if (!*mnt_opts)
		return;
	call_void_hook(sb_free_mnt_opts, (*mnt_opts));
	*mnt_opts = nullptr;
}

// Out-parameters are cleared first, so that the caller sees 0 when no module answers.
int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid)
{
	*secid = 0;
	return call_int_hook(secctx_to_secid, 0, (secdata, seclen, secid));
}

void security_cred_getsecid(const struct cred *c, u32 *secid)
{
	*secid = 0;
	call_void_hook(cred_getsecid, (c, secid));
}

void security_current_getsecid_subj(u32 *secid)
{
	*secid = 0;
	call_void_hook(current_getsecid_subj, (secid));
}

void security_task_getsecid_obj(struct task_struct *p, u32 *secid)
{
	*secid = 0;
	call_void_hook(task_getsecid_obj, (p, secid));
}

void security_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid)
{
	*secid = 0;
	call_void_hook(ipc_getsecid, (ipcp, secid));
}

// Hooks with their own combining rule.

// The first refusal takes the caller's right to the admin reserve.
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages)
{
	int cap_sys_admin = 1;

	lsm_for_each_hook(scall, vm_enough_memory) {
		if (scall->hl->hook.vm_enough_memory(mm, pages) < 0) {
			cap_sys_admin = 0;
			break;
		}
	}
	return __vm_enough_memory(mm, pages, cap_sys_admin);
}

// -ENOPARAM: nobody knows the parameter; 0: one module took it, the others are asked too.
int security_fs_context_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	int rc = -ENOPARAM;

	lsm_for_each_hook(scall, fs_context_parse_param) {
		int trc = scall->hl->hook.fs_context_parse_param(fc, param);
		if (trc == 0)
			rc = 0;
		else if (trc != -ENOPARAM)
			return trc;
	}
	return rc;
}

int security_sb_set_mnt_opts(struct super_block *sb, void *mnt_opts, unsigned long kern_flags,
			     unsigned long *set_kern_flags)
{
	int rc = mnt_opts ? -EOPNOTSUPP : 0;

	lsm_for_each_hook(scall, sb_set_mnt_opts) {
		rc = scall->hl->hook.sb_set_mnt_opts(sb, mnt_opts, kern_flags, set_kern_flags);
		if (rc)
			return rc;
	}
	return rc;
}

// -ENOSYS: no module handles the option.
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			unsigned long arg5)
{
	int rc = -ENOSYS;

	lsm_for_each_hook(scall, task_prctl) {
		int thisrc = scall->hl->hook.task_prctl(option, arg2, arg3, arg4, arg5);
		if (thisrc == -ENOSYS)
			continue;
		if (thisrc != 0)
			return thisrc;
		rc = 0;
	}
	return rc;
}

// Each module that sets an attribute fills the next record of the array.
int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				 initxattrs initxattrs, void *fs_data)
{
	struct xattr *new_xattrs = nullptr;
	int xattr_count = 0;
	int ret = -EOPNOTSUPP;

	if (lsm_inode_private(inode) || !blob_sizes.lbs_xattr_count)
		return 0;
	if (initxattrs) {
		new_xattrs = (struct xattr *)kcalloc((size_t)blob_sizes.lbs_xattr_count + 1,
						     sizeof(*new_xattrs), GFP_NOFS);
		if (!new_xattrs)
			return -ENOMEM;
	}
	lsm_for_each_hook(scall, inode_init_security) {
		ret = scall->hl->hook.inode_init_security(inode, dir, qstr, new_xattrs,
							  &xattr_count);
		if (ret && ret != -EOPNOTSUPP)
			goto out;
		// A module that sets no attribute answers -EOPNOTSUPP.
		if (ret == -EOPNOTSUPP)
			continue;
	}
	// Without a callback there is no array, so no module can have filled a record.
	if (!xattr_count || !initxattrs)
		goto out;
	ret = initxattrs(inode, new_xattrs, fs_data);
out:
	for (int i = 0; new_xattrs && i < xattr_count; i++)
		kfree(new_xattrs[i].value);
	kfree(new_xattrs);
	return (ret == -EOPNOTSUPP) ? 0 : ret;
}

// The first module that matches answers: any module for id 0, else the one with that id.
static bool lsm_slot_matches(const struct lsm_static_call *scall, u64 lsmid)
{
	return lsmid == 0 || scall->hl->lsmid->id == lsmid;
}

int security_getprocattr(struct task_struct *p, u64 lsmid, const char *name, char **value)
{
	lsm_for_each_hook(scall, getprocattr) {
		if (lsm_slot_matches(scall, lsmid))
			return scall->hl->hook.getprocattr(p, name, value);
	}
	return -EINVAL;
}

int security_setprocattr(u64 lsmid, const char *name, void *value, size_t size)
{
	lsm_for_each_hook(scall, setprocattr) {
		if (lsm_slot_matches(scall, lsmid))
			return scall->hl->hook.setprocattr(name, value, size);
	}
	return -EINVAL;
}

// The framework's notifier chain: policy changes announced to whoever re-evaluates rules.
int call_blocking_lsm_notifier(unsigned long event, void *data)
{
	return blocking_notifier_call_chain(&blocking_lsm_notifier_chain, event, data);
}

int register_blocking_lsm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&blocking_lsm_notifier_chain, nb);
}

int unregister_blocking_lsm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&blocking_lsm_notifier_chain, nb);
}

} // extern "C"
