// Test fixtures for the workqueue suites: items that block until released, an order log,
// and helpers that look at a pool workqueue under its pool lock.
#pragma once
#include "testing/ktest/ktest.h"
#include "kernel/workqueue_internal.h"
#include <orvex/completion.h>
#include <orvex/err.h>
#include <orvex/kthread.h>
#include <orvex/sched.h>
#include <orvex/timer.h>

namespace wq_test {

// An item that says it started and then waits until the test lets it go.
struct blocker {
	struct work_struct work;
	struct completion started;
	struct completion *release;
	struct task_struct *ran_in;
	int *log;
	int *log_len;
	int id;

	static void fn(struct work_struct *w)
	{
		struct blocker *b = container_of(w, struct blocker, work);
		b->ran_in = get_current();
		if (b->log)
			b->log[(*b->log_len)++] = b->id;
		complete(&b->started);
		if (b->release)
			wait_for_completion(b->release);
	}

	void init(struct completion *rel, int id_ = 0, int *log_ = nullptr, int *len = nullptr)
	{
		INIT_WORK(&work, fn);
		init_completion(&started);
		release = rel;
		ran_in = nullptr;
		log = log_;
		log_len = len;
		id = id_;
	}
};

// Counts of a pool workqueue, read under its pool lock.
struct pwq_counts {
	int nr_active;
	int nr_inactive;
};

static inline pwq_counts counts_of(struct pool_workqueue *pwq)
{
	raw_spin_irqsave_guard guard(&pwq->pool->lock);
	return { pwq->nr_active, wq_pwq_nr_inactive(pwq) };
}

static inline bool work_inactive(struct work_struct *w)
{
	return atomic_long_read(&w->data) & WORK_STRUCT_INACTIVE;
}

static inline void nothing_fn(struct work_struct *) {}

// Until cond holds (a state other tasks reach by themselves), lets them run: each round
// sleeps on a no-op item of system_wq, so the test's task gives up the processor without
// depending on a timer.
template <typename F> static inline void wait_until(F cond)
{
	while (!cond()) {
		struct work_struct w;
		INIT_WORK_ONSTACK(&w, nothing_fn);
		queue_work(system_wq, &w);
		flush_work(&w);
	}
}

// Runs fn(arg) once in a worker of the unbound queue it is given and signals done: a second
// waiter beside the test's own task.
struct runner {
	struct work_struct work;
	void (*fn)(void *);
	void *arg;
	struct completion done;
	struct task_struct *task;

	static void item(struct work_struct *w)
	{
		struct runner *r = container_of(w, struct runner, work);
		WRITE_ONCE(r->task, get_current());
		r->fn(r->arg);
		complete(&r->done);
	}

	void start(struct workqueue_struct *wq, void (*f)(void *), void *a)
	{
		fn = f;
		arg = a;
		task = nullptr;
		init_completion(&done);
		INIT_WORK(&work, item);
		queue_work(wq, &work);
	}

	// Asleep in a wait (not runnable).
	bool blocked()
	{
		struct task_struct *t = READ_ONCE(task);
		return t && READ_ONCE(t->__state) != TASK_RUNNING && !completion_done(&done);
	}

	void join()
	{
		wait_for_completion(&done);
		flush_work(&work);
	}
};

} // namespace wq_test
