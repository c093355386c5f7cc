// Stubs standing in until namespaces are built: every task lives in the initial set, which
// a new task shares; a request for a new namespace is refused with -EINVAL until the
// namespaces exist. The initial pid namespace record is the one the pid allocator uses.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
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

int copy_namespaces(u64 flags, struct task_struct *tsk)
{
	if (flags & CLONE_NEW_ANY)
		return -EINVAL;
	get_nsproxy(tsk->nsproxy);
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

int unshare_nsproxy_namespaces(u64 unshare_flags, struct nsproxy **new_nsp, struct cred *,
			       struct fs_struct *)
{
	*new_nsp = nullptr;
	return unshare_flags & CLONE_NEW_ANY ? -EINVAL : 0;
}

// Only the initial set exists, and it holds its own reference.
void free_nsproxy(struct nsproxy *) {}
void nsproxy_cache_init(void) {}
void uts_ns_init(void) {}

} // extern "C"
