// Delivery as a process meets it on its way to user mode: children of the test's task take
// their signals through get_signal (recording which signal a handler would get, the handlers
// themselves never run), stop and continue as a group, and die of default actions.
#include "testing/ktest/ktest.h"
#include "kernel/tests/proc_fixture.h"
#include "kernel/tests/console_capture.h"
#include "kernel/tests/task_counts.h"
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>

KTEST_SUITE(signal_deliver, KTEST_LATE);

namespace {

constexpr unsigned long FAKE_HANDLER = 0x400000;

void catch_signal(int sig, unsigned long flags = 0)
{
	struct k_sigaction ka = {};
	ka.sa.sa_handler = FAKE_HANDLER;
	ka.sa.sa_flags = flags;
	do_sigaction(sig, &ka, nullptr);
}

struct order_ctx {
	int first[2], second[2];
};

// What get_signal hands out first and second.
void take_two(int out[2])
{
	for (int i = 0; i < 2; i++) {
		struct ksignal ksig;
		out[i] = get_signal(&ksig) ? ksig.sig : 0;
	}
}

int order_child(void *arg)
{
	auto *c = static_cast<order_ctx *>(arg);
	struct task_struct *cur = get_current();
	catch_signal(SIGUSR1);
	catch_signal(SIGSEGV);
	catch_signal(SIGILL);
	// Nothing is taken before take_two: the child runs no return to user mode.
	// A fault's SIGSEGV goes before an earlier, lower-numbered SIGILL that kill sent.
	send_sig_info(SIGILL, SEND_SIG_NOINFO, cur);
	force_sig_fault(SIGSEGV, 1, (void *)0x10);
	take_two(c->first);

	// A SIGSEGV from kill to the process waits behind the thread's own SIGUSR1.
	group_send_sig_info(SIGSEGV, SEND_SIG_NOINFO, cur, PIDTYPE_TGID);
	send_sig_info(SIGUSR1, SEND_SIG_NOINFO, cur);
	take_two(c->second);
	return 0;
}

} // namespace

KTEST(signal_deliver, synchronous_signals_first)
{
	static order_ctx c;
	memset(&c, 0, sizeof(c));
	child_run run = { order_child, &c };
	KTEST_EXPECT_EQ(t, run.run(), 0);
	KTEST_EXPECT_EQ(t, c.first[0], SIGSEGV);
	KTEST_EXPECT_EQ(t, c.first[1], SIGILL);
	KTEST_EXPECT_EQ(t, c.second[0], SIGUSR1);
	KTEST_EXPECT_EQ(t, c.second[1], SIGSEGV);
}

// A one-shot handler takes the first signal; the second meets the default action.
KTEST(signal_deliver, one_shot_handler)
{
	static loop_child l;
	memset(&l, 0, sizeof(l));
	l.setup = [](loop_child *) { catch_signal(SIGUSR2, SA_RESETHAND); };
	pid_t pid = l.start();
	KTEST_ASSERT_TRUE(t, pid > 0);
	KTEST_EXPECT_EQ(t, kill_pid(find_vpid(pid), SIGUSR2, 0), 0);
	KTEST_EXPECT_TRUE(t, wait_until([] { return atomic_read(&l.ngot) == 1; }));
	KTEST_EXPECT_EQ(t, l.got[0], SIGUSR2);
	KTEST_EXPECT_EQ(t, l.task->sighand->action[SIGUSR2 - 1].sa.sa_handler, SIG_DFL);
	KTEST_EXPECT_EQ(t, kill_pid(find_vpid(pid), SIGUSR2, 0), 0);
	int status = 0;
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, 0, nullptr), (long)pid);
	KTEST_EXPECT_EQ(t, status, SIGUSR2);
	KTEST_EXPECT_EQ(t, atomic_read(&l.ngot), 1);
}

// A process group whose parent is init is orphaned: a terminal stop is dropped, SIGSTOP is
// not.
KTEST(signal_deliver, orphaned_group_ignores_terminal_stop)
{
	static loop_child l;
	memset(&l, 0, sizeof(l));
	l.setup = [](loop_child *) {
		// Its own process group, as setpgid(0, 0) makes.
		struct task_struct *cur = get_current();
		write_lock_irq(&tasklist_lock);
		change_pid(cur, PIDTYPE_PGID, cur->thread_pid);
		write_unlock_irq(&tasklist_lock);
	};
	pid_t pid = l.start();
	KTEST_ASSERT_TRUE(t, pid > 0);
	struct task_struct *p = l.task;
	KTEST_EXPECT_EQ(t, kill_pid(find_vpid(pid), SIGTSTP, 0), 0);
	// Taken and dropped: nothing pending, nothing stopped.
	KTEST_EXPECT_TRUE(t, wait_until([p] {
		return !sigismember(&p->signal->shared_pending.signal, SIGTSTP);
	}));
	schedule_timeout_uninterruptible(HZ / 25);
	KTEST_EXPECT_EQ(t, p->signal->flags & SIGNAL_STOP_STOPPED, 0U);
	int status = 0;
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, WUNTRACED | WNOHANG, nullptr), 0L);
	KTEST_EXPECT_EQ(t, kill_pid(find_vpid(pid), SIGSTOP_NR, 0), 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, WUNTRACED, nullptr), (long)pid);
	KTEST_EXPECT_EQ(t, status, 0x137f);
	KTEST_EXPECT_EQ(t, kill_pid(find_vpid(pid), SIGKILL, 0), 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, 0, nullptr), (long)pid);
	KTEST_EXPECT_EQ(t, status, SIGKILL);
}

namespace {

// A parent process with one three-thread child; the parent keeps SIGCHLD blocked with a
// handler, so each notice stays queued with its record.
struct group_ctx {
	loop_child threads[3];
	pid_t child;
	int notices_stop, notices_cont;
	int stopped_when_told; // threads stopped when the stop notice was there
	struct completion made;
	atomic_t step; // 1: stop noticed, 2: continue sent
	bool failed;
};

int count_chld(struct task_struct *cur, int code)
{
	int n = 0;
	struct sigqueue *q;
	spin_lock_irq(&cur->sighand->siglock);
	list_for_each_entry(q, &cur->signal->shared_pending.list, list)
		if (q->info.si_signo == SIGCHLD && q->info.si_code == code)
			n++;
	spin_unlock_irq(&cur->sighand->siglock);
	return n;
}

int thread_body(void *arg)
{
	loop_child::body(arg);
	do_exit(0);
}

int group_leader_body(void *arg)
{
	auto *g = static_cast<group_ctx *>(arg);
	// The two other threads of the group.
	for (int i = 1; i < 3; i++) {
		loop_child *l = &g->threads[i];
		atomic_set(&l->end, 0);
		init_completion(&l->started);
		struct kernel_clone_args args = {};
		args.flags = CLONE_SHARE_VM | CLONE_SHARE_FS | CLONE_SHARE_FILES |
			     CLONE_SHARE_SIGHAND | CLONE_SAME_GROUP | CLONE_NO_TRACE;
		args.fn = thread_body;
		args.fn_arg = l;
		if (kernel_clone(&args) < 0)
			return 1;
		wait_for_completion(&l->started);
	}
	complete(&g->made);
	return loop_child::body(&g->threads[0]);
}

int group_parent(void *arg)
{
	auto *g = static_cast<group_ctx *>(arg);
	struct task_struct *cur = get_current();
	catch_signal(SIGCHLD);
	sigset_t chld;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	sigprocmask(SIG_BLOCK, &chld, nullptr);

	child_run c = { group_leader_body, g };
	g->threads[0].task = nullptr;
	init_completion(&g->threads[0].started);
	g->child = c.start();
	if (g->child < 0)
		return 1;
	wait_for_completion(&g->made);
	struct signal_struct *sig = g->threads[1].task->signal;

	kill_pid(find_vpid(g->child), SIGSTOP_NR, 0);
	// The notice comes once the last thread stopped.
	if (!wait_until([cur] { return count_chld(cur, CLD_STOPPED) > 0; }))
		return 2;
	int stopped = 0;
	for (auto &l : g->threads)
		stopped += !!(READ_ONCE(l.task->jobctl) & JOBCTL_STOPPED);
	g->stopped_when_told = stopped;
	schedule_timeout_uninterruptible(HZ / 25);
	g->notices_stop = count_chld(cur, CLD_STOPPED);
	flush_signals(cur);

	kill_pid(find_vpid(g->child), SIGCONT, 0);
	if (!wait_until([cur] { return count_chld(cur, CLD_CONTINUED) > 0; }))
		return 3;
	schedule_timeout_uninterruptible(HZ / 25);
	g->notices_cont = count_chld(cur, CLD_CONTINUED);
	(void)sig;

	for (auto &l : g->threads)
		atomic_set(&l.end, 1);
	for (auto &l : g->threads)
		wake_up_process(l.task);
	int status = -1;
	if (kernel_wait4(g->child, &status, 0, nullptr) != g->child || status != 0)
		return 4;
	return 0;
}

} // namespace

KTEST(signal_deliver, group_stop_reported_once)
{
	struct counts before = take_counts();
	static group_ctx g;
	memset(&g, 0, sizeof(g));
	init_completion(&g.made);
	child_run parent = { group_parent, &g };
	KTEST_EXPECT_EQ(t, parent.run(), 0);
	KTEST_EXPECT_EQ(t, g.stopped_when_told, 3);
	KTEST_EXPECT_EQ(t, g.notices_stop, 1);
	KTEST_EXPECT_EQ(t, g.notices_cont, 1);
	expect_counts_settle(t, before);
}

namespace {

struct handover_ctx {
	loop_child keeper; // the leader: sleeps, takes what comes
	struct completion other_ready, other_go;
	struct task_struct *other;
};

// The second thread: picked for the group signal, it exits without taking it.
int handover_thread(void *arg)
{
	auto *h = static_cast<handover_ctx *>(arg);
	h->other = get_current();
	complete(&h->other_ready);
	wait_for_completion(&h->other_go);
	do_exit(0);
}

} // namespace

KTEST(signal_deliver, exiting_thread_hands_signal_on)
{
	static handover_ctx h;
	memset(&h, 0, sizeof(h));
	init_completion(&h.other_ready);
	init_completion(&h.other_go);
	h.keeper.setup = [](loop_child *) {
		catch_signal(SIGUSR1);
		struct kernel_clone_args args = {};
		args.flags = CLONE_SHARE_VM | CLONE_SHARE_FS | CLONE_SHARE_FILES |
			     CLONE_SHARE_SIGHAND | CLONE_SAME_GROUP | CLONE_NO_TRACE;
		args.fn = handover_thread;
		args.fn_arg = &h;
		kernel_clone(&args);
		wait_for_completion(&h.other_ready);
		// The leader blocks SIGUSR1 for now, so the signal goes to the other thread.
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, SIGUSR1);
		sigprocmask(SIG_BLOCK, &set, nullptr);
	};
	pid_t pid = h.keeper.start();
	KTEST_ASSERT_TRUE(t, pid > 0);
	struct task_struct *leader = h.keeper.task;
	KTEST_EXPECT_EQ(t, kill_pid(find_vpid(pid), SIGUSR1, 0), 0);
	KTEST_EXPECT_TRUE(t, test_tsk_thread_flag(h.other, TIF_SIGPENDING));
	// The leader unblocks without looking at the pending set (as its mask change would).
	spin_lock_irq(&leader->sighand->siglock);
	sigdelset(&leader->blocked, SIGUSR1);
	spin_unlock_irq(&leader->sighand->siglock);
	KTEST_EXPECT_FALSE(t, test_tsk_thread_flag(leader, TIF_SIGPENDING));
	complete(&h.other_go);
	// The exit hands the signal to the leader, which takes it.
	KTEST_EXPECT_TRUE(t, wait_until([] { return atomic_read(&h.keeper.ngot) == 1; }));
	KTEST_EXPECT_EQ(t, h.keeper.got[0], SIGUSR1);
	h.keeper.tell_end();
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, nullptr, 0, nullptr), (long)pid);
}

namespace {

struct fatal_ctx {
	int sig;
	const char *comm;
};

// Dies of sig as a fault or a kill would make it: the default action, taken in get_signal.
int fatal_child(void *arg)
{
	auto *f = static_cast<fatal_ctx *>(arg);
	struct task_struct *cur = get_current();
	strscpy(cur->comm, f->comm, sizeof(cur->comm));
	if (f->sig == SIGSEGV)
		force_sig_fault(SIGSEGV, 1, nullptr); // a read of address 0
	else
		send_sig_info(f->sig, SEND_SIG_NOINFO, cur);
	struct ksignal ksig;
	get_signal(&ksig);
	return 1; // never: the default action ends the process
}

} // namespace

// With fatal signals reported, a death by SIGSEGV logs its line and the registers; a death
// by SIGTERM logs nothing.
KTEST(signal_deliver, fatal_signals_reported)
{
	static console_capture cap;
	static const struct {
		int sig;
		const char *comm;
		bool logged;
	} cases[] = {
		{ SIGSEGV, "ktest_segv", true },
		{ SIGTERM, "ktest_term", false },
	};
	int saved = print_fatal_signals;
	print_fatal_signals = 1;
	for (const auto &row : cases) {
		static fatal_ctx f;
		f.sig = row.sig;
		f.comm = row.comm;
		child_run run = { fatal_child, &f };
		capture_start(&cap);
		pid_t pid = run.start();
		int status = 0;
		long got = pid > 0 ? kernel_wait4(pid, &status, 0, nullptr) : -1;
		capture_stop();
		KTEST_EXPECT_EQ(t, got, (long)pid);
		KTEST_EXPECT_EQ(t, status, row.sig);
		char want[64];
		snprintf(want, sizeof(want), "%s: potentially unexpected fatal signal %d.", row.comm,
			 row.sig);
		if (capture_has(&cap, want) != row.logged)
			ktest_fail(t, __FILE__, __LINE__, "%s: line %s", row.comm,
				   row.logged ? "missing" : "logged");
		if (row.logged && !capture_has(&cap, "RIP:"))
			ktest_fail(t, __FILE__, __LINE__, "%s: no registers", row.comm);
	}
	print_fatal_signals = saved;
}
