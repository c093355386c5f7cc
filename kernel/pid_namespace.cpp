// Pid namespaces: creation below a parent up to the deepest level, the pid record cache of
// each level, the end of a namespace when its init dies (every other task killed and
// reaped first), reboot requests from inside, the namespace-file operations "pid" and
// "pid_for_children", and the per-namespace memfd exec setting.
#define pr_fmt(fmt) "pid_namespace: " fmt
#include <orvex/pid_namespace.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/mutex.h>
#include <orvex/nsproxy.h>
#include <orvex/pid.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/sched/user.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/sysctl.h>
#include <orvex/user_namespace.h>
#include <orvex/wait_child.h>
#include <uapi/reboot.h>
#include <uapi/sched.h>
#include <uapi/signal.h>

extern "C" [[noreturn]] void do_exit(long code);

extern "C" {

struct pid_namespace init_pid_ns = {
	.idr = IDR_INIT(init_pid_ns.idr),
	.rcu = {},
	.pid_allocated = PIDNS_ADDING,
	.child_reaper = &init_task,
	.pid_cachep = nullptr,
	.level = 0,
	.parent = nullptr,
	.bacct = nullptr,
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.reboot = 0,
	.ns = { nullptr, &pidns_operations, PROC_PID_INIT_INO, REFCOUNT_INIT(2) },
	.memfd_noexec_scope = 0,
};

} // extern "C"

namespace {

struct kmem_cache *pid_ns_cachep;

// The pid record caches of levels 1 and deeper, made on first use and kept.
DEFINE_MUTEX(pid_caches_mutex);
struct kmem_cache *pid_cache[MAX_PID_NS_LEVEL];
char pid_cache_names[MAX_PID_NS_LEVEL][8];

struct kmem_cache *create_pid_cachep(unsigned int level)
{
	struct kmem_cache **pkc = &pid_cache[level - 1];
	struct kmem_cache *kc = READ_ONCE(*pkc);

	if (kc)
		return kc;
	mutex_guard guard(&pid_caches_mutex);
	if (*pkc)
		return *pkc;
	char *name = pid_cache_names[level - 1];
	snprintf(name, sizeof(pid_cache_names[0]), "pid_%u", level + 1);
	unsigned int size = (unsigned int)(sizeof(struct pid) + level * sizeof(struct upid));
	kc = kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT, nullptr);
	WRITE_ONCE(*pkc, kc);
	return kc;
}

struct pid_namespace *create_pid_namespace(struct user_namespace *user_ns, struct pid_namespace *parent)
{
	unsigned int level = parent->level + 1;
	struct ucounts *ucounts;
	struct pid_namespace *ns;
	int err;

	if (!in_userns(parent->user_ns, user_ns))
		return (struct pid_namespace *)ERR_PTR(-EINVAL);
	if (level > MAX_PID_NS_LEVEL)
		return (struct pid_namespace *)ERR_PTR(-ENOSPC);
	ucounts = inc_ucount(user_ns, current_cred()->euid, UCOUNT_PID_NAMESPACES);
	if (!ucounts)
		return (struct pid_namespace *)ERR_PTR(-ENOSPC);

	err = -ENOMEM;
	ns = (struct pid_namespace *)kmem_cache_zalloc(pid_ns_cachep, GFP_KERNEL);
	if (!ns)
		goto out_dec;
	idr_init(&ns->idr);
	ns->pid_cachep = create_pid_cachep(level);
	if (!ns->pid_cachep)
		goto out_free_idr;
	err = proc_alloc_inum(&ns->ns.inum);
	if (err)
		goto out_free_idr;
	ns->ns.ops = &pidns_operations;
	refcount_set(&ns->ns.count, 1);
	ns->level = level;
	ns->parent = get_pid_ns(parent);
	ns->user_ns = get_user_ns(user_ns);
	ns->ucounts = ucounts;
	ns->pid_allocated = PIDNS_ADDING;
	ns->memfd_noexec_scope = pidns_memfd_noexec_scope(parent);
	return ns;

out_free_idr:
	idr_destroy(&ns->idr);
	kmem_cache_free(pid_ns_cachep, ns);
out_dec:
	dec_ucount(ucounts, UCOUNT_PID_NAMESPACES);
	return (struct pid_namespace *)ERR_PTR(err);
}

void delayed_free_pidns(struct rcu_head *p)
{
	struct pid_namespace *ns = container_of(p, struct pid_namespace, rcu);

	dec_ucount(ns->ucounts, UCOUNT_PID_NAMESPACES);
	put_user_ns(ns->user_ns);
	kmem_cache_free(pid_ns_cachep, ns);
}

void destroy_pid_namespace(struct pid_namespace *ns)
{
	proc_free_inum(ns->ns.inum);
	idr_destroy(&ns->idr);
	call_rcu(&ns->rcu, delayed_free_pidns);
}

} // namespace

extern "C" {

struct pid_namespace *get_pid_ns(struct pid_namespace *ns)
{
	if (ns && ns != &init_pid_ns)
		refcount_inc(&ns->ns.count);
	return ns;
}

void put_pid_ns(struct pid_namespace *ns)
{
	// Each namespace holds its parent: freeing one may free the chain above it.
	while (ns && ns != &init_pid_ns) {
		struct pid_namespace *parent = ns->parent;
		if (!refcount_dec_and_test(&ns->ns.count))
			break;
		destroy_pid_namespace(ns);
		ns = parent;
	}
}

struct pid_namespace *copy_pid_ns(u64 flags, struct user_namespace *user_ns,
				  struct pid_namespace *old_ns)
{
	if (!(flags & CLONE_NEW_PID))
		return get_pid_ns(old_ns);
	if (task_active_pid_ns(get_current()) != old_ns)
		return (struct pid_namespace *)ERR_PTR(-EINVAL);
	return create_pid_namespace(user_ns, old_ns);
}

void zap_pid_ns_processes(struct pid_namespace *pid_ns)
{
	struct task_struct *me = get_current();
	// A leader's own pid stays while another thread of its group is the reaper.
	unsigned int init_pids = thread_group_leader(me) ? 1 : 2;

	disable_pid_allocation(pid_ns);

	// Children of the init reap themselves from now on.
	spin_lock_irq(&me->sighand->siglock);
	me->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_IGN;
	spin_unlock_irq(&me->sighand->siglock);

	read_lock(&tasklist_lock);
	{
		rcu_read_guard rcu;
		int nr = 2;
		for (struct pid *pid = find_ge_pid(nr, pid_ns); pid; pid = find_ge_pid(nr, pid_ns)) {
			struct task_struct *task = pid_task(pid, PIDTYPE_PID);
			if (task && !__fatal_signal_pending(task))
				group_send_sig_info(SIGKILL, SEND_SIG_PRIV, task, PIDTYPE_TGID);
			nr = pid_nr_ns(pid, pid_ns) + 1;
		}
	}
	read_unlock(&tasklist_lock);

	long rc;
	do {
		clear_tsk_thread_flag(me, TIF_SIGPENDING);
		clear_tsk_thread_flag(me, TIF_NOTIFY_SIGNAL);
		rc = kernel_wait4(-1, nullptr, __WALL, nullptr);
	} while (rc != -ECHILD);

	// Tasks of the namespace whose parents are outside it may still wait to be reaped.
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (READ_ONCE(pid_ns->pid_allocated) == init_pids)
			break;
		clear_tsk_thread_flag(me, TIF_SIGPENDING);
		schedule();
	}
	__set_current_state(TASK_RUNNING);

	if (pid_ns->reboot)
		me->signal->group_exit_code = pid_ns->reboot;
}

int reboot_pid_ns(struct pid_namespace *pid_ns, int cmd)
{
	if (pid_ns == &init_pid_ns)
		return 0;
	switch ((unsigned int)cmd) {
	case REBOOT_CMD_RESTART2:
	case REBOOT_CMD_RESTART:
		pid_ns->reboot = SIGHUP;
		break;
	case REBOOT_CMD_POWER_OFF:
	case REBOOT_CMD_HALT:
		pid_ns->reboot = SIGINT_NR;
		break;
	default:
		return -EINVAL;
	}
	read_lock(&tasklist_lock);
	group_send_sig_info(SIGKILL, SEND_SIG_PRIV, pid_ns->child_reaper, PIDTYPE_TGID);
	read_unlock(&tasklist_lock);
	do_exit(0);
}

int pidns_memfd_noexec_scope(struct pid_namespace *ns)
{
	int scope = 0;
	for (; ns; ns = ns->parent)
		scope = max(scope, READ_ONCE(ns->memfd_noexec_scope));
	return scope;
}

} // extern "C"

namespace {

struct pid_namespace *to_pid_ns(struct ns_common *ns) { return container_of(ns, struct pid_namespace, ns); }

struct ns_common *pidns_get(struct task_struct *task)
{
	rcu_read_guard guard;
	struct pid_namespace *ns = task_active_pid_ns(task);
	return ns ? &get_pid_ns(ns)->ns : nullptr;
}

// A namespace without an init cannot be entered: nothing until the first fork into it.
struct ns_common *pidns_for_children_get(struct task_struct *task)
{
	struct pid_namespace *ns = nullptr;

	task_lock(task);
	if (task->nsproxy)
		ns = get_pid_ns(task->nsproxy->pid_ns_for_children);
	task_unlock(task);
	if (ns) {
		read_lock(&tasklist_lock);
		if (!ns->child_reaper) {
			put_pid_ns(ns);
			ns = nullptr;
		}
		read_unlock(&tasklist_lock);
	}
	return ns ? &ns->ns : nullptr;
}

void pidns_put(struct ns_common *ns) { put_pid_ns(to_pid_ns(ns)); }

// Only the caller's active namespace or one below it may be entered.
int pidns_install(struct nsset *nsset, struct ns_common *ns)
{
	struct nsproxy *nsproxy = nsset->nsproxy;
	struct pid_namespace *active = task_active_pid_ns(get_current());
	struct pid_namespace *ancestor, *new_ = to_pid_ns(ns);

	if (!ns_capable(new_->user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (new_->level < active->level)
		return -EINVAL;
	ancestor = new_;
	while (ancestor->level > active->level)
		ancestor = ancestor->parent;
	if (ancestor != active)
		return -EINVAL;
	put_pid_ns(nsproxy->pid_ns_for_children);
	nsproxy->pid_ns_for_children = get_pid_ns(new_);
	return 0;
}

struct ns_common *pidns_get_parent(struct ns_common *ns)
{
	struct pid_namespace *active = task_active_pid_ns(get_current());
	struct pid_namespace *pid_ns, *p;

	pid_ns = p = to_pid_ns(ns)->parent;
	for (;;) {
		if (!p)
			return (struct ns_common *)ERR_PTR(-EPERM);
		if (p == active)
			break;
		p = p->parent;
	}
	return &get_pid_ns(pid_ns)->ns;
}

struct user_namespace *pidns_owner(struct ns_common *ns) { return to_pid_ns(ns)->user_ns; }

} // namespace

extern "C" {

const struct proc_ns_operations pidns_operations = {
	.name = "pid",
	.real_ns_name = nullptr,
	.type = (int)CLONE_NEW_PID,
	.get = pidns_get,
	.put = pidns_put,
	.install = pidns_install,
	.owner = pidns_owner,
	.get_parent = pidns_get_parent,
};

const struct proc_ns_operations pidns_for_children_operations = {
	.name = "pid_for_children",
	.real_ns_name = "pid",
	.type = (int)CLONE_NEW_PID,
	.get = pidns_for_children_get,
	.put = pidns_put,
	.install = pidns_install,
	.owner = pidns_owner,
	.get_parent = pidns_get_parent,
};

int pid_mfd_noexec_dointvec_minmax(const struct ctl_table *table, int write, void *buffer,
				   size_t *lenp, loff_t *ppos)
{
	struct pid_namespace *ns = task_active_pid_ns(get_current());
	struct ctl_table table_copy;
	int err, scope, parent_scope;

	if (write && !ns_capable(ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	table_copy = *table;
	// A namespace may make the setting stricter than its parent's, never looser.
	parent_scope = ns->parent ? pidns_memfd_noexec_scope(ns->parent) : 0;
	scope = max(READ_ONCE(ns->memfd_noexec_scope), parent_scope);
	table_copy.data = &scope;
	table_copy.extra1 = &parent_scope;
	err = proc_dointvec_minmax(&table_copy, write, buffer, lenp, ppos);
	if (!err && write)
		WRITE_ONCE(ns->memfd_noexec_scope, scope);
	return err;
}

} // extern "C"

namespace {

constinit struct ctl_table pid_ns_ctl_table_vm[] = {
	{ "memfd_noexec", &init_pid_ns.memfd_noexec_scope, sizeof(int), 0644,
	  pid_mfd_noexec_dointvec_minmax, nullptr, SYSCTL_ZERO, SYSCTL_TWO },
};

} // namespace

extern "C" int __init pid_namespaces_init(void)
{
	pid_ns_cachep = kmem_cache_create("pid_namespace", sizeof(struct pid_namespace), 0,
					  SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	register_sysctl("vm", pid_ns_ctl_table_vm);
	return 0;
}

device_initcall(pid_namespaces_init);
