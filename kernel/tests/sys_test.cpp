// Process groups, sessions, nice values and the file-creation mask as a table of rules, each
// row run by a fresh child process of the test; then the resource limits and usage reports.
#include "testing/ktest/ktest.h"
#include "kernel/tests/identity_fixture.h"
#include "kernel/tests/ns_fixture.h"
#include "lib/tests/user_pages_fixture.h"
#include <orvex/capability.h>
#include <orvex/fdtable.h>
#include <orvex/file.h>
#include <orvex/fs_struct.h>
#include <orvex/jiffies.h>
#include <orvex/resource.h>
#include <orvex/signal.h>
#include <uapi/signal.h>

KTEST_SUITE(pgrp, KTEST_LATE);
KTEST_SUITE(rlimit, KTEST_LATE);

extern "C" {
long __do_sys_getpid(void);
long __do_sys_getpgrp(void);
long __do_sys_getpgid(pid_t pid);
long __do_sys_getsid(pid_t pid);
long __do_sys_setpgid(pid_t pid, pid_t pgid);
long __do_sys_setsid(void);
long __do_sys_setpriority(int which, int who, int niceval);
long __do_sys_getpriority(int which, int who);
long __do_sys_umask(int mask);
long __do_sys_getrlimit(unsigned int resource, struct rlimit *rlim);
long __do_sys_setrlimit(unsigned int resource, struct rlimit *rlim);
long __do_sys_prlimit64(pid_t pid, unsigned int resource, const struct rlimit *new_rlim,
			struct rlimit *old_rlim);
long __do_sys_getrusage(int who, struct rusage *ru);
long __do_sys_times(struct tms *tbuf);
}

using namespace identity;

namespace {

int start_session(ns_child *) { return __do_sys_setsid() > 0 ? 0 : 1; }

// Each row runs in its own child process and reports what it saw through the case.
struct pgrp_row {
	const char *what;
	long (*run)(struct ktest *t);
	long expect;
};

struct ktest *row_test;
const pgrp_row *row_now;

int run_pgrp_row(void *)
{
	long ret = row_now->run(row_test);
	if (ret != row_now->expect)
		ktest_fail(row_test, __FILE__, __LINE__, "%s: %ld, expected %ld", row_now->what, ret,
			   row_now->expect);
	return 0;
}

long make_group_leader(struct ktest *t)
{
	long ret = __do_sys_setpgid(0, 0);
	KTEST_EXPECT_EQ(t, __do_sys_getpgrp(), __do_sys_getpid());
	KTEST_EXPECT_EQ(t, __do_sys_getpgid(0), __do_sys_getpid());
	return ret;
}

// A child made its own session: its group belongs there, not to the caller's.
long join_group_of_other_session(struct ktest *t)
{
	ns_child other;
	other.setup = start_session;
	KTEST_EXPECT_TRUE(t, other.start() > 0);
	KTEST_EXPECT_EQ(t, __do_sys_getsid(other.pid), (long)other.pid);
	long ret = __do_sys_setpgid(0, other.pid);
	KTEST_EXPECT_TRUE(t, __do_sys_getpgrp() != other.pid);
	other.finish();
	return ret;
}

// A child that has run a program of its own (the flag cleared as exec clears it).
long move_child_after_exec(struct ktest *t)
{
	ns_child child;
	KTEST_EXPECT_TRUE(t, child.start() > 0);
	KTEST_EXPECT_EQ(t, __do_sys_setpgid(child.pid, child.pid), 0L); // before: allowed
	child.task->flags &= ~PF_FORKNOEXEC;
	long ret = __do_sys_setpgid(child.pid, 0);
	child.finish();
	return ret;
}

long setsid_by_group_leader(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, __do_sys_setpgid(0, 0), 0L);
	return __do_sys_setsid();
}

long setsid_by_other(struct ktest *t)
{
	pid_t me = (pid_t)__do_sys_getpid();
	long ret = __do_sys_setsid();
	KTEST_EXPECT_EQ(t, __do_sys_getsid(0), (long)me);
	KTEST_EXPECT_EQ(t, __do_sys_getpgrp(), (long)me);
	KTEST_EXPECT_TRUE(t, get_current()->signal->leader != 0);
	KTEST_EXPECT_TRUE(t, get_current()->signal->tty == nullptr);
	// A session leader keeps its group.
	KTEST_EXPECT_EQ(t, __do_sys_setpgid(0, 0), (long)-EPERM);
	return ret == me ? 0 : ret;
}

long nice_clamped(struct ktest *t)
{
	long ret = __do_sys_setpriority(0, 0, 100);
	KTEST_EXPECT_EQ(t, get_current()->static_prio, 120 + 19);
	KTEST_EXPECT_EQ(t, __do_sys_getpriority(0, 0), 1L);
	// Lowering it again needs the nice capability or limit: root has it.
	KTEST_EXPECT_EQ(t, __do_sys_setpriority(1, 0, -100), 0L);
	KTEST_EXPECT_EQ(t, __do_sys_getpriority(1, 0), 40L);
	return ret;
}

long user_without_tasks(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, __do_sys_getpriority(2, 4242), (long)-ESRCH);
	KTEST_EXPECT_EQ(t, __do_sys_setpriority(3, 0, 0), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_getpgid(0x3ffffff), (long)-ESRCH);
	return __do_sys_setpriority(2, 4242, 0);
}

long umask_swaps(struct ktest *t)
{
	__do_sys_umask(022);
	long old = __do_sys_umask(07777);
	KTEST_EXPECT_EQ(t, get_current()->fs->umask, 0777);
	KTEST_EXPECT_EQ(t, __do_sys_umask(0), 0777L);
	return old;
}

const pgrp_row pgrp_rows[] = {
	{ "setpgid(0, 0)", make_group_leader, 0 },
	{ "into another session's group", join_group_of_other_session, -EPERM },
	{ "child that executed", move_child_after_exec, -EACCES },
	{ "setsid by a group leader", setsid_by_group_leader, -EPERM },
	{ "setsid by another process", setsid_by_other, 0 },
	{ "setpriority(0, 0, 100)", nice_clamped, 0 },
	{ "a user with no tasks", user_without_tasks, -ESRCH },
	{ "umask(07777)", umask_swaps, 022 },
};

} // namespace

KTEST(pgrp, rules)
{
	row_test = t;
	for (const auto &r : pgrp_rows) {
		row_now = &r;
		KTEST_EXPECT_EQ(t, in_child(run_pgrp_row), 0);
	}
}

// ---- Limits and usage ----

namespace {

struct ktest *lim_test;

int limit_rules(void *)
{
	struct ktest *t = lim_test;
	struct task_struct *me = get_current();
	struct rlimit r = { 10, 5 };

	KTEST_EXPECT_EQ(t, do_prlimit(me, RLIMIT_CORE, &r, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, do_prlimit(me, RLIM_NLIMITS, nullptr, &r), -EINVAL);
	r = { 100, 200 };
	KTEST_EXPECT_EQ(t, do_prlimit(me, RLIMIT_CORE, &r, nullptr), 0);
	// Above the open-file maximum even with every capability.
	r = { 64, (unsigned long)sysctl_nr_open + 1 };
	KTEST_EXPECT_EQ(t, do_prlimit(me, RLIMIT_NOFILE, &r, nullptr), -EPERM);

	KTEST_EXPECT_EQ(t, become(1000, 1000, 1000, 0), 0);
	r = { 100, 300 };
	KTEST_EXPECT_EQ(t, do_prlimit(me, RLIMIT_CORE, &r, nullptr), -EPERM);
	r = { 50, 150 };
	KTEST_EXPECT_EQ(t, do_prlimit(me, RLIMIT_CORE, &r, nullptr), 0);
	struct rlimit old;
	KTEST_EXPECT_EQ(t, do_prlimit(me, RLIMIT_CORE, nullptr, &old), 0);
	KTEST_EXPECT_TRUE(t, old.rlim_cur == 50 && old.rlim_max == 150);
	return 0;
}

int prlimit_other(void *arg)
{
	struct ktest *t = lim_test;
	auto *root_child = static_cast<ns_child *>(arg);
	stay_on_this_cpu();
	user_test_pages up;
	KTEST_EXPECT_TRUE(t, up.create(1, ~0U));
	auto *u = (struct rlimit *)up.uaddr(0);
	auto *k = (struct rlimit *)up.kaddr(0);

	KTEST_EXPECT_EQ(t, become(1000, 1000, 1000, 0), 0);
	KTEST_EXPECT_EQ(t, __do_sys_prlimit64(root_child->pid, RLIMIT_NOFILE, nullptr, u), (long)-EPERM);
	KTEST_EXPECT_EQ(t, __do_sys_prlimit64(0, RLIMIT_NOFILE, nullptr, u), 0L);
	KTEST_EXPECT_EQ(t, k->rlim_cur, get_current()->signal->rlim[RLIMIT_NOFILE].rlim_cur);
	KTEST_EXPECT_EQ(t, __do_sys_prlimit64(0x3ffffff, RLIMIT_NOFILE, nullptr, u), (long)-ESRCH);
	// With the resource capability another user's limits are reachable.
	KTEST_EXPECT_EQ(t, become(1000, 1000, 1000, 1ULL << CAP_SYS_RESOURCE), 0);
	k[1] = { 77, 77 };
	KTEST_EXPECT_EQ(t, __do_sys_prlimit64(root_child->pid, RLIMIT_CORE, u + 1, u), 0L);
	KTEST_EXPECT_EQ(t, root_child->task->signal->rlim[RLIMIT_CORE].rlim_cur, 77UL);
	return 0;
}

int file_limit(void *)
{
	struct ktest *t = lim_test;
	struct rlimit r = { 64, 64 };
	int fds[64], n = 0, fd;

	KTEST_EXPECT_EQ(t, do_prlimit(get_current(), RLIMIT_NOFILE, &r, nullptr), 0);
	while ((fd = get_unused_fd_flags(0)) >= 0 && n < 64)
		fds[n++] = fd;
	// Every number below the limit is in use when the next open is refused.
	KTEST_EXPECT_EQ(t, fd, -EMFILE);
	KTEST_EXPECT_TRUE(t, n <= 64);
	for (int i = 0; i < n; i++)
		KTEST_EXPECT_TRUE(t, fds[i] < 64);
	for (int i = 0; i < n; i++)
		put_unused_fd((unsigned int)fds[i]);
	return 0;
}

} // namespace

KTEST(rlimit, change_rules)
{
	lim_test = t;
	KTEST_EXPECT_EQ(t, in_child(limit_rules), 0);
}

KTEST(rlimit, prlimit_of_another_process)
{
	lim_test = t;
	ns_child root_child;
	KTEST_ASSERT_TRUE(t, root_child.start() > 0);
	KTEST_EXPECT_EQ(t, in_child(prlimit_other, &root_child), 0);
	root_child.finish();
}

KTEST(rlimit, open_file_limit)
{
	lim_test = t;
	KTEST_EXPECT_EQ(t, in_child(file_limit), 0);
}

KTEST(rlimit, calls_copy_through_user_memory)
{
	user_test_pages up;
	KTEST_ASSERT_TRUE(t, up.create(2, 1));
	auto *u = (struct rlimit *)up.uaddr(0);
	auto *k = (struct rlimit *)up.kaddr(0);

	KTEST_EXPECT_EQ(t, __do_sys_getrlimit(RLIMIT_NOFILE, u), 0L);
	KTEST_EXPECT_TRUE(t, k->rlim_cur == rlimit(RLIMIT_NOFILE) && k->rlim_max == rlimit_max(RLIMIT_NOFILE));
	KTEST_EXPECT_EQ(t, __do_sys_getrlimit(16, u), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_getrlimit(RLIMIT_NOFILE, (struct rlimit *)up.uaddr(PAGE_SIZE)), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, __do_sys_setrlimit(RLIMIT_CORE, (struct rlimit *)up.uaddr(PAGE_SIZE)), (long)-EFAULT);

	// Usage: who is the process, its children or the thread; both together is the kernel's.
	auto *ru = (struct rusage *)up.uaddr(0);
	KTEST_EXPECT_EQ(t, __do_sys_getrusage(RUSAGE_BOTH, ru), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_getrusage(2, ru), (long)-EINVAL);
	static const int whos[] = { RUSAGE_SELF, RUSAGE_CHILDREN, RUSAGE_THREAD };
	for (int who : whos)
		KTEST_EXPECT_EQ(t, __do_sys_getrusage(who, ru), 0L);
	KTEST_EXPECT_EQ(t, __do_sys_getrusage(RUSAGE_SELF, (struct rusage *)up.uaddr(PAGE_SIZE)), (long)-EFAULT);

	// times(NULL) reads nothing and answers the tick count.
	long before = (long)jiffies_64_to_clock_t(get_jiffies_64());
	long ticks = __do_sys_times(nullptr);
	long after = (long)jiffies_64_to_clock_t(get_jiffies_64());
	KTEST_EXPECT_TRUE(t, before <= ticks && ticks <= after);
	memset(up.kaddr(0), 0xff, sizeof(struct tms));
	KTEST_EXPECT_TRUE(t, __do_sys_times((struct tms *)up.uaddr(0)) >= after);
	KTEST_EXPECT_TRUE(t, ((struct tms *)up.kaddr(0))->tms_cutime >= 0);
	KTEST_EXPECT_EQ(t, __do_sys_times((struct tms *)up.uaddr(PAGE_SIZE)), (long)-EFAULT);
}

KTEST(rlimit, usage_of_reaped_children)
{
	struct rusage before, r;
	getrusage(get_current(), RUSAGE_CHILDREN, &before);
	// A child that switches away a few times before it ends.
	KTEST_EXPECT_EQ(t, in_child([](void *) {
				for (int i = 0; i < 3; i++)
					schedule_timeout_uninterruptible(1);
				return 0;
			}),
			0);
	getrusage(get_current(), RUSAGE_CHILDREN, &r);
	KTEST_EXPECT_TRUE(t, r.ru_nvcsw >= before.ru_nvcsw + 3);
	getrusage(get_current(), RUSAGE_BOTH, &r);
	KTEST_EXPECT_TRUE(t, r.ru_nvcsw >= before.ru_nvcsw + 3);
	KTEST_EXPECT_STREQ(t, rlimit_names[RLIMIT_CPU], "Max cpu time");
	KTEST_EXPECT_STREQ(t, rlimit_names[RLIMIT_REALTIME_TIMEOUT], "Max realtime timeout");
}
