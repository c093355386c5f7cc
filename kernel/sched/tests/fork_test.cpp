// The scheduler's fork hook on child records copied from a made-up parent: reset on fork,
// the deadline refusal, the unboosted priority and the fresh fair state.
#include "testing/ktest/ktest.h"
#include "kernel/sched/fair.h"
#include "kernel/sched/fork.h"
#include <orvex/errno.h>
#include <orvex/slab.h>

KTEST_SUITE(sched_fork, KTEST_LATE);

KTEST(sched_fork, fork_hook_table)
{
	static const struct {
		unsigned int policy;
		int static_prio, normal_prio, prio; // the parent's
		unsigned int rt_priority;
		bool reset;
		int ret;
		unsigned int child_policy;
		int child_static, child_prio;
		const struct sched_class *cls;
	} rows[] = {
	    // Reset on fork: an RT child becomes policy 0 at nice 0.
	    {SCHED_FIFO, 120, 49, 49, 50, true, 0, SCHED_NORMAL, 120, 120, &fair_sched_class},
	    // Without the flag it stays RT at the parent's priority.
	    {SCHED_FIFO, 120, 49, 49, 50, false, 0, SCHED_FIFO, 120, 49, &rt_sched_class},
	    // Nice -5 is reset to 0, +5 is kept.
	    {SCHED_NORMAL, 115, 115, 115, 0, true, 0, SCHED_NORMAL, 120, 120, &fair_sched_class},
	    {SCHED_NORMAL, 125, 125, 125, 0, true, 0, SCHED_NORMAL, 125, 125, &fair_sched_class},
	    // A deadline parent without the flag: refused.
	    {SCHED_DEADLINE, 120, -1, -1, 0, false, -EAGAIN, SCHED_DEADLINE, 120, -1, nullptr},
	    // With it the child is an ordinary task.
	    {SCHED_DEADLINE, 120, -1, -1, 0, true, 0, SCHED_NORMAL, 120, 120, &fair_sched_class},
	    // A boosted parent passes its unboosted priority.
	    {SCHED_NORMAL, 120, 120, 10, 0, false, 0, SCHED_NORMAL, 120, 120, &fair_sched_class},
	};
	struct task_struct *p = (struct task_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	for (const auto &r : rows) {
		memset(p, 0, sizeof(*p));
		p->policy = r.policy;
		p->static_prio = r.static_prio;
		p->normal_prio = r.normal_prio;
		p->prio = r.prio;
		p->rt_priority = r.rt_priority;
		p->sched_reset_on_fork = r.reset;
		p->se.sum_exec_runtime = 123;
		p->se.vruntime = 456;
		p->se.custom_slice = 1;
		p->se.slice = 5000000;
		KTEST_EXPECT_EQ(t, sched_fork(0, p), r.ret);
		KTEST_EXPECT_EQ(t, p->policy, r.child_policy);
		KTEST_EXPECT_EQ(t, p->static_prio, r.child_static);
		KTEST_EXPECT_EQ(t, p->prio, r.child_prio);
		KTEST_EXPECT_EQ(t, p->__state, TASK_NEW);
		KTEST_EXPECT_EQ(t, p->se.sum_exec_runtime, 0ULL);
		KTEST_EXPECT_EQ(t, p->se.vruntime, 0ULL);
		KTEST_EXPECT_EQ(t, p->sched_reset_on_fork, 0U);
		if (r.ret)
			continue;
		KTEST_EXPECT_TRUE(t, p->sched_class == r.cls);
		if (r.reset) {
			KTEST_EXPECT_EQ(t, p->se.custom_slice, 0);
			KTEST_EXPECT_EQ(t, p->se.slice, (u64)sysctl_sched_base_slice);
			KTEST_EXPECT_EQ(t, p->se.load.weight,
					scale_load((unsigned long)sched_prio_to_weight[r.child_static - 100]));
		}
		if (r.cls == &fair_sched_class)
			KTEST_EXPECT_EQ(t, p->se.avg.load_avg, weight_down(p->se.load.weight));
	}
	kfree(p);
}
