// What tasks leave behind: the process caches' objects, the thread and process counts and the
// kernel-stack total, read once the grace periods ran, for the leak checks of the task tests.
// Workqueue workers are left out: a pool starts and retires them on its own, whenever a busy
// worker leaves it without an idle one, and each holds one of each record and a stack.
#pragma once
#include "testing/ktest/ktest.h"
#include <orvex/atomic.h>
#include <orvex/delay.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/vmstat.h>
#include <orvex/mm_struct.h>
#include "kernel/sched/sched.h"

namespace {

struct counts {
	long objects[FORK_OBJ_NR];
	int threads;
	int processes;
	unsigned long stack_kb;
};

inline int count_wq_workers()
{
	int workers = 0;
	struct task_struct *p;
	read_lock(&tasklist_lock);
	list_for_each_entry(p, &init_task.tasks, tasks)
		if (p->flags & PF_WQ_WORKER)
			workers++;
	read_unlock(&tasklist_lock);
	return workers;
}

// An idle processor (or a kernel thread) keeps the last address space it ran as its lazy
// one, with a reference, until it runs another: such a space, whose users are all gone, is
// no leak.
inline long lazily_held_dead_mms()
{
	long n = 0;
	unsigned int cpu;
	rcu_read_lock();
	for_each_online_cpu(cpu) {
		struct task_struct *curr = READ_ONCE(cpu_curr(cpu));
		struct mm_struct *mm = READ_ONCE(curr->active_mm);
		if (!READ_ONCE(curr->mm) && mm && mm != &init_mm && !atomic_read(&mm->mm_users))
			n++;
	}
	rcu_read_unlock();
	return n;
}

// The kernel-stack total with every processor's pending difference: a stack made on one
// processor and freed on another leaves opposite differences on the two, which the shared
// total does not show until each passes its threshold.
inline unsigned long exact_stack_kb()
{
	long kb = 0;
	struct pglist_data *pgdat;
	for_each_online_pgdat(pgdat) {
		kb += atomic_long_read(&pgdat->vm_stat[NR_KERNEL_STACK_KB]);
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			kb += READ_ONCE(per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)
						->vm_node_stat_diff[NR_KERNEL_STACK_KB]);
	}
	return kb < 0 ? 0 : (unsigned long)kb;
}

inline struct counts take_counts()
{
	struct counts c = {};
	// Records and stacks are freed by grace-period callbacks, which may queue more.
	for (int i = 0; i < 3; i++)
		rcu_stub_quiescent();
	// A worker born or retired while the counts are read shows as a change of their number:
	// read again.
	int workers;
	do {
		workers = count_wq_workers();
		for (int i = 0; i < FORK_OBJ_NR; i++)
			c.objects[i] = atomic_long_read(&fork_objects[i]);
		c.objects[FORK_OBJ_MM] -= lazily_held_dead_mms();
		c.threads = READ_ONCE(nr_threads);
		c.processes = nr_processes();
		c.stack_kb = exact_stack_kb();
	} while (count_wq_workers() != workers);
	for (int i = 0; i < FORK_OBJ_NR; i++)
		if (i != FORK_OBJ_MM)
			c.objects[i] -= workers;
	c.threads -= workers;
	c.processes -= workers;
	c.stack_kb -= (unsigned long)workers * (THREAD_SIZE / 1024);
	return c;
}

inline void expect_counts(struct ktest *t, const struct counts &a, const struct counts &b)
{
	static const char *const names[FORK_OBJ_NR] = { "task", "cred", "pid", "signal", "sighand", "mm" };
	for (int i = 0; i < FORK_OBJ_NR; i++)
		if (a.objects[i] != b.objects[i])
			ktest_fail(t, __FILE__, __LINE__, "%s objects %ld, baseline %ld", names[i],
				   b.objects[i], a.objects[i]);
	KTEST_EXPECT_EQ(t, b.threads, a.threads);
	KTEST_EXPECT_EQ(t, b.processes, a.processes);
	KTEST_EXPECT_EQ(t, b.stack_kb, a.stack_kb);
}

inline bool same_counts(const struct counts &a, const struct counts &b)
{
	for (int i = 0; i < FORK_OBJ_NR; i++)
		if (a.objects[i] != b.objects[i])
			return false;
	return a.threads == b.threads && a.processes == b.processes && a.stack_kb == b.stack_kb;
}

// The counts back at the baseline. A reaped task's last references go only once its own
// processor has switched away from it and the grace periods after that have ended, which
// may come after the reaper reads the counts: give that a little while before judging.
inline void expect_counts_settle(struct ktest *t, const struct counts &baseline)
{
	struct counts now = take_counts();
	for (int i = 0; i < 100 && !same_counts(baseline, now); i++) {
		msleep(10);
		now = take_counts();
	}
	expect_counts(t, baseline, now);
}

} // namespace
