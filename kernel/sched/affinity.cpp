// Task placement and affinity: which processors a task may run on, the processor a waking
// task goes to, the change of a task's mask with the move it may need (through the stopper
// of the processor the task runs on), and the pinning of the current task.
#include "kernel/sched/affinity.h"
#include "kernel/sched/pelt.h"
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kthread.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched/isolation.h>
#include <orvex/slab.h>
#include <orvex/stop_machine.h>

extern "C" {

struct migration_arg {
	struct task_struct *task;
	int dest_cpu;
};

} // extern "C"

namespace {

inline bool cpu_dying_now(unsigned int cpu) { return !cpu_active(cpu) && cpu_online(cpu); }

} // namespace

extern "C" {

bool is_cpu_allowed(struct task_struct *p, int cpu)
{
	unsigned int c = (unsigned int)cpu;
	if (!cpumask_test_cpu(c, p->cpus_ptr))
		return false;
	if (p->migration_disabled)
		return cpu_online(c);
	if (!(p->flags & PF_KTHREAD))
		return cpu_active(c);
	if (kthread_is_per_cpu(p))
		return cpu_online(c);
	if (cpu_dying_now(c))
		return false;
	return cpu_online(c);
}

void set_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
	unsigned int state = READ_ONCE(p->__state);
	WARN_ON_ONCE(state != TASK_RUNNING && state != TASK_WAKING && !p->on_rq);
	WARN_ON_ONCE(!cpu_online(new_cpu));
	WARN_ON_ONCE(p->migration_disabled);
	if (task_cpu(p) != new_cpu) {
		struct sched_entity *se = &p->se;
		if (p->sched_class->migrate_task_rq) {
			p->sched_class->migrate_task_rq(p, (int)new_cpu);
		} else if (se->cfs_rq && se->avg.last_update_time) {
			// The load leaves with the task (taken off the old queue's average at its
			// next update) and is attached afresh where it is enqueued next.
			remove_entity_load_avg(se);
			se->avg.last_update_time = 0;
		}
		se->cfs_rq = &cpu_rq((int)new_cpu)->cfs;
		se->nr_migrations++;
	}
	__set_task_cpu(p, new_cpu);
	p->wake_cpu = (int)new_cpu;
}

__no_lock_analysis void __do_set_cpus_allowed(struct task_struct *p, struct affinity_context *ctx)
{
	struct rq *rq = task_rq(p);
	bool queued = task_on_rq_queued(p), running = task_current(rq, p);

	if (queued)
		dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
	if (running)
		p->sched_class->put_prev_task(rq, p, nullptr);
	if (p->sched_class->set_cpus_allowed)
		p->sched_class->set_cpus_allowed(p, ctx);
	else
		set_cpus_allowed_common(p, ctx);
	if (queued)
		enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
	if (running)
		p->sched_class->set_next_task(rq, p, true);
}

// With rq locked and p queued on it: moves p to new_cpu; returns the new queue, locked.
__no_lock_analysis struct rq *move_queued_task(struct rq *rq, struct rq_flags *rf,
					       struct task_struct *p, int new_cpu)
{
	deactivate_task(rq, p, DEQUEUE_NOCLOCK);
	set_task_cpu(p, (unsigned int)new_cpu);
	rq_unlock(rq, rf);
	rq = cpu_rq(new_cpu);
	rq_lock(rq, rf);
	WARN_ON_ONCE(task_cpu(p) != (unsigned int)new_cpu);
	update_rq_clock(rq);
	activate_task(rq, p, 0);
	wakeup_preempt(rq, p, 0);
	return rq;
}

// On the processor the task runs on, in its stopper: moves the task to an allowed processor
// if it is still on this one and may leave.
__no_lock_analysis int migration_cpu_stop(void *data)
{
	struct migration_arg *arg = (struct migration_arg *)data;
	struct task_struct *p = arg->task;
	struct rq *rq = this_rq();
	struct rq_flags rf;

	local_irq_save(rf.flags);
	flush_smp_call_function_queue();
	raw_spin_lock(&p->pi_lock);
	rq_lock(rq, &rf);
	if (task_rq(p) == rq && !p->migration_disabled &&
	    !cpumask_test_cpu(task_cpu(p), &p->cpus_mask)) {
		int dest = arg->dest_cpu;
		if (!cpumask_test_cpu((unsigned int)dest, &p->cpus_mask))
			dest = (int)cpumask_any_and(&p->cpus_mask, cpu_active_mask);
		if (dest < (int)nr_cpu_ids) {
			if (task_on_rq_queued(p)) {
				update_rq_clock(rq);
				if (is_cpu_allowed(p, dest))
					rq = move_queued_task(rq, &rf, p, dest);
			} else {
				p->wake_cpu = dest;
			}
		}
	}
	rq_unlock(rq, &rf);
	raw_spin_unlock(&p->pi_lock);
	local_irq_restore(rf.flags);
	return 0;
}

// The stopper's push of a running task whose class found a better queue for it.
__no_lock_analysis int push_cpu_stop(void *arg)
{
	struct task_struct *p = (struct task_struct *)arg;
	struct rq *lowest_rq = nullptr, *rq = this_rq();

	raw_spin_lock_irq(&p->pi_lock);
	raw_spin_rq_lock(rq);
	if (task_rq(p) != rq)
		goto out_unlock;
	if (p->migration_disabled) {
		p->migration_flags |= 1;
		goto out_unlock;
	}
	p->migration_flags &= ~1;
	if (p->sched_class->find_lock_rq)
		lowest_rq = p->sched_class->find_lock_rq(p, rq);
	if (!lowest_rq)
		goto out_unlock;
	if (task_rq(p) == rq) {
		deactivate_task(rq, p, 0);
		set_task_cpu(p, (unsigned int)lowest_rq->cpu);
		activate_task(lowest_rq, p, 0);
		resched_curr(lowest_rq);
	}
	double_unlock_balance(rq, lowest_rq);
out_unlock:
	rq->push_busy = 0;
	raw_spin_rq_unlock(rq);
	raw_spin_unlock_irq(&p->pi_lock);
	return 0;
}

// Takes both locks' holder's place: releases them. Moves p when its processor left the mask.
__no_lock_analysis static int affine_move_task(struct rq *rq, struct task_struct *p,
					       struct rq_flags *rf, int dest_cpu)
{
	if (cpumask_test_cpu(task_cpu(p), &p->cpus_mask) || p->migration_disabled) {
		// Already where it may be; a pinned task moves at its migrate_enable.
		task_rq_unlock(rq, p, rf);
		return 0;
	}
	if (task_on_cpu(rq, p) || READ_ONCE(p->__state) == TASK_WAKING) {
		// The stopper of its processor preempts it and moves it; with
		// SCA_MIGRATE_ENABLE the caller is p itself.
		struct migration_arg arg = { p, dest_cpu };
		unsigned int cpu = (unsigned int)cpu_of(rq);
		task_rq_unlock(rq, p, rf);
		stop_one_cpu(cpu, migration_cpu_stop, &arg);
		return 0;
	}
	if (task_on_rq_queued(p))
		rq = move_queued_task(rq, rf, p, dest_cpu);
	task_rq_unlock(rq, p, rf);
	return 0;
}

__no_lock_analysis static int __set_cpus_allowed_ptr_locked(struct task_struct *p,
							    struct affinity_context *ctx,
							    struct rq *rq, struct rq_flags *rf)
{
	const struct cpumask *cpu_valid_mask = cpu_active_mask;
	bool kthread = p->flags & PF_KTHREAD;
	int ret = 0;

	update_rq_clock(rq);
	if (kthread || p->migration_disabled)
		cpu_valid_mask = cpu_online_mask;
	if (!kthread && !cpumask_subset(ctx->new_mask, cpu_possible_mask)) {
		ret = -EINVAL;
		goto out;
	}
	if ((ctx->flags & 0x01) && (p->flags & PF_NO_SETAFFINITY)) {
		ret = -EINVAL;
		goto out;
	}
	if (!(ctx->flags & SCA_MIGRATE_ENABLE)) {
		if (cpumask_equal(&p->cpus_mask, ctx->new_mask)) {
			if (ctx->flags & SCA_USER) {
				struct cpumask *old = p->user_cpus_ptr;
				p->user_cpus_ptr = ctx->user_mask;
				ctx->user_mask = old;
			}
			goto out;
		}
		if (WARN_ON_ONCE(p == get_current() && p->migration_disabled &&
				 !cpumask_test_cpu(task_cpu(p), ctx->new_mask))) {
			ret = -EBUSY;
			goto out;
		}
	}
	{
		unsigned int dest_cpu = cpumask_any_and_distribute(cpu_valid_mask, ctx->new_mask);
		if (dest_cpu >= nr_cpu_ids) {
			ret = -EINVAL;
			goto out;
		}
		__do_set_cpus_allowed(p, ctx);
		return affine_move_task(rq, p, rf, (int)dest_cpu);
	}
out:
	task_rq_unlock(rq, p, rf);
	return ret;
}

__no_lock_analysis int __set_cpus_allowed_ptr(struct task_struct *p, struct affinity_context *ctx)
{
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);

	if (p->user_cpus_ptr && !(ctx->flags & (SCA_USER | SCA_MIGRATE_ENABLE | SCA_MIGRATE_DISABLE)) &&
	    cpumask_and(&rq->scratch_mask, ctx->new_mask, p->user_cpus_ptr))
		ctx->new_mask = &rq->scratch_mask;
	return __set_cpus_allowed_ptr_locked(p, ctx, rq, &rf);
}

int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
	struct affinity_context ac = { new_mask, nullptr, 0 };
	return __set_cpus_allowed_ptr(p, &ac);
}

void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
	struct affinity_context ac = { new_mask, nullptr, SCA_USER };
	__do_set_cpus_allowed(p, &ac);
	// Readers of the user mask hold p's pi_lock, as the caller does.
	kfree(ac.user_mask);
}

int select_fallback_rq(int cpu, struct task_struct *p)
{
	unsigned int dest;
	for_each_cpu(dest, cpu_online_mask)
		if (is_cpu_allowed(p, (int)dest))
			return (int)dest;
	for_each_cpu(dest, p->cpus_ptr)
		if (is_cpu_allowed(p, (int)dest))
			return (int)dest;
	// No cpuset to widen the mask: every possible processor.
	do_set_cpus_allowed(p, cpu_possible_mask);
	for_each_cpu(dest, p->cpus_ptr)
		if (is_cpu_allowed(p, (int)dest))
			goto found;
	BUG();
found:
	if (p->mm)
		printk_deferred("process %d (%s) no longer affine to cpu%d\n", p->pid, p->comm, cpu);
	return (int)dest;
}

int select_task_rq(struct task_struct *p, int cpu, int *wake_flags)
{
	if (p->nr_cpus_allowed > 1 && !p->migration_disabled) {
		cpu = p->sched_class->select_task_rq(p, cpu, *wake_flags);
		*wake_flags |= WF_RQ_SELECTED;
	} else {
		cpu = (int)cpumask_any(p->cpus_ptr);
	}
	if (!is_cpu_allowed(p, cpu))
		cpu = select_fallback_rq((int)task_cpu(p), p);
	return cpu;
}

void migrate_disable(void)
{
	struct task_struct *p = get_current();
	if (p->migration_disabled) {
		p->migration_disabled++;
		return;
	}
	preempt_disable();
	this_rq()->nr_pinned++;
	p->migration_disabled = 1;
	preempt_enable();
}

void migrate_enable(void)
{
	struct task_struct *p = get_current();
	if (WARN_ON_ONCE(!p->migration_disabled))
		return;
	if (p->migration_disabled > 1) {
		p->migration_disabled--;
		return;
	}
	preempt_disable();
	struct affinity_context ac = { &p->cpus_mask, nullptr, SCA_MIGRATE_ENABLE };
	p->migration_disabled = 0;
	this_rq()->nr_pinned--;
	preempt_enable();
	// A mask change while pinned may have left this processor out: move now.
	if (p->cpus_ptr != &p->cpus_mask || !cpumask_test_cpu(task_cpu(p), &p->cpus_mask))
		__set_cpus_allowed_ptr(p, &ac);
}

void sched_exec(void)
{
	struct task_struct *p = get_current();
	unsigned long flags;
	int dest_cpu;

	raw_spin_lock_irqsave(&p->pi_lock, flags);
	dest_cpu = p->sched_class->select_task_rq(p, (int)task_cpu(p), WF_EXEC);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	if (dest_cpu == smp_processor_id() || !cpu_active((unsigned int)dest_cpu))
		return;
	struct migration_arg arg = { p, dest_cpu };
	stop_one_cpu(task_cpu(p), migration_cpu_stop, &arg);
}

int task_can_attach(struct task_struct *p) { return (p->flags & PF_NO_SETAFFINITY) ? -EINVAL : 0; }

// Until the scheduler can balance it, process 1 stays on the boot processor and user space
// may not move it.
void set_task_boot_affinity(struct task_struct *p)
{
	p->flags |= PF_NO_SETAFFINITY;
	set_cpus_allowed_ptr(p, cpumask_of((unsigned int)smp_processor_id()));
}

} // extern "C"
