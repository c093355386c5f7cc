// The per-CPU read-write semaphore's slow paths. A reader increments this CPU's counter and
// then reads block, a writer sets block and then sums the counters, with full barriers on
// both sides: either the writer sees the reader and waits for it, or the reader sees block
// and backs out. Blocked readers and writers queue on waiters and are let in by their wake
// function, which takes the lock on their behalf.
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/percpu_rwsem.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>

namespace {

// Marks a reader's entry on waiters.
constexpr unsigned int WQ_FLAG_READER = 0x04;

bool __percpu_down_read_trylock(struct percpu_rw_semaphore *sem)
{
	this_cpu_inc(*sem->read_count);
	smp_mb();
	if (__builtin_expect(!atomic_read_acquire(&sem->block), 1))
		return true;
	this_cpu_dec(*sem->read_count);
	// The writer may be waiting for this counter to drop.
	rcuwait_wake_up(&sem->writer);
	return false;
}

bool __percpu_down_write_trylock(struct percpu_rw_semaphore *sem)
{
	if (atomic_read(&sem->block))
		return false;
	return atomic_xchg(&sem->block, 1) == 0;
}

bool __percpu_rwsem_trylock(struct percpu_rw_semaphore *sem, bool reader)
{
	return reader ? __percpu_down_read_trylock(sem) : __percpu_down_write_trylock(sem);
}

// Grants the lock to a waiter from the head of the queue. A count of 1 lets in the readers
// at the head up to and including the first writer, or just the writer if it is first.
int percpu_rwsem_wake_function(struct wait_queue_entry *wq_entry, unsigned int, int, void *key)
{
	bool reader = wq_entry->flags & WQ_FLAG_READER;
	auto *sem = static_cast<struct percpu_rw_semaphore *>(key);
	auto *p = static_cast<struct task_struct *>(wq_entry->private_);

	if (!__percpu_rwsem_trylock(sem, reader))
		return 1; // taken meanwhile by someone else: stop the walk
	get_task_struct(p);
	list_del_init(&wq_entry->entry);
	__atomic_store_n(&wq_entry->private_, (void *)nullptr, __ATOMIC_RELEASE);
	wake_up_process(p);
	put_task_struct(p);
	return !reader;
}

void percpu_rwsem_wait(struct percpu_rw_semaphore *sem, bool reader)
{
	struct wait_queue_entry wq_entry;
	bool wait;

	wq_entry.flags = 0;
	wq_entry.private_ = get_current();
	wq_entry.func = percpu_rwsem_wake_function;
	INIT_LIST_HEAD(&wq_entry.entry);
	{
		spin_irqsave_guard guard(&sem->waiters.lock);
		wait = !__percpu_rwsem_trylock(sem, reader);
		if (wait) {
			wq_entry.flags |= WQ_FLAG_EXCLUSIVE | (reader ? WQ_FLAG_READER : 0);
			list_add_tail(&wq_entry.entry, &sem->waiters.head);
		}
	}
	while (wait) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!__atomic_load_n(&wq_entry.private_, __ATOMIC_ACQUIRE))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

unsigned int percpu_rwsem_sum(struct percpu_rw_semaphore *sem)
{
	unsigned int sum = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		sum += READ_ONCE(*per_cpu_ptr(sem->read_count, cpu));
	return sum;
}

bool readers_active_check(struct percpu_rw_semaphore *sem)
{
	if (percpu_rwsem_sum(sem))
		return false;
	// The readers' sections are done before the writer's begins.
	smp_mb();
	return true;
}

} // namespace

extern "C" {

int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *, struct lock_class_key *)
{
	if (percpu_rwsem_alloc_fail_injected && percpu_rwsem_alloc_fail_injected())
		sem->read_count = nullptr;
	else
		sem->read_count = alloc_percpu(unsigned int);
	if (!sem->read_count)
		return -ENOMEM;
	rcu_sync_init(&sem->rss);
	rcuwait_init(&sem->writer);
	init_waitqueue_head(&sem->waiters);
	atomic_set(&sem->block, 0);
	return 0;
}

void percpu_free_rwsem(struct percpu_rw_semaphore *sem)
{
	if (!sem->read_count)
		return;
	rcu_sync_dtor(&sem->rss);
	free_percpu(sem->read_count);
	sem->read_count = nullptr;
}

bool __percpu_down_read(struct percpu_rw_semaphore *sem, bool try_)
{
	if (__percpu_down_read_trylock(sem))
		return true;
	if (try_)
		return false;
	percpu_rwsem_wait(sem, true);
	return true;
}

void percpu_down_write(struct percpu_rw_semaphore *sem)
{
	// New readers take the slow path from here on.
	rcu_sync_enter(&sem->rss);
	if (!__percpu_down_write_trylock(sem))
		percpu_rwsem_wait(sem, false);

	// block is set: wait for the readers already in to leave.
	__atomic_store_n(&sem->writer.task, get_current(), __ATOMIC_RELEASE);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (readers_active_check(sem))
			break;
		schedule();
	}
	finish_rcuwait(&sem->writer);
}

void percpu_up_write(struct percpu_rw_semaphore *sem)
{
	atomic_set_release(&sem->block, 0);
	__wake_up(&sem->waiters, TASK_NORMAL, 1, sem);
	// Readers come back to the fast path only after a grace period.
	rcu_sync_exit(&sem->rss);
}

bool percpu_is_read_locked(struct percpu_rw_semaphore *sem)
{
	return percpu_rwsem_sum(sem) && !atomic_read(&sem->block);
}

} // extern "C"
