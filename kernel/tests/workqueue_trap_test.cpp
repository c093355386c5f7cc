// A workqueue fault that a whole boot checks: with "ktest=traps_late
// ktest_trap=wq_leak_atomic" the case below queues on system_wq an item that returns with
// the preemption count raised by one, then a second item that finds it still raised (the
// worker went on) and puts it back. Without the option the case does nothing.
#include "testing/ktest/ktest.h"
#include <orvex/completion.h>
#include <orvex/init.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <orvex/workqueue.h>

extern const struct ktest_suite ktest_suite_traps_late;

namespace {

char wq_trap_kind[32];

int __init wq_trap_setup(char *arg)
{
	if (arg)
		strscpy(wq_trap_kind, arg, sizeof(wq_trap_kind));
	return 0;
}
early_param("ktest_trap", wq_trap_setup);

int count_seen_by_next;
DECLARE_COMPLETION(next_done);

void next_item(struct work_struct *)
{
	count_seen_by_next = preempt_count();
	if (count_seen_by_next)
		__preempt_count_sub(PREEMPT_OFFSET);
	complete(&next_done);
}

} // namespace

extern "C" void wq_leak_atomic_fn(struct work_struct *)
{
	preempt_disable();
}

KTEST(traps_late, wq_leak_atomic)
{
	if (strcmp(wq_trap_kind, "wq_leak_atomic"))
		return;
	static DECLARE_WORK(leak, wq_leak_atomic_fn);
	static DECLARE_WORK(next, next_item);
	pr_info("ktest_trap: queueing an item that leaks a preemption count\n");
	queue_work_on(0, system_wq, &leak);
	queue_work_on(0, system_wq, &next);
	wait_for_completion(&next_done);
	KTEST_EXPECT_EQ(t, count_seen_by_next, 1);
	flush_work(&next);
}
