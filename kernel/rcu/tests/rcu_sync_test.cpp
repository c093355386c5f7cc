// RCU-sync and the per-CPU read-write semaphore built on it: the state machine's transitions
// with no grace period ending between the steps (the callbacks run in this CPU's softirq,
// held off here with bottom halves disabled); destroy from GP_REPLAY; readers on the fast
// path while idle; writers that block new readers, wait for the drain and queue behind one
// another; slow-path readers let in ahead of the next writer; the hot-plug lock nesting;
// allocation failure and misuse.
#include "kernel/rcu/tests/waiters_fixture.h"
#include "testing/ktest/ktest.h"
#include <orvex/cpu_hotplug_lock.h>
#include <orvex/errno.h>
#include <orvex/panic.h>
#include <orvex/percpu_rwsem.h>
#include <orvex/rcu_sync.h>
#include <orvex/spinlock.h>

KTEST_SUITE(rcu_sync, KTEST_LATE);

namespace {

struct rcu_sync rss_fx;
int probe_seen[2];
struct rcu_head probe_head[2];
DECLARE_COMPLETION(probe_done);

// Queued on this CPU behind the record's callback: runs right after it, and queues the
// second probe behind the callback's own requeue.
void state_probe(struct rcu_head *rhp)
{
	int i = (int)(rhp - probe_head);

	probe_seen[i] = READ_ONCE(rss_fx.gp_state);
	if (i == 0)
		call_rcu(&probe_head[1], state_probe);
	else
		complete(&probe_done);
}

// Enter, exit, enter, exit with no grace period between; GP_REPLAY at the end.
void drive_to_replay(struct ktest *t)
{
	rcu_sync_init(&rss_fx);
	KTEST_EXPECT_TRUE(t, rcu_sync_is_idle(&rss_fx));
	rcu_sync_enter(&rss_fx);
	KTEST_EXPECT_EQ(t, rss_fx.gp_state, GP_PASSED);
	local_bh_disable();
	rcu_sync_exit(&rss_fx);
	int after_exit = rss_fx.gp_state;
	rcu_sync_enter(&rss_fx); // readers are still on the slow path: no wait
	int after_enter = rss_fx.gp_state;
	rcu_sync_exit(&rss_fx);
	int after_exit2 = rss_fx.gp_state;
	local_bh_enable();
	KTEST_EXPECT_EQ(t, after_exit, GP_EXIT);
	KTEST_EXPECT_EQ(t, after_enter, GP_EXIT);
	KTEST_EXPECT_EQ(t, after_exit2, GP_REPLAY);
	KTEST_EXPECT_EQ(t, rss_fx.gp_count, 0);
}

} // namespace

KTEST(rcu_sync, enter_exit_enter_exit_replays_one_grace_period)
{
	rcu_sync_init(&rss_fx);
	rcu_sync_enter(&rss_fx);
	local_bh_disable();
	rcu_sync_exit(&rss_fx);
	rcu_sync_enter(&rss_fx);
	rcu_sync_exit(&rss_fx);
	KTEST_EXPECT_EQ(t, rss_fx.gp_state, GP_REPLAY);
	reinit_completion(&probe_done);
	call_rcu(&probe_head[0], state_probe);
	local_bh_enable();
	wait_for_completion(&probe_done);
	KTEST_EXPECT_EQ(t, probe_seen[0], GP_EXIT);
	KTEST_EXPECT_EQ(t, probe_seen[1], GP_IDLE);
}

KTEST(rcu_sync, transitions_and_destroy_in_replay)
{
	drive_to_replay(t);
	rcu_sync_dtor(&rss_fx);
	KTEST_EXPECT_EQ(t, READ_ONCE(rss_fx.gp_state), GP_IDLE);

	// A writer entering during GP_EXIT returns at once; the pending callback then passes.
	rcu_sync_init(&rss_fx);
	rcu_sync_enter(&rss_fx);
	local_bh_disable();
	rcu_sync_exit(&rss_fx);
	rcu_sync_enter(&rss_fx);
	local_bh_enable();
	wait_until([] { return READ_ONCE(rss_fx.gp_state) == GP_PASSED; });
	rcu_sync_exit(&rss_fx);
	rcu_sync_dtor(&rss_fx);
	KTEST_EXPECT_EQ(t, READ_ONCE(rss_fx.gp_state), GP_IDLE);
}

KTEST(rcu_sync, exit_while_idle_warns_once_and_leaves_the_record)
{
	rcu_sync_init(&rss_fx);
	int before = warn_count;
	rcu_sync_exit(&rss_fx);
	KTEST_EXPECT_EQ(t, warn_count, before + 1);
	KTEST_EXPECT_EQ(t, rss_fx.gp_state, GP_IDLE);
	KTEST_EXPECT_EQ(t, rss_fx.gp_count, 0);
	rcu_sync_exit(&rss_fx);
	KTEST_EXPECT_EQ(t, warn_count, before + 1);
	// Still usable.
	rcu_sync_enter(&rss_fx);
	KTEST_EXPECT_EQ(t, rss_fx.gp_state, GP_PASSED);
	rcu_sync_exit(&rss_fx);
	rcu_sync_dtor(&rss_fx);
	KTEST_EXPECT_EQ(t, READ_ONCE(rss_fx.gp_state), GP_IDLE);
}

namespace {

struct percpu_rw_semaphore sem_fx;

void read_enter(waiter_thread *w) { percpu_down_read(static_cast<percpu_rw_semaphore *>(w->arg)); }
void read_leave(waiter_thread *w) { percpu_up_read(static_cast<percpu_rw_semaphore *>(w->arg)); }
void write_enter(waiter_thread *w) { percpu_down_write(static_cast<percpu_rw_semaphore *>(w->arg)); }
void write_leave(waiter_thread *w) { percpu_up_write(static_cast<percpu_rw_semaphore *>(w->arg)); }

int queued(struct percpu_rw_semaphore *sem)
{
	spin_irqsave_guard guard(&sem->waiters.lock);
	int n = 0;
	for (struct list_head *p = sem->waiters.head.next; p != &sem->waiters.head; p = p->next)
		n++;
	return n;
}

// Starts w and waits until it sleeps on the semaphore's queue behind n others.
void start_queued(waiter_thread *w, bool writer, int n)
{
	waiter_start(w, writer ? write_enter : read_enter, writer ? write_leave : read_leave, &sem_fx);
	wait_until([n] { return queued(&sem_fx) == n + 1; });
}

bool fail_next_alloc;

} // namespace

bool percpu_rwsem_alloc_fail_injected(void) { return __atomic_exchange_n(&fail_next_alloc, false, __ATOMIC_SEQ_CST); }

KTEST(rcu_sync, readers_use_the_fast_path_while_idle)
{
	KTEST_ASSERT_EQ(t, percpu_init_rwsem(&sem_fx), 0);
	percpu_down_read(&sem_fx);
	percpu_down_read(&sem_fx);
	KTEST_EXPECT_TRUE(t, rcu_sync_is_idle(&sem_fx.rss));
	KTEST_EXPECT_TRUE(t, percpu_is_read_locked(&sem_fx));
	KTEST_EXPECT_EQ(t, queued(&sem_fx), 0);
	percpu_up_read(&sem_fx);
	KTEST_EXPECT_TRUE(t, percpu_is_read_locked(&sem_fx));
	percpu_up_read(&sem_fx);
	KTEST_EXPECT_FALSE(t, percpu_is_read_locked(&sem_fx));
	KTEST_EXPECT_TRUE(t, percpu_down_read_trylock(&sem_fx));
	percpu_up_read(&sem_fx);
	percpu_free_rwsem(&sem_fx);
}

KTEST(rcu_sync, writer_blocks_new_readers_and_waits_for_the_drain)
{
	static waiter_thread writer, reader;

	KTEST_ASSERT_EQ(t, percpu_init_rwsem(&sem_fx), 0);
	percpu_down_read(&sem_fx);
	KTEST_ASSERT_TRUE(t, waiter_start(&writer, write_enter, write_leave, &sem_fx));
	wait_until([] { return atomic_read(&sem_fx.block) == 1; });
	KTEST_EXPECT_FALSE(t, rcu_sync_is_idle(&sem_fx.rss));
	KTEST_EXPECT_FALSE(t, percpu_down_read_trylock(&sem_fx));
	KTEST_EXPECT_FALSE(t, percpu_is_read_locked(&sem_fx));
	start_queued(&reader, false, 0);
	// The writer waits for this reader: nothing it holds is shared yet.
	KTEST_EXPECT_FALSE(t, waiter_entered(&writer));
	percpu_up_read(&sem_fx);
	wait_until([] { return waiter_entered(&writer); });
	KTEST_EXPECT_FALSE(t, waiter_entered(&reader));
	waiter_finish(&writer);
	wait_until([] { return waiter_entered(&reader); });
	KTEST_EXPECT_TRUE(t, percpu_is_read_locked(&sem_fx));
	waiter_finish(&reader);
	percpu_free_rwsem(&sem_fx);
}

KTEST(rcu_sync, queued_readers_ahead_of_the_next_writer_are_let_in_together)
{
	static waiter_thread w1, w2, r1, r2, r3;

	KTEST_ASSERT_EQ(t, percpu_init_rwsem(&sem_fx), 0);
	KTEST_ASSERT_TRUE(t, waiter_start(&w1, write_enter, write_leave, &sem_fx));
	wait_until([] { return waiter_entered(&w1); });
	start_queued(&r1, false, 0);
	start_queued(&r2, false, 1);
	start_queued(&w2, true, 2); // the second writer sleeps until the first leaves
	start_queued(&r3, false, 3);
	KTEST_EXPECT_FALSE(t, waiter_entered(&w2));

	waiter_finish(&w1);
	// r1, r2 and w2 are granted in one wake-up; w2 then waits for r1 and r2 to drain.
	wait_until([] { return waiter_entered(&r1) && waiter_entered(&r2); });
	wait_until([] { return queued(&sem_fx) == 1; });
	KTEST_EXPECT_FALSE(t, waiter_entered(&w2));
	KTEST_EXPECT_FALSE(t, waiter_entered(&r3));
	KTEST_EXPECT_EQ(t, atomic_read(&sem_fx.block), 1);
	waiter_finish(&r1);
	waiter_finish(&r2);
	wait_until([] { return waiter_entered(&w2); });
	KTEST_EXPECT_FALSE(t, waiter_entered(&r3));
	waiter_finish(&w2);
	wait_until([] { return waiter_entered(&r3); });
	waiter_finish(&r3);
	KTEST_EXPECT_FALSE(t, percpu_is_read_locked(&sem_fx));
	percpu_free_rwsem(&sem_fx);
}

KTEST(rcu_sync, cpu_hotplug_read_lock_nests)
{
	cpus_read_lock();
	cpus_read_lock();
	KTEST_EXPECT_TRUE(t, percpu_is_read_locked(&cpu_hotplug_lock));
	KTEST_EXPECT_TRUE(t, cpus_read_trylock());
	cpus_read_unlock();
	cpus_read_unlock();
	cpus_read_unlock();
	lockdep_assert_cpus_held();
}

KTEST(rcu_sync, init_failure_and_repeated_free)
{
	struct percpu_rw_semaphore sem;

	fail_next_alloc = true;
	KTEST_EXPECT_EQ(t, percpu_init_rwsem(&sem), -ENOMEM);
	KTEST_EXPECT_TRUE(t, sem.read_count == nullptr);
	percpu_free_rwsem(&sem);
	percpu_free_rwsem(&sem);
	KTEST_ASSERT_EQ(t, percpu_init_rwsem(&sem), 0);
	percpu_free_rwsem(&sem);
	KTEST_EXPECT_TRUE(t, sem.read_count == nullptr);
	percpu_free_rwsem(&sem);
}
