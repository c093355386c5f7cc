// Kernel threads for the live scheduler suites: made by kthreadd, bound to one processor so
// that they compete with each other, and stopped at the end. A thread that may starve the
// test's own task (a real-time one) finishes its work by itself and then waits to be stopped.
#pragma once
#include "testing/ktest/ktest.h"
#include "kernel/sched/sched.h"
#include <orvex/atomic.h>
#include <orvex/completion.h>
#include <orvex/err.h>
#include <orvex/kthread.h>
#include <orvex/sched/task.h>

// A thread bound to cpu, not yet woken, with a reference for the test; none on failure.
static inline struct task_struct *live_thread(int (*fn)(void *), void *data, unsigned int cpu,
					      const char *name)
{
	struct task_struct *p = kthread_create(fn, data, "%s", name);
	if (IS_ERR(p))
		return nullptr;
	kthread_bind(p, cpu);
	return get_task_struct(p);
}

// Stops a thread made by live_thread and drops the test's reference.
static inline void live_stop(struct task_struct *p)
{
	if (p)
		kthread_stop_put(p);
}

// Sleeps until woken; false, without sleeping, once kthread_stop asks the thread to return.
static inline bool live_sleep(void)
{
	set_current_state(TASK_INTERRUPTIBLE);
	if (kthread_should_stop()) {
		__set_current_state(TASK_RUNNING);
		return false;
	}
	schedule();
	return true;
}

// The end of every live thread's function: asleep until kthread_stop asks it to return.
static inline int live_wait_for_stop(void)
{
	while (live_sleep())
		;
	return 0;
}

// A wake-up seen from the waker's side: whether it asked for a switch at once, and whether
// the woken thread ran before and at the waker's next rescheduling point.
struct wake_probe {
	struct task_struct *sleeper;
	atomic_t runs; // times the sleeper ran
	bool woke, resched_at_wake, ran_before, ran_after;
	struct completion done;
};

// The sleeper: counts every run, then sleeps.
static inline int wake_probe_sleeper(void *data)
{
	auto *wp = static_cast<struct wake_probe *>(data);
	do
		atomic_inc(&wp->runs);
	while (live_sleep());
	return 0;
}

// The waker: wakes the sleeper at once and looks at what the wake-up did. Kernel code is not
// preempted, so the woken thread waits for the waker's next rescheduling point.
static inline int wake_probe_waker(void *data)
{
	auto *wp = static_cast<struct wake_probe *>(data);
	int before = atomic_read(&wp->runs);
	wp->woke = wake_up_process(wp->sleeper) == 1;
	wp->resched_at_wake = need_resched();
	wp->ran_before = atomic_read(&wp->runs) != before;
	cond_resched();
	wp->ran_after = atomic_read(&wp->runs) == before + 1;
	complete(&wp->done);
	return live_wait_for_stop();
}

static inline void expect_wake_preempts(struct ktest *t, struct wake_probe *wp)
{
	KTEST_EXPECT_TRUE(t, wp->woke);
	KTEST_EXPECT_TRUE(t, wp->resched_at_wake);
	KTEST_EXPECT_FALSE(t, wp->ran_before);
	KTEST_EXPECT_TRUE(t, wp->ran_after);
}
