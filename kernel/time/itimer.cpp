// The three interval timers of a process and alarm(): the real one is a relative monotonic
// hrtimer that sends SIGALRM; the two CPU-time ones are kept with the process CPU timers.
#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/ktime.h>
#include <orvex/pid.h>
#include <orvex/posix_timers.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/signal.h>
#include <orvex/syscalls.h>
#include <orvex/uaccess.h>
#include <uapi/posix_timers.h>

static_assert(sizeof(struct __kernel_old_itimerval) == 32);

namespace {

// The remaining time of the real timer; a pending timer never reads as zero.
ktime_t itimer_get_remtime(struct hrtimer *timer)
{
	ktime_t rem = __hrtimer_get_remaining(timer, true);
	if (hrtimer_active(timer)) {
		if (rem <= 0)
			rem = NSEC_PER_USEC;
	} else {
		rem = 0;
	}
	return rem;
}

struct timespec64 itimer_rem_ts(struct hrtimer *timer)
{
	return ns_to_timespec64(itimer_get_remtime(timer));
}

// 0 or -EINVAL for a timeval outside 0 s and 0 to 999,999 µs.
int get_itimerval(struct itimerspec64 *o, const struct __kernel_old_itimerval *i)
{
	if (i->it_value.tv_sec < 0 || (u64)i->it_value.tv_usec >= (u64)USEC_PER_SEC ||
	    i->it_interval.tv_sec < 0 || (u64)i->it_interval.tv_usec >= (u64)USEC_PER_SEC)
		return -EINVAL;
	o->it_interval = { i->it_interval.tv_sec, (long)(i->it_interval.tv_usec * NSEC_PER_USEC) };
	o->it_value = { i->it_value.tv_sec, (long)(i->it_value.tv_usec * NSEC_PER_USEC) };
	return 0;
}

struct __kernel_old_itimerval to_itimerval(const struct itimerspec64 *i)
{
	struct __kernel_old_itimerval v;
	v.it_interval.tv_sec = i->it_interval.tv_sec;
	v.it_interval.tv_usec = i->it_interval.tv_nsec / NSEC_PER_USEC;
	v.it_value.tv_sec = i->it_value.tv_sec;
	v.it_value.tv_usec = i->it_value.tv_nsec / NSEC_PER_USEC;
	return v;
}

} // namespace

extern "C" {

int do_getitimer(int which, struct itimerspec64 *value)
{
	struct task_struct *tsk = get_current();

	switch (which) {
	case ITIMER_REAL:
		spin_lock_irq(&tsk->sighand->siglock);
		value->it_value = itimer_rem_ts(&tsk->signal->real_timer);
		value->it_interval = ns_to_timespec64(tsk->signal->it_real_incr);
		spin_unlock_irq(&tsk->sighand->siglock);
		return 0;
	case ITIMER_VIRTUAL:
		return get_cpu_itimer(tsk, 1, value);
	case ITIMER_PROF:
		return get_cpu_itimer(tsk, 0, value);
	default:
		return -EINVAL;
	}
}

int do_setitimer(int which, struct itimerspec64 *value, struct itimerspec64 *ovalue)
{
	struct task_struct *tsk = get_current();

	switch (which) {
	case ITIMER_REAL: {
		struct hrtimer *timer = &tsk->signal->real_timer;
		for (;;) {
			spin_lock_irq(&tsk->sighand->siglock);
			if (ovalue) {
				ovalue->it_value = itimer_rem_ts(timer);
				ovalue->it_interval = ns_to_timespec64(tsk->signal->it_real_incr);
			}
			// The callback only sends the signal; wait for it to finish.
			if (hrtimer_try_to_cancel(timer) >= 0)
				break;
			spin_unlock_irq(&tsk->sighand->siglock);
			cpu_relax();
		}
		ktime_t expires = timespec64_to_ktime(value->it_value);
		if (expires != 0) {
			tsk->signal->it_real_incr = timespec64_to_ktime(value->it_interval);
			hrtimer_start(timer, expires, HRTIMER_MODE_REL);
		} else {
			tsk->signal->it_real_incr = 0;
		}
		spin_unlock_irq(&tsk->sighand->siglock);
		return 0;
	}
	case ITIMER_VIRTUAL:
		return set_cpu_itimer(tsk, 1, value, ovalue);
	case ITIMER_PROF:
		return set_cpu_itimer(tsk, 0, value, ovalue);
	default:
		return -EINVAL;
	}
}

void clear_itimer(void)
{
	for (int i = 0; i < 3; i++) {
		struct itimerspec64 v = {};
		do_setitimer(i, &v, nullptr);
	}
}

enum hrtimer_restart it_real_fn(struct hrtimer *timer)
{
	struct signal_struct *sig = container_of(timer, struct signal_struct, real_timer);
	struct pid *leader_pid = sig->pids[PIDTYPE_TGID];

	kill_pid_info(SIGALRM, SEND_SIG_PRIV, leader_pid);
	return HRTIMER_NORESTART;
}

SYSCALL_DEFINE2(getitimer, int, which, struct __kernel_old_itimerval *, value)
{
	struct itimerspec64 get_buffer;
	int error = do_getitimer(which, &get_buffer);
	if (error)
		return error;
	struct __kernel_old_itimerval v = to_itimerval(&get_buffer);
	return copy_to_user(user_ptr<void>((unsigned long)value), &v, sizeof(v)) ? -EFAULT : 0;
}

SYSCALL_DEFINE3(setitimer, int, which, struct __kernel_old_itimerval *, value,
		struct __kernel_old_itimerval *, ovalue)
{
	struct itimerspec64 set_buffer, get_buffer;

	if (value) {
		struct __kernel_old_itimerval v;
		if (copy_from_user(&v, user_ptr<const void>((unsigned long)value), sizeof(v)))
			return -EFAULT;
		int error = get_itimerval(&set_buffer, &v);
		if (error)
			return error;
	} else {
		set_buffer = {};
		printk_once(KERN_WARNING "%s calls setitimer() with new_value NULL pointer."
			     " Misfeature support will be removed\n",
			     get_current()->comm);
	}
	int error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr);
	if (error || !ovalue)
		return error;
	struct __kernel_old_itimerval o = to_itimerval(&get_buffer);
	return copy_to_user(user_ptr<void>((unsigned long)ovalue), &o, sizeof(o)) ? -EFAULT : 0;
}

SYSCALL_DEFINE1(alarm, unsigned int, seconds)
{
	struct itimerspec64 it_new = {}, it_old;

	it_new.it_value.tv_sec = seconds;
	do_setitimer(ITIMER_REAL, &it_new, &it_old);
	// Rounded, and a pending alarm never reads as 0.
	unsigned int oldalarm = (unsigned int)it_old.it_value.tv_sec;
	if ((!oldalarm && it_old.it_value.tv_nsec) || it_old.it_value.tv_nsec >= 500000000)
		oldalarm++;
	return oldalarm;
}

} // extern "C"
