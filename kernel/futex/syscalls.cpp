// The futex system calls: the multiplexed call with its command table and time-out
// conversion, the calls with their own flag encoding, and the robust-list registration.
#include "kernel/futex/futex.h"
#include <orvex/errno.h>
#include <orvex/pid.h>
#include <orvex/ptrace.h>
#include <orvex/rcupdate.h>
#include <orvex/rwsem.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/slab.h>
#include <orvex/syscalls.h>
#include <orvex/time_user.h>
#include <orvex/uaccess.h>


namespace {

enum {
	FUTEX_WAIT = 0,
	FUTEX_WAKE = 1,
	FUTEX_FD = 2,
	FUTEX_REQUEUE = 3,
	FUTEX_CMP_REQUEUE = 4,
	FUTEX_WAKE_OP = 5,
	FUTEX_LOCK_PI = 6,
	FUTEX_UNLOCK_PI = 7,
	FUTEX_TRYLOCK_PI = 8,
	FUTEX_WAIT_BITSET = 9,
	FUTEX_WAKE_BITSET = 10,
	FUTEX_WAIT_REQUEUE_PI = 11,
	FUTEX_CMP_REQUEUE_PI = 12,
	FUTEX_LOCK_PI2 = 13,
};
constexpr int FUTEX_PRIVATE_FLAG = 128;
constexpr int FUTEX_CLOCK_REALTIME = 256;
constexpr int FUTEX_CMD_MASK = ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);

constexpr unsigned int FUTEX2_SIZE_MASK = 0x03;
constexpr unsigned int FUTEX2_PRIVATE = 0x80;
constexpr unsigned int FUTEX2_VALID_MASK = FUTEX2_SIZE_MASK | FUTEX2_PRIVATE;
constexpr unsigned int FUTEX_WAITV_MAX = 128;
constexpr long ROBUST_LIST_HEAD_SIZE = 24;

unsigned int futex_to_flags(int op)
{
	unsigned int flags = FLAGS_SIZE_32;

	if (!(op & FUTEX_PRIVATE_FLAG))
		flags |= FLAGS_SHARED;
	if (op & FUTEX_CLOCK_REALTIME)
		flags |= FLAGS_CLOCKRT;
	return flags;
}

inline bool futex_cmd_has_timeout(int cmd)
{
	return cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_LOCK_PI2 ||
	       cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_WAIT_REQUEUE_PI;
}

int futex_init_timeout(int cmd, int op, struct timespec64 *ts, ktime_t *t)
{
	if (!timespec64_valid(ts))
		return -EINVAL;
	*t = timespec64_to_ktime(*ts);
	if (cmd == FUTEX_WAIT)
		*t = ktime_add_safe(ktime_get(), *t);
	(void)op; // absolute times need no time-namespace conversion in the initial namespace
	return 0;
}

// The new-style flags: size 32 only, private or shared, nothing else.
bool futex2_flags_valid(unsigned int flags2)
{
	return !(flags2 & ~FUTEX2_VALID_MASK) && (flags2 & FUTEX2_SIZE_MASK) == FLAGS_SIZE_32;
}

unsigned int futex2_to_flags(unsigned int flags2)
{
	unsigned int flags = flags2 & FUTEX2_SIZE_MASK;

	if (!(flags2 & FUTEX2_PRIVATE))
		flags |= FLAGS_SHARED;
	return flags;
}

int futex2_setup_timeout(struct __kernel_timespec *timeout, int clockid,
			 struct hrtimer_sleeper *to)
{
	struct timespec64 ts;

	if (!timeout)
		return 0;
	if (clockid != CLOCK_REALTIME && clockid != CLOCK_MONOTONIC)
		return -EINVAL;
	if (get_timespec64(&ts, user_ptr<const struct __kernel_timespec>((unsigned long)timeout)))
		return -EFAULT;
	if (!timespec64_valid(&ts))
		return -EINVAL;
	ktime_t t = timespec64_to_ktime(ts);
	futex_setup_timer(&t, to, clockid == CLOCK_REALTIME ? FLAGS_CLOCKRT : 0, 0);
	return 1;
}

int futex_parse_waitv(struct futex_vector *futexv, struct futex_waitv *uwaitv,
		      unsigned int nr_futexes, futex_wake_fn *wake, void *wake_data)
{
	struct futex_waitv aux;

	for (unsigned int i = 0; i < nr_futexes; i++) {
		if (copy_from_user(&aux, &uwaitv[i], sizeof(aux)))
			return -EFAULT;
		if ((aux.flags & ~FUTEX2_VALID_MASK) || aux.__reserved)
			return -EINVAL;
		unsigned int flags = futex2_to_flags(aux.flags);
		if ((flags & FLAGS_SIZE_MASK) != FLAGS_SIZE_32)
			return -EINVAL;
		if (aux.val > 0xffffffffULL)
			return -EINVAL;
		futexv[i].w.flags = flags;
		futexv[i].w.val = aux.val;
		futexv[i].w.uaddr = aux.uaddr;
		futex_q_init(&futexv[i].q);
		futexv[i].q.wake = wake;
		futexv[i].q.wake_data = wake_data;
	}
	return 0;
}

} // namespace

extern "C" long do_futex(unsigned long uaddr, int op, u32 val, ktime_t *timeout,
			 unsigned long uaddr2, u32 val2, u32 val3)
{
	unsigned int flags = futex_to_flags(op);
	int cmd = op & FUTEX_CMD_MASK;

	if ((flags & FLAGS_CLOCKRT) && cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI &&
	    cmd != FUTEX_LOCK_PI2)
		return -ENOSYS;

	switch (cmd) {
	case FUTEX_WAIT:
		val3 = FUTEX_BITSET_MATCH_ANY;
		[[fallthrough]];
	case FUTEX_WAIT_BITSET:
		return futex_wait(uaddr, flags, val, timeout, val3);
	case FUTEX_WAKE:
		val3 = FUTEX_BITSET_MATCH_ANY;
		[[fallthrough]];
	case FUTEX_WAKE_BITSET:
		return futex_wake(uaddr, flags, (int)val, val3);
	case FUTEX_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, flags, (int)val, (int)val2, nullptr, 0);
	case FUTEX_CMP_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, flags, (int)val, (int)val2, &val3, 0);
	case FUTEX_WAKE_OP:
		return futex_wake_op(uaddr, flags, uaddr2, (int)val, (int)val2, (int)val3);
	case FUTEX_LOCK_PI:
		flags |= FLAGS_CLOCKRT;
		[[fallthrough]];
	case FUTEX_LOCK_PI2:
		return futex_lock_pi(uaddr, flags, timeout, 0);
	case FUTEX_UNLOCK_PI:
		return futex_unlock_pi(uaddr, flags);
	case FUTEX_TRYLOCK_PI:
		return futex_lock_pi(uaddr, flags, nullptr, 1);
	case FUTEX_WAIT_REQUEUE_PI:
		val3 = FUTEX_BITSET_MATCH_ANY;
		return futex_wait_requeue_pi(uaddr, flags, val, timeout, val3, uaddr2);
	case FUTEX_CMP_REQUEUE_PI:
		return futex_requeue(uaddr, flags, uaddr2, flags, (int)val, (int)val2, &val3, 1);
	}
	return -ENOSYS;
}

SYSCALL_DEFINE6(futex, u32 *, uaddr, int, op, u32, val, struct __kernel_timespec *, utime,
		u32 *, uaddr2, u32, val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	ktime_t t, *tp = nullptr;
	struct timespec64 ts;

	if (utime && futex_cmd_has_timeout(cmd)) {
		if (get_timespec64(&ts, user_ptr<const struct __kernel_timespec>((unsigned long)utime)))
			return -EFAULT;
		int ret = futex_init_timeout(cmd, op, &ts, &t);
		if (ret)
			return ret;
		tp = &t;
	}
	return do_futex((unsigned long)uaddr, op, val, tp, (unsigned long)uaddr2,
			(u32)(unsigned long)utime, val3);
}

SYSCALL_DEFINE4(futex_wake, void *, uaddr, unsigned long, mask, int, nr, unsigned int, flags)
{
	if (!futex2_flags_valid(flags))
		return -EINVAL;
	if (mask > 0xffffffffUL)
		return -EINVAL;
	return futex_wake((unsigned long)uaddr, futex2_to_flags(flags) | FLAGS_STRICT, nr,
			  (u32)mask);
}

SYSCALL_DEFINE6(futex_wait, void *, uaddr, unsigned long, val, unsigned long, mask,
		unsigned int, flags, struct __kernel_timespec *, timeout, int, clockid)
{
	struct hrtimer_sleeper to;

	if (!futex2_flags_valid(flags))
		return -EINVAL;
	if (val > 0xffffffffUL || mask > 0xffffffffUL)
		return -EINVAL;
	int ret = futex2_setup_timeout(timeout, clockid, &to);
	if (ret < 0)
		return ret;
	ret = __futex_wait((unsigned long)uaddr, futex2_to_flags(flags), (u32)val,
			   ret ? &to : nullptr, (u32)mask);
	if (timeout)
		hrtimer_cancel(&to.timer);
	return ret;
}

SYSCALL_DEFINE5(futex_waitv, struct futex_waitv *, waiters, unsigned int, nr_futexes,
		unsigned int, flags, struct __kernel_timespec *, timeout, int, clockid)
{
	struct hrtimer_sleeper to;

	if (flags)
		return -EINVAL;
	if (!nr_futexes || nr_futexes > FUTEX_WAITV_MAX || !waiters)
		return -EINVAL;
	int ret = futex2_setup_timeout(timeout, clockid, &to);
	if (ret < 0)
		return ret;
	bool timed = ret;
	struct futex_vector *futexv =
		(struct futex_vector *)kcalloc(nr_futexes, sizeof(struct futex_vector), GFP_KERNEL);
	if (!futexv) {
		ret = -ENOMEM;
	} else {
		ret = futex_parse_waitv(futexv, waiters, nr_futexes, futex_wake_mark, nullptr);
		if (!ret)
			ret = futex_wait_multiple(futexv, nr_futexes, timed ? &to : nullptr);
		kfree(futexv);
	}
	if (timed)
		hrtimer_cancel(&to.timer);
	return ret;
}

SYSCALL_DEFINE4(futex_requeue, struct futex_waitv *, waiters, unsigned int, flags, int,
		nr_wake, int, nr_requeue)
{
	struct futex_vector futexes[2];
	u32 cmpval;

	if (flags || !waiters)
		return -EINVAL;
	int ret = futex_parse_waitv(futexes, waiters, 2, futex_wake_mark, nullptr);
	if (ret)
		return ret;
	cmpval = (u32)futexes[0].w.val;
	return futex_requeue(futexes[0].w.uaddr, futexes[0].w.flags, futexes[1].w.uaddr,
			     futexes[1].w.flags, nr_wake, nr_requeue, &cmpval, 0);
}

SYSCALL_DEFINE2(set_robust_list, void *, head, size_t, len)
{
	if (unlikely(len != (size_t)ROBUST_LIST_HEAD_SIZE))
		return -EINVAL;
	get_current()->robust_list = (unsigned long)head;
	return 0;
}

SYSCALL_DEFINE3(get_robust_list, int, pid, unsigned long *, head_ptr, size_t *, len_ptr)
{
	struct task_struct *p;
	unsigned long head;
	long ret;

	rcu_read_lock();
	p = pid ? find_task_by_vpid(pid) : get_current();
	if (!p) {
		rcu_read_unlock();
		return -ESRCH;
	}
	get_task_struct(p);
	rcu_read_unlock();

	ret = down_read_killable(&p->signal->exec_update_lock);
	if (ret) {
		put_task_struct(p);
		return ret;
	}
	ret = -EPERM;
	if (ptrace_may_access(p, PTRACE_MODE_READ_REALCREDS)) {
		head = p->robust_list;
		ret = 0;
	}
	up_read(&p->signal->exec_update_lock);
	put_task_struct(p);
	if (ret)
		return ret;

	size_t len = (size_t)ROBUST_LIST_HEAD_SIZE;
	if (copy_to_user(len_ptr, &len, sizeof(len)))
		return -EFAULT;
	return copy_to_user(head_ptr, &head, sizeof(head)) ? -EFAULT : 0;
}
