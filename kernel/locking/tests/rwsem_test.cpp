// Read-write semaphores without real sleeping: the count word's trylock rows, the batched
// wake-up of queued readers, downgrading, and a reader that queues (and is interrupted)
// instead of joining readers ahead of a queued writer. Waiters are fabricated, each with a
// task of its own that never runs.
#include "testing/ktest/ktest.h"
#include "kernel/locking/rwsem.h"
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/sched/wake_q.h>
#include <orvex/spinlock.h>

KTEST_SUITE(rwsem, KTEST_EARLY);

namespace {

constexpr int NR_FAKE = 300;
alignas(64) struct task_struct fake_tasks[NR_FAKE];
struct rwsem_waiter fake_waiters[NR_FAKE];

long count_of(struct rw_semaphore *sem)
{
	return atomic_long_read(&sem->count);
}

void queue_fake(struct rw_semaphore *sem, int i, enum rwsem_waiter_type type)
{
	struct rwsem_waiter *w = &fake_waiters[i];

	w->task = &fake_tasks[i];
	w->task->prio = DEFAULT_PRIO; // an ordinary task, not a real-time one
	w->type = type;
	w->timeout = jiffies + 1000; // not expired
	w->handoff_set = false;
	list_add_tail(&w->list, &sem->wait_list);
}

void mark_wake(struct rw_semaphore *sem, enum rwsem_wake_type type)
{
	DEFINE_WAKE_Q(wake_q);

	raw_spin_lock_irq(&sem->wait_lock);
	rwsem_mark_wake(sem, type, &wake_q);
	raw_spin_unlock_irq(&sem->wait_lock);
	wake_up_q(&wake_q);
}

int granted(int from, int to)
{
	int n = 0;
	for (int i = from; i < to; i++)
		n += fake_waiters[i].task == nullptr;
	return n;
}

} // namespace

KTEST(rwsem, trylock_count_rows)
{
	static const struct {
		long count;
		int write_ok;
		int read_ok;
	} rows[] = {
		{ 0, 1, 1 },
		{ RWSEM_READER_BIAS, 0, 1 }, // another reader: readers share
		{ RWSEM_WRITER_LOCKED, 0, 0 },
		// Flag bits alone: no writer may take it, and no reader may steal it.
		{ RWSEM_FLAG_WAITERS, 0, 0 },
		{ RWSEM_FLAG_HANDOFF, 0, 0 },
		{ RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF, 0, 0 },
		{ RWSEM_FLAG_READFAIL, 0, 0 },
		{ RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS, 0, 0 },
	};

	for (const auto &row : rows) {
		struct rw_semaphore sem;
		init_rwsem(&sem);

		atomic_long_set(&sem.count, row.count);
		int w = down_write_trylock(&sem);
		long after_w = count_of(&sem);
		atomic_long_set(&sem.count, row.count);
		int r = down_read_trylock(&sem);
		long after_r = count_of(&sem);

		long want_w = row.write_ok ? RWSEM_WRITER_LOCKED : row.count;
		long want_r = row.read_ok ? row.count + RWSEM_READER_BIAS : row.count;
		if (w != row.write_ok || r != row.read_ok || after_w != want_w || after_r != want_r)
			ktest_fail(t, __FILE__, __LINE__, "count %#lx: write %d (%#lx), read %d (%#lx)",
				   row.count, w, after_w, r, after_r);
	}
}

KTEST(rwsem, fast_paths)
{
	DECLARE_RWSEM(sem);

	down_read(&sem);
	down_read(&sem);
	KTEST_EXPECT_EQ(t, count_of(&sem), 2 * RWSEM_READER_BIAS);
	KTEST_EXPECT_EQ(t, atomic_long_read(&sem.owner), (long)get_current() | RWSEM_READER_OWNED);
	KTEST_EXPECT_TRUE(t, lockdep_is_held(&sem));
	up_read(&sem);
	up_read(&sem);
	KTEST_EXPECT_EQ(t, count_of(&sem), 0L);
	KTEST_EXPECT_FALSE(t, lockdep_is_held(&sem));

	down_write(&sem);
	KTEST_EXPECT_EQ(t, count_of(&sem), RWSEM_WRITER_LOCKED);
	KTEST_EXPECT_EQ(t, atomic_long_read(&sem.owner), (long)get_current());
	KTEST_EXPECT_TRUE(t, lockdep_is_held(&sem));
	KTEST_EXPECT_EQ(t, down_read_trylock(&sem), 0);
	up_write(&sem);
	KTEST_EXPECT_EQ(t, count_of(&sem), 0L);
	KTEST_EXPECT_EQ(t, atomic_long_read(&sem.owner), 0L);
	KTEST_EXPECT_EQ(t, down_read_interruptible(&sem), 0);
	up_read(&sem);
	KTEST_EXPECT_EQ(t, down_write_killable(&sem), 0);
	up_write(&sem);
	KTEST_EXPECT_EQ(t, count_of(&sem), 0L);
}

KTEST(rwsem, readers_woken_in_batches)
{
	struct rw_semaphore sem;

	init_rwsem(&sem);
	for (int i = 0; i < NR_FAKE; i++)
		queue_fake(&sem, i, RWSEM_WAITING_FOR_READ);
	atomic_long_set(&sem.count, RWSEM_FLAG_WAITERS); // the last holder just left

	mark_wake(&sem, RWSEM_WAKE_ANY);
	KTEST_EXPECT_EQ(t, granted(0, 256), 256);
	KTEST_EXPECT_EQ(t, granted(256, NR_FAKE), 0);
	KTEST_EXPECT_EQ(t, count_of(&sem), 256 * RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS);
	KTEST_EXPECT_EQ(t, atomic_long_read(&sem.owner), (long)&fake_tasks[0] | RWSEM_READER_OWNED);

	mark_wake(&sem, RWSEM_WAKE_ANY);
	KTEST_EXPECT_EQ(t, granted(256, NR_FAKE), NR_FAKE - 256);
	KTEST_EXPECT_TRUE(t, list_empty(&sem.wait_list));
	KTEST_EXPECT_EQ(t, count_of(&sem), (long)NR_FAKE * RWSEM_READER_BIAS); // flags gone
}

KTEST(rwsem, waking_a_writer_or_a_stolen_lock)
{
	struct rw_semaphore sem;

	// A writer first: only "any" queues it, and it is not granted anything.
	init_rwsem(&sem);
	queue_fake(&sem, 0, RWSEM_WAITING_FOR_WRITE);
	queue_fake(&sem, 1, RWSEM_WAITING_FOR_READ);
	atomic_long_set(&sem.count, RWSEM_FLAG_WAITERS);
	mark_wake(&sem, RWSEM_WAKE_READERS);
	KTEST_EXPECT_EQ(t, granted(0, 2), 0);
	mark_wake(&sem, RWSEM_WAKE_ANY);
	KTEST_EXPECT_EQ(t, granted(0, 2), 0);
	KTEST_EXPECT_EQ(t, count_of(&sem), RWSEM_FLAG_WAITERS);

	// A writer stole the lock: the unit is withdrawn; a reader past its timeout asks for
	// hand-off in the same step.
	init_rwsem(&sem);
	queue_fake(&sem, 0, RWSEM_WAITING_FOR_READ);
	atomic_long_set(&sem.count, RWSEM_WRITER_LOCKED | RWSEM_FLAG_WAITERS);
	mark_wake(&sem, RWSEM_WAKE_ANY);
	KTEST_EXPECT_EQ(t, granted(0, 1), 0);
	KTEST_EXPECT_EQ(t, count_of(&sem), RWSEM_WRITER_LOCKED | RWSEM_FLAG_WAITERS);
	fake_waiters[0].timeout = jiffies - 1;
	mark_wake(&sem, RWSEM_WAKE_ANY);
	KTEST_EXPECT_EQ(t, count_of(&sem), RWSEM_WRITER_LOCKED | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF);
	KTEST_EXPECT_TRUE(t, fake_waiters[0].handoff_set);

	// The writer leaves: the reader is granted and the hand-off bit cleared with the rest.
	atomic_long_set(&sem.owner, (long)&fake_tasks[5]);
	atomic_long_set(&sem.count, RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF);
	mark_wake(&sem, RWSEM_WAKE_ANY);
	KTEST_EXPECT_EQ(t, granted(0, 1), 1);
	KTEST_EXPECT_EQ(t, count_of(&sem), RWSEM_READER_BIAS);
}

KTEST(rwsem, downgrade_admits_readers_not_writers)
{
	struct rw_semaphore sem;

	init_rwsem(&sem);
	down_write(&sem);
	queue_fake(&sem, 0, RWSEM_WAITING_FOR_READ);
	queue_fake(&sem, 1, RWSEM_WAITING_FOR_WRITE);
	queue_fake(&sem, 2, RWSEM_WAITING_FOR_READ);
	atomic_long_or(RWSEM_FLAG_WAITERS, &sem.count);

	downgrade_write(&sem);
	KTEST_EXPECT_EQ(t, granted(0, 1), 1);
	KTEST_EXPECT_EQ(t, granted(1, 2), 0);
	KTEST_EXPECT_EQ(t, granted(2, 3), 1);
	KTEST_EXPECT_TRUE(t, list_is_singular(&sem.wait_list));
	KTEST_EXPECT_EQ(t, count_of(&sem), 3 * RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS);
	KTEST_EXPECT_EQ(t, atomic_long_read(&sem.owner) & RWSEM_READER_OWNED, RWSEM_READER_OWNED);
	KTEST_EXPECT_EQ(t, down_write_trylock(&sem), 0);
}

KTEST(rwsem, reader_queues_behind_a_waiting_writer)
{
	struct rw_semaphore sem;

	// Two readers hold it, a writer waits: a new reader must not join them.
	init_rwsem(&sem);
	queue_fake(&sem, 0, RWSEM_WAITING_FOR_WRITE);
	atomic_long_set(&sem.count, 2 * RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS);
	atomic_long_set(&sem.owner, (long)&fake_tasks[1] | RWSEM_READER_OWNED);

	__atomic_fetch_or(&current_thread_info()->flags, 1UL << TIF_SIGPENDING, __ATOMIC_RELAXED);
	int ret = down_read_interruptible(&sem);
	__atomic_fetch_and(&current_thread_info()->flags, ~(1UL << TIF_SIGPENDING), __ATOMIC_RELAXED);

	KTEST_EXPECT_EQ(t, ret, -EINTR);
	KTEST_EXPECT_EQ(t, count_of(&sem), 2 * RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS);
	KTEST_EXPECT_TRUE(t, list_is_singular(&sem.wait_list));
	KTEST_EXPECT_TRUE(t, list_first_entry(&sem.wait_list, struct rwsem_waiter, list) == &fake_waiters[0]);
	KTEST_EXPECT_EQ(t, get_current()->__state, TASK_RUNNING);

	// The last reader leaving with only flags left wakes the writer (it stays queued until
	// it takes the lock itself).
	atomic_long_set(&sem.count, RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF);
	up_read(&sem);
	KTEST_EXPECT_EQ(t, count_of(&sem), RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF);
	KTEST_EXPECT_TRUE(t, list_is_singular(&sem.wait_list));
}

KTEST(rwsem, queued_writer_lock_attempt_rows)
{
	constexpr long H = RWSEM_FLAG_HANDOFF, W = RWSEM_FLAG_WAITERS;
	static const struct {
		const char *name;
		long count;
		bool second;	    // the trying waiter is behind another one
		bool first_handoff; // the first waiter set or may rely on hand-off
		bool expired;	    // the trying waiter has waited past its jiffy
		bool taken;
		long new_count;
		bool first_handoff_after;
	} rows[] = {
		{ "free, only waiter", W, false, false, false, true, RWSEM_WRITER_LOCKED, false },
		{ "free, others behind", W, true, false, false, true, RWSEM_WRITER_LOCKED | W, false },
		{ "free, hand-off taken by the first", W | H, false, true, false, true, RWSEM_WRITER_LOCKED,
		  true },
		{ "free, hand-off reserved for another", W | H, true, true, false, false, W | H, true },
		{ "held, not waited long", RWSEM_READER_BIAS | W, false, false, false, false,
		  RWSEM_READER_BIAS | W, false },
		{ "held, waited long: asks for hand-off", RWSEM_READER_BIAS | W, false, false, true, false,
		  RWSEM_READER_BIAS | W | H, true },
		{ "held, hand-off already asked", RWSEM_WRITER_LOCKED | W | H, false, true, true, false,
		  RWSEM_WRITER_LOCKED | W | H, true },
	};

	for (const auto &row : rows) {
		struct rw_semaphore sem;
		init_rwsem(&sem);
		queue_fake(&sem, 0, RWSEM_WAITING_FOR_WRITE);
		struct rwsem_waiter *me = &fake_waiters[0];
		if (row.second) {
			queue_fake(&sem, 1, RWSEM_WAITING_FOR_WRITE);
			me = &fake_waiters[1];
		}
		fake_waiters[0].handoff_set = row.first_handoff;
		if (row.expired)
			me->timeout = jiffies - 1;
		atomic_long_set(&sem.count, row.count);

		raw_spin_lock_irq(&sem.wait_lock);
		bool taken = rwsem_try_write_lock(&sem, me);
		raw_spin_unlock_irq(&sem.wait_lock);

		bool still_queued = false;
		struct rwsem_waiter *w;
		list_for_each_entry(w, &sem.wait_list, list)
			still_queued |= w == me;
		if (taken != row.taken || count_of(&sem) != row.new_count ||
		    fake_waiters[0].handoff_set != row.first_handoff_after || still_queued == taken ||
		    (taken && atomic_long_read(&sem.owner) != (long)get_current()))
			ktest_fail(t, __FILE__, __LINE__, "%s: taken %d count %#lx first hand-off %d", row.name,
				   taken, count_of(&sem), fake_waiters[0].handoff_set);
	}
}
