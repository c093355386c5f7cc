// Signal sending: the ignore decision, queueing with the per-user pending limit, the choice
// of the thread to wake (and the turn of a fatal signal into a group exit), the permission
// rule of kill and its routing to a process, a group or everyone, forced and timer signals,
// and the notices a child sends its parent. Also the pending-signal flag and the hand-over of
// group signals by an exiting thread.
#include <orvex/bug.h>
#include <orvex/cgroup.h>
#include <orvex/cmdline.h>
#include <orvex/cred.h>
#include <orvex/init.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/proc_fs.h>
#include <orvex/gfp.h>
#include <orvex/hrtimer.h>
#include <orvex/list.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/posix_timers.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/sched/user.h>
#include <orvex/security.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/syscalls.h>
#include <orvex/task_work.h>
#include <orvex/uaccess.h>
#include <asm/stacktrace.h>
#include <uapi/signal.h>
#include "fs/pidfs.h"
#include <orvex/user_namespace.h>
#include <orvex/wait.h>

extern "C" void __wake_up_parent(struct task_struct *p, struct task_struct *parent);

namespace {

bool has_pending_signals(const sigset_t *signal, const sigset_t *blocked)
{
	return (signal->sig[0] & ~blocked->sig[0]) != 0;
}

// Some other thread of the group that does not block a signal of which takes it; called with
// the handler table's lock held.
void retarget_shared_pending(struct task_struct *tsk, sigset_t *which)
{
	sigset_t retarget;
	retarget.sig[0] = which->sig[0] & tsk->signal->shared_pending.signal.sig[0];
	if (!retarget.sig[0])
		return;

	struct task_struct *t;
	list_for_each_entry(t, &tsk->signal->thread_head, thread_node) {
		if (t == tsk || (t->flags & PF_EXITING))
			continue;
		if (!has_pending_signals(&retarget, &t->blocked))
			continue;
		// This thread takes the signals it does not block.
		retarget.sig[0] &= t->blocked.sig[0];
		if (!signal_pending(t)) {
			set_tsk_thread_flag(t, TIF_SIGPENDING);
			wake_up_state(t, TASK_INTERRUPTIBLE);
		}
		if (!retarget.sig[0])
			break;
	}
}

} // namespace

extern "C" {

bool recalc_sigpending_tsk(struct task_struct *t)
{
	if ((t->jobctl & JOBCTL_PENDING_MASK) || has_pending_signals(&t->pending.signal, &t->blocked) ||
	    has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
		set_tsk_thread_flag(t, TIF_SIGPENDING);
		return true;
	}
	return false;
}

void recalc_sigpending(void)
{
	struct task_struct *cur = get_current();
	// A pending freeze also keeps the flag; the freezer is not built, so nothing freezes.
	if (!recalc_sigpending_tsk(cur))
		clear_tsk_thread_flag(cur, TIF_SIGPENDING);
}

void calculate_sigpending(void)
{
	struct task_struct *cur = get_current();
	// The flag is set first so that a signal sent to the group while the task was being
	// made is not missed; recalc_sigpending clears it again when nothing is there.
	spin_lock_irq(&cur->sighand->siglock);
	set_tsk_thread_flag(cur, TIF_SIGPENDING);
	recalc_sigpending();
	spin_unlock_irq(&cur->sighand->siglock);
}

void exit_signals(struct task_struct *tsk)
{
	if (thread_group_empty(tsk) || (tsk->signal->flags & SIGNAL_GROUP_EXIT)) {
		tsk->flags |= PF_EXITING;
		return;
	}

	bool stop_completed = false;
	spin_lock_irq(&tsk->sighand->siglock);
	tsk->flags |= PF_EXITING;
	if (signal_pending(tsk)) {
		sigset_t unblocked;
		unblocked.sig[0] = ~tsk->blocked.sig[0];
		retarget_shared_pending(tsk, &unblocked);
	}
	// A group stop that waited only for this thread is complete now.
	if (unlikely(tsk->jobctl & JOBCTL_STOP_PENDING))
		stop_completed = task_participate_group_stop(tsk);
	spin_unlock_irq(&tsk->sighand->siglock);
	if (unlikely(stop_completed)) {
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(tsk, false, CLD_STOPPED);
		read_unlock(&tasklist_lock);
	}
	// This thread takes no signal any more.
	clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
}

} // extern "C"

namespace {

struct kmem_cache *sigqueue_cachep;

constexpr int CAP_KILL = 5;
constexpr uid_t OVERFLOW_UID = 65534;

unsigned long handler_of(struct task_struct *t, int sig)
{
	return t->sighand->action[sig - 1].sa.sa_handler;
}

bool sig_handler_ignored(unsigned long handler, int sig)
{
	return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

bool sig_task_ignored(struct task_struct *t, int sig, bool force)
{
	unsigned long handler = handler_of(t, sig);

	// The global init never gets what it cannot catch.
	if (unlikely(is_global_init(t) && sig_kernel_only(sig)))
		return true;
	if (unlikely(t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL &&
	    !(force && sig_kernel_only(sig)))
		return true;
	// A kernel thread that takes only what the kernel sends.
	if (unlikely((t->flags & PF_KTHREAD) && handler == SIG_KTHREAD_KERNEL && !force))
		return true;
	return sig_handler_ignored(handler, sig);
}

bool sig_ignored(struct task_struct *t, int sig, bool force)
{
	// A blocked signal stays: the handler may change before it is unblocked.
	if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
		return false;
	// A tracer sees every signal but SIGKILL.
	if (t->ptrace && sig != SIGKILL)
		return false;
	return sig_task_ignored(t, sig, force);
}

bool sig_fatal(struct task_struct *t, int sig)
{
	return sig_fatal_default(sig) && handler_of(t, sig) == SIG_DFL;
}

bool task_is_stopped_or_traced(const struct task_struct *t)
{
	return t->jobctl & (JOBCTL_STOPPED | JOBCTL_TRACED);
}

struct task_struct *next_thread_of(struct task_struct *t)
{
	struct list_head *next = t->thread_node.next;
	if (next == &t->signal->thread_head)
		next = next->next;
	return list_entry(next, struct task_struct, thread_node);
}

void signal_set_stop_flags(struct signal_struct *sig, unsigned int flags)
{
	WARN_ON(sig->flags & SIGNAL_GROUP_EXIT);
	sig->flags = (sig->flags & ~SIGNAL_STOP_MASK) | flags;
}

// The record's layout carries a sender pid and uid (kill, queued and child information).
bool has_si_pid_and_uid(const struct kernel_siginfo *info)
{
	int code = info->si_code;
	if (code == SI_TIMER || code == SI_SIGIO)
		return false;
	if (code <= SI_USER || code == SI_KERNEL)
		return true;
	// A signal-specific code: only the child notice names its sender.
	return info->si_signo == SIGCHLD;
}

// The sender's real uid as seen from the target's user namespace.
uid_t sender_uid_for(struct task_struct *t)
{
	const struct cred *tcred = __task_cred(t);
	uid_t uid = from_kuid(tcred->user_ns, current_cred()->uid);
	return uid == (uid_t)-1 ? OVERFLOW_UID : uid;
}

// Charges one pending signal to the target's user; the record, or NULL when the limit or the
// allocation refuses it.
struct sigqueue *__sigqueue_alloc(int sig, struct task_struct *t, gfp_t gfp, bool override,
				  int sigflags)
{
	rcu_read_lock();
	struct ucounts *ucounts = get_ucounts(__task_cred(t)->ucounts);
	rcu_read_unlock();
	if (!ucounts)
		return nullptr;

	struct sigqueue *q = nullptr;
	long pending = inc_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_SIGPENDING, 1);
	if (pending != LONG_MAX) {
		if (override || (unsigned long)pending <= task_rlimit(t, RLIMIT_SIGPENDING)) {
			q = static_cast<struct sigqueue *>(kmem_cache_alloc(sigqueue_cachep, gfp));
		} else if (print_fatal_signals && printk_ratelimit()) {
			pr_info("%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n",
				get_current()->comm, get_current()->pid, sig);
		}
		if (!q)
			dec_rlimit_ucounts(ucounts, UCOUNT_RLIMIT_SIGPENDING, 1);
	}
	if (!q) {
		put_ucounts(ucounts);
		return nullptr;
	}
	INIT_LIST_HEAD(&q->list);
	q->flags = sigflags;
	q->ucounts = ucounts;
	return q;
}

void __sigqueue_free(struct sigqueue *q)
{
	if (q->flags & SIGQUEUE_PREALLOC)
		return;
	if (q->ucounts) {
		dec_rlimit_ucounts(q->ucounts, UCOUNT_RLIMIT_SIGPENDING, 1);
		put_ucounts(q->ucounts);
		q->ucounts = nullptr;
	}
	kmem_cache_free(sigqueue_cachep, q);
}

// Legacy signals coalesce: one instance pending is all there is.
bool legacy_queue(struct sigpending *signals, int sig)
{
	return sig < SIGRTMIN && sigismember(&signals->signal, sig);
}

// The sender's effective or real uid is the target's real or saved one.
bool uids_may_signal(const struct cred *cred, const struct cred *tcred)
{
	return cred->euid.val == tcred->suid.val || cred->euid.val == tcred->uid.val ||
	       cred->uid.val == tcred->suid.val || cred->uid.val == tcred->uid.val;
}

// Permission from the sender's credentials, against the target's real ones.
bool kill_ok_by_cred(struct task_struct *t)
{
	const struct cred *tcred = __task_cred(t);
	return uids_may_signal(current_cred(), tcred) || ns_capable(tcred->user_ns, CAP_KILL);
}

void signal_wake_up(struct task_struct *t, bool fatal)
{
	unsigned int state = 0;
	// A fatal signal also ends stops and tracing stops, unless the tracer holds the task.
	if (fatal && !(t->jobctl & JOBCTL_PTRACE_FROZEN)) {
		t->jobctl &= ~(JOBCTL_STOPPED | JOBCTL_TRACED);
		state = TASK_WAKEKILL | __TASK_TRACED;
	}
	signal_wake_up_state(t, state);
}

bool wants_signal(int sig, struct task_struct *p)
{
	if (sigismember(&p->blocked, sig))
		return false;
	if (p->flags & PF_EXITING)
		return false;
	if (sig == SIGKILL)
		return true;
	if (task_is_stopped_or_traced(p))
		return false;
	return task_curr(p) || !test_tsk_thread_flag(p, TIF_SIGPENDING);
}

} // namespace

extern "C" {

int print_fatal_signals;

int __init setup_print_fatal_signals(char *str)
{
	get_option(&str, &print_fatal_signals);
	return 1;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);

void signals_init(void)
{
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), 0,
					    SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
	__no_lock_analysis
{
	struct sighand_struct *sighand;

	rcu_read_lock();
	for (;;) {
		sighand = rcu_dereference(tsk->sighand);
		if (unlikely(!sighand))
			break;
		spin_lock_irqsave(&sighand->siglock, *flags);
		// An exec may have given the task another table meanwhile.
		if (likely(sighand == READ_ONCE(tsk->sighand)))
			break;
		spin_unlock_irqrestore(&sighand->siglock, *flags);
	}
	rcu_read_unlock();
	return sighand;
}

void unlock_task_sighand(struct task_struct *task, unsigned long *flags) __no_lock_analysis
{
	spin_unlock_irqrestore(&task->sighand->siglock, *flags);
}

void signal_wake_up_state(struct task_struct *t, unsigned int state)
{
	set_tsk_thread_flag(t, TIF_SIGPENDING);
	// A running task notices the flag on its way out of the kernel; kick its CPU.
	if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
		kick_process(t);
}

void task_clear_jobctl_trapping(struct task_struct *task)
{
	if (unlikely(task->jobctl & JOBCTL_TRAPPING)) {
		task->jobctl &= ~JOBCTL_TRAPPING;
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		// Nobody waits on the bit before tracing exists.
	}
}

void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	WARN_ON_ONCE(mask & ~JOBCTL_PENDING_MASK);
	if (mask & JOBCTL_STOP_PENDING)
		mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
	task->jobctl &= ~mask;
	if (!(task->jobctl & JOBCTL_PENDING_MASK))
		task_clear_jobctl_trapping(task);
}

bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	BUG_ON(mask & ~(JOBCTL_PENDING_MASK | JOBCTL_STOP_CONSUME | JOBCTL_STOP_SIGMASK |
			JOBCTL_TRAPPING));
	BUG_ON((mask & JOBCTL_TRAPPING) && !(mask & JOBCTL_PENDING_MASK));
	if (unlikely(sigismember(&task->pending.signal, SIGKILL) || (task->flags & PF_EXITING)))
		return false;
	if (mask & JOBCTL_STOP_SIGMASK)
		task->jobctl &= ~JOBCTL_STOP_SIGMASK;
	task->jobctl |= mask;
	return true;
}

bool __fatal_signal_pending(struct task_struct *p)
{
	return sigismember(&p->pending.signal, SIGKILL);
}

void flush_sigqueue(struct sigpending *queue)
{
	sigemptyset(&queue->signal);
	while (!list_empty(&queue->list)) {
		struct sigqueue *q = list_first_entry(&queue->list, struct sigqueue, list);
		list_del_init(&q->list);
		__sigqueue_free(q);
	}
}

void flush_sigqueue_mask(sigset_t *mask, struct sigpending *s)
{
	if (!(s->signal.sig[0] & mask->sig[0]))
		return;
	s->signal.sig[0] &= ~mask->sig[0];
	struct sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &s->list, list) {
		if (sigismember(mask, q->info.si_signo)) {
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
}

void flush_signals(struct task_struct *t)
{
	unsigned long flags;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
	flush_sigqueue(&t->pending);
	flush_sigqueue(&t->signal->shared_pending);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

} // extern "C"

namespace {

void __flush_itimer_signals(struct sigpending *pending)
{
	sigset_t retain, signal;
	sigemptyset(&retain);
	signal = pending->signal;

	struct sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &pending->list, list) {
		int sig = q->info.si_signo;
		if (likely(q->info.si_code != SI_TIMER)) {
			sigaddset(&retain, sig);
		} else {
			sigdelset(&signal, sig);
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
	// Signals without records stay; one that lost its timer record stays only with another.
	signal.sig[0] |= retain.sig[0];
	pending->signal = signal;
}

} // namespace

extern "C" {

void flush_itimer_signals(void)
{
	struct task_struct *tsk = get_current();
	unsigned long flags;

	spin_lock_irqsave(&tsk->sighand->siglock, flags);
	__flush_itimer_signals(&tsk->pending);
	__flush_itimer_signals(&tsk->signal->shared_pending);
	spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

void ignore_signals(struct task_struct *t)
{
	for (int i = 0; i < _NSIG; i++)
		t->sighand->action[i].sa.sa_handler = SIG_IGN;
	flush_signals(t);
}

// Caught signals go back to the default action; ignored ones stay ignored unless forced.
void flush_signal_handlers(struct task_struct *t, int force_default)
{
	struct k_sigaction *ka = &t->sighand->action[0];

	for (int i = _NSIG; i != 0; i--, ka++) {
		if (force_default || ka->sa.sa_handler != SIG_IGN)
			ka->sa.sa_handler = SIG_DFL;
		ka->sa.sa_flags = 0;
		ka->sa.sa_restorer = 0;
		sigemptyset(&ka->sa.sa_mask);
	}
}

bool unhandled_signal(struct task_struct *tsk, int sig)
{
	unsigned long handler = handler_of(tsk, sig);
	if (is_global_init(tsk))
		return true;
	if (handler != SIG_IGN && handler != SIG_DFL)
		return false;
	// Dying anyway: nothing to report.
	if (fatal_signal_pending(tsk))
		return false;
	// A tracer may still handle it.
	return !tsk->ptrace;
}

bool prepare_signal(int sig, struct task_struct *p, bool force)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;
	sigset_t flush;

	if (signal->flags & SIGNAL_GROUP_EXIT) {
		// Exiting already: only a SIGKILL that ends a core dump counts.
		if (signal->core_state)
			return sig == SIGKILL;
		return false;
	}
	if (sig_kernel_stop(sig)) {
		// A stop cancels a pending continue.
		sigemptyset(&flush);
		sigaddset(&flush, SIGCONT);
		flush_sigqueue_mask(&flush, &signal->shared_pending);
		list_for_each_entry(t, &signal->thread_head, thread_node)
			flush_sigqueue_mask(&flush, &t->pending);
	} else if (sig == SIGCONT) {
		unsigned int why;
		// A continue cancels every pending stop and wakes the stopped threads.
		flush.sig[0] = SIG_STOP_MASK;
		flush_sigqueue_mask(&flush, &signal->shared_pending);
		list_for_each_entry(t, &signal->thread_head, thread_node) {
			flush_sigqueue_mask(&flush, &t->pending);
			task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
			// A seized tracee gets a notify trap once tracing exists; none can be seized.
			t->jobctl &= ~JOBCTL_STOPPED;
			wake_up_state(t, __TASK_STOPPED);
		}
		// The parent is told, once, that the group continued (or never fully stopped).
		why = 0;
		if (signal->flags & SIGNAL_STOP_STOPPED)
			why |= SIGNAL_CLD_CONTINUED;
		else if (signal->group_stop_count)
			why |= SIGNAL_CLD_STOPPED;
		if (why) {
			signal_set_stop_flags(signal, why | SIGNAL_STOP_CONTINUED);
			signal->group_stop_count = 0;
			signal->group_exit_code = 0;
		}
	}
	return !sig_ignored(p, sig, force);
}

void complete_signal(int sig, struct task_struct *p, enum pid_type type)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;

	// The target itself if it can take it; else, for a group send, the next thread that can.
	if (wants_signal(sig, p)) {
		t = p;
	} else if (type == PIDTYPE_PID || thread_group_empty(p)) {
		// It waits until a thread unblocks and dequeues it.
		return;
	} else {
		t = signal->curr_target;
		while (!wants_signal(sig, t)) {
			t = next_thread_of(t);
			if (t == signal->curr_target)
				return;
		}
		signal->curr_target = t;
	}

	// A fatal signal that nobody catches ends the whole group at once.
	if (sig_fatal(p, sig) && (signal->core_state || !(signal->flags & SIGNAL_GROUP_EXIT)) &&
	    !sigismember(&t->real_blocked, sig) && (sig == SIGKILL || !p->ptrace)) {
		// A core-dump signal is left to the thread that dequeues it.
		if (!sig_kernel_coredump(sig)) {
			signal->flags = SIGNAL_GROUP_EXIT;
			signal->group_exit_code = sig;
			signal->group_stop_count = 0;
			list_for_each_entry(t, &signal->thread_head, thread_node) {
				task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
				sigaddset(&t->pending.signal, SIGKILL);
				signal_wake_up(t, true);
			}
			return;
		}
	}
	signal_wake_up(t, sig == SIGKILL);
}

int __send_signal_locked(int sig, struct kernel_siginfo *info, struct task_struct *t,
			 enum pid_type type, bool force)
{
	if (!prepare_signal(sig, t, force))
		return 0;

	struct sigpending *pending = type != PIDTYPE_PID ? &t->signal->shared_pending : &t->pending;
	if (legacy_queue(pending, sig))
		return 0;

	// SIGKILL and signals to kernel threads go without a record.
	if (sig != SIGKILL && !(t->flags & PF_KTHREAD)) {
		bool special = info == SEND_SIG_NOINFO || info == SEND_SIG_PRIV;
		// A legacy signal from kill or the kernel may exceed the limit; a real-time one never.
		bool override = sig < SIGRTMIN && (special || info->si_code >= 0);
		struct sigqueue *q = __sigqueue_alloc(sig, t, GFP_ATOMIC, override, 0);
		if (q) {
			list_add_tail(&q->list, &pending->list);
			if (info == SEND_SIG_NOINFO) {
				clear_siginfo(&q->info);
				q->info.si_signo = sig;
				q->info.si_code = SI_USER;
				q->info._sifields._kill._pid =
					__task_pid_nr_ns(get_current(), PIDTYPE_TGID, task_active_pid_ns(t));
				rcu_read_lock();
				q->info._sifields._kill._uid = sender_uid_for(t);
				rcu_read_unlock();
			} else if (info == SEND_SIG_PRIV) {
				clear_siginfo(&q->info);
				q->info.si_signo = sig;
				q->info.si_code = SI_KERNEL;
			} else {
				q->info = *info;
			}
		} else if (!special && sig >= SIGRTMIN && info->si_code != SI_USER) {
			// A queued real-time signal must not lose its information.
			return -EAGAIN;
		}
		// Otherwise the signal stays pending without its information.
	}

	if (waitqueue_active(&t->sighand->signalfd_wqh))
		wake_up(&t->sighand->signalfd_wqh);
	sigaddset(&pending->signal, sig);

	// Forks in progress hand process-wide signals to their child.
	if (type > PIDTYPE_TGID) {
		struct multiprocess_signals *delayed;
		hlist_for_each_entry(delayed, &t->signal->multiprocess, node) {
			sigset_t *signal = &delayed->signal;
			if (sig == SIGCONT)
				signal->sig[0] &= ~SIG_STOP_MASK;
			else if (sig_kernel_stop(sig))
				sigdelset(signal, SIGCONT);
			sigaddset(signal, sig);
		}
	}
	complete_signal(sig, t, type);
	return 0;
}

int send_signal_locked(int sig, struct kernel_siginfo *info, struct task_struct *t,
		       enum pid_type type)
{
	bool force = false;
	struct pid_namespace *tns = task_active_pid_ns(t);

	if (info == SEND_SIG_NOINFO) {
		// From an ancestor namespace the sender is invisible, and not refused.
		force = !__task_pid_nr_ns(get_current(), PIDTYPE_TGID, tns);
	} else if (info == SEND_SIG_PRIV) {
		force = true;
	} else if (has_si_pid_and_uid(info)) {
		rcu_read_lock();
		struct user_namespace *t_user_ns = __task_cred(t)->user_ns;
		if (current_user_ns() != t_user_ns) {
			kuid_t uid = make_kuid(current_user_ns(), info->_sifields._kill._uid);
			uid_t seen = from_kuid(t_user_ns, uid);
			info->_sifields._kill._uid = seen == (uid_t)-1 ? OVERFLOW_UID : seen;
		}
		rcu_read_unlock();
		force = info->si_code == SI_KERNEL;
		if (!__task_pid_nr_ns(get_current(), PIDTYPE_TGID, tns)) {
			info->_sifields._kill._pid = 0;
			force = true;
		}
	}
	return __send_signal_locked(sig, info, t, type, force);
}

int do_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p,
		     enum pid_type type)
{
	unsigned long flags;
	int ret = -ESRCH;

	if (__lock_task_sighand(p, &flags)) {
		ret = send_signal_locked(sig, info, p, type);
		unlock_task_sighand(p, &flags);
	}
	return ret;
}

int check_kill_permission(int sig, struct kernel_siginfo *info, struct task_struct *t)
{
	if (!valid_signal((unsigned long)sig))
		return -EINVAL;
	// Sent by the kernel: always allowed.
	if (!si_fromuser(info))
		return 0;
	// No audit trail is kept here.
	if (t->signal != get_current()->signal && !kill_ok_by_cred(t)) {
		// Continuing a process of one's own session is always allowed.
		struct pid *sid = task_session(t);
		if (sig != SIGCONT || (sid && sid != task_session(get_current())))
			return -EPERM;
	}
	return security_task_kill(t, info, sig, nullptr);
}

int group_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p,
			enum pid_type type)
{
	rcu_read_lock();
	int ret = check_kill_permission(sig, info, p);
	rcu_read_unlock();
	if (!ret && sig)
		ret = do_send_sig_info(sig, info, p, type);
	return ret;
}

int send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p)
{
	if (!valid_signal((unsigned long)sig))
		return -EINVAL;
	return do_send_sig_info(sig, info, p, PIDTYPE_PID);
}

int send_sig(int sig, struct task_struct *p, int priv)
{
	return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
}

int kill_pid_info_type(int sig, struct kernel_siginfo *info, struct pid *pid, enum pid_type type)
{
	for (;;) {
		rcu_read_lock();
		struct task_struct *p = pid_task(pid, PIDTYPE_PID);
		int error = -ESRCH;
		if (p)
			error = group_send_sig_info(sig, info, p, type);
		rcu_read_unlock();
		// The task lost its handlers while the pid still has one: look again.
		if (likely(!p || error != -ESRCH))
			return error;
	}
}

int kill_pid_info(int sig, struct kernel_siginfo *info, struct pid *pid)
{
	return kill_pid_info_type(sig, info, pid, PIDTYPE_TGID);
}

int kill_pid(struct pid *pid, int sig, int priv)
{
	return kill_pid_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}

int __kill_pgrp_info(int sig, struct kernel_siginfo *info, struct pid *pgrp)
{
	if (!pgrp)
		return -ESRCH;
	bool success = false;
	int retval = -ESRCH;
	struct task_struct *p;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID]) {
		int err = group_send_sig_info(sig, info, p, PIDTYPE_PGID);
		success |= !err;
		retval = err;
	}
	return success ? 0 : retval;
}

int kill_pgrp(struct pid *pid, int sig, int priv)
{
	read_lock(&tasklist_lock);
	int ret = __kill_pgrp_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
	read_unlock(&tasklist_lock);
	return ret;
}

int kill_something_info(int sig, struct kernel_siginfo *info, pid_t pid)
{
	if (pid > 0) {
		rcu_read_lock();
		int ret = kill_pid_info_type(sig, info, find_vpid(pid), PIDTYPE_TGID);
		rcu_read_unlock();
		return ret;
	}
	// The negation would overflow.
	if (pid == -2147483647 - 1)
		return -ESRCH;

	int ret;
	read_lock(&tasklist_lock);
	if (pid != -1) {
		ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : get_current()->signal->pids[PIDTYPE_PGID]);
	} else {
		// The result is the last send that was not refused; when every one was refused,
		// the refusal.
		int count = 0, last = -EPERM;
		struct task_struct *cur = get_current();
		struct pid_namespace *ns = task_active_pid_ns(cur);
		struct task_struct *p;
		list_for_each_entry(p, &init_task.tasks, tasks) {
			if (__task_pid_nr_ns(p, PIDTYPE_PID, ns) > 1 && p->signal != cur->signal) {
				int err = group_send_sig_info(sig, info, p, PIDTYPE_MAX);
				count++;
				if (err != -EPERM)
					last = err;
			}
		}
		ret = count ? last : -ESRCH;
	}
	read_unlock(&tasklist_lock);
	return ret;
}

} // extern "C"

// Forced signals, timer signals and the notices to the parent.

namespace {

void kernel_info(struct kernel_siginfo *info, int sig)
{
	clear_siginfo(info);
	info->si_signo = sig;
	info->si_code = SI_KERNEL;
}

// Clock ticks (100 a second) from nanoseconds.
long ns_to_clock_t(u64 ns) { return (long)(ns / 10000000ULL); }

uid_t uid_seen_by(struct task_struct *tsk, struct task_struct *parent)
{
	uid_t uid = from_kuid(__task_cred(parent)->user_ns, __task_cred(tsk)->uid);
	return uid == (uid_t)-1 ? OVERFLOW_UID : uid;
}

void fault_info(struct kernel_siginfo *info, int sig, int code, void *addr)
{
	clear_siginfo(info);
	info->si_signo = sig;
	info->si_code = code;
	info->_sifields._sigfault._addr = (unsigned long)addr;
}

} // namespace

extern "C" {

int force_sig_info_to_task(struct kernel_siginfo *info, struct task_struct *t,
			   enum sig_handler handler)
{
	unsigned long flags;
	int sig = info->si_signo;

	spin_lock_irqsave(&t->sighand->siglock, flags);
	struct k_sigaction *action = &t->sighand->action[sig - 1];
	bool ignored = action->sa.sa_handler == SIG_IGN;
	bool blocked = sigismember(&t->blocked, sig);
	// A fault cannot be ignored or blocked away: the default action ends the task.
	if (blocked || ignored || handler != HANDLER_CURRENT) {
		action->sa.sa_handler = SIG_DFL;
		if (handler == HANDLER_EXIT)
			action->sa.sa_flags |= SA_IMMUTABLE;
		if (blocked)
			sigdelset(&t->blocked, sig);
	}
	// Not even a namespace's init survives its own fault.
	if (action->sa.sa_handler == SIG_DFL && (!t->ptrace || handler == HANDLER_EXIT))
		t->signal->flags &= ~SIGNAL_UNKILLABLE;
	int ret = send_signal_locked(sig, info, t, PIDTYPE_PID);
	// Pending already, it had not woken the task.
	if (!test_tsk_thread_flag(t, TIF_SIGPENDING))
		signal_wake_up(t, false);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	return ret;
}

int force_sig_info(struct kernel_siginfo *info)
{
	return force_sig_info_to_task(info, get_current(), HANDLER_CURRENT);
}

void force_sig(int sig)
{
	struct kernel_siginfo info;
	kernel_info(&info, sig);
	force_sig_info_to_task(&info, get_current(), HANDLER_CURRENT);
}

void force_fatal_sig(int sig)
{
	struct kernel_siginfo info;
	kernel_info(&info, sig);
	force_sig_info_to_task(&info, get_current(), HANDLER_SIG_DFL);
}

void force_exit_sig(int sig)
{
	struct kernel_siginfo info;
	kernel_info(&info, sig);
	force_sig_info_to_task(&info, get_current(), HANDLER_EXIT);
}

// A failure while delivering SIGSEGV itself must not loop through its handler again.
void force_sigsegv(int sig)
{
	if (sig == SIGSEGV)
		force_fatal_sig(SIGSEGV);
	else
		force_sig(SIGSEGV);
}

int force_sig_fault_to_task(int sig, int code, void *addr, struct task_struct *t)
{
	struct kernel_siginfo info;
	fault_info(&info, sig, code, addr);
	return force_sig_info_to_task(&info, t, HANDLER_CURRENT);
}

int force_sig_fault(int sig, int code, void *addr)
{
	return force_sig_fault_to_task(sig, code, addr, get_current());
}

int force_sig_fault_trapno(int sig, int code, void *addr, int trapno)
{
	struct kernel_siginfo info;
	fault_info(&info, sig, code, addr);
	info._sifields._sigfault._trapno = trapno;
	return force_sig_info_to_task(&info, get_current(), HANDLER_CURRENT);
}

int send_sig_fault(int sig, int code, void *addr, struct task_struct *t)
{
	struct kernel_siginfo info;
	fault_info(&info, sig, code, addr);
	return send_sig_info(sig, &info, t);
}

struct sigqueue *sigqueue_alloc(void)
{
	return __sigqueue_alloc(-1, get_current(), GFP_KERNEL, false, SIGQUEUE_PREALLOC);
}

void sigqueue_free(struct sigqueue *q)
{
	struct sighand_struct *sighand = get_current()->sighand;
	unsigned long flags;

	spin_lock_irqsave(&sighand->siglock, flags);
	WARN_ON(!(q->flags & SIGQUEUE_PREALLOC));
	q->flags &= ~SIGQUEUE_PREALLOC;
	// Still queued: whoever takes it off frees it.
	bool queued = !list_empty(&q->list);
	spin_unlock_irqrestore(&sighand->siglock, flags);
	if (!queued)
		__sigqueue_free(q);
}

int send_sigqueue(struct sigqueue *q, struct pid *pid, enum pid_type type)
{
	int sig = q->info.si_signo;
	unsigned long flags;
	int ret = -1;

	WARN_ON_ONCE(!(q->flags & SIGQUEUE_PREALLOC));
	WARN_ON_ONCE(q->info.si_code != SI_TIMER);

	rcu_read_lock();
	struct task_struct *t = pid_task(pid, type);
	if (!t)
		goto out_rcu;
	// A process timer that fires in one of its threads signals that thread, so that an idle
	// one is not woken for nothing.
	if (type != PIDTYPE_PID && t->signal == get_current()->signal &&
	    !(get_current()->flags & PF_EXITING))
		t = get_current();
	if (!__lock_task_sighand(t, &flags))
		goto out_rcu;

	ret = 1;
	if (prepare_signal(sig, t, false)) {
		ret = 0;
		if (unlikely(!list_empty(&q->list))) {
			// Still queued from the last expiry: count it instead.
			q->info._sifields._timer._overrun++;
		} else {
			q->info._sifields._timer._overrun = 0;
			if (waitqueue_active(&t->sighand->signalfd_wqh))
				wake_up(&t->sighand->signalfd_wqh);
			struct sigpending *pending =
				type != PIDTYPE_PID ? &t->signal->shared_pending : &t->pending;
			list_add_tail(&q->list, &pending->list);
			sigaddset(&pending->signal, sig);
			complete_signal(sig, t, type);
		}
	}
	unlock_task_sighand(t, &flags);
out_rcu:
	rcu_read_unlock();
	return ret;
}

int kill_pid_usb_asyncio(int sig, int errno_, void *addr, struct pid *pid, const struct cred *cred)
{
	struct kernel_siginfo info;
	unsigned long flags;
	int ret = -EINVAL;

	if (!valid_signal((unsigned long)sig))
		return ret;
	clear_siginfo(&info);
	info.si_signo = sig;
	info.si_errno = errno_;
	info.si_code = SI_ASYNCIO;
	info._sifields._sigfault._addr = (unsigned long)addr;

	rcu_read_lock();
	struct task_struct *p = pid_task(pid, PIDTYPE_PID);
	if (!p) {
		ret = -ESRCH;
		goto out;
	}
	{
		// The opener's credentials, not the current task's: no capability applies.
		if (!uids_may_signal(cred, __task_cred(p))) {
			ret = -EPERM;
			goto out;
		}
	}
	ret = security_task_kill(p, &info, sig, cred);
	if (ret || !sig)
		goto out;
	if (__lock_task_sighand(p, &flags)) {
		ret = __send_signal_locked(sig, &info, p, PIDTYPE_TGID, false);
		unlock_task_sighand(p, &flags);
	} else {
		ret = -ESRCH;
	}
out:
	rcu_read_unlock();
	return ret;
}

void do_notify_pidfd(struct task_struct *task)
{
	WARN_ON(task->exit_state == 0);
	struct pid *pid = task->thread_pid;
	__wake_up(&pid->wait_pidfd, TASK_NORMAL, 0, (void *)0x41UL);
}

bool do_notify_parent(struct task_struct *tsk, int sig)
{
	struct kernel_siginfo info;
	unsigned long flags;
	bool autoreap = false;

	WARN_ON_ONCE(sig == -1);
	WARN_ON_ONCE(task_is_stopped_or_traced(tsk));
	WARN_ON_ONCE(!tsk->ptrace && (!thread_group_leader(tsk) || !thread_group_empty(tsk)));

	if (thread_group_leader(tsk) && thread_group_empty(tsk))
		do_notify_pidfd(tsk);

	// A parent that runs another program since the fork only knows SIGCHLD.
	if (sig != SIGCHLD && tsk->parent_exec_id != READ_ONCE(tsk->parent->self_exec_id))
		sig = SIGCHLD;

	clear_siginfo(&info);
	info.si_signo = sig;
	rcu_read_lock();
	info._sifields._sigchld._pid =
		__task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(tsk->parent));
	info._sifields._sigchld._uid = uid_seen_by(tsk, tsk->parent);
	rcu_read_unlock();
	info._sifields._sigchld._utime = ns_to_clock_t(tsk->utime + tsk->signal->utime);
	info._sifields._sigchld._stime = ns_to_clock_t(tsk->stime + tsk->signal->stime);

	int status = tsk->exit_code & 0x7f;
	if (tsk->exit_code & 0x80) {
		info.si_code = CLD_DUMPED;
	} else if (status) {
		info.si_code = CLD_KILLED;
	} else {
		info.si_code = CLD_EXITED;
		status = tsk->exit_code >> 8;
	}
	info._sifields._sigchld._status = status;

	struct sighand_struct *psig = tsk->parent->sighand;
	spin_lock_irqsave(&psig->siglock, flags);
	struct k_sigaction *act = &psig->action[SIGCHLD - 1];
	if (!tsk->ptrace && sig == SIGCHLD &&
	    (act->sa.sa_handler == SIG_IGN || (act->sa.sa_flags & SA_NOCLDWAIT))) {
		// The parent wants no zombies; with SIGCHLD ignored it hears nothing at all.
		autoreap = true;
		if (act->sa.sa_handler == SIG_IGN)
			sig = 0;
	}
	if (sig > 0 && valid_signal((unsigned long)sig))
		__send_signal_locked(sig, &info, tsk->parent, PIDTYPE_TGID, false);
	__wake_up_parent(tsk, tsk->parent);
	spin_unlock_irqrestore(&psig->siglock, flags);
	return autoreap;
}

void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why)
{
	struct kernel_siginfo info;
	struct task_struct *parent;
	unsigned long flags;

	if (for_ptracer) {
		parent = tsk->parent;
	} else {
		tsk = tsk->group_leader;
		parent = tsk->real_parent;
	}

	clear_siginfo(&info);
	info.si_signo = SIGCHLD;
	info.si_code = why;
	rcu_read_lock();
	info._sifields._sigchld._pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(parent));
	info._sifields._sigchld._uid = uid_seen_by(tsk, parent);
	rcu_read_unlock();
	info._sifields._sigchld._utime = ns_to_clock_t(tsk->utime);
	info._sifields._sigchld._stime = ns_to_clock_t(tsk->stime);
	switch (why) {
	case CLD_CONTINUED:
		info._sifields._sigchld._status = SIGCONT;
		break;
	case CLD_STOPPED:
		info._sifields._sigchld._status = tsk->signal->group_exit_code & 0x7f;
		break;
	case CLD_TRAPPED:
		info._sifields._sigchld._status = tsk->exit_code & 0x7f;
		break;
	default:
		BUG();
	}

	struct sighand_struct *sighand = parent->sighand;
	spin_lock_irqsave(&sighand->siglock, flags);
	struct k_sigaction *act = &sighand->action[SIGCHLD - 1];
	if (act->sa.sa_handler != SIG_IGN && !(act->sa.sa_flags & SA_NOCLDSTOP))
		send_signal_locked(SIGCHLD, &info, parent, PIDTYPE_TGID);
	// Waiters learn of it whatever the handler.
	__wake_up_parent(tsk, parent);
	spin_unlock_irqrestore(&sighand->siglock, flags);
}

int zap_other_threads(struct task_struct *p)
{
	int count = 0;
	p->signal->group_stop_count = 0;
	struct task_struct *t;
	list_for_each_entry(t, &p->signal->thread_head, thread_node) {
		if (t == p)
			continue;
		task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
		count++;
		// Gone already: it needs no SIGKILL.
		if (t->exit_state)
			continue;
		sigaddset(&t->pending.signal, SIGKILL);
		signal_wake_up(t, true);
	}
	return count;
}

} // extern "C"

// Delivery: the order in which pending signals are taken, the default actions, group stops
// and the parent notices that go with them.

namespace {

// The lowest synchronous signal of the set if there is one, else the lowest.
int next_signal_of(unsigned long pending)
{
	if (!pending)
		return 0;
	unsigned long sync = pending & SIG_KERNEL_SYNC_MASK;
	if (sync)
		return __builtin_ctzl(sync) + 1;
	return __builtin_ctzl(pending) + 1;
}

// Takes the first record of sig from the set (the signal stays pending while a second one
// remains); a signal without a record gets the information of a plain kill.
void collect_signal(int sig, struct sigpending *list, struct kernel_siginfo *info,
		    bool *resched_timer)
{
	struct sigqueue *q, *first = nullptr;
	list_for_each_entry(q, &list->list, list) {
		if (q->info.si_signo == sig) {
			if (first)
				goto still_pending;
			first = q;
		}
	}
	sigdelset(&list->signal, sig);
	if (!first) {
		clear_siginfo(info);
		info->si_signo = sig;
		info->si_code = SI_USER;
		return;
	}
still_pending:
	list_del_init(&first->list);
	copy_siginfo(info, &first->info);
	*resched_timer = (first->flags & SIGQUEUE_PREALLOC) && info->si_code == SI_TIMER &&
			 info->_sifields._timer._sys_private;
	__sigqueue_free(first);
}

int __dequeue_signal(struct sigpending *pending, sigset_t *mask, struct kernel_siginfo *info,
		     bool *resched_timer)
{
	int sig = next_signal_of(pending->signal.sig[0] & ~mask->sig[0]);
	if (sig)
		collect_signal(sig, pending, info, resched_timer);
	return sig;
}

// A synchronous signal the kernel raised (si_code > 0) goes before anything else queued.
int dequeue_synchronous_signal(struct kernel_siginfo *info)
{
	struct task_struct *tsk = get_current();
	struct sigpending *pending = &tsk->pending;
	if (!(pending->signal.sig[0] & ~tsk->blocked.sig[0] & SIG_KERNEL_SYNC_MASK))
		return 0;
	struct sigqueue *q, *sync = nullptr;
	list_for_each_entry(q, &pending->list, list) {
		if (q->info.si_code > SI_USER && (sigmask(q->info.si_signo) & SIG_KERNEL_SYNC_MASK)) {
			sync = q;
			break;
		}
	}
	if (!sync)
		return 0;
	// Another record of the same signal keeps it pending.
	bool more = false;
	for (q = list_next_entry(sync, list); &q->list != &pending->list; q = list_next_entry(q, list)) {
		if (q->info.si_signo == sync->info.si_signo) {
			more = true;
			break;
		}
	}
	if (!more) {
		sigdelset(&pending->signal, sync->info.si_signo);
		recalc_sigpending();
	}
	list_del_init(&sync->list);
	copy_siginfo(info, &sync->info);
	__sigqueue_free(sync);
	return info->si_signo;
}

void notify_parent_stopped(struct task_struct *tsk, int why)
{
	read_lock(&tasklist_lock);
	do_notify_parent_cldstop(tsk, false, why);
	read_unlock(&tasklist_lock);
}

void print_fatal_signal(int signr)
{
	struct task_struct *tsk = get_current();
	pr_info("%s: potentially unexpected fatal signal %d.\n", tsk->comm, signr);
	show_regs(task_pt_regs(tsk));
}

} // namespace

extern "C" {

int next_signal(struct sigpending *pending, sigset_t *mask)
{
	return next_signal_of(pending->signal.sig[0] & ~mask->sig[0]);
}

// Called with the handler table's lock held; the timer re-arm drops and retakes it.
int dequeue_signal(sigset_t *mask, struct kernel_siginfo *info, enum pid_type *type)
	__no_lock_analysis
{
	struct task_struct *tsk = get_current();
	bool resched_timer = false;

	*type = PIDTYPE_PID;
	int signr = __dequeue_signal(&tsk->pending, mask, info, &resched_timer);
	if (!signr) {
		*type = PIDTYPE_TGID;
		signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info, &resched_timer);
	}
	recalc_sigpending();
	if (!signr)
		return 0;
	if (unlikely(sig_kernel_stop(signr)))
		// A SIGCONT that comes before the stop is carried out cancels it.
		tsk->jobctl |= JOBCTL_STOP_DEQUEUED;
	// A periodic interval timer restarts once its signal is taken from the process queue.
	if (*type == PIDTYPE_TGID && signr == SIGALRM) {
		struct hrtimer *tmr = &tsk->signal->real_timer;
		if (!hrtimer_is_queued(tmr) && tsk->signal->it_real_incr != 0) {
			hrtimer_forward(tmr, tmr->base->get_time(), tsk->signal->it_real_incr);
			hrtimer_start_expires(tmr, HRTIMER_MODE_ABS);
		}
	}
	// A periodic process timer re-arms when its signal is taken; its lock comes before the
	// handler table's, so the table's is dropped meanwhile.
	if (resched_timer) {
		spin_unlock(&tsk->sighand->siglock);
		posixtimer_rearm(info);
		spin_lock(&tsk->sighand->siglock);
		// The private field never reaches user space.
		info->_sifields._timer._sys_private = 0;
	}
	return signr;
}

bool task_participate_group_stop(struct task_struct *task)
{
	struct signal_struct *sig = task->signal;
	bool consume = task->jobctl & JOBCTL_STOP_CONSUME;

	WARN_ON_ONCE(!(task->jobctl & JOBCTL_STOP_PENDING));
	task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
	if (!consume)
		return false;
	if (!WARN_ON_ONCE(sig->group_stop_count == 0))
		sig->group_stop_count--;
	// The last thread to stop completes the group stop and tells the parent.
	if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
		signal_set_stop_flags(sig, SIGNAL_STOP_STOPPED);
		return true;
	}
	return false;
}

void task_join_group_stop(struct task_struct *task)
{
	unsigned long mask = get_current()->jobctl & JOBCTL_STOP_SIGMASK;
	struct signal_struct *sig = get_current()->signal;

	if (sig->group_stop_count) {
		sig->group_stop_count++;
		mask |= JOBCTL_STOP_CONSUME;
	} else if (!(sig->flags & SIGNAL_STOP_STOPPED)) {
		return;
	}
	// A new thread of a stopping or stopped group stops too.
	task_set_jobctl_pending(task, mask | JOBCTL_STOP_PENDING);
}

bool do_signal_stop(int signr) __no_lock_analysis
{
	struct task_struct *cur = get_current();
	struct signal_struct *sig = cur->signal;

	if (!(cur->jobctl & JOBCTL_STOP_PENDING)) {
		unsigned long gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
		WARN_ON_ONCE((unsigned long)signr & ~JOBCTL_STOP_SIGMASK);
		if (!likely(cur->jobctl & JOBCTL_STOP_DEQUEUED) ||
		    unlikely((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exec_task))
			return false;
		if (!(sig->flags & SIGNAL_STOP_STOPPED))
			sig->group_exit_code = signr;
		sig->group_stop_count = 0;
		if (task_set_jobctl_pending(cur, (unsigned long)signr | gstop))
			sig->group_stop_count++;
		struct task_struct *t;
		list_for_each_entry(t, &sig->thread_head, thread_node) {
			if (t == cur)
				continue;
			if (!(t->jobctl & JOBCTL_STOPPED) &&
			    task_set_jobctl_pending(t, (unsigned long)signr | gstop)) {
				sig->group_stop_count++;
				signal_wake_up(t, false);
			}
		}
	}

	// No tracer can hold the task: the stop is the plain group stop.
	bool notify = task_participate_group_stop(cur);
	cur->jobctl |= JOBCTL_STOPPED;
	{
		raw_spin_irqsave_guard guard(&cur->pi_lock);
		WRITE_ONCE(cur->__state, TASK_WAKEKILL | __TASK_STOPPED);
	}
	spin_unlock_irq(&cur->sighand->siglock);
	if (notify)
		notify_parent_stopped(cur, CLD_STOPPED);
	cgroup_enter_frozen();
	schedule();
	return true;
}

bool get_signal(struct ksignal *ksig) __no_lock_analysis
{
	struct task_struct *cur = get_current();
	struct sighand_struct *sighand = cur->sighand;
	struct signal_struct *signal = cur->signal;
	int signr;

	clear_tsk_thread_flag(cur, TIF_NOTIFY_SIGNAL);
	if (READ_ONCE(cur->task_works))
		task_work_run();
	if (!signal_pending(cur))
		return false;
	// The freezer is not built: no task freezes here.

relock:
	spin_lock_irq(&sighand->siglock);
	// A stop completed or a continue came since the last look: tell the parent now, from
	// a task that runs.
	if (unlikely(signal->flags & SIGNAL_CLD_MASK)) {
		int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
		signal->flags &= ~SIGNAL_CLD_MASK;
		spin_unlock_irq(&sighand->siglock);
		notify_parent_stopped(cur, why);
		goto relock;
	}

	for (;;) {
		struct k_sigaction *ka;
		enum pid_type type;

		// The group is going: only the SIGKILL that ends this thread is left.
		if ((signal->flags & SIGNAL_GROUP_EXIT) || signal->group_exec_task) {
			signr = SIGKILL;
			sigdelset(&cur->pending.signal, SIGKILL);
			recalc_sigpending();
			goto fatal;
		}
		if (unlikely(cur->jobctl & JOBCTL_STOP_PENDING) && do_signal_stop(0))
			goto relock;

		signr = dequeue_synchronous_signal(&ksig->info);
		if (!signr)
			signr = dequeue_signal(&cur->blocked, &ksig->info, &type);
		if (!signr)
			break;

		ka = &sighand->action[signr - 1];
		if (ka->sa.sa_handler == SIG_IGN)
			continue;
		if (ka->sa.sa_handler != SIG_DFL) {
			ksig->ka = *ka;
			if (ka->sa.sa_flags & SA_RESETHAND)
				ka->sa.sa_handler = SIG_DFL;
			break;
		}

		if (sig_kernel_ignore(signr))
			continue;
		// The init of a namespace dies only of what the kernel alone sends.
		if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
			continue;
		if (sig_kernel_stop(signr)) {
			// The terminal stops are dropped for an orphaned group: nobody could
			// continue it. SIGSTOP always stops.
			if (signr != SIGSTOP_NR) {
				spin_unlock_irq(&sighand->siglock);
				if (is_current_pgrp_orphaned())
					goto relock;
				spin_lock_irq(&sighand->siglock);
			}
			if (likely(do_signal_stop(ksig->info.si_signo)))
				goto relock;
			continue;
		}
		goto fatal;
	}
	spin_unlock_irq(&sighand->siglock);
	ksig->sig = signr;
	return signr > 0;

fatal:
	spin_unlock_irq(&sighand->siglock);
	cur->flags |= PF_SIGNALED;
	if (sig_kernel_coredump(signr) && print_fatal_signals)
		print_fatal_signal(signr);
	// No core is written.
	if (cur->flags & PF_USER_WORKER) {
		ksig->sig = signr;
		return true;
	}
	do_group_exit(signr);
}

void signal_setup_done(int failed, struct ksignal *ksig, int stepping)
{
	struct task_struct *cur = get_current();

	if (failed) {
		force_sigsegv(ksig->sig);
		return;
	}
	cur->restore_sigmask = 0;
	sigset_t blocked;
	blocked.sig[0] = cur->blocked.sig[0] | ksig->ka.sa.sa_mask.sig[0];
	if (!(ksig->ka.sa.sa_flags & SA_NODEFER))
		sigaddset(&blocked, ksig->sig);
	set_current_blocked(&blocked);
	if (cur->sas_ss_flags & SS_AUTODISARM) {
		cur->sas_ss_sp = 0;
		cur->sas_ss_size = 0;
		cur->sas_ss_flags = SS_DISABLE_MODE;
	}
	// A stepping tracer would get its single-step report here; no task is traced.
	(void)stepping;
}

} // extern "C"

// The signal system calls: handlers, the blocked mask, pending sets, waiting, sending, the
// alternate stack and the restart of interrupted calls; and the transfer of signal
// information to and from user memory.

namespace {

constexpr int SIGSET_SIZE = 8;
constexpr unsigned long SIG_UNBLOCKABLE = (1UL << (SIGKILL - 1)) | (1UL << (SIGSTOP_NR - 1));
// The signals that have codes of their own, and the highest code and layout of each.
constexpr unsigned long SIG_SPECIFIC_SICODES_MASK = 0x500104d8;
struct sicode_limit {
	int limit;
	enum siginfo_layout layout;
};
constexpr sicode_limit sig_sicodes(unsigned int sig)
{
	switch (sig) {
	case SIGILL: return { 11, SIL_FAULT };
	case SIGTRAP: return { 6, SIL_FAULT };
	case SIGBUS: return { 5, SIL_FAULT };
	case SIGFPE: return { 15, SIL_FAULT };
	case SIGSEGV: return { 10, SIL_FAULT };
	case SIGCHLD: return { 6, SIL_CHLD };
	case SIGPOLL: return { 6, SIL_POLL };
	case SIGSYS_NR: return { 2, SIL_SYS };
	default: return { 0, SIL_KILL };
	}
}

bool known_siginfo_layout(unsigned int sig, int si_code)
{
	if (si_code == SI_KERNEL)
		return true;
	if (si_code > SI_USER && si_code < SI_KERNEL) {
		if (sig < 32 && (sigmask((int)sig) & SIG_SPECIFIC_SICODES_MASK))
			return si_code <= sig_sicodes(sig).limit;
		return si_code <= 6;
	}
	return (si_code <= SI_USER && si_code >= -7) || si_code == -60;
}

void sigdel_unblockable(sigset_t *set) { set->sig[0] &= ~SIG_UNBLOCKABLE; }

// sp lies on the task's alternate stack (never while it disarms itself for the handler).
bool sp_on_altstack(struct task_struct *t, unsigned long sp)
{
	if (t->sas_ss_flags & SS_AUTODISARM)
		return false;
	return sp > t->sas_ss_sp && sp - t->sas_ss_sp <= t->sas_ss_size;
}

int sas_ss_flags_of(struct task_struct *t, unsigned long sp)
{
	if (!t->sas_ss_size)
		return SS_DISABLE_MODE;
	return sp_on_altstack(t, sp) ? SS_ONSTACK : 0;
}

// A set argument: exactly one 64-bit word.
int read_sigset(sigset_t *set, const void *uset, size_t size)
{
	if (size != SIGSET_SIZE)
		return -EINVAL;
	if (copy_from_user(set, uset, sizeof(*set)))
		return -EFAULT;
	return 0;
}

// Pending records that a handler change to "ignore" discards, from one set.
void discard_pending(struct sigpending *pending, int sig)
{
	sigset_t mask;
	sigemptyset(&mask);
	sigaddset(&mask, sig);
	flush_sigqueue_mask(&mask, pending);
}

void prepare_kill_siginfo(int sig, struct kernel_siginfo *info, enum pid_type type)
{
	clear_siginfo(info);
	info->si_signo = sig;
	info->si_errno = 0;
	info->si_code = type == PIDTYPE_PID ? SI_TKILL : SI_USER;
	struct task_struct *cur = get_current();
	info->_sifields._kill._pid = __task_pid_nr_ns(cur, PIDTYPE_TGID, task_active_pid_ns(cur));
	info->_sifields._kill._uid = from_kuid(current_user_ns(), current_cred()->uid);
}

// A code that would pass the record off as the kernel's, kill's or tkill's.
bool impersonates(const struct kernel_siginfo *info)
{
	return info->si_code >= 0 || info->si_code == SI_TKILL;
}

int copy_siginfo_from_user_any(struct kernel_siginfo *info, const void *uinfo, int sig)
{
	if (copy_from_user(info, uinfo, sizeof(*info)))
		return -EFAULT;
	if (sig)
		info->si_signo = sig;
	if (!known_siginfo_layout((unsigned int)info->si_signo, info->si_code)) {
		// Fields of a layout this kernel does not know must not carry anything.
		int ret = check_zeroed_user((const char *)uinfo + sizeof(*info),
					    SIGINFO_USER_SIZE - sizeof(*info));
		if (ret < 0)
			return -EFAULT;
		if (!ret)
			return -E2BIG;
	}
	return 0;
}

} // namespace

extern "C" {

long do_no_restart_syscall(struct restart_block *) { return -EINTR; }

enum siginfo_layout siginfo_layout(unsigned int sig, int si_code)
{
	if (si_code > SI_USER && si_code < SI_KERNEL) {
		if (sig < 32 && si_code <= sig_sicodes(sig).limit) {
			enum siginfo_layout layout = sig_sicodes(sig).layout;
			if (sig == SIGBUS && (si_code == 4 || si_code == 5))
				return SIL_FAULT_MCEERR;
			if (sig == SIGSEGV && si_code == 3)
				return SIL_FAULT_BNDERR;
			if (sig == SIGSEGV && si_code == 4)
				return SIL_FAULT_PKUERR;
			if (sig == SIGTRAP && si_code == 6)
				return SIL_FAULT_PERF_EVENT;
			return layout;
		}
		return si_code <= 6 ? SIL_POLL : SIL_KILL;
	}
	if (si_code == SI_TIMER)
		return SIL_TIMER;
	if (si_code == SI_SIGIO)
		return SIL_POLL;
	if (si_code < 0)
		return SIL_RT;
	return SIL_KILL;
}

int copy_siginfo_to_user(void *to, const struct kernel_siginfo *from)
{
	if (copy_to_user(to, from, sizeof(*from)))
		return -EFAULT;
	if (clear_user((char *)to + sizeof(*from), SIGINFO_USER_SIZE - sizeof(*from)))
		return -EFAULT;
	return 0;
}

int copy_siginfo_from_user(struct kernel_siginfo *to, const void *from)
{
	return copy_siginfo_from_user_any(to, from, 0);
}

void __set_current_blocked(const sigset_t *newset)
{
	struct task_struct *tsk = get_current();

	if (tsk->blocked.sig[0] == newset->sig[0])
		return;
	spin_lock_irq(&tsk->sighand->siglock);
	// Group signals this thread blocks from now on go to a thread that takes them.
	if (signal_pending(tsk) && !thread_group_empty(tsk)) {
		sigset_t newblocked;
		newblocked.sig[0] = newset->sig[0] & ~tsk->blocked.sig[0];
		retarget_shared_pending(tsk, &newblocked);
	}
	tsk->blocked = *newset;
	recalc_sigpending();
	spin_unlock_irq(&tsk->sighand->siglock);
}

void set_current_blocked(sigset_t *newset)
{
	sigdel_unblockable(newset);
	__set_current_blocked(newset);
}

int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
	struct task_struct *tsk = get_current();
	sigset_t newset;

	if (oldset)
		*oldset = tsk->blocked;
	switch (how) {
	case SIG_BLOCK:
		newset.sig[0] = tsk->blocked.sig[0] | set->sig[0];
		break;
	case SIG_UNBLOCK:
		newset.sig[0] = tsk->blocked.sig[0] & ~set->sig[0];
		break;
	case SIG_SETMASK:
		newset = *set;
		break;
	default:
		return -EINVAL;
	}
	__set_current_blocked(&newset);
	return 0;
}

int set_user_sigmask(const sigset_t *umask, size_t sigsetsize)
{
	if (!umask)
		return 0;
	sigset_t kmask;
	int ret = read_sigset(&kmask, umask, sigsetsize);
	if (ret)
		return ret;
	struct task_struct *tsk = get_current();
	tsk->saved_sigmask = tsk->blocked;
	tsk->restore_sigmask = 1;
	set_current_blocked(&kmask);
	return 0;
}

void sigaction_compat_abi(struct k_sigaction *act, struct k_sigaction *)
{
	// Actions installed through the 32-bit entry are marked, so that their frames are
	// built in the 32-bit layout.
	act->sa.sa_flags &= ~SA_IA32_ABI;
	if (current_thread_info()->status & TS_COMPAT)
		act->sa.sa_flags |= SA_IA32_ABI;
}

int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
	struct task_struct *p = get_current();

	if (!valid_signal((unsigned long)sig) || sig < 1 ||
	    (act && (sig == SIGKILL || sig == SIGSTOP_NR)))
		return -EINVAL;

	struct k_sigaction *k = &p->sighand->action[sig - 1];
	spin_lock_irq(&p->sighand->siglock);
	if (k->sa.sa_flags & SA_IMMUTABLE) {
		spin_unlock_irq(&p->sighand->siglock);
		return -EINVAL;
	}
	if (oact) {
		*oact = *k;
		oact->sa.sa_flags &= SA_UAPI_MASK;
	}
	if (act) {
		act->sa.sa_flags &= SA_UAPI_MASK;
		sigaction_compat_abi(act, oact);
		sigdel_unblockable(&act->sa.sa_mask);
		*k = *act;
		// Ignoring a signal discards what is pending of it, blocked or not, in every
		// thread.
		if (sig_handler_ignored(k->sa.sa_handler, sig)) {
			discard_pending(&p->signal->shared_pending, sig);
			struct task_struct *t;
			list_for_each_entry(t, &p->signal->thread_head, thread_node)
				discard_pending(&t->pending, sig);
		}
	}
	spin_unlock_irq(&p->sighand->siglock);
	return 0;
}

void kernel_sigaction(int sig, unsigned long handler)
{
	struct task_struct *cur = get_current();
	spin_lock_irq(&cur->sighand->siglock);
	cur->sighand->action[sig - 1].sa.sa_handler = handler;
	if (handler == SIG_IGN) {
		discard_pending(&cur->signal->shared_pending, sig);
		discard_pending(&cur->pending, sig);
		recalc_sigpending();
	}
	spin_unlock_irq(&cur->sighand->siglock);
}

void do_sigpending(sigset_t *set)
{
	struct task_struct *cur = get_current();
	spin_lock_irq(&cur->sighand->siglock);
	set->sig[0] = cur->pending.signal.sig[0] | cur->signal->shared_pending.signal.sig[0];
	spin_unlock_irq(&cur->sighand->siglock);
	// Only what waits behind the mask.
	set->sig[0] &= cur->blocked.sig[0];
}

long sigsuspend(sigset_t *set)
{
	struct task_struct *cur = get_current();
	cur->saved_sigmask = cur->blocked;
	set_current_blocked(set);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (signal_pending(cur) || test_tsk_thread_flag(cur, TIF_NOTIFY_SIGNAL))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	cur->restore_sigmask = 1;
	return -ERESTARTNOHAND;
}

int do_send_specific(pid_t tgid, pid_t pid, int sig, struct kernel_siginfo *info)
{
	int error = -ESRCH;

	rcu_read_lock();
	struct task_struct *p = find_task_by_vpid(pid);
	if (p && (tgid <= 0 || p->tgid == tgid ||
		  __task_pid_nr_ns(p, PIDTYPE_TGID, task_active_pid_ns(get_current())) == tgid)) {
		error = check_kill_permission(sig, info, p);
		// The thread lost its handlers meanwhile: as good as delivered.
		if (!error && sig) {
			error = do_send_sig_info(sig, info, p, PIDTYPE_PID);
			if (error == -ESRCH)
				error = 0;
		}
	}
	rcu_read_unlock();
	return error;
}

bool on_sig_stack(unsigned long sp) { return sp_on_altstack(get_current(), sp); }

int sas_ss_flags(unsigned long sp)
{
	struct task_struct *t = get_current();
	return sas_ss_flags_of(t, sp) | (int)(t->sas_ss_flags & SS_AUTODISARM);
}

int do_sigaltstack(const void *uss, void *uoss, unsigned long sp, size_t min_ss_size)
{
	struct task_struct *t = get_current();
	struct user_stack oss = {};

	oss.ss_sp = t->sas_ss_sp;
	oss.ss_size = t->sas_ss_size;
	oss.ss_flags = sas_ss_flags(sp);

	if (uss) {
		struct user_stack ss;
		if (copy_from_user(&ss, uss, sizeof(ss)))
			return -EFAULT;
		if (sp_on_altstack(t, sp))
			return -EPERM;
		unsigned int ss_flags = (unsigned int)ss.ss_flags;
		unsigned int ss_mode = ss_flags & ~SS_AUTODISARM;
		if (ss_mode != (unsigned int)SS_DISABLE_MODE && ss_mode != (unsigned int)SS_ONSTACK &&
		    ss_mode != 0)
			return -EINVAL;
		// Nothing changes: no lock, no size test.
		if (t->sas_ss_sp == ss.ss_sp && t->sas_ss_size == ss.ss_size &&
		    t->sas_ss_flags == ss_flags)
			goto out;
		spin_lock_irq(&t->sighand->siglock);
		if (ss_mode == (unsigned int)SS_DISABLE_MODE) {
			ss.ss_size = 0;
			ss.ss_sp = 0;
		} else {
			if (unlikely(ss.ss_size < min_ss_size) || !sigaltstack_size_valid(ss.ss_size)) {
				spin_unlock_irq(&t->sighand->siglock);
				return -ENOMEM;
			}
		}
		t->sas_ss_sp = ss.ss_sp;
		t->sas_ss_size = ss.ss_size;
		t->sas_ss_flags = ss_flags;
		spin_unlock_irq(&t->sighand->siglock);
	}
out:
	if (uoss && copy_to_user(uoss, &oss, sizeof(oss)))
		return -EFAULT;
	return 0;
}

int restore_altstack(const void *uss)
{
	int err = do_sigaltstack(uss, nullptr, task_pt_regs(get_current())->sp, MINSIGSTKSZ);
	// Only a fault counts: a stack that no longer fits stays as it is.
	return err == -EFAULT ? err : 0;
}

int __save_altstack(void *uss, unsigned long sp)
{
	struct task_struct *t = get_current();
	struct user_stack ss = {};
	ss.ss_sp = t->sas_ss_sp;
	ss.ss_flags = sas_ss_flags(sp);
	ss.ss_size = t->sas_ss_size;
	return copy_to_user(uss, &ss, sizeof(ss)) ? -EFAULT : 0;
}

long do_sigtimedwait(const sigset_t *which, struct kernel_siginfo *info,
		     const struct user_timespec *ts)
{
	struct task_struct *tsk = get_current();
	ktime_t timeout = KTIME_MAX;
	enum pid_type type;

	if (ts) {
		if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000L)
			return -EINVAL;
		// A zero timeout only polls.
		timeout = ts->tv_sec >= 9223372036L
				  ? KTIME_MAX
				  : (ktime_t)((u64)ts->tv_sec * 1000000000ULL + (u64)ts->tv_nsec);
	}

	sigset_t mask = *which;
	sigdel_unblockable(&mask);
	sigset_t notwanted;
	notwanted.sig[0] = ~mask.sig[0];

	spin_lock_irq(&tsk->sighand->siglock);
	int sig = dequeue_signal(&notwanted, info, &type);
	bool timed_out = timeout == 0;
	if (!sig && timeout) {
		// Only what is waited for wakes the task; the rest stays blocked as before.
		tsk->real_blocked = tsk->blocked;
		tsk->blocked.sig[0] &= notwanted.sig[0];
		recalc_sigpending();
		set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
		spin_unlock_irq(&tsk->sighand->siglock);
		// A relative high-resolution timeout with the task's slack; none waits forever.
		timed_out = schedule_hrtimeout_range(ts ? &timeout : nullptr, tsk->timer_slack_ns,
						     HRTIMER_MODE_REL) == 0;
		spin_lock_irq(&tsk->sighand->siglock);
		sigset_t restored = tsk->real_blocked;
		spin_unlock_irq(&tsk->sighand->siglock);
		__set_current_blocked(&restored);
		spin_lock_irq(&tsk->sighand->siglock);
		sigemptyset(&tsk->real_blocked);
		sig = dequeue_signal(&notwanted, info, &type);
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	if (sig)
		return sig;
	return timed_out ? -EAGAIN : -EINTR;
}

int do_rt_sigqueueinfo(pid_t pid, int sig, struct kernel_siginfo *info)
{
	struct task_struct *cur = get_current();
	if (impersonates(info) && __task_pid_nr_ns(cur, PIDTYPE_PID, task_active_pid_ns(cur)) != pid)
		return -EPERM;
	rcu_read_lock();
	int ret = kill_pid_info(sig, info, find_vpid(pid));
	rcu_read_unlock();
	return ret;
}

int do_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, struct kernel_siginfo *info)
{
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	if (impersonates(info) && __task_pid_nr_ns(get_current(), PIDTYPE_PID, task_active_pid_ns(get_current())) != pid)
		return -EPERM;
	return do_send_specific(tgid, pid, sig, info);
}

} // extern "C"

namespace {

// Whether a pid lives in the caller's pid namespace or one below it.
bool pid_in_reach(struct pid *pid)
{
	struct pid_namespace *active = task_active_pid_ns(get_current());
	struct pid_namespace *ns = ns_of_pid(pid);
	if (!ns)
		return false;
	while (ns->level > active->level)
		ns = ns->parent;
	return ns == active;
}

// The send of pidfd_send_signal once its descriptor is open: a pid descriptor or a
// process directory of the proc filesystem names the target.
long pidfd_send_signal_file(struct file *f, int sig, const void *uinfo, unsigned int flags)
{
	struct pid *pid = pidfd_pid(f);
	if (IS_ERR(pid))
		pid = tgid_pidfd_to_pid(f);
	if (IS_ERR(pid))
		return PTR_ERR(pid);
	if (!pid_in_reach(pid))
		return -EINVAL;

	enum pid_type type;
	switch (flags) {
	case 0:
		// A descriptor opened for one thread signals that thread.
		type = (f->f_flags & O_EXCL) ? PIDTYPE_PID : PIDTYPE_TGID;
		break;
	case 0x1:
		type = PIDTYPE_PID;
		break;
	case 0x2:
		type = PIDTYPE_TGID;
		break;
	default:
		type = PIDTYPE_PGID;
		break;
	}

	struct kernel_siginfo info;
	if (uinfo) {
		int ret = copy_siginfo_from_user_any(&info, uinfo, 0);
		if (ret)
			return ret;
		if (info.si_signo != sig)
			return -EINVAL;
		// Only to itself, and never to a whole process group, may a caller pass a record
		// off as the kernel's or kill's.
		if ((get_current()->thread_pid != pid || type > PIDTYPE_TGID) && impersonates(&info))
			return -EPERM;
	} else {
		prepare_kill_siginfo(sig, &info, type);
	}

	if (type == PIDTYPE_PGID) {
		read_lock(&tasklist_lock);
		int ret = __kill_pgrp_info(sig, &info, pid);
		read_unlock(&tasklist_lock);
		return ret;
	}
	return kill_pid_info_type(sig, &info, pid, type);
}

long do_tkill(pid_t tgid, pid_t pid, int sig)
{
	struct kernel_siginfo info;
	prepare_kill_siginfo(sig, &info, PIDTYPE_PID);
	return do_send_specific(tgid, pid, sig, &info);
}

} // namespace

SYSCALL_DEFINE4(rt_sigaction, int, sig, const struct user_sigaction *, act,
		struct user_sigaction *, oact, size_t, sigsetsize)
{
	struct k_sigaction new_ka, old_ka;

	if (sigsetsize != SIGSET_SIZE)
		return -EINVAL;
	if (act) {
		struct user_sigaction u;
		if (copy_from_user(&u, act, sizeof(u)))
			return -EFAULT;
		new_ka.sa.sa_handler = u.sa_handler;
		new_ka.sa.sa_flags = u.sa_flags;
		new_ka.sa.sa_restorer = u.sa_restorer;
		new_ka.sa.sa_mask.sig[0] = u.sa_mask;
	}
	int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact) {
		struct user_sigaction u = { old_ka.sa.sa_handler, old_ka.sa.sa_flags,
					    old_ka.sa.sa_restorer, old_ka.sa.sa_mask.sig[0] };
		if (copy_to_user(oact, &u, sizeof(u)))
			return -EFAULT;
	}
	return ret;
}

SYSCALL_DEFINE4(rt_sigprocmask, int, how, const sigset_t *, nset, sigset_t *, oset,
		size_t, sigsetsize)
{
	sigset_t old_set = get_current()->blocked, new_set;

	if (sigsetsize != SIGSET_SIZE)
		return -EINVAL;
	if (nset) {
		if (copy_from_user(&new_set, nset, sizeof(new_set)))
			return -EFAULT;
		sigdel_unblockable(&new_set);
		int error = sigprocmask(how, &new_set, nullptr);
		if (error)
			return error;
	}
	if (oset && copy_to_user(oset, &old_set, sizeof(old_set)))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE2(rt_sigpending, sigset_t *, uset, size_t, sigsetsize)
{
	sigset_t set;
	if (sigsetsize > SIGSET_SIZE)
		return -EINVAL;
	do_sigpending(&set);
	if (copy_to_user(uset, &set, sigsetsize))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE2(rt_sigsuspend, const sigset_t *, unewset, size_t, sigsetsize)
{
	sigset_t newset;
	int ret = read_sigset(&newset, unewset, sigsetsize);
	if (ret)
		return ret;
	return sigsuspend(&newset);
}

SYSCALL_DEFINE0(pause)
{
	struct task_struct *cur = get_current();
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (signal_pending(cur))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return -ERESTARTNOHAND;
}

SYSCALL_DEFINE4(rt_sigtimedwait, const sigset_t *, uthese, void *, uinfo,
		const struct user_timespec *, uts, size_t, sigsetsize)
{
	sigset_t these;
	struct user_timespec ts;
	struct kernel_siginfo info;

	int ret = read_sigset(&these, uthese, sigsetsize);
	if (ret)
		return ret;
	if (uts && copy_from_user(&ts, uts, sizeof(ts)))
		return -EFAULT;
	long sig = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
	if (sig > 0 && uinfo && copy_siginfo_to_user(uinfo, &info))
		return -EFAULT;
	return sig;
}

SYSCALL_DEFINE2(kill, pid_t, pid, int, sig)
{
	struct kernel_siginfo info;
	prepare_kill_siginfo(sig, &info, PIDTYPE_TGID);
	return kill_something_info(sig, &info, pid);
}

SYSCALL_DEFINE2(tkill, pid_t, pid, int, sig)
{
	if (pid <= 0)
		return -EINVAL;
	return do_tkill(0, pid, sig);
}

SYSCALL_DEFINE3(tgkill, pid_t, tgid, pid_t, pid, int, sig)
{
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	return do_tkill(tgid, pid, sig);
}

SYSCALL_DEFINE3(rt_sigqueueinfo, pid_t, pid, int, sig, const void *, uinfo)
{
	struct kernel_siginfo info;
	int ret = copy_siginfo_from_user_any(&info, uinfo, sig);
	if (ret)
		return ret;
	return do_rt_sigqueueinfo(pid, sig, &info);
}

SYSCALL_DEFINE4(rt_tgsigqueueinfo, pid_t, tgid, pid_t, pid, int, sig, const void *, uinfo)
{
	struct kernel_siginfo info;
	int ret = copy_siginfo_from_user_any(&info, uinfo, sig);
	if (ret)
		return ret;
	return do_rt_tgsigqueueinfo(tgid, pid, sig, &info);
}

SYSCALL_DEFINE4(pidfd_send_signal, int, pidfd, int, sig, const void *, uinfo, unsigned int,
		flags)
{
	// One scope at most: the thread (0x1), its group (0x2) or its process group (0x4).
	if ((flags & ~0x7U) || (flags & (flags - 1)))
		return -EINVAL;
	struct file *f = fget((unsigned int)pidfd);
	if (!f)
		return -EBADF;
	long ret = pidfd_send_signal_file(f, sig, uinfo, flags);
	fput(f);
	return ret;
}

SYSCALL_DEFINE2(sigaltstack, const struct user_stack *, uss, struct user_stack *, uoss)
{
	return do_sigaltstack(uss, uoss, task_pt_regs(get_current())->sp, MINSIGSTKSZ);
}

SYSCALL_DEFINE0(restart_syscall)
{
	struct restart_block *restart = &get_current()->restart_block;
	if (!restart->fn)
		return do_no_restart_syscall(restart);
	return restart->fn(restart);
}
