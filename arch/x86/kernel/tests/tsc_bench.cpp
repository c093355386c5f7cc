// Costs of the clock reads and of a 100 us delay, in TSC cycles.
#include <testing/ktest/ktest.h>
#include <asm/delay.h>
#include <asm/hpet.h>
#include <orvex/acpi_pmtmr.h>
#include <orvex/clocksource.h>
#include <orvex/ktime.h>

KBENCH_SUITE(x86_time_bench, KTEST_LATE);

namespace {

constexpr int ROUNDS = 1000;

template <typename F> u64 per_call(F f)
{
	u64 t0 = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++)
		f();
	return (ktest_cycles() - t0) / ROUNDS;
}

} // namespace

KTEST(x86_time_bench, clock_reads)
{
	ktest_bench_report(t, "rdtsc", per_call([] { (void)ktest_cycles(); }), "cycles");
	ktest_bench_report(t, "ktime_get", per_call([] { (void)ktime_get(); }), "cycles");
	if (is_hpet_enabled())
		ktest_bench_report(t, "read_hpet", per_call([] { (void)hpet_readl(HPET_COUNTER); }),
				   "cycles");
	if (pmtmr_ioport)
		ktest_bench_report(t, "acpi_pm_read",
				   per_call([] { (void)clocksource_acpi_pm.read(&clocksource_acpi_pm); }),
				   "cycles");
}

KTEST(x86_time_bench, udelay_100)
{
	u64 t0 = ktest_cycles();
	__udelay(100);
	ktest_bench_report(t, "udelay_100", ktest_cycles() - t0, "cycles");
}
