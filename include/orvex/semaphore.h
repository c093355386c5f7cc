// Counting semaphores: a count of available units under a spin lock, with a FIFO of
// sleepers that up() hands a unit directly.
#pragma once
#include <orvex/list.h>
#include <orvex/spinlock_types.h>

struct task_struct;

struct semaphore {
	raw_spinlock_t lock;
	unsigned int count;	    // units available
	struct list_head wait_list; // semaphore_waiter, oldest first
};

// One sleeper, on its own stack.
struct semaphore_waiter {
	struct list_head list;
	struct task_struct *task;
	bool up; // set by up() when it hands this waiter a unit
};

#define __SEMAPHORE_INITIALIZER(name, n)                                                     \
	{ __RAW_SPIN_LOCK_UNLOCKED((name).lock), (n), LIST_HEAD_INIT((name).wait_list) }
#define DEFINE_SEMAPHORE(name, n) struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)

__BEGIN_DECLS
void sema_init(struct semaphore *sem, int val);
void down(struct semaphore *sem);
// 0, or -EINTR when a signal ends the wait.
int down_interruptible(struct semaphore *sem);
// 0, or -EINTR when a fatal signal ends the wait.
int down_killable(struct semaphore *sem);
// 0, or -ETIME when no unit came within timeout jiffies.
int down_timeout(struct semaphore *sem, long timeout);
// 0 when the semaphore was taken, 1 when it is not available.
int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);
__END_DECLS

#ifdef __cplusplus
// One unit held for one scope.
class semaphore_guard {
public:
	explicit semaphore_guard(struct semaphore *sem) : sem_(sem) { down(sem_); }
	~semaphore_guard() { up(sem_); }
	semaphore_guard(const semaphore_guard &) = delete;
	semaphore_guard &operator=(const semaphore_guard &) = delete;

private:
	struct semaphore *sem_;
};
#endif
