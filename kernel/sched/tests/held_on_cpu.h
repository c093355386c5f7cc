// Holds the calling task on one processor for the duration of a case whose checks read that
// processor's own state (its vector table, its counters, its run queue): balancing may
// otherwise move the task at any sleep or rescheduling point. ok() says whether the task is
// there.
#pragma once
#include "kernel/sched/affinity.h"
#include <orvex/cpumask.h>
#include <orvex/smp.h>

class held_on_cpu
{
      public:
	explicit held_on_cpu(unsigned int cpu)
	{
		cpumask_copy(&saved_, &get_current()->cpus_mask);
		ok_ = set_cpus_allowed_ptr(get_current(), cpumask_of(cpu)) == 0 &&
		      raw_smp_processor_id() == (int)cpu;
	}
	// The processor the task is on now.
	held_on_cpu() : held_on_cpu((unsigned int)raw_smp_processor_id()) {}
	~held_on_cpu() { set_cpus_allowed_ptr(get_current(), &saved_); }
	bool ok() const { return ok_; }
	held_on_cpu(const held_on_cpu &) = delete;
	held_on_cpu &operator=(const held_on_cpu &) = delete;

      private:
	struct cpumask saved_;
	bool ok_;
};
