// Small processes for the signal and exit tests: a leader made by process 1 (exit signal
// none, so it waits as a zombie that the test releases) and up to two more threads of its
// group. Each member blocks what it was told, sleeps killably until told to end or killed,
// and never takes a signal, so its pending sets stay as the senders left them.
#pragma once
#include "testing/ktest/ktest.h"
#include <asm/ptrace.h>
#include <orvex/atomic.h>
#include <orvex/completion.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/sched/user.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/timer.h>
#include <uapi/sched.h>

extern "C" [[noreturn]] void do_exit(long code);
extern "C" void release_task(struct task_struct *p);
extern "C" long x64_sys_call(const struct pt_regs *regs, unsigned int nr);

struct sig_group;

struct sig_member {
	struct sig_group *g;
	int idx;
	unsigned long block; // its blocked set
	bool set_uids;	     // take the real and saved uid below
	uid_t uid, suid;
	struct task_struct *task;
	atomic_t go;
	long exit_code; // what it ends with
	unsigned int exit_call; // 0: do_exit(exit_code); else that system call with exit_code
	struct completion ready;
};

struct sig_group {
	int n;
	bool ended;
	bool subreaper;		 // the leader adopts orphaned descendants
	int exit_signal;	 // sent to the parent when the group is gone
	struct sig_group *child; // a process the leader makes (its parent is the leader)
	long pending_base; // signals charged to process 1's user before
	struct sig_member m[3];
};

static inline long sig_charged(void)
{
	return atomic_long_read(&current_cred()->ucounts->rlimit[UCOUNT_RLIMIT_SIGPENDING]);
}

static inline void sig_group_init(struct sig_group *g, int n)
{
	memset(g, 0, sizeof(*g));
	g->n = n;
	g->pending_base = sig_charged();
	for (int i = 0; i < n; i++) {
		g->m[i].g = g;
		g->m[i].idx = i;
		init_completion(&g->m[i].ready);
	}
}

static inline bool sig_group_start(struct sig_group *g);

static inline int sig_member_fn(void *data)
{
	auto *m = static_cast<struct sig_member *>(data);
	struct task_struct *cur = get_current();

	if (m->set_uids) {
		struct cred *c = prepare_creds();
		c->uid.val = m->uid;
		c->suid.val = m->suid;
		commit_creds(c);
	}
	spin_lock_irq(&cur->sighand->siglock);
	cur->blocked.sig[0] = m->block;
	spin_unlock_irq(&cur->sighand->siglock);
	m->task = cur;
	if (m->idx == 0) {
		// The leader makes the other threads of its group.
		for (int i = 1; i < m->g->n; i++) {
			struct kernel_clone_args args = {};
			args.flags = CLONE_SHARE_VM | CLONE_SHARE_FS | CLONE_SHARE_FILES |
				     CLONE_SHARE_SIGHAND | CLONE_SAME_GROUP | CLONE_NO_TRACE;
			args.fn = sig_member_fn;
			args.fn_arg = &m->g->m[i];
			kernel_clone(&args);
		}
		if (m->g->subreaper)
			cur->signal->is_child_subreaper = 1;
		if (m->g->child)
			sig_group_start(m->g->child);
	}
	complete(&m->ready);
	for (;;) {
		set_current_state(TASK_KILLABLE);
		if (atomic_read(&m->go) || fatal_signal_pending(cur))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	if (m->exit_call && !fatal_signal_pending(cur)) {
		struct pt_regs regs = {};
		regs.di = (unsigned long)m->exit_code;
		x64_sys_call(&regs, m->exit_call);
	}
	do_exit(m->exit_code);
}

static inline bool sig_group_start(struct sig_group *g)
{
	struct kernel_clone_args args = {};
	args.flags = CLONE_SHARE_VM | CLONE_NO_TRACE;
	args.exit_signal = g->exit_signal;
	args.fn = sig_member_fn;
	args.fn_arg = &g->m[0];
	if (kernel_clone(&args) < 0)
		return false;
	for (int i = 0; i < g->n; i++) {
		wait_for_completion(&g->m[i].ready);
		get_task_struct(g->m[i].task);
	}
	// Every handler at its default.
	struct sighand_struct *sh = g->m[0].task->sighand;
	spin_lock_irq(&sh->siglock);
	for (int i = 0; i < _NSIG; i++)
		sh->action[i].sa.sa_handler = SIG_DFL;
	spin_unlock_irq(&sh->siglock);
	return true;
}

static inline void set_handler(struct task_struct *p, int sig, unsigned long handler)
{
	spin_lock_irq(&p->sighand->siglock);
	p->sighand->action[sig - 1].sa.sa_handler = handler;
	spin_unlock_irq(&p->sighand->siglock);
}

static inline void sig_wait_released(struct task_struct *p)
{
	while (refcount_read(&p->rcu_users) != 0)
		schedule_timeout_uninterruptible(1);
}

// Tells one thread (not the leader) to end and waits until it is released.
static inline void sig_member_end(struct sig_group *g, int i)
{
	struct task_struct *p = g->m[i].task;
	atomic_set(&g->m[i].go, 1);
	wake_up_process(p);
	sig_wait_released(p);
}

// Waits until every thread ended (told to, or killed): the others released, the leader
// released by its own exit or a zombie with nobody left in its group. True for a zombie.
static inline bool sig_group_wait_dead(struct sig_group *g)
{
	struct task_struct *leader = g->m[0].task;
	for (int i = 1; i < g->n; i++)
		sig_wait_released(g->m[i].task);
	for (;;) {
		// One look under the lock: a group's last release changes both at once.
		read_lock(&tasklist_lock);
		unsigned int state = READ_ONCE(leader->exit_state);
		bool empty = thread_group_empty(leader);
		read_unlock(&tasklist_lock);
		if (state == EXIT_DEAD)
			return false;
		if (state == EXIT_ZOMBIE && empty)
			return true;
		schedule_timeout_uninterruptible(1);
	}
}

static inline void sig_group_tell_all(struct sig_group *g)
{
	for (int i = 0; i < g->n; i++) {
		atomic_set(&g->m[i].go, 1);
		if (!READ_ONCE(g->m[i].task->exit_state))
			wake_up_process(g->m[i].task);
	}
}

// Its parent's wait would do this.
static inline void sig_group_reap(struct sig_group *g)
{
	struct task_struct *leader = g->m[0].task;
	if (sig_group_wait_dead(g))
		release_task(leader);
	sig_wait_released(leader);
	for (int i = 0; i < g->n; i++)
		put_task_struct(g->m[i].task);
}

static inline void sig_group_end(struct sig_group *g)
{
	if (g->ended)
		return;
	g->ended = true;
	sig_group_tell_all(g);
	sig_group_reap(g);
}

// Every record queued for the group was freed with it.
static inline void expect_sigqueue_baseline(struct ktest *t, struct sig_group *g)
{
	KTEST_EXPECT_EQ(t, sig_charged(), g->pending_base);
}

// Process 1 acts as another user, without the kill capability.
static inline const struct cred *sender_become(uid_t uid, uid_t euid)
{
	struct cred *c = prepare_creds();
	c->uid.val = uid;
	c->euid.val = euid;
	c->cap_effective.val = 0;
	const struct cred *old = override_creds(c);
	put_cred(c);
	return old;
}

static inline void sender_restore(const struct cred *old) { revert_creds(old); }
