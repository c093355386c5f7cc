// Raw spinlocks: busy-waiting mutual exclusion between processors, with forms that also
// disable local interrupts so that an interrupt handler on the same processor cannot spin
// on a lock its own processor holds.
#pragma once
#include <orvex/spinlock_types.h>

__BEGIN_DECLS
void _raw_spin_lock(raw_spinlock_t *lock);
void _raw_spin_unlock(raw_spinlock_t *lock);
int _raw_spin_trylock(raw_spinlock_t *lock);
void _raw_spin_lock_irq(raw_spinlock_t *lock);
void _raw_spin_unlock_irq(raw_spinlock_t *lock);
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock);
void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags);
int _raw_spin_trylock_irqsave(raw_spinlock_t *lock, unsigned long *flags);
__END_DECLS

static inline void raw_spin_lock_init(raw_spinlock_t *lock)
{
	lock->locked = 0;
}

static inline bool raw_spin_is_locked(raw_spinlock_t *lock)
{
	return __atomic_load_n(&lock->locked, __ATOMIC_RELAXED) != 0;
}

#define raw_spin_lock(lock) _raw_spin_lock(lock)
#define raw_spin_unlock(lock) _raw_spin_unlock(lock)
#define raw_spin_trylock(lock) _raw_spin_trylock(lock)
#define raw_spin_lock_irq(lock) _raw_spin_lock_irq(lock)
#define raw_spin_unlock_irq(lock) _raw_spin_unlock_irq(lock)
#define raw_spin_lock_irqsave(lock, flags) ((flags) = _raw_spin_lock_irqsave(lock))
#define raw_spin_unlock_irqrestore(lock, flags) _raw_spin_unlock_irqrestore(lock, flags)
#define raw_spin_trylock_irqsave(lock, flags) _raw_spin_trylock_irqsave(lock, &(flags))

#ifdef __cplusplus
// Scope guard: holds the lock with local interrupts disabled until the end of the scope.
class raw_spin_irqsave_guard {
public:
	explicit raw_spin_irqsave_guard(raw_spinlock_t *lock) : lock_(lock)
	{
		flags_ = _raw_spin_lock_irqsave(lock_);
	}
	~raw_spin_irqsave_guard() { _raw_spin_unlock_irqrestore(lock_, flags_); }
	raw_spin_irqsave_guard(const raw_spin_irqsave_guard &) = delete;
	raw_spin_irqsave_guard &operator=(const raw_spin_irqsave_guard &) = delete;

private:
	raw_spinlock_t *lock_;
	unsigned long flags_;
};
#endif
