// Lock assertions. The build keeps no lock-dependency graph; lockdep_assert_held checks the
// lock itself and warns once per site when it is not held: a mutex or a write-held
// read-write semaphore by the current task, a spin lock or a read-held semaphore by anyone
// (they keep no owner).
#pragma once
#include <orvex/bug.h>
#include <orvex/rwlock_types.h>
#include <orvex/spinlock_types.h>

#ifdef __cplusplus
static inline bool lockdep_is_held(const raw_spinlock_t *lock)
{
	return __atomic_load_n(&lock->raw_lock.val.counter, __ATOMIC_RELAXED) != 0;
}
static inline bool lockdep_is_held(const spinlock_t *lock) { return lockdep_is_held(&lock->rlock); }
static inline bool lockdep_is_held(const rwlock_t *lock)
{
	return __atomic_load_n(&lock->raw_lock.cnts.counter, __ATOMIC_RELAXED) != 0;
}
// The sleeping locks' forms are declared with them (orvex/mutex.h, orvex/rwsem.h).
#endif

#define lockdep_assert_held(lock) do { WARN_ON_ONCE(!lockdep_is_held(lock)); } while (0)
