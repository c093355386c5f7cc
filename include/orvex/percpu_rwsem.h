// The per-CPU read-write semaphore: readers only bump a per-CPU counter while no writer is
// around; a writer first moves readers to a slow path through an RCU-sync record, then
// waits for the per-CPU counts to drain.
#pragma once
#include <orvex/atomic.h>
#include <orvex/percpu.h>
#include <orvex/rcu_sync.h>
#include <orvex/rcuwait.h>
#include <orvex/wait.h>

struct lock_class_key;

struct percpu_rw_semaphore {
	struct rcu_sync rss;
	unsigned int *read_count; // per CPU; one CPU's may wrap below zero, the sum may not
	struct rcuwait writer;	  // the writer waiting for readers to drain
	struct wait_queue_head waiters;
	atomic_t block; // 1 while a writer holds or is taking the lock
};

#define __DEFINE_PERCPU_RWSEM(name, is_static)                                             \
	static DEFINE_PER_CPU(unsigned int, __percpu_rwsem_rc_##name);                     \
	is_static struct percpu_rw_semaphore name = {                                      \
		__RCU_SYNC_INITIALIZER(name.rss), &__percpu_rwsem_rc_##name,                \
		__RCUWAIT_INITIALIZER(name.writer), __WAIT_QUEUE_HEAD_INITIALIZER(name.waiters), \
		ATOMIC_INIT(0)                                                             \
	}
#define DEFINE_PERCPU_RWSEM(name) __DEFINE_PERCPU_RWSEM(name, )
#define DEFINE_STATIC_PERCPU_RWSEM(name) __DEFINE_PERCPU_RWSEM(name, static)

__BEGIN_DECLS
// 0, or -ENOMEM with nothing set up.
int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name,
			struct lock_class_key *key);
// Frees the counters; nothing on a semaphore never set up or already freed.
void percpu_free_rwsem(struct percpu_rw_semaphore *sem);
// The reader slow path: false only when try and the lock is not free for readers.
bool __percpu_down_read(struct percpu_rw_semaphore *sem, bool try_);
void percpu_down_write(struct percpu_rw_semaphore *sem);
void percpu_up_write(struct percpu_rw_semaphore *sem);
bool percpu_is_read_locked(struct percpu_rw_semaphore *sem);
// A test image may make the counter allocation fail as if memory were short.
bool percpu_rwsem_alloc_fail_injected(void) __weak;
__END_DECLS

#define percpu_init_rwsem(sem) __percpu_init_rwsem(sem, #sem, nullptr)

// The kernel is not preempted between the idle test and the counter update, so the grace
// period a writer waits for covers every reader that saw the record idle.
static inline void percpu_down_read(struct percpu_rw_semaphore *sem)
{
	if (__builtin_expect(rcu_sync_is_idle(&sem->rss), 1))
		this_cpu_inc(*sem->read_count);
	else
		__percpu_down_read(sem, false);
}

static inline bool percpu_down_read_trylock(struct percpu_rw_semaphore *sem)
{
	if (__builtin_expect(rcu_sync_is_idle(&sem->rss), 1)) {
		this_cpu_inc(*sem->read_count);
		return true;
	}
	return __percpu_down_read(sem, true);
}

static inline void percpu_up_read(struct percpu_rw_semaphore *sem)
{
	if (__builtin_expect(rcu_sync_is_idle(&sem->rss), 1)) {
		this_cpu_dec(*sem->read_count);
		return;
	}
	// The section's accesses are done before the writer can see the count drop.
	smp_mb();
	this_cpu_dec(*sem->read_count);
	rcuwait_wake_up(&sem->writer);
}
