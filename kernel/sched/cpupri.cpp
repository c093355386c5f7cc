// The processor priority map. Updates and searches run on many processors at once without a
// lock: a writer adds a processor to its new vector (mask, then count) before it withdraws it
// from the old one (count, then mask), and a reader reads a vector's count before its mask
// and checks that what it found is not empty. A processor may so appear in two vectors for a
// moment, or be missed while it changes; the push and pull code checks every target again
// under that target's run-queue lock.
#include "kernel/sched/cpupri.h"
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/slab.h>

extern "C" {

int convert_prio(int prio)
{
	if (prio == CPUPRI_INVALID)
		return CPUPRI_INVALID;
	if (prio == MAX_RT_PRIO - 1) // the weakest real-time priority counts as normal work
		return CPUPRI_NORMAL;
	if (prio == MAX_RT_PRIO)
		return CPUPRI_HIGHER;
	if (prio >= 0 && prio < MAX_RT_PRIO - 1)
		return MAX_RT_PRIO - 1 - prio;
	return CPUPRI_INVALID;
}

int cpupri_init(struct cpupri *cp)
{
	for (auto &vec : cp->pri_to_cpu) {
		atomic_set(&vec.count, 0);
		cpumask_clear(&vec.mask);
	}
	cp->cpu_to_pri = (int *)kcalloc(nr_cpu_ids, sizeof(int), GFP_KERNEL);
	if (!cp->cpu_to_pri)
		return -ENOMEM;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		cp->cpu_to_pri[cpu] = CPUPRI_INVALID;
	return 0;
}

void cpupri_cleanup(struct cpupri *cp)
{
	kfree(cp->cpu_to_pri);
	cp->cpu_to_pri = nullptr;
}

// Callers serialise the updates of one processor (they hold its run-queue lock).
void cpupri_set(struct cpupri *cp, int cpu, int newpri)
{
	int *currpri = &cp->cpu_to_pri[cpu];
	int oldpri = *currpri;

	newpri = convert_prio(newpri);
	BUG_ON(newpri >= CPUPRI_NR_PRIORITIES);
	if (newpri == oldpri)
		return;

	// Published in the new vector before it leaves the old one, so that a concurrent search
	// never misses it.
	if (newpri != CPUPRI_INVALID) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[newpri];
		cpumask_set_cpu((unsigned int)cpu, &vec->mask);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		atomic_inc(&vec->count);
	}
	if (oldpri != CPUPRI_INVALID) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[oldpri];
		atomic_dec(&vec->count);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		cpumask_clear_cpu((unsigned int)cpu, &vec->mask);
	}
	*currpri = newpri;
}

} // extern "C"

namespace {

bool __cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask, int idx)
{
	struct cpupri_vec *vec = &cp->pri_to_cpu[idx];

	if (!atomic_read(&vec->count))
		return false;
	// The count is read before the mask: a processor counted here is in the mask too.
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	if (!cpumask_intersects(&p->cpus_mask, &vec->mask))
		return false;
	if (lowest_mask) {
		cpumask_and(lowest_mask, &p->cpus_mask, &vec->mask);
		cpumask_and(lowest_mask, lowest_mask, cpu_active_mask);
		// The vector may have emptied since the count was read.
		if (cpumask_empty(lowest_mask))
			return false;
	}
	return true;
}

} // namespace

extern "C" {

int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask)
{
	return cpupri_find_fitness(cp, p, lowest_mask, nullptr);
}

// The allowed, active processors of the least important class below p's, scanning the
// vectors from normal work upwards.
int cpupri_find_fitness(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask,
			bool (*fitness_fn)(struct task_struct *p, int cpu))
{
	int task_pri = convert_prio(p->prio);

	WARN_ON_ONCE(task_pri >= CPUPRI_NR_PRIORITIES);
	for (int idx = 0; idx < task_pri; idx++) {
		if (!__cpupri_find(cp, p, lowest_mask, idx))
			continue;
		if (!lowest_mask || !fitness_fn)
			return 1;
		unsigned int cpu;
		for_each_cpu(cpu, lowest_mask) {
			if (!fitness_fn(p, (int)cpu))
				cpumask_clear_cpu(cpu, lowest_mask);
		}
		if (!cpumask_empty(lowest_mask))
			return 1;
	}
	// A task that fits nowhere still gets the processors running the least important work.
	if (fitness_fn)
		return cpupri_find(cp, p, lowest_mask);
	return 0;
}

} // extern "C"
