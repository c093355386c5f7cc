// Signal sending: the ignore decision, queueing with the per-user pending limit, the choice
// of the thread to wake (and the turn of a fatal signal into a group exit), the permission
// rule of kill and its routing to a process, a group or everyone, forced and timer signals,
// and the notices a child sends its parent. Also the pending-signal flag and the hand-over of
// group signals by an exiting thread.
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/list.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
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

	spin_lock_irq(&tsk->sighand->siglock);
	tsk->flags |= PF_EXITING;
	if (signal_pending(tsk)) {
		sigset_t unblocked;
		unblocked.sig[0] = ~tsk->blocked.sig[0];
		retarget_shared_pending(tsk, &unblocked);
	}
	spin_unlock_irq(&tsk->sighand->siglock);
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
