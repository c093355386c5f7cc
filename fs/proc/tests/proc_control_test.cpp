// The rows of the per-process information files that user space cannot reach: the wait
// channel and the stack of a kernel thread asleep on a completion (the walk keeps the
// thread's stack reference count as it found it), and "limits" of a task whose signal
// handlers are already released.
#include "testing/ktest/ktest.h"
#include "../internal.h"
#include <orvex/completion.h>
#include <orvex/err.h>
#include <orvex/kallsyms.h>
#include <orvex/kthread.h>
#include <orvex/pid_namespace.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/stacktrace.h>
#include <orvex/string.h>
#include <orvex/sched/debug.h>
#include <orvex/sched/task.h>

KTEST_SUITE(proc_control, KTEST_LATE);

namespace {

struct waiter {
	struct completion started;
	struct completion go;
};

// Lets a dead thread's last switch drop the scheduler's reference.
void wait_until_gone(struct task_struct *k)
{
	while (refcount_read(&k->rcu_users) != 0)
		schedule_timeout_uninterruptible(1);
}

} // namespace

// Outside the scheduler's functions: the frame a wait channel names.
extern "C" noinline int proc_control_waiter(void *data)
{
	auto *w = static_cast<struct waiter *>(data);
	complete(&w->started);
	wait_for_completion(&w->go);
	barrier();
	return 0;
}

KTEST(proc_control, wchan_and_stack_of_a_sleeping_kthread)
{
	static struct waiter w;
	init_completion(&w.started);
	init_completion(&w.go);

	KTEST_EXPECT_EQ(t, get_wchan(nullptr), 0UL);
	KTEST_EXPECT_EQ(t, get_wchan(get_current()), 0UL);

	struct task_struct *k = kthread_run(proc_control_waiter, &w, "proc-wchan");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	get_task_struct(k);
	wait_for_completion(&w.started);
	// Off its run queue: only then does it have a wait channel.
	while (!wait_task_inactive(k, TASK_UNINTERRUPTIBLE))
		schedule_timeout_uninterruptible(1);

	char name[KSYM_NAME_LEN];
	unsigned long wchan = get_wchan(k);
	KTEST_EXPECT_NE(t, wchan, 0UL);
	KTEST_EXPECT_EQ(t, lookup_symbol_name(wchan, name), 0);
	KTEST_EXPECT_STREQ(t, name, "proc_control_waiter");

	// The frames skip the scheduler; the walk gives the stack reference back.
	unsigned int refs = refcount_read(&k->stack_refcount);
	unsigned long entries[64];
	unsigned int nr = stack_trace_save_tsk(k, entries, 64, 0);
	KTEST_EXPECT_EQ(t, refcount_read(&k->stack_refcount), refs);
	KTEST_EXPECT_GT(t, nr, 0U);
	bool found = false;
	for (unsigned int i = 0; i < nr; i++) {
		KTEST_EXPECT_FALSE(t, in_sched_functions(entries[i]));
		found |= entries[i] == wchan;
	}
	KTEST_EXPECT_TRUE(t, found);

	complete(&w.go);
	wait_until_gone(k);
	// A released stack gives no frames and no wait channel.
	KTEST_EXPECT_EQ(t, stack_trace_save_tsk(k, entries, 64, 0), 0U);
	KTEST_EXPECT_EQ(t, get_wchan(k), 0UL);
	put_task_struct(k);
}

KTEST(proc_control, limits_of_a_released_task_are_empty)
{
	static struct waiter w;
	init_completion(&w.started);
	init_completion(&w.go);
	struct task_struct *k = kthread_run(proc_control_waiter, &w, "proc-limits");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	get_task_struct(k);
	wait_for_completion(&w.started);

	static char buf[4096];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	KTEST_EXPECT_EQ(t, proc_pid_limits(&m, &init_pid_ns, nullptr, k), 0);
	KTEST_EXPECT_GT(t, m.count, 0UL);
	KTEST_EXPECT_TRUE(t, !strncmp(buf, "Limit ", 6));

	complete(&w.go);
	wait_until_gone(k);
	m.count = 0;
	KTEST_EXPECT_EQ(t, proc_pid_limits(&m, &init_pid_ns, nullptr, k), 0);
	KTEST_EXPECT_EQ(t, m.count, 0UL);
	put_task_struct(k);
}
