// Running a hand-assembled program in user mode from a kernel test: a test task (see
// arch/x86/kernel/tests/task_fixture.h) returns to user mode through the IRET exit at the
// given address and stack; the program ends with int3, and a die notifier that sees the
// task's trap switches back to the test, leaving the task behind (destroy() frees it).
// A single-step trap from the program is recorded and stepping switched off. While the
// task runs the scheduler keeps seeing the test's own task, so that ticks and wake-ups
// never touch the hand-made one.
#pragma once
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include "arch/x86/kernel/tests/task_fixture.h"
#include "kernel/sched/affinity.h"
#include <asm/mmu_context.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/stacktrace.h>
#include <orvex/notifier.h>
#include <orvex/string.h>

struct user_run {
	struct task_struct *boot = nullptr;
	test_task tt = {};
	// Runs in the test task, in kernel mode, before it enters user mode.
	void (*kernel_part)(user_run *) = nullptr;
	void *arg = nullptr;
	unsigned long ip = 0, sp = 0;
	int tgid = 0;
	struct pt_regs at_int3 = {}, at_step = {};
	int steps = 0;
	bool done = false;

	static user_run *&active()
	{
		static user_run *run;
		return run;
	}

	static int die_hook(struct notifier_block *, unsigned long val, void *data)
	{
		struct die_args *args = (struct die_args *)data;
		user_run *r = active();
		if (!r || get_current() != r->tt.task || !user_mode(args->regs))
			return NOTIFY_DONE;
		if (val == DIE_DEBUG) {
			r->at_step = *args->regs;
			r->steps++;
			args->regs->flags &= ~0x100UL;
			return NOTIFY_STOP;
		}
		if (val != DIE_INT3)
			return NOTIFY_DONE;
		r->at_int3 = *args->regs;
		r->done = true;
		for (;;)
			test_switch_to(r->boot);
	}

	static int enter(void *arg)
	{
		user_run *r = (user_run *)arg;
		WRITE_ONCE(this_rq()->curr, r->boot);
		// A reschedule asked for while the task was the run queue's belongs to the
		// test's task, which the scheduler knows.
		unsigned long *flags = &task_thread_info(get_current())->flags;
		if (__atomic_fetch_and(flags, ~_TIF_NEED_RESCHED, __ATOMIC_SEQ_CST) & _TIF_NEED_RESCHED)
			__atomic_fetch_or(&task_thread_info(r->boot)->flags, _TIF_NEED_RESCHED,
					  __ATOMIC_SEQ_CST);
		if (r->kernel_part)
			r->kernel_part(r);
		struct pt_regs *u = task_pt_regs(get_current());
		memset(u, 0, sizeof(*u));
		u->ip = r->ip;
		u->cs = __USER_CS;
		u->flags = 0x202;
		u->sp = r->sp;
		u->ss = __USER_DS;
		u->orig_ax = (unsigned long)-1;
		return 0;
	}

	// Runs the program to its int3; false when the task could not be made.
	bool go()
	{
		static struct notifier_block nb = { die_hook, nullptr, 0 };
		boot = get_current();
		// The test's task stays on this processor meanwhile: the scheduler sees it as the
		// one running here, and balancing must not try to push it (through the stopper)
		// while the hand-made task really runs.
		static struct cpumask saved;
		cpumask_copy(&saved, &boot->cpus_mask);
		set_cpus_allowed_ptr(boot, cpumask_of(raw_smp_processor_id()));
		struct restore_mask {
			struct task_struct *p;
			~restore_mask() { set_cpus_allowed_ptr(p, &saved); }
		} restore{ boot };
		if (!tt.create(enter, this, false, "user_run"))
			return false;
		tt.task->tgid = tgid;
		// Its process id as the identity calls read it, in the initial namespace.
		static struct pid run_pid;
		run_pid.level = 0;
		run_pid.numbers[0] = { tgid, &init_pid_ns };
		tt.task->thread_pid = &run_pid;
		tt.task->signal->pids[PIDTYPE_TGID] = &run_pid;
		// Until enter() hands the run queue back, a tick may see the task there: it keeps
		// the fixture's idle class, so the tick charges it nothing (the test's task is a
		// fair task on the run queue, whose class would look for the task's own entity).
		active() = this;
		register_die_notifier(&nb);
		test_switch_to(tt.task);
		unregister_die_notifier(&nb);
		active() = nullptr;
		return done;
	}

	void destroy() { tt.destroy(); }
};

// A kernel part's usual step: the task takes mm, tables and all, before user mode.
static inline void user_run_take_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = get_current();
	struct mm_struct *prev = tsk->active_mm;
	unsigned long flags;
	local_irq_save(flags);
	tsk->mm = mm;
	tsk->active_mm = mm;
	switch_mm_irqs_off(prev, mm, tsk);
	local_irq_restore(flags);
}

// After go(): the test's task, still on mm's tables, goes back to its own.
static inline void user_run_leave_mm(struct mm_struct *mm)
{
	struct task_struct *self = get_current();
	unsigned long flags;
	local_irq_save(flags);
	switch_mm_irqs_off(mm, self->active_mm, self);
	local_irq_restore(flags);
}
