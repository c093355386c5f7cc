// Cost of identifying a processor: the whole identification of the running processor and of
// a canned AMD Zen 4 table (through the fake CPUID and MSR readers), beside a bare loop of
// the CPUID instructions identification issues (the floor). Time-stamp counter cycles.
#include <orvex/kernel.h>
#include <asm/cpufeature.h>
#include <testing/ktest/ktest.h>
#include "../amd.h"
#include "../cpu.h"
#include "cpu_fake.h"

KBENCH_SUITE(cpu_ident_bench, KTEST_LATE);

using namespace cpu_fake;

namespace {

constexpr unsigned int N = 50;

} // namespace

KTEST(cpu_ident_bench, cpuid_floor)
{
	static const u32 leaves[] = { 0, 1, 6, 7, 0xd, 0x80000000, 0x80000001, 0x80000007,
				      0x80000008, 0x80000002, 0x80000003, 0x80000004 };
	u32 a, b, c, d, sum = 0;
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < N; i++)
		for (u32 l : leaves) {
			cpuid(l, &a, &b, &c, &d);
			sum += a;
		}
	u64 cycles = ktest_cycles() - start;
	KTEST_EXPECT_NE(t, sum, 0U);
	ktest_bench_report(t, "cpuid_floor", cycles / N, "cycles/pass");
}

KTEST(cpu_ident_bench, identify_running)
{
	// Identification of the same processor again changes nothing lasting; the fixture
	// (with the real readers put back in) restores what it touches all the same.
	fake_cpu fake(nullptr, 0);
	ident_cpuid_reader = fake.saved_reader_for_bench();
	ident_hw = fake.saved_hw_for_bench();
	struct cpuinfo_x86 rec = {};
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < N; i++)
		identify_cpu(&rec);
	u64 cycles = ktest_cycles() - start;
	KTEST_EXPECT_EQ(t, rec.x86_vendor, boot_cpu_data.x86_vendor);
	ktest_bench_report(t, "identify_running", cycles / N, "cycles/identification");
}

KTEST(cpu_ident_bench, identify_canned_zen4)
{
	const leaf leaves[] = {
		leaf0(0x10, "AuthenticAMD"),
		{ 1, 0, signature(0x19, 0x11, 1), 0x00100800, bit(X86_FEATURE_XSAVE),
		  bit(X86_FEATURE_APIC) | bit(X86_FEATURE_FPU) },
		{ 7, 0, 0, bit(X86_FEATURE_AVX2), 0, 0 },
		{ 0xd, 1, 0xf, 0, 0, 0 },
		{ 0x80000000, 0, 0x80000021, 0, 0, 0 },
		{ 0x80000001, 0, 0, 0, 0, 0 },
		{ 0x80000008, 0, 0x3030, 0, 0x0000400f, 0 },
		{ 0x80000021, 0, bit(X86_FEATURE_LFENCE_RDTSC), 0, 0, 0 },
		{ 0xb, 0, 1, 2, 0x100, 0 },
		{ 0xb, 1, 4, 16, 0x201, 0 },
	};
	msr msrs[] = {
		{ MSR_AMD64_PATCH_LEVEL, 0x0a10124e, false, true }, { MSR_K7_HWCR, 1ULL << 24 },
		{ MSR_AMD64_DE_CFG, 0 }, { MSR_ZEN4_BP_CFG, 0 }, { MSR_IA32_PRED_CMD, 0 },
	};
	fake_cpu fake(leaves, ARRAY_SIZE(leaves), msrs, ARRAY_SIZE(msrs));
	fake.identify_as_boot();
	struct cpuinfo_x86 rec = {};
	u64 start = ktest_cycles();
	for (unsigned int i = 0; i < N; i++)
		identify_cpu(&rec);
	u64 cycles = ktest_cycles() - start;
	KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_ZEN4));
	ktest_bench_report(t, "identify_canned_zen4", cycles / N, "cycles/identification");
}
