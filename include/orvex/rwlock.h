// Read-write spin locks: any number of readers or one writer. Readers taken in interrupt
// context pass a waiting writer; readers in task context queue behind it.
#pragma once
#include <orvex/spinlock.h>

static inline void rwlock_init(rwlock_t *lock)
{
	__atomic_store_n(&lock->raw_lock.cnts.counter, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&lock->raw_lock.wait_lock.val.counter, 0, __ATOMIC_RELAXED);
}

static __always_inline void read_lock(rwlock_t *lock) __acquires_shared_lock(lock)
{
	_raw_read_lock(lock);
}
static __always_inline void read_lock_bh(rwlock_t *lock) __acquires_shared_lock(lock)
{
	_raw_read_lock_bh(lock);
}
static __always_inline void read_lock_irq(rwlock_t *lock) __acquires_shared_lock(lock)
{
	_raw_read_lock_irq(lock);
}
static __always_inline int read_trylock(rwlock_t *lock) __try_acquires_shared_lock(1, lock)
{
	return _raw_read_trylock(lock);
}
static __always_inline void read_unlock(rwlock_t *lock)
    __releases_shared_lock(lock) __no_lock_analysis
{
	queued_read_unlock(&lock->raw_lock);
}
static __always_inline void read_unlock_irq(rwlock_t *lock)
    __releases_shared_lock(lock) __no_lock_analysis
{
	queued_read_unlock(&lock->raw_lock);
	local_irq_enable();
}
static __always_inline void read_unlock_bh(rwlock_t *lock) __releases_shared_lock(lock)
{
	_raw_read_unlock_bh(lock);
}
static __always_inline void read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
    __releases_shared_lock(lock)
{
	_raw_read_unlock_irqrestore(lock, flags);
}

static __always_inline void write_lock(rwlock_t *lock) __acquires_lock(lock)
{
	_raw_write_lock(lock);
}
static __always_inline void write_lock_nested(rwlock_t *lock, int subclass) __acquires_lock(lock)
{
	_raw_write_lock_nested(lock, subclass);
}
static __always_inline void write_lock_bh(rwlock_t *lock) __acquires_lock(lock)
{
	_raw_write_lock_bh(lock);
}
static __always_inline void write_lock_irq(rwlock_t *lock) __acquires_lock(lock)
{
	_raw_write_lock_irq(lock);
}
static __always_inline int write_trylock(rwlock_t *lock) __try_acquires_lock(1, lock)
{
	return _raw_write_trylock(lock);
}
static __always_inline void write_unlock(rwlock_t *lock) __releases_lock(lock) __no_lock_analysis
{
	queued_write_unlock(&lock->raw_lock);
}
static __always_inline void write_unlock_irq(rwlock_t *lock)
    __releases_lock(lock) __no_lock_analysis
{
	queued_write_unlock(&lock->raw_lock);
	local_irq_enable();
}
static __always_inline void write_unlock_bh(rwlock_t *lock) __releases_lock(lock)
{
	_raw_write_unlock_bh(lock);
}
static __always_inline void write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
    __releases_lock(lock)
{
	_raw_write_unlock_irqrestore(lock, flags);
}

#define read_lock_irqsave(lock, flags) ((flags) = _raw_read_lock_irqsave(lock))
#define write_lock_irqsave(lock, flags) ((flags) = _raw_write_lock_irqsave(lock))
