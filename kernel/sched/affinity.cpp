// Task placement and affinity: which processors a task may run on, the processor a waking
// task goes to, the change of a task's mask with the move it may need (through the stopper
// of the processor the task runs on), and the pinning of the current task.
#include "kernel/sched/affinity.h"
#include "kernel/sched/balance_trigger.h"
#include "kernel/sched/loadavg.h"
#include "kernel/sched/pelt.h"
#include "kernel/sched/policy.h"
#include <orvex/bug.h>
#include <orvex/init.h>
#include <orvex/errno.h>
#include <orvex/cpuhotplug.h>
#include <orvex/kthread.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched/isolation.h>
#include <orvex/slab.h>
#include <orvex/stop_machine.h>
#include <orvex/sched/task.h>
#include <orvex/wait_bit.h>


namespace {

constexpr unsigned short MDF_PUSH = 0x01; // push the preemptor away at migrate_enable

inline bool is_migration_disabled(const struct task_struct *p) { return p->migration_disabled; }

// Sleeps until *refs reads 0; the last user wakes it through the variable's wait queue.
void wait_refs_drained(atomic_t *refs)
{
	struct wait_bit_queue_entry wbq;
	struct wait_queue_head *wq = __var_waitqueue(refs);

	init_wait_var_entry(&wbq, refs, 0);
	for (;;) {
		prepare_to_wait_event(wq, &wbq.wq_entry, TASK_UNINTERRUPTIBLE);
		if (!atomic_read(refs))
			break;
		schedule();
	}
	finish_wait(wq, &wbq.wq_entry);
}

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
	if (cpu_dying(c))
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

	// The pinning at a switch runs on the task's own processor while it is still on it.
	if (ctx->flags & SCA_MIGRATE_DISABLE)
		WARN_ON_ONCE(!p->on_cpu);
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

// A task in a migrate_disable section that is switched out may run only here until it
// re-enables migration: its mask in force becomes this processor alone.
void migrate_disable_switch(struct rq *rq, struct task_struct *p)
{
	if (likely(!p->migration_disabled))
		return;
	if (p->cpus_ptr != &p->cpus_mask)
		return;
	struct affinity_context ac = { cpumask_of((unsigned int)cpu_of(rq)), nullptr,
				       SCA_MIGRATE_DISABLE };
	__do_set_cpus_allowed(p, &ac);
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

// Moves p (queued on rq, locked) to dest_cpu, or to another processor of its mask when
// dest_cpu can no longer take it.
__no_lock_analysis static struct rq *__migrate_task(struct rq *rq, struct rq_flags *rf,
						    struct task_struct *p, int dest_cpu)
{
	if (!is_cpu_allowed(p, dest_cpu)) {
		unsigned int cpu;
		dest_cpu = -1;
		for_each_cpu(cpu, &p->cpus_mask) {
			if (is_cpu_allowed(p, (int)cpu)) {
				dest_cpu = (int)cpu;
				break;
			}
		}
		if (dest_cpu < 0)
			return rq;
	}
	return move_queued_task(rq, rf, p, dest_cpu);
}

// On the processor the task runs on, in its stopper: moves the task to an allowed processor
// if it is still here and may leave; with a shared request, follows the task to where it
// went meanwhile and completes the request once the task is on an allowed processor.
__no_lock_analysis int migration_cpu_stop(void *data)
{
	struct migration_arg *arg = (struct migration_arg *)data;
	struct set_affinity_pending *pending = arg->pending;
	struct task_struct *p = arg->task;
	struct rq *rq = this_rq();
	bool complete = false;
	struct rq_flags rf;

	local_irq_save(rf.flags);
	// A task half-way through a remote wake-up arrives first.
	flush_smp_call_function_queue();
	raw_spin_lock(&p->pi_lock);
	rq_lock(rq, &rf);

	WARN_ON_ONCE(pending && pending != p->migration_pending);
	if (task_rq(p) == rq) {
		if (is_migration_disabled(p))
			goto out;
		if (pending) {
			p->migration_pending = nullptr;
			complete = true;
			if (cpumask_test_cpu(task_cpu(p), &p->cpus_mask))
				goto out;
		}
		if (task_on_rq_queued(p)) {
			update_rq_clock(rq);
			rq = __migrate_task(rq, &rf, p, arg->dest_cpu);
		} else {
			p->wake_cpu = arg->dest_cpu;
		}
	} else if (pending) {
		// The task moved before this ran: done if it landed in its mask, else the
		// work follows it.
		if (cpumask_test_cpu(task_cpu(p), p->cpus_ptr)) {
			p->migration_pending = nullptr;
			complete = true;
			goto out;
		}
		WARN_ON_ONCE(!pending->stop_pending);
		unsigned int cpu = task_cpu(p);
		preempt_disable();
		rq_unlock(rq, &rf);
		raw_spin_unlock(&p->pi_lock);
		local_irq_restore(rf.flags);
		stop_one_cpu_nowait(cpu, migration_cpu_stop, &pending->arg, &pending->stop_work);
		preempt_enable();
		return 0;
	}
out:
	if (pending)
		pending->stop_pending = 0;
	rq_unlock(rq, &rf);
	raw_spin_unlock(&p->pi_lock);
	local_irq_restore(rf.flags);
	if (complete)
		complete_all(&pending->done);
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
	if (is_migration_disabled(p)) {
		p->migration_flags |= MDF_PUSH;
		goto out_unlock;
	}
	p->migration_flags &= (unsigned short)~MDF_PUSH;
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
	put_task_struct(p);
	return 0;
}

// Entered with p's pi_lock and its queue's lock held; releases both. Moves p when its
// processor left the mask, through a request shared with every concurrent change of p, and
// returns once p is on an allowed processor (at once from migrate_enable, which is p itself).
__no_lock_analysis static int affine_move_task(struct rq *rq, struct task_struct *p,
					       struct rq_flags *rf, int dest_cpu, unsigned int flags)
{
	struct set_affinity_pending my_pending = {}, *pending = nullptr;
	bool stop_pending, complete = false;

	if (cpumask_test_cpu(task_cpu(p), &p->cpus_mask)) {
		struct task_struct *push_task = nullptr;

		if ((flags & SCA_MIGRATE_ENABLE) && (p->migration_flags & MDF_PUSH) && !rq->push_busy) {
			rq->push_busy = 1;
			push_task = get_task_struct(p);
		}
		// A request whose stopper work is not queued is done: the task is where it may be.
		pending = p->migration_pending;
		if (pending && !pending->stop_pending) {
			p->migration_pending = nullptr;
			complete = true;
		}
		preempt_disable();
		task_rq_unlock(rq, p, rf);
		if (push_task)
			stop_one_cpu_nowait((unsigned int)cpu_of(rq), push_cpu_stop, p, &rq->push_work);
		preempt_enable();
		if (complete)
			complete_all(&pending->done);
		return 0;
	}

	if (!(flags & SCA_MIGRATE_ENABLE)) {
		if (!p->migration_pending) {
			atomic_set(&my_pending.refs, 1);
			init_completion(&my_pending.done);
			my_pending.arg = { p, dest_cpu, &my_pending };
			p->migration_pending = &my_pending;
		} else {
			// A change in flight: share it; the latest destination wins.
			pending = p->migration_pending;
			atomic_inc(&pending->refs);
			pending->arg.dest_cpu = dest_cpu;
		}
	}
	pending = p->migration_pending;
	// Only migrate_enable without a concurrent change comes here without a request.
	if (WARN_ON_ONCE(!pending)) {
		task_rq_unlock(rq, p, rf);
		return -EINVAL;
	}

	if (task_on_cpu(rq, p) || READ_ONCE(p->__state) == TASK_WAKING) {
		// The stopper of its processor preempts it and moves it.
		stop_pending = pending->stop_pending;
		if (!stop_pending)
			pending->stop_pending = 1;
		if (flags & SCA_MIGRATE_ENABLE)
			p->migration_flags &= (unsigned short)~MDF_PUSH;
		preempt_disable();
		task_rq_unlock(rq, p, rf);
		if (!stop_pending)
			stop_one_cpu_nowait((unsigned int)cpu_of(rq), migration_cpu_stop, &pending->arg,
					    &pending->stop_work);
		preempt_enable();
		if (flags & SCA_MIGRATE_ENABLE)
			return 0;
	} else {
		// Queued elsewhere or asleep: a queued task moves now, a sleeping one is placed
		// by its next wake-up; a pinned one moves at its migrate_enable.
		if (!is_migration_disabled(p)) {
			if (task_on_rq_queued(p))
				rq = move_queued_task(rq, rf, p, dest_cpu);
			if (!pending->stop_pending) {
				p->migration_pending = nullptr;
				complete = true;
			}
		}
		task_rq_unlock(rq, p, rf);
		if (complete)
			complete_all(&pending->done);
	}

	wait_for_completion(&pending->done);
	if (atomic_dec_and_test(&pending->refs))
		wake_up_var(&pending->refs);
	// The installer's frame holds the request: it stays until every sharer let go.
	wait_refs_drained(&my_pending.refs);
	WARN_ON_ONCE(my_pending.stop_pending);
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
	if (kthread || is_migration_disabled(p))
		cpu_valid_mask = cpu_online_mask;
	if (!kthread && !cpumask_subset(ctx->new_mask, cpu_possible_mask)) {
		ret = -EINVAL;
		goto out;
	}
	if ((ctx->flags & SCA_CHECK) && (p->flags & PF_NO_SETAFFINITY)) {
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
		if (WARN_ON_ONCE(p == get_current() && is_migration_disabled(p) &&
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
		return affine_move_task(rq, p, rf, (int)dest_cpu, ctx->flags);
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

// Narrows p to the processors of its user mask (every possible one without it) that it can
// run on: here every processor runs every task. A deadline task under bandwidth control, or
// an empty narrowing, gives up its own choice instead: it gets what its cpuset allows (with
// cpusets off, every possible processor), with a log line.
void force_compatible_cpus_allowed_ptr(struct task_struct *p)
{
	struct cpumask new_mask;
	struct rq_flags rf;
	int ret;

	cpus_read_lock();
	struct rq *rq = task_rq_lock(p, &rf);
	const struct cpumask *user = p->user_cpus_ptr ? p->user_cpus_ptr : cpu_possible_mask;
	if (p->policy == SCHED_DEADLINE && sysctl_sched_rt_runtime >= 0) {
		ret = -EPERM;
		task_rq_unlock(rq, p, &rf);
	} else if (!cpumask_and(&new_mask, user, cpu_possible_mask)) {
		ret = -EINVAL;
		task_rq_unlock(rq, p, &rf);
	} else {
		struct affinity_context ac = { &new_mask, nullptr, 0 };
		ret = __set_cpus_allowed_ptr_locked(p, &ac, rq, &rf);
	}
	if (ret) {
		cpumask_copy(&new_mask, cpu_possible_mask);
		if (printk_ratelimit())
			printk_deferred("Overriding affinity for process %d (%s) to CPUs %*pbl\n", p->pid,
					p->comm, cpumask_pr_args(&new_mask));
		struct affinity_context ac = { &new_mask, nullptr, 0 };
		WARN_ON(__set_cpus_allowed_ptr(p, &ac));
	}
	cpus_read_unlock();
}

// Undoes the narrowing: the user mask (or every possible processor) applies again.
void relax_compatible_cpus_allowed_ptr(struct task_struct *p)
{
	struct affinity_context ac = { p->user_cpus_ptr ? p->user_cpus_ptr : cpu_possible_mask,
				       nullptr, 0 };
	WARN_ON_ONCE(__sched_setaffinity(p, &ac));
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
	if (p->mm && printk_ratelimit())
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
	if (p->migration_disabled > 1) {
		p->migration_disabled--;
		return;
	}
	if (WARN_ON_ONCE(!p->migration_disabled))
		return;
	struct affinity_context ac = { &p->cpus_mask, nullptr, SCA_MIGRATE_ENABLE };
	preempt_disable();
	// Pinned while switched out: the own mask comes back, and a change made meanwhile that
	// left this processor out moves the task once preemption is allowed again.
	if (p->cpus_ptr != &p->cpus_mask)
		__set_cpus_allowed_ptr(p, &ac);
	__asm__ __volatile__("" ::: "memory");
	p->migration_disabled = 0;
	this_rq()->nr_pinned--;
	preempt_enable();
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

// At fork: the child gets a copy of the parent's user mask, or none.
int dup_user_cpus_ptr(struct task_struct *dst, struct task_struct *src, int node)
{
	dst->user_cpus_ptr = nullptr;
	if (!READ_ONCE(src->user_cpus_ptr))
		return 0;
	auto *user_mask = (struct cpumask *)kmalloc_node(sizeof(struct cpumask), GFP_KERNEL, node);
	if (!user_mask)
		return -ENOMEM;
	unsigned long flags;
	raw_spin_lock_irqsave(&src->pi_lock, flags);
	if (src->user_cpus_ptr) {
		cpumask_copy(user_mask, src->user_cpus_ptr);
		dst->user_cpus_ptr = user_mask;
		user_mask = nullptr;
	}
	raw_spin_unlock_irqrestore(&src->pi_lock, flags);
	kfree(user_mask);
	return 0;
}

// Whether a cpuset may shrink from cur to trial: always from nothing, else as the deadline
// class's admitted bandwidth allows.
int cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial)
{
	if (cpumask_empty(cur))
		return 1;
	return dl_cpuset_cpumask_can_shrink(cur, trial) ? 1 : 0;
}

int task_can_attach(struct task_struct *p) { return (p->flags & PF_NO_SETAFFINITY) ? -EINVAL : 0; }

// Early on the boot processor: its queue folds its load average from the global stamp, and
// the balancing intervals get their bound for the processors online now.
int __init migration_init(void)
{
	this_rq()->calc_load_update = calc_load_update;
	update_max_interval();
	return 0;
}
early_initcall(migration_init);

// Until the scheduler can balance it, process 1 stays on the boot processor and user space
// may not move it.
void set_task_boot_affinity(struct task_struct *p)
{
	p->flags |= PF_NO_SETAFFINITY;
	set_cpus_allowed_ptr(p, cpumask_of((unsigned int)smp_processor_id()));
}

} // extern "C"
