// Forced signals, timer signals, the notices a child sends its parent, and the reaping that
// follows an exit, on small processes of process 1 (see signal_fixture.h).
#include "testing/ktest/ktest.h"
#include "kernel/tests/signal_fixture.h"
#include "kernel/tests/task_counts.h"
#include <orvex/kthread.h>
#include <orvex/err.h>

KTEST_SUITE(notify_core, KTEST_LATE);
KTEST_SUITE(exit_core, KTEST_LATE);

namespace {

struct sigqueue *first_record(struct sigpending *p, int sig)
{
	struct sigqueue *q;
	list_for_each_entry(q, &p->list, list)
		if (q->info.si_signo == sig)
			return q;
	return nullptr;
}

int count_records(struct sigpending *p, int sig)
{
	int n = 0;
	struct sigqueue *q;
	list_for_each_entry(q, &p->list, list)
		n += q->info.si_signo == sig;
	return n;
}

unsigned long handler_now(struct task_struct *p, int sig)
{
	return p->sighand->action[sig - 1].sa.sa_handler;
}

} // namespace

KTEST(notify_core, forced_signal_modes)
{
	static const struct {
		bool blocked;
		unsigned long handler;
		enum sig_handler mode;
		unsigned long handler_after;
		bool immutable;
	} cases[] = {
		{ true, 0x1000, HANDLER_CURRENT, SIG_DFL, false }, // blocked: the default kills
		{ false, SIG_IGN, HANDLER_CURRENT, SIG_DFL, false }, // ignored: the same
		{ false, 0x1000, HANDLER_CURRENT, 0x1000, false }, // caught and unblocked: kept
		{ false, 0x1000, HANDLER_SIG_DFL, SIG_DFL, false },
		{ false, 0x1000, HANDLER_EXIT, SIG_DFL, true },
	};
	for (const auto &c : cases) {
		static struct sig_group g;
		sig_group_init(&g, 1);
		g.m[0].block = c.blocked ? sigmask(SIGSEGV) : 0;
		KTEST_ASSERT_TRUE(t, sig_group_start(&g));
		struct task_struct *p = g.m[0].task;
		set_handler(p, SIGSEGV, c.handler);

		KTEST_EXPECT_EQ(t, force_sig_fault_to_task(SIGSEGV, 1, (void *)0xdead000, p), 0);
		if (c.mode != HANDLER_CURRENT) {
			// The other modes go through a record of their own.
			flush_signals(p);
			struct kernel_siginfo info;
			clear_siginfo(&info);
			info.si_signo = SIGSEGV;
			info.si_code = SI_KERNEL;
			KTEST_EXPECT_EQ(t, force_sig_info_to_task(&info, p, c.mode), 0);
		}
		KTEST_EXPECT_EQ(t, handler_now(p, SIGSEGV), c.handler_after);
		KTEST_EXPECT_FALSE(t, sigismember(&p->blocked, SIGSEGV));
		KTEST_EXPECT_EQ(t, !!(p->sighand->action[SIGSEGV - 1].sa.sa_flags & SA_IMMUTABLE),
				c.immutable);
		KTEST_EXPECT_TRUE(t, sigismember(&p->pending.signal, SIGSEGV));
		KTEST_EXPECT_TRUE(t, test_tsk_thread_flag(p, TIF_SIGPENDING));
		if (c.mode == HANDLER_CURRENT) {
			struct sigqueue *q = first_record(&p->pending, SIGSEGV);
			KTEST_ASSERT_TRUE(t, q != nullptr);
			KTEST_EXPECT_EQ(t, q->info.si_code, 1);
			KTEST_EXPECT_EQ(t, q->info._sifields._sigfault._addr, 0xdead000ul);
		}
		// A core-dump signal is no group exit by itself.
		sig_group_end(&g);
	}
}

KTEST(notify_core, timer_signal_overrun)
{
	static struct sig_group g;
	sig_group_init(&g, 1);
	const int sig = SIGRTMIN + 2;
	g.m[0].block = sigmask(sig);
	KTEST_ASSERT_TRUE(t, sig_group_start(&g));
	struct task_struct *p = g.m[0].task;
	struct pid *pid = get_pid(p->thread_pid);

	struct sigqueue *q = sigqueue_alloc();
	KTEST_ASSERT_TRUE(t, q != nullptr);
	KTEST_EXPECT_TRUE(t, q->flags & SIGQUEUE_PREALLOC);
	clear_siginfo(&q->info);
	q->info.si_signo = sig;
	q->info.si_code = SI_TIMER;

	// Still queued when it fires again: counted, not queued twice.
	KTEST_EXPECT_EQ(t, send_sigqueue(q, pid, PIDTYPE_PID), 0);
	KTEST_EXPECT_EQ(t, send_sigqueue(q, pid, PIDTYPE_PID), 0);
	KTEST_EXPECT_EQ(t, send_sigqueue(q, pid, PIDTYPE_PID), 0);
	KTEST_EXPECT_EQ(t, count_records(&p->pending, sig), 1);
	KTEST_EXPECT_EQ(t, q->info._sifields._timer._overrun, 2);

	// Ignored: 1, nothing queued.
	struct sigqueue *q2 = sigqueue_alloc();
	KTEST_ASSERT_TRUE(t, q2 != nullptr);
	clear_siginfo(&q2->info);
	q2->info.si_signo = SIGRTMIN + 3;
	q2->info.si_code = SI_TIMER;
	set_handler(p, SIGRTMIN + 3, SIG_IGN);
	KTEST_EXPECT_EQ(t, send_sigqueue(q2, pid, PIDTYPE_PID), 1);
	KTEST_EXPECT_TRUE(t, list_empty(&q2->list));

	// The queued record is freed by the flush of its target's exit.
	sigqueue_free(q);
	sig_group_end(&g);
	// The target is gone: -1.
	KTEST_EXPECT_EQ(t, send_sigqueue(q2, pid, PIDTYPE_PID), -1);
	sigqueue_free(q2);
	put_pid(pid);
	expect_sigqueue_baseline(t, &g);
}

namespace {

// A parent with one child process; the child ends with code, and what the parent got is
// read back.
struct notice_case {
	const char *name;
	long code;	       // the child's exit code
	int exit_signal;       // asked for at the fork
	unsigned long handler; // the parent's SIGCHLD handler
	unsigned long flags;   // and its flags
	bool exec_since_fork;  // the parent ran another program since
	int expect_sig;	       // queued to the parent (0: none)
	int expect_code, expect_status;
	bool reaped; // the child was released by its own exit
};

void run_notice(struct ktest *t, const struct notice_case &c)
{
	static struct sig_group parent, child;
	sig_group_init(&parent, 1);
	sig_group_init(&child, 1);
	parent.child = &child;
	child.exit_signal = c.exit_signal;
	child.m[0].exit_code = c.code;
	// Blocked, so that what arrives stays for us to read.
	parent.m[0].block = sigmask(SIGCHLD) | sigmask(SIGUSR1);
	KTEST_ASSERT_TRUE(t, sig_group_start(&parent));
	struct task_struct *pp = parent.m[0].task, *cp = child.m[0].task;
	KTEST_EXPECT_TRUE(t, cp->real_parent == pp);
	pid_t cpid = cp->pid;
	spin_lock_irq(&pp->sighand->siglock);
	pp->sighand->action[SIGCHLD - 1].sa.sa_handler = c.handler;
	pp->sighand->action[SIGCHLD - 1].sa.sa_flags = c.flags;
	spin_unlock_irq(&pp->sighand->siglock);
	if (c.exec_since_fork)
		pp->self_exec_id++;

	sig_group_tell_all(&child);
	bool zombie = sig_group_wait_dead(&child);
	if (zombie == c.reaped)
		ktest_fail(t, __FILE__, __LINE__, "%s: zombie %d", c.name, zombie);

	struct sigpending *sp = &pp->signal->shared_pending;
	int queued = 0;
	static const int watched[] = { SIGCHLD, SIGUSR1 };
	for (int sig : watched)
		if (sigismember(&sp->signal, sig))
			queued = sig;
	if (queued != c.expect_sig)
		ktest_fail(t, __FILE__, __LINE__, "%s: signal %d queued", c.name, queued);
	if (c.expect_sig) {
		struct sigqueue *q = first_record(sp, c.expect_sig);
		KTEST_ASSERT_TRUE(t, q != nullptr);
		KTEST_EXPECT_EQ(t, q->info.si_code, c.expect_code);
		KTEST_EXPECT_EQ(t, q->info._sifields._sigchld._status, c.expect_status);
		KTEST_EXPECT_EQ(t, q->info._sifields._sigchld._pid, cpid);
		KTEST_EXPECT_EQ(t, q->info._sifields._sigchld._uid, 0u);
		// The times in ticks of 10 ms: the dead child still runs on its way out after the
		// notice, so its times read now may be one tick further on.
		long utime = (long)((cp->utime + cp->signal->utime) / 10000000ULL);
		long stime = (long)((cp->stime + cp->signal->stime) / 10000000ULL);
		KTEST_EXPECT_LE(t, q->info._sifields._sigchld._utime, utime);
		KTEST_EXPECT_GE(t, q->info._sifields._sigchld._utime, utime - 1);
		KTEST_EXPECT_LE(t, q->info._sifields._sigchld._stime, stime);
		KTEST_EXPECT_GE(t, q->info._sifields._sigchld._stime, stime - 1);
	}
	sig_group_reap(&child);
	sig_group_end(&parent);
}

} // namespace

KTEST(notify_core, exit_notices)
{
	static const struct notice_case cases[] = {
		{ "dumped", 0x8b, SIGCHLD, SIG_DFL, 0, false, SIGCHLD, CLD_DUMPED, 11, false },
		{ "exited", 0x300, SIGCHLD, SIG_DFL, 0, false, SIGCHLD, CLD_EXITED, 3, false },
		{ "killed", 0x9, SIGCHLD, SIG_DFL, 0, false, SIGCHLD, CLD_KILLED, 9, false },
		{ "ignored", 0x300, SIGCHLD, SIG_IGN, 0, false, 0, 0, 0, true },
		{ "no zombies", 0x300, SIGCHLD, SIG_DFL, SA_NOCLDWAIT, false, SIGCHLD, CLD_EXITED, 3, true },
		{ "own signal", 0x100, SIGUSR1, SIG_DFL, 0, false, SIGUSR1, CLD_EXITED, 1, false },
		{ "after exec", 0x100, SIGUSR1, SIG_DFL, 0, true, SIGCHLD, CLD_EXITED, 1, false },
	};
	for (const auto &c : cases)
		run_notice(t, c);
}

KTEST(notify_core, zap_other_threads_counts)
{
	static struct sig_group g;
	sig_group_init(&g, 3);
	KTEST_ASSERT_TRUE(t, sig_group_start(&g));
	struct task_struct *leader = g.m[0].task;
	spin_lock_irq(&leader->sighand->siglock);
	int n = zap_other_threads(leader);
	spin_unlock_irq(&leader->sighand->siglock);
	KTEST_EXPECT_EQ(t, n, 2);
	KTEST_EXPECT_FALSE(t, sigismember(&leader->pending.signal, SIGKILL));
	for (int i = 1; i < 3; i++)
		sig_wait_released(g.m[i].task);
	sig_group_end(&g);
}

namespace {

// Counts the wake-ups of a parent's wait queue.
struct wait_counter {
	struct wait_queue_entry entry;
	atomic_t wakes;
};

int count_wake(struct wait_queue_entry *wq, unsigned int, int, void *)
{
	auto *w = container_of(wq, struct wait_counter, entry);
	atomic_inc(&w->wakes);
	return 0;
}

} // namespace

KTEST(exit_core, reaping)
{
	// A thread goes at once; its leader, gone before it, waits as a zombie, and the parent
	// hears once, when the last thread is released.
	struct counts before = take_counts();
	static struct sig_group parent, child;
	sig_group_init(&parent, 1);
	sig_group_init(&child, 2);
	parent.child = &child;
	child.exit_signal = SIGCHLD;
	parent.m[0].block = sigmask(SIGCHLD);
	KTEST_ASSERT_TRUE(t, sig_group_start(&parent));
	struct task_struct *pp = parent.m[0].task;
	struct task_struct *leader = child.m[0].task, *thread = child.m[1].task;

	static struct wait_counter w;
	memset(&w, 0, sizeof(w));
	w.entry.func = count_wake;
	add_wait_queue(&pp->signal->wait_chldexit, &w.entry);

	atomic_set(&child.m[0].go, 1);
	wake_up_process(leader);
	while (READ_ONCE(leader->exit_state) != EXIT_ZOMBIE)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, atomic_read(&w.wakes), 0);
	KTEST_EXPECT_FALSE(t, sigismember(&pp->signal->shared_pending.signal, SIGCHLD));

	sig_member_end(&child, 1);
	KTEST_EXPECT_EQ(t, READ_ONCE(thread->exit_state), EXIT_DEAD);
	KTEST_EXPECT_EQ(t, READ_ONCE(leader->exit_state), EXIT_ZOMBIE);
	KTEST_EXPECT_EQ(t, atomic_read(&w.wakes), 1);
	KTEST_EXPECT_TRUE(t, sigismember(&pp->signal->shared_pending.signal, SIGCHLD));
	remove_wait_queue(&pp->signal->wait_chldexit, &w.entry);

	sig_group_reap(&child);
	sig_group_end(&parent);
	expect_counts_settle(t, before);
}

KTEST(exit_core, orphans_find_a_new_parent)
{
	// grandparent -> middle -> orphan: when the middle process ends, the orphan goes to the
	// nearest subreaper above it, else to process 1.
	struct counts before = take_counts();
	static const bool subreaper_cases[] = { true, false };
	for (bool subreaper : subreaper_cases) {
		static struct sig_group top, middle, orphan;
		sig_group_init(&top, 1);
		sig_group_init(&middle, 1);
		sig_group_init(&orphan, 1);
		top.subreaper = subreaper;
		top.child = &middle;
		middle.child = &orphan;
		middle.exit_signal = 0;
		orphan.exit_signal = 0;
		KTEST_ASSERT_TRUE(t, sig_group_start(&top));
		struct task_struct *o = orphan.m[0].task;
		KTEST_EXPECT_TRUE(t, o->real_parent == middle.m[0].task);

		sig_group_tell_all(&middle);
		KTEST_EXPECT_TRUE(t, sig_group_wait_dead(&middle));
		struct task_struct *expect = subreaper ? top.m[0].task : task_active_pid_ns(o)->child_reaper;
		if (o->real_parent != expect || o->parent != expect)
			ktest_fail(t, __FILE__, __LINE__, "subreaper %d: new parent %s", subreaper,
				   o->real_parent->comm);
		sig_group_reap(&middle);
		sig_group_end(&orphan);
		sig_group_end(&top);
	}
	expect_counts_settle(t, before);
}

// The two ending calls through the system-call table: exit ends the caller alone with the
// code's low byte as its status; exit_group from a second thread ends the group with that
// status, and the leader, still asleep in the kernel, is killed by it.
KTEST(exit_core, exit_calls)
{
	struct counts before = take_counts();
	static struct sig_group one, two;
	sig_group_init(&one, 1);
	one.m[0].exit_call = 60;
	one.m[0].exit_code = 0x1207;
	KTEST_ASSERT_TRUE(t, sig_group_start(&one));
	struct task_struct *p = one.m[0].task;
	sig_group_tell_all(&one);
	KTEST_EXPECT_TRUE(t, sig_group_wait_dead(&one));
	KTEST_EXPECT_EQ(t, p->exit_code, 0x700);
	sig_group_reap(&one);

	sig_group_init(&two, 2);
	two.m[1].exit_call = 231;
	two.m[1].exit_code = 0x105;
	KTEST_ASSERT_TRUE(t, sig_group_start(&two));
	struct task_struct *leader = two.m[0].task;
	atomic_set(&two.m[1].go, 1);
	wake_up_process(two.m[1].task);
	KTEST_EXPECT_TRUE(t, sig_group_wait_dead(&two));
	KTEST_EXPECT_TRUE(t, leader->signal->flags & SIGNAL_GROUP_EXIT);
	KTEST_EXPECT_EQ(t, leader->signal->group_exit_code, 0x500);
	KTEST_EXPECT_EQ(t, two.m[1].task->exit_code, 0x500);
	KTEST_EXPECT_EQ(t, atomic_read(&two.m[0].go), 0);
	sig_group_reap(&two);
	expect_counts_settle(t, before);
}
