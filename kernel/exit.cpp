// Task exit: do_exit gives back what the thread holds, exit_notify hands its children to a
// new parent and decides whether it waits as a zombie or is released at once, and
// release_task unlinks a released thread from the pid hash, the lists and its group. The
// record and the stack follow after the grace period, once the last schedule dropped them.
#include "kernel/sched/cputime.h"
#include <orvex/bug.h>
#include <orvex/coredump.h>
#include <orvex/fs_struct.h>
#include <orvex/init.h>
#include <orvex/kobject.h>
#include <orvex/list.h>
#include <orvex/mm_struct.h>
#include <orvex/nsproxy.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/posix_timers.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/sched.h>
#include <orvex/tty.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/sched/user.h>
#include <orvex/cred.h>
#include <orvex/hardirq.h>
#include <orvex/signal.h>
#include <orvex/syscalls.h>
#include <orvex/sysctl.h>
#include <orvex/init.h>
#include <orvex/wait.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>
#include <uapi/signal.h>
#include <orvex/wait_child.h>
#include <asm/irqflags.h>
#include <asm/switch_to.h>


DECLARE_PER_CPU(unsigned long, process_counts);

extern "C" {
[[noreturn]] void do_exit(long code);
[[noreturn]] void abort(void);
void exit_sem(struct task_struct *tsk);
void exit_thread(struct task_struct *tsk);
void task_work_run(void);
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
}

extern "C" {
// Oopses so far, and how many end in a panic (0: no limit).
atomic_t oops_count;
unsigned int oops_limit = 10000;
}

namespace {

constexpr int SIGCHLD_SIGNAL = 17;


// Whether the group loses its last member with a parent outside it in the same session
// (ignoring one task that is on its way out).
bool will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored_task)
{
	struct task_struct *p;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID]) {
		if (p == ignored_task || (p->exit_state && thread_group_empty(p)) ||
		    is_global_init(p->real_parent))
			continue;
		if (task_pgrp(p->real_parent) != pgrp &&
		    task_session(p->real_parent) == task_session(p))
			return false;
	}
	return true;
}

bool has_stopped_jobs(struct pid *pgrp)
{
	struct task_struct *p;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID])
		if (p->signal->flags & SIGNAL_STOP_STOPPED)
			return true;
	return false;
}

// A group orphaned by this exit with stopped members would stay stopped for good: it gets a
// hang-up and a continue. tasklist_lock is held.
void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent)
{
	struct pid *pgrp = task_pgrp(tsk);
	struct task_struct *ignored_task = tsk;

	if (!parent)
		// The whole group exits: tsk is already gone in effect.
		parent = tsk->real_parent;
	else
		ignored_task = nullptr;
	if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
	    will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
		__kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, pgrp);
		__kill_pgrp_info(SIGCONT, SEND_SIG_PRIV, pgrp);
	}
}

// A thread of p's group that is not exiting, or NULL.
struct task_struct *find_alive_thread(struct task_struct *p)
{
	struct task_struct *t;
	list_for_each_entry(t, &p->signal->thread_head, thread_node)
		if (!(t->flags & PF_EXITING))
			return t;
	return nullptr;
}

// Unlinks an entry that lockless readers may still be walking: its next pointer stays.
void list_del_keep_next(struct list_head *entry)
{
	__list_del_entry(entry);
	entry->prev = LIST_POISON2;
}

void __unhash_process(struct task_struct *p, bool group_dead)
{
	nr_threads--;
	detach_pid(p, PIDTYPE_PID);
	if (group_dead) {
		detach_pid(p, PIDTYPE_TGID);
		detach_pid(p, PIDTYPE_PGID);
		detach_pid(p, PIDTYPE_SID);
		list_del_keep_next(&p->tasks);
		list_del_init(&p->sibling);
		this_cpu_dec(process_counts);
	}
	list_del_keep_next(&p->thread_node);
}

// Unlinks the thread from its group and the pid hash; called with tasklist_lock held.
void __exit_signal(struct task_struct *tsk) __no_lock_analysis
{
	struct signal_struct *sig = tsk->signal;
	bool group_dead = thread_group_leader(tsk);
	struct sighand_struct *sighand = tsk->sighand;

	spin_lock(&sighand->siglock);
	if (!group_dead && sig->curr_target == tsk) {
		struct task_struct *next = list_entry(tsk->thread_node.next, struct task_struct, thread_node);
		if (&next->thread_node == &sig->thread_head)
			next = list_first_entry(&sig->thread_head, struct task_struct, thread_node);
		sig->curr_target = next;
	}
	if (!group_dead && sig->notify_count > 0 && !--sig->notify_count)
		wake_up_process(sig->group_exec_task);
	spin_lock(&sig->stats_lock);
	sig->utime += tsk->utime;
	sig->stime += tsk->stime;
	sig->sum_sched_runtime += tsk->se.sum_exec_runtime;
	sig->nvcsw += tsk->nvcsw;
	sig->nivcsw += tsk->nivcsw;
	sig->min_flt += tsk->min_flt;
	sig->maj_flt += tsk->maj_flt;
	sig->inblock += tsk->ioac.rchar / 512;
	sig->oublock += tsk->ioac.wchar / 512;
	task_io_accounting_add(&sig->ioac, &tsk->ioac);
	spin_unlock(&sig->stats_lock);
	sig->nr_threads--;
	struct tty_struct *tty = nullptr;
	if (group_dead) {
		tty = sig->tty;
		sig->tty = nullptr;
	}
	__unhash_process(tsk, group_dead);

	flush_sigqueue(&tsk->pending);
	tsk->sighand = nullptr;
	spin_unlock(&sighand->siglock);

	__cleanup_sighand(sighand);
	clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
	if (group_dead) {
		flush_sigqueue(&sig->shared_pending);
		tty_kref_put(tty);
	}
}

struct task_struct *find_child_reaper(struct task_struct *father, struct list_head *dead)
	__no_lock_analysis
{
	struct pid_namespace *ns = task_active_pid_ns(father);
	struct task_struct *reaper = ns->child_reaper;
	if (reaper != father)
		return reaper;
	// Another thread of the namespace's init takes over.
	reaper = find_alive_thread(father);
	if (reaper) {
		ns->child_reaper = reaper;
		return reaper;
	}
	// The namespace's last init thread (the global one panicked before this point): the
	// namespace ends with it, every other task killed and reaped first.
	write_unlock_irq(&tasklist_lock);
	struct task_struct *p, *n;
	list_for_each_entry_safe(p, n, dead, ptrace_entry) {
		list_del_init(&p->ptrace_entry);
		release_task(p);
	}
	zap_pid_ns_processes(ns);
	write_lock_irq(&tasklist_lock);
	return father;
}

// The new parent of father's children: a live thread of its own group, else the nearest
// subreaper above it in the same namespace, else the namespace's reaper.
struct task_struct *find_new_reaper(struct task_struct *father, struct task_struct *child_reaper)
{
	struct task_struct *thread = find_alive_thread(father);
	if (thread)
		return thread;
	if (father->signal->has_child_subreaper) {
		unsigned int ns_level = father->thread_pid->level;
		for (struct task_struct *reaper = father->real_parent;
		     reaper != &init_task && reaper->thread_pid->level == ns_level;
		     reaper = reaper->real_parent) {
			if (!reaper->signal->is_child_subreaper)
				continue;
			thread = find_alive_thread(reaper);
			if (thread)
				return thread;
		}
	}
	return child_reaper;
}

// Gives father's children to their new parent; released zombies go to dead. tasklist_lock
// is held.
void forget_original_parent(struct task_struct *father, struct list_head *dead)
{
	struct task_struct *child_reaper = find_child_reaper(father, dead);
	if (list_empty(&father->children))
		return;
	struct task_struct *reaper = find_new_reaper(father, child_reaper);
	struct task_struct *p, *t;

	list_for_each_entry(p, &father->children, sibling) {
		list_for_each_entry(t, &p->signal->thread_head, thread_node) {
			t->real_parent = reaper;
			BUG_ON((!t->ptrace) != (t->parent == father));
			if (likely(!t->ptrace))
				t->parent = t->real_parent;
			if (t->pdeath_signal)
				group_send_sig_info(t->pdeath_signal, SEND_SIG_NOINFO, t, PIDTYPE_TGID);
		}
		// Within father's own group nothing changes for the child.
		if (reaper->signal == father->signal || p->exit_state == EXIT_DEAD)
			continue;
		p->exit_signal = SIGCHLD_SIGNAL;
		if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
			if (do_notify_parent(p, p->exit_signal)) {
				p->exit_state = EXIT_DEAD;
				list_add(&p->ptrace_entry, dead);
			}
		}
		kill_orphaned_pgrp(p, father);
	}
	list_splice_tail_init(&father->children, &reaper->children);
}

void exit_notify(struct task_struct *tsk, bool group_dead)
{
	LIST_HEAD(dead);
	bool autoreap;

	write_lock_irq(&tasklist_lock);
	forget_original_parent(tsk, &dead);
	if (group_dead)
		kill_orphaned_pgrp(tsk->group_leader, nullptr);

	tsk->exit_state = EXIT_ZOMBIE;
	if (!thread_group_leader(tsk) || thread_group_empty(tsk))
		do_notify_pidfd(tsk);
	if (thread_group_leader(tsk))
		// A leader whose other threads still run waits silently: the last of them tells
		// the parent when it is released.
		autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
	else
		autoreap = true;
	if (autoreap) {
		tsk->exit_state = EXIT_DEAD;
		list_add(&tsk->ptrace_entry, &dead);
	}
	// An exec that kills the other threads waits for the old leader.
	if (unlikely(tsk->signal->notify_count < 0))
		wake_up_process(tsk->signal->group_exec_task);
	write_unlock_irq(&tasklist_lock);

	struct task_struct *p, *n;
	list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
		list_del_init(&p->ptrace_entry);
		release_task(p);
	}
}

// A user address space is left for lazy use: it stays the active one until the last switch.
void exit_mm(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->mm;
	exit_mm_release(tsk, mm);
	if (!mm)
		return;
	mmgrab(mm);
	BUG_ON(mm != tsk->active_mm);
	task_lock(tsk);
	tsk->mm = nullptr;
	task_unlock(tsk);
	mmput(mm);
}

// A core dump is in progress: the dumper waits until each of the other threads got here. A
// thread killed by a signal is part of the dump and stays here, asleep and out of the load
// count, until the dumper has written it out and cleared its entry; one that exits for
// another reason goes on at once.
void join_core_dump(struct task_struct *tsk, struct core_state *core_state)
{
	struct core_thread self;
	self.task = tsk;
	if (tsk->flags & PF_SIGNALED)
		self.next = xchg(&core_state->dumper.next, &self);
	else
		self.task = nullptr;
	// The dumper may go on as soon as the count reaches 0: self is linked before.
	if (atomic_dec_and_test(&core_state->nr_threads))
		complete(&core_state->startup);
	for (;;) {
		set_current_state(TASK_IDLE | TASK_FREEZABLE);
		if (!READ_ONCE(self.task))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

} // namespace

extern "C" {

void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
	__wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, p);
}

void release_task(struct task_struct *p)
{
	struct task_struct *leader;
	bool zap_leader;
repeat:
	dec_rlimit_ucounts(p->real_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);

	write_lock_irq(&tasklist_lock);
	BUG_ON(!list_empty(&p->ptraced));
	struct pid *thread_pid = get_pid(p->thread_pid);
	__exit_signal(p);

	// The last thread of a zombie leader's group tells the leader's parent for it.
	zap_leader = false;
	leader = p->group_leader;
	if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
		zap_leader = do_notify_parent(leader, leader->exit_signal);
		if (zap_leader)
			leader->exit_state = EXIT_DEAD;
	}
	write_unlock_irq(&tasklist_lock);

	proc_flush_pid(thread_pid);
	put_pid(thread_pid);
	release_thread(p);
	put_task_struct_rcu_user(p);

	p = leader;
	if (unlikely(zap_leader))
		goto repeat;
}

void do_exit(long code)
{
	struct task_struct *tsk = get_current();

	WARN_ON(raw_irqs_disabled());
	// Requests held back in a plug would never be sent.
	WARN_ON(tsk->plug);

	spin_lock_irq(&tsk->sighand->siglock);
	if (!--tsk->signal->quick_threads && !(tsk->signal->flags & SIGNAL_GROUP_EXIT)) {
		tsk->signal->flags = SIGNAL_GROUP_EXIT;
		tsk->signal->group_exit_code = (int)code;
	}
	// A dump that starts after this point does not wait for this thread.
	tsk->flags |= PF_POSTCOREDUMP;
	struct core_state *core_state = tsk->signal->core_state;
	spin_unlock_irq(&tsk->sighand->siglock);
	if (unlikely(core_state))
		join_core_dump(tsk, core_state);

	exit_signals(tsk); // sets PF_EXITING

	bool group_dead = atomic_dec_and_test(&tsk->signal->live);
	if (group_dead && tsk->tgid == 1)
		panic("Attempted to kill init! exitcode=0x%08x\n",
		      tsk->signal->group_exit_code ? tsk->signal->group_exit_code : (int)code);
	if (group_dead) {
		// The last thread takes the process's timers with it.
		hrtimer_cancel(&tsk->signal->real_timer);
		exit_itimers(tsk);
	}

	tsk->exit_code = (int)code;
	exit_mm(tsk); // completes vfork_done: a kernel thread's stopper goes on from here
	exit_sem(tsk);
	if (group_dead)
		tty_audit_exit();
	exit_files(tsk);
	exit_fs(tsk);
	// A session leader's exit hangs up its terminal and signals the foreground group.
	if (group_dead)
		disassociate_ctty(1);
	exit_task_namespaces(tsk);
	task_work_run();
	exit_thread(tsk);

	exit_notify(tsk, group_dead);
	exit_task_stack_account(tsk);
	do_task_dead();
}

void do_group_exit(int exit_code)
{
	struct task_struct *cur = get_current();
	struct signal_struct *sig = cur->signal;

	if (sig->flags & SIGNAL_GROUP_EXIT) {
		exit_code = sig->group_exit_code;
	} else if (sig->group_exec_task) {
		exit_code = 0;
	} else {
		struct sighand_struct *const sighand = cur->sighand;
		spin_lock_irq(&sighand->siglock);
		if (sig->flags & SIGNAL_GROUP_EXIT) {
			exit_code = sig->group_exit_code;
		} else if (sig->group_exec_task) {
			exit_code = 0;
		} else {
			sig->group_exit_code = exit_code;
			sig->flags = SIGNAL_GROUP_EXIT;
			zap_other_threads(cur);
		}
		spin_unlock_irq(&sighand->siglock);
	}
	do_exit(exit_code);
}

void make_task_dead(int signr)
{
	struct task_struct *tsk = get_current();

	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(!tsk->pid))
		panic("Attempted to kill the idle task!");
	if (unlikely(raw_irqs_disabled())) {
		pr_info("note: %s[%d] exited with irqs disabled\n", tsk->comm, tsk->pid);
		local_irq_enable();
	}
	if (unlikely(preempt_count())) {
		pr_info("note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid,
			preempt_count());
		preempt_count_set((int)PREEMPT_ENABLED);
	}

	// Each oops may leave locks held and state broken: past the limit, stop.
	unsigned int limit = READ_ONCE(oops_limit);
	if (atomic_inc_return(&oops_count) >= (int)limit && limit)
		panic("Oopsed too often (kernel.oops_limit is %d)", limit);

	if (unlikely(tsk->flags & PF_EXITING)) {
		// The oops came inside exit: the task can neither finish nor be reaped.
		pr_alert("Fixing recursive fault but reboot is needed!\n");
		tsk->exit_state = EXIT_DEAD;
		refcount_inc(&tsk->rcu_users);
		do_task_dead();
	}
	do_exit(signr);
}

// The end of code that cannot go on: the trap report, then the task dies as after an oops.
[[noreturn]] void abort(void)
{
	BUG();
}

bool is_current_pgrp_orphaned(void)
{
	read_lock(&tasklist_lock);
	bool retval = will_become_orphaned_pgrp(task_pgrp(get_current()), nullptr);
	read_unlock(&tasklist_lock);
	return retval;
}

} // extern "C"

// Waiting for children: one engine scans the caller's children (and those of its other
// threads) under the task-list lock, reports the first event that matches the request and
// reaps a zombie it reports; with nothing ready it sleeps on the group's wait queue.

namespace {

constexpr int EXIT_TRACE = EXIT_ZOMBIE | EXIT_DEAD;
constexpr int PIDTYPE_ANY = PIDTYPE_MAX; // any child
constexpr int SIGCONT_NR = 18;
constexpr int INT_MIN_PID = -2147483647 - 1;

constexpr u64 NSEC_PER_USEC = 1000;

struct user_timeval ns_to_timeval(u64 ns)
{
	struct user_timeval tv;
	tv.tv_sec = (long)(ns / 1000000000ULL);
	tv.tv_usec = (long)((ns % 1000000000ULL) / NSEC_PER_USEC);
	return tv;
}

// What the child's whole group used, with its own reaped children.
void fill_child_rusage(struct task_struct *p, struct rusage *r)
{
	memset(r, 0, sizeof(*r));
	struct signal_struct *sig = p->signal;
	// The group's times split from its precise run time, as getrusage reports them.
	u64 utime, stime;
	thread_group_cputime_adjusted(p, &utime, &stime);
	utime += sig->cutime;
	stime += sig->cstime;
	unsigned long nvcsw = sig->cnvcsw, nivcsw = sig->cnivcsw;
	unsigned long minflt = sig->cmin_flt, majflt = sig->cmaj_flt;
	struct task_struct *t;
	// Threads may leave meanwhile: their records stay until a grace period passed.
	rcu_read_guard rcu_guard;
	list_for_each_entry(t, &sig->thread_head, thread_node) {
		nvcsw += t->nvcsw;
		nivcsw += t->nivcsw;
		minflt += t->min_flt;
		majflt += t->maj_flt;
	}
	r->ru_utime = ns_to_timeval(utime);
	r->ru_stime = ns_to_timeval(stime);
	r->ru_nvcsw = (long)nvcsw;
	r->ru_nivcsw = (long)nivcsw;
	r->ru_minflt = (long)minflt;
	r->ru_majflt = (long)majflt;
	r->ru_maxrss = (long)sig->cmaxrss;
}

struct pid *task_pid_type(struct task_struct *task, int type)
{
	return type == PIDTYPE_PID ? task->thread_pid : task->signal->pids[type];
}

bool eligible_pid(struct wait_opts *wo, struct task_struct *p)
{
	return wo->wo_type == PIDTYPE_ANY || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

int eligible_child(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
	if (!eligible_pid(wo, p))
		return 0;
	// A tracer waits for its tracees whatever their exit signal; __WALL takes every
	// child, and otherwise __WCLONE picks the children that do not signal SIGCHLD.
	if (ptrace || (wo->wo_flags & __WALL))
		return 1;
	if ((p->exit_signal != SIGCHLD_SIGNAL) ^ !!(wo->wo_flags & __WCLONE))
		return 0;
	return 1;
}

uid_t uid_for_waiter(struct task_struct *p)
{
	uid_t uid = from_kuid(current_user_ns(), __task_cred(p)->uid);
	return uid == (uid_t)-1 ? 65534 : uid;
}

pid_t pid_for_waiter(struct task_struct *p)
{
	return __task_pid_nr_ns(p, PIDTYPE_PID, task_active_pid_ns(get_current()));
}

// Adds a reaped group's use to the waiter's group.
void account_reaped(struct task_struct *p)
{
	struct signal_struct *psig = get_current()->signal;
	struct signal_struct *sig = p->signal;
	struct rusage r;
	fill_child_rusage(p, &r);
	// The group's adjusted times: they cover the ended threads' already.
	u64 tgutime, tgstime;
	thread_group_cputime_adjusted(p, &tgutime, &tgstime);
	unsigned long nvcsw = 0, nivcsw = 0, minflt = 0, majflt = 0;
	struct task_struct *t;
	list_for_each_entry(t, &sig->thread_head, thread_node) {
		nvcsw += t->nvcsw;
		nivcsw += t->nivcsw;
		minflt += t->min_flt;
		majflt += t->maj_flt;
	}
	spin_lock_irq(&psig->stats_lock);
	psig->cutime += tgutime + sig->cutime;
	psig->cstime += tgstime + sig->cstime;
	psig->cgtime += sig->cgtime + p->gtime;
	psig->cnvcsw += nvcsw + sig->cnvcsw;
	psig->cnivcsw += nivcsw + sig->cnivcsw;
	psig->cmin_flt += minflt + sig->cmin_flt;
	psig->cmaj_flt += majflt + sig->cmaj_flt;
	psig->cinblock += sig->cinblock;
	psig->coublock += sig->coublock;
	if (psig->cmaxrss < sig->cmaxrss)
		psig->cmaxrss = sig->cmaxrss;
	spin_unlock_irq(&psig->stats_lock);
}

// Turns an exit status into waitid's cause and status.
void fill_exit_info(struct waitid_info *info, int status, pid_t pid, uid_t uid)
{
	if ((status & 0x7f) == 0) {
		info->cause = CLD_EXITED;
		info->status = status >> 8;
	} else {
		info->cause = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
		info->status = status & 0x7f;
	}
	info->pid = pid;
	info->uid = uid;
}

// The stop code a waiter may see: the group's while it is stopped.
int *task_stopped_code(struct task_struct *p, bool ptrace)
{
	if (ptrace) {
		if ((p->jobctl & JOBCTL_TRACED) && !(p->jobctl & JOBCTL_LISTENING))
			return &p->exit_code;
	} else if (p->signal->flags & SIGNAL_STOP_STOPPED) {
		return &p->signal->group_exit_code;
	}
	return nullptr;
}

int wait_task_continued(struct wait_opts *wo, struct task_struct *p) __no_lock_analysis
{
	if (!(wo->wo_flags & WCONTINUED))
		return 0;
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
		return 0;
	spin_lock_irq(&p->sighand->siglock);
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) {
		spin_unlock_irq(&p->sighand->siglock);
		return 0;
	}
	if (!(wo->wo_flags & WNOWAIT))
		p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
	uid_t uid = uid_for_waiter(p);
	spin_unlock_irq(&p->sighand->siglock);

	pid_t pid = pid_for_waiter(p);
	get_task_struct(p);
	read_unlock(&tasklist_lock);
	if (wo->wo_rusage)
		fill_child_rusage(p, wo->wo_rusage);
	put_task_struct(p);
	if (!wo->wo_info) {
		wo->wo_stat = 0xffff;
	} else {
		wo->wo_info->cause = CLD_CONTINUED;
		wo->wo_info->pid = pid;
		wo->wo_info->uid = uid;
		wo->wo_info->status = SIGCONT_NR;
	}
	return pid;
}

int do_wait_thread(struct wait_opts *wo, struct task_struct *tsk)
{
	struct task_struct *p;
	list_for_each_entry(p, &tsk->children, sibling) {
		int ret = wait_consider_task(wo, false, p);
		if (ret)
			return ret;
	}
	return 0;
}

int ptrace_do_wait(struct wait_opts *wo, struct task_struct *tsk)
{
	struct task_struct *p;
	list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
		int ret = wait_consider_task(wo, true, p);
		if (ret)
			return ret;
	}
	return 0;
}

bool is_effectively_child(struct wait_opts *wo, bool ptrace, struct task_struct *target)
{
	struct task_struct *parent = !ptrace ? target->real_parent : target->parent;
	struct task_struct *cur = get_current();
	return cur == parent || (!(wo->wo_flags & __WNOTHREAD) && parent->signal == cur->signal);
}

int do_wait_pid(struct wait_opts *wo)
{
	struct task_struct *target = pid_task(wo->wo_pid, PIDTYPE_TGID);
	if (target && is_effectively_child(wo, false, target)) {
		int retval = wait_consider_task(wo, false, target);
		if (retval)
			return retval;
	}
	target = pid_task(wo->wo_pid, PIDTYPE_PID);
	if (target && target->ptrace && is_effectively_child(wo, true, target)) {
		int retval = wait_consider_task(wo, true, target);
		if (retval)
			return retval;
	}
	return 0;
}

} // namespace

extern "C" {

// Called with tasklist_lock read-held; drops it when it reports (non-zero result).
int wait_task_zombie(struct wait_opts *wo, struct task_struct *p) __no_lock_analysis
{
	if (!(wo->wo_flags & WEXITED))
		return 0;
	pid_t pid = pid_for_waiter(p);
	uid_t uid = uid_for_waiter(p);
	int status;

	if (unlikely(wo->wo_flags & WNOWAIT)) {
		status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code
								 : p->exit_code;
		get_task_struct(p);
		read_unlock(&tasklist_lock);
		if (wo->wo_rusage)
			fill_child_rusage(p, wo->wo_rusage);
		put_task_struct(p);
		goto out_info;
	}
	{
		// Whoever changes the state first reaps the child.
		int old = EXIT_ZOMBIE;
		if (!__atomic_compare_exchange_n(&p->exit_state, &old, EXIT_DEAD, false,
						 __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return 0;
	}
	read_unlock(&tasklist_lock);
	if (thread_group_leader(p))
		account_reaped(p);
	if (wo->wo_rusage)
		fill_child_rusage(p, wo->wo_rusage);
	status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
	wo->wo_stat = status;
	release_task(p);

out_info:
	if (wo->wo_info)
		fill_exit_info(wo->wo_info, status, pid, uid);
	return pid;
}

int wait_task_stopped(struct wait_opts *wo, int ptrace, struct task_struct *p)
	__no_lock_analysis
{
	if (!ptrace && !(wo->wo_flags & WUNTRACED))
		return 0;
	if (!task_stopped_code(p, ptrace))
		return 0;

	int exit_code = 0;
	spin_lock_irq(&p->sighand->siglock);
	int *p_code = task_stopped_code(p, ptrace);
	if (p_code) {
		exit_code = *p_code;
		// Reported once: the next wait does not see the same stop.
		if (exit_code && !(wo->wo_flags & WNOWAIT))
			*p_code = 0;
	}
	uid_t uid = uid_for_waiter(p);
	spin_unlock_irq(&p->sighand->siglock);
	if (!exit_code)
		return 0;

	get_task_struct(p);
	pid_t pid = pid_for_waiter(p);
	read_unlock(&tasklist_lock);
	if (wo->wo_rusage)
		fill_child_rusage(p, wo->wo_rusage);
	put_task_struct(p);
	if (!(wo->wo_flags & WNOWAIT))
		wo->wo_stat = (exit_code << 8) | 0x7f;
	if (wo->wo_info) {
		wo->wo_info->cause = ptrace ? CLD_TRAPPED : CLD_STOPPED;
		wo->wo_info->status = exit_code;
		wo->wo_info->pid = pid;
		wo->wo_info->uid = uid;
	}
	return pid;
}

int wait_consider_task(struct wait_opts *wo, int ptrace, struct task_struct *p)
{
	int exit_state = READ_ONCE(p->exit_state);
	if (unlikely(exit_state == EXIT_DEAD))
		return 0;
	if (!eligible_child(wo, ptrace, p))
		return 0;
	if (!ptrace && unlikely(exit_state == EXIT_TRACE)) {
		// Its tracer reports it first; it is still there to wait for.
		wo->notask_error = 0;
		return 0;
	}
	if (exit_state == EXIT_ZOMBIE) {
		// A leader whose other threads still run is not ready to reap.
		if (!thread_group_leader(p) || thread_group_empty(p)) {
			if (!p->ptrace || ptrace)
				return wait_task_zombie(wo, p);
		}
		if (!ptrace || (wo->wo_flags & (WCONTINUED | WEXITED)))
			wo->notask_error = 0;
	} else {
		wo->notask_error = 0;
	}
	int ret = wait_task_stopped(wo, ptrace, p);
	if (ret)
		return ret;
	return wait_task_continued(wo, p);
}

int child_wait_callback(wait_queue_entry_t *wait, unsigned int mode, int sync, void *key)
{
	struct wait_opts *wo = container_of(wait, struct wait_opts, child_wait);
	struct task_struct *p = (struct task_struct *)key;
	if (!eligible_pid(wo, p))
		return 0;
	if ((wo->wo_flags & __WNOTHREAD) && wait->private_ != p->parent)
		return 0;
	return default_wake_function(wait, mode, sync, key);
}

long __do_wait(struct wait_opts *wo) __no_lock_analysis
{
	long retval;
	wo->notask_error = -ECHILD;
	if (wo->wo_type < PIDTYPE_ANY &&
	    (!wo->wo_pid || !pid_task(wo->wo_pid, (enum pid_type)wo->wo_type)))
		goto notask;

	read_lock(&tasklist_lock);
	if (wo->wo_type == PIDTYPE_PID) {
		retval = do_wait_pid(wo);
		if (retval)
			return retval;
	} else {
		struct task_struct *tsk = get_current();
		struct task_struct *t = tsk;
		do {
			retval = do_wait_thread(wo, t);
			if (retval)
				return retval;
			retval = ptrace_do_wait(wo, t);
			if (retval)
				return retval;
			if (wo->wo_flags & __WNOTHREAD)
				break;
			t = list_entry(t->thread_node.next, struct task_struct, thread_node);
			if (&t->thread_node == &tsk->signal->thread_head)
				t = list_first_entry(&tsk->signal->thread_head, struct task_struct,
						     thread_node);
		} while (t != tsk);
	}
	read_unlock(&tasklist_lock);

notask:
	retval = wo->notask_error;
	if (!retval && !(wo->wo_flags & WNOHANG))
		return -ERESTARTSYS;
	return retval;
}

long do_wait(struct wait_opts *wo)
{
	struct task_struct *cur = get_current();
	long retval;

	init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
	wo->child_wait.private_ = cur;
	add_wait_queue(&cur->signal->wait_chldexit, &wo->child_wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		retval = __do_wait(wo);
		if (retval != -ERESTARTSYS)
			break;
		if (signal_pending(cur) || test_tsk_thread_flag(cur, TIF_NOTIFY_SIGNAL))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&cur->signal->wait_chldexit, &wo->child_wait);
	return retval;
}

int kernel_waitid_prepare(struct wait_opts *wo, int which, pid_t upid, struct waitid_info *infop,
			  int options, struct rusage *ru)
{
	unsigned int f_flags = 0;
	struct pid *pid = nullptr;
	int type;

	if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | __WNOTHREAD |
			__WCLONE | __WALL))
		return -EINVAL;
	if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
		return -EINVAL;

	switch (which) {
	case P_ALL:
		type = PIDTYPE_ANY;
		break;
	case P_PID:
		type = PIDTYPE_PID;
		if (upid <= 0)
			return -EINVAL;
		pid = find_get_pid(upid);
		break;
	case P_PGID:
		type = PIDTYPE_PGID;
		if (upid < 0)
			return -EINVAL;
		pid = upid ? find_get_pid(upid) : get_pid(task_pgrp(get_current()));
		break;
	case P_PIDFD:
		type = PIDTYPE_PID;
		if (upid < 0)
			return -EINVAL;
		pid = pidfd_get_pid((unsigned int)upid, &f_flags);
		if (IS_ERR(pid))
			return (int)PTR_ERR(pid);
		// A non-blocking descriptor never waits.
		if (f_flags & O_NONBLOCK)
			options |= WNOHANG;
		break;
	default:
		return -EINVAL;
	}
	wo->wo_type = type;
	wo->wo_pid = pid;
	wo->wo_flags = options;
	wo->wo_info = infop;
	wo->wo_rusage = ru;
	return 0;
}

long kernel_waitid(int which, pid_t upid, struct waitid_info *infop, int options,
		   struct rusage *ru)
{
	struct wait_opts wo = {};
	int ret = kernel_waitid_prepare(&wo, which, upid, infop, options, ru);
	if (ret)
		return ret;
	long r = do_wait(&wo);
	// Nothing to report on a descriptor that made the wait non-blocking: try again later.
	if (!r && !(options & WNOHANG) && (wo.wo_flags & WNOHANG))
		r = -EAGAIN;
	put_pid(wo.wo_pid);
	return r;
}



long kernel_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru)
{
	struct wait_opts wo = {};
	struct pid *pid = nullptr;
	int type;

	if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;
	// The negation would overflow.
	if (upid == INT_MIN_PID)
		return -ESRCH;
	if (upid == -1) {
		type = PIDTYPE_ANY;
	} else if (upid < 0) {
		type = PIDTYPE_PGID;
		pid = find_get_pid(-upid);
	} else if (upid == 0) {
		type = PIDTYPE_PGID;
		pid = get_pid(task_pgrp(get_current()));
	} else {
		type = PIDTYPE_PID;
		pid = find_get_pid(upid);
	}
	wo.wo_type = type;
	wo.wo_pid = pid;
	wo.wo_flags = options | WEXITED;
	wo.wo_rusage = ru;
	long ret = do_wait(&wo);
	put_pid(pid);
	if (ret > 0 && stat_addr)
		*stat_addr = wo.wo_stat;
	return ret;
}

long kernel_wait(pid_t pid, int *stat)
{
	struct wait_opts wo = {};
	wo.wo_pid = find_get_pid(pid);
	wo.wo_type = PIDTYPE_PID;
	wo.wo_flags = WEXITED;
	long ret = do_wait(&wo);
	put_pid(wo.wo_pid);
	if (ret > 0 && wo.wo_stat)
		*stat = wo.wo_stat;
	return ret;
}

} // extern "C"

SYSCALL_DEFINE4(wait4, pid_t, upid, int *, stat_addr, int, options, struct rusage *, ru)
{
	struct rusage r;
	int status = 0;
	long ret = kernel_wait4(upid, &status, options, ru ? &r : nullptr);
	if (ret > 0) {
		if (stat_addr && put_user(status, stat_addr))
			return -EFAULT;
		if (ru && copy_to_user(ru, &r, sizeof(r)))
			return -EFAULT;
	}
	return ret;
}

SYSCALL_DEFINE3(waitpid, pid_t, upid, int *, stat_addr, int, options)
{
	int status = 0;
	long ret = kernel_wait4(upid, &status, options, nullptr);
	if (ret > 0 && stat_addr && put_user(status, stat_addr))
		return -EFAULT;
	return ret;
}

SYSCALL_DEFINE5(waitid, int, which, pid_t, upid, void *, infop, int, options, struct rusage *,
		ru)
{
	struct rusage r;
	struct waitid_info info = {};
	long err = kernel_waitid(which, upid, &info, options, ru ? &r : nullptr);
	int signo = 0;

	if (err > 0) {
		signo = SIGCHLD_SIGNAL;
		err = 0;
		if (ru && copy_to_user(ru, &r, sizeof(r)))
			return -EFAULT;
	}
	if (!infop)
		return err;
	// The record in the signal-information layout: zeros when nothing was reported.
	struct {
		int si_signo, si_errno, si_code, __pad;
		int pid;
		unsigned int uid;
		int status;
	} rec = { signo, 0, info.cause, 0, info.pid, info.uid, info.status };
	if (!access_ok(infop, SIGINFO_USER_SIZE))
		return -EFAULT;
	if (copy_to_user(infop, &rec, sizeof(rec)))
		return -EFAULT;
	return err;
}

// The two ways a program ends itself: the calling thread alone, or its whole thread group.
// The status a waiting parent sees carries the low eight bits of the code.
SYSCALL_DEFINE1(exit, int, error_code)
{
	do_exit((error_code & 0xff) << 8);
}

SYSCALL_DEFINE1(exit_group, int, error_code)
{
	do_group_exit((error_code & 0xff) << 8);
}

// /sys/kernel/oops_count.
namespace {

ssize_t oops_count_show(struct kobject *, struct kobj_attribute *, char *page)
{
	return sysfs_emit(page, "%d\n", atomic_read(&oops_count));
}

constinit struct kobj_attribute oops_count_attr = { { "oops_count", 0444 }, oops_count_show, nullptr };

} // namespace

extern "C" int kernel_exit_sysfs_init(void)
{
	if (!kernel_kobj)
		return -ENOMEM;
	return sysfs_add_file_to_group(kernel_kobj, &oops_count_attr.attr, nullptr);
}
late_initcall(kernel_exit_sysfs_init);

namespace {

constinit const struct ctl_table kern_exit_table[] = {
	{ "oops_limit", &oops_limit, sizeof(oops_limit), 0644, proc_douintvec, nullptr, nullptr,
	  nullptr },
};

} // namespace

extern "C" int __init kernel_exit_sysctls_init(void)
{
	register_sysctl_init("kernel", kern_exit_table);
	return 0;
}
late_initcall(kernel_exit_sysctls_init);
