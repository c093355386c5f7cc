// Timer hardware with every processor running: each one ticks on its own local APIC timer,
// and MSR reads aimed at a processor are answered by that processor.
#include <orvex/clockchips.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/percpu.h>
#include <orvex/smp.h>
#include <orvex/string.h>
#include <asm/apic_timer.h>
#include <asm/msr.h>
#include <asm/msr_access.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(x86_time_smp, KTEST_LATE);

namespace {

constexpr u32 APICBASE = 0x1b;
constexpr u64 APICBASE_BSP = 1ULL << 8;
constexpr u32 GSBASE = 0xc0000101;

} // namespace

KTEST(x86_time_smp, every_processor_ticks_on_its_own_lapic)
{
	unsigned int cpu, n = 0;
	for_each_online_cpu(cpu) {
		struct clock_event_device *own = per_cpu_ptr(&lapic_events, cpu);
		struct clock_event_device *dev = tick_get_device((int)cpu)->evtdev;
		KTEST_EXPECT_TRUE(t, dev == own);
		KTEST_EXPECT_TRUE(t, own->name && !strncmp(own->name, "lapic", 5));
		KTEST_EXPECT_TRUE(t, cpumask_equal(own->cpumask, cpumask_of(cpu)));
		n++;
	}
	KTEST_EXPECT_GE(t, n, 1U);
}

KTEST(x86_time_smp, msr_reads_are_answered_by_the_processor_named)
{
	unsigned int cpu;
	u64 bases[NR_CPUS] = {};
	for_each_online_cpu(cpu) {
		u64 base = 0, gs = 0;
		KTEST_EXPECT_EQ(t, rdmsrl_safe_on_cpu(cpu, APICBASE, &base), 0);
		// Only the boot processor carries the boot-processor mark.
		KTEST_EXPECT_EQ(t, (base & APICBASE_BSP) != 0, cpu == 0);
		KTEST_EXPECT_EQ(t, rdmsrl_safe_on_cpu(cpu, GSBASE, &gs), 0);
		// The kernel's GS base on each processor is that processor's own per-CPU area.
		KTEST_EXPECT_EQ(t, gs, (u64)per_cpu_offset(cpu));
		bases[cpu] = gs;
	}
	unsigned int a, b;
	for_each_online_cpu(a)
		for_each_online_cpu(b)
			if (a < b)
				KTEST_EXPECT_NE(t, bases[a], bases[b]);
}
