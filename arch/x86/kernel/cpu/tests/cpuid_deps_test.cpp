// Clearing features with their dependants, the "clearcpuid=" list, and the boot
// command-line search the early options use.
#include <orvex/kernel.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/string.h>
#include <asm/cpufeature.h>
#include <testing/ktest/ktest.h>
#include "../cpu.h"

KTEST_SUITE(cpu_deps, KTEST_BOOT);

namespace {

constexpr unsigned int NWORDS = NCAPINTS + NBUGINTS;

bool in(const u32 *words, unsigned int bit) { return (words[bit / 32] >> (bit % 32)) & 1; }

// Every AVX-512 feature.
constexpr unsigned int avx512[] = {
	X86_FEATURE_AVX512F,	     X86_FEATURE_AVX512IFMA,	   X86_FEATURE_AVX512PF,
	X86_FEATURE_AVX512ER,	     X86_FEATURE_AVX512CD,	   X86_FEATURE_AVX512DQ,
	X86_FEATURE_AVX512BW,	     X86_FEATURE_AVX512VL,	   X86_FEATURE_AVX512VBMI,
	X86_FEATURE_AVX512_VBMI2,    X86_FEATURE_AVX512_VNNI,	   X86_FEATURE_AVX512_BITALG,
	X86_FEATURE_AVX512_4VNNIW,   X86_FEATURE_AVX512_4FMAPS,	   X86_FEATURE_AVX512_VPOPCNTDQ,
	X86_FEATURE_AVX512_VP2INTERSECT, X86_FEATURE_AVX512_BF16, X86_FEATURE_AVX512_FP16,
};

struct closure_case {
	unsigned int feature;
	const unsigned int *also; // the dependants that must go with it
	size_t nr_also;
};

constexpr unsigned int avx_deps[] = {
	X86_FEATURE_FMA, X86_FEATURE_VAES, X86_FEATURE_VPCLMULQDQ, X86_FEATURE_AVX2,
};
constexpr unsigned int xsaves_deps[] = {
	X86_FEATURE_ENQCMD, X86_FEATURE_XFD, X86_FEATURE_AMX_TILE, X86_FEATURE_SHSTK,
};
constexpr unsigned int cqm_deps[] = {
	X86_FEATURE_CQM_OCCUP_LLC, X86_FEATURE_CQM_MBM_TOTAL, X86_FEATURE_CQM_MBM_LOCAL,
	X86_FEATURE_BMEC,
};
constexpr unsigned int sgx_deps[] = {
	X86_FEATURE_SGX_LC, X86_FEATURE_SGX1, X86_FEATURE_SGX2, X86_FEATURE_SGX_EDECCSSA,
};
constexpr unsigned int lkgs_deps[] = { X86_FEATURE_FRED };
constexpr unsigned int avx512vl_deps[] = {
	X86_FEATURE_AVX512_VBMI2, X86_FEATURE_AVX512_VNNI, X86_FEATURE_AVX512_BITALG,
	X86_FEATURE_AVX512_VP2INTERSECT, X86_FEATURE_AVX512_BF16,
};

// A record with every feature, cleared of one feature; returns what went.
void clear_from_full(unsigned int feature, u32 gone[NWORDS])
{
	struct cpuinfo_x86 rec = {};
	memset(rec.x86_capability, 0xff, sizeof(rec.x86_capability));
	clear_cpu_cap(&rec, feature);
	for (unsigned int i = 0; i < NWORDS; i++)
		gone[i] = ~rec.x86_capability[i];
}

} // namespace

// Clearing AVX takes FMA, VAES, VPCLMULQDQ, AVX2 and every AVX-512 feature with it, and
// nothing else.
KTEST(cpu_deps, avx_closure)
{
	u32 gone[NWORDS];
	clear_from_full(X86_FEATURE_AVX, gone);

	u32 expect[NWORDS] = {};
	expect[X86_FEATURE_AVX / 32] |= 1U << (X86_FEATURE_AVX % 32);
	for (unsigned int f : avx_deps)
		expect[f / 32] |= 1U << (f % 32);
	for (unsigned int f : avx512)
		expect[f / 32] |= 1U << (f % 32);
	for (unsigned int i = 0; i < NWORDS; i++)
		KTEST_EXPECT_EQ(t, gone[i], expect[i]);
}

// Other chains: each feature takes at least its listed dependants; the record keeps
// features that depend on something else.
KTEST(cpu_deps, closures)
{
	static const closure_case cases[] = {
		{ X86_FEATURE_XSAVES, xsaves_deps, ARRAY_SIZE(xsaves_deps) },
		{ X86_FEATURE_CQM_LLC, cqm_deps, ARRAY_SIZE(cqm_deps) },
		{ X86_FEATURE_SGX, sgx_deps, ARRAY_SIZE(sgx_deps) },
		{ X86_FEATURE_LKGS, lkgs_deps, ARRAY_SIZE(lkgs_deps) },
		{ X86_FEATURE_AVX512VL, avx512vl_deps, ARRAY_SIZE(avx512vl_deps) },
		// Through the whole FPU chain down to AVX-512.
		{ X86_FEATURE_FPU, avx512, ARRAY_SIZE(avx512) },
	};
	for (const auto &c : cases) {
		u32 gone[NWORDS];
		clear_from_full(c.feature, gone);
		KTEST_EXPECT_TRUE(t, in(gone, c.feature));
		for (size_t i = 0; i < c.nr_also; i++)
			KTEST_EXPECT_TRUE(t, in(gone, c.also[i]));
	}

	u32 gone[NWORDS];
	clear_from_full(X86_FEATURE_AVX512VL, gone);
	KTEST_EXPECT_FALSE(t, in(gone, X86_FEATURE_AVX512F));
	KTEST_EXPECT_FALSE(t, in(gone, X86_FEATURE_AVX512_FP16)); // needs avx512bw only
	clear_from_full(X86_FEATURE_SGX1, gone);
	KTEST_EXPECT_FALSE(t, in(gone, X86_FEATURE_SGX));
	KTEST_EXPECT_FALSE(t, in(gone, X86_FEATURE_SGX_LC));
	KTEST_EXPECT_TRUE(t, in(gone, X86_FEATURE_SGX2));
	// One of two prerequisites is enough to lose the feature.
	clear_from_full(X86_FEATURE_CQM_MBM_LOCAL, gone);
	KTEST_EXPECT_TRUE(t, in(gone, X86_FEATURE_BMEC));
	KTEST_EXPECT_FALSE(t, in(gone, X86_FEATURE_CQM_MBM_TOTAL));
	clear_from_full(X86_FEATURE_XGETBV1, gone);
	KTEST_EXPECT_TRUE(t, in(gone, X86_FEATURE_AMX_TILE));
	// Bugs have no dependants.
	clear_from_full(X86_BUG_SPECTRE_V2, gone);
	for (unsigned int i = 0; i < NWORDS; i++)
		KTEST_EXPECT_EQ(t, gone[i], i == X86_BUG_SPECTRE_V2 / 32 ?
						     1U << (X86_BUG_SPECTRE_V2 % 32) : 0U);
}

// The global form clears the feature and its dependants in the boot record and remembers
// them for every later identification, and touches nothing else; the state is put back
// afterwards.
KTEST(cpu_deps, clear_for_all_processors)
{
	const struct cpuinfo_x86 saved_boot = boot_cpu_data;
	u32 saved_cleared[NWORDS];
	memcpy(saved_cleared, cpu_caps_cleared, sizeof(saved_cleared));

	boot_cpu_data.x86_capability[X86_FEATURE_AVX2 / 32] |= 1U << (X86_FEATURE_AVX2 % 32);
	setup_clear_cpu_cap(X86_FEATURE_AVX);
	struct cpuinfo_x86 after = boot_cpu_data;
	u32 cleared_after[NWORDS];
	memcpy(cleared_after, cpu_caps_cleared, sizeof(cleared_after));

	memcpy(cpu_caps_cleared, saved_cleared, sizeof(saved_cleared));
	boot_cpu_data = saved_boot;

	u32 closure[NWORDS];
	clear_from_full(X86_FEATURE_AVX, closure);
	KTEST_EXPECT_FALSE(t, cpu_has(&after, X86_FEATURE_AVX));
	KTEST_EXPECT_FALSE(t, cpu_has(&after, X86_FEATURE_AVX2));
	for (unsigned int i = 0; i < NWORDS; i++) {
		// Remembered: the whole closure, in addition to what was there.
		KTEST_EXPECT_EQ(t, cleared_after[i], saved_cleared[i] | closure[i]);
		// The boot record lost the closure and nothing else.
		u32 before = saved_boot.x86_capability[i];
		if (i == X86_FEATURE_AVX2 / 32)
			before |= 1U << (X86_FEATURE_AVX2 % 32);
		KTEST_EXPECT_EQ(t, after.x86_capability[i], before & ~closure[i]);
	}
}

// A number past the bug words is refused with a warning and changes nothing.
KTEST(cpu_deps, out_of_range)
{
	struct cpuinfo_x86 rec = {};
	memset(rec.x86_capability, 0xff, sizeof(rec.x86_capability));
	clear_cpu_cap(&rec, NWORDS * 32);
	for (unsigned int i = 0; i < NWORDS; i++)
		KTEST_EXPECT_EQ(t, rec.x86_capability[i], 0xffffffffU);
}

KTEST(cpu_deps, clearcpuid_list)
{
	static const struct {
		const char *arg;
		unsigned int accepted;
		unsigned int bits[3]; // the features marked, 0 ending the list
	} cases[] = {
		{ "avx", 1, { X86_FEATURE_AVX } },
		{ "avx,fma", 2, { X86_FEATURE_AVX, X86_FEATURE_FMA } },
		// A number is a feature number; one that names no feature is skipped silently.
		{ "252,704,767", 1, { X86_FEATURE_ZEN } },
		{ "154", 1, { X86_FEATURE_XSAVE } },
		{ "nosuchflag", 0, {} },
		// Names of hidden features are not accepted, and names compare exactly.
		{ "zen,AVX,av,avx2x", 0, {} },
		{ "sse4_2,,pni", 2, { X86_FEATURE_SSE4_2, X86_FEATURE_PNI } },
		{ "", 0, {} },
	};
	for (const auto &c : cases) {
		u32 clear[NWORDS] = {};
		KTEST_EXPECT_EQ(t, clearcpuid_parse(c.arg, clear), c.accepted);
		u32 expect[NWORDS] = {};
		for (unsigned int b : c.bits)
			if (b)
				expect[b / 32] |= 1U << (b % 32);
		KTEST_EXPECT_MEMEQ(t, clear, expect, sizeof(expect));
	}
}

KTEST(cpu_deps, cap_names)
{
	static const struct {
		unsigned int bit;
		const char *name; // nullptr: not shown
	} cases[] = {
		{ X86_FEATURE_FPU, "fpu" },
		{ X86_FEATURE_PNI, "pni" },
		{ X86_FEATURE_SSE4_1, "sse4_1" },
		{ X86_FEATURE_PDPE1GB, "pdpe1gb" },
		{ X86_FEATURE_3DNOWPREFETCH, "3dnowprefetch" },
		{ X86_FEATURE_CONSTANT_TSC, "constant_tsc" },
		{ X86_FEATURE_HYPERVISOR, "hypervisor" },
		{ X86_FEATURE_AVX512_VNNI, "avx512_vnni" },
		{ X86_FEATURE_IBRS_ENHANCED, "ibrs_enhanced" },
		{ X86_FEATURE_ALWAYS, nullptr },
		{ X86_FEATURE_ZEN, nullptr },
		{ X86_FEATURE_MSR_SPEC_CTRL, nullptr },
		{ X86_FEATURE_SPEC_CTRL, nullptr },
		{ X86_FEATURE_APIC_MSRS_FENCE, nullptr },
		{ X86_FEATURE_LKGS, nullptr },
		{ X86_FEATURE_OSXSAVE, nullptr },
		{ 2 * 32 + 0, nullptr }, // word 2 is never filled
	};
	for (const auto &c : cases)
		KTEST_EXPECT_STREQ(t, x86_cap_flags[c.bit], c.name);

	KTEST_EXPECT_STREQ(t, x86_bug_flags[X86_BUG_CPU_MELTDOWN - NCAPINTS * 32], "cpu_meltdown");
	KTEST_EXPECT_STREQ(t, x86_bug_flags[X86_BUG_SRSO - NCAPINTS * 32], "srso");
	KTEST_EXPECT_STREQ(t, x86_bug_flags[X86_BUG_VMSCAPE - NCAPINTS * 32], "vmscape");
	KTEST_EXPECT_STREQ(t, x86_bug_flags[X86_BUG_NULL_SEG - NCAPINTS * 32], "null_seg");

	// No two shown features share a name: a name given to "clearcpuid=" means one bit.
	for (unsigned int i = 0; i < NCAPINTS * 32; i++)
		for (unsigned int j = i + 1; x86_cap_flags[i] && j < NCAPINTS * 32; j++)
			if (x86_cap_flags[j] && !strcmp(x86_cap_flags[i], x86_cap_flags[j]))
				ktest_fail(t, __FILE__, __LINE__, "name %s at %u and %u",
					   x86_cap_flags[i], i, j);
}

KTEST(cpu_deps, cmdline_search)
{
	KTEST_EXPECT_EQ(t, cmdline_find_option_bool("quiet splash", "quiet"), 1);
	KTEST_EXPECT_EQ(t, cmdline_find_option_bool("quiet splash", "splash"), 7);
	KTEST_EXPECT_EQ(t, cmdline_find_option_bool("quiet splash", "spla"), 0);
	KTEST_EXPECT_EQ(t, cmdline_find_option_bool("cart car", "car"), 6);
	KTEST_EXPECT_EQ(t, cmdline_find_option_bool("noxsave=1", "noxsave"), 0);
	KTEST_EXPECT_EQ(t, cmdline_find_option_bool(nullptr, "x"), -1);

	char buf[8];
	KTEST_EXPECT_EQ(t, cmdline_find_option("a=1 a=22", "a", buf, 8), 2);
	KTEST_EXPECT_STREQ(t, buf, "22");
	KTEST_EXPECT_EQ(t, cmdline_find_option("a=1 a=22", "a", buf, 2), 2);
	KTEST_EXPECT_STREQ(t, buf, "2");
	KTEST_EXPECT_EQ(t, cmdline_find_option("ba=1 a", "a", buf, 8), -1);
	KTEST_EXPECT_EQ(t, cmdline_find_option("fred=on\tx", "fred", buf, 8), 2);
	KTEST_EXPECT_STREQ(t, buf, "on");
	KTEST_EXPECT_EQ(t, cmdline_find_option(nullptr, "a", buf, 8), -1);
}

// The effect of the boot's own command line: with "clearcpuid=", the features it names and
// their dependants are gone for every processor and the kernel is tainted, unless nothing
// was accepted; without it, no feature was cleared that way and there is no taint.
KTEST_SUITE(cpu_clearcpuid, KTEST_LATE);

KTEST(cpu_clearcpuid, boot_command_line)
{
	char arg[128];
	int len = cmdline_find_option(boot_command_line, "clearcpuid", arg, sizeof(arg));
	bool tainted = test_taint(TAINT_CPU_OUT_OF_SPEC);

	if (len <= 0) {
		KTEST_EXPECT_FALSE(t, tainted);
		return;
	}
	// Of a value longer than 127 characters the last, cut, item counts for nothing.
	const char *cut = nullptr;
	if (len >= (int)sizeof(arg)) {
		char *comma = strrchr(arg, ',');
		if (!comma) {
			KTEST_EXPECT_FALSE(t, tainted);
			return;
		}
		*comma = '\0';
		cut = comma + 1;
	}

	u32 named[NWORDS] = {};
	unsigned int accepted = clearcpuid_parse(arg, named);
	if (cut) {
		// The front of a longer name may name a feature by itself: it must be kept,
		// unless it goes as a dependant of a named one.
		for (unsigned int bit = 0; bit < NCAPINTS * 32; bit++) {
			if (!x86_cap_flags[bit] || strcmp(x86_cap_flags[bit], cut))
				continue;
			bool dependant = false;
			for (unsigned int n = 0; n < NCAPINTS * 32; n++) {
				u32 gone[NWORDS];
				if (!in(named, n))
					continue;
				clear_from_full(n, gone);
				dependant |= in(gone, bit);
			}
			if (!dependant)
				KTEST_EXPECT_FALSE(t, in(cpu_caps_cleared, bit));
		}
	}
	KTEST_EXPECT_EQ(t, tainted, accepted > 0);
	for (unsigned int bit = 0; bit < NCAPINTS * 32; bit++) {
		if (!in(named, bit))
			continue;
		KTEST_EXPECT_FALSE(t, boot_cpu_has(bit));
		KTEST_EXPECT_TRUE(t, in(cpu_caps_cleared, bit));
		// Every dependant went too.
		u32 gone[NWORDS];
		clear_from_full(bit, gone);
		for (unsigned int dep = 0; dep < NCAPINTS * 32; dep++)
			if (in(gone, dep) && (boot_cpu_has(dep) || !in(cpu_caps_cleared, dep)))
				ktest_fail(t, __FILE__, __LINE__,
					   "feature %u stayed after clearing %u", dep, bit);
	}
}
