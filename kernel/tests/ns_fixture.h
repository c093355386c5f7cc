// A child process for the namespace, process-group and limit tests that stays alive until
// told to end: it runs its set-up (unsharing, joining a group, ...) in its own context,
// reports, and sleeps killably. It shares the test's address space; the test reaps it.
#pragma once
#include "kernel/tests/proc_fixture.h"
#include "lib/tests/user_pages_fixture.h"
#include <orvex/atomic.h>
#include <orvex/completion.h>
#include <orvex/cpumask.h>
#include <orvex/panic.h>
#include <orvex/pid.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/wait_child.h>
#include <uapi/sched.h>
#include <uapi/signal.h>

extern "C" long __do_sys_unshare(unsigned long flags);
#include "kernel/sched/affinity.h"

// Hand-mapped user pages live in the page tables of the processor that made them: a child
// that maps and uses its own stays on one processor meanwhile.
inline void stay_on_this_cpu()
{
	set_cpus_allowed_ptr(get_current(), cpumask_of((unsigned int)raw_smp_processor_id()));
}

struct ns_child {
	int (*setup)(ns_child *) = nullptr; // runs first in the child; non-zero ends it at once
	u64 flags = 0;			    // clone flags beyond the shared address space
	void *arg = nullptr;
	atomic_t end = ATOMIC_INIT(0);
	struct task_struct *task = nullptr;
	struct completion ready{}; // set up by start()
	int setup_ret = 0;
	pid_t pid = 0; // in the caller's namespace

	static int fn(void *data)
	{
		auto *c = static_cast<ns_child *>(data);
		struct task_struct *cur = get_current();
		c->task = get_task_struct(cur);
		c->setup_ret = c->setup ? c->setup(c) : 0;
		complete(&c->ready);
		if (c->setup_ret)
			return c->setup_ret;
		for (;;) {
			set_current_state(TASK_KILLABLE);
			if (atomic_read(&c->end) || fatal_signal_pending(cur))
				break;
			schedule();
		}
		__set_current_state(TASK_RUNNING);
		return 0;
	}

	// Starts it and waits for its set-up: its pid, or a negative error.
	pid_t start()
	{
		init_completion(&ready);
		atomic_set(&end, 0);
		struct kernel_clone_args args = {};
		args.flags = CLONE_SHARE_VM | CLONE_NO_TRACE | flags;
		args.exit_signal = SIGCHLD;
		args.fn = trampoline;
		args.fn_arg = this;
		pid = (pid_t)kernel_clone(&args);
		if (pid > 0)
			wait_for_completion(&ready);
		return pid;
	}

	// Ends it and reaps it: the wait status, or -1.
	int finish()
	{
		atomic_set(&end, 1);
		wake_up_process(task);
		int status = 0;
		long r = kernel_wait4(pid, &status, __WALL, nullptr);
		put_task_struct(task);
		task = nullptr;
		return r == pid ? status : -1;
	}

private:
	static int trampoline(void *data)
	{
		do_exit((long)(fn(data) & 0xff) << 8);
	}
};

// Runs fn(arg) in a child process and returns its result (0 to 255), -1 when it was killed.
inline int in_child(int (*fn)(void *), void *arg = nullptr, u64 flags = 0)
{
	child_run c{ fn, arg };
	c.flags = flags;
	return c.run();
}

// In a child: runs fn with two user pages of its own (the second one a hole), published in
// *slot meanwhile; fn's result, or 9 when the pages could not be made.
inline int with_user_pages(user_test_pages **slot, int (*fn)(void *))
{
	stay_on_this_cpu();
	user_test_pages up;
	if (!up.create(2, 1))
		return 9;
	*slot = &up;
	int ret = fn(nullptr);
	*slot = nullptr;
	return ret;
}
