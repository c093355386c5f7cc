// User faults that no mapping allows: through the architecture's user-fault handler, a task
// with a test address space gets SIGSEGV with SEGV_MAPERR where no mapping exists and
// SEGV_ACCERR for a write into a read-only one, and the segfault line is logged.
#include "mm/tests/vm_fixture.h"
#include "arch/x86/mm/tests/log_records.h"
#include <asm/fault.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/traps.h>
#include <orvex/completion.h>
#include <orvex/kthread.h>
#include <orvex/signal.h>
#include <orvex/timer.h>

extern const struct ktest_suite ktest_suite_vm_fault;

namespace {

struct segv_case {
	test_mm *tm;
	unsigned long address;
	unsigned long error_code;
	int si_code; // of the queued SIGSEGV, 0 for none
	struct completion done;
};

int segv_thread(void *arg)
{
	auto *c = (segv_case *)arg;
	struct task_struct *tsk = get_current();
	struct pt_regs regs = {};
	regs.cs = __USER_CS;
	regs.ss = __USER_DS;
	regs.flags = 0x202;
	regs.ip = 0x1000;
	regs.sp = 0x2000;
	// For the fault, the thread stands for a user task: signals to kernel threads carry no
	// record.
	tsk->mm = c->tm->mm;
	tsk->flags &= ~PF_KTHREAD;
	do_user_addr_fault(&regs, c->error_code, c->address);
	tsk->flags |= PF_KTHREAD;
	tsk->mm = nullptr;
	struct sigqueue *q;
	if (sigismember(&tsk->pending.signal, SIGSEGV))
		list_for_each_entry(q, &tsk->pending.list, list)
			if (q->info.si_signo == SIGSEGV)
				c->si_code = q->info.si_code;
	flush_signals(tsk);
	complete(&c->done);
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	return 0;
}

int run_segv(segv_case &c)
{
	init_completion(&c.done);
	struct task_struct *k = kthread_run(segv_thread, &c, "vm_segv");
	if (IS_ERR(k))
		return -1;
	wait_for_completion(&c.done);
	kthread_stop(k);
	return c.si_code;
}

} // namespace

KTEST(vm_fault, segv_without_mapping_or_access)
{
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	KTEST_ASSERT_TRUE(t, tm.add(test_mm::BASE, 1, VM_READ | VM_MAYREAD) != nullptr);
	static const struct {
		unsigned long address;
		unsigned long error_code;
		int si_code;
	} cases[] = {
		{ test_mm::BASE + 64 * PAGE_SIZE, X86_PF_USER, SEGV_MAPERR },
		{ test_mm::BASE + 8, X86_PF_USER | X86_PF_WRITE, SEGV_ACCERR },
	};
	for (const auto &cs : cases) {
		u64 seq = prb_next_seq(prb);
		segv_case c = {};
		c.tm = &tm;
		c.address = cs.address;
		c.error_code = cs.error_code;
		KTEST_EXPECT_EQ(t, run_segv(c), cs.si_code);
		KTEST_EXPECT_EQ(t, count_log_records(seq, "vm_segv"), 1u);
		KTEST_EXPECT_EQ(t, count_log_records(seq, "segfault at "), 1u);
	}
	// Nothing was mapped for either.
	KTEST_EXPECT_EQ(t, tm.rss(MM_ANONPAGES), 0);
	tm.destroy();
}
