// A child process of the test's task that runs one function and exits with its result, for
// the tests of calls that act on the caller itself (its mask, handlers, pending signals,
// children): the test's own task is left untouched. The child shares the test's address
// space, so hand-mapped user pages reach it too; the test reaps it with kernel_wait4.
#pragma once
#include "testing/ktest/ktest.h"
#include <orvex/errno.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/signal.h>
#include <uapi/sched.h>
#include <uapi/signal.h>

extern "C" [[noreturn]] void do_exit(long code);
extern "C" long kernel_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru);

struct child_run {
	int (*fn)(void *arg);
	void *arg;
	int exit_signal = SIGCHLD;
	u64 flags = 0;

	static int trampoline(void *data)
	{
		auto *c = static_cast<child_run *>(data);
		// Every handler at its default, nothing blocked.
		struct task_struct *cur = get_current();
		spin_lock_irq(&cur->sighand->siglock);
		for (int i = 0; i < _NSIG; i++) {
			cur->sighand->action[i].sa.sa_handler = SIG_DFL;
			cur->sighand->action[i].sa.sa_flags = 0;
		}
		sigemptyset(&cur->blocked);
		spin_unlock_irq(&cur->sighand->siglock);
		int ret = c->fn(c->arg);
		do_exit((long)(ret & 0xff) << 8);
	}

	// The child's pid, or a negative error.
	pid_t start()
	{
		struct kernel_clone_args args = {};
		args.flags = CLONE_SHARE_VM | CLONE_NO_TRACE | flags;
		args.exit_signal = exit_signal;
		args.fn = trampoline;
		args.fn_arg = this;
		return (pid_t)kernel_clone(&args);
	}

	// Runs the child to its end: its exit value, or -1 when it could not run or was killed.
	int run()
	{
		pid_t pid = start();
		if (pid < 0)
			return -1;
		int status = 0;
		if (kernel_wait4(pid, &status, __WALL, nullptr) != pid || (status & 0x7f))
			return -1;
		return (status >> 8) & 0xff;
	}
};
