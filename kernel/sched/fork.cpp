// The scheduler's part of process creation: the new task's scheduling state while it is
// built, closing or abandoning the fork, and its first wake-up.
#include "kernel/sched/fair.h"
#include "kernel/sched/fork.h"
#include "kernel/sched/pelt.h"
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/string.h>

extern "C" {

static void __sched_fork(struct task_struct *p)
{
	p->on_rq = 0;
	// The remote wake list tells a task's entry from a call record by this type.
	p->wake_entry.llist.next = nullptr;
	p->wake_entry.u_flags = CSD_TYPE_TTWU;
	p->migration_pending = nullptr;
	p->se.on_rq = 0;
	p->se.exec_start = 0;
	p->se.sum_exec_runtime = 0;
	p->se.prev_sum_exec_runtime = 0;
	p->se.nr_migrations = 0;
	p->se.vruntime = 0;
	p->se.vlag = 0;
	INIT_LIST_HEAD(&p->se.group_node);
	RB_CLEAR_NODE(&p->se.run_node);
	WARN_ONCE(p->se.sched_delayed, "p->se.sched_delayed");
	p->se.cfs_rq = nullptr;
	memset(&p->stats, 0, sizeof(p->stats));
	INIT_LIST_HEAD(&p->rt.run_list);
	p->rt.timeout = 0;
	p->rt.time_slice = (unsigned int)sched_rr_timeslice;
	p->rt.on_rq = 0;
	p->rt.on_list = 0;
	plist_node_init(&p->pushable_tasks, MAX_PRIO);
	p->pi_top_task = nullptr; // the parent's lock donors are not the child's
}

int sched_fork(unsigned long, struct task_struct *p)
{
	__sched_fork(p);
	p->__state = TASK_NEW;
	// The child's record is a copy of the parent's: a priority boost is not inherited.
	p->prio = p->normal_prio;
	if (p->sched_reset_on_fork) {
		if (p->policy == SCHED_DEADLINE || p->policy == SCHED_FIFO || p->policy == SCHED_RR) {
			p->policy = SCHED_NORMAL;
			p->static_prio = DEFAULT_PRIO;
			p->rt_priority = 0;
		} else if (p->static_prio < DEFAULT_PRIO) {
			p->static_prio = DEFAULT_PRIO;
		}
		p->prio = p->normal_prio = p->static_prio;
		set_load_weight(p, false);
		p->se.custom_slice = 0;
		p->se.slice = sysctl_sched_base_slice;
		p->sched_reset_on_fork = 0;
	}
	if (p->prio < 0)
		return -EAGAIN; // a deadline task cannot fork without resetting
	p->sched_class = p->prio < MAX_RT_PRIO ? &rt_sched_class : &fair_sched_class;
	init_entity_runnable_average(&p->se);
	memset(&p->sched_info, 0, sizeof(p->sched_info));
	p->on_cpu = 0;
	return 0;
}

void sched_post_fork(struct task_struct *) {}
void sched_cancel_fork(struct task_struct *) {}

// Places p on this processor's queue of the only task group until the cpu controller.
static void __set_task_rq_here(struct task_struct *p, unsigned int cpu)
{
	p->se.cfs_rq = &cpu_rq(cpu)->cfs;
	p->se.parent = nullptr;
	p->se.depth = 0;
	__set_task_cpu(p, cpu);
	p->wake_cpu = (int)cpu;
}

int sched_cgroup_fork(struct task_struct *p, struct kernel_clone_args *)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&p->pi_lock, flags);
	__set_task_rq_here(p, (unsigned int)smp_processor_id());
	if (p->sched_class->task_fork)
		p->sched_class->task_fork(p);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return 0;
}

__no_lock_analysis void wake_up_new_task(struct task_struct *p)
{
	struct rq_flags rf;
	struct rq *rq;
	int wake_flags = WF_FORK;

	raw_spin_lock_irqsave(&p->pi_lock, rf.flags);
	WRITE_ONCE(p->__state, TASK_RUNNING);
	int cpu = (int)task_cpu(p);
	if (p->nr_cpus_allowed > 1 && !p->migration_disabled) {
		cpu = select_task_rq(p, cpu, &wake_flags);
		wake_flags |= WF_RQ_SELECTED;
	} else {
		cpu = (int)cpumask_first(p->cpus_ptr);
	}
	__set_task_rq_here(p, (unsigned int)cpu);
	rq = __task_rq_lock(p, &rf);
	update_rq_clock(rq);
	post_init_entity_util_avg(p);
	activate_task(rq, p, ENQUEUE_NOCLOCK | ENQUEUE_INITIAL);
	wakeup_preempt(rq, p, wake_flags);
	if (p->sched_class->task_woken) {
		rq_unpin_lock(rq, &rf);
		p->sched_class->task_woken(rq, p);
		rq_repin_lock(rq, &rf);
	}
	task_rq_unlock(rq, p, &rf);
}

} // extern "C"
