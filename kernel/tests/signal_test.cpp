// Signal sending as process 1 sees it: targets are small processes of its own, one to three
// threads each, that sleep until told to end (or killed) and never take a signal themselves,
// so what was queued can be read back from their pending sets.
#include "testing/ktest/ktest.h"
#include "kernel/tests/signal_fixture.h"
#include "kernel/sched/affinity.h"
#include <orvex/smp.h>

KTEST_SUITE(signal_core, KTEST_LATE);

namespace {

// Pending records of sig in a set, in order.
int records_of(struct sigpending *p, int sig, struct kernel_siginfo *out, int max)
{
	int n = 0;
	struct sigqueue *q;
	list_for_each_entry(q, &p->list, list) {
		if (q->info.si_signo != sig)
			continue;
		if (n < max)
			out[n] = q->info;
		n++;
	}
	return n;
}

struct kernel_siginfo queue_info(int sig, unsigned long value)
{
	struct kernel_siginfo info;
	clear_siginfo(&info);
	info.si_signo = sig;
	info.si_code = SI_QUEUE;
	info._sifields._rt._pid = 1;
	info._sifields._rt._sigval = value;
	return info;
}

// Starts the group with its members held on the case's processor: there a member woken by
// a send runs only once the case sleeps, so that what was queued is still pending when the
// case reads it back (on another processor a member woken by SIGKILL would end first).
bool start_here(struct sig_group *g)
{
	if (!sig_group_start(g))
		return false;
	const struct cpumask *here = cpumask_of(raw_smp_processor_id());
	for (int i = 0; i < g->n; i++)
		if (set_cpus_allowed_ptr(g->m[i].task, here))
			return false;
	return true;
}

} // namespace

KTEST(signal_core, legacy_coalesce_realtime_queue)
{
	static struct sig_group g;
	sig_group_init(&g, 1);
	g.m[0].block = sigmask(SIGUSR1) | sigmask(SIGRTMIN + 1);
	KTEST_ASSERT_TRUE(t, start_here(&g));
	struct task_struct *p = g.m[0].task;

	// Two SIGUSR1: one pending, one record, the first sender's.
	KTEST_EXPECT_EQ(t, send_sig_info(SIGUSR1, SEND_SIG_NOINFO, p), 0);
	KTEST_EXPECT_EQ(t, send_sig_info(SIGUSR1, SEND_SIG_PRIV, p), 0);
	struct kernel_siginfo seen[4];
	KTEST_EXPECT_EQ(t, records_of(&p->pending, SIGUSR1, seen, 4), 1);
	KTEST_EXPECT_EQ(t, seen[0].si_code, SI_USER);
	KTEST_EXPECT_EQ(t, seen[0]._sifields._kill._pid, 1);
	KTEST_EXPECT_EQ(t, seen[0]._sifields._kill._uid, 0u);

	// Two SIGRTMIN+1: two records in order, each with its own value.
	struct kernel_siginfo a = queue_info(SIGRTMIN + 1, 111), b = queue_info(SIGRTMIN + 1, 222);
	KTEST_EXPECT_EQ(t, send_sig_info(SIGRTMIN + 1, &a, p), 0);
	KTEST_EXPECT_EQ(t, send_sig_info(SIGRTMIN + 1, &b, p), 0);
	KTEST_EXPECT_EQ(t, records_of(&p->pending, SIGRTMIN + 1, seen, 4), 2);
	KTEST_EXPECT_EQ(t, seen[0]._sifields._rt._sigval, 111ul);
	KTEST_EXPECT_EQ(t, seen[1]._sifields._rt._sigval, 222ul);
	KTEST_EXPECT_EQ(t, seen[1].si_code, SI_QUEUE);
	KTEST_EXPECT_TRUE(t, sigismember(&p->pending.signal, SIGRTMIN + 1));

	// Blocked signals wake nobody: the flag is set only once one could be taken.
	KTEST_EXPECT_FALSE(t, test_tsk_thread_flag(p, TIF_SIGPENDING));
	sig_group_end(&g);
	expect_sigqueue_baseline(t, &g);
}

KTEST(signal_core, prepare_signal_drops_ignored)
{
	static struct sig_group g;
	sig_group_init(&g, 1);
	g.m[0].block = sigmask(SIGURG);
	KTEST_ASSERT_TRUE(t, start_here(&g));
	struct task_struct *p = g.m[0].task;
	set_handler(p, SIGUSR2, SIG_IGN);

	static const struct {
		int sig;
		bool pending; // still pending after the send
	} cases[] = {
		{ SIGUSR2, false },  // ignored by its handler
		{ SIGWINCH, false }, // ignored by default
		{ SIGCHLD, false },
		{ SIGURG, true },    // ignored by default, but blocked: the handler may change
	};
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, send_sig_info(c.sig, SEND_SIG_NOINFO, p), 0);
		bool pending = sigismember(&p->pending.signal, c.sig);
		if (pending != c.pending)
			ktest_fail(t, __FILE__, __LINE__, "signal %d pending %d", c.sig, pending);
	}
	sig_group_end(&g);
}

KTEST(signal_core, continue_and_stop_cancel_each_other)
{
	static struct sig_group g;
	sig_group_init(&g, 1);
	g.m[0].block = sigmask(SIGCONT);
	KTEST_ASSERT_TRUE(t, start_here(&g));
	struct task_struct *p = g.m[0].task;

	KTEST_EXPECT_EQ(t, group_send_sig_info(SIGCONT, SEND_SIG_NOINFO, p, PIDTYPE_TGID), 0);
	KTEST_EXPECT_TRUE(t, sigismember(&p->signal->shared_pending.signal, SIGCONT));
	// A stop removes the pending continue, from the process's set and the thread's.
	KTEST_EXPECT_EQ(t, send_sig_info(SIGCONT, SEND_SIG_NOINFO, p), 0);
	KTEST_EXPECT_EQ(t, group_send_sig_info(SIGTSTP, SEND_SIG_NOINFO, p, PIDTYPE_TGID), 0);
	KTEST_EXPECT_FALSE(t, sigismember(&p->signal->shared_pending.signal, SIGCONT));
	KTEST_EXPECT_FALSE(t, sigismember(&p->pending.signal, SIGCONT));
	KTEST_EXPECT_TRUE(t, sigismember(&p->signal->shared_pending.signal, SIGTSTP));
	KTEST_EXPECT_EQ(t, send_sig_info(SIGSTOP_NR, SEND_SIG_NOINFO, p), 0);
	KTEST_EXPECT_TRUE(t, sigismember(&p->pending.signal, SIGSTOP_NR));

	// A continue removes every pending stop, and their records.
	KTEST_EXPECT_EQ(t, group_send_sig_info(SIGCONT, SEND_SIG_NOINFO, p, PIDTYPE_TGID), 0);
	KTEST_EXPECT_FALSE(t, sigismember(&p->signal->shared_pending.signal, SIGTSTP));
	KTEST_EXPECT_FALSE(t, sigismember(&p->pending.signal, SIGSTOP_NR));
	struct kernel_siginfo seen[2];
	KTEST_EXPECT_EQ(t, records_of(&p->signal->shared_pending, SIGTSTP, seen, 2), 0);
	KTEST_EXPECT_EQ(t, records_of(&p->pending, SIGSTOP_NR, seen, 2), 0);
	KTEST_EXPECT_TRUE(t, sigismember(&p->signal->shared_pending.signal, SIGCONT));
	sig_group_end(&g);
}

KTEST(signal_core, fatal_signal_ends_the_group)
{
	static struct sig_group g;
	sig_group_init(&g, 3);
	KTEST_ASSERT_TRUE(t, start_here(&g));
	struct task_struct *leader = g.m[0].task;

	// A core-dump signal sent with kill wakes one thread and is left to it.
	set_handler(leader, SIGQUIT, SIG_DFL);
	KTEST_EXPECT_EQ(t, group_send_sig_info(SIGQUIT, SEND_SIG_NOINFO, leader, PIDTYPE_TGID), 0);
	KTEST_EXPECT_FALSE(t, leader->signal->flags & SIGNAL_GROUP_EXIT);
	int flagged = 0;
	for (int i = 0; i < 3; i++)
		flagged += test_tsk_thread_flag(g.m[i].task, TIF_SIGPENDING);
	KTEST_EXPECT_EQ(t, flagged, 1);

	// A default-action SIGTERM turns into SIGKILL for every thread.
	KTEST_EXPECT_EQ(t, group_send_sig_info(SIGTERM, SEND_SIG_NOINFO, leader, PIDTYPE_TGID), 0);
	KTEST_EXPECT_EQ(t, leader->signal->flags, SIGNAL_GROUP_EXIT);
	KTEST_EXPECT_EQ(t, leader->signal->group_exit_code, SIGTERM);
	for (int i = 0; i < 3; i++)
		if (!sigismember(&g.m[i].task->pending.signal, SIGKILL))
			ktest_fail(t, __FILE__, __LINE__, "thread %d has no SIGKILL", i);
	// After a group exit only SIGKILL during a core dump is queued.
	KTEST_EXPECT_EQ(t, send_sig_info(SIGUSR1, SEND_SIG_NOINFO, leader), 0);
	KTEST_EXPECT_FALSE(t, sigismember(&leader->pending.signal, SIGUSR1));
	// The threads see their SIGKILL and end without being told.
	sig_group_wait_dead(&g);
	sig_group_end(&g);
}

KTEST(signal_core, kill_permission)
{
	// Sender real/effective uid against the target's real and saved uid; no kill capability.
	static const struct {
		uid_t uid, euid;   // sender
		uid_t tuid, tsuid; // target
		int sig;
		int expected;
	} cases[] = {
		{ 1000, 1000, 1000, 2000, SIGUSR1, 0 },	      // real = real
		{ 1000, 1000, 2000, 1000, SIGUSR1, 0 },	      // real = saved
		{ 3000, 1000, 1000, 2000, SIGUSR1, 0 },	      // effective = real
		{ 3000, 1000, 2000, 1000, SIGUSR1, 0 },	      // effective = saved
		{ 3000, 3000, 1000, 2000, SIGUSR1, -EPERM },  // no match
		{ 1000, 3000, 2000, 3000, SIGUSR1, 0 },	      // effective = saved
		{ 3000, 3000, 1000, 2000, SIGCONT, 0 },	      // same session
		{ 3000, 3000, 1000, 2000, 0, -EPERM },	      // the test of permission alone
		{ 3000, 3000, 1000, 2000, 65, -EINVAL },      // no such signal, before anything
	};
	for (const auto &c : cases) {
		static struct sig_group g;
		sig_group_init(&g, 1);
		g.m[0].set_uids = true;
		g.m[0].uid = c.tuid;
		g.m[0].suid = c.tsuid;
		KTEST_ASSERT_TRUE(t, start_here(&g));
		const struct cred *old = sender_become(c.uid, c.euid);
		int ret = check_kill_permission(c.sig, SEND_SIG_NOINFO, g.m[0].task);
		// Sent by the kernel: always allowed.
		int priv = check_kill_permission(c.sig, SEND_SIG_PRIV, g.m[0].task);
		sender_restore(old);
		if (ret != c.expected)
			ktest_fail(t, __FILE__, __LINE__, "uid %u euid %u -> %u/%u sig %d: %d", c.uid,
				   c.euid, c.tuid, c.tsuid, c.sig, ret);
		KTEST_EXPECT_EQ(t, priv, c.sig > 64 ? -EINVAL : 0);
		sig_group_end(&g);
	}
}

KTEST(signal_core, pending_limit)
{
	static struct sig_group g;
	sig_group_init(&g, 1);
	g.m[0].block = sigmask(SIGUSR1) | sigmask(SIGRTMIN);
	KTEST_ASSERT_TRUE(t, start_here(&g));
	struct task_struct *p = g.m[0].task;
	p->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = 0;

	// A queued real-time signal must not lose its information: refused.
	struct kernel_siginfo rt = queue_info(SIGRTMIN, 5);
	KTEST_EXPECT_EQ(t, send_sig_info(SIGRTMIN, &rt, p), -EAGAIN);
	KTEST_EXPECT_FALSE(t, sigismember(&p->pending.signal, SIGRTMIN));
	// A kill may exceed the limit and keeps its sender.
	KTEST_EXPECT_EQ(t, send_sig_info(SIGUSR1, SEND_SIG_NOINFO, p), 0);
	struct kernel_siginfo seen[1];
	KTEST_EXPECT_EQ(t, records_of(&p->pending, SIGUSR1, seen, 1), 1);
	KTEST_EXPECT_EQ(t, seen[0]._sifields._kill._pid, 1);
	KTEST_EXPECT_EQ(t, seen[0].si_code, SI_USER);
	sig_group_end(&g);
	expect_sigqueue_baseline(t, &g);
}

KTEST(signal_core, bad_numbers_and_gone_targets)
{
	static struct sig_group g;
	sig_group_init(&g, 1);
	KTEST_ASSERT_TRUE(t, start_here(&g));
	struct task_struct *p = g.m[0].task;
	struct pid *pid = get_pid(p->thread_pid);
	get_task_struct(p);

	KTEST_EXPECT_EQ(t, send_sig_info(65, SEND_SIG_NOINFO, p), -EINVAL);
	KTEST_EXPECT_EQ(t, kill_pid_info(65, SEND_SIG_NOINFO, pid), -EINVAL);
	KTEST_EXPECT_EQ(t, kill_pid_info(0, SEND_SIG_NOINFO, pid), 0);
	KTEST_EXPECT_EQ(t, kill_something_info(0, SEND_SIG_NOINFO, p->pid), 0);
	KTEST_EXPECT_EQ(t, kill_something_info(0, SEND_SIG_NOINFO, -2147483647 - 1), -ESRCH);

	sig_group_end(&g);
	// Released: no handlers, no task behind the pid.
	KTEST_EXPECT_TRUE(t, p->sighand == nullptr);
	KTEST_EXPECT_EQ(t, do_send_sig_info(SIGUSR1, SEND_SIG_NOINFO, p, PIDTYPE_PID), -ESRCH);
	KTEST_EXPECT_EQ(t, kill_pid(pid, SIGUSR1, 0), -ESRCH);
	KTEST_EXPECT_EQ(t, kill_pid(nullptr, SIGUSR1, 0), -ESRCH);
	KTEST_EXPECT_EQ(t, __kill_pgrp_info(SIGUSR1, SEND_SIG_NOINFO, nullptr), -ESRCH);
	put_pid(pid);
	put_task_struct(p);
}

KTEST(signal_core, kill_everyone_refused)
{
	// Signal 0 only tests permission: nothing is sent to anybody. Without the kill
	// capability and as an unknown user every other process refuses, and so does the call.
	const struct cred *old = sender_become(4321, 4321);
	int ret = kill_something_info(0, SEND_SIG_NOINFO, -1);
	sender_restore(old);
	KTEST_EXPECT_EQ(t, ret, -EPERM);
	KTEST_EXPECT_EQ(t, kill_something_info(0, SEND_SIG_NOINFO, -1), 0);
}

KTEST(signal_core, exiting_thread_hands_on_group_signal)
{
	static struct sig_group g;
	sig_group_init(&g, 3);
	// The leader blocks it; the two others take it.
	g.m[0].block = sigmask(SIGUSR1);
	KTEST_ASSERT_TRUE(t, start_here(&g));
	struct task_struct *leader = g.m[0].task;
	set_handler(leader, SIGUSR1, 0x1000); // caught: not fatal
	KTEST_EXPECT_EQ(t, group_send_sig_info(SIGUSR1, SEND_SIG_NOINFO, leader, PIDTYPE_TGID), 0);
	KTEST_EXPECT_FALSE(t, test_tsk_thread_flag(leader, TIF_SIGPENDING));
	int chosen = test_tsk_thread_flag(g.m[1].task, TIF_SIGPENDING) ? 1 : 2;
	int other = 3 - chosen;
	KTEST_EXPECT_TRUE(t, test_tsk_thread_flag(g.m[chosen].task, TIF_SIGPENDING));
	KTEST_EXPECT_FALSE(t, test_tsk_thread_flag(g.m[other].task, TIF_SIGPENDING));

	// The chosen thread ends without taking it: the other one is told.
	sig_member_end(&g, chosen);
	KTEST_EXPECT_TRUE(t, test_tsk_thread_flag(g.m[other].task, TIF_SIGPENDING));
	KTEST_EXPECT_FALSE(t, test_tsk_thread_flag(leader, TIF_SIGPENDING));
	KTEST_EXPECT_TRUE(t, sigismember(&leader->signal->shared_pending.signal, SIGUSR1));
	sig_group_end(&g);
}
