// Sleeping mutual exclusion for task context.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>

struct task_struct;

struct __lock_capability("mutex") mutex {
	struct task_struct *owner; // NULL when free
};

#define __MUTEX_INITIALIZER(lockname) { nullptr }
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

__BEGIN_DECLS
void __mutex_init(struct mutex *lock, const char *name, void *key);
void mutex_lock(struct mutex *lock) __acquires_lock(lock);
// 0, or -EINTR when a signal ends the wait.
int mutex_lock_interruptible(struct mutex *lock) __try_acquires_lock(0, lock);
int mutex_trylock(struct mutex *lock) __try_acquires_lock(1, lock);
void mutex_unlock(struct mutex *lock) __releases_lock(lock);
bool mutex_is_locked(struct mutex *lock);
__END_DECLS

#define mutex_init(lock) __mutex_init((lock), #lock, nullptr)
