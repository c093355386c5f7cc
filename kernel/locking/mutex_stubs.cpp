// Stand-in mutexes until the sleeping locks are built. The owner word is claimed by a
// compare-exchange; without a scheduler a waiter cannot sleep, so it spins until the owner
// releases. No signal can arrive, so the interruptible form always succeeds.
#include <orvex/mutex.h>
#include <asm/special_insns.h>

extern "C" {

struct task_struct *get_current(void);

void __mutex_init(struct mutex *lock, const char *, void *)
{
	__atomic_store_n(&lock->owner, nullptr, __ATOMIC_RELAXED);
}

int mutex_trylock(struct mutex *lock) __no_lock_analysis
{
	struct task_struct *expected = nullptr;
	return __atomic_compare_exchange_n(&lock->owner, &expected, get_current(), false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

void mutex_lock(struct mutex *lock) __no_lock_analysis
{
	while (!mutex_trylock(lock))
		cpu_relax();
}

int mutex_lock_interruptible(struct mutex *lock) __no_lock_analysis
{
	mutex_lock(lock);
	return 0;
}

void mutex_unlock(struct mutex *lock) __no_lock_analysis
{
	__atomic_store_n(&lock->owner, nullptr, __ATOMIC_RELEASE);
}

bool mutex_is_locked(struct mutex *lock)
{
	return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != nullptr;
}

} // extern "C"
