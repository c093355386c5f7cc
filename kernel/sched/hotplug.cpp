// The scheduler's part of processors coming and going: a processor's run queue takes
// ordinary tasks once it is active; one going down is made inactive, pushes away every task
// that may run elsewhere as it comes to run (the push callback), waits until only its
// hot-plug thread is left, and at its death checks that it is empty.
#include "kernel/sched/affinity.h"
#include "kernel/sched/balance_trigger.h"
#include "kernel/sched/loadavg.h"
#include "kernel/sched/sched.h"
#include "kernel/sched/topology.h"
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/kthread.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/rcuwait.h>
#include <orvex/sched/task.h>
#include <orvex/stop_machine.h>

extern "C" {
void synchronize_rcu(void);
void sched_clock_tick(void);
extern bool sched_smp_initialized;
void set_rq_online(struct rq *rq);
void set_rq_offline(struct rq *rq);
void cpuset_update_active_cpus(void);
}

namespace {

DEFINE_PER_CPU(struct cpu_stop_work, push_work);

// Processor cores whose two threads are both online.
constinit int sched_smt_present;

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

// In the stopper of a processor going down: the task it preempted leaves for a processor
// that can take it (its mask widened when none of its own can).
__no_lock_analysis int __balance_push_cpu_stop(void *arg)
{
	struct task_struct *p = (struct task_struct *)arg;
	struct rq *rq = this_rq();
	struct rq_flags rf;

	raw_spin_lock_irq(&p->pi_lock);
	rq_lock(rq, &rf);
	update_rq_clock(rq);
	if (task_rq(p) == rq && task_on_rq_queued(p)) {
		int cpu = select_fallback_rq(cpu_of(rq), p);
		if (is_cpu_allowed(p, cpu))
			rq = move_queued_task(rq, &rf, p, cpu);
	}
	rq_unlock(rq, &rf);
	raw_spin_unlock_irq(&p->pi_lock);
	put_task_struct(p);
	return 0;
}

void sched_smt_present_inc(unsigned int cpu)
{
	if (cpumask_weight(cpu_smt_mask((int)cpu)) == 2)
		__atomic_add_fetch(&sched_smt_present, 1, __ATOMIC_RELAXED);
}

void sched_smt_present_dec(unsigned int cpu)
{
	if (cpumask_weight(cpu_smt_mask((int)cpu)) == 2)
		__atomic_sub_fetch(&sched_smt_present, 1, __ATOMIC_RELAXED);
}

} // namespace

extern "C" {

// Runs whenever a switch on a processor going down is about to drop the queue lock: the
// processor keeps only per-CPU kernel threads and pinned tasks; any other task that comes to
// run is handed to the stopper, which moves it away. Once nothing is left to run, the
// waiting hot-plug thread is woken.
__no_lock_analysis void balance_push(struct rq *rq)
{
	struct task_struct *push_task = rq->curr;

	// Consumed by running: it stays installed until the processor is active again.
	rq->balance_callback = &balance_push_callback;
	if (!cpu_dying((unsigned int)cpu_of(rq)) || rq != this_rq())
		return;
	if (push_task == rq->idle || kthread_is_per_cpu(push_task) || push_task->migration_disabled) {
		if (!rq->nr_running && !rq->nr_pinned && READ_ONCE(rq->hotplug_wait.task)) {
			raw_spin_rq_unlock(rq);
			rcuwait_wake_up(&rq->hotplug_wait);
			raw_spin_rq_lock(rq);
		}
		return;
	}
	get_task_struct(push_task);
	raw_spin_rq_unlock(rq);
	stop_one_cpu_nowait((unsigned int)cpu_of(rq), __balance_push_cpu_stop, push_task,
			    this_cpu_ptr(&push_work));
	raw_spin_rq_lock(rq);
}

void balance_push_set(int cpu, bool on)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	rq_lock_irqsave(rq, &rf);
	if (on) {
		WARN_ON_ONCE(rq->balance_callback);
		rq->balance_callback = &balance_push_callback;
	} else if (rq->balance_callback == &balance_push_callback) {
		rq->balance_callback = nullptr;
	}
	rq_unlock_irqrestore(rq, &rf);
}

// On the starting processor, interrupts off: its clock starts from now, not from zero, and
// its load-average fold from the global stamp.
int sched_cpu_starting(unsigned int cpu)
{
	sched_clock_tick();
	cpu_rq((int)cpu)->calc_load_update = calc_load_update;
	update_max_interval();
	return 0;
}

// The processor takes ordinary tasks from now on and joins its root domain.
__no_lock_analysis int sched_cpu_activate(unsigned int cpu)
{
	struct rq *rq = cpu_rq((int)cpu);
	struct rq_flags rf;

	balance_push_set((int)cpu, false);
	sched_smt_present_inc(cpu);
	cpumask_set_cpu(cpu, &__cpu_active_mask);
	// Control-group cpusets are off: the domains are rebuilt over the active processors.
	if (sched_smp_initialized)
		cpuset_update_active_cpus();
	rq_lock_irqsave(rq, &rf);
	if (rq->rd) {
		BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
		set_rq_online(rq);
	}
	rq_unlock_irqrestore(rq, &rf);
	return 0;
}

// No new task is placed on the processor; from here on it pushes away every task that may
// run elsewhere. Wake-ups that chose it before have finished once a grace period passed.
__no_lock_analysis int sched_cpu_deactivate(unsigned int cpu)
{
	struct rq *rq = cpu_rq((int)cpu);
	struct rq_flags rf;

	// A leaving processor is no longer a tickless idle one that others balance for.
	if ((int)cpu == smp_processor_id())
		nohz_balance_exit_idle(rq);
	cpumask_clear_cpu(cpu, &__cpu_active_mask);
	balance_push_set((int)cpu, true);
	synchronize_rcu();
	rq_lock_irqsave(rq, &rf);
	if (rq->rd) {
		BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
		set_rq_offline(rq);
	}
	rq_unlock_irqrestore(rq, &rf);
	sched_smt_present_dec(cpu);
	if (!sched_smp_initialized)
		return 0;
	// No deadline bandwidth is admitted (the deadline class is not built): nothing can
	// overflow the processors that stay.
	cpuset_update_active_cpus();
	return 0;
}

// In the hot-plug thread of the processor going down: sleeps until it is the only task left
// here and no pinned task remains; the push callback wakes it.
int sched_cpu_wait_empty(unsigned int)
{
	struct rq *rq = this_rq();
	struct task_struct *self = get_current();

	__atomic_store_n(&rq->hotplug_wait.task, self, __ATOMIC_RELEASE);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(rq->nr_running) == 1 && !READ_ONCE(rq->nr_pinned))
			break;
		schedule();
	}
	finish_rcuwait(&rq->hotplug_wait);
	return 0;
}

// On the dying processor, interrupts off, every other processor held by stop-machine. The
// queue holds only the stopper now; anything else is reported, and still moved to a
// surviving processor rather than stranded on a dead one.
__no_lock_analysis int sched_cpu_dying(unsigned int cpu)
{
	struct rq *rq = cpu_rq((int)cpu);
	unsigned long flags;

	local_irq_save(flags);
	raw_spin_rq_lock(rq);
	if (rq->nr_running != 1 || rq->nr_pinned) {
		WARN(true, "Dying CPU not properly vacated!");
		printk("%sCPU%d enqueued tasks (%u total):\n", KERN_WARNING, (int)cpu,
		       rq->nr_running);
		struct task_struct *p;
		list_for_each_entry(p, &rq->cfs_tasks, se.group_node)
			printk("%s\tpid: %d, name: %s\n", KERN_WARNING, p->pid, p->comm);
		for (int prio = 0; prio < MAX_RT_PRIO; prio++) {
			struct sched_rt_entity *rt;
			list_for_each_entry(rt, rq->rt.active.queue + prio, run_list) {
				p = container_of(rt, struct task_struct, rt);
				if (p != rq->curr)
					printk("%s\tpid: %d, name: %s\n", KERN_WARNING,
					       p->pid, p->comm);
			}
		}
	}
	update_rq_clock(rq);
	for (;;) {
		struct task_struct *p = pick_migrate_task(rq);
		if (!p || p == rq->curr)
			break;
		raw_spin_lock(&p->pi_lock);
		move_queued_task_off(rq, p, migrate_destination(p, cpu));
		raw_spin_unlock(&p->pi_lock);
	}
	raw_spin_rq_unlock(rq);
	atomic_long_add(calc_load_fold_active(rq, 1), &calc_load_tasks);
	local_irq_restore(flags);
	update_max_interval();
	return 0;
}

} // extern "C"
