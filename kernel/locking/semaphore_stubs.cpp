// Stand-in counting semaphores until the sleeping locks are built. Without a scheduler
// nothing can sleep, so down() waits by spinning until a count is available; the count
// itself is kept under a raw spinlock and is correct on any number of processors.
#include <orvex/semaphore.h>
#include <orvex/spinlock.h>
#include <asm/special_insns.h>

extern "C" {

void sema_init(struct semaphore *sem, int val)
{
	raw_spin_lock_init(&sem->lock);
	sem->count = (unsigned int)val;
}

int down_trylock(struct semaphore *sem)
{
	unsigned long flags;
	int busy = 1;

	raw_spin_lock_irqsave(&sem->lock, flags);
	if (sem->count > 0) {
		sem->count--;
		busy = 0;
	}
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return busy;
}

void down(struct semaphore *sem)
{
	while (down_trylock(sem))
		cpu_relax();
}

void up(struct semaphore *sem)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&sem->lock, flags);
	sem->count++;
	raw_spin_unlock_irqrestore(&sem->lock, flags);
}

} // extern "C"
