// Features reported by CPUID leaves whose registers are not kept whole: each is looked up
// bit by bit in its leaf and set as a feature of its own.
#include <asm/cpufeature.h>
#include "cpu.h"

extern "C" {

const struct cpuid_bit cpuid_bits[] = {
	{ X86_FEATURE_APERFMPERF, CPUID_ECX, 0, 0x00000006, 0 },
	{ X86_FEATURE_EPB, CPUID_ECX, 3, 0x00000006, 0 },
	{ X86_FEATURE_INTEL_PPIN, CPUID_EBX, 0, 0x00000007, 1 },
	{ X86_FEATURE_RRSBA_CTRL, CPUID_EDX, 2, 0x00000007, 2 },
	{ X86_FEATURE_BHI_CTRL, CPUID_EDX, 4, 0x00000007, 2 },
	{ X86_FEATURE_CQM_LLC, CPUID_EDX, 1, 0x0000000f, 0 },
	{ X86_FEATURE_CQM_OCCUP_LLC, CPUID_EDX, 0, 0x0000000f, 1 },
	{ X86_FEATURE_CQM_MBM_TOTAL, CPUID_EDX, 1, 0x0000000f, 1 },
	{ X86_FEATURE_CQM_MBM_LOCAL, CPUID_EDX, 2, 0x0000000f, 1 },
	{ X86_FEATURE_CAT_L3, CPUID_EBX, 1, 0x00000010, 0 },
	{ X86_FEATURE_CAT_L2, CPUID_EBX, 2, 0x00000010, 0 },
	{ X86_FEATURE_CDP_L3, CPUID_ECX, 2, 0x00000010, 1 },
	{ X86_FEATURE_CDP_L2, CPUID_ECX, 2, 0x00000010, 2 },
	{ X86_FEATURE_MBA, CPUID_EBX, 3, 0x00000010, 0 },
	{ X86_FEATURE_PER_THREAD_MBA, CPUID_ECX, 0, 0x00000010, 3 },
	{ X86_FEATURE_SGX1, CPUID_EAX, 0, 0x00000012, 0 },
	{ X86_FEATURE_SGX2, CPUID_EAX, 1, 0x00000012, 0 },
	{ X86_FEATURE_SGX_EDECCSSA, CPUID_EAX, 11, 0x00000012, 0 },
	{ X86_FEATURE_HW_PSTATE, CPUID_EDX, 7, 0x80000007, 0 },
	{ X86_FEATURE_CPB, CPUID_EDX, 9, 0x80000007, 0 },
	{ X86_FEATURE_PROC_FEEDBACK, CPUID_EDX, 11, 0x80000007, 0 },
	{ X86_FEATURE_FAST_CPPC, CPUID_EDX, 15, 0x80000007, 0 },
	{ X86_FEATURE_MBA, CPUID_EBX, 6, 0x80000008, 0 },
	{ X86_FEATURE_COHERENCY_SFW_NO, CPUID_EBX, 31, 0x8000001f, 0 },
	{ X86_FEATURE_SMBA, CPUID_EBX, 2, 0x80000020, 0 },
	{ X86_FEATURE_BMEC, CPUID_EBX, 3, 0x80000020, 0 },
	{ X86_FEATURE_TSA_SQ_NO, CPUID_ECX, 1, 0x80000021, 0 },
	{ X86_FEATURE_TSA_L1_NO, CPUID_ECX, 2, 0x80000021, 0 },
	{ X86_FEATURE_PERFMON_V2, CPUID_EAX, 0, 0x80000022, 0 },
	{ X86_FEATURE_AMD_LBR_V2, CPUID_EAX, 1, 0x80000022, 0 },
	{ X86_FEATURE_AMD_LBR_PMC_FREEZE, CPUID_EAX, 2, 0x80000022, 0 },
	{ 0, 0, 0, 0, 0 },
};

void init_scattered_cpuid_features(struct cpuinfo_x86 *c)
{
	for (const struct cpuid_bit *cb = cpuid_bits; cb->feature; cb++) {
		// The leaf must lie inside the range the processor enumerates.
		u32 max_level = ident_cpuid_eax(cb->level & 0xffff0000);
		if (max_level < cb->level || max_level > (cb->level | 0xffff))
			continue;

		u32 regs[4];
		ident_cpuid(cb->level, cb->sub_leaf, regs);
		if (regs[cb->reg] & (1U << cb->bit))
			set_cpu_cap(c, cb->feature);
	}
}

} // extern "C"
