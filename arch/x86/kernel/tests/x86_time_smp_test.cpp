// Timer hardware with every processor running: each one ticks on its own local APIC timer,
// and MSR reads aimed at a processor are answered by that processor. Also the CMOS clock's
// platform device as the start-up registered it.
#include <orvex/clockchips.h>
#include <orvex/cpumask.h>
#include <orvex/errno.h>
#include <orvex/ioport.h>
#include <orvex/percpu.h>
#include <orvex/platform_device.h>
#include <orvex/smp.h>
#include <orvex/string.h>
#include <asm/apic_timer.h>
#include <asm/msr.h>
#include <asm/msr_access.h>
#include <asm/x86_init.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(x86_time_smp, KTEST_LATE);

namespace {

constexpr u32 APICBASE = 0x1b;
constexpr u64 APICBASE_BSP = 1ULL << 8;
constexpr u32 GSBASE = 0xc0000101;

} // namespace

extern "C" int add_rtc_cmos(void);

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

KTEST(x86_time_smp, cmos_clock_platform_device)
{
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "rtc_cmos");
	KTEST_ASSERT_TRUE(t, dev != nullptr);
	struct platform_device *pdev = to_platform_device(dev);
	KTEST_EXPECT_EQ(t, pdev->id, PLATFORM_DEVID_NONE);
	struct resource *io = platform_get_resource(pdev, IORESOURCE_IO, 0);
	KTEST_ASSERT_TRUE(t, io != nullptr);
	KTEST_EXPECT_EQ(t, io->start, 0x70ULL);
	KTEST_EXPECT_EQ(t, io->end, 0x71ULL);
	// Claimed in the port tree under the device's name.
	KTEST_EXPECT_TRUE(t, io->parent != nullptr);
	struct resource *irq = platform_get_resource(pdev, IORESOURCE_IRQ, 0);
	KTEST_ASSERT_TRUE(t, irq != nullptr);
	KTEST_EXPECT_EQ(t, irq->start, 8ULL);
	put_device(dev);

	// A platform without a legacy clock gets no device.
	int saved = x86_platform.legacy.rtc;
	x86_platform.legacy.rtc = 0;
	KTEST_EXPECT_EQ(t, add_rtc_cmos(), -ENODEV);
	x86_platform.legacy.rtc = saved;
}
