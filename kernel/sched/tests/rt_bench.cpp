// Costs of the real-time class's hot paths in time-stamp counter cycles: one pick and
// put-back on a queue whose tasks are spread over 1 and over 100 priorities (the bitmap keeps
// it flat), one priority-map search over 4 and over 64 processors, a policy round trip (fair to
// FIFO and back) of an idle task record, and the way from wake_up_process of a sleeping FIFO
// task to its first instruction (beside sched_bench's wake_to_run, its floor). The waker is
// this processor's boot task until kernel threads exist.
#include "testing/ktest/ktest.h"
#include "arch/x86/kernel/tests/task_fixture.h"
#include "kernel/sched/tests/rt_fixture.h"
#include "kernel/sched/policy.h"

KBENCH_SUITE(rt_bench, KTEST_LATE);

namespace {

constexpr unsigned int ROUNDS = 2000;
constexpr unsigned int NTASKS = 100;

rt_fixture fx;

void bench_pick(struct ktest *t, unsigned int spread, const char *name)
{
	struct task_struct *ts = (struct task_struct *)kcalloc(NTASKS, sizeof(*ts), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, ts != nullptr);
	KTEST_ASSERT_TRUE(t, fx.setup(false));
	for (unsigned int i = 0; i < NTASKS; i++) {
		struct task_struct *p = &ts[i];
		rt_fixture::make_rt(p, SCHED_FIFO, 1);
		p->prio = (int)(i % spread); // real-time priorities 0..spread-1
		INIT_LIST_HEAD(&p->rt.run_list);
		plist_node_init(&p->pushable_tasks, MAX_PRIO);
		p->nr_cpus_allowed = 1;
		__set_task_cpu(p, (unsigned int)fx.rq.cpu);
		fx.enqueue(p, 0);
	}
	u64 start = ktest_cycles();
	for (unsigned int r = 0; r < ROUNDS; r++) {
		struct task_struct *p = pick_task_rt(&fx.rq);
		dequeue_task_rt(&fx.rq, p, DEQUEUE_SAVE | DEQUEUE_MOVE);
		enqueue_task_rt(&fx.rq, p, ENQUEUE_RESTORE | ENQUEUE_MOVE);
	}
	ktest_bench_report(t, name, (ktest_cycles() - start) / ROUNDS, "cycles");
	for (unsigned int i = 0; i < NTASKS; i++)
		fx.dequeue(&ts[i], DEQUEUE_SLEEP);
	fx.teardown();
	kfree(ts);
}

// n processors: the boot processor runs the strongest work, the others (numbered past the
// machine's, so never active) one class each below it; a task of prio 0 looks at them all.
void bench_cpupri(struct ktest *t, unsigned int n, const char *name)
{
	unsigned int saved = nr_cpu_ids;
	KTEST_ASSERT_TRUE(t, saved + n <= NR_CPUS);
	nr_cpu_ids = saved + n;
	struct cpupri cp;
	struct task_struct *p = (struct task_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
	if (!p || cpupri_init(&cp)) {
		nr_cpu_ids = saved;
		kfree(p);
		KTEST_ASSERT_TRUE(t, false);
	}
	cpupri_set(&cp, 0, 98 - (int)n);
	cpumask_set_cpu(0, &p->cpus_mask);
	for (unsigned int i = 1; i < n; i++) {
		cpupri_set(&cp, (int)(saved + i), 99 - (int)i);
		cpumask_set_cpu(saved + i, &p->cpus_mask);
	}
	p->prio = 0;
	struct cpumask lowest;
	int found = 0;
	u64 start = ktest_cycles();
	for (unsigned int r = 0; r < ROUNDS; r++)
		found += cpupri_find(&cp, p, &lowest);
	ktest_bench_report(t, name, (ktest_cycles() - start) / ROUNDS, "cycles");
	KTEST_EXPECT_EQ(t, found, (int)ROUNDS);
	cpupri_cleanup(&cp);
	kfree(p);
	nr_cpu_ids = saved;
}

struct rt_partner {
	struct test_task tt;
	bool exit;
	u64 woke_at; // cycles when the partner ran after its wake-up
};

int rt_partner_fn(void *arg)
{
	struct rt_partner *rp = (struct rt_partner *)arg;

	for (;;) {
		if (rp->exit)
			do_task_dead();
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
		rp->woke_at = ktest_cycles();
	}
}

} // namespace

KTEST(rt_bench, pick_and_put_back)
{
	bench_pick(t, 1, "rt_pick_1");
	bench_pick(t, 100, "rt_pick_100");
}

KTEST(rt_bench, cpupri_search)
{
	bench_cpupri(t, 4, "cpupri_find_4");
	bench_cpupri(t, 64, "cpupri_find_64");
}

KTEST(rt_bench, setscheduler_roundtrip)
{
	struct task_struct *p = (struct task_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	raw_spin_lock_init(&p->pi_lock);
	p->prio = p->static_prio = p->normal_prio = DEFAULT_PRIO;
	p->sched_class = &fair_sched_class;
	p->cpus_ptr = &p->cpus_mask;
	p->nr_cpus_allowed = 1;
	__set_task_cpu(p, (unsigned int)smp_processor_id());
	INIT_LIST_HEAD(&p->rt.run_list);
	plist_node_init(&p->pushable_tasks, MAX_PRIO);
	struct sched_param fifo = { 50 };
	u64 start = ktest_cycles();
	for (unsigned int r = 0; r < ROUNDS; r++) {
		sched_setscheduler_nocheck(p, SCHED_FIFO, &fifo);
		sched_set_normal(p, 0);
	}
	ktest_bench_report(t, "setscheduler_roundtrip", (ktest_cycles() - start) / ROUNDS, "cycles");
	KTEST_EXPECT_EQ(t, p->prio, DEFAULT_PRIO);
	kfree(p);
}

KTEST(rt_bench, wake_preempt)
{
	static struct rt_partner rp;

	rp = {};
	KTEST_ASSERT_TRUE(t, rp.tt.create(rt_partner_fn, &rp, true, "rt_bench"));
	struct task_struct *p = rp.tt.task;
	make_fifo_partner(p);
	KTEST_ASSERT_TRUE(t, p->sched_class == &rt_sched_class);

	// The first wake-up starts it; it sleeps at once.
	wake_up_process(p);
	schedule();
	u64 sum = 0;
	for (unsigned int i = 0; i < ROUNDS; i++) {
		u64 before = ktest_cycles();
		wake_up_process(p);
		schedule();
		sum += rp.woke_at - before;
	}
	ktest_bench_report(t, "rt_wake_preempt", sum / ROUNDS, "cycles");
	rp.exit = true;
	wake_up_process(p);
	schedule();
	rp.tt.destroy();
}
