// Stand-in read-write semaphores until the sleeping locks are built. The count is the number
// of readers inside, or -1 while a writer holds the semaphore; both sides claim it with a
// compare-exchange. Nothing can sleep yet, so a waiter spins until the holder lets go.
#include <orvex/notifier.h>
#include <asm/special_insns.h>

extern "C" {

void down_read(struct rw_semaphore *sem)
{
	for (;;) {
		long c = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
		if (c >= 0 && __atomic_compare_exchange_n(&sem->count, &c, c + 1, false,
							  __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return;
		cpu_relax();
	}
}

void up_read(struct rw_semaphore *sem)
{
	__atomic_fetch_sub(&sem->count, 1, __ATOMIC_RELEASE);
}

void down_write(struct rw_semaphore *sem)
{
	for (;;) {
		long c = 0;
		if (__atomic_compare_exchange_n(&sem->count, &c, -1L, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return;
		cpu_relax();
	}
}

void up_write(struct rw_semaphore *sem)
{
	__atomic_store_n(&sem->count, 0L, __ATOMIC_RELEASE);
}

} // extern "C"
