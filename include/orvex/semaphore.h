// Counting semaphores.
#pragma once
#include <orvex/spinlock_types.h>

struct semaphore {
	raw_spinlock_t lock;
	unsigned int count;
};

#define __SEMAPHORE_INITIALIZER(name, n) { __RAW_SPIN_LOCK_UNLOCKED((name).lock), (n) }
#define DEFINE_SEMAPHORE(name, n) struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)

__BEGIN_DECLS
void sema_init(struct semaphore *sem, int val);
void down(struct semaphore *sem);
// 0 when the semaphore was taken, 1 when it is not available.
int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);
__END_DECLS
