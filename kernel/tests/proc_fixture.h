// A child process of the test's task that runs one function and exits with its result, for
// the tests of calls that act on the caller itself (its mask, handlers, pending signals,
// children): the test's own task is left untouched. The child shares the test's address
// space, so hand-mapped user pages reach it too; the test reaps it with kernel_wait4.
#pragma once
#include "testing/ktest/ktest.h"
#include "kernel/tests/init_mm_fixture.h"
#include <asm/special_insns.h>
#include <orvex/atomic.h>
#include <orvex/completion.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/timer.h>
#include <orvex/wait_child.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/signal.h>
#include <uapi/sched.h>
#include <uapi/signal.h>

extern "C" [[noreturn]] void do_exit(long code);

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
		// Sharing the test's user pages: the tables the test mapped them into.
		use_init_mm_tables();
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

// An open file (or the error of its open) installed at the caller's lowest free descriptor:
// the descriptor, or the negative error (the file is released when no descriptor is free).
inline int install_fd(struct file *f)
{
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	int fd = get_unused_fd_flags(0);
	if (fd < 0) {
		__fput_sync(f);
		return fd;
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

// A child that handles its signals as a return to user mode would, until told to end: then
// it exits with exit_value.
struct loop_child {
	child_run run;
	atomic_t end;
	int exit_value;
	bool busy; // spins (in the kernel) instead of sleeping
	struct task_struct *task;
	struct completion started;
	// The signals handed to a handler, in order (the handlers are never run).
	int got[8];
	atomic_t ngot;
	void (*setup)(loop_child *); // runs in the child first

	static int body(void *arg)
	{
		auto *l = static_cast<loop_child *>(arg);
		struct task_struct *cur = get_current();
		l->task = cur;
		if (l->setup)
			l->setup(l);
		complete(&l->started);
		while (!atomic_read(&l->end)) {
			if (signal_pending(cur)) {
				struct ksignal ksig;
				if (get_signal(&ksig)) {
					int n = atomic_read(&l->ngot);
					if (n < 8)
						l->got[n] = ksig.sig;
					atomic_set(&l->ngot, n + 1);
					// The handler's return gives the mask back at once.
					sigset_t saved = cur->blocked;
					signal_setup_done(0, &ksig, 0);
					__set_current_blocked(&saved);
				}
				continue;
			}
			if (l->busy) {
				cpu_relax();
				cond_resched();
				continue;
			}
			set_current_state(TASK_INTERRUPTIBLE);
			if (!atomic_read(&l->end) && !signal_pending(cur))
				schedule_timeout(HZ / 50);
			__set_current_state(TASK_RUNNING);
		}
		return l->exit_value;
	}

	pid_t start(int exit_sig = SIGCHLD)
	{
		atomic_set(&end, 0);
		init_completion(&started);
		run.fn = body;
		run.arg = this;
		run.exit_signal = exit_sig;
		pid_t pid = run.start();
		if (pid > 0)
			wait_for_completion(&started);
		return pid;
	}

	void tell_end()
	{
		atomic_set(&end, 1);
		wake_up_process(task);
	}

	// Whether a SIGKILL was sent to the child: it is on its way out.
	bool killed() const { return task->signal->flags & SIGNAL_GROUP_EXIT; }

	// The child's end: its wait status, after ending it first when it was not killed.
	int finish(pid_t pid)
	{
		if (!killed())
			atomic_set(&end, 1);
		int status = -1;
		kernel_wait4(pid, &status, 0, nullptr);
		return status;
	}
};

// Waits until cond() holds, for at most two seconds.
template <typename F> bool wait_until(F cond)
{
	for (int i = 0; i < 500; i++) {
		if (cond())
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return false;
}
