// Entry points of the spin locks and read-write spin locks: the fast paths, one locked
// compare-and-exchange or exchange-and-add, with the interrupt and bottom-half handling of
// each form around it. Contended cases go to the queued slow paths.
#include <orvex/spinlock.h>
#include "lock_text.h"

extern "C" {

extern char __lock_text_start[], __lock_text_end[];

int in_lock_functions(unsigned long addr)
{
	return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}

} // extern "C"

namespace {

__always_inline bool spin_trylock_word(struct qspinlock *lock)
{
	int val = __atomic_load_n(&lock->val.counter, __ATOMIC_RELAXED);
	if (val)
		return false;
	return __atomic_compare_exchange_n(&lock->val.counter, &val, (int)_Q_LOCKED_VAL, false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

__always_inline void spin_lock_word(struct qspinlock *lock)
{
	int val = 0;
	if (likely(__atomic_compare_exchange_n(&lock->val.counter, &val, (int)_Q_LOCKED_VAL, false,
					       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)))
		return;
	queued_spin_lock_slowpath(lock, (u32)val);
}

__always_inline void read_lock_word(struct qrwlock *lock)
{
	u32 cnts = (u32)__atomic_add_fetch(&lock->cnts.counter, (int)_QR_BIAS, __ATOMIC_ACQUIRE);
	if (likely(!(cnts & _QW_WMASK)))
		return;
	queued_read_lock_slowpath(lock);
}

__always_inline bool read_trylock_word(struct qrwlock *lock)
{
	u32 cnts = (u32)__atomic_load_n(&lock->cnts.counter, __ATOMIC_RELAXED);
	if (cnts & _QW_WMASK)
		return false;
	cnts = (u32)__atomic_fetch_add(&lock->cnts.counter, (int)_QR_BIAS, __ATOMIC_ACQUIRE);
	if (likely(!(cnts & _QW_WMASK)))
		return true;
	__atomic_fetch_sub(&lock->cnts.counter, (int)_QR_BIAS, __ATOMIC_RELAXED);
	return false;
}

__always_inline void write_lock_word(struct qrwlock *lock)
{
	int cnts = 0;
	if (likely(__atomic_compare_exchange_n(&lock->cnts.counter, &cnts, (int)_QW_LOCKED, false,
					       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)))
		return;
	queued_write_lock_slowpath(lock);
}

__always_inline bool write_trylock_word(struct qrwlock *lock)
{
	int cnts = __atomic_load_n(&lock->cnts.counter, __ATOMIC_RELAXED);
	if (cnts)
		return false;
	return __atomic_compare_exchange_n(&lock->cnts.counter, &cnts, (int)_QW_LOCKED, false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------------------
// Spin locks

void __lockfunc _raw_spin_lock(raw_spinlock_t *lock)
{
	spin_lock_word(&lock->raw_lock);
}

void __lockfunc _raw_spin_lock_bh(raw_spinlock_t *lock)
{
	__local_bh_disable_ip(_RET_IP_, SOFTIRQ_LOCK_OFFSET);
	spin_lock_word(&lock->raw_lock);
}

void __lockfunc _raw_spin_lock_irq(raw_spinlock_t *lock)
{
	local_irq_disable();
	spin_lock_word(&lock->raw_lock);
}

unsigned long __lockfunc _raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
	unsigned long flags = arch_local_irq_save();
	spin_lock_word(&lock->raw_lock);
	return flags;
}

int __lockfunc _raw_spin_trylock(raw_spinlock_t *lock)
{
	return spin_trylock_word(&lock->raw_lock);
}

int __lockfunc _raw_spin_trylock_bh(raw_spinlock_t *lock)
{
	__local_bh_disable_ip(_RET_IP_, SOFTIRQ_LOCK_OFFSET);
	if (spin_trylock_word(&lock->raw_lock))
		return 1;
	__local_bh_enable_ip(_RET_IP_, SOFTIRQ_LOCK_OFFSET);
	return 0;
}

void __lockfunc _raw_spin_unlock_bh(raw_spinlock_t *lock)
{
	queued_spin_unlock(&lock->raw_lock);
	__local_bh_enable_ip(_RET_IP_, SOFTIRQ_LOCK_OFFSET);
}

void __lockfunc _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	queued_spin_unlock(&lock->raw_lock);
	arch_local_irq_restore(flags);
}

// ---------------------------------------------------------------------------------------
// Read locks

void __lockfunc _raw_read_lock(rwlock_t *lock)
{
	read_lock_word(&lock->raw_lock);
}

void __lockfunc _raw_read_lock_bh(rwlock_t *lock)
{
	__local_bh_disable_ip(_RET_IP_, SOFTIRQ_LOCK_OFFSET);
	read_lock_word(&lock->raw_lock);
}

void __lockfunc _raw_read_lock_irq(rwlock_t *lock)
{
	local_irq_disable();
	read_lock_word(&lock->raw_lock);
}

unsigned long __lockfunc _raw_read_lock_irqsave(rwlock_t *lock)
{
	unsigned long flags = arch_local_irq_save();
	read_lock_word(&lock->raw_lock);
	return flags;
}

int __lockfunc _raw_read_trylock(rwlock_t *lock)
{
	return read_trylock_word(&lock->raw_lock);
}

void __lockfunc _raw_read_unlock_bh(rwlock_t *lock)
{
	queued_read_unlock(&lock->raw_lock);
	__local_bh_enable_ip(_RET_IP_, SOFTIRQ_LOCK_OFFSET);
}

void __lockfunc _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	queued_read_unlock(&lock->raw_lock);
	arch_local_irq_restore(flags);
}

// ---------------------------------------------------------------------------------------
// Write locks

void __lockfunc _raw_write_lock(rwlock_t *lock)
{
	write_lock_word(&lock->raw_lock);
}

void __lockfunc _raw_write_lock_nested(rwlock_t *lock, int)
{
	write_lock_word(&lock->raw_lock);
}

void __lockfunc _raw_write_lock_bh(rwlock_t *lock)
{
	__local_bh_disable_ip(_RET_IP_, SOFTIRQ_LOCK_OFFSET);
	write_lock_word(&lock->raw_lock);
}

void __lockfunc _raw_write_lock_irq(rwlock_t *lock)
{
	local_irq_disable();
	write_lock_word(&lock->raw_lock);
}

unsigned long __lockfunc _raw_write_lock_irqsave(rwlock_t *lock)
{
	unsigned long flags = arch_local_irq_save();
	write_lock_word(&lock->raw_lock);
	return flags;
}

int __lockfunc _raw_write_trylock(rwlock_t *lock)
{
	return write_trylock_word(&lock->raw_lock);
}

void __lockfunc _raw_write_unlock_bh(rwlock_t *lock)
{
	queued_write_unlock(&lock->raw_lock);
	__local_bh_enable_ip(_RET_IP_, SOFTIRQ_LOCK_OFFSET);
}

void __lockfunc _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	queued_write_unlock(&lock->raw_lock);
	arch_local_irq_restore(flags);
}

} // extern "C"
