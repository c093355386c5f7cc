// Inside the read-write semaphore code: the waiter marking that the tests drive.
#pragma once
#include <orvex/rwsem.h>

struct wake_q_head;

enum rwsem_wake_type {
	RWSEM_WAKE_ANY = 0,	   // the first waiter, reader or writer
	RWSEM_WAKE_READERS = 1,	   // readers only
	RWSEM_WAKE_READ_OWNED = 2, // the caller holds a read lock: no first unit to grant
};

// Readers woken by one call at most.
constexpr int MAX_READERS_WAKEUP = 256;

// The write lock for a queued waiter (wait_lock held): true when taken; false when not,
// possibly after asking for hand-off.
bool rwsem_try_write_lock(struct rw_semaphore *sem, struct rwsem_waiter *waiter);

__BEGIN_DECLS
// Marks waiters for wake-up (wait_lock held, list not empty); readers are granted the lock
// before they are queued on wake_q.
void rwsem_mark_wake(struct rw_semaphore *sem, enum rwsem_wake_type wake_type,
		     struct wake_q_head *wake_q);
__END_DECLS
