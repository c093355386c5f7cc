// Costs of working across processors, in cycles: a waited-for call on another processor
// beside the same call made locally, a call to three others, and one processor taken
// through the whole hot-plug walk and back.
#include "testing/ktest/ktest.h"
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/panic.h>
#include <orvex/smp.h>

KBENCH_SUITE(smp_bench, KTEST_LATE);

extern "C" u64 smp_bringup_cycles;

namespace {

constexpr int ROUNDS = 200;

void nothing(void *) {}

unsigned int last_online(void)
{
	unsigned int cpu, last = 0;
	for_each_online_cpu(cpu)
		last = cpu;
	return last;
}

} // namespace

KTEST(smp_bench, ipi_roundtrip)
{
	unsigned int other = last_online();
	KTEST_ASSERT_TRUE(t, other != 0);

	u64 start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++)
		smp_call_function_single(smp_processor_id(), nothing, nullptr, 1);
	ktest_bench_report(t, "local_call", (ktest_cycles() - start) / ROUNDS, "cycles");

	start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++)
		smp_call_function_single((int)other, nothing, nullptr, 1);
	ktest_bench_report(t, "ipi_roundtrip", (ktest_cycles() - start) / ROUNDS, "cycles");
}

KTEST(smp_bench, call_many_3)
{
	struct cpumask three;
	cpumask_clear(&three);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu != (unsigned int)smp_processor_id() && cpumask_weight(&three) < 3)
			cpumask_set_cpu(cpu, &three);
	}
	KTEST_ASSERT_TRUE(t, !cpumask_empty(&three));
	u64 start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++)
		smp_call_function_many(&three, nothing, nullptr, 1);
	ktest_bench_report(t, "call_many_3", (ktest_cycles() - start) / ROUNDS, "cycles");
	ktest_bench_report(t, "call_many_targets", cpumask_weight(&three), "cpus");
}

KTEST(smp_bench, cpu_down_up)
{
	unsigned int cpu = last_online();
	KTEST_ASSERT_TRUE(t, cpu != 0);
	constexpr int CYCLES = 4;
	u64 start = ktest_cycles();
	for (int i = 0; i < CYCLES; i++) {
		KTEST_ASSERT_EQ(t, remove_cpu(cpu), 0);
		KTEST_ASSERT_EQ(t, add_cpu(cpu), 0);
	}
	ktest_bench_report(t, "cpu_down_up", (ktest_cycles() - start) / CYCLES, "cycles");
}

// The boot's bring-up of every secondary processor, from its start to its return (in the
// mode the command line chose: parallel unless "cpuhp.parallel=0").
KTEST(smp_bench, boot_all)
{
	ktest_bench_report(t, "boot_all", smp_bringup_cycles, "cycles");
	ktest_bench_report(t, "boot_all_cpus", num_online_cpus(), "cpus");
}
