// The performance-counter reservation registry: the vendors' MSR numbering and the
// reserve/release protocol.
#include <orvex/kernel.h>
#include <asm/cpufeature.h>
#include <testing/ktest/ktest.h>
#include "../perfctr_nmi.h"

KTEST_SUITE(perfctr_nmi, KTEST_BOOT);

KTEST(perfctr_nmi, msr_numbering)
{
	static const struct {
		u8 vendor, family;
		bool arch_perfmon;
		unsigned int msr, perfctr_bit, evntsel_bit;
	} cases[] = {
		// AMD's two numbering schemes share bits.
		{ X86_VENDOR_AMD, 0x17, false, 0xc0010201, 0, 0 },
		{ X86_VENDOR_AMD, 0x17, false, 0xc0010203, 1, 1 },
		{ X86_VENDOR_AMD, 0x17, false, 0xc0010004, 0, 4 },
		{ X86_VENDOR_HYGON, 0x18, false, 0xc0010005, 1, 5 },
		{ X86_VENDOR_INTEL, 6, false, 0xc2, 1, 0xc2u - 0x186u },
		{ X86_VENDOR_INTEL, 6, false, 0x187, 0x187u - 0xc1u, 1 },
		{ X86_VENDOR_INTEL, 0x13, true, 0xc3, 2, 0xc3u - 0x186u },
		{ X86_VENDOR_INTEL, 11, false, 0x21, 1, 0x21u - 0x28u },
		{ X86_VENDOR_INTEL, 15, false, 0x302, 2, 0x302u - 0x3a0u },
		{ X86_VENDOR_INTEL, 5, false, 0xc3, 0, 0 }, // every MSR is bit 0
		{ X86_VENDOR_ZHAOXIN, 7, false, 0xc1, 0, 0xc1u - 0x186u },
		{ X86_VENDOR_CENTAUR, 6, false, 0x188, 0x188u - 0xc1u, 2 },
		{ X86_VENDOR_UNKNOWN, 6, false, 0x188, 0, 0 },
	};
	for (const auto &c : cases) {
		struct cpuinfo_x86 rec = {};
		rec.x86_vendor = c.vendor;
		rec.x86 = c.family;
		if (c.arch_perfmon)
			set_cpu_cap(&rec, X86_FEATURE_ARCH_PERFMON);
		KTEST_EXPECT_EQ(t, nmi_perfctr_msr_to_bit_on(&rec, c.msr), c.perfctr_bit);
		KTEST_EXPECT_EQ(t, nmi_evntsel_msr_to_bit_on(&rec, c.msr), c.evntsel_bit);
	}
}

// On the boot processor's numbering: a second reservation fails until the release; a
// register beyond the registry always succeeds.
KTEST(perfctr_nmi, reserve_release)
{
	struct cpuinfo_x86 saved = boot_cpu_data;
	boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
	boot_cpu_data.x86 = 0x17;

	KTEST_EXPECT_EQ(t, reserve_perfctr_nmi(0xc0010203), 1);
	KTEST_EXPECT_EQ(t, reserve_perfctr_nmi(0xc0010203), 0);
	// The legacy number of the same bit is taken too.
	KTEST_EXPECT_EQ(t, reserve_perfctr_nmi(0xc0010005), 0);
	release_perfctr_nmi(0xc0010203);
	KTEST_EXPECT_EQ(t, reserve_perfctr_nmi(0xc0010203), 1);
	release_perfctr_nmi(0xc0010203);

	KTEST_EXPECT_EQ(t, reserve_evntsel_nmi(0xc0010200), 1);
	KTEST_EXPECT_EQ(t, reserve_evntsel_nmi(0xc0010200), 0);
	release_evntsel_nmi(0xc0010200);
	KTEST_EXPECT_EQ(t, reserve_evntsel_nmi(0xc0010200), 1);
	release_evntsel_nmi(0xc0010200);

	// Below the base: a huge bit number, not managed.
	KTEST_EXPECT_EQ(t, reserve_perfctr_nmi(0xc0010003), 1);
	KTEST_EXPECT_EQ(t, reserve_perfctr_nmi(0xc0010003), 1);
	release_perfctr_nmi(0xc0010003);

	boot_cpu_data = saved;
}
