// Namespace sets: the shared, counted bundle of namespaces a task lives in (all but its user
// and its own pid namespace), made new at fork and unshare where a namespace changes and
// shared otherwise; and setns, which moves the caller into the namespaces of an nsfs file or
// of a process named by a pidfd, all requested kinds or none.
//
// The IPC, time and control-group namespaces are still the initial ones only, and the
// network namespace is its initial stand-in: a request for a new one of those is refused
// with -EINVAL rather than quietly shared.
#define pr_fmt(fmt) "nsproxy: " fmt
#include <orvex/nsproxy.h>
#include <orvex/ptrace.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/fs_struct.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/mount.h>
#include <orvex/net_namespace.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/proc_ns.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/slab.h>
#include <orvex/syscalls.h>
#include <orvex/user_namespace.h>
#include <orvex/utsname.h>
#include <uapi/sched.h>
#include "fs/mount.h"
#include "fs/pidfs.h"

extern "C" {
void exit_sem(struct task_struct *tsk);
void perf_event_namespaces(struct task_struct *task);
extern const struct proc_ns_operations netns_operations;
// Test images only: an error for setns to meet when it enters a namespace of this kind.
int setns_install_fail_injected(int type) __weak;
}

namespace {

// The kinds a bundle holds, and every kind a pidfd may name.
constexpr u64 CLONE_NEW_ANY = CLONE_NEW_MOUNT | CLONE_NEW_UTS | CLONE_NEW_IPC | CLONE_NEW_PID |
			      CLONE_NEW_NET | CLONE_NEW_CGROUP | CLONE_NEW_TIME;
static_assert(CLONE_NEW_ANY == 0x6e020080);
constexpr u64 CLONE_NEW_ALL_KINDS = CLONE_NEW_ANY | CLONE_NEW_USER;

// Kinds that have only their initial namespace so far.
constexpr u64 CLONE_NEW_INITIAL_ONLY = CLONE_NEW_IPC | CLONE_NEW_NET | CLONE_NEW_CGROUP | CLONE_NEW_TIME;

struct kmem_cache *nsproxy_cachep;

} // namespace

extern "C" {

struct nsproxy init_nsproxy = {
	.count = REFCOUNT_INIT(1),
	.uts_ns = &init_uts_ns,
	.ipc_ns = nullptr,
	.mnt_ns = nullptr,
	.pid_ns_for_children = &init_pid_ns,
	.net_ns = &init_net,
	.time_ns = nullptr,
	.time_ns_for_children = nullptr,
	.cgroup_ns = nullptr,
};

atomic_long_t nr_nsproxy;

} // extern "C"

namespace {

struct nsproxy *create_nsproxy(void)
{
	struct nsproxy *nsproxy = (struct nsproxy *)kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL);
	if (nsproxy) {
		refcount_set(&nsproxy->count, 1);
		atomic_long_inc(&nr_nsproxy);
	}
	return nsproxy;
}

void destroy_nsproxy(struct nsproxy *ns)
{
	kmem_cache_free(nsproxy_cachep, ns);
	atomic_long_dec(&nr_nsproxy);
}

} // namespace

extern "C" {

// A new bundle like tsk's, with a new namespace of each kind in flags owned by user_ns.
struct nsproxy *create_new_namespaces(u64 flags, struct task_struct *tsk,
				      struct user_namespace *user_ns, struct fs_struct *new_fs)
{
	struct nsproxy *old = tsk->nsproxy;
	struct nsproxy *new_nsp;
	int err;

	if (flags & CLONE_NEW_INITIAL_ONLY)
		return (struct nsproxy *)ERR_PTR(-EINVAL);
	new_nsp = create_nsproxy();
	if (!new_nsp)
		return (struct nsproxy *)ERR_PTR(-ENOMEM);

	new_nsp->mnt_ns = copy_mnt_ns(flags, old->mnt_ns, user_ns, new_fs);
	if (IS_ERR(new_nsp->mnt_ns)) {
		err = (int)PTR_ERR(new_nsp->mnt_ns);
		goto out_ns;
	}
	new_nsp->uts_ns = copy_utsname(flags, user_ns, old->uts_ns);
	if (IS_ERR(new_nsp->uts_ns)) {
		err = (int)PTR_ERR(new_nsp->uts_ns);
		goto out_uts;
	}
	new_nsp->ipc_ns = old->ipc_ns;
	new_nsp->pid_ns_for_children = copy_pid_ns(flags, user_ns, old->pid_ns_for_children);
	if (IS_ERR(new_nsp->pid_ns_for_children)) {
		err = (int)PTR_ERR(new_nsp->pid_ns_for_children);
		goto out_pid;
	}
	new_nsp->cgroup_ns = old->cgroup_ns;
	new_nsp->net_ns = get_net(old->net_ns);
	new_nsp->time_ns_for_children = old->time_ns_for_children;
	new_nsp->time_ns = old->time_ns;
	return new_nsp;

out_pid:
	put_uts_ns(new_nsp->uts_ns);
out_uts:
	if (new_nsp->mnt_ns)
		put_mnt_ns(new_nsp->mnt_ns);
out_ns:
	destroy_nsproxy(new_nsp);
	return (struct nsproxy *)ERR_PTR(err);
}


int copy_namespaces(u64 flags, struct task_struct *tsk)
{
	struct nsproxy *old_ns = tsk->nsproxy;
	struct user_namespace *user_ns = tsk->cred->user_ns;
	struct nsproxy *new_ns;

	if (!(flags & CLONE_NEW_ANY)) {
		// Every namespace is the parent's: the bundle is shared.
		if ((flags & CLONE_SHARE_VM) || old_ns->time_ns == old_ns->time_ns_for_children) {
			get_nsproxy(old_ns);
			return 0;
		}
	} else if (!ns_capable(user_ns, CAP_SYS_ADMIN)) {
		return -EPERM;
	}
	// Semaphore undo state cannot be shared across IPC namespaces.
	if ((flags & (CLONE_NEW_IPC | CLONE_SHARE_SEMUNDO)) == (CLONE_NEW_IPC | CLONE_SHARE_SEMUNDO))
		return -EINVAL;
	new_ns = create_new_namespaces(flags, tsk, user_ns, tsk->fs);
	if (IS_ERR(new_ns))
		return (int)PTR_ERR(new_ns);
	tsk->nsproxy = new_ns;
	return 0;
}

void switch_task_namespaces(struct task_struct *p, struct nsproxy *new_)
{
	struct nsproxy *ns;

	task_lock(p);
	ns = p->nsproxy;
	p->nsproxy = new_;
	task_unlock(p);
	if (ns)
		put_nsproxy(ns);
}

void exit_task_namespaces(struct task_struct *p) { switch_task_namespaces(p, nullptr); }

int exec_task_namespaces(void)
{
	struct task_struct *tsk = get_current();

	// The children's time namespace is entered at exec; until there is more than the
	// initial one there is nothing to enter.
	if (tsk->nsproxy->time_ns == tsk->nsproxy->time_ns_for_children)
		return 0;
	struct nsproxy *new_ = create_new_namespaces(0, tsk, current_user_ns(), tsk->fs);
	if (IS_ERR(new_))
		return (int)PTR_ERR(new_);
	switch_task_namespaces(tsk, new_);
	return 0;
}

int unshare_nsproxy_namespaces(u64 unshare_flags, struct nsproxy **new_nsp, struct cred *new_cred,
			       struct fs_struct *new_fs)
{
	struct user_namespace *user_ns;

	*new_nsp = nullptr;
	if (!(unshare_flags & CLONE_NEW_ANY))
		return 0;
	user_ns = new_cred ? new_cred->user_ns : current_user_ns();
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	struct nsproxy *n = create_new_namespaces(unshare_flags, get_current(), user_ns,
						  new_fs ? new_fs : get_current()->fs);
	if (IS_ERR(n))
		return (int)PTR_ERR(n);
	*new_nsp = n;
	return 0;
}

void free_nsproxy(struct nsproxy *ns)
{
	if (ns->mnt_ns)
		put_mnt_ns(ns->mnt_ns);
	if (ns->uts_ns)
		put_uts_ns(ns->uts_ns);
	if (ns->pid_ns_for_children)
		put_pid_ns(ns->pid_ns_for_children);
	if (ns->net_ns)
		put_net(ns->net_ns);
	destroy_nsproxy(ns);
}

void __init nsproxy_cache_init(void)
{
	nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 0,
					   SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

} // extern "C"

// ---- setns ----

namespace {

bool valid_setns_flags(u64 flags)
{
	return flags && !(flags & ~CLONE_NEW_ALL_KINDS);
}

void put_nsset(struct nsset *nsset)
{
	unsigned int flags = nsset->flags;

	if ((flags & CLONE_NEW_USER) && nsset->cred)
		put_cred(nsset->cred);
	// A lone mount-namespace change works on the caller's own context.
	if (nsset->fs && (flags & CLONE_NEW_MOUNT) && (flags & ~CLONE_NEW_MOUNT))
		free_fs_struct(nsset->fs);
	if (nsset->nsproxy)
		free_nsproxy(nsset->nsproxy);
}

int prepare_nsset(unsigned int flags, struct nsset *nsset)
{
	struct task_struct *me = get_current();

	nsset->nsproxy = create_new_namespaces(0, me, current_user_ns(), me->fs);
	if (IS_ERR(nsset->nsproxy)) {
		int err = (int)PTR_ERR(nsset->nsproxy);
		nsset->nsproxy = nullptr;
		return err;
	}
	if (flags & CLONE_NEW_USER)
		nsset->cred = prepare_creds();
	else
		nsset->cred = current_cred();
	if (!nsset->cred)
		goto out;
	if (flags == CLONE_NEW_MOUNT) {
		nsset->fs = me->fs;
	} else if (flags & CLONE_NEW_MOUNT) {
		nsset->fs = copy_fs_struct(me->fs);
		if (!nsset->fs)
			goto out;
	}
	return 0;

out:
	put_nsset(nsset);
	return -ENOMEM;
}

inline int validate_ns(struct nsset *nsset, struct ns_common *ns)
{
	int err = setns_install_fail_injected ? setns_install_fail_injected(ns->ops->type) : 0;
	if (err)
		return err;
	return ns->ops->install(nsset, ns);
}

// Each requested kind of the pidfd's process in turn, stopping at the first refusal; the
// prepared bundle is private, so a refusal leaves the caller as it was.
int validate_nsset(struct nsset *nsset, struct pid *pid)
{
	unsigned int flags = nsset->flags;
	struct user_namespace *user_ns = nullptr;
	struct pid_namespace *pid_ns = nullptr;
	struct nsproxy *nsp;
	struct task_struct *tsk;
	int ret = 0;

	tsk = get_pid_task(pid, PIDTYPE_PID);
	if (!tsk)
		return -ESRCH;
	if (!ptrace_may_access(tsk, PTRACE_MODE_READ_REALCREDS)) {
		put_task_struct(tsk);
		return -EPERM;
	}
	task_lock(tsk);
	nsp = tsk->nsproxy;
	if (nsp)
		get_nsproxy(nsp);
	task_unlock(tsk);
	if (!nsp) {
		put_task_struct(tsk);
		return -ESRCH;
	}
	if (flags & CLONE_NEW_PID) {
		pid_ns = task_active_pid_ns(tsk);
		if (unlikely(!pid_ns)) {
			ret = -ESRCH;
			goto out;
		}
		get_pid_ns(pid_ns);
	}
	if (flags & CLONE_NEW_USER) {
		rcu_read_guard rcu;
		user_ns = get_user_ns(__task_cred(tsk)->user_ns);
	}

	if (flags & CLONE_NEW_USER) {
		ret = validate_ns(nsset, &user_ns->ns);
		if (ret)
			goto out;
	}
	if ((flags & CLONE_NEW_MOUNT) && nsp->mnt_ns) {
		ret = validate_ns(nsset, &nsp->mnt_ns->ns);
		if (ret)
			goto out;
	}
	if (flags & CLONE_NEW_UTS) {
		ret = validate_ns(nsset, &nsp->uts_ns->ns);
		if (ret)
			goto out;
	}
	// The IPC and control-group kinds have only their initial namespaces, which every task
	// shares: there is nothing to change.
	if (flags & CLONE_NEW_PID) {
		ret = validate_ns(nsset, &pid_ns->ns);
		if (ret)
			goto out;
	}
	if (flags & CLONE_NEW_NET) {
		struct ns_common *net = netns_operations.get(tsk);
		ret = validate_ns(nsset, net);
		netns_operations.put(net);
		if (ret)
			goto out;
	}
out:
	if (pid_ns)
		put_pid_ns(pid_ns);
	if (user_ns)
		put_user_ns(user_ns);
	put_nsproxy(nsp);
	put_task_struct(tsk);
	return ret;
}

void commit_nsset(struct nsset *nsset)
{
	unsigned int flags = nsset->flags;
	struct task_struct *me = get_current();

	if (flags & CLONE_NEW_USER) {
		commit_creds(const_cast<struct cred *>(nsset->cred));
		nsset->cred = nullptr;
	}
	// A lone mount change already moved the caller's own root and working directory.
	if ((flags & CLONE_NEW_MOUNT) && (flags & ~CLONE_NEW_MOUNT)) {
		set_fs_root(me->fs, &nsset->fs->root);
		set_fs_pwd(me->fs, &nsset->fs->pwd);
	}
	if (flags & CLONE_NEW_IPC)
		exit_sem(me);
	switch_task_namespaces(me, nsset->nsproxy);
	nsset->nsproxy = nullptr;
	perf_event_namespaces(me);
}

} // namespace

SYSCALL_DEFINE2(setns, int, fd, int, flags)
{
	struct fd f = fdget((unsigned int)fd);
	struct ns_common *ns = nullptr;
	struct nsset nsset = {};
	struct pid *pid = nullptr;
	int err = 0;

	if (fd_empty(f))
		return -EBADF;
	struct file *file = fd_file(f);
	if (proc_ns_file(file)) {
		ns = get_proc_ns(file_inode(file));
		if (flags && ns->ops->type != flags)
			err = -EINVAL;
		flags = ns->ops->type;
	} else if (!IS_ERR(pid = pidfd_pid(file))) {
		if (!valid_setns_flags((u64)(unsigned int)flags))
			err = -EINVAL;
	} else {
		err = -EINVAL;
	}
	if (err)
		goto out;

	nsset.flags = (unsigned int)flags;
	err = prepare_nsset((unsigned int)flags, &nsset);
	if (err)
		goto out;
	if (ns)
		err = ns->ops->install(&nsset, ns);
	else
		err = validate_nsset(&nsset, pid);
	if (!err)
		commit_nsset(&nsset);
	put_nsset(&nsset);
out:
	fdput(f);
	return err;
}

SYSCALL_DEFINE1(unshare, unsigned long, unshare_flags)
{
	return ksys_unshare(unshare_flags);
}
