// Read-write semaphores.
//
// Uncontended operations are one atomic operation on the count. Contention queues in
// arrival order; a writer may spin while the owner runs, readers never spin. New readers
// queue when waiters exist, all waiting readers are admitted together (up to 256 per call)
// when the first waiter is a reader, and a waiter that has waited for more than one jiffy
// sets the hand-off bit, which stops lock stealing.
#include "kernel/locking/rwsem.h"
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>
#include <orvex/sched/wake_q.h>
#include <orvex/sched_clock.h>
#include <orvex/spinlock.h>
#include <asm/special_insns.h>

namespace {

enum owner_state {
	OWNER_NULL = 1,
	OWNER_WRITER = 2,
	OWNER_READER = 4,
	OWNER_NONSPINNABLE = 8,
};
constexpr int OWNER_SPINNABLE = OWNER_NULL | OWNER_WRITER | OWNER_READER;

inline long current_word(void)
{
	return (long)get_current();
}

inline void rwsem_set_owner(struct rw_semaphore *sem)
{
	atomic_long_set(&sem->owner, current_word());
}

inline void rwsem_clear_owner(struct rw_semaphore *sem)
{
	atomic_long_set_release(&sem->owner, 0);
}

// A reader that sets the owner carries the non-spinnable bit over.
inline void __rwsem_set_reader_owned(struct rw_semaphore *sem, struct task_struct *owner)
{
	long val = (long)owner | RWSEM_READER_OWNED |
		   (atomic_long_read(&sem->owner) & RWSEM_NONSPINNABLE);
	atomic_long_set(&sem->owner, val);
}

inline void rwsem_set_reader_owned(struct rw_semaphore *sem)
{
	__rwsem_set_reader_owned(sem, get_current());
}

inline bool rwsem_test_oflags(struct rw_semaphore *sem, long flags)
{
	return atomic_long_read(&sem->owner) & flags;
}

// Stops writers spinning on a reader-owned semaphore.
void rwsem_set_nonspinnable(struct rw_semaphore *sem)
{
	long owner = atomic_long_read(&sem->owner);

	do {
		if (!(owner & RWSEM_READER_OWNED))
			break;
		if (owner & RWSEM_NONSPINNABLE)
			break;
	} while (!atomic_long_try_cmpxchg(&sem->owner, &owner, owner | RWSEM_NONSPINNABLE));
}

inline void clear_nonspinnable(struct rw_semaphore *sem)
{
	if (unlikely(rwsem_test_oflags(sem, RWSEM_NONSPINNABLE)))
		atomic_long_andnot(RWSEM_NONSPINNABLE, &sem->owner);
}

inline struct rwsem_waiter *rwsem_first_waiter(struct rw_semaphore *sem)
{
	return list_first_entry(&sem->wait_list, struct rwsem_waiter, list);
}

inline void rwsem_add_waiter(struct rw_semaphore *sem, struct rwsem_waiter *waiter)
{
	list_add_tail(&waiter->list, &sem->wait_list);
}

// Unlinks a waiter; false when the list became empty (the flags went with it).
bool rwsem_del_waiter(struct rw_semaphore *sem, struct rwsem_waiter *waiter)
{
	list_del(&waiter->list);
	if (likely(!list_empty(&sem->wait_list)))
		return true;
	atomic_long_andnot(RWSEM_FLAG_HANDOFF | RWSEM_FLAG_WAITERS, &sem->count);
	return false;
}

// An interrupted waiter leaves; when it was first, the ones behind it get their chance.
// Releases wait_lock.
void rwsem_del_wake_waiter(struct rw_semaphore *sem, struct rwsem_waiter *waiter,
			   struct wake_q_head *wake_q) __no_lock_analysis
{
	bool first = rwsem_first_waiter(sem) == waiter;

	wake_q_init(wake_q);
	if (rwsem_del_waiter(sem, waiter) && first)
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, wake_q);
	raw_spin_unlock_irq(&sem->wait_lock);
	if (!wake_q_empty(wake_q))
		wake_up_q(wake_q);
}

// With no writer holding the lock: the readers behind a reader phase, or anybody.
void rwsem_cond_wake_waiter(struct rw_semaphore *sem, long count, struct wake_q_head *wake_q)
{
	enum rwsem_wake_type wake_type;

	if (count & RWSEM_WRITER_MASK)
		return;
	if (count & RWSEM_READER_MASK) {
		wake_type = RWSEM_WAKE_READERS;
	} else {
		wake_type = RWSEM_WAKE_ANY;
		clear_nonspinnable(sem);
	}
	rwsem_mark_wake(sem, wake_type, wake_q);
}

// The write lock without queueing, for a spinning writer.
bool rwsem_try_write_lock_unqueued(struct rw_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);

	while (!(count & (RWSEM_LOCK_MASK | RWSEM_FLAG_HANDOFF))) {
		if (atomic_long_try_cmpxchg_acquire(&sem->count, &count, count | RWSEM_WRITER_LOCKED)) {
			rwsem_set_owner(sem);
			return true;
		}
	}
	return false;
}

enum owner_state rwsem_owner_state(long owner)
{
	if (owner & RWSEM_NONSPINNABLE)
		return OWNER_NONSPINNABLE;
	if (owner & RWSEM_READER_OWNED)
		return OWNER_READER;
	return (owner & ~RWSEM_OWNER_FLAGS_MASK) ? OWNER_WRITER : OWNER_NULL;
}

enum owner_state rwsem_spin_on_owner(struct rw_semaphore *sem)
{
	long owner = atomic_long_read(&sem->owner);
	enum owner_state state = rwsem_owner_state(owner);
	struct task_struct *task = (struct task_struct *)(owner & ~RWSEM_OWNER_FLAGS_MASK);

	if (state != OWNER_WRITER)
		return state;
	for (;;) {
		long now = atomic_long_read(&sem->owner);
		if (now != owner)
			return rwsem_owner_state(now);
		if (need_resched() || !task_on_cpu(task))
			return OWNER_NONSPINNABLE;
		cpu_relax();
	}
}

bool rwsem_can_spin_on_owner(struct rw_semaphore *sem)
{
	if (need_resched())
		return false;
	long owner = atomic_long_read(&sem->owner);
	if (owner & RWSEM_NONSPINNABLE)
		return false;
	struct task_struct *task = (struct task_struct *)(owner & ~RWSEM_OWNER_FLAGS_MASK);
	if (task && !(owner & RWSEM_READER_OWNED))
		return task_on_cpu(task);
	return true;
}

// 10 us plus 0.5 us per reader, at most 25 us.
u64 rwsem_rspin_threshold(struct rw_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);
	long readers = count >> RWSEM_READER_SHIFT;

	if (readers > 30)
		readers = 30;
	return local_clock() + (u64)(20 + readers) * 500;
}

bool rwsem_optimistic_spin(struct rw_semaphore *sem)
{
	int prev_owner_state = OWNER_NULL;
	u64 rspin_threshold = 0;
	bool taken = false;
	int loop = 0;

	if (!osq_lock(&sem->osq))
		return false;
	for (;;) {
		enum owner_state owner_state = rwsem_spin_on_owner(sem);
		if (!(owner_state & OWNER_SPINNABLE))
			break;
		taken = rwsem_try_write_lock_unqueued(sem);
		if (taken)
			break;
		if (owner_state == OWNER_READER) {
			// Readers give no sign of leaving: spin only for a bounded time.
			if (prev_owner_state != OWNER_READER) {
				if (rwsem_test_oflags(sem, RWSEM_NONSPINNABLE))
					break;
				rspin_threshold = rwsem_rspin_threshold(sem);
				loop = 0;
			} else if (!(++loop & 0xf) && local_clock() > rspin_threshold) {
				rwsem_set_nonspinnable(sem);
				break;
			}
		}
		if (owner_state != OWNER_WRITER) {
			if (need_resched())
				break;
			if (rt_or_dl_task(get_current()) && prev_owner_state != OWNER_WRITER)
				break;
		}
		prev_owner_state = owner_state;
		cpu_relax();
	}
	osq_unlock(&sem->osq);
	return taken;
}

int rwsem_down_read_slowpath(struct rw_semaphore *sem, long count, unsigned int state) __no_lock_analysis
{
	long adjustment = -RWSEM_READER_BIAS;
	long rcnt = count >> RWSEM_READER_SHIFT;
	struct rwsem_waiter waiter;
	DEFINE_WAKE_Q(wake_q);

	// A steady stream of readers must not starve a queued writer.
	if ((atomic_long_read(&sem->owner) & RWSEM_READER_OWNED) && rcnt > 1 &&
	    !(count & RWSEM_WRITER_LOCKED))
		goto queue;

	// Lock stealing: no writer and no hand-off, so the reader's unit holds the lock.
	if (!(count & (RWSEM_WRITER_LOCKED | RWSEM_FLAG_HANDOFF))) {
		rwsem_set_reader_owned(sem);
		if (rcnt == 1 && (count & RWSEM_FLAG_WAITERS)) {
			raw_spin_lock_irq(&sem->wait_lock);
			if (!list_empty(&sem->wait_list))
				rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
			raw_spin_unlock_irq(&sem->wait_lock);
			wake_up_q(&wake_q);
		}
		return 0;
	}

queue:
	waiter.task = get_current();
	waiter.type = RWSEM_WAITING_FOR_READ;
	waiter.timeout = jiffies + 1;
	waiter.handoff_set = false;

	raw_spin_lock_irq(&sem->wait_lock);
	if (list_empty(&sem->wait_list)) {
		// Nobody queued and no writer: the unit already counted holds the lock.
		if (!(atomic_long_read(&sem->count) & RWSEM_WRITER_MASK)) {
			raw_spin_unlock_irq(&sem->wait_lock);
			rwsem_set_reader_owned(sem);
			return 0;
		}
		adjustment += RWSEM_FLAG_WAITERS;
	}
	rwsem_add_waiter(sem, &waiter);
	count = atomic_long_add_return(adjustment, &sem->count);
	rwsem_cond_wake_waiter(sem, count, &wake_q);
	raw_spin_unlock_irq(&sem->wait_lock);
	if (!wake_q_empty(&wake_q))
		wake_up_q(&wake_q);

	set_current_state(state);
	for (;;) {
		if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE))
			break; // granted by the waker
		if (signal_pending_state(state, get_current())) {
			raw_spin_lock_irq(&sem->wait_lock);
			if (waiter.task)
				goto out_nolock;
			raw_spin_unlock_irq(&sem->wait_lock);
			break; // granted meanwhile
		}
		schedule_preempt_disabled();
		set_current_state(state);
	}
	__set_current_state(TASK_RUNNING);
	return 0;

out_nolock:
	rwsem_del_wake_waiter(sem, &waiter, &wake_q);
	__set_current_state(TASK_RUNNING);
	return -EINTR;
}

int rwsem_down_write_slowpath(struct rw_semaphore *sem, unsigned int state) __no_lock_analysis
{
	struct rwsem_waiter waiter;
	DEFINE_WAKE_Q(wake_q);

	if (rwsem_can_spin_on_owner(sem) && rwsem_optimistic_spin(sem))
		return 0;

	waiter.task = get_current();
	waiter.type = RWSEM_WAITING_FOR_WRITE;
	waiter.timeout = jiffies + 1;
	waiter.handoff_set = false;

	raw_spin_lock_irq(&sem->wait_lock);
	rwsem_add_waiter(sem, &waiter);
	if (rwsem_first_waiter(sem) == &waiter) {
		atomic_long_or(RWSEM_FLAG_WAITERS, &sem->count);
	} else {
		rwsem_cond_wake_waiter(sem, atomic_long_read(&sem->count), &wake_q);
		if (!wake_q_empty(&wake_q)) {
			raw_spin_unlock_irq(&sem->wait_lock);
			wake_up_q(&wake_q);
			wake_q_init(&wake_q);
			raw_spin_lock_irq(&sem->wait_lock);
		}
	}

	set_current_state(state);
	for (;;) {
		if (rwsem_try_write_lock(sem, &waiter))
			break;
		raw_spin_unlock_irq(&sem->wait_lock);
		if (signal_pending_state(state, get_current()))
			goto out_nolock;
		// The first waiter that set hand-off spins while the owner runs.
		if (waiter.handoff_set && rwsem_spin_on_owner(sem) == OWNER_NULL) {
			raw_spin_lock_irq(&sem->wait_lock);
			continue;
		}
		schedule_preempt_disabled();
		set_current_state(state);
		raw_spin_lock_irq(&sem->wait_lock);
	}
	__set_current_state(TASK_RUNNING);
	raw_spin_unlock_irq(&sem->wait_lock);
	return 0;

out_nolock:
	__set_current_state(TASK_RUNNING);
	raw_spin_lock_irq(&sem->wait_lock);
	rwsem_del_wake_waiter(sem, &waiter, &wake_q);
	return -EINTR;
}

void rwsem_wake(struct rw_semaphore *sem)
{
	unsigned long flags;
	DEFINE_WAKE_Q(wake_q);

	raw_spin_lock_irqsave(&sem->wait_lock, flags);
	if (!list_empty(&sem->wait_list))
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, &wake_q);
	raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
	wake_up_q(&wake_q);
}

inline int __down_read_common(struct rw_semaphore *sem, unsigned int state)
{
	long count = atomic_long_add_return_acquire(RWSEM_READER_BIAS, &sem->count);

	if (WARN_ON_ONCE(count < 0))
		rwsem_set_nonspinnable(sem);
	if (likely(!(count & RWSEM_READ_FAILED_MASK))) {
		rwsem_set_reader_owned(sem);
		return 0;
	}
	return rwsem_down_read_slowpath(sem, count, state);
}

inline int __down_write_common(struct rw_semaphore *sem, unsigned int state)
{
	long zero = 0;

	if (likely(atomic_long_try_cmpxchg_acquire(&sem->count, &zero, RWSEM_WRITER_LOCKED))) {
		rwsem_set_owner(sem);
		return 0;
	}
	return rwsem_down_write_slowpath(sem, state);
}

} // namespace

bool rwsem_try_write_lock(struct rw_semaphore *sem, struct rwsem_waiter *waiter)
{
	struct rwsem_waiter *first = rwsem_first_waiter(sem);
	long count = atomic_long_read(&sem->count);
	long nval;

	do {
		bool has_handoff = count & RWSEM_FLAG_HANDOFF;

		if (has_handoff && first->handoff_set && waiter != first)
			return false;
		if (count & RWSEM_LOCK_MASK) {
			// Waited long enough (or real-time): ask for the lock to be handed over.
			if (has_handoff ||
			    (!rt_or_dl_task(waiter->task) && !time_after(jiffies, waiter->timeout)))
				return false;
			nval = count | RWSEM_FLAG_HANDOFF;
		} else {
			nval = (count | RWSEM_WRITER_LOCKED) & ~RWSEM_FLAG_HANDOFF;
			if (list_is_singular(&sem->wait_list))
				nval &= ~RWSEM_FLAG_WAITERS;
		}
	} while (!atomic_long_try_cmpxchg_acquire(&sem->count, &count, nval));

	if (nval & RWSEM_FLAG_HANDOFF) {
		first->handoff_set = true;
		return false;
	}
	list_del(&waiter->list);
	rwsem_set_owner(sem);
	return true;
}

extern "C" {

void rwsem_mark_wake(struct rw_semaphore *sem, enum rwsem_wake_type wake_type,
		     struct wake_q_head *wake_q)
{
	struct rwsem_waiter *waiter, *tmp;
	long oldcount, woken = 0, adjustment = 0;
	struct list_head wlist;

	waiter = rwsem_first_waiter(sem);
	if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
		// The writer takes the lock itself (and may find it stolen first).
		if (wake_type == RWSEM_WAKE_ANY)
			wake_q_add(wake_q, waiter->task);
		return;
	}

	if (atomic_long_read(&sem->count) < 0)
		return; // reader count overflow

	if (wake_type != RWSEM_WAKE_READ_OWNED) {
		struct task_struct *owner;

		adjustment = RWSEM_READER_BIAS;
		oldcount = atomic_long_fetch_add(adjustment, &sem->count);
		if (unlikely(oldcount & RWSEM_WRITER_MASK)) {
			// A writer stole the lock. A reader that waited too long asks for hand-off.
			if (time_after(jiffies, waiter->timeout)) {
				if (!(oldcount & RWSEM_FLAG_HANDOFF))
					adjustment -= RWSEM_FLAG_HANDOFF;
				waiter->handoff_set = true;
			}
			atomic_long_add(-adjustment, &sem->count);
			return;
		}
		owner = waiter->task;
		__rwsem_set_reader_owned(sem, owner);
	}

	// Every waiting reader, in order, past any writer, up to the batch limit.
	INIT_LIST_HEAD(&wlist);
	list_for_each_entry_safe(waiter, tmp, &sem->wait_list, list) {
		if (waiter->type == RWSEM_WAITING_FOR_WRITE)
			continue;
		woken++;
		list_move_tail(&waiter->list, &wlist);
		if (unlikely(woken >= MAX_READERS_WAKEUP))
			break;
	}

	adjustment = woken * RWSEM_READER_BIAS - adjustment;
	oldcount = atomic_long_read(&sem->count);
	if (list_empty(&sem->wait_list)) {
		adjustment -= RWSEM_FLAG_WAITERS;
		if (oldcount & RWSEM_FLAG_HANDOFF)
			adjustment -= RWSEM_FLAG_HANDOFF;
	} else if (woken) {
		if (oldcount & RWSEM_FLAG_HANDOFF)
			adjustment -= RWSEM_FLAG_HANDOFF;
	}
	if (adjustment)
		atomic_long_add(adjustment, &sem->count);

	// The count covers them all before any of them can run and unlock.
	list_for_each_entry_safe(waiter, tmp, &wlist, list) {
		struct task_struct *tsk = waiter->task;
		__atomic_store_n(&waiter->task, nullptr, __ATOMIC_RELEASE);
		wake_q_add_safe(wake_q, tsk);
	}
}

void __init_rwsem(struct rw_semaphore *sem, const char *, void *)
{
	atomic_long_set(&sem->count, 0);
	atomic_long_set(&sem->owner, 0);
	osq_lock_init(&sem->osq);
	raw_spin_lock_init(&sem->wait_lock);
	INIT_LIST_HEAD(&sem->wait_list);
}

void down_read(struct rw_semaphore *sem)
{
	__down_read_common(sem, TASK_UNINTERRUPTIBLE);
}

int down_read_interruptible(struct rw_semaphore *sem)
{
	return __down_read_common(sem, TASK_INTERRUPTIBLE);
}

int down_read_killable(struct rw_semaphore *sem)
{
	return __down_read_common(sem, TASK_KILLABLE);
}

int down_read_trylock(struct rw_semaphore *sem)
{
	long tmp = atomic_long_read(&sem->count);

	while (!(tmp & RWSEM_READ_FAILED_MASK)) {
		if (atomic_long_try_cmpxchg_acquire(&sem->count, &tmp, tmp + RWSEM_READER_BIAS)) {
			rwsem_set_reader_owned(sem);
			return 1;
		}
	}
	return 0;
}

void up_read(struct rw_semaphore *sem)
{
	long tmp = atomic_long_add_return_release(-RWSEM_READER_BIAS, &sem->count);

	// The last reader left with waiters queued (a hand-off bit may remain).
	if (unlikely((tmp & (RWSEM_LOCK_MASK | RWSEM_FLAG_WAITERS)) == RWSEM_FLAG_WAITERS)) {
		clear_nonspinnable(sem);
		rwsem_wake(sem);
	}
}

void down_write(struct rw_semaphore *sem)
{
	__down_write_common(sem, TASK_UNINTERRUPTIBLE);
}

int down_write_killable(struct rw_semaphore *sem)
{
	return __down_write_common(sem, TASK_KILLABLE);
}

int down_write_trylock(struct rw_semaphore *sem)
{
	long zero = 0;

	if (atomic_long_try_cmpxchg_acquire(&sem->count, &zero, RWSEM_WRITER_LOCKED)) {
		rwsem_set_owner(sem);
		return 1;
	}
	return 0;
}

void up_write(struct rw_semaphore *sem)
{
	rwsem_clear_owner(sem);
	long tmp = atomic_long_fetch_add_release(-RWSEM_WRITER_LOCKED, &sem->count);
	if (unlikely(tmp & RWSEM_FLAG_WAITERS))
		rwsem_wake(sem);
}

void downgrade_write(struct rw_semaphore *sem)
{
	DEFINE_WAKE_Q(wake_q);
	long tmp = atomic_long_fetch_add_release(-RWSEM_WRITER_LOCKED + RWSEM_READER_BIAS, &sem->count);

	rwsem_set_reader_owned(sem);
	if (tmp & RWSEM_FLAG_WAITERS) {
		unsigned long flags;
		raw_spin_lock_irqsave(&sem->wait_lock, flags);
		if (!list_empty(&sem->wait_list))
			rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
		raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
		wake_up_q(&wake_q);
	}
}

} // extern "C"

bool lockdep_is_held(const struct rw_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);

	if (count & RWSEM_WRITER_LOCKED)
		return (atomic_long_read(&sem->owner) & ~RWSEM_OWNER_FLAGS_MASK) == current_word();
	return count & RWSEM_READER_MASK;
}
