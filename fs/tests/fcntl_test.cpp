// fcntl through the system-call table: file owners (process and group), F_SETSIG bounds,
// the F_SETFL rules, SIGIO through a pipe's notification list, and descriptor queries.
#include "plumbing_fixture.h"
#include <orvex/errno.h>
#include <orvex/rwlock.h>
#include <orvex/sched/task.h>

KTEST_SUITE(fcntl, KTEST_LATE);

using namespace plumbing;

namespace {

// The test thread leads a process group of its own for the scope (kernel threads are in
// the boot task's group, which has no number).
struct own_group {
	struct pid *old;
	own_group()
	{
		struct task_struct *me = get_current();
		write_lock_irq(&tasklist_lock);
		old = me->signal->pids[PIDTYPE_PGID];
		change_pid(me, PIDTYPE_PGID, me->thread_pid);
		write_unlock_irq(&tasklist_lock);
	}
	~own_group()
	{
		write_lock_irq(&tasklist_lock);
		change_pid(get_current(), PIDTYPE_PGID, old);
		write_unlock_irq(&tasklist_lock);
	}
};

} // namespace

// F_SETOWN with a negated group reads back negated, F_GETOWN_EX says F_OWNER_PGRP; a
// process owner reads back as itself; the most negative int and unknown pids are refused.
KTEST(fcntl, owners)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long fd = w.open("data", O_RDWR);
	KTEST_ASSERT_EQ(t, fd, 0L);
	own_group g;
	int pgrp = pid_vnr(task_pgrp(get_current()));
	int me = pid_vnr(get_current()->signal->pids[PIDTYPE_TGID]);
	KTEST_ASSERT_TRUE(t, pgrp > 0 && me > 0);

	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_GETOWN), 0L);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_SETOWN, (unsigned long)(long)-pgrp), 0L);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_GETOWN), (long)-pgrp);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_GETOWN_EX, w.buf()), 0L);
	auto *ex = (struct f_owner_ex *)w.kbuf();
	KTEST_EXPECT_EQ(t, ex->type, F_OWNER_PGRP);
	KTEST_EXPECT_EQ(t, ex->pid, pgrp);

	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_SETOWN, (unsigned long)(long)me), 0L);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_GETOWN), (long)me);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_GETOWN_EX, w.buf()), 0L);
	KTEST_EXPECT_EQ(t, ex->type, F_OWNER_PID);

	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_SETOWN, (unsigned long)(long)(-2147483647 - 1)), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_SETOWN, 4000000), (long)-ESRCH);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_GETOWN), (long)me);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_SETOWN, 0), 0L);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_GETOWN), 0L);

	*ex = { 3, me };
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_SETOWN_EX, w.buf()), (long)-EINVAL);
	*ex = { F_OWNER_TID, me };
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_SETOWN_EX, w.buf()), 0L);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_GETOWN_EX, w.buf()), 0L);
	KTEST_EXPECT_TRUE(t, ex->type == F_OWNER_TID && ex->pid == me);

	static const struct {
		unsigned long sig;
		long ret;
	} sigs[] = { { 65, -EINVAL }, { ~0UL, -EINVAL }, { 64, 0 }, { 0, 0 } };
	for (const auto &r : sigs) {
		long got = sys(NR_fcntl, 0, F_SETSIG, r.sig);
		if (got != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "F_SETSIG %lu gave %ld", r.sig, got);
		if (!r.ret && sys(NR_fcntl, 0, F_GETSIG) != (long)r.sig)
			ktest_fail(t, __FILE__, __LINE__, "F_GETSIG after %lu", r.sig);
	}
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, 17), (long)-EINVAL);
	sys(NR_close, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// F_SETFL changes only O_APPEND, O_NONBLOCK, O_DIRECT and O_NOATIME; clearing O_APPEND on
// an append-only file is refused; O_ASYNC needs a fasync operation.
KTEST(fcntl, setfl_rules)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long fd = w.open("data", O_RDWR);
	KTEST_ASSERT_EQ(t, fd, 0L);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_SETFL, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_TRUNC), 0L);
	long fl = sys(NR_fcntl, 0, F_GETFL);
	KTEST_EXPECT_EQ(t, fl & (long)(O_ACCMODE | O_CREAT | O_CLOEXEC | O_TRUNC), (long)O_RDWR);
	KTEST_EXPECT_TRUE(t, fl & O_NONBLOCK);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_SETFL, FASYNC), 0L);
	KTEST_EXPECT_FALSE(t, sys(NR_fcntl, 0, F_GETFL) & FASYNC);
	KTEST_EXPECT_FALSE(t, sys(NR_fcntl, 0, F_GETFL) & O_NONBLOCK);
	// O_DIRECT needs a file that takes direct I/O.
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_SETFL, O_DIRECT), (long)-EINVAL);
	sys(NR_close, 0);

	struct inode *inode = w.data->d_inode;
	inode->i_flags |= S_APPEND;
	fd = w.open("data", O_WRONLY | O_APPEND);
	KTEST_EXPECT_EQ(t, fd, 0L);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_SETFL, 0), (long)-EPERM);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_SETFL, O_APPEND | O_NONBLOCK), 0L);
	inode->i_flags &= ~S_APPEND;
	sys(NR_close, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// O_ASYNC on a pipe's read end with the caller as owner: a write queues SIGIO for it; the
// close removes the entry from the pipe's list.
KTEST(fcntl, sigio_through_pipe)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	signal_scope s;
	pipe_ends p;
	KTEST_ASSERT_EQ(t, make_pipe(w, p), 0);
	long me = pid_vnr(get_current()->signal->pids[PIDTYPE_TGID]);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)p.fd[0], F_SETOWN, (unsigned long)me), 0L);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)p.fd[0], F_SETFL, FASYNC), 0L);
	KTEST_EXPECT_TRUE(t, sys(NR_fcntl, (unsigned long)p.fd[0], F_GETFL) & FASYNC);
	struct pipe_inode_info *pipe = pipe_of(p.r);
	KTEST_EXPECT_TRUE(t, pipe->fasync_readers != nullptr && pipe->fasync_readers->fa_fd == p.fd[0]);
	KTEST_EXPECT_FALSE(t, signal_scope::take(get_current(), SIGIO));
	KTEST_EXPECT_EQ(t, kwrite(p.w, "x", 1), 1L);
	KTEST_EXPECT_TRUE(t, signal_scope::take(get_current(), SIGIO));
	// Turning it off empties the list again.
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)p.fd[0], F_SETFL, 0), 0L);
	KTEST_EXPECT_TRUE(t, pipe->fasync_readers == nullptr);
	KTEST_EXPECT_EQ(t, kwrite(p.w, "x", 1), 1L);
	KTEST_EXPECT_FALSE(t, signal_scope::take(get_current(), SIGIO));
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)p.fd[0], F_SETFL, FASYNC), 0L);
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}

// Descriptor flags and queries.
KTEST(fcntl, descriptors)
{
	world w;
	KTEST_ASSERT_TRUE(t, w.ok);
	long a = w.open("data", O_RDWR), b = w.open("data", O_RDWR);
	KTEST_ASSERT_TRUE(t, a == 0 && b == 1);
	long c = sys(NR_fcntl, 0, F_DUPFD_CLOEXEC, 5);
	KTEST_EXPECT_EQ(t, c, 5L);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 5, F_GETFD), (long)FD_CLOEXEC);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 5, F_SETFD, 0), 0L);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 5, F_GETFD), 0L);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_DUPFD_QUERY, 5), 1L);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_DUPFD_QUERY, 1), 0L);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_DUPFD_QUERY, 40), (long)-EBADF);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 0, F_DUPFD, 0), 2L);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, 40, F_GETFD), (long)-EBADF);
	// Path-only descriptors answer only the descriptor commands.
	long p = w.open("data", O_PATH);
	KTEST_ASSERT_TRUE(t, p >= 0);
	KTEST_EXPECT_TRUE(t, sys(NR_fcntl, (unsigned long)p, F_GETFL) & O_PATH);
	KTEST_EXPECT_EQ(t, sys(NR_fcntl, (unsigned long)p, F_SETOWN, 0), (long)-EBADF);
	sys(NR_close_range, 0, ~0U, 0);
	KTEST_EXPECT_EQ(t, w.files_leaked(), 0);
}
