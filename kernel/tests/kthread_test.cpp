// Kernel threads as process 1 uses them: made by kthreadd, run, bound, parked and stopped,
// and every trace of them gone again once they exited and the grace periods ran.
#include "testing/ktest/ktest.h"
#include <orvex/atomic.h>
#include <orvex/completion.h>
#include <orvex/cpumask.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/kthread.h>
#include <orvex/pid.h>
#include <orvex/pid_namespace.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/sched/task.h>
#include <orvex/string.h>
#include <orvex/timer.h>
#include <orvex/vmstat.h>

KTEST_SUITE(kthread_core, KTEST_LATE);

namespace {

// What a test thread saw; the thread's function records into it.
struct probe {
	atomic_t runs;	      // times the function started
	atomic_t loops;	      // passes of its loop
	int result;	      // what it returns once asked to stop
	int cpu;	      // where it ran first
	bool leave_at_once;   // returns without waiting to be stopped
	struct completion started;
};

void probe_init(struct probe *p, int result)
{
	memset(p, 0, sizeof(*p));
	p->result = result;
	p->cpu = -1;
	init_completion(&p->started);
}

// Loops until stopped, parking when asked; returns the probe's result.
int probe_fn(void *data)
{
	auto *p = static_cast<struct probe *>(data);
	atomic_inc(&p->runs);
	p->cpu = (int)task_cpu(get_current());
	complete(&p->started);
	if (p->leave_at_once)
		return p->result;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		if (kthread_should_park()) {
			__set_current_state(TASK_RUNNING);
			kthread_parkme();
			continue;
		}
		atomic_inc(&p->loops);
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return p->result;
}

// Waits until the dead thread's last switch dropped the scheduler's reference; the caller
// holds its own reference, so the record stays readable.
void wait_until_gone(struct task_struct *k)
{
	while (refcount_read(&k->rcu_users) != 0)
		schedule_timeout_uninterruptible(1);
}

// Stops the thread, waits until it is gone and drops the test's reference.
int stop_and_reap(struct task_struct *k)
{
	get_task_struct(k);
	int ret = kthread_stop(k);
	wait_until_gone(k);
	put_task_struct(k);
	return ret;
}

struct counts {
	long objects[FORK_OBJ_NR];
	int threads;
	int processes;
	unsigned long stack_kb;
};

struct counts take_counts()
{
	struct counts c = {};
	// Records and stacks are freed by grace-period callbacks, which may queue more.
	for (int i = 0; i < 3; i++)
		rcu_stub_quiescent();
	for (int i = 0; i < FORK_OBJ_NR; i++)
		c.objects[i] = atomic_long_read(&fork_objects[i]);
	c.threads = READ_ONCE(nr_threads);
	c.processes = nr_processes();
	c.stack_kb = global_node_page_state(NR_KERNEL_STACK_KB);
	return c;
}

void expect_counts(struct ktest *t, const struct counts &a, const struct counts &b)
{
	static const char *const names[FORK_OBJ_NR] = { "task", "cred", "pid", "signal", "sighand", "mm" };
	for (int i = 0; i < FORK_OBJ_NR; i++)
		if (a.objects[i] != b.objects[i])
			ktest_fail(t, __FILE__, __LINE__, "%s objects %ld, baseline %ld", names[i],
				   b.objects[i], a.objects[i]);
	KTEST_EXPECT_EQ(t, b.threads, a.threads);
	KTEST_EXPECT_EQ(t, b.processes, a.processes);
	KTEST_EXPECT_EQ(t, b.stack_kb, a.stack_kb);
}

} // namespace

KTEST(kthread_core, stop_before_first_wake)
{
	static struct probe p;
	probe_init(&p, 5);
	struct task_struct *k = kthread_create(probe_fn, &p, "kt-never");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	KTEST_EXPECT_TRUE(t, k->flags & PF_KTHREAD);
	KTEST_EXPECT_TRUE(t, k->real_parent == kthreadd_task);
	KTEST_EXPECT_EQ(t, READ_ONCE(k->__state), TASK_UNINTERRUPTIBLE);
	KTEST_EXPECT_TRUE(t, kthread_func(k) == probe_fn);
	KTEST_EXPECT_TRUE(t, kthread_data(k) == &p);
	KTEST_EXPECT_EQ(t, stop_and_reap(k), -EINTR);
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 0);
}

KTEST(kthread_core, stop_returns_the_result)
{
	static const struct {
		int result;
		bool leave_at_once; // the function returned before the stop came
	} cases[] = {
		{ 0, false }, { 42, false }, { -ENOENT, false }, { 7, true }, { -EIO, true },
	};
	for (const auto &c : cases) {
		static struct probe p;
		probe_init(&p, c.result);
		p.leave_at_once = c.leave_at_once;
		struct task_struct *k = kthread_run(probe_fn, &p, "kt-run/%d", c.result);
		KTEST_ASSERT_TRUE(t, !IS_ERR(k));
		get_task_struct(k);
		wait_for_completion(&p.started);
		if (c.leave_at_once)
			wait_until_gone(k); // released by its own exit: kthreadd ignores SIGCHLD
		int ret = kthread_stop(k);
		if (ret != c.result)
			ktest_fail(t, __FILE__, __LINE__, "result %d: stop gave %d", c.result, ret);
		wait_until_gone(k);
		KTEST_EXPECT_EQ(t, k->exit_state, EXIT_DEAD);
		KTEST_EXPECT_TRUE(t, find_pid_ns(k->pid, &init_pid_ns) == nullptr);
		put_task_struct(k);
		KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 1);
	}
}

KTEST(kthread_core, park_and_unpark)
{
	static struct probe p;
	probe_init(&p, 3);
	struct task_struct *k = kthread_run(probe_fn, &p, "kt-park");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	wait_for_completion(&p.started);

	// An unpark without a park does nothing.
	kthread_unpark(k);
	KTEST_EXPECT_EQ(t, kthread_park(k), 0);
	KTEST_EXPECT_EQ(t, READ_ONCE(k->__state), TASK_PARKED);
	KTEST_EXPECT_EQ(t, READ_ONCE(k->on_cpu), 0);
	// Wake-ups other than the unpark leave it parked.
	int loops = atomic_read(&p.loops);
	wake_up_process(k);
	schedule_timeout_uninterruptible(2);
	KTEST_EXPECT_EQ(t, READ_ONCE(k->__state), TASK_PARKED);
	KTEST_EXPECT_EQ(t, atomic_read(&p.loops), loops);

	// A second park while parked is refused.
	KTEST_EXPECT_EQ(t, kthread_park(k), -EBUSY);

	// A stop while parked unparks it and ends the loop.
	KTEST_EXPECT_EQ(t, stop_and_reap(k), 3);
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 1);
}

KTEST(kthread_core, park_unpark_run_again)
{
	// Each round parks the running thread, unparks it and sees its loop pass again: an
	// unpark or a wake-up lost around the park handshake leaves the thread asleep for good.
	static struct probe p;
	probe_init(&p, 11);
	struct task_struct *k = kthread_run(probe_fn, &p, "kt-repark");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	wait_for_completion(&p.started);
	for (int round = 0; round < 200; round++) {
		if (kthread_park(k) != 0) {
			ktest_fail(t, __FILE__, __LINE__, "round %d: park refused", round);
			break;
		}
		if (READ_ONCE(k->__state) != TASK_PARKED || READ_ONCE(k->on_cpu)) {
			ktest_fail(t, __FILE__, __LINE__, "round %d: state %#x on_cpu %d", round,
				   READ_ONCE(k->__state), READ_ONCE(k->on_cpu));
			break;
		}
		int loops = atomic_read(&p.loops);
		kthread_unpark(k);
		// Back in its loop it sleeps interruptibly; each wake-up gives one more pass.
		while (atomic_read(&p.loops) == loops) {
			wake_up_process(k);
			schedule_timeout_uninterruptible(1);
		}
	}
	KTEST_EXPECT_EQ(t, stop_and_reap(k), 11);
	KTEST_EXPECT_EQ(t, atomic_read(&p.runs), 1);
}

KTEST(kthread_core, bind_and_per_cpu)
{
	static struct probe p;
	probe_init(&p, 0);
	struct task_struct *k = kthread_create(probe_fn, &p, "kt-bind");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	kthread_bind(k, 0);
	KTEST_EXPECT_TRUE(t, cpumask_equal(&k->cpus_mask, cpumask_of(0)));
	KTEST_EXPECT_EQ(t, k->nr_cpus_allowed, 1);
	KTEST_EXPECT_TRUE(t, k->flags & PF_NO_SETAFFINITY);
	wake_up_process(k);
	wait_for_completion(&p.started);
	KTEST_EXPECT_EQ(t, p.cpu, 0);
	KTEST_EXPECT_EQ(t, stop_and_reap(k), 0);

	// Made for a CPU: named with its number and bound before it runs.
	probe_init(&p, 9);
	k = kthread_create_on_cpu(probe_fn, &p, 0, "kt-cpu/%u");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	KTEST_EXPECT_STREQ(t, k->comm, "kt-cpu/0");
	KTEST_EXPECT_TRUE(t, cpumask_equal(&k->cpus_mask, cpumask_of(0)));
	KTEST_EXPECT_FALSE(t, kthread_is_per_cpu(k));
	kthread_set_per_cpu(k, 0);
	KTEST_EXPECT_TRUE(t, kthread_is_per_cpu(k));
	kthread_set_per_cpu(k, -1);
	KTEST_EXPECT_FALSE(t, kthread_is_per_cpu(k));
	KTEST_EXPECT_FALSE(t, kthread_is_per_cpu(get_current()));
	KTEST_EXPECT_EQ(t, stop_and_reap(k), -EINTR);
}

KTEST(kthread_core, long_names)
{
	static struct probe p;
	probe_init(&p, 0);
	struct task_struct *k = kthread_create(probe_fn, &p, "kt-%s", "a-rather-long-thread-name");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	char buf[40];
	memset(buf, 'x', sizeof(buf));
	get_kthread_comm(buf, sizeof(buf), k);
	KTEST_EXPECT_STREQ(t, buf, "kt-a-rather-long-thread-name");
	KTEST_EXPECT_EQ(t, buf[sizeof(buf) - 1], 0);
	KTEST_EXPECT_EQ(t, strlen(k->comm), sizeof(k->comm) - 1);
	KTEST_EXPECT_EQ(t, strncmp(k->comm, "kt-a-rather-long", sizeof(k->comm) - 1), 0);
	// A short buffer gets a terminated prefix.
	get_kthread_comm(buf, 6, k);
	KTEST_EXPECT_STREQ(t, buf, "kt-a-");
	KTEST_EXPECT_EQ(t, stop_and_reap(k), -EINTR);
	KTEST_EXPECT_TRUE(t, kthread_probe_data(get_current()) == nullptr);
	KTEST_EXPECT_TRUE(t, kthread_func(get_current()) == nullptr);
}

KTEST(kthread_core, cycles_leave_nothing_behind)
{
	static struct probe p[8];
	pid_t pids[8];
	struct counts before = take_counts();
	for (int round = 0; round < 3; round++) {
		struct task_struct *k[8];
		for (int i = 0; i < 8; i++) {
			probe_init(&p[i], i);
			// Some never run, some run and are stopped, some end on their own.
			p[i].leave_at_once = (i % 3) == 2;
			k[i] = kthread_create(probe_fn, &p[i], "kt-cycle/%d", i);
			KTEST_ASSERT_TRUE(t, !IS_ERR(k[i]));
			pids[i] = k[i]->pid;
			get_task_struct(k[i]);
			if (i % 3 != 0)
				wake_up_process(k[i]);
		}
		for (int i = 0; i < 8; i++) {
			if (i % 3 != 0)
				wait_for_completion(&p[i].started);
			int ret = kthread_stop(k[i]);
			KTEST_EXPECT_EQ(t, ret, i % 3 == 0 ? -EINTR : i);
			wait_until_gone(k[i]);
			put_task_struct(k[i]);
		}
		for (int i = 0; i < 8; i++)
			KTEST_EXPECT_TRUE(t, find_pid_ns(pids[i], &init_pid_ns) == nullptr);
	}
	expect_counts(t, before, take_counts());
}
