// Exit, signals and kernel threads spread over the processors: each thread of a small
// process is pinned to a processor of its own, so that wake-ups, kills and the rendezvous of
// a core dump cross from one processor to another. Also runs on four processors.
#include "testing/ktest/ktest.h"
#include "kernel/tests/task_counts.h"
#include "kernel/sched/tests/held_on_cpu.h"
#include <asm/ptrace.h>
#include <orvex/atomic.h>
#include <orvex/completion.h>
#include <orvex/coredump.h>
#include <orvex/cpumask.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kthread.h>
#include <orvex/pid.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/timer.h>
#include <uapi/sched.h>

extern "C" [[noreturn]] void do_exit(long code);
extern "C" [[noreturn]] void do_group_exit(int exit_code);
extern "C" void release_task(struct task_struct *p);
extern "C" long x64_sys_call(const struct pt_regs *regs, unsigned int nr);

KTEST_SUITE(exit_smp, KTEST_LATE);

namespace {

// The n-th online processor, counting round.
unsigned int nth_online(unsigned int n)
{
	return cpumask_nth(n % num_online_cpus(), cpu_online_mask);
}

// Waits until the task's last reference from the scheduler is gone.
void wait_released(struct task_struct *p)
{
	while (refcount_read(&p->rcu_users) != 0)
		schedule_timeout_uninterruptible(1);
}

// Kernel threads: a per-CPU thread moved away while parked comes back to its processor.

struct park_probe {
	atomic_t unparks;    // returns from kthread_parkme
	atomic_t cpu;	     // where it was at the last one
	struct completion started;
};

int park_probe_fn(void *data)
{
	auto *p = static_cast<struct park_probe *>(data);
	atomic_set(&p->cpu, raw_smp_processor_id());
	complete(&p->started);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		if (kthread_should_park()) {
			__set_current_state(TASK_RUNNING);
			kthread_parkme();
			// The first thing it does back from the park: note where it runs.
			atomic_set(&p->cpu, raw_smp_processor_id());
			atomic_inc(&p->unparks);
			continue;
		}
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

} // namespace

// A thread made for processor X and moved to Y while parked: the unpark of a per-CPU one
// binds it to X again before it runs, an unmarked one runs where its mask says.
KTEST(exit_smp, unpark_rebinds_a_per_cpu_thread)
{
	if (num_online_cpus() < 2) {
		pr_info("exit_smp: one processor online, nothing to move between\n");
		return;
	}
	static const bool marked_cases[] = { true, false };
	for (bool marked : marked_cases) {
		for (unsigned int i = 0; i < num_online_cpus(); i++) {
			unsigned int home = nth_online(i), away = nth_online(i + 1);
			static struct park_probe p;
			memset(&p, 0, sizeof(p));
			init_completion(&p.started);
			struct task_struct *k = kthread_create_on_cpu(park_probe_fn, &p, home, "kt-home/%u");
			KTEST_ASSERT_TRUE(t, !IS_ERR(k));
			get_task_struct(k);
			if (marked)
				kthread_set_per_cpu(k, (int)home);
			wake_up_process(k);
			wait_for_completion(&p.started);
			KTEST_EXPECT_EQ(t, atomic_read(&p.cpu), (int)home);
			for (int round = 0; round < 4; round++) {
				KTEST_ASSERT_EQ(t, kthread_park(k), 0);
				// As a processor's take-down or a mask change would leave it.
				KTEST_ASSERT_EQ(t, set_cpus_allowed_ptr(k, cpumask_of(away)), 0);
				int unparks = atomic_read(&p.unparks);
				kthread_unpark(k);
				while (atomic_read(&p.unparks) == unparks)
					schedule_timeout_uninterruptible(1);
				unsigned int want = marked ? home : away;
				if (atomic_read(&p.cpu) != (int)want ||
				    !cpumask_equal(&k->cpus_mask, cpumask_of(want)))
					ktest_fail(t, __FILE__, __LINE__,
						   "marked %d home %u away %u round %d: ran on %d", marked,
						   home, away, round, atomic_read(&p.cpu));
			}
			KTEST_EXPECT_EQ(t, kthread_stop(k), 0);
			wait_released(k);
			put_task_struct(k);
		}
	}
}

namespace {

// A small process whose threads each run on a processor of their own. The leader is made
// by the test's task with no exit signal, so it waits as a zombie that the test releases.
constexpr unsigned long FAKE_HANDLER = 0x400000;
constexpr int MAX_MEMBERS = 4;

enum member_mode {
	SLEEPS,	      // sleeps killably; a fatal signal ends it through get_signal
	QUITS,	      // the same, but it then leaves through do_exit, not as one killed
	TAKES,	      // sleeps interruptibly and takes its signals as a return to user mode would
	SPINS,	      // the same, but runs all the time
	DUMPS,	      // waits to be told, then dumps core (as the test's stand-in writer does)
};

struct xgroup;

struct xmember {
	struct xgroup *g;
	int idx;
	enum member_mode mode;
	unsigned int cpu;
	struct task_struct *task;
	atomic_t go;   // told to end (the dumper: to start)
	atomic_t seen; // handled signals taken
	atomic_t seen_cpu; // where it took the last
	long exit_code;
	unsigned int exit_call; // 0: do_exit(exit_code); else that system call
	struct completion ready;
};

struct xgroup {
	int n;
	struct xmember m[MAX_MEMBERS];
	// The dump: its rendezvous record, what the dumper saw once every thread got there.
	struct core_state cs;
	struct completion dump_waiting;
	atomic_t dump_finish;
	int nlinked;
	struct task_struct *linked[MAX_MEMBERS];
	bool dump_refused;
	bool killed_during_dump;
};

void xgroup_init(struct xgroup *g, int n, const enum member_mode *modes)
{
	memset(g, 0, sizeof(*g));
	g->n = n;
	init_completion(&g->dump_waiting);
	for (int i = 0; i < n; i++) {
		g->m[i].g = g;
		g->m[i].idx = i;
		g->m[i].mode = modes[i];
		g->m[i].cpu = nth_online((unsigned int)i);
		init_completion(&g->m[i].ready);
	}
}

void take_one_signal(struct xmember *m)
{
	struct task_struct *cur = get_current();
	struct ksignal ksig;
	// A fatal one ends the thread in here.
	if (!get_signal(&ksig))
		return;
	sigset_t saved = cur->blocked;
	signal_setup_done(0, &ksig, 0);
	__set_current_blocked(&saved);
	atomic_set(&m->seen_cpu, raw_smp_processor_id());
	atomic_inc(&m->seen);
}

// What a core-dump writer does around its writing: take the group into its exit, kill the
// threads that have yet to pass the rendezvous and wait until each did; then let the held
// ones go on.
void dump_core(struct xgroup *g)
{
	struct task_struct *cur = get_current();
	struct signal_struct *sig = cur->signal;
	struct core_state *cs = &g->cs;

	atomic_set(&cs->nr_threads, 0);
	cs->dumper.task = cur;
	cs->dumper.next = nullptr;
	init_completion(&cs->startup);
	spin_lock_irq(&cur->sighand->siglock);
	if (sig->flags & SIGNAL_GROUP_EXIT) {
		spin_unlock_irq(&cur->sighand->siglock);
		g->dump_refused = true;
		complete(&g->dump_waiting);
		return;
	}
	sig->flags = SIGNAL_GROUP_EXIT;
	sig->group_exit_code = SIGSEGV;
	sig->group_stop_count = 0;
	int nr = 0;
	struct task_struct *t;
	list_for_each_entry(t, &sig->thread_head, thread_node) {
		if (t == cur || (t->flags & PF_POSTCOREDUMP))
			continue;
		nr++;
		task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
		sigaddset(&t->pending.signal, SIGKILL);
		signal_wake_up_state(t, TASK_WAKEKILL);
	}
	atomic_set(&cs->nr_threads, nr);
	sig->core_state = cs;
	spin_unlock_irq(&cur->sighand->siglock);
	if (nr)
		wait_for_completion(&cs->startup);
	for (struct core_thread *c = cs->dumper.next; c && g->nlinked < MAX_MEMBERS; c = c->next)
		g->linked[g->nlinked++] = c->task;
	complete(&g->dump_waiting);

	// The writing: until the test says it is done.
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (atomic_read(&g->dump_finish))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);

	g->killed_during_dump = fatal_signal_pending(cur);
	spin_lock_irq(&cur->sighand->siglock);
	if (!g->killed_during_dump)
		sig->group_exit_code |= 0x80;
	struct core_thread *next = cs->dumper.next;
	sig->core_state = nullptr;
	spin_unlock_irq(&cur->sighand->siglock);
	while (next) {
		struct core_thread *c = next;
		next = c->next; // c lives on the held thread's stack: read it before letting go
		struct task_struct *task = c->task;
		get_task_struct(task);
		smp_mb();
		WRITE_ONCE(c->task, nullptr);
		wake_up_process(task);
		put_task_struct(task);
	}
}

int xmember_fn(void *data)
{
	auto *m = static_cast<struct xmember *>(data);
	struct task_struct *cur = get_current();

	set_cpus_allowed_ptr(cur, cpumask_of(m->cpu));
	m->task = cur;
	if (m->idx == 0) {
		for (int i = 1; i < m->g->n; i++) {
			struct kernel_clone_args args = {};
			args.flags = CLONE_SHARE_VM | CLONE_SHARE_FS | CLONE_SHARE_FILES |
				     CLONE_SHARE_SIGHAND | CLONE_SAME_GROUP | CLONE_NO_TRACE;
			args.fn = xmember_fn;
			args.fn_arg = &m->g->m[i];
			kernel_clone(&args);
		}
	}
	complete(&m->ready);
	switch (m->mode) {
	case SLEEPS:
	case QUITS:
	case DUMPS:
		for (;;) {
			set_current_state(TASK_KILLABLE);
			if (atomic_read(&m->go) || fatal_signal_pending(cur))
				break;
			schedule();
		}
		__set_current_state(TASK_RUNNING);
		if (m->mode != QUITS && fatal_signal_pending(cur))
			take_one_signal(m);
		if (m->mode == DUMPS) {
			dump_core(m->g);
			// As the fatal path of get_signal goes on after the dump.
			cur->flags |= PF_SIGNALED;
			do_group_exit(SIGSEGV);
		}
		break;
	case TAKES:
		for (;;) {
			set_current_state(TASK_INTERRUPTIBLE);
			if (signal_pending(cur)) {
				__set_current_state(TASK_RUNNING);
				take_one_signal(m);
				continue;
			}
			if (atomic_read(&m->go))
				break;
			schedule();
		}
		__set_current_state(TASK_RUNNING);
		break;
	case SPINS:
		while (!atomic_read(&m->go)) {
			if (signal_pending(cur))
				take_one_signal(m);
			cpu_relax();
			cond_resched();
		}
		break;
	}
	if (m->exit_call && !fatal_signal_pending(cur)) {
		struct pt_regs regs = {};
		regs.di = (unsigned long)m->exit_code;
		x64_sys_call(&regs, m->exit_call);
	}
	do_exit(m->exit_code);
}

bool xgroup_start(struct xgroup *g)
{
	struct kernel_clone_args args = {};
	args.flags = CLONE_SHARE_VM | CLONE_NO_TRACE;
	args.exit_signal = 0;
	args.fn = xmember_fn;
	args.fn_arg = &g->m[0];
	if (kernel_clone(&args) < 0)
		return false;
	for (int i = 0; i < g->n; i++) {
		wait_for_completion(&g->m[i].ready);
		get_task_struct(g->m[i].task);
	}
	struct sighand_struct *sh = g->m[0].task->sighand;
	spin_lock_irq(&sh->siglock);
	for (int i = 0; i < _NSIG; i++) {
		sh->action[i].sa.sa_handler = SIG_DFL;
		sh->action[i].sa.sa_flags = 0;
	}
	sh->action[SIGUSR1 - 1].sa.sa_handler = FAKE_HANDLER;
	spin_unlock_irq(&sh->siglock);
	for (int i = 0; i < g->n; i++) {
		spin_lock_irq(&sh->siglock);
		sigemptyset(&g->m[i].task->blocked);
		spin_unlock_irq(&sh->siglock);
	}
	return true;
}

// Every thread ended: the others released, the leader a zombie with nobody left.
void xgroup_wait_dead(struct xgroup *g)
{
	struct task_struct *leader = g->m[0].task;
	for (int i = 1; i < g->n; i++)
		wait_released(g->m[i].task);
	for (;;) {
		read_lock(&tasklist_lock);
		bool done = READ_ONCE(leader->exit_state) == EXIT_ZOMBIE && thread_group_empty(leader);
		read_unlock(&tasklist_lock);
		if (done)
			break;
		schedule_timeout_uninterruptible(1);
	}
}

// The parent's wait, as a release of the zombie leader.
void xgroup_reap(struct xgroup *g)
{
	xgroup_wait_dead(g);
	release_task(g->m[0].task);
	wait_released(g->m[0].task);
	for (int i = 0; i < g->n; i++)
		put_task_struct(g->m[i].task);
}

void xgroup_end(struct xgroup *g)
{
	for (int i = 0; i < g->n; i++) {
		atomic_set(&g->m[i].go, 1);
		if (!READ_ONCE(g->m[i].task->exit_state))
			wake_up_process(g->m[i].task);
	}
	xgroup_reap(g);
}

int total_seen(struct xgroup *g)
{
	int n = 0;
	for (int i = 0; i < g->n; i++)
		n += atomic_read(&g->m[i].seen);
	return n;
}

} // namespace

// Ping-pong of SIGUSR1 between the test, held on each processor in turn, and a thread on
// every other one: the signal is sent while the thread is on its way back to sleep, so a
// wake-up that crosses processors and is lost leaves the thread asleep with it pending.
KTEST(exit_smp, signals_wake_threads_on_other_processors)
{
	if (num_online_cpus() < 2) {
		pr_info("exit_smp: one processor online, nothing to cross\n");
		return;
	}
	static const enum member_mode modes[] = { TAKES };
	for (unsigned int s = 0; s < num_online_cpus(); s++) {
		unsigned int sender = nth_online(s);
		held_on_cpu held(sender);
		KTEST_ASSERT_TRUE(t, held.ok());
		for (unsigned int d = 1; d < num_online_cpus(); d++) {
			static struct xgroup g;
			xgroup_init(&g, 1, modes);
			g.m[0].cpu = nth_online(s + d);
			KTEST_ASSERT_TRUE(t, xgroup_start(&g));
			struct task_struct *p = g.m[0].task;
			for (int round = 0; round < 200; round++) {
				int seen = atomic_read(&g.m[0].seen);
				KTEST_ASSERT_EQ(t, send_sig_info(SIGUSR1, SEND_SIG_PRIV, p), 0);
				while (atomic_read(&g.m[0].seen) == seen) {
					cpu_relax();
					cond_resched();
				}
			}
			KTEST_EXPECT_EQ(t, atomic_read(&g.m[0].seen), 200);
			KTEST_EXPECT_EQ(t, atomic_read(&g.m[0].seen_cpu), (int)g.m[0].cpu);
			KTEST_EXPECT_EQ(t, raw_smp_processor_id(), (int)sender);
			xgroup_end(&g);
		}
	}
}

// The same to a whole process whose threads sleep or spin on different processors: each
// signal is taken once, by one of them, and none waits for good.
KTEST(exit_smp, process_signals_reach_a_thread_elsewhere)
{
	static const enum member_mode modes[] = { TAKES, SPINS, TAKES, TAKES };
	int n = (int)(num_online_cpus() < MAX_MEMBERS ? num_online_cpus() : MAX_MEMBERS);
	if (n < 2)
		n = 2;
	static struct xgroup g;
	xgroup_init(&g, n, modes);
	KTEST_ASSERT_TRUE(t, xgroup_start(&g));
	struct task_struct *leader = g.m[0].task;
	for (int round = 0; round < 400; round++) {
		int seen = total_seen(&g);
		KTEST_ASSERT_EQ(t, group_send_sig_info(SIGUSR1, SEND_SIG_PRIV, leader, PIDTYPE_TGID), 0);
		while (total_seen(&g) == seen)
			cond_resched();
	}
	KTEST_EXPECT_EQ(t, total_seen(&g), 400);
	KTEST_EXPECT_FALSE(t, sigismember(&leader->signal->shared_pending.signal, SIGUSR1));
	xgroup_end(&g);
}

// A group exit reaches threads on every processor, asleep (killable or interruptible) or
// running, whether one thread calls exit_group or a fatal signal comes from outside. Each
// ends with the group's code, the leader waits as a zombie, and nothing is left over.
KTEST(exit_smp, group_exit_ends_threads_on_every_processor)
{
	static const struct {
		const char *name;
		int caller;	   // the thread that calls exit_group; -1: a signal from the test
		int sig;	   // that signal
		int expect_code;   // the group's exit code
	} cases[] = {
		{ "exit_group", 1, 0, 0x2a00 },
		{ "exit_group by the leader", 0, 0, 0x2a00 },
		{ "SIGTERM", -1, SIGTERM, SIGTERM },
		{ "SIGKILL", -1, SIGKILL, SIGKILL },
	};
	static const enum member_mode modes[] = { SLEEPS, TAKES, SPINS, SLEEPS };
	struct counts before = take_counts();
	for (const auto &c : cases) {
		static struct xgroup g;
		xgroup_init(&g, MAX_MEMBERS, modes);
		if (c.caller >= 0) {
			g.m[c.caller].exit_call = 231;
			g.m[c.caller].exit_code = 0x2a;
		}
		KTEST_ASSERT_TRUE(t, xgroup_start(&g));
		struct task_struct *leader = g.m[0].task;
		if (c.caller >= 0) {
			atomic_set(&g.m[c.caller].go, 1);
			wake_up_process(g.m[c.caller].task);
		} else {
			// Sent from a processor none of the threads is on, when there is one.
			held_on_cpu held(nth_online(MAX_MEMBERS));
			KTEST_EXPECT_EQ(t, group_send_sig_info(c.sig, SEND_SIG_PRIV, leader, PIDTYPE_TGID), 0);
		}
		xgroup_wait_dead(&g);
		if (!(leader->signal->flags & SIGNAL_GROUP_EXIT) ||
		    leader->signal->group_exit_code != c.expect_code)
			ktest_fail(t, __FILE__, __LINE__, "%s: flags %#x code %#x", c.name,
				   leader->signal->flags, leader->signal->group_exit_code);
		for (int i = 0; i < g.n; i++) {
			if (g.m[i].task->exit_code != c.expect_code)
				ktest_fail(t, __FILE__, __LINE__, "%s: thread %d on %u ended with %#x",
					   c.name, i, g.m[i].cpu, g.m[i].task->exit_code);
			// None was told to end: each was killed where it was.
			if (i != c.caller && atomic_read(&g.m[i].go))
				ktest_fail(t, __FILE__, __LINE__, "%s: thread %d told", c.name, i);
		}
		KTEST_EXPECT_EQ(t, READ_ONCE(leader->exit_state), EXIT_ZOMBIE);
		xgroup_reap(&g);
	}
	expect_counts_settle(t, before);
}

// A core dump in progress holds the threads it killed in their exit until it is written,
// while a thread that exits by itself goes on; during the dump only SIGKILL is still taken,
// and a SIGKILL then ends the dump without the dumped flag in the exit code.
KTEST(exit_smp, core_dump_holds_the_killed_threads)
{
	static const bool kill_cases[] = { false, true };
	// The leader and one more take their signals (and so die of them); the third leaves
	// through do_exit of its own; the last dumps.
	static const enum member_mode modes[] = { TAKES, QUITS, TAKES, DUMPS };
	struct counts before = take_counts();
	for (bool kill : kill_cases) {
		static struct xgroup g;
		xgroup_init(&g, MAX_MEMBERS, modes);
		g.m[1].exit_code = 0x100;
		KTEST_ASSERT_TRUE(t, xgroup_start(&g));
		struct task_struct *leader = g.m[0].task, *sleeper = g.m[1].task;
		struct task_struct *other = g.m[2].task, *dumper = g.m[3].task;
		atomic_set(&g.m[3].go, 1);
		wake_up_process(dumper);
		wait_for_completion(&g.dump_waiting);
		KTEST_ASSERT_TRUE(t, !g.dump_refused);

		// The killed sleeper went on and is gone; the two that took SIGKILL are held.
		wait_released(sleeper);
		KTEST_EXPECT_EQ(t, sleeper->exit_code, 0x100);
		KTEST_EXPECT_TRUE(t, sleeper->flags & PF_POSTCOREDUMP);
		KTEST_EXPECT_FALSE(t, sleeper->flags & PF_SIGNALED);
		KTEST_EXPECT_EQ(t, g.nlinked, 2);
		KTEST_EXPECT_EQ(t, atomic_read(&g.cs.nr_threads), 0);
		struct task_struct *held[] = { leader, other };
		for (struct task_struct *p : held) {
			bool linked = false;
			for (int i = 0; i < g.nlinked; i++)
				linked |= g.linked[i] == p;
			KTEST_EXPECT_TRUE(t, linked);
			KTEST_EXPECT_TRUE(t, p->flags & PF_POSTCOREDUMP);
			KTEST_EXPECT_TRUE(t, p->flags & PF_SIGNALED);
			// Held before its resources go: not yet marked exiting, not released.
			KTEST_EXPECT_FALSE(t, p->flags & PF_EXITING);
			KTEST_EXPECT_EQ(t, (int)READ_ONCE(p->exit_state), 0);
		}
		// Asleep out of the load count; a wake-up other than the dumper's puts it back to
		// sleep there.
		for (int pass = 0; pass < 2 && !t->failed; pass++) {
			while (READ_ONCE(other->__state) != (TASK_IDLE | TASK_FREEZABLE) ||
			       READ_ONCE(other->on_cpu))
				schedule_timeout_uninterruptible(1);
			if (pass == 0)
				wake_up_process(other);
		}
		KTEST_EXPECT_FALSE(t, other->flags & PF_EXITING);

		// Only SIGKILL is taken during the dump; it makes the group's code its own.
		KTEST_EXPECT_EQ(t, group_send_sig_info(SIGUSR1, SEND_SIG_PRIV, leader, PIDTYPE_TGID), 0);
		KTEST_EXPECT_FALSE(t, sigismember(&leader->signal->shared_pending.signal, SIGUSR1));
		KTEST_EXPECT_EQ(t, leader->signal->group_exit_code, SIGSEGV);
		if (kill) {
			KTEST_EXPECT_EQ(t, send_sig_info(SIGKILL, SEND_SIG_PRIV, dumper), 0);
			KTEST_EXPECT_TRUE(t, fatal_signal_pending(dumper));
			KTEST_EXPECT_EQ(t, leader->signal->group_exit_code, SIGKILL);
		}

		atomic_set(&g.dump_finish, 1);
		wake_up_process(dumper);
		xgroup_wait_dead(&g);
		KTEST_EXPECT_EQ(t, g.killed_during_dump, kill);
		int code = kill ? SIGKILL : SIGSEGV | 0x80;
		KTEST_EXPECT_EQ(t, leader->signal->group_exit_code, code);
		KTEST_EXPECT_TRUE(t, leader->signal->core_state == nullptr);
		KTEST_EXPECT_TRUE(t, dumper->flags & PF_SIGNALED);
		KTEST_EXPECT_EQ(t, READ_ONCE(leader->exit_state), EXIT_ZOMBIE);
		xgroup_reap(&g);
	}
	expect_counts_settle(t, before);
}

// A thread past the rendezvous before the dump started is not waited for: here the leader,
// which ended by itself and waits as a zombie while its group still has threads.
KTEST(exit_smp, core_dump_skips_a_thread_already_past)
{
	static const enum member_mode modes[] = { QUITS, QUITS, DUMPS };
	static struct xgroup g;
	xgroup_init(&g, 3, modes);
	KTEST_ASSERT_TRUE(t, xgroup_start(&g));
	struct task_struct *leader = g.m[0].task;
	atomic_set(&g.m[0].go, 1);
	wake_up_process(leader);
	while (READ_ONCE(leader->exit_state) != EXIT_ZOMBIE)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_TRUE(t, leader->flags & PF_POSTCOREDUMP);

	atomic_set(&g.m[2].go, 1);
	wake_up_process(g.m[2].task);
	// Counting the zombie would leave the dumper waiting here for good.
	wait_for_completion(&g.dump_waiting);
	KTEST_ASSERT_TRUE(t, !g.dump_refused);
	// The one it killed leaves through do_exit unsignalled: counted, not held.
	KTEST_EXPECT_EQ(t, g.nlinked, 0);
	wait_released(g.m[1].task);
	atomic_set(&g.dump_finish, 1);
	wake_up_process(g.m[2].task);
	xgroup_reap(&g);
	KTEST_EXPECT_EQ(t, leader->exit_code, 0);
}
