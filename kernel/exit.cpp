// Task exit: do_exit gives back what the thread holds, exit_notify hands its children to a
// new parent and decides whether it waits as a zombie or is released at once, and
// release_task unlinks a released thread from the pid hash, the lists and its group. The
// record and the stack follow after the grace period, once the last schedule dropped them.
#include <orvex/bug.h>
#include <orvex/fs_struct.h>
#include <orvex/list.h>
#include <orvex/mm_struct.h>
#include <orvex/nsproxy.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/sched/user.h>
#include <orvex/cred.h>
#include <orvex/hardirq.h>
#include <orvex/signal.h>
#include <orvex/syscalls.h>
#include <orvex/wait.h>
#include <asm/irqflags.h>
#include <asm/switch_to.h>


DECLARE_PER_CPU(unsigned long, process_counts);

extern "C" {
[[noreturn]] void do_exit(long code);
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
	spin_unlock(&sig->stats_lock);
	sig->nr_threads--;
	__unhash_process(tsk, group_dead);

	flush_sigqueue(&tsk->pending);
	tsk->sighand = nullptr;
	spin_unlock(&sighand->siglock);

	__cleanup_sighand(sighand);
	clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
	if (group_dead)
		flush_sigqueue(&sig->shared_pending);
}

struct task_struct *find_child_reaper(struct task_struct *father)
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
	// The namespace's last init thread: that panics for the global one before this point.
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
	struct task_struct *child_reaper = find_child_reaper(father);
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

	spin_lock_irq(&tsk->sighand->siglock);
	if (!--tsk->signal->quick_threads && !(tsk->signal->flags & SIGNAL_GROUP_EXIT)) {
		tsk->signal->flags = SIGNAL_GROUP_EXIT;
		tsk->signal->group_exit_code = (int)code;
	}
	spin_unlock_irq(&tsk->sighand->siglock);

	exit_signals(tsk); // sets PF_EXITING

	bool group_dead = atomic_dec_and_test(&tsk->signal->live);
	if (group_dead && tsk->tgid == 1)
		panic("Attempted to kill init! exitcode=0x%08x\n",
		      tsk->signal->group_exit_code ? tsk->signal->group_exit_code : (int)code);

	tsk->exit_code = (int)code;
	exit_mm(tsk); // completes vfork_done: a kernel thread's stopper goes on from here
	exit_sem(tsk);
	exit_files(tsk);
	exit_fs(tsk);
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

bool is_current_pgrp_orphaned(void)
{
	read_lock(&tasklist_lock);
	bool retval = will_become_orphaned_pgrp(task_pgrp(get_current()), nullptr);
	read_unlock(&tasklist_lock);
	return retval;
}

} // extern "C"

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
