// A small process for the timer tests: made by the test with its own signal state, it takes
// a test address space (one page of user memory at USER, for the calls' records), blocks
// every signal it can, so that timer signals stay queued as sent, runs the test's body and
// ends through the ordinary exit, which takes its timers with it. The test then releases it.
#pragma once
#include "mm/tests/vm_fixture.h"
#include <asm/mmu_context.h>
#include <orvex/delay.h>
#include <orvex/hrtimer.h>
#include <asm/ptrace.h>
#include <orvex/completion.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/signal.h>
#include <orvex/timer.h>
#include <uapi/sched.h>

extern "C" void release_task(struct task_struct *p);
extern "C" [[noreturn]] void do_exit(long code);
extern "C" long x64_sys_call(const struct pt_regs *regs, unsigned int nr);

struct timer_proc {
	static constexpr unsigned long USER = test_mm::BASE;

	test_mm *tm = nullptr;
	struct ktest *t = nullptr;
	void (*body)(timer_proc *) = nullptr;
	void *arg = nullptr;
	struct task_struct *task = nullptr;
	struct completion done;

	// The kernel view of the user page.
	template <typename T> T *at(unsigned long off) const { return (T *)tm->data(USER + off); }
	static unsigned long user(unsigned long off) { return USER + off; }

	// One system call through the table, as the entry makes it.
	static long call(unsigned int nr, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0,
			 unsigned long d = 0)
	{
		struct pt_regs regs = {};
		regs.di = a;
		regs.si = b;
		regs.dx = c;
		regs.r10 = d;
		regs.orig_ax = nr;
		return x64_sys_call(&regs, nr);
	}

	static int fn(void *data)
	{
		auto *p = static_cast<timer_proc *>(data);
		struct task_struct *cur = get_current();
		get_task_struct(cur);
		p->task = cur;
		spin_lock_irq(&cur->sighand->siglock);
		cur->blocked.sig[0] = ~(sigmask(SIGKILL) | sigmask(19)); // all but SIGKILL and SIGSTOP
		spin_unlock_irq(&cur->sighand->siglock);
		// A process started from a body has a copy of the test space as its own: it is
		// put back before the exit, which tears it down.
		struct mm_struct *own = cur->mm;
		struct mm_struct *prev = cur->active_mm;
		unsigned long flags;
		local_irq_save(flags);
		cur->mm = p->tm->mm;
		cur->active_mm = p->tm->mm;
		switch_mm_irqs_off(prev, p->tm->mm, cur);
		local_irq_restore(flags);
		p->body(p);
		local_irq_save(flags);
		switch_mm_irqs_off(p->tm->mm, prev, cur);
		cur->mm = own;
		cur->active_mm = prev;
		local_irq_restore(flags);
		complete(&p->done);
		// A task made this way would go on to user mode if fn returned.
		do_exit(0);
	}

	// Runs body in a new process and waits until that process has ended and is released.
	bool run(struct ktest *test, test_mm *m, void (*b)(timer_proc *), void *a = nullptr)
	{
		// The rows measure timers in high-resolution mode, which the boot enters once the
		// refined TSC becomes the clock (about a second in): wait for it.
		for (int i = 0; i < 1000 && hrtimer_resolution != 1; i++)
			msleep(10);
		t = test;
		tm = m;
		body = b;
		arg = a;
		init_completion(&done);
		struct kernel_clone_args args = {};
		args.flags = CLONE_SHARE_VM | CLONE_NO_TRACE;
		args.fn = fn;
		args.fn_arg = this;
		if (kernel_clone(&args) < 0)
			return false;
		wait_for_completion(&done);
		for (;;) {
			unsigned int state = READ_ONCE(task->exit_state);
			if (state == EXIT_ZOMBIE) {
				release_task(task);
				break;
			}
			if (state == EXIT_DEAD)
				break;
			schedule_timeout_uninterruptible(1);
		}
		while (refcount_read(&task->rcu_users) != 0)
			schedule_timeout_uninterruptible(1);
		put_task_struct(task);
		return true;
	}
};

// A test address space with the one user page of the timer processes, faulted in.
static inline bool timer_proc_mm(test_mm &tm)
{
	if (!tm.create())
		return false;
	if (!tm.add(timer_proc::USER, 1, VM_ANON_RW) || tm.fault(timer_proc::USER, FAULT_FLAG_WRITE)) {
		tm.destroy();
		return false;
	}
	return true;
}

// A case whose whole body runs in a timer process of its own.
static inline void run_in_timer_proc(struct ktest *t, void (*body)(timer_proc *))
{
	test_mm tm;
	KTEST_ASSERT_TRUE(t, timer_proc_mm(tm));
	timer_proc p;
	KTEST_EXPECT_TRUE(t, p.run(t, &tm, body));
	tm.destroy();
}

// Takes the first queued signal sig of the process (it stays blocked), as delivery would:
// a periodic timer's signal re-arms its timer. 0 when none is queued.
static inline int take_signal(int sig, struct kernel_siginfo *info)
{
	struct task_struct *cur = get_current();
	sigset_t mask;
	mask.sig[0] = ~sigmask(sig);
	enum pid_type type;
	spin_lock_irq(&cur->sighand->siglock);
	int got = dequeue_signal(&mask, info, &type);
	spin_unlock_irq(&cur->sighand->siglock);
	return got;
}

static inline bool signal_queued(int sig)
{
	struct task_struct *cur = get_current();
	return sigismember(&cur->signal->shared_pending.signal, sig) ||
	       sigismember(&cur->pending.signal, sig);
}

// Waits (a bounded while) for sig to be queued.
static inline bool wait_signal(int sig, int ticks = 750)
{
	for (int i = 0; i < ticks; i++) {
		if (signal_queued(sig))
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return signal_queued(sig);
}
