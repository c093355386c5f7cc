// The vulnerability classification: canned processors of many families through the rules,
// the matching primitives the model tables use, and the bug set of the processor QEMU
// presents.
#include <orvex/kernel.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <testing/ktest/ktest.h>
#include "../cpu.h"

KTEST_SUITE(cpu_vuln, KTEST_BOOT);

namespace {

constexpr unsigned int NWORDS = NCAPINTS + NBUGINTS;
constexpr unsigned int MAX_LIST = 24;

// A canned processor: identity, the features the rules look at, and the capability MSR.
struct canned {
	const char *what;
	u8 vendor, family, model, stepping;
	unsigned int features[8]; // 0 ends the list (feature 0, fpu, plays no part)
	u64 arch_cap;
	unsigned int expect[MAX_LIST]; // the whole result: bugs and ibrs_enhanced; 0 ends it
};

struct cpuinfo_x86 record_of(const canned &c)
{
	struct cpuinfo_x86 rec = {};
	rec.x86_vendor = c.vendor;
	rec.x86 = c.family;
	rec.x86_model = c.model;
	rec.x86_stepping = c.stepping;
	for (unsigned int f : c.features)
		if (f)
			set_cpu_cap(&rec, f);
	return rec;
}

void list_bits(char *buf, size_t size, const u32 *set)
{
	size_t n = 0;
	buf[0] = '\0';
	for (unsigned int b = 0; b < NWORDS * 32 && n + 24 < size; b++) {
		if (!((set[b / 32] >> (b % 32)) & 1))
			continue;
		const char *name = b >= NCAPINTS * 32 ? x86_bug_flags[b - NCAPINTS * 32]
						      : x86_cap_flags[b];
		n += (size_t)snprintf(buf + n, size - n, " %s", name ? name : "?");
	}
}

void expect_classification(struct ktest *t, const char *what, const struct cpuinfo_x86 *rec,
			   u64 arch_cap, const unsigned int *expect, size_t nexpect)
{
	u32 got[NWORDS] = {}, want[NWORDS] = {};
	cpu_vuln_classify(rec, arch_cap, got);
	for (size_t i = 0; i < nexpect && expect[i]; i++)
		want[expect[i] / 32] |= 1U << (expect[i] % 32);
	if (memcmp(got, want, sizeof(got))) {
		char g[400], w[400];
		list_bits(g, sizeof(g), got);
		list_bits(w, sizeof(w), want);
		ktest_fail(t, __FILE__, __LINE__, "%s: got%s, want%s", what, g, w);
	}
}

} // namespace

// Shorter names for the table.
#define I X86_VENDOR_INTEL
#define A X86_VENDOR_AMD
#define F(x) X86_FEATURE_##x
#define B(x) X86_BUG_##x

KTEST(cpu_vuln, canned_processors)
{
	static const canned cases[] = {
		// Family 4 of any vendor has no speculation: only the page-size erratum.
		{ "486", X86_VENDOR_AMD, 4, 0, 0, {}, 0, { B(ITLB_MULTIHIT) } },
		{ "486, PSCHANGE_MC_NO", X86_VENDOR_INTEL, 4, 0, 0, {}, ARCH_CAP_PSCHANGE_MC_NO, {} },
		{ "early Atom", I, 6, 0x36, 0, {}, 0, {} },
		{ "Pentium", I, 5, 2, 0, {}, 0, { B(ITLB_MULTIHIT) } },

		// A server part of the 0x55 line: stepping 5 matches the narrower row (no ITS),
		// stepping 6 the general one.
		{ "6/55 stepping 5", I, 6, 0x55, 5, { F(AVX), F(RDRAND), F(RTM) }, 0,
		  { B(ITLB_MULTIHIT), B(SPECTRE_V1), B(SPECTRE_V2), B(SPEC_STORE_BYPASS), B(MDS),
		    B(SWAPGS), B(TAA), B(MMIO_STALE_DATA), B(RETBLEED), B(GDS), B(VMSCAPE),
		    B(CPU_MELTDOWN), B(L1TF) } },
		{ "6/55 stepping 6", I, 6, 0x55, 6, { F(AVX), F(RDRAND), F(RTM) }, 0,
		  { B(ITLB_MULTIHIT), B(SPECTRE_V1), B(SPECTRE_V2), B(SPEC_STORE_BYPASS), B(MDS),
		    B(SWAPGS), B(TAA), B(MMIO_STALE_DATA), B(RETBLEED), B(GDS), B(ITS), B(VMSCAPE),
		    B(CPU_MELTDOWN), B(L1TF) } },
		// Under a hypervisor hiding the capability MSR: bhi and its, but no vmscape.
		{ "6/55 guest", I, 6, 0x55, 6, { F(AVX), F(HYPERVISOR) }, 0,
		  { B(ITLB_MULTIHIT), B(SPECTRE_V1), B(SPECTRE_V2), B(SPEC_STORE_BYPASS), B(MDS),
		    B(SWAPGS), B(MMIO_STALE_DATA), B(RETBLEED), B(GDS), B(BHI), B(ITS),
		    B(CPU_MELTDOWN), B(L1TF) } },
		{ "6/55 guest with bhi_ctrl", I, 6, 0x55, 6, { F(HYPERVISOR), F(BHI_CTRL) }, 0,
		  { B(ITLB_MULTIHIT), B(SPECTRE_V1), B(SPECTRE_V2), B(SPEC_STORE_BYPASS), B(MDS),
		    B(SWAPGS), B(MMIO_STALE_DATA), B(RETBLEED), B(BHI), B(CPU_MELTDOWN),
		    B(L1TF) } },
		// A part whose capability MSR says it is fixed almost everywhere.
		{ "6/8f, fixed", I, 6, 0x8f, 8, { F(AVX), F(RDSEED), F(RTM) },
		  ARCH_CAP_RDCL_NO | ARCH_CAP_IBRS_ALL | ARCH_CAP_SSB_NO | ARCH_CAP_MDS_NO |
			  ARCH_CAP_PSCHANGE_MC_NO | ARCH_CAP_TAA_NO | ARCH_CAP_SBDR_SSDP_NO |
			  ARCH_CAP_FBSDP_NO | ARCH_CAP_PSDP_NO | ARCH_CAP_PBRSB_NO | ARCH_CAP_GDS_NO |
			  ARCH_CAP_RFDS_NO | ARCH_CAP_ITS_NO,
		  { B(SPECTRE_V1), B(SPECTRE_V2), F(IBRS_ENHANCED), B(SWAPGS), B(BHI),
		    B(VMSCAPE) } },
		// Enhanced IBRS without the PBRSB fix; PSDP_NO alone missing keeps step 11 going.
		{ "6/8f, eIBRS", I, 6, 0x8f, 8, {},
		  ARCH_CAP_RDCL_NO | ARCH_CAP_IBRS_ALL | ARCH_CAP_SSB_NO | ARCH_CAP_MDS_NO |
			  ARCH_CAP_PSCHANGE_MC_NO | ARCH_CAP_SBDR_SSDP_NO | ARCH_CAP_FBSDP_NO |
			  ARCH_CAP_ITS_NO,
		  { B(SPECTRE_V1), B(SPECTRE_V2), F(IBRS_ENHANCED), B(EIBRS_PBRSB), B(SWAPGS),
		    B(MMIO_UNKNOWN), B(BHI), B(VMSCAPE) } },
		// The register-file bit: RFDS_CLEAR sets it anywhere, RFDS_NO wins.
		{ "6/8f, RFDS_CLEAR", I, 6, 0x8f, 8, {},
		  ARCH_CAP_RDCL_NO | ARCH_CAP_SSB_NO | ARCH_CAP_MDS_NO | ARCH_CAP_PSCHANGE_MC_NO |
			  ARCH_CAP_SBDR_SSDP_NO | ARCH_CAP_FBSDP_NO | ARCH_CAP_PSDP_NO |
			  ARCH_CAP_RFDS_CLEAR | ARCH_CAP_ITS_NO,
		  { B(SPECTRE_V1), B(SPECTRE_V2), B(SWAPGS), B(RFDS), B(VMSCAPE) } },
		{ "6/97, RFDS_NO", I, 6, 0x97, 2, {},
		  ARCH_CAP_RDCL_NO | ARCH_CAP_SSB_NO | ARCH_CAP_MDS_NO | ARCH_CAP_PSCHANGE_MC_NO |
			  ARCH_CAP_RFDS_NO | ARCH_CAP_RFDS_CLEAR,
		  { B(SPECTRE_V1), B(SPECTRE_V2), B(SWAPGS), B(VMSCAPE) } },
		// Ivy Bridge-era client: the random-number sampling bug needs RDRAND or RDSEED.
		{ "6/3a with rdrand", I, 6, 0x3a, 9, { F(RDRAND) }, 0,
		  { B(ITLB_MULTIHIT), B(SPECTRE_V1), B(SPECTRE_V2), B(SPEC_STORE_BYPASS), B(MDS),
		    B(SWAPGS), B(SRBDS), B(MMIO_UNKNOWN), B(VMSCAPE), B(CPU_MELTDOWN), B(L1TF) } },
		{ "6/3a without", I, 6, 0x3a, 9, {}, 0,
		  { B(ITLB_MULTIHIT), B(SPECTRE_V1), B(SPECTRE_V2), B(SPEC_STORE_BYPASS), B(MDS),
		    B(SWAPGS), B(MMIO_UNKNOWN), B(VMSCAPE), B(CPU_MELTDOWN), B(L1TF) } },
		// Small cores: store-buffer-only sampling, no SSB, no L1TF.
		{ "6/37", I, 6, 0x37, 8, {}, 0,
		  { B(SPECTRE_V1), B(SPECTRE_V2), B(MDS), B(MSBDS_ONLY), B(MMIO_UNKNOWN),
		    B(CPU_MELTDOWN) } },
		// Listed for stale-data sampling through a sibling: srbds from the mmio_sbds row.
		{ "6/8a with rdseed", I, 6, 0x8a, 1, { F(RDSEED) }, ARCH_CAP_RDCL_NO | ARCH_CAP_MDS_NO,
		  { B(ITLB_MULTIHIT), B(SPECTRE_V1), B(SPECTRE_V2), B(SPEC_STORE_BYPASS), B(SWAPGS),
		    B(SRBDS), B(MMIO_STALE_DATA), B(RETBLEED) } },
		// RSBA alone makes a retbleed candidate.
		{ "6/2a, RSBA", I, 6, 0x2a, 7, {}, ARCH_CAP_RSBA,
		  { B(ITLB_MULTIHIT), B(SPECTRE_V1), B(SPECTRE_V2), B(SPEC_STORE_BYPASS), B(MDS),
		    B(SWAPGS), B(MMIO_UNKNOWN), B(RETBLEED), B(VMSCAPE), B(CPU_MELTDOWN),
		    B(L1TF) } },
		// TSX control alone is enough for TAA; TAA_NO is not.
		{ "6/9e, TSX_CTRL", I, 6, 0x9e, 0xd, {}, ARCH_CAP_TSX_CTRL_MSR,
		  { B(ITLB_MULTIHIT), B(SPECTRE_V1), B(SPECTRE_V2), B(SPEC_STORE_BYPASS), B(MDS),
		    B(SWAPGS), B(TAA), B(MMIO_STALE_DATA), B(RETBLEED), B(ITS), B(VMSCAPE),
		    B(CPU_MELTDOWN), B(L1TF) } },
		{ "6/9e stepping 12, TAA_NO", I, 6, 0x9e, 0xc, { F(RTM) }, ARCH_CAP_TAA_NO,
		  { B(ITLB_MULTIHIT), B(SPECTRE_V1), B(SPECTRE_V2), B(SPEC_STORE_BYPASS), B(MDS),
		    B(SWAPGS), B(MMIO_STALE_DATA), B(RETBLEED), B(VMSCAPE), B(CPU_MELTDOWN),
		    B(L1TF) } },

		// AMD: family 0x17 matches the general AMD row; it keeps SSB unless told.
		{ "AMD 17h", A, 0x17, 0x31, 0, {}, 0,
		  { B(SPECTRE_V1), B(SPECTRE_V2), B(SPEC_STORE_BYPASS), B(RETBLEED), B(SMT_RSB),
		    B(SRSO), B(VMSCAPE) } },
		{ "AMD 17h, fixed", A, 0x17, 0x31, 0,
		  { F(AMD_SSB_NO), F(BTC_NO), F(SRSO_NO), F(AMD_IBPB), F(AMD_IBPB_RET) }, 0,
		  { B(SPECTRE_V1), B(SPECTRE_V2), B(SMT_RSB), B(VMSCAPE) } },
		{ "AMD 17h guest", A, 0x17, 0x31, 0, { F(HYPERVISOR), F(AMD_IBPB) }, ARCH_CAP_SSB_NO,
		  { B(SPECTRE_V1), B(SPECTRE_V2), B(RETBLEED), B(SMT_RSB), B(SRSO),
		    B(IBPB_NO_RET) } },
		// Families 0xF to 0x12 match their own rows first: no SSB either.
		{ "AMD 10h", A, 0x10, 0x4, 2, {}, 0, { B(SPECTRE_V1), B(SPECTRE_V2) } },
		{ "AMD 15h", A, 0x15, 0x2, 0, {}, 0,
		  { B(SPECTRE_V1), B(SPECTRE_V2), B(SPEC_STORE_BYPASS), B(RETBLEED) } },
		// Transient scheduler attacks: listed for 0x19, or a Zen guest of any family.
		{ "AMD 19h", A, 0x19, 0x1, 1, {}, 0,
		  { B(SPECTRE_V1), B(SPECTRE_V2), B(SPEC_STORE_BYPASS), B(SRSO), B(TSA),
		    B(VMSCAPE) } },
		{ "AMD 19h, TSA fixed", A, 0x19, 0x1, 1, { F(TSA_SQ_NO), F(TSA_L1_NO) }, 0,
		  { B(SPECTRE_V1), B(SPECTRE_V2), B(SPEC_STORE_BYPASS), B(SRSO), B(VMSCAPE) } },
		{ "AMD 1ah Zen guest", A, 0x1a, 0x2, 0, { F(HYPERVISOR), F(ZEN), F(AUTOIBRS) }, 0,
		  { B(SPECTRE_V1), B(SPECTRE_V2), B(SPEC_STORE_BYPASS), F(IBRS_ENHANCED), B(SRSO),
		    B(TSA) } },
		{ "Hygon 18h", X86_VENDOR_HYGON, 0x18, 0x1, 0, { F(RTM) }, 0,
		  { B(SPECTRE_V1), B(SPECTRE_V2), B(SPEC_STORE_BYPASS), B(TAA), B(RETBLEED),
		    B(SMT_RSB), B(SRSO), B(VMSCAPE) } },

		// The two family-7 makers: no swapgs, no Spectre v2, no MMIO, no BHI.
		{ "Zhaoxin 7", X86_VENDOR_ZHAOXIN, 7, 0x3b, 0, { F(HYPERVISOR) }, 0,
		  { B(ITLB_MULTIHIT), B(SPECTRE_V1), B(SPEC_STORE_BYPASS), B(MDS),
		    B(CPU_MELTDOWN), B(L1TF) } },
		{ "Centaur 7", X86_VENDOR_CENTAUR, 7, 0x1b, 0, {}, 0,
		  { B(ITLB_MULTIHIT), B(SPECTRE_V1), B(SPEC_STORE_BYPASS), B(MDS),
		    B(CPU_MELTDOWN), B(L1TF) } },
		{ "Centaur 6", X86_VENDOR_CENTAUR, 6, 0xf, 0, {}, 0,
		  { B(ITLB_MULTIHIT), B(SPECTRE_V1), B(SPECTRE_V2), B(SPEC_STORE_BYPASS), B(MDS),
		    B(SWAPGS), B(MMIO_UNKNOWN), B(CPU_MELTDOWN), B(L1TF) } },
		{ "vendor 11, family 5", X86_VENDOR_VORTEX, 5, 0, 0, {}, 0, { B(ITLB_MULTIHIT) } },
	};
	for (const auto &c : cases) {
		struct cpuinfo_x86 rec = record_of(c);
		expect_classification(t, c.what, &rec, c.arch_cap, c.expect, MAX_LIST);
	}
}

// The model tables' matching: the first row that fits wins, steppings is a mask, and every
// field may be "any".
KTEST(cpu_vuln, match_rules)
{
	static constexpr struct x86_cpu_id table[] = {
		x86_cpu_match(X86_VENDOR_INTEL, 6, 0x55, 0x3f, X86_FEATURE_ANY, 1),
		x86_cpu_match(X86_VENDOR_INTEL, 6, 0x55, X86_STEPPING_ANY, X86_FEATURE_ANY, 2),
		x86_cpu_match(X86_VENDOR_INTEL, 6, X86_MODEL_ANY, X86_STEPPING_ANY, X86_FEATURE_AVX, 3),
		x86_cpu_match(X86_VENDOR_ANY, 0x19, X86_MODEL_ANY, X86_STEPPING_ANY, X86_FEATURE_ANY, 4),
		{},
		// Past the end: never reached.
		x86_cpu_match(X86_VENDOR_ANY, X86_FAMILY_ANY, X86_MODEL_ANY, X86_STEPPING_ANY,
			      X86_FEATURE_ANY, 5),
	};
	static const struct {
		u8 vendor, family, model, stepping;
		unsigned int feature;
		unsigned long expect; // 0: no match
	} cases[] = {
		{ X86_VENDOR_INTEL, 6, 0x55, 0, 0, 1 },
		{ X86_VENDOR_INTEL, 6, 0x55, 5, 0, 1 },
		{ X86_VENDOR_INTEL, 6, 0x55, 6, 0, 2 },
		{ X86_VENDOR_INTEL, 6, 0x55, 15, 0, 2 },
		{ X86_VENDOR_INTEL, 6, 0x56, 0, X86_FEATURE_AVX, 3 },
		{ X86_VENDOR_INTEL, 6, 0x56, 0, 0, 0 },
		{ X86_VENDOR_AMD, 6, 0x55, 0, 0, 0 },
		{ X86_VENDOR_AMD, 0x19, 0x21, 2, 0, 4 },
		{ X86_VENDOR_HYGON, 0x19, 0x1, 0, 0, 4 },
		{ X86_VENDOR_HYGON, 0x18, 0x1, 0, 0, 0 },
	};
	for (const auto &c : cases) {
		struct cpuinfo_x86 rec = {};
		rec.x86_vendor = c.vendor;
		rec.x86 = c.family;
		rec.x86_model = c.model;
		rec.x86_stepping = c.stepping;
		if (c.feature)
			set_cpu_cap(&rec, c.feature);
		const struct x86_cpu_id *m = x86_match_cpu_on(&rec, table);
		KTEST_EXPECT_EQ(t, m ? m->driver_data : 0UL, c.expect);
	}
}

// The microcode table matches the boot processor exactly and compares its revision.
KTEST(cpu_vuln, min_microcode)
{
	static const struct x86_cpu_desc table[] = {
		{ 6, X86_VENDOR_INTEL, 0x55, 4, 0x2000065 },
		{ 6, X86_VENDOR_INTEL, 0x55, 7, 0x5003006 },
		{ 0x17, X86_VENDOR_AMD, 0x31, 0, 0x8301055 },
		{ 0, 0, 0, 0, 0 },
		{ 0xf, X86_VENDOR_AMD, 0x6b, 1, 0 }, // past the end
	};
	static const struct {
		u8 vendor, family, model, stepping;
		u32 microcode;
		bool expect;
	} cases[] = {
		{ X86_VENDOR_INTEL, 6, 0x55, 4, 0x2000065, true },
		{ X86_VENDOR_INTEL, 6, 0x55, 4, 0x2000064, false },
		{ X86_VENDOR_INTEL, 6, 0x55, 7, 0x5003007, true },
		{ X86_VENDOR_INTEL, 6, 0x55, 5, 0xffffffff, false }, // no row for stepping 5
		{ X86_VENDOR_AMD, 0x17, 0x31, 0, 0x8301055, true },
		{ X86_VENDOR_HYGON, 0x17, 0x31, 0, 0x8301055, false },
		{ X86_VENDOR_AMD, 0xf, 0x6b, 1, 0x1, false },
	};
	const struct cpuinfo_x86 saved = boot_cpu_data;
	for (const auto &c : cases) {
		boot_cpu_data.x86_vendor = c.vendor;
		boot_cpu_data.x86 = c.family;
		boot_cpu_data.x86_model = c.model;
		boot_cpu_data.x86_stepping = c.stepping;
		boot_cpu_data.microcode = c.microcode;
		bool got = x86_cpu_has_min_microcode_rev(table);
		boot_cpu_data = saved;
		KTEST_EXPECT_EQ(t, got, c.expect);
	}
}
