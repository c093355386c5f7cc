// Stubs standing in until namespaces are built: every task lives in the initial set, which
// a new task shares; a request for a new namespace other than a mount namespace is refused
// with -EINVAL until the namespaces exist. A new mount namespace gets a new set that shares
// every other namespace. The initial pid namespace record is the one the pid allocator uses.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/cred.h>
#include <orvex/fs_struct.h>
#include <orvex/kernel.h>
#include <orvex/mount.h>
#include <orvex/slab.h>
#include <orvex/net_namespace.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/user_namespace.h>
#include <orvex/utsname.h>
#include <uapi/sched.h>

namespace {

constexpr u64 CLONE_NEW_ANY = CLONE_NEW_MOUNT | CLONE_NEW_UTS | CLONE_NEW_IPC | CLONE_NEW_USER |
			      CLONE_NEW_PID | CLONE_NEW_NET | CLONE_NEW_CGROUP | CLONE_NEW_TIME;

} // namespace

extern "C" {

struct pid_namespace init_pid_ns = {
	.idr = IDR_INIT(init_pid_ns.idr),
	.pid_allocated = PIDNS_ADDING,
	.child_reaper = &init_task,
	.pid_cachep = nullptr,
	.level = 0,
	.parent = nullptr,
	.user_ns = &init_user_ns,
	.ns_count = REFCOUNT_INIT(2),
	.ns = { nullptr, &pidns_operations, PROC_PID_INIT_INO, REFCOUNT_INIT(2) },
};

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

// The initial pid namespace is never freed.
struct pid_namespace *get_pid_ns(struct pid_namespace *ns) { return ns; }
void put_pid_ns(struct pid_namespace *) {}

} // extern "C"

namespace {

struct pid_namespace *to_pid_ns(struct ns_common *ns) { return container_of(ns, struct pid_namespace, ns); }

struct ns_common *pidns_get(struct task_struct *task)
{
	return &get_pid_ns(task_active_pid_ns(task))->ns;
}

void pidns_put(struct ns_common *ns) { put_pid_ns(to_pid_ns(ns)); }

struct user_namespace *pidns_owner(struct ns_common *ns) { return to_pid_ns(ns)->user_ns; }

// The parent as the caller may see it: none above the initial namespace.
struct ns_common *pidns_get_parent(struct ns_common *ns)
{
	struct pid_namespace *parent = to_pid_ns(ns)->parent;

	if (!parent)
		return (struct ns_common *)ERR_PTR(-EPERM);
	return &get_pid_ns(parent)->ns;
}

} // namespace

extern "C" {

const struct proc_ns_operations pidns_operations = {
	.name = "pid",
	.real_ns_name = nullptr,
	.type = (int)CLONE_NEW_PID,
	.get = pidns_get,
	.put = pidns_put,
	.install = nullptr,
	.owner = pidns_owner,
	.get_parent = pidns_get_parent,
};

} // extern "C"

namespace {

constexpr u64 CLONE_NEW_OTHER = CLONE_NEW_ANY & ~CLONE_NEW_MOUNT;

// A set like tsk's with a copy of its mount namespace.
struct nsproxy *create_new_namespaces(u64 flags, struct task_struct *tsk,
				      struct user_namespace *user_ns, struct fs_struct *new_fs)
{
	struct nsproxy *new_nsp = (struct nsproxy *)kmalloc(sizeof(*new_nsp), GFP_KERNEL);

	if (!new_nsp)
		return (struct nsproxy *)ERR_PTR(-ENOMEM);
	*new_nsp = *tsk->nsproxy;
	refcount_set(&new_nsp->count, 1);
	new_nsp->mnt_ns = copy_mnt_ns(flags, tsk->nsproxy->mnt_ns, user_ns, new_fs);
	if (IS_ERR(new_nsp->mnt_ns)) {
		struct nsproxy *err = (struct nsproxy *)new_nsp->mnt_ns;
		kfree(new_nsp);
		return err;
	}
	return new_nsp;
}

} // namespace

extern "C" {

int copy_namespaces(u64 flags, struct task_struct *tsk)
{
	struct nsproxy *new_ns;

	if (!(flags & CLONE_NEW_ANY)) {
		get_nsproxy(tsk->nsproxy);
		return 0;
	}
	if (flags & CLONE_NEW_OTHER)
		return -EINVAL;
	if (!ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	new_ns = create_new_namespaces(flags, tsk, current_user_ns(), tsk->fs);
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

int unshare_nsproxy_namespaces(u64 unshare_flags, struct nsproxy **new_nsp, struct cred *new_cred,
			       struct fs_struct *new_fs)
{
	struct user_namespace *user_ns;

	*new_nsp = nullptr;
	if (!(unshare_flags & CLONE_NEW_ANY))
		return 0;
	if (unshare_flags & CLONE_NEW_OTHER)
		return -EINVAL;
	user_ns = new_cred ? new_cred->user_ns : current_user_ns();
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	*new_nsp = create_new_namespaces(unshare_flags, get_current(), user_ns,
					 new_fs ? new_fs : get_current()->fs);
	if (IS_ERR(*new_nsp)) {
		int err = (int)PTR_ERR(*new_nsp);
		*new_nsp = nullptr;
		return err;
	}
	return 0;
}

// The initial set holds its own reference and is never freed.
void free_nsproxy(struct nsproxy *ns)
{
	if (ns->mnt_ns)
		put_mnt_ns(ns->mnt_ns);
	kfree(ns);
}

void nsproxy_cache_init(void) {}

} // extern "C"
