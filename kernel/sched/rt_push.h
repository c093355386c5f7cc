// The search for a run queue to push a real-time task to. The steps are written over the few
// operations they need (find a processor, name its queue, take and drop its lock, the first
// pushable task), so that the same steps that run on the processors' queues run on hand-made
// ones too, where another processor's interference can be played exactly.
#pragma once
#include "kernel/sched/sched.h"

// Tries before a push gives up on a target that keeps being taken by something stronger
// while its lock is awaited.
constexpr int RT_MAX_TRIES = 3;

// Returns the target's run queue, locked beside rq, or none. ops provides:
//   int find(task)                 a processor for task, or -1
//   struct rq *rq_of(cpu)          that processor's run queue
//   int lock(rq, lowest)           locks lowest; 1 when rq's lock was dropped on the way
//   void unlock(rq, lowest)        drops lowest's lock
//   struct task_struct *first_pushable(rq)
template <typename Ops>
__no_lock_analysis struct rq *find_lock_lowest_rq_with(struct task_struct *task, struct rq *rq,
						       Ops &ops)
{
	struct rq *lowest_rq = nullptr;

	for (int tries = 0; tries < RT_MAX_TRIES; tries++) {
		int cpu = ops.find(task);
		if (cpu == -1 || cpu == rq->cpu)
			break;
		lowest_rq = ops.rq_of(cpu);
		// Its best task is as strong as this one: trying again gives the same answer.
		if (lowest_rq->rt.highest_prio.curr <= task->prio) {
			lowest_rq = nullptr;
			break;
		}
		if (ops.lock(rq, lowest_rq)) {
			// Our lock was dropped: the task may have moved or changed meanwhile.
			if (unlikely(task->migration_disabled ||
				     !cpumask_test_cpu((unsigned int)lowest_rq->cpu, &task->cpus_mask) ||
				     task != ops.first_pushable(rq))) {
				ops.unlock(rq, lowest_rq);
				lowest_rq = nullptr;
				break;
			}
		}
		if (lowest_rq->rt.highest_prio.curr > task->prio)
			break;
		// Something stronger got there while we waited for the lock.
		ops.unlock(rq, lowest_rq);
		lowest_rq = nullptr;
	}
	return lowest_rq;
}
