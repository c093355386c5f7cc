// Cost of making tasks, in time-stamp counter cycles: a task record with a stack from the
// warm cache beside the bare 16 KiB clear it includes and a stack freshly mapped; a fork
// built in full and failed at its last step; a credential prepared and dropped; a pid
// allocated and freed.
#include "testing/ktest/ktest.h"
#include "kernel/tests/fork_fail.h"
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/string.h>

KBENCH_SUITE(fork_bench, KTEST_LATE);

namespace {

constexpr unsigned int ROUNDS = 256;

void discard(struct task_struct *p)
{
	WRITE_ONCE(p->__state, TASK_DEAD);
	exit_task_stack_account(p);
	put_task_stack(p);
	free_task(p);
}

int bench_fn(void *) { return 0; }

alignas(4096) char clear_area[THREAD_SIZE];

} // namespace

KTEST(fork_bench, task_stacks)
{
	const unsigned int cpu = task_cpu(get_current());
	struct task_struct *p = dup_task_struct(get_current(), -1);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	discard(p);

	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		p = dup_task_struct(get_current(), -1);
		KTEST_ASSERT_TRUE(t, p != nullptr);
		discard(p);
	}
	ktest_bench_report(t, "stack_cached", (ktest_cycles() - start) / ROUNDS, "cycles");

	start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		memset(clear_area, 0, sizeof(clear_area));
		asm volatile("" : : "r"(clear_area) : "memory");
	}
	ktest_bench_report(t, "clear_16k", (ktest_cycles() - start) / ROUNDS, "cycles");

	u64 total = 0;
	for (unsigned int i = 0; i < ROUNDS / 8; i++) {
		free_vm_stack_cache(cpu);
		start = ktest_cycles();
		p = dup_task_struct(get_current(), -1);
		KTEST_ASSERT_TRUE(t, p != nullptr);
		discard(p);
		total += ktest_cycles() - start;
	}
	ktest_bench_report(t, "stack_fresh", total / (ROUNDS / 8), "cycles");
	rcu_stub_quiescent();
}

KTEST(fork_bench, copy_process_rollback)
{
	const unsigned int cursor = init_pid_ns.idr.idr_next;
	struct kernel_clone_args args = {};
	args.fn = bench_fn;
	args.kthread = 1;
	int wrong = 0;

	fail_step = FORK_STEP_CORE;
	fail_err = -EIO;
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++)
		wrong += PTR_ERR(copy_process(nullptr, 0, -1, &args)) != -EIO;
	u64 cycles = ktest_cycles() - start;
	fail_step = 0;
	rcu_stub_quiescent();
	init_pid_ns.idr.idr_next = cursor;
	KTEST_EXPECT_EQ(t, wrong, 0);
	ktest_bench_report(t, "copy_process_rollback", cycles / ROUNDS, "cycles");
}

KTEST(fork_bench, creds_and_pids)
{
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		struct cred *c = prepare_creds();
		KTEST_ASSERT_TRUE(t, c != nullptr);
		abort_creds(c);
	}
	ktest_bench_report(t, "prepare_abort_creds", (ktest_cycles() - start) / ROUNDS, "cycles");
	rcu_stub_quiescent();

	const unsigned int cursor = init_pid_ns.idr.idr_next;
	start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++) {
		struct pid *pid = alloc_pid(&init_pid_ns, nullptr, 0);
		KTEST_ASSERT_TRUE(t, !IS_ERR(pid));
		free_pid(pid);
	}
	ktest_bench_report(t, "alloc_free_pid", (ktest_cycles() - start) / ROUNDS, "cycles");
	rcu_stub_quiescent();
	init_pid_ns.idr.idr_next = cursor;
}
