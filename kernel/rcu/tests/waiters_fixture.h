// Test threads that block in a wait and the test that watches them: a thread runs one step
// (which may sleep), says so, then holds on until released, runs its leave step and exits.
#pragma once
#include <orvex/completion.h>
#include <orvex/err.h>
#include <orvex/kthread.h>
#include <orvex/sched.h>
#include <orvex/timer.h>

// Sleeps a jiffy at a time until cond() holds: for waits whose end another thread brings.
template <typename Cond> static inline void wait_until(Cond cond)
{
	while (!cond())
		schedule_timeout_uninterruptible(1);
}

struct waiter_thread {
	void (*enter)(waiter_thread *w);
	void (*leave)(waiter_thread *w);
	void *arg;
	long value;  // what the enter step keeps for the leave step
	int entered; // the enter step returned
	int left;    // the leave step returned
	struct completion release;
	struct completion exited;
	struct task_struct *task;
};

static int waiter_thread_fn(void *data)
{
	auto *w = static_cast<waiter_thread *>(data);

	w->enter(w);
	__atomic_store_n(&w->entered, 1, __ATOMIC_RELEASE);
	wait_for_completion(&w->release);
	if (w->leave)
		w->leave(w);
	__atomic_store_n(&w->left, 1, __ATOMIC_RELEASE);
	complete(&w->exited);
	return 0;
}

// Starts w, bound to processor cpu when it is not -1; false when the thread could not be
// created.
static inline bool waiter_start(waiter_thread *w, void (*enter)(waiter_thread *),
				void (*leave)(waiter_thread *), void *arg, int cpu = -1)
{
	w->enter = enter;
	w->leave = leave;
	w->arg = arg;
	w->entered = 0;
	w->left = 0;
	init_completion(&w->release);
	init_completion(&w->exited);
	if (cpu < 0) {
		w->task = kthread_run(waiter_thread_fn, w, "test_waiter");
		return !IS_ERR(w->task);
	}
	w->task = kthread_create_on_cpu(waiter_thread_fn, w, (unsigned int)cpu, "test_waiter/%u");
	if (IS_ERR(w->task))
		return false;
	wake_up_process(w->task);
	return true;
}

static inline bool waiter_entered(waiter_thread *w)
{
	return __atomic_load_n(&w->entered, __ATOMIC_ACQUIRE);
}

// Lets w run its leave step and waits until it has.
static inline void waiter_finish(waiter_thread *w)
{
	complete(&w->release);
	wait_for_completion(&w->exited);
}
