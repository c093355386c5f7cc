// Plain futex operations: wait while the word holds a value, wake waiters whose bitset
// matches, modify a second word and wake on both, and wait on several futexes at once.
// A waiter raises its bucket's count before reading the word, and a waker reads the count
// after changing the word and a full barrier, so a waker that sees none waiting is right.
#include "kernel/futex/futex.h"
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/restart_block.h>
#include <orvex/sched/task.h>

extern "C" void schedule(void);

namespace {

// The bucket of the second key is locked after the first, in address order.
void double_lock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2)
	__no_lock_analysis
{
	if (hb1 > hb2) {
		struct futex_hash_bucket *t = hb1;
		hb1 = hb2;
		hb2 = t;
	}
	spin_lock(&hb1->lock);
	if (hb1 != hb2)
		spin_lock_nested(&hb2->lock, 1);
}

void double_unlock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2)
	__no_lock_analysis
{
	spin_unlock(&hb1->lock);
	if (hb1 != hb2)
		spin_unlock(&hb2->lock);
}

int futex_wait_setup(unsigned long uaddr, u32 val, unsigned int flags, struct futex_q *q,
		     struct futex_hash_bucket **hb) __no_lock_analysis
{
	u32 uval;
	int ret;

retry:
	ret = get_futex_key(uaddr, flags, &q->key, FUTEX_READ);
	if (unlikely(ret))
		return ret;
retry_private:
	*hb = futex_q_lock(q);
	ret = futex_get_value_locked(&uval, uaddr);
	if (ret) {
		futex_q_unlock(*hb);
		ret = get_futex_value(&uval, uaddr);
		if (ret)
			return ret;
		if (!(flags & FLAGS_SHARED))
			goto retry_private;
		goto retry;
	}
	if (uval != val) {
		futex_q_unlock(*hb);
		return -EAGAIN;
	}
	return 0;
}

void futex_wait_queue(struct futex_hash_bucket *hb, struct futex_q *q, struct hrtimer_sleeper *timeout)
	__no_lock_analysis
{
	set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
	__futex_queue(q, hb, get_current());
	spin_unlock(&hb->lock);
	if (timeout)
		hrtimer_sleeper_start_expires(timeout, HRTIMER_MODE_ABS);
	// A waker may have dequeued us already, or the time-out fired.
	if (likely(!plist_node_empty(&q->list)) &&
	    (!timeout || __atomic_load_n(&timeout->task, __ATOMIC_ACQUIRE)))
		schedule();
	__set_current_state(TASK_RUNNING);
}

long futex_wait_restart(struct restart_block *restart)
{
	unsigned long uaddr = (unsigned long)restart->futex.uaddr;
	ktime_t t, *tp = nullptr;

	if (restart->futex.flags & FLAGS_HAS_TIMEOUT) {
		t = (ktime_t)restart->futex.time;
		tp = &t;
	}
	restart->fn = do_no_restart_syscall;
	return (long)futex_wait(uaddr, restart->futex.flags, restart->futex.val, tp,
				restart->futex.bitset);
}

// Wakes up to nr waiters of key in hb (at least one when any matches); -EINVAL at a PI waiter.
int wake_matching(struct futex_hash_bucket *hb, const union futex_key *key, int nr,
		  u32 bitset, struct wake_q_head *wake_q, int *ret)
{
	struct futex_q *q, *next;
	int woken = 0;

	plist_for_each_entry_safe(q, next, &hb->chain, list) {
		if (!futex_match(&q->key, key))
			continue;
		if (q->pi_state || q->rt_waiter) {
			*ret = -EINVAL;
			break;
		}
		if (!(q->bitset & bitset))
			continue;
		q->wake(wake_q, q);
		if (++woken >= nr)
			break;
	}
	return woken;
}

int unqueue_multiple(struct futex_vector *v, int count)
{
	int ret = -1;

	for (int i = 0; i < count; i++)
		if (!futex_unqueue(&v[i].q))
			ret = i;
	return ret;
}

int futex_wait_multiple_setup(struct futex_vector *vs, int count, int *woken)
	__no_lock_analysis
{
	bool retry = false;
	int ret, i;
	u32 uval;

retry:
	for (i = 0; i < count; i++) {
		if (!(vs[i].w.flags & FLAGS_SHARED) && retry)
			continue;
		ret = get_futex_key(vs[i].w.uaddr, vs[i].w.flags, &vs[i].q.key, FUTEX_READ);
		if (unlikely(ret))
			return ret;
	}
	set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
	for (i = 0; i < count; i++) {
		unsigned long uaddr = vs[i].w.uaddr;
		u32 val = (u32)vs[i].w.val;
		struct futex_hash_bucket *hb = futex_q_lock(&vs[i].q);
		ret = futex_get_value_locked(&uval, uaddr);
		if (!ret && uval == val) {
			__futex_queue(&vs[i].q, hb, get_current());
			spin_unlock(&hb->lock);
			continue;
		}
		futex_q_unlock(hb);
		__set_current_state(TASK_RUNNING);
		// Someone woke an entry already queued: that wins over the failure here.
		*woken = unqueue_multiple(vs, i);
		if (*woken >= 0)
			return 1;
		if (ret) {
			if (get_futex_value(&uval, uaddr))
				return -EFAULT;
			retry = true;
			goto retry;
		}
		if (uval != val)
			return -EAGAIN;
	}
	return 0;
}

} // namespace

extern "C" {

bool __futex_wake_mark(struct futex_q *q)
{
	if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n"))
		return false;
	__futex_unqueue(q);
	// From here the sleeper may return and free q.
	__atomic_store_n(&q->lock_ptr, nullptr, __ATOMIC_RELEASE);
	return true;
}

void futex_wake_mark(struct wake_q_head *wake_q, struct futex_q *q)
{
	struct task_struct *p = q->task;

	get_task_struct(p);
	if (!__futex_wake_mark(q)) {
		put_task_struct(p);
		return;
	}
	wake_q_add_safe(wake_q, p);
}

int __futex_wait(unsigned long uaddr, unsigned int flags, u32 val, struct hrtimer_sleeper *to,
		 u32 bitset)
{
	struct futex_q q;
	struct futex_hash_bucket *hb;
	int ret;

	if (!bitset)
		return -EINVAL;
	futex_q_init(&q);
	q.bitset = bitset;
	for (;;) {
		ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
		if (ret)
			return ret;
		futex_wait_queue(hb, &q, to);
		if (!futex_unqueue(&q))
			return 0;
		if (to && !__atomic_load_n(&to->task, __ATOMIC_ACQUIRE))
			return -ETIMEDOUT;
		// A spurious wake-up sleeps again.
		if (signal_pending(get_current()))
			return -ERESTARTSYS;
	}
}

int futex_wait(unsigned long uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset)
{
	struct hrtimer_sleeper timeout, *to;

	to = futex_setup_timer(abs_time, &timeout, flags, get_current()->timer_slack_ns);
	int ret = __futex_wait(uaddr, flags, val, to, bitset);
	if (to)
		hrtimer_cancel(&to->timer);
	if (ret == -ERESTARTSYS && to) {
		// The restarted call keeps the same absolute end.
		struct restart_block *restart = &get_current()->restart_block;
		restart->futex.uaddr = (u32 *)uaddr;
		restart->futex.val = val;
		restart->futex.time = (u64)*abs_time;
		restart->futex.bitset = bitset;
		restart->futex.flags = flags | FLAGS_HAS_TIMEOUT;
		return (int)set_restart_fn(restart, futex_wait_restart);
	}
	return ret;
}

int futex_wake(unsigned long uaddr, unsigned int flags, int nr_wake, u32 bitset)
{
	union futex_key key = {};
	DEFINE_WAKE_Q(wake_q);
	int ret;

	if (!bitset)
		return -EINVAL;
	ret = get_futex_key(uaddr, flags, &key, FUTEX_READ);
	if (unlikely(ret))
		return ret;
	if ((flags & FLAGS_STRICT) && !nr_wake)
		return 0;

	struct futex_hash_bucket *hb = futex_hash(&key);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (!__atomic_load_n(&hb->waiters, __ATOMIC_RELAXED))
		return 0;

	spin_lock(&hb->lock);
	int woken = wake_matching(hb, &key, nr_wake, bitset, &wake_q, &ret);
	spin_unlock(&hb->lock);
	wake_up_q(&wake_q);
	return ret ? ret : woken;
}

int futex_wake_op(unsigned long uaddr1, unsigned int flags, unsigned long uaddr2, int nr_wake,
		  int nr_wake2, int op)
{
	union futex_key key1 = {}, key2 = {};
	DEFINE_WAKE_Q(wake_q);
	int ret, op_ret;

retry:
	ret = get_futex_key(uaddr1, flags, &key1, FUTEX_READ);
	if (unlikely(ret))
		return ret;
	ret = get_futex_key(uaddr2, flags, &key2, FUTEX_WRITE);
	if (unlikely(ret))
		return ret;
	struct futex_hash_bucket *hb1 = futex_hash(&key1), *hb2 = futex_hash(&key2);

retry_private:
	double_lock_hb(hb1, hb2);
	op_ret = futex_atomic_op_inuser((unsigned int)op, uaddr2);
	// An unknown comparison comes after the word changed: the first futex's waiters are
	// still woken, and the caller learns of the bad code.
	if (unlikely(op_ret == -ENOSYS) && ((unsigned int)op >> 28 & 7) <= 4) {
		ret = 0;
		wake_matching(hb1, &key1, nr_wake, FUTEX_BITSET_MATCH_ANY, &wake_q, &ret);
		double_unlock_hb(hb1, hb2);
		wake_up_q(&wake_q);
		return -ENOSYS;
	}
	if (unlikely(op_ret < 0)) {
		double_unlock_hb(hb1, hb2);
		if (op_ret != -EFAULT && op_ret != -EAGAIN)
			return op_ret;
		if (op_ret == -EFAULT) {
			ret = fault_in_user_writeable(uaddr2);
			if (ret)
				return ret;
		}
		cond_resched();
		if (!(flags & FLAGS_SHARED))
			goto retry_private;
		goto retry;
	}

	ret = 0;
	int woken = wake_matching(hb1, &key1, nr_wake, FUTEX_BITSET_MATCH_ANY, &wake_q, &ret);
	if (!ret && op_ret > 0)
		woken += wake_matching(hb2, &key2, nr_wake2, FUTEX_BITSET_MATCH_ANY, &wake_q, &ret);
	double_unlock_hb(hb1, hb2);
	wake_up_q(&wake_q);
	return ret ? ret : woken;
}

int futex_wait_multiple(struct futex_vector *vs, unsigned int count, struct hrtimer_sleeper *to)
{
	int ret, hint = 0;

	if (to)
		hrtimer_sleeper_start_expires(to, HRTIMER_MODE_ABS);
	for (;;) {
		ret = futex_wait_multiple_setup(vs, (int)count, &hint);
		if (ret) {
			if (ret > 0)
				ret = hint;
			return ret;
		}
		bool woken = false;
		for (unsigned int i = 0; i < count; i++)
			if (!__atomic_load_n(&vs[i].q.lock_ptr, __ATOMIC_ACQUIRE))
				woken = true;
		if (!woken && (!to || __atomic_load_n(&to->task, __ATOMIC_ACQUIRE)))
			schedule();
		__set_current_state(TASK_RUNNING);
		ret = unqueue_multiple(vs, (int)count);
		if (ret >= 0)
			return ret;
		if (to && !__atomic_load_n(&to->task, __ATOMIC_ACQUIRE))
			return -ETIMEDOUT;
		if (signal_pending(get_current()))
			return -ERESTARTSYS;
	}
}

} // extern "C"
