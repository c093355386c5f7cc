// Workqueues across processors: an item queued for another processor while it runs waits
// for itself, items for a processor that is away run elsewhere and come home with it, and
// the affinity scope decides how many unbound pools serve the processors.
#include "drivers/base/tests/test_bus.h"
#include "kernel/tests/wq_fixture.h"
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/sched.h>
#include <orvex/smp.h>
#include <orvex/panic.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

KTEST_SUITE(wq_smp, KTEST_LATE);

using namespace wq_test;

namespace {

// Counts its runs and any overlap of two of them; the first run waits until the test has
// queued the item again from outside.
struct reentry {
	struct work_struct work;
	atomic_t running;
	atomic_t runs;
	int overlaps;
	int cpu[2];
	struct completion started, requeued;

	void init()
	{
		INIT_WORK(&work, fn);
		atomic_set(&running, 0);
		atomic_set(&runs, 0);
		overlaps = 0;
		init_completion(&started);
		init_completion(&requeued);
	}

	static void fn(struct work_struct *w)
	{
		struct reentry *r = container_of(w, struct reentry, work);
		if (atomic_inc_return(&r->running) != 1)
			WRITE_ONCE(r->overlaps, r->overlaps + 1);
		int n = atomic_inc_return(&r->runs) - 1;
		if (n < 2)
			r->cpu[n] = smp_processor_id();
		if (n == 0) {
			complete(&r->started);
			// Asleep: the pool may start another worker meanwhile.
			wait_for_completion(&r->requeued);
		}
		atomic_dec(&r->running);
	}
};

struct where {
	struct work_struct work;
	int cpu;
	int allowed;
	char comm[16];

	static void fn(struct work_struct *w)
	{
		struct where *p = container_of(w, struct where, work);
		p->cpu = smp_processor_id();
		p->allowed = get_current()->nr_cpus_allowed;
		strscpy(p->comm, get_current()->comm, sizeof(p->comm));
	}

	void run_for(unsigned int target)
	{
		cpu = -1;
		INIT_WORK_ONSTACK(&work, fn);
		queue_work_on((int)target, system_wq, &work);
		flush_work(&work);
	}
};

unsigned int last_online(void)
{
	unsigned int cpu, last = 0;
	for_each_online_cpu(cpu)
		last = cpu;
	return last;
}

} // namespace

KTEST(wq_smp, item_requeued_elsewhere_while_running_never_overlaps)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_smp_re", 0, 0);
	KTEST_ASSERT_TRUE(t, wq != nullptr);
	unsigned int a, b;
	int pairs = 0;
	for_each_online_cpu(a) {
		for_each_online_cpu(b) {
			if (a == b && num_online_cpus() > 1)
				continue;
			reentry r;
			r.init();
			KTEST_EXPECT_TRUE(t, queue_work_on((int)a, wq, &r.work));
			wait_for_completion(&r.started);
			// Running, no longer pending: the queueing for b is taken, and lands where
			// the item runs.
			KTEST_EXPECT_TRUE(t, queue_work_on((int)b, wq, &r.work));
			complete(&r.requeued);
			flush_work(&r.work);
			KTEST_EXPECT_EQ(t, atomic_read(&r.runs), 2);
			KTEST_EXPECT_EQ(t, r.overlaps, 0);
			KTEST_EXPECT_EQ(t, r.cpu[0], (int)a);
			// Either worker of that pool may take the second run once the first has ended
			// (the one that started meanwhile, or the first one), so only the place is fixed.
			KTEST_EXPECT_EQ(t, r.cpu[1], (int)a);
			pairs++;
		}
	}
	KTEST_EXPECT_GE(t, pairs, 1);
	destroy_workqueue(wq);
}

KTEST(wq_smp, items_for_an_offline_processor_run_elsewhere_and_come_home)
{
	unsigned int cpu = last_online();
	if (cpu == 0) {
		pr_info("wq_smp: one processor online, nothing to take down\n");
		return;
	}
	char prefix[16];
	snprintf(prefix, sizeof(prefix), "kworker/%u:", cpu);

	where before;
	before.run_for(cpu);
	KTEST_EXPECT_EQ(t, before.cpu, (int)cpu);
	KTEST_EXPECT_EQ(t, before.allowed, 1);

	KTEST_ASSERT_EQ(t, remove_cpu(cpu), 0);
	where away;
	away.run_for(cpu);
	KTEST_EXPECT_NE(t, away.cpu, -1);
	KTEST_EXPECT_NE(t, away.cpu, (int)cpu);
	KTEST_EXPECT_TRUE(t, cpu_online((unsigned int)away.cpu));
	// The pool's workers keep the processor's name while they serve it from elsewhere.
	KTEST_EXPECT_EQ(t, strncmp(away.comm, prefix, strlen(prefix)), 0);
	KTEST_EXPECT_GT(t, away.allowed, 1);

	KTEST_ASSERT_EQ(t, add_cpu(cpu), 0);
	where back;
	back.run_for(cpu);
	KTEST_EXPECT_EQ(t, back.cpu, (int)cpu);
	KTEST_EXPECT_EQ(t, strncmp(back.comm, prefix, strlen(prefix)), 0);
	KTEST_EXPECT_EQ(t, back.allowed, 1);
}

KTEST(wq_smp, system_scope_gives_every_processor_one_pool)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_smp_scope", WQ_SYSFS | WQ_UNBOUND, 0);
	KTEST_ASSERT_TRUE(t, wq != nullptr);
	dc_test::sysfs_view v;
	KTEST_ASSERT_TRUE(t, v.ok());
	const char *file = "devices/virtual/workqueue/wq_test_smp_scope/affinity_scope";

	KTEST_EXPECT_EQ(t, v.write(file, "system\n"), 7);
	unsigned int cpu;
	struct worker_pool *pool = wq_cpu_pwq(wq, 0)->pool;
	for_each_possible_cpu(cpu) {
		KTEST_EXPECT_TRUE(t, wq_cpu_pwq(wq, cpu)->pool == pool);
		if (cpu)
			KTEST_EXPECT_TRUE(t, wq_cpu_pwq(wq, cpu) != wq_cpu_pwq(wq, 0));
	}
	KTEST_EXPECT_TRUE(t, cpumask_equal(pool->attrs->__pod_cpumask, wq_unbound_cpumask));

	// Scope "cpu": a pool of its own for each processor.
	KTEST_EXPECT_EQ(t, v.write(file, "cpu\n"), 4);
	for_each_possible_cpu(cpu) {
		struct worker_pool *own = wq_cpu_pwq(wq, cpu)->pool;
		KTEST_EXPECT_TRUE(t, cpumask_equal(own->attrs->__pod_cpumask, cpumask_of(cpu)));
		if (cpu)
			KTEST_EXPECT_TRUE(t, own != wq_cpu_pwq(wq, 0)->pool);
	}
	destroy_workqueue(wq);
}
