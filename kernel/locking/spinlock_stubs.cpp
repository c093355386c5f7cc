// Stand-in raw spinlocks until the spinning-lock code is built: a test-and-set lock that
// spins on a plain read between attempts, so that waiting processors do not keep the cache
// line busy. Acquisition has acquire ordering and release has release ordering, which makes
// it correct on any number of processors; it is not fair between waiters.
#include <orvex/spinlock.h>
#include <asm/irqflags.h>
#include <asm/special_insns.h>

extern "C" {

int _raw_spin_trylock(raw_spinlock_t *lock)
{
	if (__atomic_load_n(&lock->locked, __ATOMIC_RELAXED))
		return 0;
	return !__atomic_exchange_n(&lock->locked, 1U, __ATOMIC_ACQUIRE);
}

void _raw_spin_lock(raw_spinlock_t *lock)
{
	while (__atomic_exchange_n(&lock->locked, 1U, __ATOMIC_ACQUIRE)) {
		while (__atomic_load_n(&lock->locked, __ATOMIC_RELAXED))
			cpu_relax();
	}
}

void _raw_spin_unlock(raw_spinlock_t *lock)
{
	__atomic_store_n(&lock->locked, 0U, __ATOMIC_RELEASE);
}

void _raw_spin_lock_irq(raw_spinlock_t *lock)
{
	local_irq_disable();
	_raw_spin_lock(lock);
}

void _raw_spin_unlock_irq(raw_spinlock_t *lock)
{
	_raw_spin_unlock(lock);
	local_irq_enable();
}

unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
	unsigned long flags = arch_local_irq_save();
	_raw_spin_lock(lock);
	return flags;
}

void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	_raw_spin_unlock(lock);
	arch_local_irq_restore(flags);
}

int _raw_spin_trylock_irqsave(raw_spinlock_t *lock, unsigned long *flags)
{
	*flags = arch_local_irq_save();
	if (_raw_spin_trylock(lock))
		return 1;
	arch_local_irq_restore(*flags);
	return 0;
}

} // extern "C"
