// Stops every other online processor for the duration of a case that installs a fake for the
// whole machine (a register page, an APIC driver, the timer hardware accessors, the online
// masks): each one spins in its stopper thread with interrupts off, so that none of them
// takes an interrupt, sends an IPI, acknowledges one or reads the faked state until the case
// ends. The caller goes on as an ordinary task, held on the processor it was on.
//
// The spinning processors still run the function calls queued for them (the caller's own:
// the code patching of a driver switch waits for every processor to run one), whether or not
// the IPI that announces them arrives. Nothing else in the stopped stretch may wait for
// another processor: no grace period, no wait for a thread woken onto another CPU (it runs
// only once the stretch ends), no console registration (it may start a printing thread).
// Construct it with interrupts on, before a fixture turns them off.
#pragma once
#include "kernel/sched/tests/held_on_cpu.h"
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <orvex/atomic.h>
#include <orvex/compiler.h>
#include <orvex/cpu_hotplug_lock.h>
#include <orvex/cpumask.h>
#include <orvex/smp.h>
#include <orvex/stop_machine.h>

class others_stopped
{
      public:
	others_stopped()
	{
		cpus_read_lock();
		atomic_set(&state().arrived, 0);
		atomic_set(&state().left, 0);
		WRITE_ONCE(state().release, 0);
		queued_ = 0;
		if (!hold_.ok())
			return;
		unsigned int self = (unsigned int)raw_smp_processor_id();
		unsigned int cpu;
		for_each_online_cpu(cpu) {
			if (cpu == self)
				continue;
			if (stop_one_cpu_nowait(cpu, spin, nullptr, &state().works[cpu]))
				queued_++;
		}
		while (atomic_read(&state().arrived) < (int)queued_)
			cpu_relax();
	}
	~others_stopped()
	{
		smp_store_release(&state().release, 1);
		while (atomic_read(&state().left) < (int)queued_)
			cpu_relax();
		cpus_read_unlock();
	}
	// The other processors are stopped (the caller could be held where it was).
	bool ok() const { return hold_.ok(); }
	others_stopped(const others_stopped &) = delete;
	others_stopped &operator=(const others_stopped &) = delete;

      private:
	struct shared {
		atomic_t arrived, left;
		int release;
		struct cpu_stop_work works[NR_CPUS];
	};
	// One stretch at a time: the cases run one after another.
	static shared &state()
	{
		static shared s;
		return s;
	}
	static int spin(void *)
	{
		unsigned long flags;

		local_irq_save(flags);
		atomic_inc(&state().arrived);
		while (!smp_load_acquire(&state().release)) {
			// A processor a case counts as offline (a faked online mask) is sent nothing.
			if (cpu_online((unsigned int)raw_smp_processor_id()))
				generic_smp_call_function_single_interrupt();
			cpu_relax();
		}
		local_irq_restore(flags);
		atomic_inc(&state().left);
		return 0;
	}

	held_on_cpu hold_;
	unsigned int queued_;
};
