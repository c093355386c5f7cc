// What tasks leave behind: the process caches' objects, the thread and process counts and the
// kernel-stack total, read once the grace periods ran, for the leak checks of the task tests.
#pragma once
#include "testing/ktest/ktest.h"
#include <orvex/atomic.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/vmstat.h>

namespace {

struct counts {
	long objects[FORK_OBJ_NR];
	int threads;
	int processes;
	unsigned long stack_kb;
	int workers; // workqueue workers, which the pools make and retire on their own
};

inline int count_workers()
{
	int n = 0;
	struct task_struct *p;
	read_lock(&tasklist_lock);
	list_for_each_entry(p, &init_task.tasks, tasks)
		n += !!(p->flags & PF_WQ_WORKER);
	read_unlock(&tasklist_lock);
	return n;
}

inline struct counts take_counts()
{
	struct counts c = {};
	// Records and stacks are freed by grace-period callbacks, which may queue more.
	for (int i = 0; i < 3; i++)
		rcu_stub_quiescent();
	for (int i = 0; i < FORK_OBJ_NR; i++)
		c.objects[i] = atomic_long_read(&fork_objects[i]);
	c.threads = READ_ONCE(nr_threads);
	c.processes = nr_processes();
	c.stack_kb = global_node_page_state(NR_KERNEL_STACK_KB);
	c.workers = count_workers();
	return c;
}

inline void expect_counts(struct ktest *t, const struct counts &a, const struct counts &bc)
{
	// A worker a pool made (or retired) meanwhile has a task, credentials, a pid, signal
	// state and a stack of its own, and no address space.
	struct counts b = bc;
	long extra = b.workers - a.workers;
	for (int i = 0; i < FORK_OBJ_NR; i++)
		if (i != FORK_OBJ_MM)
			b.objects[i] -= extra;
	b.threads -= (int)extra;
	b.processes -= (int)extra;
	b.stack_kb -= (unsigned long)(extra * (long)(THREAD_SIZE / 1024));
	static const char *const names[FORK_OBJ_NR] = { "task", "cred", "pid", "signal", "sighand", "mm" };
	for (int i = 0; i < FORK_OBJ_NR; i++)
		if (a.objects[i] != b.objects[i])
			ktest_fail(t, __FILE__, __LINE__, "%s objects %ld, baseline %ld", names[i],
				   b.objects[i], a.objects[i]);
	KTEST_EXPECT_EQ(t, b.threads, a.threads);
	KTEST_EXPECT_EQ(t, b.processes, a.processes);
	KTEST_EXPECT_EQ(t, b.stack_kb, a.stack_kb);
}

} // namespace
