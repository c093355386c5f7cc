// Counting semaphores without real sleeping: the inverted trylock, the direct hand-over of a
// unit to a queued waiter, and the waits that end before any sleep.
#include "testing/ktest/ktest.h"
#include <orvex/errno.h>
#include <orvex/sched.h>
#include <orvex/semaphore.h>

KTEST_SUITE(semaphore, KTEST_EARLY);

namespace {

alignas(64) struct task_struct sleeper_task;

} // namespace

KTEST(semaphore, trylock_and_counts)
{
	DEFINE_SEMAPHORE(sem, 2);

	KTEST_EXPECT_EQ(t, down_trylock(&sem), 0);
	down(&sem);
	KTEST_EXPECT_EQ(t, sem.count, 0U);
	KTEST_EXPECT_EQ(t, down_trylock(&sem), 1); // 1, not 0, when none is left
	KTEST_EXPECT_EQ(t, sem.count, 0U);
	up(&sem);
	KTEST_EXPECT_EQ(t, sem.count, 1U);
	KTEST_EXPECT_EQ(t, down_interruptible(&sem), 0);
	up(&sem);
	KTEST_EXPECT_EQ(t, down_killable(&sem), 0);
	up(&sem);
	KTEST_EXPECT_EQ(t, down_timeout(&sem, 0), 0); // a unit is there: no wait at all
	up(&sem);
	up(&sem);
	KTEST_EXPECT_EQ(t, sem.count, 2U);
}

KTEST(semaphore, up_hands_the_unit_to_the_first_waiter)
{
	struct semaphore sem;
	struct semaphore_waiter first = {}, second = {};

	sema_init(&sem, 0);
	first.task = &sleeper_task;
	second.task = &sleeper_task;
	list_add_tail(&first.list, &sem.wait_list);
	list_add_tail(&second.list, &sem.wait_list);

	up(&sem);
	KTEST_EXPECT_EQ(t, sem.count, 0U); // not raised: the unit went to the waiter
	KTEST_EXPECT_TRUE(t, first.up);
	KTEST_EXPECT_FALSE(t, second.up);
	KTEST_EXPECT_TRUE(t, list_is_singular(&sem.wait_list));
	KTEST_EXPECT_EQ(t, down_trylock(&sem), 1); // still unavailable to anybody else

	up(&sem);
	KTEST_EXPECT_TRUE(t, second.up);
	KTEST_EXPECT_TRUE(t, list_empty(&sem.wait_list));
	up(&sem);
	KTEST_EXPECT_EQ(t, sem.count, 1U);
}

KTEST(semaphore, waits_that_end_before_sleeping)
{
	struct semaphore sem;

	sema_init(&sem, 0);
	KTEST_EXPECT_EQ(t, down_timeout(&sem, 0), -ETIME);
	KTEST_EXPECT_EQ(t, down_timeout(&sem, -5), -ETIME);
	KTEST_EXPECT_TRUE(t, list_empty(&sem.wait_list));
	KTEST_EXPECT_EQ(t, sem.count, 0U);

	__atomic_fetch_or(&current_thread_info()->flags, 1UL << TIF_SIGPENDING, __ATOMIC_RELAXED);
	int ret = down_interruptible(&sem);
	__atomic_fetch_and(&current_thread_info()->flags, ~(1UL << TIF_SIGPENDING), __ATOMIC_RELAXED);
	KTEST_EXPECT_EQ(t, ret, -EINTR);
	KTEST_EXPECT_TRUE(t, list_empty(&sem.wait_list));
	KTEST_EXPECT_EQ(t, sem.count, 0U);
	KTEST_EXPECT_EQ(t, get_current()->__state, TASK_RUNNING);
}
