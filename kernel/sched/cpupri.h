// The processor priority map of a root domain: for each processor, the class of the work it
// runs (normal, a real-time priority, or above every real-time task), kept as one processor
// mask per value so that the processors running something less important than a task are
// found without touching any run queue.
#pragma once
#include <orvex/atomic.h>
#include <orvex/cpumask.h>
#include <orvex/sched.h>

constexpr int CPUPRI_NR_PRIORITIES = MAX_RT_PRIO + 1;
constexpr int CPUPRI_INVALID = -1; // the processor is not in the map
constexpr int CPUPRI_NORMAL = 0;   // fair or idle work, or real-time priority 99
constexpr int CPUPRI_HIGHER = MAX_RT_PRIO; // deadline work

struct cpupri_vec {
	atomic_t count;
	struct cpumask mask;
};

struct cpupri {
	struct cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
	int *cpu_to_pri; // nr_cpu_ids entries
};

__BEGIN_DECLS
int cpupri_init(struct cpupri *cp);
void cpupri_cleanup(struct cpupri *cp);
// newpri is a task priority: -1 (leave the map), 0..99, or 100 (deadline work).
void cpupri_set(struct cpupri *cp, int cpu, int newpri);
int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask);
int cpupri_find_fitness(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask,
			bool (*fitness_fn)(struct task_struct *p, int cpu));
// The map's value for a task priority.
int convert_prio(int prio);
__END_DECLS
