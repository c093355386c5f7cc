// Read-write semaphores: sleeping reader-writer locks. Readers share the lock, a writer
// excludes everyone. The count word holds the writer bit, the waiters and hand-off flags and
// the readers in units of 0x100; contention queues in arrival order.
#pragma once
#include <orvex/types.h>
#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/rwlock_types.h>
#include <orvex/spinlock_types.h>

struct task_struct;

struct rw_semaphore {
	atomic_long_t count;
	atomic_long_t owner; // the writer, or the last reader | reader-owned (a hint)
	struct optimistic_spin_queue osq;
	raw_spinlock_t wait_lock; // always taken with interrupts disabled
	struct list_head wait_list; // rwsem_waiter, in arrival order
};

enum rwsem_waiter_type {
	RWSEM_WAITING_FOR_WRITE = 0,
	RWSEM_WAITING_FOR_READ = 1,
};

// One sleeping task, on its own stack.
struct rwsem_waiter {
	struct list_head list;
	struct task_struct *task; // cleared by the waker to grant a read lock
	enum rwsem_waiter_type type;
	unsigned long timeout; // jiffies at queueing + 1
	bool handoff_set;      // this waiter set, or may rely on, the hand-off bit
};

// The count word.
constexpr long RWSEM_WRITER_LOCKED = 0x1;
constexpr long RWSEM_FLAG_WAITERS = 0x2;
constexpr long RWSEM_FLAG_HANDOFF = 0x4;
constexpr long RWSEM_FLAG_READFAIL = (long)(1UL << 63);
constexpr long RWSEM_READER_SHIFT = 8;
constexpr long RWSEM_READER_BIAS = 1L << RWSEM_READER_SHIFT;
constexpr long RWSEM_READER_MASK = ~(RWSEM_READER_BIAS - 1);
constexpr long RWSEM_WRITER_MASK = RWSEM_WRITER_LOCKED;
constexpr long RWSEM_LOCK_MASK = RWSEM_WRITER_MASK | RWSEM_READER_MASK;
constexpr long RWSEM_READ_FAILED_MASK =
	RWSEM_WRITER_MASK | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF | RWSEM_FLAG_READFAIL;
// The owner word's flags.
constexpr long RWSEM_READER_OWNED = 0x1;
constexpr long RWSEM_NONSPINNABLE = 0x2;
constexpr long RWSEM_OWNER_FLAGS_MASK = RWSEM_READER_OWNED | RWSEM_NONSPINNABLE;

#define __RWSEM_INITIALIZER(name)                                                            \
	{ ATOMIC_LONG_INIT(0), ATOMIC_LONG_INIT(0), OSQ_LOCK_UNLOCKED,                        \
	  __RAW_SPIN_LOCK_UNLOCKED((name).wait_lock), LIST_HEAD_INIT((name).wait_list) }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

__BEGIN_DECLS
void __init_rwsem(struct rw_semaphore *sem, const char *name, void *key);
void down_read(struct rw_semaphore *sem);
// 0, or -EINTR when a signal ends the wait.
int down_read_interruptible(struct rw_semaphore *sem);
// 0, or -EINTR when a fatal signal ends the wait.
int down_read_killable(struct rw_semaphore *sem);
// 1 when taken, 0 when not.
int down_read_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
// 0, or -EINTR when a fatal signal ends the wait.
int down_write_killable(struct rw_semaphore *sem);
// 1 when taken, 0 when not.
int down_write_trylock(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
// The write lock becomes a read lock; waiting readers come in, waiting writers go on waiting.
void downgrade_write(struct rw_semaphore *sem);
__END_DECLS

#define init_rwsem(sem) __init_rwsem((sem), #sem, nullptr)

#ifdef __cplusplus
// Write-held by the current task, or read-held by someone.
bool lockdep_is_held(const struct rw_semaphore *sem);

// The semaphore held for reading for one scope.
class rwsem_read_guard {
public:
	explicit rwsem_read_guard(struct rw_semaphore *sem) : sem_(sem) { down_read(sem_); }
	~rwsem_read_guard() { up_read(sem_); }
	rwsem_read_guard(const rwsem_read_guard &) = delete;
	rwsem_read_guard &operator=(const rwsem_read_guard &) = delete;

private:
	struct rw_semaphore *sem_;
};

// The semaphore held for writing for one scope.
class rwsem_write_guard {
public:
	explicit rwsem_write_guard(struct rw_semaphore *sem) : sem_(sem) { down_write(sem_); }
	~rwsem_write_guard() { up_write(sem_); }
	rwsem_write_guard(const rwsem_write_guard &) = delete;
	rwsem_write_guard &operator=(const rwsem_write_guard &) = delete;

private:
	struct rw_semaphore *sem_;
};
#endif
