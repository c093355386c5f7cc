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
#include <orvex/wait.h>
#include <asm/irqflags.h>
#include <asm/switch_to.h>


DECLARE_PER_CPU(unsigned long, process_counts);

extern "C" {
void exit_signals(struct task_struct *tsk);
bool do_notify_parent(struct task_struct *tsk, int sig);
void exit_sem(struct task_struct *tsk);
void exit_thread(struct task_struct *tsk);
void task_work_run(void);
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
}

namespace {

constexpr int SIGCHLD_SIGNAL = 17;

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
	sig->nr_threads--;
	__unhash_process(tsk, group_dead);

	// No signal is queued as a record yet: the pending sets are all there is to flush.
	init_sigpending(&tsk->pending);
	tsk->sighand = nullptr;
	spin_unlock(&sighand->siglock);

	__cleanup_sighand(sighand);
	clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
	if (group_dead)
		init_sigpending(&sig->shared_pending);
}

struct task_struct *find_child_reaper(struct task_struct *father)
{
	struct pid_namespace *ns = task_active_pid_ns(father);
	struct task_struct *reaper = ns->child_reaper;
	if (reaper != father)
		return reaper;
	// The namespace's init itself exits: that panics for the global one before this point.
	return father;
}

// Gives father's children to the reaper; released zombies go to dead. tasklist_lock is held.
void forget_original_parent(struct task_struct *father, struct list_head *dead)
{
	if (list_empty(&father->children))
		return;
	struct task_struct *reaper = find_child_reaper(father);
	struct task_struct *p, *t;

	list_for_each_entry(p, &father->children, sibling) {
		list_for_each_entry(t, &p->signal->thread_head, thread_node) {
			t->real_parent = reaper;
			BUG_ON((!t->ptrace) != (t->parent == father));
			if (likely(!t->ptrace))
				t->parent = t->real_parent;
		}
		if (reaper->signal == father->signal || p->exit_state == EXIT_DEAD)
			continue;
		p->exit_signal = SIGCHLD_SIGNAL;
		if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
			if (do_notify_parent(p, p->exit_signal)) {
				p->exit_state = EXIT_DEAD;
				list_add(&p->ptrace_entry, dead);
			}
		}
	}
	list_splice_tail_init(&father->children, &reaper->children);
}

void exit_notify(struct task_struct *tsk, bool group_dead)
{
	LIST_HEAD(dead);
	bool autoreap;
	(void)group_dead;

	write_lock_irq(&tasklist_lock);
	forget_original_parent(tsk, &dead);

	tsk->exit_state = EXIT_ZOMBIE;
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

} // extern "C"
