// Test tasks for the switch tests: a task record and a kernel stack that copy_thread prepares,
// owned by the test rather than by a run queue, and the switch to and from them.
#pragma once

#include <asm/irqflags.h>
#include <asm/stackprotector.h>
#include <asm/switch_to.h>
#include <orvex/cred.h>
#include <orvex/random.h>
#include <orvex/gfp.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include "kernel/sched/sched.h"

struct test_task {
	struct task_struct *task;
	unsigned long stack; // 16 KiB, naturally aligned
	// Signal state of its own, empty: a new task recomputes its pending flag from it at
	// its first switch-in.
	struct signal_struct *signal;
	struct sighand_struct *sighand;

	// Prepares a task that starts in fn(arg) at its first switch-in.
	bool create(int (*fn)(void *), void *arg, bool kthread, const char *name)
	{
		task = (struct task_struct *)kzalloc(sizeof(*task), GFP_KERNEL);
		stack = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 2);
		signal = (struct signal_struct *)kzalloc(sizeof(*signal), GFP_KERNEL);
		sighand = (struct sighand_struct *)kzalloc(sizeof(*sighand), GFP_KERNEL);
		if (!task || !stack || !signal || !sighand) {
			destroy();
			return false;
		}
		spin_lock_init(&sighand->siglock);
		task->signal = signal;
		task->sighand = sighand;
		// The security checks read the task's credentials: the creator's, unreferenced
		// (the creator outlives the test task).
		task->real_cred = task->cred = current_cred();
		task->stack = (void *)stack;
		task->cpus_ptr = &task->cpus_mask;
		task->prio = task->static_prio = task->normal_prio = DEFAULT_PRIO;
		raw_spin_lock_init(&task->pi_lock);
		// The test owns the record and the stack: the references the last switch away from
		// a dead task drops never reach zero.
		refcount_set(&task->rcu_users, 2);
		refcount_set(&task->stack_refcount, 2);
		task->flags = kthread ? PF_KTHREAD : 0;
		// On no run queue: a tick that lands while it runs charges it nothing.
		task->sched_class = &idle_sched_class;
		task->stack_canary = stack_canary_value(get_random_u64());
		strscpy(task->comm, name, sizeof(task->comm));
		struct kernel_clone_args args = {};
		args.fn = fn;
		args.fn_arg = arg;
		return copy_thread(task, &args) == 0;
	}

	void destroy()
	{
		if (stack)
			free_pages(stack, 2);
		kfree(task);
		kfree(signal);
		kfree(sighand);
		task = nullptr;
		stack = 0;
		signal = nullptr;
		sighand = nullptr;
	}
};

// Switches from the running task to next, outside the run queue but inside the same
// bracket as the scheduler's switch (the run-queue lock held across it, next marked as on
// the processor and made current, the previous task released by finish_task_switch), and
// returns when something switches back.
static inline void test_switch_to(struct task_struct *next)
{
	unsigned long flags;
	struct task_struct *last;
	struct rq *rq = this_rq();

	local_irq_save(flags);
	raw_spin_rq_lock(rq);
	__set_task_cpu(next, (unsigned int)smp_processor_id());
	WRITE_ONCE(next->on_cpu, 1);
	WRITE_ONCE(rq->curr, next);
	switch_to(get_current(), next, last);
	finish_task_switch(last);
	local_irq_restore(flags);
}
