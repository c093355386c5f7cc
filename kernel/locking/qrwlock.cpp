// The queued read-write lock's slow paths. Contending lockers queue on the lock's wait_lock
// in arrival order; a writer that waits sets the waiting flag so that new task-context
// readers queue behind it. Readers in interrupt context never queue: they only wait for an
// active writer to leave, which keeps an interrupt handler from deadlocking against a
// writer that waits for the very reader it interrupted.
#include <orvex/preempt.h>
#include <orvex/spinlock.h>
#include <asm/special_insns.h>
#include "lock_text.h"

namespace {

__always_inline void wait_lock_acquire(struct qspinlock *lock)
{
	int val = 0;
	if (!__atomic_compare_exchange_n(&lock->val.counter, &val, (int)_Q_LOCKED_VAL, false,
					 __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
		queued_spin_lock_slowpath(lock, (u32)val);
}

__always_inline void wait_for_writer(struct qrwlock *lock)
{
	while (__atomic_load_n(&lock->wlocked, __ATOMIC_ACQUIRE))
		cpu_relax();
}

} // namespace

extern "C" {

void __lockfunc queued_read_lock_slowpath(struct qrwlock *lock)
{
	if (unlikely(in_interrupt())) {
		// Keep the reader bias: a waiting writer does not hold this reader back.
		wait_for_writer(lock);
		return;
	}
	__atomic_fetch_sub(&lock->cnts.counter, (int)_QR_BIAS, __ATOMIC_RELAXED);

	wait_lock_acquire(&lock->wait_lock);
	__atomic_fetch_add(&lock->cnts.counter, (int)_QR_BIAS, __ATOMIC_RELAXED);
	wait_for_writer(lock);
	queued_spin_unlock(&lock->wait_lock);
}

void __lockfunc queued_write_lock_slowpath(struct qrwlock *lock)
{
	wait_lock_acquire(&lock->wait_lock);

	int cnts = __atomic_load_n(&lock->cnts.counter, __ATOMIC_RELAXED);
	if (!cnts && __atomic_compare_exchange_n(&lock->cnts.counter, &cnts, (int)_QW_LOCKED,
						 false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
		goto unlock;

	__atomic_fetch_or(&lock->cnts.counter, (int)_QW_WAITING, __ATOMIC_RELAXED);
	for (;;) {
		while (__atomic_load_n(&lock->cnts.counter, __ATOMIC_RELAXED) != (int)_QW_WAITING)
			cpu_relax();
		cnts = (int)_QW_WAITING;
		if (__atomic_compare_exchange_n(&lock->cnts.counter, &cnts, (int)_QW_LOCKED, false,
						__ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			break;
	}
unlock:
	queued_spin_unlock(&lock->wait_lock);
}

} // extern "C"
