// Scheduler faults that a whole boot checks, once the scheduler runs: with
// "ktest=traps_late ktest_trap=<kind>" the case below does one of
//   sched_atomic  raise the preemption count by one and call schedule(): the report
//                 "BUG: scheduling while atomic: <comm>/<pid>/0x00000001" with a stack dump,
//                 the warning taint, and the count put back to 0 by the scheduler
// Without the option the case does nothing.
#include "testing/ktest/ktest.h"
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/string.h>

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

} // namespace

KTEST(traps_late, trigger)
{
	if (strcmp(trap_kind, "sched_atomic"))
		return;
	pr_info("ktest_trap: scheduling with the preemption count raised\n");
	preempt_disable();
	schedule();
	KTEST_EXPECT_TRUE(t, test_taint(TAINT_WARN));
	KTEST_EXPECT_EQ(t, preempt_count(), 0);
}
