// Sleeping mutual exclusion for task context.
//
// The owner word holds the owning task's pointer with three flag bits below it: waiters
// (the unlocker must wake somebody), hand-off (the next unlock gives the lock to the first
// waiter) and pick-up (the lock was handed to the task in the word, which completes the
// acquisition). An uncontended lock or unlock is one compare-exchange on that word.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/rwlock_types.h>
#include <orvex/spinlock_types.h>

struct task_struct;
struct ww_acquire_ctx;

struct __lock_capability("mutex") mutex {
	atomic_long_t owner;
	raw_spinlock_t wait_lock; // protects wait_list and the flag changes made under it
	struct optimistic_spin_queue osq;
	struct list_head wait_list; // mutex_waiter, oldest first
};

// One sleeping task, on its own stack.
struct mutex_waiter {
	struct list_head list;
	struct task_struct *task;
	struct ww_acquire_ctx *ww_ctx;
};

constexpr unsigned long MUTEX_FLAG_WAITERS = 0x01;
constexpr unsigned long MUTEX_FLAG_HANDOFF = 0x02;
constexpr unsigned long MUTEX_FLAG_PICKUP = 0x04;
constexpr unsigned long MUTEX_FLAGS = 0x07;

#define __MUTEX_INITIALIZER(lockname)                                                        \
	{ ATOMIC_LONG_INIT(0), __RAW_SPIN_LOCK_UNLOCKED((lockname).wait_lock), OSQ_LOCK_UNLOCKED, \
	  LIST_HEAD_INIT((lockname).wait_list) }
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

__BEGIN_DECLS
void __mutex_init(struct mutex *lock, const char *name, void *key);
void mutex_lock(struct mutex *lock) __acquires_lock(lock);
// 0, or -EINTR when a signal ends the wait.
int mutex_lock_interruptible(struct mutex *lock) __try_acquires_lock(0, lock);
// 0, or -EINTR when a fatal signal ends the wait.
int mutex_lock_killable(struct mutex *lock) __try_acquires_lock(0, lock);
// As mutex_lock, the sleep counted as I/O wait.
void mutex_lock_io(struct mutex *lock) __acquires_lock(lock);
// 1 when taken, 0 when not.
int mutex_trylock(struct mutex *lock) __try_acquires_lock(1, lock);
void mutex_unlock(struct mutex *lock) __releases_lock(lock);
bool mutex_is_locked(struct mutex *lock);
// Decrements cnt; 1 with the lock held when it reached 0, else 0 without touching the lock
// while cnt stays above 0.
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock) __try_acquires_lock(1, lock);
__END_DECLS

#define mutex_init(lock) __mutex_init((lock), #lock, nullptr)

static inline struct task_struct *__mutex_owner(struct mutex *lock)
{
	return (struct task_struct *)(atomic_long_read(&lock->owner) & ~MUTEX_FLAGS);
}

#ifdef __cplusplus
// Held by the current task.
bool lockdep_is_held(const struct mutex *lock);

// The mutex held for one scope.
class __scoped_lock mutex_guard {
public:
	explicit mutex_guard(struct mutex *lock) __acquires_lock(lock) __no_lock_analysis
		: lock_(lock)
	{
		mutex_lock(lock_);
	}
	~mutex_guard() __releases_lock() __no_lock_analysis { mutex_unlock(lock_); }
	mutex_guard(const mutex_guard &) = delete;
	mutex_guard &operator=(const mutex_guard &) = delete;

private:
	struct mutex *lock_;
};
#endif
