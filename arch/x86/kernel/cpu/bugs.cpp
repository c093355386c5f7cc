// Which speculative-execution and data-sampling weaknesses the processor has: decided once
// on the boot processor from two model tables, IA32_ARCH_CAPABILITIES and a few features,
// and recorded as bug bits that every processor inherits.
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include "cpu.h"

namespace {

// Whitelist flags: what a processor family is known not to suffer from.
enum : unsigned long {
	NO_SPECULATION = 1UL << 0,
	NO_MELTDOWN = 1UL << 1,
	NO_SSB = 1UL << 2,
	NO_L1TF = 1UL << 3,
	NO_MDS = 1UL << 4,
	MSBDS_ONLY = 1UL << 5,
	NO_SWAPGS = 1UL << 6,
	NO_ITLB_MULTIHIT = 1UL << 7,
	NO_SPECTRE_V2 = 1UL << 8,
	NO_MMIO = 1UL << 9,
	NO_EIBRS_PBRSB = 1UL << 10,
	NO_BHI = 1UL << 11,
};

// Blacklist flags: what a model is known to suffer from.
enum : unsigned long {
	SRBDS = 1UL << 0,
	MMIO = 1UL << 1,
	MMIO_SBDS = 1UL << 2,
	RETBLEED = 1UL << 3,
	SMT_RSB = 1UL << 4,
	SRSO = 1UL << 5,
	GDS = 1UL << 6,
	RFDS = 1UL << 7,
	ITS = 1UL << 8,
	ITS_NATIVE_ONLY = 1UL << 9,
	TSA = 1UL << 10,
	VMSCAPE = 1UL << 11,
};

constexpr x86_cpu_id family(u16 vendor, u16 fam, unsigned long flags)
{
	return x86_cpu_match(vendor, fam, X86_MODEL_ANY, X86_STEPPING_ANY, X86_FEATURE_ANY, flags);
}

constexpr x86_cpu_id intel6(u16 model, unsigned long flags)
{
	return x86_cpu_match(X86_VENDOR_INTEL, 6, model, X86_STEPPING_ANY, X86_FEATURE_ANY, flags);
}

constexpr x86_cpu_id intel6_steppings(u16 model, u16 steppings, unsigned long flags)
{
	return x86_cpu_match(X86_VENDOR_INTEL, 6, model, steppings, X86_FEATURE_ANY, flags);
}

constexpr unsigned long AMD_BEFORE_13H = NO_MELTDOWN | NO_SSB | NO_L1TF | NO_MDS | NO_SWAPGS |
				  NO_ITLB_MULTIHIT | NO_MMIO | NO_BHI;
constexpr unsigned long AMD_LATER = NO_MELTDOWN | NO_L1TF | NO_MDS | NO_SWAPGS |
				  NO_ITLB_MULTIHIT | NO_MMIO | NO_EIBRS_PBRSB | NO_BHI;
constexpr unsigned long SSB_FREE_SMALL_CORE = NO_SSB | NO_L1TF | MSBDS_ONLY | NO_SWAPGS |
					       NO_ITLB_MULTIHIT;
constexpr unsigned long FAMILY7_UNIFIED = NO_SWAPGS | NO_SPECTRE_V2 | NO_MMIO | NO_BHI;

} // namespace

extern "C" {

constinit const struct x86_cpu_id cpu_vuln_whitelist[] = {
	family(X86_VENDOR_ANY, 0x4, NO_SPECULATION),
	family(X86_VENDOR_CENTAUR, 0x5, NO_SPECULATION),
	family(X86_VENDOR_INTEL, 0x5, NO_SPECULATION),
	family(X86_VENDOR_NSC, 0x5, NO_SPECULATION),
	family(X86_VENDOR_VORTEX, 0x5, NO_SPECULATION),
	family(X86_VENDOR_VORTEX, 0x6, NO_SPECULATION),

	intel6(0x8d, NO_MMIO),
	intel6(0x8c, NO_MMIO),
	intel6(0x97, NO_MMIO),
	intel6(0x9a, NO_MMIO),

	intel6(0x36, NO_SPECULATION | NO_ITLB_MULTIHIT),
	intel6(0x35, NO_SPECULATION | NO_ITLB_MULTIHIT),
	intel6(0x27, NO_SPECULATION | NO_ITLB_MULTIHIT),
	intel6(0x1c, NO_SPECULATION | NO_ITLB_MULTIHIT),
	intel6(0x26, NO_SPECULATION | NO_ITLB_MULTIHIT),

	intel6(0x37, SSB_FREE_SMALL_CORE),
	intel6(0x4d, SSB_FREE_SMALL_CORE),
	intel6(0x4a, SSB_FREE_SMALL_CORE),
	intel6(0x4c, SSB_FREE_SMALL_CORE),
	intel6(0x57, SSB_FREE_SMALL_CORE),
	intel6(0x85, SSB_FREE_SMALL_CORE),
	intel6(0x0e, NO_SSB),
	intel6(0x5a, SSB_FREE_SMALL_CORE),
	intel6(0x75, NO_SSB | NO_L1TF | NO_SWAPGS | NO_ITLB_MULTIHIT),

	intel6(0x5c, NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT | NO_MMIO),
	intel6(0x5f, NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT | NO_MMIO),
	intel6(0x7a, NO_L1TF | NO_MDS | NO_SWAPGS | NO_ITLB_MULTIHIT | NO_MMIO | NO_EIBRS_PBRSB),
	intel6(0x96, NO_EIBRS_PBRSB),
	intel6(0x9c, NO_EIBRS_PBRSB),
	intel6(0x86, NO_ITLB_MULTIHIT | NO_EIBRS_PBRSB),

	family(X86_VENDOR_AMD, 0x0f, AMD_BEFORE_13H),
	family(X86_VENDOR_AMD, 0x10, AMD_BEFORE_13H),
	family(X86_VENDOR_AMD, 0x11, AMD_BEFORE_13H),
	family(X86_VENDOR_AMD, 0x12, AMD_BEFORE_13H),
	family(X86_VENDOR_AMD, X86_FAMILY_ANY, AMD_LATER),
	family(X86_VENDOR_HYGON, X86_FAMILY_ANY, AMD_LATER),

	family(X86_VENDOR_CENTAUR, 0x7, FAMILY7_UNIFIED),
	family(X86_VENDOR_ZHAOXIN, 0x7, FAMILY7_UNIFIED),
	{},
};

constinit const struct x86_cpu_id cpu_vuln_blacklist[] = {
	intel6(0x2d, VMSCAPE),
	intel6(0x2a, VMSCAPE),
	intel6(0x3e, VMSCAPE),
	intel6(0x3a, SRBDS | VMSCAPE),
	intel6(0x3c, SRBDS | VMSCAPE),
	intel6(0x45, SRBDS | VMSCAPE),
	intel6(0x46, SRBDS | VMSCAPE),
	intel6(0x3f, MMIO | VMSCAPE),
	intel6(0x56, MMIO | VMSCAPE),
	intel6(0x4f, MMIO | VMSCAPE),
	intel6(0x47, SRBDS | VMSCAPE),
	intel6(0x3d, SRBDS | VMSCAPE),
	intel6_steppings(0x55, 0x3f, MMIO | RETBLEED | GDS | VMSCAPE),
	intel6(0x55, MMIO | RETBLEED | GDS | ITS | VMSCAPE),
	intel6(0x4e, SRBDS | MMIO | RETBLEED | GDS | VMSCAPE),
	intel6(0x5e, SRBDS | MMIO | RETBLEED | GDS | VMSCAPE),
	intel6_steppings(0x8e, 0xfff, SRBDS | MMIO | RETBLEED | GDS | VMSCAPE),
	intel6(0x8e, SRBDS | MMIO | RETBLEED | GDS | ITS | VMSCAPE),
	intel6_steppings(0x9e, 0x1fff, SRBDS | MMIO | RETBLEED | GDS | VMSCAPE),
	intel6(0x9e, SRBDS | MMIO | RETBLEED | GDS | ITS | VMSCAPE),
	intel6(0x66, RETBLEED | VMSCAPE),
	intel6(0x7e, MMIO | MMIO_SBDS | RETBLEED | GDS | ITS | ITS_NATIVE_ONLY),
	intel6(0x6c, MMIO | GDS | ITS | ITS_NATIVE_ONLY),
	intel6(0x6a, MMIO | GDS | ITS | ITS_NATIVE_ONLY),
	intel6(0xa5, MMIO | MMIO_SBDS | RETBLEED | GDS | ITS | VMSCAPE),
	intel6_steppings(0xa6, 0x1, MMIO | RETBLEED | ITS | VMSCAPE),
	intel6(0xa6, MMIO | MMIO_SBDS | RETBLEED | GDS | ITS | VMSCAPE),
	intel6(0x8c, GDS | ITS | ITS_NATIVE_ONLY),
	intel6(0x8d, GDS | ITS | ITS_NATIVE_ONLY),
	intel6(0x8a, MMIO | MMIO_SBDS | RETBLEED),
	intel6(0xa7, MMIO | RETBLEED | GDS | ITS | ITS_NATIVE_ONLY),
	intel6(0x97, RFDS | VMSCAPE),
	intel6(0x9a, RFDS | VMSCAPE),
	intel6(0xb7, RFDS | VMSCAPE),
	intel6(0xba, RFDS | VMSCAPE),
	intel6(0xbf, RFDS | VMSCAPE),
	intel6(0xaa, VMSCAPE),
	intel6(0xc5, VMSCAPE),
	intel6(0xc6, VMSCAPE),
	intel6(0xb5, VMSCAPE),
	intel6(0xbd, VMSCAPE),
	intel6(0x8f, VMSCAPE),
	intel6(0xad, VMSCAPE),
	intel6(0xcf, VMSCAPE),
	intel6(0xbe, RFDS | VMSCAPE),
	intel6(0x96, MMIO | MMIO_SBDS | RFDS),
	intel6(0x86, MMIO | RFDS),
	intel6(0x9c, MMIO | MMIO_SBDS | RFDS),
	intel6(0x5c, RFDS),
	intel6(0x5f, RFDS),
	intel6(0x7a, RFDS),
	intel6(0xaf, VMSCAPE),

	family(X86_VENDOR_AMD, 0x15, RETBLEED),
	family(X86_VENDOR_AMD, 0x16, RETBLEED),
	family(X86_VENDOR_AMD, 0x17, RETBLEED | SMT_RSB | SRSO | VMSCAPE),
	family(X86_VENDOR_HYGON, 0x18, RETBLEED | SMT_RSB | SRSO | VMSCAPE),
	family(X86_VENDOR_AMD, 0x19, SRSO | TSA | VMSCAPE),
	family(X86_VENDOR_AMD, 0x1a, SRSO | VMSCAPE),
	{},
};

static_assert(sizeof(cpu_vuln_whitelist) / sizeof(cpu_vuln_whitelist[0]) == 38 + 1);
static_assert(sizeof(cpu_vuln_blacklist) / sizeof(cpu_vuln_blacklist[0]) == 58 + 1);

} // extern "C"

void cpu_vuln_classify(const struct cpuinfo_x86 *c, u64 ia32_cap, u32 set[NCAPINTS + NBUGINTS])
{
	const struct x86_cpu_id *w = x86_match_cpu_on(c, cpu_vuln_whitelist);
	const struct x86_cpu_id *b = x86_match_cpu_on(c, cpu_vuln_blacklist);
	const unsigned long white = w ? w->driver_data : 0;
	const unsigned long black = b ? b->driver_data : 0;

	auto whitelisted = [&](unsigned long flags) { return (white & flags) != 0; };
	auto blacklisted = [&](unsigned long flags) { return (black & flags) != 0; };
	auto cap = [&](u64 bits) { return (ia32_cap & bits) != 0; };
	auto force = [&](unsigned int bit) { set[bit / 32] |= 1U << (bit % 32); };
	// A feature forced a few rules earlier counts as present.
	auto has = [&](unsigned int bit) {
		return cpu_has(c, bit) || ((set[bit / 32] >> (bit % 32)) & 1);
	};

	if (!whitelisted(NO_ITLB_MULTIHIT) && !cap(ARCH_CAP_PSCHANGE_MC_NO))
		force(X86_BUG_ITLB_MULTIHIT);

	if (whitelisted(NO_SPECULATION))
		return;

	force(X86_BUG_SPECTRE_V1);

	if (!whitelisted(NO_SPECTRE_V2))
		force(X86_BUG_SPECTRE_V2);

	if (!whitelisted(NO_SSB) && !cap(ARCH_CAP_SSB_NO) && !has(X86_FEATURE_AMD_SSB_NO))
		force(X86_BUG_SPEC_STORE_BYPASS);

	if (cap(ARCH_CAP_IBRS_ALL) || has(X86_FEATURE_AUTOIBRS)) {
		force(X86_FEATURE_IBRS_ENHANCED);
		if (!whitelisted(NO_EIBRS_PBRSB) && !cap(ARCH_CAP_PBRSB_NO))
			force(X86_BUG_EIBRS_PBRSB);
	}

	if (!whitelisted(NO_MDS) && !cap(ARCH_CAP_MDS_NO)) {
		force(X86_BUG_MDS);
		if (whitelisted(MSBDS_ONLY))
			force(X86_BUG_MSBDS_ONLY);
	}

	if (!whitelisted(NO_SWAPGS))
		force(X86_BUG_SWAPGS);

	if (!cap(ARCH_CAP_TAA_NO) && (has(X86_FEATURE_RTM) || cap(ARCH_CAP_TSX_CTRL_MSR)))
		force(X86_BUG_TAA);

	if ((has(X86_FEATURE_RDRAND) || has(X86_FEATURE_RDSEED)) && blacklisted(SRBDS | MMIO_SBDS))
		force(X86_BUG_SRBDS);

	// Processors that report all three "not affected" bits escape both MMIO bugs; the others
	// are affected when listed and of unknown status unless known to be clear.
	if (!(cap(ARCH_CAP_SBDR_SSDP_NO) && cap(ARCH_CAP_FBSDP_NO) && cap(ARCH_CAP_PSDP_NO))) {
		if (blacklisted(MMIO))
			force(X86_BUG_MMIO_STALE_DATA);
		else if (!whitelisted(NO_MMIO))
			force(X86_BUG_MMIO_UNKNOWN);
	}

	if (!has(X86_FEATURE_BTC_NO) && (blacklisted(RETBLEED) || cap(ARCH_CAP_RSBA)))
		force(X86_BUG_RETBLEED);

	if (blacklisted(SMT_RSB))
		force(X86_BUG_SMT_RSB);

	if (!has(X86_FEATURE_SRSO_NO) && blacklisted(SRSO))
		force(X86_BUG_SRSO);

	if (blacklisted(GDS) && !cap(ARCH_CAP_GDS_NO) && has(X86_FEATURE_AVX))
		force(X86_BUG_GDS);

	if (!cap(ARCH_CAP_RFDS_NO) && (cap(ARCH_CAP_RFDS_CLEAR) || blacklisted(RFDS)))
		force(X86_BUG_RFDS);

	if (!whitelisted(NO_BHI) &&
	    (has(X86_FEATURE_IBRS_ENHANCED) || has(X86_FEATURE_HYPERVISOR)))
		force(X86_BUG_BHI);

	if (has(X86_FEATURE_AMD_IBPB) && !has(X86_FEATURE_AMD_IBPB_RET))
		force(X86_BUG_IBPB_NO_RET);

	if (c->x86_vendor == X86_VENDOR_INTEL && !cap(ARCH_CAP_ITS_NO) &&
	    !has(X86_FEATURE_BHI_CTRL) && (has(X86_FEATURE_HYPERVISOR) || blacklisted(ITS))) {
		force(X86_BUG_ITS);
		if (blacklisted(ITS_NATIVE_ONLY))
			force(X86_BUG_ITS_NATIVE_ONLY);
	}

	if (c->x86_vendor == X86_VENDOR_AMD &&
	    (!has(X86_FEATURE_TSA_SQ_NO) || !has(X86_FEATURE_TSA_L1_NO)) &&
	    (blacklisted(TSA) || (has(X86_FEATURE_HYPERVISOR) && has(X86_FEATURE_ZEN))))
		force(X86_BUG_TSA);

	if (blacklisted(VMSCAPE) && !has(X86_FEATURE_HYPERVISOR))
		force(X86_BUG_VMSCAPE);

	if (whitelisted(NO_MELTDOWN) || cap(ARCH_CAP_RDCL_NO))
		return;

	force(X86_BUG_CPU_MELTDOWN);

	if (whitelisted(NO_L1TF))
		return;

	force(X86_BUG_L1TF);
}

extern "C" void cpu_set_bug_bits(struct cpuinfo_x86 *c)
{
	u32 set[NCAPINTS + NBUGINTS] = {};

	cpu_vuln_classify(c, x86_read_arch_cap_msr(), set);
	for (unsigned int bit = 0; bit < (NCAPINTS + NBUGINTS) * 32; bit++)
		if ((set[bit / 32] >> (bit % 32)) & 1)
			setup_force_cpu_cap(bit);
}
