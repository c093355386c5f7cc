// Kernel threads for the concurrent cases of the VFS suites: a group of workers created
// first and then woken together, spread over the online processors (all on one when only
// one is up), each running its function once and then waiting to be stopped.
#pragma once
#include <orvex/atomic.h>
#include <orvex/completion.h>
#include <orvex/cpumask.h>
#include <orvex/err.h>
#include <orvex/kthread.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <asm/special_insns.h>

namespace vfs_threads {

struct worker {
	int (*fn)(void *arg);
	void *arg;
	int result;
	struct completion done;
	struct task_struct *task;
};

inline int worker_main(void *data)
{
	auto *w = static_cast<struct worker *>(data);

	w->result = w->fn(w->arg);
	complete(&w->done);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

// Prepares worker i to run fn(arg).
inline void setup(struct worker *w, int (*fn)(void *), void *arg)
{
	w->fn = fn;
	w->arg = arg;
	w->result = 0;
	w->task = nullptr;
	init_completion(&w->done);
}

// Stops a thread and waits until its last switch has dropped the scheduler's reference,
// so that nothing of it (its credentials included) outlives the case.
inline void stop_and_reap(struct task_struct *k)
{
	get_task_struct(k);
	kthread_stop(k);
	for (long i = 0; i < (1L << 22) && refcount_read(&k->rcu_users); i++) {
		cond_resched();
		cpu_relax();
	}
	put_task_struct(k);
}

// Creates every worker, binding worker i to the (i mod online)-th online processor, then
// wakes them all. False when a thread could not be made (those made are not started and
// are stopped again).
inline bool start(struct worker *w, int n)
{
	unsigned int online = num_online_cpus();

	for (int i = 0; i < n; i++) {
		struct task_struct *k = kthread_create(worker_main, &w[i], "vfs-worker/%d", i);
		if (IS_ERR(k)) {
			for (int j = 0; j < i; j++) {
				stop_and_reap(w[j].task);
				w[j].task = nullptr;
			}
			return false;
		}
		kthread_bind(k, cpumask_nth((unsigned int)i % online, cpu_online_mask));
		w[i].task = k;
	}
	for (int i = 0; i < n; i++)
		wake_up_process(w[i].task);
	return true;
}

// Waits for every worker's function to return, stops the threads and lets the grace-period
// callbacks that free them run.
inline void finish(struct worker *w, int n)
{
	for (int i = 0; i < n; i++) {
		if (!w[i].task)
			continue;
		wait_for_completion(&w[i].done);
		stop_and_reap(w[i].task);
		w[i].task = nullptr;
	}
	rcu_barrier();
}

// Lets other tasks run until n of them have counted themselves into arrived and k has then
// gone to sleep (it has reached the wait the caller holds it in), for a bounded number of
// rounds. Without timed sleeps: only the tick and the other tasks move things on.
inline bool wait_until_asleep(struct task_struct *k, atomic_t *arrived, int n)
{
	for (long i = 0; i < (1L << 22); i++) {
		if (atomic_read(arrived) >= n && READ_ONCE(k->__state) != TASK_RUNNING)
			return true;
		cond_resched();
		cpu_relax();
	}
	return false;
}

} // namespace vfs_threads
