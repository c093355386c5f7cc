// Features that need other features: clearing one clears everything that depends on it,
// directly or through a chain.
#include <orvex/bug.h>
#include <asm/cpufeature.h>
#include "cpu.h"

namespace {

constexpr unsigned int MAX_FEATURE_BITS = (NCAPINTS + NBUGINTS) * 32;

inline bool test_bit_in(const u32 *words, unsigned int bit)
{
	return (words[bit / 32] >> (bit % 32)) & 1;
}

// Clear one feature: in c, or for every processor (boot record and forced-off set).
void clear_feature(struct cpuinfo_x86 *c, unsigned int feature)
{
	if (!c) {
		clear_feature(&boot_cpu_data, feature);
		__atomic_fetch_or(&cpu_caps_cleared[feature / 32], 1U << (feature % 32),
				  __ATOMIC_RELAXED);
		return;
	}
	__atomic_fetch_and(&c->x86_capability[feature / 32], ~(1U << (feature % 32)),
			   __ATOMIC_RELAXED);
}

} // namespace

extern "C" {

// Each row: the feature, then the feature it depends on.
const struct cpuid_dep cpuid_deps[] = {
	{ X86_FEATURE_FXSR, X86_FEATURE_FPU },
	{ X86_FEATURE_XSAVEOPT, X86_FEATURE_XSAVE },
	{ X86_FEATURE_XSAVEC, X86_FEATURE_XSAVE },
	{ X86_FEATURE_XSAVES, X86_FEATURE_XSAVE },
	{ X86_FEATURE_AVX, X86_FEATURE_XSAVE },
	{ X86_FEATURE_PKU, X86_FEATURE_XSAVE },
	{ X86_FEATURE_MPX, X86_FEATURE_XSAVE },
	{ X86_FEATURE_XGETBV1, X86_FEATURE_XSAVE },
	{ X86_FEATURE_CMOV, X86_FEATURE_FXSR },
	{ X86_FEATURE_MMX, X86_FEATURE_FXSR },
	{ X86_FEATURE_MMXEXT, X86_FEATURE_MMX },
	{ X86_FEATURE_FXSR_OPT, X86_FEATURE_FXSR },
	{ X86_FEATURE_XSAVE, X86_FEATURE_FXSR },
	{ X86_FEATURE_SSE, X86_FEATURE_FXSR },
	{ X86_FEATURE_SSE2, X86_FEATURE_SSE },
	{ X86_FEATURE_PNI, X86_FEATURE_SSE2 },
	{ X86_FEATURE_SSE4_1, X86_FEATURE_SSE2 },
	{ X86_FEATURE_SSE4_2, X86_FEATURE_SSE2 },
	{ X86_FEATURE_PNI, X86_FEATURE_SSE2 },
	{ X86_FEATURE_PCLMULQDQ, X86_FEATURE_SSE2 },
	{ X86_FEATURE_SSSE3, X86_FEATURE_SSE2 },
	{ X86_FEATURE_F16C, X86_FEATURE_SSE2 },
	{ X86_FEATURE_AES, X86_FEATURE_SSE2 },
	{ X86_FEATURE_SHA_NI, X86_FEATURE_SSE2 },
	{ X86_FEATURE_GFNI, X86_FEATURE_SSE2 },
	{ X86_FEATURE_FMA, X86_FEATURE_AVX },
	{ X86_FEATURE_VAES, X86_FEATURE_AVX },
	{ X86_FEATURE_VPCLMULQDQ, X86_FEATURE_AVX },
	{ X86_FEATURE_AVX2, X86_FEATURE_AVX },
	{ X86_FEATURE_AVX512F, X86_FEATURE_AVX },
	{ X86_FEATURE_AVX512IFMA, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512PF, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512ER, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512CD, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512DQ, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512BW, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512VL, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512VBMI, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512_VBMI2, X86_FEATURE_AVX512VL },
	{ X86_FEATURE_AVX512_VNNI, X86_FEATURE_AVX512VL },
	{ X86_FEATURE_AVX512_BITALG, X86_FEATURE_AVX512VL },
	{ X86_FEATURE_AVX512_4VNNIW, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512_4FMAPS, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512_VPOPCNTDQ, X86_FEATURE_AVX512F },
	{ X86_FEATURE_AVX512_VP2INTERSECT, X86_FEATURE_AVX512VL },
	{ X86_FEATURE_CQM_OCCUP_LLC, X86_FEATURE_CQM_LLC },
	{ X86_FEATURE_CQM_MBM_TOTAL, X86_FEATURE_CQM_LLC },
	{ X86_FEATURE_CQM_MBM_LOCAL, X86_FEATURE_CQM_LLC },
	{ X86_FEATURE_BMEC, X86_FEATURE_CQM_MBM_TOTAL },
	{ X86_FEATURE_BMEC, X86_FEATURE_CQM_MBM_LOCAL },
	{ X86_FEATURE_AVX512_BF16, X86_FEATURE_AVX512VL },
	{ X86_FEATURE_AVX512_FP16, X86_FEATURE_AVX512BW },
	{ X86_FEATURE_ENQCMD, X86_FEATURE_XSAVES },
	{ X86_FEATURE_PER_THREAD_MBA, X86_FEATURE_MBA },
	{ X86_FEATURE_SGX_LC, X86_FEATURE_SGX },
	{ X86_FEATURE_SGX1, X86_FEATURE_SGX },
	{ X86_FEATURE_SGX2, X86_FEATURE_SGX1 },
	{ X86_FEATURE_SGX_EDECCSSA, X86_FEATURE_SGX1 },
	{ X86_FEATURE_XFD, X86_FEATURE_XSAVES },
	{ X86_FEATURE_XFD, X86_FEATURE_XGETBV1 },
	{ X86_FEATURE_AMX_TILE, X86_FEATURE_XFD },
	{ X86_FEATURE_SHSTK, X86_FEATURE_XSAVES },
	{ X86_FEATURE_FRED, X86_FEATURE_LKGS },
	{ 0, 0 },
};

void do_clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int feature)
{
	if (WARN_ON(feature >= MAX_FEATURE_BITS))
		return;
	// Features are fixed once the kernel text has been patched for them.
	WARN_ON(boot_cpu_has(feature) && alternatives_patched);

	clear_feature(c, feature);

	// Clear the dependants, pass after pass, until a pass finds nothing new.
	u32 disabled[NCAPINTS + NBUGINTS] = {};
	disabled[feature / 32] |= 1U << (feature % 32);
	bool changed;
	do {
		changed = false;
		for (const struct cpuid_dep *d = cpuid_deps; d->feature; d++) {
			if (!test_bit_in(disabled, d->depends) || test_bit_in(disabled, d->feature))
				continue;
			changed = true;
			disabled[d->feature / 32] |= 1U << (d->feature % 32);
			clear_feature(c, d->feature);
		}
	} while (changed);
}

void clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int feature)
{
	do_clear_cpu_cap(c, feature);
}

void setup_clear_cpu_cap(unsigned int feature)
{
	do_clear_cpu_cap(nullptr, feature);
}

} // extern "C"

static_assert(sizeof(cpuid_deps) / sizeof(cpuid_deps[0]) == 63 + 1);
