// The scheduler's part of processors coming and going: a processor's run queue takes
// ordinary tasks once it is active, and the tasks still queued on a dying processor move to
// a surviving one.
#include "kernel/sched/balance_trigger.h"
#include "kernel/sched/sched.h"
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/panic.h>
#include <orvex/rcupdate.h>

extern "C" {
void synchronize_rcu(void);
void sched_clock_tick(void);
}

namespace {

// A queued task of a dying run queue, other than the one running (its stopper): the
// highest class first.
struct task_struct *pick_migrate_task(struct rq *rq)
{
	struct task_struct *p;
	list_for_each_entry(p, &rq->cfs_tasks, se.group_node)
		return p;
	for (int prio = 0; prio < MAX_RT_PRIO; prio++) {
		struct list_head *queue = rq->rt.active.queue + prio;
		if (list_empty(queue))
			continue;
		return container_of(list_first_entry(queue, struct sched_rt_entity, run_list),
				    struct task_struct, rt);
	}
	return nullptr;
}

// Moves p from rq (locked) to dest; returns with rq locked again.
__no_lock_analysis void move_queued_task_off(struct rq *rq, struct task_struct *p, unsigned int dest)
{
	struct rq *dest_rq = cpu_rq((int)dest);
	int flags = DEQUEUE_NOCLOCK;
	bool delayed = p->se.sched_delayed;

	if (delayed)
		flags |= DEQUEUE_SLEEP | DEQUEUE_DELAYED;
	deactivate_task(rq, p, flags);
	if (delayed) {
		// A task that was only waiting to leave the queue is asleep: it leaves now and
		// is placed anew when woken.
		return;
	}
	set_task_cpu(p, dest);
	raw_spin_rq_unlock(rq);

	raw_spin_rq_lock(dest_rq);
	update_rq_clock(dest_rq);
	activate_task(dest_rq, p, ENQUEUE_NOCLOCK);
	wakeup_preempt(dest_rq, p, 0);
	raw_spin_rq_unlock(dest_rq);

	raw_spin_rq_lock(rq);
}

unsigned int migrate_destination(struct task_struct *p, unsigned int dead_cpu)
{
	unsigned int cpu;
	for_each_cpu(cpu, p->cpus_ptr) {
		if (cpu != dead_cpu && cpu_active(cpu))
			return cpu;
	}
	// No allowed processor is left: the task may run anywhere.
	for_each_cpu(cpu, cpu_active_mask) {
		if (cpu != dead_cpu)
			break;
	}
	cpumask_copy(&p->cpus_mask, cpu_possible_mask);
	p->nr_cpus_allowed = (int)cpumask_weight(cpu_possible_mask);
	return cpu;
}

} // namespace

extern "C" {

// On the starting processor, interrupts off: its clock starts from now, not from zero.
int sched_cpu_starting(unsigned int)
{
	sched_clock_tick();
	update_max_interval();
	return 0;
}

// The processor takes ordinary tasks from now on.
int sched_cpu_activate(unsigned int cpu)
{
	struct rq *rq = cpu_rq((int)cpu);
	struct rq_flags rf;

	cpumask_set_cpu(cpu, &__cpu_active_mask);
	rq_lock_irqsave(rq, &rf);
	if (rq->balance_callback == &balance_push_callback)
		rq->balance_callback = nullptr;
	rq_unlock_irqrestore(rq, &rf);
	return 0;
}

// No new task is placed on the processor; wake-ups that chose it before have finished once
// a grace period has passed.
int sched_cpu_deactivate(unsigned int cpu)
{
	struct rq *rq = cpu_rq((int)cpu);
	struct rq_flags rf;

	// A leaving processor is no longer a tickless idle one that others balance for.
	if ((int)cpu == smp_processor_id())
		nohz_balance_exit_idle(rq);
	rq_lock_irqsave(rq, &rf);
	rq->balance_callback = &balance_push_callback;
	rq_unlock_irqrestore(rq, &rf);
	cpumask_clear_cpu(cpu, &__cpu_active_mask);
	synchronize_rcu();
	return 0;
}

int sched_cpu_wait_empty(unsigned int) { return 0; }

// On the dying processor, interrupts off, every other processor held by stop-machine: the
// tasks still queued here move to a surviving processor.
__no_lock_analysis int sched_cpu_dying(unsigned int cpu)
{
	struct rq *rq = cpu_rq((int)cpu);
	unsigned long flags;

	local_irq_save(flags);
	raw_spin_rq_lock(rq);
	update_rq_clock(rq);
	for (;;) {
		struct task_struct *p = pick_migrate_task(rq);
		if (!p)
			break;
		if (p == rq->curr) {
			// Only the stopper runs here; a fair or real-time current task cannot be.
			WARN_ON_ONCE(1);
			break;
		}
		raw_spin_lock(&p->pi_lock);
		move_queued_task_off(rq, p, migrate_destination(p, cpu));
		raw_spin_unlock(&p->pi_lock);
	}
	raw_spin_rq_unlock(rq);
	local_irq_restore(flags);
	update_max_interval();
	return 0;
}

} // extern "C"
