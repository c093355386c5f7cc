// A run queue and a root domain of the test's own, with task records that never run: the
// real-time queue's operations act on them exactly as on a processor's queue.
#pragma once
#include "kernel/sched/sched.h"
#include <orvex/slab.h>
#include <orvex/string.h>
#include "kernel/sched/policy.h"

// Prepares a hand-made task (task_fixture.h) to be queued on this processor: asleep, pinned
// here, then given policy FIFO at priority 50.
static inline void make_fifo_partner(struct task_struct *p)
{
	INIT_LIST_HEAD(&p->rt.run_list);
	plist_node_init(&p->pushable_tasks, MAX_PRIO);
	p->sched_class = &fair_sched_class;
	p->policy = SCHED_NORMAL;
	p->nr_cpus_allowed = 1;
	cpumask_set_cpu((unsigned int)smp_processor_id(), &p->cpus_mask);
	__set_task_cpu(p, (unsigned int)smp_processor_id());
	p->wake_cpu = smp_processor_id();
	p->__state = TASK_INTERRUPTIBLE;
	sched_set_fifo(p);
}

// Internal to each test file: the atomic bit operations leave lock-prefix records that must
// not point into a shared inline copy the linker may drop.
namespace {

struct rt_fixture {
	struct rq rq;
	struct root_domain rd;
	struct task_struct *t[8];
	struct task_struct *dummy; // the queue's running task while no test task runs
	bool have_cpupri;

	bool setup(bool online)
	{
		memset(&rq, 0, sizeof(rq));
		memset(&rd, 0, sizeof(rd));
		for (auto &p : t)
			p = nullptr;
		have_cpupri = false;
		init_rt_rq(&rq.rt);
		init_cfs_rq(&rq.cfs);
		rq.cfs.rq = &rq;
		INIT_LIST_HEAD(&rq.cfs_tasks);
		rq.cpu = smp_processor_id();
		rq.clock = rq.clock_task = rq.clock_pelt = 1000000000;
		rq.clock_update_flags = RQCF_UPDATED;
		rq.online = online;
		rq.rd = &rd;
		rd.rto_cpu = -1;
		raw_spin_lock_init(&rd.rto_lock);
		if (cpupri_init(&rd.cpupri))
			return false;
		have_cpupri = true;
		dummy = (struct task_struct *)kzalloc(sizeof(*dummy), GFP_KERNEL);
		if (!dummy)
			return false;
		dummy->sched_class = &idle_sched_class;
		dummy->prio = MAX_PRIO;
		dummy->nr_cpus_allowed = 1;
		rq.curr = dummy;
		for (auto &p : t) {
			p = (struct task_struct *)kzalloc(sizeof(*p), GFP_KERNEL);
			if (!p)
				return false;
			make_rt(p, SCHED_FIFO, 50);
			INIT_LIST_HEAD(&p->rt.run_list);
			plist_node_init(&p->pushable_tasks, MAX_PRIO);
			p->cpus_ptr = &p->cpus_mask;
			cpumask_set_cpu((unsigned int)rq.cpu, &p->cpus_mask);
			p->nr_cpus_allowed = 1;
			__set_task_cpu(p, (unsigned int)rq.cpu);
			p->rt.time_slice = (unsigned int)sched_rr_timeslice;
		}
		return true;
	}
	void teardown()
	{
		clear_tsk_thread_flag(dummy, TIF_NEED_RESCHED);
		for (auto &p : t)
			kfree(p);
		kfree(dummy);
		if (have_cpupri)
			cpupri_cleanup(&rd.cpupri);
	}
	static void make_rt(struct task_struct *p, unsigned int policy, unsigned int rt_prio)
	{
		p->policy = policy;
		p->rt_priority = rt_prio;
		p->prio = p->normal_prio = MAX_RT_PRIO - 1 - (int)rt_prio;
		p->static_prio = DEFAULT_PRIO;
		p->sched_class = &rt_sched_class;
	}
	void enqueue(struct task_struct *p, int flags)
	{
		enqueue_task_rt(&rq, p, flags);
		p->on_rq = TASK_ON_RQ_QUEUED;
	}
	void dequeue(struct task_struct *p, int flags)
	{
		dequeue_task_rt(&rq, p, flags);
		p->on_rq = 0;
	}
	// Makes p the running task, as the core's put-prev/set-next pair does.
	void run(struct task_struct *p)
	{
		if (rq.curr->sched_class == &rt_sched_class)
			put_prev_task_rt(&rq, rq.curr, p);
		set_next_task_rt(&rq, p, true);
		rq.curr = p;
		rq.balance_callback = nullptr; // nothing runs the queued pushes here
	}
	bool resched_pending() { return test_tsk_thread_flag(rq.curr, TIF_NEED_RESCHED); }
	void clear_resched() { clear_tsk_thread_flag(rq.curr, TIF_NEED_RESCHED); }
};

} // namespace
