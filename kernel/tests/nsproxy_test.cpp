// Namespace sets and pid namespaces, on child processes of the test: setns through an nsfs
// file and through a pidfd (all requested kinds or none), the refused combinations, sharing
// at fork and the bundles given back; then nested pid numbering, the init of a namespace as
// reaper and its end, reboot from inside, entering pid namespaces and the memfd setting.
#include "testing/ktest/ktest.h"
#include "kernel/tests/pidfd_fixture.h"
#include "kernel/tests/ns_fixture.h"
#include "lib/tests/user_pages_fixture.h"
#include <orvex/fdtable.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/nsproxy.h>
#include <orvex/pid_namespace.h>
#include <orvex/proc_ns.h>
#include <orvex/sysctl.h>
#include <orvex/utsname.h>
#include <uapi/reboot.h>
#include "fs/pidfs.h"

KTEST_SUITE(nsproxy, KTEST_LATE);

using pidfd_fixture::install_pidfd;
KTEST_SUITE(pid_ns, KTEST_LATE);

extern "C" {
long __do_sys_setns(int fd, int flags);
long __do_sys_getpid(void);
long __do_sys_sethostname(char *name, int len);
long __do_sys_reboot(int magic1, int magic2, unsigned int cmd, void *arg);
int close_fd(unsigned int fd);
}

namespace {

int fail_type;	// the kind whose entry fails, 0: none
int fail_err;


int own_uts_named(ns_child *c)
{
	if (__do_sys_unshare(CLONE_NEW_UTS))
		return 1;
	const char *name = (const char *)c->arg;
	struct new_utsname *u = utsname();
	strscpy(u->nodename, name, sizeof(u->nodename));
	return 0;
}

struct uts_target {
	ns_child *target;
	struct ktest *t;
};

int enter_by_nsfs(void *arg)
{
	auto *x = static_cast<uts_target *>(arg);
	struct ktest *t = x->t;
	struct uts_namespace *theirs = x->target->task->nsproxy->uts_ns;

	int fd = open_namespace(utsns_operations.get(x->target->task));
	KTEST_EXPECT_TRUE(t, fd >= 0);
	KTEST_EXPECT_EQ(t, __do_sys_setns(fd, (int)CLONE_NEW_NET), (long)-EINVAL);
	KTEST_EXPECT_TRUE(t, get_current()->nsproxy->uts_ns != theirs);
	KTEST_EXPECT_EQ(t, __do_sys_setns(fd, 0), 0L);
	KTEST_EXPECT_TRUE(t, get_current()->nsproxy->uts_ns == theirs);
	KTEST_EXPECT_STREQ(t, utsname()->nodename, "target");
	close_fd((unsigned int)fd);
	return 0;
}

int enter_by_pidfd(void *arg)
{
	auto *x = static_cast<uts_target *>(arg);
	struct ktest *t = x->t;
	struct task_struct *me = get_current();
	struct nsproxy *mine = me->nsproxy;
	struct uts_namespace *theirs = x->target->task->nsproxy->uts_ns;

	int fd = install_pidfd(x->target->task->thread_pid, 0);
	KTEST_EXPECT_TRUE(t, fd >= 0);
	KTEST_EXPECT_EQ(t, __do_sys_setns(fd, 0), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_setns(fd, 0x100), (long)-EINVAL);

	// The network entry fails after the UTS entry went through: nothing changes.
	fail_type = (int)CLONE_NEW_NET;
	fail_err = -EPERM;
	KTEST_EXPECT_EQ(t, __do_sys_setns(fd, (int)(CLONE_NEW_UTS | CLONE_NEW_NET)), (long)-EPERM);
	fail_type = 0;
	KTEST_EXPECT_TRUE(t, me->nsproxy == mine);
	KTEST_EXPECT_TRUE(t, me->nsproxy->uts_ns != theirs);

	KTEST_EXPECT_EQ(t, __do_sys_setns(fd, (int)(CLONE_NEW_UTS | CLONE_NEW_NET)), 0L);
	KTEST_EXPECT_TRUE(t, me->nsproxy->uts_ns == theirs);
	KTEST_EXPECT_TRUE(t, me->nsproxy->net_ns == x->target->task->nsproxy->net_ns);
	close_fd((unsigned int)fd);

	// Neither kind of file: refused.
	struct file *f = filp_open("/ktest_setns", O_CREAT | O_RDWR, 0600);
	KTEST_EXPECT_FALSE(t, IS_ERR(f));
	if (!IS_ERR(f)) {
		int rfd = get_unused_fd_flags(0);
		fd_install((unsigned int)rfd, f);
		KTEST_EXPECT_EQ(t, __do_sys_setns(rfd, 0), (long)-EINVAL);
		KTEST_EXPECT_EQ(t, __do_sys_setns(rfd, (int)CLONE_NEW_UTS), (long)-EINVAL);
		close_fd((unsigned int)rfd);
	}
	KTEST_EXPECT_EQ(t, __do_sys_setns(1000, 0), (long)-EBADF);
	return 0;
}

} // namespace

extern "C" int setns_install_fail_injected(int type)
{
	return type == fail_type ? fail_err : 0;
}

KTEST(nsproxy, setns_by_file_and_pidfd)
{
	long bundles = atomic_long_read(&nr_nsproxy);
	ns_child target;
	target.setup = own_uts_named;
	target.arg = (void *)"target";
	KTEST_ASSERT_TRUE(t, target.start() > 0);
	KTEST_ASSERT_EQ(t, target.setup_ret, 0);

	uts_target x = { &target, t };
	KTEST_EXPECT_EQ(t, in_child(enter_by_nsfs, &x), 0);
	KTEST_EXPECT_EQ(t, in_child(enter_by_pidfd, &x), 0);
	KTEST_EXPECT_EQ(t, target.finish(), 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&nr_nsproxy), bundles);
}

KTEST(nsproxy, fork_shares_or_refuses)
{
	long bundles = atomic_long_read(&nr_nsproxy);
	struct nsproxy *mine = get_current()->nsproxy;

	ns_child plain;
	KTEST_ASSERT_TRUE(t, plain.start() > 0);
	KTEST_EXPECT_TRUE(t, plain.task->nsproxy == mine);
	KTEST_EXPECT_EQ(t, atomic_long_read(&nr_nsproxy), bundles);
	plain.finish();

	static const struct {
		u64 flags;
		long ret;
	} rows[] = {
		{ CLONE_NEW_IPC | CLONE_SHARE_SEMUNDO, -EINVAL },
		{ CLONE_NEW_NET, -EINVAL }, // only the initial network namespace so far
		{ CLONE_NEW_CGROUP, -EINVAL },
	};
	for (const auto &r : rows) {
		ns_child c;
		c.flags = r.flags;
		pid_t pid = c.start();
		if (pid != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "clone(%#llx): %d, expected %ld",
				   (unsigned long long)r.flags, pid, r.ret);
		if (pid > 0)
			c.finish();
	}

	ns_child own;
	own.flags = CLONE_NEW_UTS;
	KTEST_ASSERT_TRUE(t, own.start() > 0);
	KTEST_EXPECT_TRUE(t, own.task->nsproxy != mine);
	KTEST_EXPECT_TRUE(t, own.task->nsproxy->uts_ns != mine->uts_ns);
	KTEST_EXPECT_TRUE(t, own.task->nsproxy->pid_ns_for_children == mine->pid_ns_for_children);
	KTEST_EXPECT_EQ(t, atomic_long_read(&nr_nsproxy), bundles + 1);
	own.finish();
	KTEST_EXPECT_EQ(t, atomic_long_read(&nr_nsproxy), bundles);
}

// ---- Pid namespaces ----

namespace {

struct nest_state {
	struct ktest *t;
	unsigned int level; // of the namespace the running child is in
	long last_unshare;
};

nest_state nest;

// At each level: pid 1 of its namespace; one more namespace below, and its first child.
int nest_level(void *)
{
	struct ktest *t = nest.t;
	struct pid_namespace *ns = task_active_pid_ns(get_current());
	if (ns->level != nest.level || (nest.level && __do_sys_getpid() != 1))
		ktest_fail(t, __FILE__, __LINE__, "level %u: pid %ld in level %u", nest.level,
			   __do_sys_getpid(), ns->level);
	nest.last_unshare = __do_sys_unshare(CLONE_NEW_PID);
	if (nest.last_unshare)
		return 0;
	nest.level++;
	return in_child(nest_level);
}

int unshare_then_fork(void *)
{
	struct ktest *t = nest.t;
	KTEST_EXPECT_EQ(t, __do_sys_unshare(CLONE_NEW_PID), 0L);
	struct pid_namespace *children = get_current()->nsproxy->pid_ns_for_children;
	// No init yet: nothing to enter.
	KTEST_EXPECT_TRUE(t, pidns_for_children_operations.get(get_current()) == nullptr);
	// A second unshare before a fork is refused: the caller is not in the namespace.
	KTEST_EXPECT_EQ(t, __do_sys_unshare(CLONE_NEW_PID), (long)-EINVAL);

	ns_child init;
	pid_t outside = init.start();
	KTEST_EXPECT_TRUE(t, outside > 1);
	KTEST_EXPECT_EQ(t, pid_nr_ns(init.task->thread_pid, children), 1);
	KTEST_EXPECT_EQ(t, pid_nr_ns(init.task->thread_pid, task_active_pid_ns(get_current())), outside);
	KTEST_EXPECT_TRUE(t, children->child_reaper == init.task);
	struct ns_common *ns = pidns_for_children_operations.get(get_current());
	KTEST_EXPECT_TRUE(t, ns == &children->ns);
	if (ns)
		ns->ops->put(ns);
	KTEST_EXPECT_EQ(t, init.finish(), 0);
	// The init is gone: no more pids in that namespace.
	ns_child late;
	KTEST_EXPECT_EQ(t, late.start(), -ENOMEM);
	return 0;
}

// The init of a new namespace with children of its own, one of them an orphan by now.
struct ns_family {
	ns_child init;
	ns_child kid;
	ns_child middle;
	ns_child *orphan = nullptr;
};
constinit ns_family fam;

int orphan_maker(ns_child *c)
{
	static ns_child grandchild;
	grandchild = ns_child();
	c->arg = &grandchild;
	return grandchild.start() > 0 ? 3 : 1;
}

int family_init(ns_child *)
{
	if (fam.kid.start() <= 0)
		return 1;
	fam.middle.setup = orphan_maker;
	if (fam.middle.start() <= 0)
		return 1;
	int status = 0;
	if (kernel_wait4(fam.middle.pid, &status, __WALL, nullptr) != fam.middle.pid)
		return 1;
	put_task_struct(fam.middle.task);
	fam.orphan = static_cast<ns_child *>(fam.middle.arg);
	return 0;
}

int reboot_init(ns_child *c)
{
	complete(&c->ready);
	__do_sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2, (unsigned int)(unsigned long)c->arg, nullptr);
	return 1; // not reached
}

void wait_released(struct task_struct *p)
{
	while (refcount_read(&p->rcu_users) != 0)
		schedule_timeout_uninterruptible(1);
}

struct ktest *pns_t;

int sibling_and_parent(ns_child *c)
{
	struct ktest *t = pns_t;
	auto *sibling = static_cast<struct pid_namespace *>(c->arg);
	int fd = open_namespace(&get_pid_ns(sibling)->ns);
	KTEST_EXPECT_TRUE(t, fd >= 0);
	KTEST_EXPECT_EQ(t, __do_sys_setns(fd, (int)CLONE_NEW_PID), (long)-EINVAL);
	close_fd((unsigned int)fd);
	fd = open_namespace(&get_pid_ns(&init_pid_ns)->ns);
	KTEST_EXPECT_TRUE(t, fd >= 0);
	KTEST_EXPECT_EQ(t, __do_sys_setns(fd, (int)CLONE_NEW_PID), (long)-EINVAL);
	close_fd((unsigned int)fd);
	// Its own namespace may be entered again.
	fd = open_namespace(pidns_operations.get(get_current()));
	KTEST_EXPECT_EQ(t, __do_sys_setns(fd, (int)CLONE_NEW_PID), 0L);
	close_fd((unsigned int)fd);
	return 0;
}

int enter_child_namespace(void *arg)
{
	struct ktest *t = pns_t;
	auto *ns = static_cast<struct pid_namespace *>(arg);
	int fd = open_namespace(&get_pid_ns(ns)->ns);
	KTEST_EXPECT_EQ(t, __do_sys_setns(fd, (int)CLONE_NEW_PID), 0L);
	close_fd((unsigned int)fd);
	KTEST_EXPECT_TRUE(t, get_current()->nsproxy->pid_ns_for_children == ns);
	// Its own pids stay; its next child is numbered in the namespace entered.
	KTEST_EXPECT_TRUE(t, task_active_pid_ns(get_current()) != ns);
	ns_child c;
	KTEST_EXPECT_TRUE(t, c.start() > 0);
	KTEST_EXPECT_TRUE(t, task_active_pid_ns(c.task) == ns);
	c.finish();
	return 0;
}

int memfd_write(const char *text, int *shown)
{
	struct ctl_table entry = { "memfd_noexec", &init_pid_ns.memfd_noexec_scope, sizeof(int), 0644,
				   pid_mfd_noexec_dointvec_minmax, nullptr, SYSCTL_ZERO, SYSCTL_TWO };
	char buf[16];
	strscpy(buf, text, sizeof(buf));
	size_t len = strlen(buf);
	loff_t pos = 0;
	int err = pid_mfd_noexec_dointvec_minmax(&entry, 1, buf, &len, &pos);
	char out[16] = {};
	len = sizeof(out);
	pos = 0;
	pid_mfd_noexec_dointvec_minmax(&entry, 0, out, &len, &pos);
	*shown = out[0] - '0';
	return err;
}

int memfd_inner(void *)
{
	struct ktest *t = pns_t;
	int shown = -1;
	KTEST_EXPECT_EQ(t, memfd_write("0", &shown), -EINVAL);
	KTEST_EXPECT_EQ(t, shown, 1);
	KTEST_EXPECT_EQ(t, memfd_write("2", &shown), 0);
	KTEST_EXPECT_EQ(t, shown, 2);
	return 0;
}

int memfd_outer(void *)
{
	struct ktest *t = pns_t;
	int shown = -1;
	KTEST_EXPECT_EQ(t, memfd_write("1", &shown), 0);
	KTEST_EXPECT_EQ(t, shown, 1);
	KTEST_EXPECT_EQ(t, task_active_pid_ns(get_current())->memfd_noexec_scope, 1);
	KTEST_EXPECT_EQ(t, in_child(memfd_inner, nullptr, CLONE_NEW_PID), 0);
	return 0;
}

} // namespace

KTEST(pid_ns, nesting_limit)
{
	nest = { t, 0, 0 };
	KTEST_EXPECT_EQ(t, in_child(nest_level), 0);
	KTEST_EXPECT_EQ(t, nest.level, MAX_PID_NS_LEVEL);
	KTEST_EXPECT_EQ(t, nest.last_unshare, (long)-ENOSPC);
}

KTEST(pid_ns, first_child_is_init)
{
	nest = { t, 0, 0 };
	KTEST_EXPECT_EQ(t, in_child(unshare_then_fork), 0);
}

KTEST(pid_ns, init_reaps_and_ends_the_namespace)
{
	fam = ns_family();
	fam.init.flags = CLONE_NEW_PID;
	fam.init.setup = family_init;
	KTEST_ASSERT_TRUE(t, fam.init.start() > 0);
	KTEST_ASSERT_EQ(t, fam.init.setup_ret, 0);
	struct task_struct *kid = get_task_struct(fam.kid.task);
	struct task_struct *orphan = get_task_struct(fam.orphan->task);
	// The orphan went to the namespace's init.
	KTEST_EXPECT_TRUE(t, orphan->real_parent == fam.init.task);
	put_task_struct(fam.kid.task);
	put_task_struct(fam.orphan->task);

	// Killing the init ends every task of the namespace, reaped before the init is.
	KTEST_EXPECT_EQ(t, kill_pid_info(SIGKILL, SEND_SIG_PRIV, fam.init.task->thread_pid), 0);
	int status = 0;
	KTEST_EXPECT_EQ(t, kernel_wait4(fam.init.pid, &status, __WALL, nullptr), (long)fam.init.pid);
	KTEST_EXPECT_EQ(t, status & 0x7f, SIGKILL);
	KTEST_EXPECT_TRUE(t, kid->exit_state == EXIT_DEAD && orphan->exit_state == EXIT_DEAD);
	wait_released(kid);
	wait_released(orphan);
	put_task_struct(kid);
	put_task_struct(orphan);
	put_task_struct(fam.init.task);
}

KTEST(pid_ns, reboot_from_a_namespace_init)
{
	static const struct {
		unsigned int cmd;
		int sig;
	} rows[] = {
		{ REBOOT_CMD_RESTART, SIGHUP },
		{ REBOOT_CMD_RESTART2, SIGHUP },
		{ REBOOT_CMD_POWER_OFF, SIGINT_NR },
		{ REBOOT_CMD_HALT, SIGINT_NR },
	};
	for (const auto &r : rows) {
		ns_child init;
		init.flags = CLONE_NEW_PID;
		init.setup = reboot_init;
		init.arg = (void *)(unsigned long)r.cmd;
		KTEST_ASSERT_TRUE(t, init.start() > 0);
		int status = 0;
		KTEST_EXPECT_EQ(t, kernel_wait4(init.pid, &status, __WALL, nullptr), (long)init.pid);
		if ((status & 0x7f) != r.sig)
			ktest_fail(t, __FILE__, __LINE__, "reboot %#x: status %#x, expected signal %d", r.cmd,
				   status, r.sig);
		put_task_struct(init.task);
	}
	// Any other command is refused inside a namespace.
	ns_child init;
	init.flags = CLONE_NEW_PID;
	init.setup = [](ns_child *) -> int {
		return __do_sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2, REBOOT_CMD_CAD_ON, nullptr) == -EINVAL ? 5 : 1;
	};
	KTEST_ASSERT_TRUE(t, init.start() > 0);
	int status = 0;
	KTEST_EXPECT_EQ(t, kernel_wait4(init.pid, &status, __WALL, nullptr), (long)init.pid);
	KTEST_EXPECT_EQ(t, (status >> 8) & 0xff, 5);
	put_task_struct(init.task);
}

KTEST(pid_ns, entering_pid_namespaces)
{
	pns_t = t;
	ns_child other;
	other.flags = CLONE_NEW_PID;
	KTEST_ASSERT_TRUE(t, other.start() > 0);
	struct pid_namespace *sibling = task_active_pid_ns(other.task);

	ns_child inside;
	inside.flags = CLONE_NEW_PID;
	inside.setup = sibling_and_parent;
	inside.arg = sibling;
	KTEST_ASSERT_TRUE(t, inside.start() > 0);
	KTEST_EXPECT_EQ(t, inside.finish(), 0);

	// From the initial namespace a namespace below may be entered.
	KTEST_EXPECT_EQ(t, in_child(enter_child_namespace, sibling), 0);
	KTEST_EXPECT_EQ(t, other.finish(), 0);
}

KTEST(pid_ns, memfd_noexec_never_below_the_parent)
{
	pns_t = t;
	KTEST_EXPECT_EQ(t, in_child(memfd_outer, nullptr, CLONE_NEW_PID), 0);
	KTEST_EXPECT_EQ(t, init_pid_ns.memfd_noexec_scope, 0);
}
