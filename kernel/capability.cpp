// Capabilities: capget and capset with their versioned header, and the checks through which
// every other part asks whether the current task (or another task, or the opener of a file)
// holds a capability in a user namespace. The decision itself is the security framework's.
#define pr_fmt(fmt) "capability: " fmt
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/mnt_idmapping.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/security.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <uapi/capability.h>

extern "C" {

int file_caps_enabled = 1;

} // extern "C"

static int __init file_caps_disable(char *)
{
	file_caps_enabled = 0;
	return 1;
}
__setup("no_file_caps", file_caps_disable);

namespace {

void warn_legacy_capability_use()
{
	pr_info_once("warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
		     get_current()->comm);
}

void warn_deprecated_v2()
{
	pr_info_once("warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
		     get_current()->comm);
}

// The number of 32-bit words of the header's version, or -EINVAL after writing the preferred
// version back; -EFAULT on a fault.
int cap_validate_magic(struct __user_cap_header_struct *header, unsigned *tocopy)
{
	u32 version;

	if (get_user(version, &header->version))
		return -EFAULT;
	switch (version) {
	case CAPABILITY_VERSION_1:
		warn_legacy_capability_use();
		*tocopy = CAPABILITY_U32S_1;
		break;
	case CAPABILITY_VERSION_2:
		warn_deprecated_v2();
		*tocopy = CAPABILITY_U32S_2;
		break;
	case CAPABILITY_VERSION_3:
		*tocopy = CAPABILITY_U32S_3;
		break;
	default:
		if (put_user((u32)CAPABILITY_VERSION_3, &header->version))
			return -EFAULT;
		return -EINVAL;
	}
	return 0;
}

int cap_get_target_pid(pid_t pid, kernel_cap_t *effective, kernel_cap_t *inheritable,
		       kernel_cap_t *permitted)
{
	struct task_struct *cur = get_current();

	if (pid && pid != pid_vnr(cur->thread_pid)) {
		rcu_read_guard guard;
		struct task_struct *target = find_task_by_vpid(pid);
		if (!target)
			return -ESRCH;
		return security_capget(target, effective, inheritable, permitted);
	}
	return security_capget(cur, effective, inheritable, permitted);
}

bool ns_capable_common(struct user_namespace *ns, int cap, unsigned int opts)
{
	if (unlikely(!cap_valid(cap))) {
		pr_crit("capable() called with invalid cap=%u\n", cap);
		BUG();
	}
	if (security_capable(current_cred(), ns, cap, opts) == 0) {
		get_current()->flags |= PF_SUPERPRIV;
		return true;
	}
	return false;
}

bool has_ns_capability_opts(struct task_struct *t, struct user_namespace *ns, int cap,
			    unsigned int opts)
{
	rcu_read_guard guard;
	return security_capable(__task_cred(t), ns, cap, opts) == 0;
}

} // namespace

SYSCALL_DEFINE2(capget, struct __user_cap_header_struct *, header, struct __user_cap_data_struct *,
		dataptr)
{
	struct __user_cap_data_struct kdata[2];
	kernel_cap_t pE, pI, pP;
	unsigned tocopy;
	pid_t pid;
	int ret;

	ret = cap_validate_magic(header, &tocopy);
	// A NULL data pointer probes for the preferred version.
	if (!dataptr || ret)
		return (!dataptr && ret == -EINVAL) ? 0 : ret;
	if (get_user(pid, &header->pid))
		return -EFAULT;
	if (pid < 0)
		return -EINVAL;
	ret = cap_get_target_pid(pid, &pE, &pI, &pP);
	if (ret)
		return ret;

	kdata[0].effective = (u32)pE.val;
	kdata[0].permitted = (u32)pP.val;
	kdata[0].inheritable = (u32)pI.val;
	kdata[1].effective = (u32)(pE.val >> 32);
	kdata[1].permitted = (u32)(pP.val >> 32);
	kdata[1].inheritable = (u32)(pI.val >> 32);
	if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0])))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE2(capset, struct __user_cap_header_struct *, header,
		const struct __user_cap_data_struct *, data)
{
	struct __user_cap_data_struct kdata[2] = {};
	unsigned tocopy, copybytes;
	kernel_cap_t inheritable, permitted, effective;
	struct cred *new_;
	pid_t pid;
	int ret;

	ret = cap_validate_magic(header, &tocopy);
	if (ret)
		return ret;
	if (get_user(pid, &header->pid))
		return -EFAULT;
	// Only the caller's own sets can be changed.
	if (pid != 0 && pid != pid_vnr(get_current()->thread_pid))
		return -EPERM;

	copybytes = tocopy * sizeof(struct __user_cap_data_struct);
	if (copybytes > sizeof(kdata))
		return -EFAULT;
	if (copy_from_user(kdata, data, copybytes))
		return -EFAULT;

	effective.val = ((u64)kdata[1].effective << 32 | kdata[0].effective) & CAP_FULL_SET_VAL;
	permitted.val = ((u64)kdata[1].permitted << 32 | kdata[0].permitted) & CAP_FULL_SET_VAL;
	inheritable.val = ((u64)kdata[1].inheritable << 32 | kdata[0].inheritable) & CAP_FULL_SET_VAL;

	new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	ret = security_capset(new_, current_cred(), &effective, &inheritable, &permitted);
	if (ret < 0) {
		abort_creds(new_);
		return ret;
	}
	// No audit context is ever in use yet: the audit service is not built.
	return commit_creds(new_);
}

extern "C" {

bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap)
{
	return has_ns_capability_opts(t, ns, cap, CAP_OPT_NONE);
}

bool has_capability(struct task_struct *t, int cap) { return has_ns_capability(t, &init_user_ns, cap); }

bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap)
{
	return has_ns_capability_opts(t, ns, cap, CAP_OPT_NOAUDIT);
}

bool has_capability_noaudit(struct task_struct *t, int cap)
{
	return has_ns_capability_noaudit(t, &init_user_ns, cap);
}

bool ns_capable(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NONE); }

bool ns_capable_noaudit(struct user_namespace *ns, int cap)
{
	return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT);
}

bool ns_capable_setid(struct user_namespace *ns, int cap)
{
	return ns_capable_common(ns, cap, CAP_OPT_INSETID);
}

bool capable(int cap) { return ns_capable(&init_user_ns, cap); }

bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap)
{
	if (WARN_ON_ONCE(!cap_valid(cap)))
		return false;
	return security_capable(file->f_cred, ns, cap, CAP_OPT_NONE) == 0;
}

bool privileged_wrt_inode_uidgid(struct user_namespace *ns, struct mnt_idmap *idmap,
				 const struct inode *inode)
{
	struct user_namespace *fs_ns = inode->i_sb->s_user_ns;
	vfsuid_t vfsuid = make_vfsuid(idmap, fs_ns, inode->i_uid);
	vfsgid_t vfsgid = make_vfsgid(idmap, fs_ns, inode->i_gid);

	return from_kuid(ns, KUIDT_INIT(vfsuid.val)) != (uid_t)-1 &&
	       from_kgid(ns, KGIDT_INIT(vfsgid.val)) != (gid_t)-1;
}

bool capable_wrt_inode_uidgid(struct mnt_idmap *idmap, const struct inode *inode, int cap)
{
	struct user_namespace *ns = current_user_ns();

	return ns_capable(ns, cap) && privileged_wrt_inode_uidgid(ns, idmap, inode);
}

bool ptracer_capable(struct task_struct *tsk, struct user_namespace *ns)
{
	rcu_read_guard guard;
	const struct cred *cred = rcu_dereference(tsk->ptracer_cred);

	if (!cred)
		return true;
	return security_capable(cred, ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT) == 0;
}

} // extern "C"
