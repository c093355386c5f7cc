// Costs of the scheduler's work across processors in time-stamp counter cycles: moving a
// running thread by an affinity change (migrate_one) beside a bare stopper round trip (its
// floor); the fair class's choice of a processor for a waking thread on an idle and on a busy
// system; one balancing pass pulling from a processor with 4 and with 64 runnable threads;
// a newly idle balance that finds nothing to pull. Reported, never judged.
#include "testing/ktest/ktest.h"
#include <orvex/interrupt.h>
#include "kernel/sched/affinity.h"
#include "kernel/sched/balance_trigger.h"
#include "kernel/sched/fair.h"
#include "kernel/sched/sched.h"
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/kthread.h>
#include <orvex/sched/isolation.h>
#include <orvex/sched/task.h>
#include <orvex/slab.h>
#include <orvex/stop_machine.h>

KBENCH_SUITE(sched_smp_bench, KTEST_LATE);

namespace {

constexpr unsigned int ROUNDS = 200;

int empty_stop(void *) { return 0; }

int spin_fn(void *)
{
	while (!kthread_should_stop()) {
		cpu_relax();
		cond_resched();
	}
	return 0;
}

int sleep_fn(void *)
{
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			break;
		}
		schedule();
	}
	return 0;
}

// A thread allowed mask, woken, with a reference for the bench; none on failure.
struct task_struct *thread_on(int (*fn)(void *), const struct cpumask *mask, const char *name)
{
	struct task_struct *p = kthread_create(fn, nullptr, "%s", name);
	if (IS_ERR(p))
		return nullptr;
	get_task_struct(p);
	set_cpus_allowed_ptr(p, mask);
	wake_up_process(p);
	return p;
}

// Two processors of the domains, a != b; false when there are not two.
bool two_cpus(unsigned int *a, unsigned int *b)
{
	static struct cpumask hk;
	cpumask_and(&hk, cpu_active_mask, housekeeping_cpumask(HK_TYPE_DOMAIN));
	if (cpumask_weight(&hk) < 2)
		return false;
	*a = cpumask_first(&hk);
	*b = cpumask_next(*a, &hk);
	return true;
}

} // namespace

KTEST(sched_smp_bench, migrate_one_beside_a_stopper_round_trip)
{
	unsigned int a, b;
	if (!two_cpus(&a, &b))
		return;
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < ROUNDS; i++)
		stop_one_cpu(a, empty_stop, nullptr);
	ktest_bench_report(t, "stop_one_cpu_floor", (ktest_cycles() - start) / ROUNDS, "cycles");

	struct task_struct *p = thread_on(spin_fn, cpumask_of(a), "smp_bench_spin");
	KTEST_ASSERT_TRUE(t, p != nullptr);
	// It has run once (this task may share its processor: then it is never seen running).
	while (!READ_ONCE(p->se.sum_exec_runtime))
		msleep(1);
	u64 sum = 0;
	for (unsigned int i = 0; i < ROUNDS; i++) {
		unsigned int to = (i & 1) ? a : b;
		u64 s = ktest_cycles();
		KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(p, cpumask_of(to)), 0);
		sum += ktest_cycles() - s;
	}
	ktest_bench_report(t, "migrate_one", sum / ROUNDS, "cycles");
	kthread_stop_put(p);
}

KTEST(sched_smp_bench, wake_placement_idle_and_busy)
{
	unsigned int a, b;
	if (!two_cpus(&a, &b))
		return;
	struct task_struct *sleeper = thread_on(sleep_fn, cpu_active_mask, "smp_bench_sleep");
	KTEST_ASSERT_TRUE(t, sleeper != nullptr);
	msleep(5);
	auto measure = [&](const char *name) {
		u64 sum = 0;
		for (unsigned int i = 0; i < ROUNDS; i++) {
			unsigned long flags;
			raw_spin_lock_irqsave(&sleeper->pi_lock, flags);
			u64 s = ktest_cycles();
			select_task_rq_fair(sleeper, (int)task_cpu(sleeper), WF_TTWU);
			sum += ktest_cycles() - s;
			raw_spin_unlock_irqrestore(&sleeper->pi_lock, flags);
		}
		ktest_bench_report(t, name, sum / ROUNDS, "cycles");
	};
	measure("select_task_rq_fair_idle");

	// A busy thread on every active processor.
	static struct task_struct *busy[NR_CPUS];
	unsigned int cpu, n = 0;
	for_each_cpu(cpu, cpu_active_mask)
		busy[n++] = thread_on(spin_fn, cpumask_of(cpu), "smp_bench_busy");
	msleep(10);
	measure("select_task_rq_fair_busy");
	for (unsigned int i = 0; i < n; i++)
		if (busy[i])
			kthread_stop_put(busy[i]);
	kthread_stop_put(sleeper);
}

namespace {

// One pass of the lowest domain of this processor (b) pulling from a, where n threads
// allowed both wait.
void bench_pass(struct ktest *t, unsigned int n, const char *name)
{
	unsigned int a, b;
	if (!two_cpus(&a, &b))
		return;
	struct cpumask saved, both;
	cpumask_copy(&saved, &get_current()->cpus_mask);
	if (set_cpus_allowed_ptr(get_current(), cpumask_of(b)))
		return;
	auto **ts = (struct task_struct **)kcalloc(n, sizeof(void *), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, ts != nullptr);
	for (unsigned int i = 0; i < n; i++)
		ts[i] = thread_on(spin_fn, cpumask_of(a), "smp_bench_pass");
	msleep(20);
	cpumask_clear(&both);
	cpumask_set_cpu(a, &both);
	cpumask_set_cpu(b, &both);
	for (unsigned int i = 0; i < n; i++)
		if (ts[i])
			set_cpus_allowed_ptr(ts[i], &both);
	int cont = 1;
	// The pass's scratch masks are this processor's, shared with its balancing soft
	// interrupt: that waits meanwhile.
	local_bh_disable();
	rcu_read_lock();
	struct sched_domain *sd = rcu_dereference(this_rq()->sd);
	u64 s = ktest_cycles();
	if (sd)
		sched_balance_rq((int)b, this_rq(), sd, CPU_IDLE, &cont);
	u64 cost = ktest_cycles() - s;
	rcu_read_unlock();
	local_bh_enable();
	if (sd)
		ktest_bench_report(t, name, cost, "cycles");
	for (unsigned int i = 0; i < n; i++)
		if (ts[i])
			kthread_stop_put(ts[i]);
	kfree(ts);
	set_cpus_allowed_ptr(get_current(), &saved);
}

} // namespace

KTEST(sched_smp_bench, balance_pass_4_and_64)
{
	bench_pass(t, 4, "sched_balance_rq_4");
	bench_pass(t, 64, "sched_balance_rq_64");
}

// This processor's run queue locked as the scheduler holds it when it finds nothing to run.
KTEST(sched_smp_bench, newidle_balance_nothing_to_pull)
{
	u64 sum = 0;
	for (unsigned int i = 0; i < ROUNDS; i++) {
		struct rq_flags rf;
		struct rq *rq = this_rq();
		rq_lock_irqsave(rq, &rf);
		update_rq_clock(rq);
		u64 s = ktest_cycles();
		sched_balance_newidle(rq, &rf);
		sum += ktest_cycles() - s;
		rq->idle_stamp = 0; // this processor is not going idle after all
		rq_unlock_irqrestore(rq, &rf);
	}
	ktest_bench_report(t, "newidle_balance_empty", sum / ROUNDS, "cycles");
}
