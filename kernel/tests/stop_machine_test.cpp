// CPU stoppers and the stop-machine state machine on this CPU. No stopper thread is
// scheduled yet, so the cases run the stopper's body themselves after queueing.
#include <orvex/completion.h>
#include "testing/ktest/ktest.h"
#include "lib/tests/log_watch.h"
#include <asm/irqflags.h>
#include <orvex/errno.h>
#include <orvex/panic.h>
#include <orvex/preempt.h>
#include <orvex/stop_machine.h>
#include "kernel/sched/affinity.h"

KTEST_SUITE(stop_machine, KTEST_LATE);

namespace {

int runs;
int seen_cpu;
bool irqs_off_in_fn;
int count_in_fn;

int record(void *arg)
{
	runs++;
	seen_cpu = smp_processor_id();
	irqs_off_in_fn = irqs_disabled();
	count_in_fn = preempt_count();
	return arg ? *static_cast<int *>(arg) : 0;
}

int leak_preempt(void *)
{
	preempt_disable();
	return 0;
}

// Holds the case's task on processor 0, whose stopper the cases drive by hand: kernel code
// is not preempted, so that stopper cannot run meanwhile (balancing may otherwise have put
// the task on another processor, with processor 0's own stopper free to run).
struct on_cpu0 {
	struct cpumask saved;
	bool ok;
	on_cpu0()
	{
		cpumask_copy(&saved, &get_current()->cpus_mask);
		ok = set_cpus_allowed_ptr(get_current(), cpumask_of(0)) == 0 &&
		     raw_smp_processor_id() == 0;
	}
	~on_cpu0() { set_cpus_allowed_ptr(get_current(), &saved); }
	on_cpu0(const on_cpu0 &) = delete;
	on_cpu0 &operator=(const on_cpu0 &) = delete;
};

} // namespace

KTEST(stop_machine, state_machine_runs_fn_once_on_lowest_cpu)
{
	on_cpu0 here; // the one participant is the lowest processor
	KTEST_ASSERT_TRUE(t, here.ok);
	static int result = 7;
	struct multi_stop_data msdata = {};
	msdata.fn = record;
	msdata.data = &result;
	msdata.num_threads = 1;
	msdata.active_cpus = nullptr;
	msdata.state = MULTI_STOP_PREPARE;
	atomic_set(&msdata.thread_ack, 1);
	runs = 0;
	seen_cpu = -1;
	KTEST_EXPECT_EQ(t, multi_cpu_stop(&msdata), 7);
	KTEST_EXPECT_EQ(t, runs, 1);
	KTEST_EXPECT_EQ(t, seen_cpu, (int)cpumask_first(cpu_online_mask));
	KTEST_EXPECT_TRUE(t, irqs_off_in_fn);
	KTEST_EXPECT_FALSE(t, irqs_disabled());
	KTEST_EXPECT_GE(t, (int)msdata.state, (int)MULTI_STOP_EXIT);

	// A participant outside the active mask only spins along.
	struct cpumask none = {};
	msdata.active_cpus = &none;
	msdata.state = MULTI_STOP_PREPARE;
	atomic_set(&msdata.thread_ack, 1);
	KTEST_EXPECT_EQ(t, multi_cpu_stop(&msdata), 0);
	KTEST_EXPECT_EQ(t, runs, 1);
}

KTEST(stop_machine, stopper_runs_works_in_order_and_collects_results)
{
	on_cpu0 here;
	KTEST_ASSERT_TRUE(t, here.ok);
	static int results[] = { 0, -5, 0, -7, 0 };
	struct cpu_stop_done done;
	struct cpu_stop_work works[5];
	atomic_set(&done.nr_todo, 5);
	done.ret = 0;
	init_completion(&done.completion);
	runs = 0;
	int base = preempt_count();
	for (int i = 0; i < 5; i++) {
		works[i] = { {}, record, 0, &results[i], &done };
		KTEST_EXPECT_TRUE(t, cpu_stop_queue_work(0, &works[i]));
	}
	KTEST_EXPECT_TRUE(t, cpu_stop_should_run(0));
	cpu_stopper_thread(0);
	KTEST_EXPECT_EQ(t, runs, 5);
	KTEST_EXPECT_FALSE(t, cpu_stop_should_run(0));
	// The last nonzero result is kept; the completion fired once all were done.
	KTEST_EXPECT_EQ(t, done.ret, -7);
	KTEST_EXPECT_EQ(t, atomic_read(&done.nr_todo), 0);
	KTEST_EXPECT_EQ(t, done.completion.done, 1U);
	// Stop functions run with the preempt count raised.
	KTEST_EXPECT_EQ(t, count_in_fn, base + 1);
	KTEST_EXPECT_EQ(t, preempt_count(), base);
}

KTEST(stop_machine, disabled_stopper_refuses_work)
{
	on_cpu0 here;
	KTEST_ASSERT_TRUE(t, here.ok);
	struct cpu_stop_work buf;
	stop_machine_park(0);
	runs = 0;
	KTEST_EXPECT_EQ(t, stop_one_cpu(0, record, nullptr), -ENOENT);
	KTEST_EXPECT_FALSE(t, stop_one_cpu_nowait(0, record, nullptr, &buf));
	stop_machine_unpark(0);
	KTEST_EXPECT_FALSE(t, cpu_stop_should_run(0));
	// CPUs that are not possible have no stopper at all.
	KTEST_EXPECT_EQ(t, stop_one_cpu(NR_CPUS - 1, record, nullptr), -ENOENT);
	KTEST_EXPECT_EQ(t, stop_two_cpus(0, NR_CPUS - 1, record, nullptr), -ENOENT);
	KTEST_EXPECT_EQ(t, runs, 0);

	KTEST_EXPECT_TRUE(t, stop_one_cpu_nowait(0, record, nullptr, &buf));
	cpu_stopper_thread(0);
	KTEST_EXPECT_EQ(t, runs, 1);
}

KTEST(stop_machine, leaked_preempt_count_is_reported)
{
	on_cpu0 here;
	KTEST_ASSERT_TRUE(t, here.ok);
	log_watch w;
	struct cpu_stop_work buf;
	int base = preempt_count();
	KTEST_ASSERT_TRUE(t, stop_one_cpu_nowait(0, leak_preempt, nullptr, &buf));
	cpu_stopper_thread(0);
	KTEST_EXPECT_EQ(t, w.count("leaked preempt count"), 1);
	KTEST_EXPECT_EQ(t, preempt_count(), base + 1);
	preempt_enable();
}
