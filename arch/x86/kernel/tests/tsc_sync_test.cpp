// The warp test between two processors: a starting processor's TSC measured against the
// first online one, with fed offsets on top of the real counters, a fed adjust register
// and the give-up recorded instead of acted on.
#include <testing/ktest/ktest.h>
#include <asm/irqflags.h>
#include <asm/topology.h>
#include <asm/tsc.h>
#include <asm/tsc_sync.h>
#include <orvex/completion.h>
#include <orvex/cpumask.h>
#include <orvex/err.h>
#include <orvex/kthread.h>
#include <orvex/percpu.h>
#include <orvex/sched.h>
#include <orvex/panic.h>
#include <orvex/smp.h>
#include "lib/tests/log_watch.h"

KTEST_SUITE(tsc_sync, KTEST_LATE);

namespace {

struct fed_tsc {
	s64 offset[NR_CPUS]; // what the fake TSC runs ahead of the real one
	s64 adjust[NR_CPUS]; // the fed adjust register, added on top
	bool has_adjust;
	int failures;        // give-ups the test asked for
};
fed_tsc fed;

u64 fed_read(void)
{
	unsigned int cpu = smp_processor_id();
	asm volatile("lfence" ::: "memory");
	return rdtsc() + (u64)(fed.offset[cpu] + fed.adjust[cpu]);
}
void fed_failed(void) { fed.failures++; }
const tsc_sync_ops fed_sync = {fed_read, fed_failed};

bool fed_has(void) { return fed.has_adjust; }
s64 fed_adj_read(void) { return fed.adjust[smp_processor_id()]; }
void fed_adj_write(s64 v) { fed.adjust[smp_processor_id()] = v; }
const tsc_adjust_hw_ops fed_adjust = {fed_has, fed_adj_read, fed_adj_write};

struct target_run {
	struct completion done;
};

int target_fn(void *data)
{
	auto *run = static_cast<target_run *>(data);
	unsigned long flags;
	local_irq_save(flags);
	check_tsc_sync_target();
	local_irq_restore(flags);
	complete(&run->done);
	return 0;
}

// Runs the target side on the second online processor (the source runs on the first) with
// that processor alone in its package, so that no sibling's adjust value stands in.
void run_target(struct ktest *t, unsigned int cpu)
{
	const tsc_sync_ops *saved_sync = tsc_sync;
	const tsc_adjust_hw_ops *saved_hw = tsc_adjust_hw;
	struct tsc_adjust saved_adj = *per_cpu_ptr(&tsc_adjust, cpu);
	struct cpumask saved_mask = cpu_core_masks[cpu];
	tsc_sync = &fed_sync;
	tsc_adjust_hw = &fed_adjust;
	cpumask_clear(&cpu_core_masks[cpu]);
	cpumask_set_cpu(cpu, &cpu_core_masks[cpu]);

	static target_run run;
	init_completion(&run.done);
	struct task_struct *k = kthread_create_on_cpu(target_fn, &run, cpu, "tsc-sync/%u");
	if (IS_ERR(k)) {
		ktest_fail(t, __FILE__, __LINE__, "no thread on CPU%u: %ld", cpu, PTR_ERR(k));
	} else {
		wake_up_process(k);
		wait_for_completion(&run.done);
		kthread_stop(k);
	}

	cpu_core_masks[cpu] = saved_mask;
	*per_cpu_ptr(&tsc_adjust, cpu) = saved_adj;
	tsc_adjust_hw = saved_hw;
	tsc_sync = saved_sync;
}

unsigned int second_cpu(void)
{
	return cpumask_next(cpumask_first(cpu_online_mask), cpu_online_mask);
}

} // namespace

KTEST(tsc_sync, counters_in_step_pass)
{
	unsigned int cpu = second_cpu();
	KTEST_ASSERT_TRUE(t, cpu < nr_cpu_ids);
	KTEST_ASSERT_TRUE(t, !unsynchronized_tsc() && !tsc_clocksource_reliable);
	fed = {};
	fed.has_adjust = true;
	log_watch log;
	run_target(t, cpu);
	KTEST_EXPECT_EQ(t, fed.failures, 0);
	KTEST_EXPECT_EQ(t, fed.adjust[cpu], 0);
	KTEST_EXPECT_EQ(t, log.count("TSC ADJUST compensate"), 0);
}

KTEST(tsc_sync, target_ahead_is_pulled_back)
{
	// Ten million cycles ahead (milliseconds, far beyond the hand-over time of the lock):
	// the target sees no warp itself and lowers its register by what the source saw.
	// The two sides must overlap to see anything: on a loaded host one virtual processor
	// may sit out the other's whole loop, so a run that saw nothing is run again.
	unsigned int cpu = second_cpu();
	KTEST_ASSERT_TRUE(t, cpu < nr_cpu_ids);
	for (int attempt = 0; attempt < 3; attempt++) {
		fed = {};
		fed.has_adjust = true;
		fed.offset[cpu] = 10000000;
		log_watch log;
		run_target(t, cpu);
		bool pulled = log.count(" observed 0 warp. Adjust: -") >= 1 &&
			      fed.adjust[cpu] <= -5000000LL && fed.adjust[cpu] >= -15000000LL;
		if (pulled)
			break;
		if (attempt < 2)
			continue;
		KTEST_EXPECT_GE(t, log.count("TSC ADJUST compensate: CPU"), 1);
		KTEST_EXPECT_GE(t, log.count(" observed 0 warp. Adjust: -"), 1);
		KTEST_EXPECT_LE(t, fed.adjust[cpu], -5000000LL);
		KTEST_EXPECT_GE(t, fed.adjust[cpu], -15000000LL);
	}
}

KTEST(tsc_sync, no_adjust_register_gives_up_after_one_run)
{
	unsigned int cpu = second_cpu();
	KTEST_ASSERT_TRUE(t, cpu < nr_cpu_ids);
	fed = {};
	fed.has_adjust = false;
	fed.offset[cpu] = 10000000;
	log_watch log;
	run_target(t, cpu);
	KTEST_EXPECT_EQ(t, fed.failures, 1);
	KTEST_EXPECT_EQ(t, fed.adjust[cpu], 0);
	KTEST_EXPECT_EQ(t, log.count("Measured "), 1);
	KTEST_EXPECT_EQ(t, log.count("cycles TSC warp between CPUs, turning off TSC clock."), 1);
	KTEST_EXPECT_EQ(t, log.count("TSC ADJUST compensate"), 0);
}
