// Controlling terminals and job control: a session acquires a terminal at open or by
// TIOCSCTTY and loses it by TIOCNOTTY, hangup or the leader's exit; the background check
// stops or fails processes outside the foreground group; the job-control ioctls.
#define pr_fmt(fmt) "tty: " fmt
#include "drivers/tty/tty.h"
#include <orvex/capability.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/printk.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/signal.h>
#include <orvex/uaccess.h>

#define tty_warn(tty, f, ...) pr_warn("%s %s: " f, tty_driver_name(tty), tty_name(tty), ##__VA_ARGS__)
#define tty_debug(tty, f, ...) pr_debug("%s %s: " f, tty_driver_name(tty), tty_name(tty), ##__VA_ARGS__)

namespace {

// Every process of a session: fn(p) under the task-list lock held by the caller.
template <typename F> void for_each_session_task(struct pid *session, F fn)
{
	struct task_struct *p;
	if (!session)
		return;
	hlist_for_each_entry(p, &session->tasks[PIDTYPE_SID], pid_links[PIDTYPE_SID])
		fn(p);
}

} // namespace

extern "C" {

static bool is_ignored(int sig)
{
	struct task_struct *cur = get_current();
	return sigismember(&cur->blocked, sig) ||
	       cur->sighand->action[sig - 1].sa.sa_handler == SIG_IGN;
}

static struct pid *current_session(void) { return task_session(get_current()); }

// The session of a process group: that of its first member.
static struct pid *pgrp_session(struct pid *pgrp)
{
	struct task_struct *p;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID])
		return task_session(p);
	return nullptr;
}

static int tiocsctty(struct tty_struct *tty, struct file *file, int arg) __no_lock_analysis
{
	struct task_struct *cur = get_current();
	int ret = 0;

	tty_lock(tty);
	read_lock(&tasklist_lock);

	if (cur->signal->leader && task_session(cur) == tty->ctrl.session)
		goto unlock;
	// The caller must lead its session and have no terminal yet.
	if (!cur->signal->leader || cur->signal->tty) {
		ret = -EPERM;
		goto unlock;
	}
	if (tty->ctrl.session) {
		// Taken from another session only by a privileged caller who asks for it.
		if (arg == 1 && capable(CAP_SYS_ADMIN)) {
			session_clear_tty(tty->ctrl.session);
		} else {
			ret = -EPERM;
			goto unlock;
		}
	}
	if (!(file->f_mode & FMODE_READ) && !capable(CAP_SYS_ADMIN)) {
		ret = -EPERM;
		goto unlock;
	}
	spin_lock_irq(&cur->sighand->siglock);
	__proc_set_tty(tty);
	spin_unlock_irq(&cur->sighand->siglock);
unlock:
	read_unlock(&tasklist_lock);
	tty_unlock(tty);
	return ret;
}

static int tiocgpgrp(struct tty_struct *tty, struct tty_struct *real_tty, unsigned long arg)
{
	if (tty == real_tty && get_current()->signal->tty != real_tty)
		return -ENOTTY;
	struct pid *pid = tty_get_pgrp(real_tty);
	int nr = pid_vnr(pid);
	put_pid(pid);
	return copy_to_user(user_ptr<void>(arg), &nr, sizeof(nr)) ? -EFAULT : 0;
}

// Makes the group numbered pgrp_nr the foreground of tty; the ctrl lock is held.
static int set_foreground(struct tty_struct *tty, pid_t pgrp_nr)
{
	struct pid *pgrp = find_vpid(pgrp_nr);
	if (!pgrp)
		return -ESRCH;
	struct pid *session = pgrp_session(pgrp);
	if (!session) {
		// Not a group: a process names its own group's session.
		struct task_struct *p = pid_task(pgrp, PIDTYPE_PID);
		if (!p)
			return -ESRCH;
		session = task_session(p);
	}
	if (session != current_session())
		return -EPERM;
	put_pid(tty->ctrl.pgrp);
	tty->ctrl.pgrp = get_pid(pgrp);
	return 0;
}

static int tiocspgrp(struct tty_struct *real_tty, unsigned long arg)
{
	pid_t pgrp_nr;
	int retval = tty_check_change(real_tty);

	if (retval == -EIO)
		return -ENOTTY;
	if (retval)
		return retval;
	if (copy_from_user(&pgrp_nr, user_ptr<const void>(arg), sizeof(pgrp_nr)))
		return -EFAULT;
	if (pgrp_nr < 0)
		return -EINVAL;

	spin_lock_irq(&real_tty->ctrl.lock);
	if (!get_current()->signal->tty || get_current()->signal->tty != real_tty ||
	    real_tty->ctrl.session != current_session()) {
		retval = -ENOTTY;
		goto out_unlock_ctrl;
	}
	rcu_read_lock();
	retval = set_foreground(real_tty, pgrp_nr);
	rcu_read_unlock();
out_unlock_ctrl:
	spin_unlock_irq(&real_tty->ctrl.lock);
	return retval;
}

static int tiocgsid(struct tty_struct *tty, struct tty_struct *real_tty, unsigned long arg)
{
	unsigned long flags;
	pid_t sid;

	if (tty == real_tty && get_current()->signal->tty != real_tty)
		return -ENOTTY;
	spin_lock_irqsave(&real_tty->ctrl.lock, flags);
	if (!real_tty->ctrl.session) {
		spin_unlock_irqrestore(&real_tty->ctrl.lock, flags);
		return -ENOTTY;
	}
	sid = pid_vnr(real_tty->ctrl.session);
	spin_unlock_irqrestore(&real_tty->ctrl.lock, flags);
	return copy_to_user(user_ptr<void>(arg), &sid, sizeof(sid)) ? -EFAULT : 0;
}

} // extern "C"

int __tty_check_change(struct tty_struct *tty, int sig)
{
	unsigned long flags;
	int ret = 0;

	if (get_current()->signal->tty != tty)
		return 0;

	rcu_read_lock();
	struct pid *pgrp = task_pgrp(get_current());

	spin_lock_irqsave(&tty->ctrl.lock, flags);
	struct pid *tty_pgrp = tty->ctrl.pgrp;
	spin_unlock_irqrestore(&tty->ctrl.lock, flags);

	if (tty_pgrp && pgrp != tty_pgrp) {
		if (is_ignored(sig)) {
			// Reads fail; writes and mode changes of a process that ignores SIGTTOU pass.
			if (sig == SIGTTIN)
				ret = -EIO;
		} else if (is_current_pgrp_orphaned()) {
			ret = -EIO;
		} else {
			kill_pgrp(pgrp, sig, 1);
			set_tsk_thread_flag(get_current(), TIF_SIGPENDING);
			ret = -ERESTARTSYS;
		}
	}
	rcu_read_unlock();

	if (!tty_pgrp)
		tty_warn(tty, "sig=%d, tty->pgrp == NULL!\n", sig);
	return ret;
}

int tty_check_change(struct tty_struct *tty) { return __tty_check_change(tty, SIGTTOU); }

// The caller becomes the terminal's session, its group the foreground; siglock held.
void __proc_set_tty(struct tty_struct *tty)
{
	struct task_struct *cur = get_current();
	unsigned long flags;

	spin_lock_irqsave(&tty->ctrl.lock, flags);
	put_pid(tty->ctrl.session);
	put_pid(tty->ctrl.pgrp);
	tty->ctrl.pgrp = get_pid(task_pgrp(cur));
	tty->ctrl.session = get_pid(task_session(cur));
	spin_unlock_irqrestore(&tty->ctrl.lock, flags);
	if (cur->signal->tty) {
		tty_debug(tty, "current tty %s not NULL!!\n", cur->signal->tty->name);
		tty_kref_put(cur->signal->tty);
	}
	put_pid(cur->signal->tty_old_pgrp);
	cur->signal->tty = tty_kref_get(tty);
	cur->signal->tty_old_pgrp = nullptr;
}

void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty)
{
	struct task_struct *cur = get_current();

	read_lock(&tasklist_lock);
	spin_lock_irq(&cur->sighand->siglock);
	// Write-only opens never acquire a controlling terminal.
	if (cur->signal->leader && !cur->signal->tty && tty->ctrl.session == nullptr &&
	    (filp->f_mode & FMODE_READ))
		__proc_set_tty(tty);
	spin_unlock_irq(&cur->sighand->siglock);
	read_unlock(&tasklist_lock);
}

struct pid *tty_get_pgrp(struct tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl.lock, flags);
	struct pid *pgrp = get_pid(tty->ctrl.pgrp);
	spin_unlock_irqrestore(&tty->ctrl.lock, flags);
	return pgrp;
}

struct tty_struct *get_current_tty(void)
{
	struct task_struct *cur = get_current();
	unsigned long flags;

	spin_lock_irqsave(&cur->sighand->siglock, flags);
	struct tty_struct *tty = tty_kref_get(cur->signal->tty);
	spin_unlock_irqrestore(&cur->sighand->siglock, flags);
	return tty;
}

void proc_clear_tty(struct task_struct *p)
{
	unsigned long flags;

	spin_lock_irqsave(&p->sighand->siglock, flags);
	struct tty_struct *tty = p->signal->tty;
	p->signal->tty = nullptr;
	spin_unlock_irqrestore(&p->sighand->siglock, flags);
	tty_kref_put(tty);
}

void session_clear_tty(struct pid *session)
{
	for_each_session_task(session, [](struct task_struct *p) { proc_clear_tty(p); });
}

int tty_signal_session_leader(struct tty_struct *tty, int exit_session)
{
	struct pid *tty_pgrp = nullptr;
	int refs = 0;

	read_lock(&tasklist_lock);
	for_each_session_task(tty->ctrl.session, [&](struct task_struct *p) {
		spin_lock_irq(&p->sighand->siglock);
		if (p->signal->tty == tty) {
			p->signal->tty = nullptr;
			// The hangup drops these references after the walk.
			refs++;
		}
		if (!p->signal->leader) {
			spin_unlock_irq(&p->sighand->siglock);
			return;
		}
		send_signal_locked(SIGHUP, SEND_SIG_PRIV, p, PIDTYPE_TGID);
		send_signal_locked(SIGCONT, SEND_SIG_PRIV, p, PIDTYPE_TGID);
		put_pid(p->signal->tty_old_pgrp);
		spin_lock(&tty->ctrl.lock);
		tty_pgrp = get_pid(tty->ctrl.pgrp);
		if (tty->ctrl.pgrp)
			p->signal->tty_old_pgrp = get_pid(tty->ctrl.pgrp);
		else
			p->signal->tty_old_pgrp = nullptr;
		spin_unlock(&tty->ctrl.lock);
		spin_unlock_irq(&p->sighand->siglock);
	});
	read_unlock(&tasklist_lock);

	if (tty_pgrp) {
		if (exit_session)
			kill_pgrp(tty_pgrp, SIGHUP, 1);
		put_pid(tty_pgrp);
	}
	return refs;
}

void disassociate_ctty(int on_exit)
{
	struct task_struct *cur = get_current();

	if (!cur->signal->leader)
		return;

	struct tty_struct *tty = get_current_tty();
	if (tty) {
		if (on_exit && !(tty->driver->type == TTYDRV_TYPE_PTY)) {
			tty_vhangup_session(tty);
		} else {
			struct pid *tty_pgrp = tty_get_pgrp(tty);
			if (tty_pgrp) {
				kill_pgrp(tty_pgrp, SIGHUP, on_exit);
				if (!on_exit)
					kill_pgrp(tty_pgrp, SIGCONT, on_exit);
				put_pid(tty_pgrp);
			}
		}
		tty_kref_put(tty);
	} else if (on_exit) {
		spin_lock_irq(&cur->sighand->siglock);
		struct pid *old_pgrp = cur->signal->tty_old_pgrp;
		cur->signal->tty_old_pgrp = nullptr;
		spin_unlock_irq(&cur->sighand->siglock);
		if (old_pgrp) {
			kill_pgrp(old_pgrp, SIGHUP, on_exit);
			kill_pgrp(old_pgrp, SIGCONT, on_exit);
			put_pid(old_pgrp);
		}
		return;
	}

	tty = get_current_tty();
	if (tty) {
		unsigned long flags;
		tty_lock(tty);
		spin_lock_irqsave(&tty->ctrl.lock, flags);
		put_pid(tty->ctrl.session);
		put_pid(tty->ctrl.pgrp);
		tty->ctrl.session = nullptr;
		tty->ctrl.pgrp = nullptr;
		spin_unlock_irqrestore(&tty->ctrl.lock, flags);
		tty_unlock(tty);
		tty_kref_put(tty);
	}

	spin_lock_irq(&cur->sighand->siglock);
	put_pid(cur->signal->tty_old_pgrp);
	cur->signal->tty_old_pgrp = nullptr;
	spin_unlock_irq(&cur->sighand->siglock);

	read_lock(&tasklist_lock);
	session_clear_tty(task_session(cur));
	read_unlock(&tasklist_lock);
}

void no_tty(void)
{
	disassociate_ctty(0);
	proc_clear_tty(get_current());
}

long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file,
		       unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCNOTTY:
		if (get_current()->signal->tty != tty)
			return -ENOTTY;
		no_tty();
		return 0;
	case TIOCSCTTY:
		return tiocsctty(real_tty, file, (int)arg);
	case TIOCGPGRP:
		return tiocgpgrp(tty, real_tty, arg);
	case TIOCSPGRP:
		return tiocspgrp(real_tty, arg);
	case TIOCGSID:
		return tiocgsid(tty, real_tty, arg);
	}
	return -ENOIOCTLCMD;
}
