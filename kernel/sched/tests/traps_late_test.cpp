// Scheduler faults that a whole boot checks, once the scheduler runs: with
// "ktest=traps_late ktest_trap=<kind>" the case below does one of
//   sched_atomic  raise the preemption count by one and call schedule(): the report
//                 "BUG: scheduling while atomic: <comm>/<pid>/0x00000001" with a stack dump,
//                 the warning taint, and the count put back to 0 by the scheduler
//   init_exit     process 1 calls do_exit(0x100): the panic that init was killed
//   kthread_oops  a kernel thread "ktest_oops" turns interrupts off and runs into a BUG
//                 site: the oops, the note that it exited with interrupts off, the thread
//                 released, the oops taint, and the boot goes on
//   kthread_abort a kernel thread "ktest_abort" calls abort(): the same report from abort's
//                 trap, the thread released, and the boot goes on
//   oops_limit    the "sysctl." parameters of the command line are applied now (start-up
//                 applies them after this stage), then the kthread_oops thread: with
//                 "sysctl.kernel.oops_limit=1" its oops is the first and the panic follows
// Without the option the case does nothing.
#include "testing/ktest/ktest.h"
#include <orvex/err.h>
#include <orvex/init.h>
#include <orvex/kthread.h>
#include <orvex/panic.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/timer.h>
#include <asm/irqflags.h>

extern "C" [[noreturn]] void do_exit(long code);
extern "C" [[noreturn]] void abort(void);
extern "C" unsigned int oops_limit;

KTEST_SUITE(traps_late, KTEST_LATE);

namespace {

char trap_kind[32];

int __init ktest_trap_setup(char *arg)
{
	if (arg)
		strscpy(trap_kind, arg, sizeof(trap_kind));
	return 0;
}
early_param("ktest_trap", ktest_trap_setup);

int oops_fn(void *)
{
	local_irq_disable();
	BUG();
}

int abort_fn(void *)
{
	abort();
}

} // namespace

KTEST(traps_late, trigger)
{
	if (!strcmp(trap_kind, "init_exit")) {
		pr_info("ktest_trap: process 1 exits\n");
		do_exit(0x100);
	}
	if (!strcmp(trap_kind, "oops_limit")) {
		do_sysctl_args();
		pr_info("ktest_trap: an oops with the limit at %u\n", READ_ONCE(oops_limit));
		strscpy(trap_kind, "kthread_oops", sizeof(trap_kind));
	}
	if (!strcmp(trap_kind, "kthread_oops") || !strcmp(trap_kind, "kthread_abort")) {
		bool oops = !strcmp(trap_kind, "kthread_oops");
		struct task_struct *k = kthread_run(oops ? oops_fn : abort_fn, nullptr,
						    oops ? "ktest_oops" : "ktest_abort");
		KTEST_ASSERT_TRUE(t, !IS_ERR(k));
		get_task_struct(k);
		// Its parent kthreadd ignores SIGCHLD: it is released by its own exit.
		while (refcount_read(&k->rcu_users) != 0)
			schedule_timeout_uninterruptible(1);
		KTEST_EXPECT_EQ(t, k->exit_state, EXIT_DEAD);
		put_task_struct(k);
		KTEST_EXPECT_TRUE(t, test_taint(TAINT_DIE));
		return;
	}
	if (strcmp(trap_kind, "sched_atomic"))
		return;
	pr_info("ktest_trap: scheduling with the preemption count raised\n");
	preempt_disable();
	schedule();
	KTEST_EXPECT_TRUE(t, test_taint(TAINT_WARN));
	KTEST_EXPECT_EQ(t, preempt_count(), 0);
}
