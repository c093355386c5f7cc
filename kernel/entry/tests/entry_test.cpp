// Generic entry and exit: context tracking through idle, interrupts and NMIs; the NMI
// delivery around the handler (latching, counting, CR2); syscall user dispatch's
// configuration and entry check; the order of system-call entry and exit work.
#include "testing/ktest/ktest.h"
#include <asm/hardirq.h>
#include <asm/idtentry.h>
#include <asm/irqflags.h>
#include <asm/nmi.h>
#include <asm/ptrace.h>
#include <asm/special_insns.h>
#include <asm/traps.h>
#include <orvex/context_tracking.h>
#include <orvex/cpumask.h>
#include <orvex/entry_common.h>
#include <orvex/errno.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/signal.h>
#include <orvex/string.h>
#include <orvex/syscall_user_dispatch.h>

KTEST_SUITE(entry, KTEST_LATE);

namespace {

struct pt_regs kernel_frame(void)
{
	struct pt_regs regs = {};
	regs.cs = 0x10;
	return regs;
}

} // namespace

KTEST(entry, context_tracking_transitions)
{
	enum op { IDLE_ENTER, IDLE_EXIT, IRQ_ENTER, IRQ_EXIT, NEST_ENTER, NEST_EXIT, NMI_ENTER, NMI_EXIT };
	constexpr long NONIDLE = CT_NESTING_IRQ_NONIDLE;
	static const struct {
		const char *name;
		op what;
		bool idle_task;
		int state; // change of the state word since the start
		long nesting;
		long nmi_nesting;
		bool exit_rcu;
	} rows[] = {
		{ "task interrupt", IRQ_ENTER, false, 0, 1, NONIDLE, false },
		{ "task interrupt ends", IRQ_EXIT, false, 0, 1, NONIDLE, false },
		{ "idle enter", IDLE_ENTER, true, 5, 0, 0, false },
		{ "interrupt from idle", IRQ_ENTER, true, 9, 0, 1, true },
		{ "nested interrupt", NEST_ENTER, true, 9, 0, 3, false },
		{ "nested ends", NEST_EXIT, true, 9, 0, 1, false },
		{ "interrupt ends in idle", IRQ_EXIT, true, 13, 0, 0, false },
		{ "NMI in idle", NMI_ENTER, true, 17, 0, 1, false },
		{ "NMI ends in idle", NMI_EXIT, true, 21, 0, 0, false },
		{ "idle exit", IDLE_EXIT, true, 24, 1, NONIDLE, false },
		{ "idle task interrupt, watching", IRQ_ENTER, true, 24, 1, NONIDLE + 2, true },
		{ "its end", IRQ_EXIT, true, 24, 1, NONIDLE, false },
		{ "NMI while watching", NMI_ENTER, false, 24, 1, NONIDLE + 2, false },
		{ "its end", NMI_EXIT, false, 24, 1, NONIDLE, false },
	};
	struct context_tracking *ct = this_cpu_ptr(&context_tracking);
	struct pt_regs regs = kernel_frame();
	irqentry_state_t irq_state = {}, nmi_state = {};
	unsigned long flags;

	local_irq_save(flags);
	int start = ct->state;
	KTEST_EXPECT_EQ(t, ct->nesting, 1L);
	KTEST_EXPECT_EQ(t, ct->nmi_nesting, NONIDLE);
	for (const auto &row : rows) {
		unsigned int saved_flags = get_current()->flags;
		if (row.idle_task)
			get_current()->flags |= PF_IDLE;
		switch (row.what) {
		case IDLE_ENTER: ct_idle_enter(); break;
		case IDLE_EXIT: ct_idle_exit(); break;
		case IRQ_ENTER:
			irq_state = irqentry_enter(&regs);
			if (irq_state.exit_rcu != row.exit_rcu)
				ktest_fail(t, __FILE__, __LINE__, "%s: exit_rcu %d", row.name, irq_state.exit_rcu);
			break;
		case IRQ_EXIT: irqentry_exit(&regs, irq_state); break;
		case NEST_ENTER: ct_irq_enter(); break;
		case NEST_EXIT: ct_irq_exit(); break;
		case NMI_ENTER:
			nmi_state = irqentry_nmi_enter(&regs);
			if ((__preempt_count() & (NMI_MASK | HARDIRQ_MASK)) != NMI_OFFSET + HARDIRQ_OFFSET)
				ktest_fail(t, __FILE__, __LINE__, "%s: preempt count %#x", row.name,
					   __preempt_count());
			break;
		case NMI_EXIT: irqentry_nmi_exit(&regs, nmi_state); break;
		}
		get_current()->flags = saved_flags;
		if (ct->state - start != row.state || ct->nesting != row.nesting ||
		    ct->nmi_nesting != row.nmi_nesting)
			ktest_fail(t, __FILE__, __LINE__, "%s: state +%d nesting %ld nmi_nesting %#lx", row.name,
				   ct->state - start, ct->nesting, ct->nmi_nesting);
	}
	KTEST_EXPECT_TRUE(t, ct->state & CT_RCU_WATCHING);
	KTEST_EXPECT_EQ(t, __preempt_count() & (NMI_MASK | HARDIRQ_MASK), 0U);
	local_irq_restore(flags);
}

namespace {

// Written in NMI context behind the compiler's back.
volatile int nmi_passes;
volatile int latch_count;
unsigned long cr2_written;
volatile unsigned int pc_seen;

noinline void raise_nmi()
{
	asm volatile("int $2" ::: "memory");
}

// The first pass makes further NMIs "arrive" and leaves CR2 changed, as a page fault
// inside the handler would.
int latching_cr2_handler(unsigned int, struct pt_regs *regs)
{
	nmi_passes = nmi_passes + 1;
	pc_seen = __preempt_count();
	if (nmi_passes == 1) {
		for (int i = 0; i < latch_count; i++)
			exc_nmi(regs);
		asm volatile("mov %0, %%cr2" ::"r"(cr2_written) : "memory");
	}
	return NMI_HANDLED;
}

unsigned int nmi_count(void)
{
	return this_cpu_read(irq_stat.__nmi_count);
}

} // namespace

KTEST(entry, nmi_delivery_passes_and_counts)
{
	static const struct {
		int latched;
		int passes;
	} rows[] = {
		{ 0, 1 },
		{ 1, 2 },
		{ 2, 2 }, // any number of latched NMIs: one more pass
		{ 5, 2 },
	};
	unsigned long flags;

	KTEST_ASSERT_EQ(t, register_nmi_handler(NMI_LOCAL, latching_cr2_handler, 0, "ktest_entry"), 0);
	local_irq_save(flags);
	for (const auto &row : rows) {
		unsigned long cr2 = native_read_cr2();
		unsigned int before = nmi_count();
		nmi_passes = 0;
		latch_count = row.latched;
		cr2_written = cr2 + 0x1000;
		raise_nmi();
		if (nmi_passes != row.passes || nmi_count() - before != (unsigned int)row.passes)
			ktest_fail(t, __FILE__, __LINE__, "%d latched: %d passes, count +%u", row.latched,
				   nmi_passes, nmi_count() - before);
		KTEST_EXPECT_EQ(t, native_read_cr2(), cr2);
		KTEST_EXPECT_EQ(t, pc_seen & (NMI_MASK | HARDIRQ_MASK), NMI_OFFSET + HARDIRQ_OFFSET);
	}

	// Ignored NMIs are still bracketed and counted, but no handler runs.
	nmi_passes = 0;
	latch_count = 0;
	unsigned int before = nmi_count();
	stop_nmi();
	raise_nmi();
	restart_nmi();
	KTEST_EXPECT_EQ(t, nmi_passes, 0);
	KTEST_EXPECT_EQ(t, nmi_count(), before + 1);

	// A processor outside the online mask drops the NMI uncounted.
	int state = this_cpu_read(context_tracking.state);
	cpumask_clear_cpu(smp_processor_id(), &__cpu_online_mask);
	raise_nmi();
	cpumask_set_cpu(smp_processor_id(), &__cpu_online_mask);
	KTEST_EXPECT_EQ(t, nmi_passes, 0);
	KTEST_EXPECT_EQ(t, nmi_count(), before + 1);
	KTEST_EXPECT_EQ(t, this_cpu_read(context_tracking.state), state);
	local_irq_restore(flags);
	unregister_nmi_handler(NMI_LOCAL, "ktest_entry");
}

namespace {

alignas(64) struct task_struct sud_task;

constexpr unsigned long USER_SELECTOR = 0x5000;

void sud_reset(void)
{
	sud_task.syscall_dispatch = { USER_SELECTOR, 0x1000, 0x100, false };
	sud_task.thread_info.syscall_work = SYSCALL_WORK_SYSCALL_USER_DISPATCH;
}

// A dispatch really raises SIGSYS or SIGSEGV on the calling task, process 1 here, and forces
// the handler: the tests give back what it changed, so that later tests find nothing pending.
struct signal_state {
	struct k_sigaction action[_NSIG];
	unsigned int flags;
	sigset_t blocked;
};

void save_signal_state(struct signal_state *s)
{
	struct task_struct *tsk = get_current();
	spin_lock_irq(&tsk->sighand->siglock);
	memcpy(s->action, tsk->sighand->action, sizeof(s->action));
	s->flags = tsk->signal->flags;
	s->blocked = tsk->blocked;
	spin_unlock_irq(&tsk->sighand->siglock);
}

void restore_signal_state(const struct signal_state *s)
{
	struct task_struct *tsk = get_current();
	flush_signals(tsk);
	spin_lock_irq(&tsk->sighand->siglock);
	memcpy(tsk->sighand->action, s->action, sizeof(s->action));
	tsk->signal->flags = s->flags;
	tsk->blocked = s->blocked;
	recalc_sigpending();
	spin_unlock_irq(&tsk->sighand->siglock);
}

} // namespace

KTEST(entry, dispatch_configuration_rows)
{
	static const struct {
		const char *name;
		unsigned long mode, offset, len, selector;
		int ret;
		bool on;
	} rows[] = {
		{ "off", 0, 0, 0, 0, 0, false },
		{ "off with a selector", 0, 0, 0, USER_SELECTOR, -EINVAL, true },
		{ "off with a range", 0, 0x1000, 0x10, 0, -EINVAL, true },
		{ "on", 1, 0x2000, 0x20, 0x6000, 0, true },
		{ "empty range", 1, 0x2000, 0, 0, -EINVAL, true },
		{ "wrap-around", 1, ~0UL - 0xf, 0x20, 0, -EINVAL, true },
		{ "offset 0, any length", 1, 0, 0x123456, 0, 0, true },
		{ "offset 0, length 0", 1, 0, 0, 0, 0, true },
		{ "highest user address", 1, 0, 0, TASK_SIZE_MAX, 0, true },
		{ "kernel selector", 1, 0, 0, TASK_SIZE_MAX + 1, -EFAULT, true },
		{ "kernel selector, far", 1, 0, 0, 0xffff888000000000UL, -EFAULT, true },
		{ "unknown mode", 2, 0, 0, 0, -EINVAL, true },
	};

	for (const auto &row : rows) {
		sud_reset();
		sud_task.syscall_dispatch.on_dispatch = true;
		int ret = task_set_syscall_user_dispatch(&sud_task, row.mode, row.offset, row.len,
							 (char *)row.selector);
		const struct syscall_user_dispatch &sd = sud_task.syscall_dispatch;
		bool on = sud_task.thread_info.syscall_work & SYSCALL_WORK_SYSCALL_USER_DISPATCH;
		bool kept = sd.selector == USER_SELECTOR && sd.offset == 0x1000 && sd.len == 0x100 &&
			    sd.on_dispatch;
		bool stored = sd.selector == row.selector && sd.offset == row.offset &&
			      sd.len == row.len && !sd.on_dispatch;
		if (ret != row.ret || on != row.on || (ret ? !kept : !stored))
			ktest_fail(t, __FILE__, __LINE__, "%s: ret %d on %d selector %#lx offset %#lx len %#lx",
				   row.name, ret, on, sd.selector, sd.offset, sd.len);
	}

	// The tracer's record: only its exact size is accepted.
	KTEST_EXPECT_EQ(t, syscall_user_dispatch_get_config(&sud_task, 31, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, syscall_user_dispatch_set_config(&sud_task, 33, nullptr), -EINVAL);
}

KTEST(entry, dispatch_entry_check_range)
{
	static const struct {
		unsigned long ip;
		bool dispatched;
	} rows[] = {
		{ 0x3fffff, true },
		{ 0x400000, false }, // first allowed byte
		{ 0x400fff, false }, // last allowed byte
		{ 0x401000, true },  // offset + len: outside (half-open)
		{ 0, true },
		{ ~0UL, true },
	};
	struct task_struct *tsk = get_current();
	struct syscall_user_dispatch saved = tsk->syscall_dispatch;
	static struct signal_state signals;
	save_signal_state(&signals);

	for (const auto &row : rows) {
		struct pt_regs regs = kernel_frame();
		tsk->syscall_dispatch = { 0, 0x400000, 0x1000, false };
		regs.ip = row.ip;
		regs.orig_ax = 39;
		regs.ax = (unsigned long)-ENOSYS;
		bool ret = syscall_user_dispatch(&regs);
		if (ret != row.dispatched || tsk->syscall_dispatch.on_dispatch != row.dispatched ||
		    regs.ax != (row.dispatched ? 39UL : (unsigned long)-ENOSYS))
			ktest_fail(t, __FILE__, __LINE__, "ip %#lx: %d", row.ip, ret);
	}

	// An unreadable selector ends the task instead: nothing is rolled back.
	struct pt_regs regs = kernel_frame();
	tsk->syscall_dispatch = { USER_SELECTOR, 0, 0, false };
	regs.orig_ax = 39;
	KTEST_EXPECT_TRUE(t, syscall_user_dispatch(&regs));
	KTEST_EXPECT_FALSE(t, tsk->syscall_dispatch.on_dispatch);
	tsk->syscall_dispatch = saved;
	restore_signal_state(&signals);
}

KTEST(entry, syscall_entry_and_exit_work)
{
	static const struct {
		const char *name;
		unsigned long work;
		unsigned int ptrace;
		long ret;
	} rows[] = {
		{ "no work bit that matters", SYSCALL_WORK_SYSCALL_TRACEPOINT, 0, 42 },
		{ "dispatched", SYSCALL_WORK_SYSCALL_USER_DISPATCH, 0, -1 },
		{ "trace", SYSCALL_WORK_SYSCALL_TRACE, 1, 42 },
		{ "emulate", SYSCALL_WORK_SYSCALL_EMU, 1, -1 },
		{ "trace and emulate", SYSCALL_WORK_SYSCALL_TRACE | SYSCALL_WORK_SYSCALL_EMU, 1, -1 },
		{ "seccomp allows", SYSCALL_WORK_SECCOMP, 0, 42 },
	};
	struct task_struct *tsk = get_current();
	struct syscall_user_dispatch saved = tsk->syscall_dispatch;
	unsigned int saved_ptrace = tsk->ptrace;
	static struct signal_state signals;
	save_signal_state(&signals);

	for (const auto &row : rows) {
		struct pt_regs regs = kernel_frame();
		tsk->syscall_dispatch = { 0, 0x400000, 0x1000, false };
		tsk->ptrace = row.ptrace;
		regs.ip = 0x1000; // outside the allowed range
		regs.orig_ax = 42; // as the tracer or the filter left it
		long ret = syscall_trace_enter(&regs, 7, row.work);
		if (ret != row.ret)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld", row.name, ret);
	}

	// The exit of a rolled-back call only clears the mark.
	struct pt_regs regs = kernel_frame();
	tsk->syscall_dispatch.on_dispatch = true;
	syscall_exit_work(&regs, SYSCALL_WORK_SYSCALL_USER_DISPATCH | SYSCALL_WORK_SYSCALL_TRACE);
	KTEST_EXPECT_FALSE(t, tsk->syscall_dispatch.on_dispatch);
	tsk->syscall_dispatch = saved;
	tsk->ptrace = saved_ptrace;
	restore_signal_state(&signals);
}

KTEST(entry, exit_to_user_loop_handles_resume_work)
{
	struct pt_regs regs = kernel_frame();
	unsigned long *ti_flags = &current_thread_info()->flags;
	unsigned long flags;

	local_irq_save(flags);
	__atomic_fetch_or(ti_flags, 1UL << TIF_NOTIFY_RESUME, __ATOMIC_RELAXED);
	unsigned long last = exit_to_user_mode_loop(&regs, *ti_flags);
	KTEST_EXPECT_EQ(t, last & EXIT_TO_USER_MODE_WORK, 0UL);
	KTEST_EXPECT_EQ(t, *ti_flags & (1UL << TIF_NOTIFY_RESUME), 0UL);
	KTEST_EXPECT_TRUE(t, irqs_disabled()); // the flags are read last with interrupts off
	local_irq_restore(flags);
}
