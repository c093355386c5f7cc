// Frequency invariance: the maximum-ratio sources on canned MSRs, and the per-tick scale and
// frequency from canned APERF/MPERF counts.
#include <orvex/kernel.h>
#include <orvex/sprintf.h>
#include <asm/cpufeature.h>
#include <asm/percpu.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/log_watch.h"
#include "../aperfmperf.h"
#include "../cpu.h"
#include "cpu_fake.h"

KTEST_SUITE(aperfmperf, KTEST_BOOT);

using namespace cpu_fake;

namespace {

constexpr unsigned int NO_MSR = 0;

class invariance_state {
public:
	invariance_state()
		: max(arch_max_freq_ratio), turbo(arch_turbo_freq_ratio), key(arch_scale_freq_key),
		  khz(cpu_khz), samples(*aperfmperf_samples(0)), scale(*this_cpu_ptr(&arch_freq_scale))
	{
	}
	~invariance_state()
	{
		arch_max_freq_ratio = max;
		arch_turbo_freq_ratio = turbo;
		arch_scale_freq_key = key;
		cpu_khz = khz;
		*aperfmperf_samples(0) = samples;
		*this_cpu_ptr(&arch_freq_scale) = scale;
	}

private:
	u64 max, turbo;
	int key;
	unsigned int khz;
	struct aperfmperf samples;
	unsigned long scale;
};

} // namespace

KTEST(aperfmperf, max_freq_ratio)
{
	static const struct {
		const char *what;
		u8 model;
		msr msrs[5]; // index NO_MSR: none
		bool ok;
		u64 max, turbo;
	} cases[] = {
		{ "four-core ratio", 0x9e,
		  { { 0xce, 20 << 8 }, { 0x1ad, 30ULL << 24 | 36 }, { 0x1a0, 0 } }, true, 1536, 1536 },
		{ "single-core ratio when no four-core one", 0x9e,
		  { { 0xce, 20 << 8 }, { 0x1ad, 40 }, { 0x1a0, 0 } }, true, 2048, 2048 },
		{ "turbo disabled", 0x9e,
		  { { 0xce, 20 << 8 }, { 0x1ad, 30ULL << 24 }, { 0x1a0, 1ULL << 38 } }, true, 1024, 1536 },
		{ "all registers read 0", 0x9e, { { 0xce, 0 }, { 0x1ad, 0 }, { 0x1a0, 0 } }, false, 0, 0 },
		{ "no registers", 0x9e, {}, false, 0, 0 },
		{ "Atom ratios", 0x37, { { 0x66a, 16 << 16 }, { 0x66c, 24 } }, true, 1536, 1536 },
		{ "group sizes below 4 fall back", 0x55,
		  { { 0xce, 20 << 8 }, { 0x1ad, 30ULL << 24 | 25 }, { 0x1ae, 0x0303030303030303 } },
		  true, 1536, 1536 },
		{ "group size 4 found", 0x55,
		  { { 0xce, 20 << 8 }, { 0x1ad, 0x1e1f20ULL << 8 | 25 }, { 0x1ae, 0x100c0804020100 } },
		  true, 1536, 0 }, // byte 3 of the counts is the first of 4 or more
		{ "Knights Landing delta", 0x57,
		  { { 0xce, 20 << 8 }, { 0x1ad, 2ULL << 29 | 30 << 8 } }, true, 1433, 1433 },
	};
	for (const auto &c : cases) {
		invariance_state keep;
		msr msrs[5];
		size_t n = 0;
		for (const msr &m : c.msrs)
			if (m.index != NO_MSR)
				msrs[n++] = m;
		fake_cpu fake(nullptr, 0, msrs, n);
		boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
		boot_cpu_data.x86 = 6;
		boot_cpu_data.x86_model = c.model;
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_APERFMPERF);
		arch_max_freq_ratio = arch_turbo_freq_ratio = 1024;
		KTEST_EXPECT_EQ(t, intel_set_max_freq_ratio(), c.ok);
		if (!c.ok)
			continue;
		u64 turbo = c.turbo ? c.turbo : c.max;
		if (arch_max_freq_ratio != c.max || arch_turbo_freq_ratio != turbo)
			ktest_fail(t, __FILE__, __LINE__, "%s: max %llu turbo %llu, want %llu %llu", c.what,
				   (unsigned long long)arch_max_freq_ratio,
				   (unsigned long long)arch_turbo_freq_ratio, (unsigned long long)c.max,
				   (unsigned long long)turbo);
		arch_scale_freq_key = 0;
		log_watch log;
		freq_invariance_enable();
		char line[120];
		snprintf(line, sizeof(line),
			 "Estimated ratio of average max frequency by base frequency (times 1024): %llu",
			 (unsigned long long)c.max);
		KTEST_EXPECT_EQ(t, log.count(line), 1);
	}
}

// The scale of one tick against the expected maximum, the frequency from the last sample,
// and a tick without MPERF progress switching invariance off.
// The boot stage runs on CPU 0 alone.
KTEST(aperfmperf, tick)
{
	invariance_state keep;
	msr msrs[] = { { 0xe8, 1000 }, { 0xe7, 1000 } };
	fake_cpu fake(nullptr, 0, msrs, ARRAY_SIZE(msrs));
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_APERFMPERF);
	cpu_khz = 2000000;
	arch_max_freq_ratio = 2048;
	arch_scale_freq_key = 1;
	ap_init_aperfmperf();

	msrs[0].value += 1500;
	msrs[1].value += 1000;
	arch_scale_freq_tick();
	// 1500 / 1000 of the base, against a maximum of twice the base.
	KTEST_EXPECT_EQ(t, *this_cpu_ptr(&arch_freq_scale), 768UL);
	KTEST_EXPECT_EQ(t, arch_freq_get_on_cpu(0), 3000000U);

	// Faster than the maximum is capped.
	msrs[0].value += 5000;
	msrs[1].value += 1000;
	arch_scale_freq_tick();
	KTEST_EXPECT_EQ(t, *this_cpu_ptr(&arch_freq_scale), 1024UL);

	log_watch log;
	msrs[0].value += 1000;
	arch_scale_freq_tick();
	KTEST_EXPECT_EQ(t, log.count("Scheduler frequency invariance went wobbly, disabling!"), 1);
	KTEST_EXPECT_EQ(t, arch_scale_freq_key, 0);
	KTEST_EXPECT_EQ(t, *this_cpu_ptr(&arch_freq_scale), 1024UL);
	// No MPERF progress: the frequency falls back to the calibrated one.
	KTEST_EXPECT_EQ(t, arch_freq_get_on_cpu(0), 2000000U);
}
