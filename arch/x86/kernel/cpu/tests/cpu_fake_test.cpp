// Identification of processors that are not the one running: canned CPUID leaves through the
// identification code, checking the signature decoding, the capability words, the extended
// leaves, the brand string, the vendor choice and the boot record's merge with another
// processor's record.
#include <orvex/console.h>
#include <orvex/kernel.h>
#include <orvex/string.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/special_insns.h>
#include <testing/ktest/ktest.h>
#include "../cpu.h"
#include "cpu_fake.h"

KTEST_SUITE(cpu_fake, KTEST_BOOT);

using namespace cpu_fake;

KTEST(cpu_fake, signature_decoding)
{
	static const struct {
		u32 sig;
		u8 family, model, stepping;
	} cases[] = {
		{ 0x00a20f10, 0x19, 0x21, 0x0 }, // extended family and model
		{ 0x000906ea, 0x06, 0x9e, 0xa }, // family 6 takes the extended model
		{ 0x00050543, 0x05, 0x04, 0x3 }, // family 5 does not
		{ 0x00000f41, 0x0f, 0x04, 0x1 },
	};
	for (const auto &c : cases) {
		const leaf leaves[] = { leaf0(1, "GenuineIntel"), { 1, 0, c.sig, 0, 0, 0 } };
		fake_cpu fake(leaves, ARRAY_SIZE(leaves));
		struct cpuinfo_x86 rec = {};
		cpu_detect(&rec);
		KTEST_EXPECT_EQ(t, rec.x86, c.family);
		KTEST_EXPECT_EQ(t, rec.x86_model, c.model);
		KTEST_EXPECT_EQ(t, rec.x86_stepping, c.stepping);
		KTEST_EXPECT_EQ(t, rec.cpuid_level, 1);
		KTEST_EXPECT_STREQ(t, rec.x86_vendor_id, "GenuineIntel");
	}
}

// A processor whose leaf 0 reports level 0: family 4, no model and no words from leaf 1.
KTEST(cpu_fake, level_zero)
{
	const leaf leaves[] = {
		leaf0(0, "GenuineIntel"),
		{ 1, 0, 0x000306a9, 0x00100800, 0xffffffff, 0xffffffff },
	};
	fake_cpu fake(leaves, ARRAY_SIZE(leaves));
	struct cpuinfo_x86 rec = {};
	identify_cpu(&rec);

	KTEST_EXPECT_EQ(t, rec.cpuid_level, 0);
	KTEST_EXPECT_EQ(t, rec.x86, 4);
	KTEST_EXPECT_EQ(t, rec.x86_model, 0);
	KTEST_EXPECT_EQ(t, rec.x86_vendor, X86_VENDOR_INTEL);
	KTEST_EXPECT_EQ(t, rec.x86_capability[0], forced(0, 0));
	KTEST_EXPECT_EQ(t, rec.x86_capability[4], forced(4, 0));
	KTEST_EXPECT_EQ(t, rec.extended_cpuid_level, 0U);
	KTEST_EXPECT_STREQ(t, rec.x86_model_id, "04/00");
}

// Leaf 0x80000000 without 0x8000 in its top half: no extended words, no brand string and
// the default address sizes, whatever the extended leaves would say.
KTEST(cpu_fake, no_extended_leaves)
{
	leaf leaves[] = {
		leaf0(1, "GenuineIntel"),
		{ 1, 0, 0x000306a9, 0x00101000, 0, bit(X86_FEATURE_FPU) | bit(X86_FEATURE_CLFLUSH) },
		{ 0x80000000, 0, 0x00000008, 0, 0, 0 },
		{ 0x80000001, 0, 0, 0, 0xffffffff, 0xffffffff },
		{ 0x80000008, 0, 0x3028, 0xffffffff, 0, 0 },
		{}, {}, {},
	};
	brand_leaves(&leaves[5], "Should Not Appear");
	fake_cpu fake(leaves, ARRAY_SIZE(leaves));
	struct cpuinfo_x86 rec = {};
	identify_cpu(&rec);

	KTEST_EXPECT_EQ(t, rec.extended_cpuid_level, 0U);
	KTEST_EXPECT_EQ(t, rec.x86_capability[1], forced(1, 0));
	KTEST_EXPECT_EQ(t, rec.x86_capability[6], forced(6, 0));
	KTEST_EXPECT_EQ(t, rec.x86_capability[13], forced(13, 0));
	KTEST_EXPECT_EQ(t, rec.x86_phys_bits, 36);
	KTEST_EXPECT_EQ(t, rec.x86_virt_bits, 48);
	KTEST_EXPECT_EQ(t, rec.x86_cache_bits, 36);
	KTEST_EXPECT_EQ(t, rec.x86_clflush_size, 64);
	KTEST_EXPECT_EQ(t, rec.x86_cache_alignment, 64);
	KTEST_EXPECT_STREQ(t, rec.x86_model_id, "06/3a");
}

// A complete canned processor: every word from its leaf, the leaves beyond the enumerated
// range ignored, the scattered and synthesised features, the brand string without its
// blanks, and the merge with the boot record.
KTEST(cpu_fake, full_identification)
{
	const u32 ecx1 = bit(X86_FEATURE_PNI) | bit(X86_FEATURE_MONITOR) | bit(X86_FEATURE_DCA) |
			 bit(X86_FEATURE_SSE4_2) | bit(X86_FEATURE_XSAVE);
	const u32 edx1 = bit(X86_FEATURE_FPU) | bit(X86_FEATURE_TSC) | bit(X86_FEATURE_CLFLUSH) |
			 bit(X86_FEATURE_FXSR) | bit(X86_FEATURE_SSE) | bit(X86_FEATURE_SSE2);
	const u32 ebx7 = bit(X86_FEATURE_BMI1) | bit(X86_FEATURE_AVX2) | bit(X86_FEATURE_ERMS);
	const u32 ecx7 = bit(X86_FEATURE_GFNI) | bit(X86_FEATURE_RDPID);
	const u32 edx7 = bit(X86_FEATURE_SPEC_CTRL) | bit(X86_FEATURE_INTEL_STIBP) |
			 bit(X86_FEATURE_MD_CLEAR);
	const u32 ebx8 = bit(X86_FEATURE_CLZERO) | bit(X86_FEATURE_AMD_SSBD) |
			 bit(X86_FEATURE_VIRT_SSBD);
	leaf leaves[] = {
		leaf0(0xd, "GenuineIntel"),
		{ 1, 0, 0x00050654, 0x00100800, ecx1, edx1 },
		{ 6, 0, bit(X86_FEATURE_ARAT), 0, 0x9, 0 },   // ECX: aperfmperf and epb
		{ 7, 0, 1, ebx7, ecx7, edx7 },
		{ 7, 1, bit(X86_FEATURE_AVX_VNNI), 0, 0, 0 },
		{ 0xd, 1, bit(X86_FEATURE_XSAVEOPT) | bit(X86_FEATURE_XSAVEC), 0, 0, 0 },
		{ 0x10, 0, 0, 0x2, 0, 0 },                    // cat_l3, beyond the basic range
		{ 0x80000000, 0, 0x80000008, 0, 0, 0 },
		{ 0x80000001, 0, 0, 0, bit(X86_FEATURE_LAHF_LM),
		  bit(X86_FEATURE_NX) | bit(X86_FEATURE_LM) },
		{ 0x80000007, 0, 0, 0, 0, 0x100 },
		{ 0x80000008, 0, 0x3028, ebx8, 0, 0 },
		{ 0x8000000a, 0, 0, 0, 0, 0xffffffff },       // beyond the extended range
		{ 0x80000022, 0, 0x1, 0, 0, 0 },              // perfmon_v2, likewise
		{}, {}, {},
	};
	brand_leaves(&leaves[13], "   Fake CPU @ 1.00GHz  ");
	// Microcode new enough for its speculation control to be trusted.
	msr msrs[] = { { 0x8b, 0x02000065ULL << 32, false, true } };
	fake_cpu fake(leaves, ARRAY_SIZE(leaves), msrs, ARRAY_SIZE(msrs));
	struct cpuinfo_x86 rec = {};
	identify_cpu(&rec);

	KTEST_EXPECT_EQ(t, rec.x86_vendor, X86_VENDOR_INTEL);
	KTEST_EXPECT_EQ(t, rec.x86, 6);
	KTEST_EXPECT_EQ(t, rec.x86_model, 0x55);
	KTEST_EXPECT_EQ(t, rec.x86_stepping, 4);
	KTEST_EXPECT_EQ(t, rec.cpuid_level, 0xd);
	KTEST_EXPECT_EQ(t, rec.extended_cpuid_level, 0x80000008U);
	KTEST_EXPECT_STREQ(t, rec.x86_model_id, "Fake CPU @ 1.00GHz");

	KTEST_EXPECT_EQ(t, rec.x86_capability[0], forced(0, edx1));
	KTEST_EXPECT_EQ(t, rec.x86_capability[4], forced(4, ecx1));
	KTEST_EXPECT_EQ(t, rec.x86_capability[9], forced(9, ebx7));
	KTEST_EXPECT_EQ(t, rec.x86_capability[16], forced(16, ecx7));
	KTEST_EXPECT_EQ(t, rec.x86_capability[18], forced(18, edx7));
	KTEST_EXPECT_EQ(t, rec.x86_capability[12], forced(12, bit(X86_FEATURE_AVX_VNNI)));
	KTEST_EXPECT_EQ(t, rec.x86_capability[10],
			forced(10, bit(X86_FEATURE_XSAVEOPT) | bit(X86_FEATURE_XSAVEC)));
	KTEST_EXPECT_EQ(t, rec.x86_capability[14], forced(14, bit(X86_FEATURE_ARAT)));
	KTEST_EXPECT_EQ(t, rec.x86_capability[1], forced(1, bit(X86_FEATURE_NX) | bit(X86_FEATURE_LM)));
	KTEST_EXPECT_EQ(t, rec.x86_capability[6], forced(6, bit(X86_FEATURE_LAHF_LM)));
	// amd_ssbd takes virt_ssbd out of the record.
	KTEST_EXPECT_EQ(t, rec.x86_capability[13],
			forced(13, ebx8 & ~bit(X86_FEATURE_VIRT_SSBD)));
	KTEST_EXPECT_EQ(t, rec.x86_capability[15], forced(15, 0));
	KTEST_EXPECT_EQ(t, rec.x86_power, 0x100);

	KTEST_EXPECT_TRUE(t, cpu_has(&rec, X86_FEATURE_APERFMPERF));
	KTEST_EXPECT_TRUE(t, cpu_has(&rec, X86_FEATURE_EPB));
	KTEST_EXPECT_FALSE(t, cpu_has(&rec, X86_FEATURE_CAT_L3));
	KTEST_EXPECT_FALSE(t, cpu_has(&rec, X86_FEATURE_PERFMON_V2));
	static const unsigned int derived[] = {
		X86_FEATURE_IBRS, X86_FEATURE_IBPB,	     X86_FEATURE_STIBP,
		X86_FEATURE_SSBD, X86_FEATURE_MSR_SPEC_CTRL, X86_FEATURE_APIC_MSRS_FENCE,
	};
	for (unsigned int f : derived)
		KTEST_EXPECT_TRUE(t, cpu_has(&rec, f));

	KTEST_EXPECT_EQ(t, rec.x86_phys_bits, 40);
	KTEST_EXPECT_EQ(t, rec.x86_virt_bits, 48);
	KTEST_EXPECT_EQ(t, rec.x86_cache_bits, 40);
	KTEST_EXPECT_EQ(t, rec.x86_clflush_size, 64);
	KTEST_EXPECT_EQ(t, rec.x86_cache_alignment, 64);

	// The boot record keeps only what both have; this record gets the boot record's bugs.
	for (unsigned int i = 0; i < NCAPINTS; i++)
		KTEST_EXPECT_EQ(t, boot_cpu_data.x86_capability[i],
				fake.saved_boot.x86_capability[i] & rec.x86_capability[i]);
	for (unsigned int i = NCAPINTS; i < NCAPINTS + NBUGINTS; i++)
		KTEST_EXPECT_EQ(t, rec.x86_capability[i] & fake.saved_boot.x86_capability[i],
				fake.saved_boot.x86_capability[i]);
}

// 7.0 EAX gives the highest subleaf: 0 means leaf 7.1 is not read.
KTEST(cpu_fake, leaf7_subleaf_count)
{
	const leaf leaves[] = {
		leaf0(7, "AuthenticAMD"),
		{ 1, 0, 0x00a20f10, 0, 0, 0 },
		{ 7, 0, 0, 0, 0, 0 },
		{ 7, 1, 0xffffffff, 0, 0, 0 },
		{ 0xd, 1, 0xffffffff, 0, 0, 0 }, // beyond the level too
	};
	fake_cpu fake(leaves, ARRAY_SIZE(leaves));
	struct cpuinfo_x86 rec = {};
	cpu_detect(&rec);
	get_cpu_cap(&rec);
	KTEST_EXPECT_EQ(t, rec.x86_capability[12], forced(12, 0));
	KTEST_EXPECT_EQ(t, rec.x86_capability[10], forced(10, 0));
}

// Features whose leaf the processor does not enumerate are dropped with their dependants.
KTEST(cpu_fake, missing_leaf_drops_feature)
{
	const u32 ecx1 = bit(X86_FEATURE_PNI) | bit(X86_FEATURE_MONITOR) | bit(X86_FEATURE_XSAVE) |
			 bit(X86_FEATURE_AVX) | bit(X86_FEATURE_FMA);
	const leaf leaves[] = {
		leaf0(4, "GenuineIntel"),
		{ 1, 0, 0x000006f6, 0, ecx1,
		  bit(X86_FEATURE_FPU) | bit(X86_FEATURE_FXSR) | bit(X86_FEATURE_SSE) |
			  bit(X86_FEATURE_SSE2) },
	};
	fake_cpu fake(leaves, ARRAY_SIZE(leaves));
	struct cpuinfo_x86 rec = {};
	identify_cpu(&rec);
	const u32 dropped = bit(X86_FEATURE_MONITOR) | bit(X86_FEATURE_XSAVE) |
			    bit(X86_FEATURE_AVX) | bit(X86_FEATURE_FMA);
	KTEST_EXPECT_EQ(t, rec.x86_capability[4], forced(4, ecx1 & ~dropped));
}

KTEST(cpu_fake, vendor_choice)
{
	static const struct {
		const char *vendor;
		int number;
		const char *name;
	} cases[] = {
		{ "GenuineIntel", X86_VENDOR_INTEL, "Intel" },
		{ "AuthenticAMD", X86_VENDOR_AMD, "AMD" },
		{ "HygonGenuine", X86_VENDOR_HYGON, "Hygon" },
		{ "CentaurHauls", X86_VENDOR_CENTAUR, "Centaur" },
		{ "  Shanghai  ", X86_VENDOR_ZHAOXIN, "zhaoxin" },
		{ "Acme-Silicon", X86_VENDOR_UNKNOWN, "Unknown" },
		// A prefix of a known string is not that vendor.
		{ "GenuineInte", X86_VENDOR_UNKNOWN, "Unknown" },
	};
	for (const auto &c : cases) {
		char id[13] = {};
		memcpy(id, c.vendor, strlen(c.vendor));
		const leaf leaves[] = { leaf0(1, id), { 1, 0, 0x00000f41, 0, 0, 0 } };
		fake_cpu fake(leaves, ARRAY_SIZE(leaves));
		struct cpuinfo_x86 rec = {};
		cpu_detect(&rec);
		get_cpu_vendor(&rec);
		KTEST_EXPECT_EQ(t, rec.x86_vendor, c.number);
		KTEST_EXPECT_STREQ(t, this_cpu->c_vendor, c.name);
	}
}

// Address sizes from leaf 0x80000008; a processor that gave no flush size in leaf 1 gets 32.
KTEST(cpu_fake, address_sizes)
{
	const leaf leaves[] = {
		leaf0(1, "GenuineIntel"),
		{ 1, 0, 0x000306a9, 0x00000000, 0, 0 }, // no clflush size
		{ 0x80000000, 0, 0x80000008, 0, 0, 0 },
		{ 0x80000008, 0, 0x2d27, 0, 0, 0 },
	};
	fake_cpu fake(leaves, ARRAY_SIZE(leaves));
	struct cpuinfo_x86 rec = {};
	cpu_detect(&rec);
	get_cpu_cap(&rec);
	get_cpu_address_sizes(&rec);
	KTEST_EXPECT_EQ(t, rec.x86_phys_bits, 0x27);
	KTEST_EXPECT_EQ(t, rec.x86_virt_bits, 0x2d);
	KTEST_EXPECT_EQ(t, rec.x86_clflush_size, 32);
	KTEST_EXPECT_EQ(t, rec.x86_cache_alignment, 32);
}

namespace {

char line_buf[2048];
size_t line_len;

void capture_write(struct console *, const char *s, unsigned int n)
{
	size_t take = min((size_t)n, sizeof(line_buf) - 1 - line_len);
	memcpy(line_buf + line_len, s, take);
	line_len += take;
	line_buf[line_len] = '\0';
}

struct console capture_console;

} // namespace

// The processor line: the vendor's name unless the model string holds it, the model string
// or the family as "N86", then family, model and (when known) stepping.
KTEST(cpu_fake, processor_line)
{
	static const struct {
		const struct cpu_dev *dev;
		u8 vendor, family, model, stepping;
		int level;
		const char *vendor_id, *model_id, *line;
	} cases[] = {
		{ &intel_cpu_dev, X86_VENDOR_INTEL, 6, 0x2d, 7, 0xd, "GenuineIntel",
		  "Intel(R) Xeon(R) CPU E5-2680 0 @ 2.70GHz",
		  "Intel(R) Xeon(R) CPU E5-2680 0 @ 2.70GHz (family: 0x6, model: 0x2d, stepping: 0x7)\n" },
		{ &amd_cpu_dev, X86_VENDOR_AMD, 0xf, 0x6b, 1, 0xd, "AuthenticAMD",
		  "QEMU Virtual CPU version 2.5+",
		  "AMD QEMU Virtual CPU version 2.5+ (family: 0xf, model: 0x6b, stepping: 0x1)\n" },
		{ &intel_cpu_dev, X86_VENDOR_INTEL, 4, 0, 0, 0, "GenuineIntel", "",
		  "Intel 486 (family: 0x4, model: 0x0, stepping: 0x0)\n" },
		{ &amd_cpu_dev, X86_VENDOR_UNKNOWN, 5, 2, 0, 1, "Acme-Silicon", "Acme X5",
		  "Acme-Silicon Acme X5 (family: 0x5, model: 0x2, stepping: 0x0)\n" },
		// No CPUID at all: no vendor, and the stepping is not known.
		{ &amd_cpu_dev, X86_VENDOR_UNKNOWN, 4, 0, 0, -1, "", "",
		  "486 (family: 0x4, model: 0x0)\n" },
	};
	const struct cpu_dev *saved_dev = this_cpu;
	capture_console = {};
	strscpy(capture_console.name, "ktcpu");
	capture_console.write = capture_write;
	capture_console.flags = CON_ENABLED;
	register_console(&capture_console);
	for (const auto &c : cases) {
		struct cpuinfo_x86 rec = {};
		rec.x86_vendor = c.vendor;
		rec.x86 = c.family;
		rec.x86_model = c.model;
		rec.x86_stepping = c.stepping;
		rec.cpuid_level = c.level;
		strscpy(rec.x86_vendor_id, c.vendor_id);
		strscpy(rec.x86_model_id, c.model_id);
		this_cpu = c.dev;
		line_len = 0;
		line_buf[0] = '\0';
		print_cpu_info(&rec);
		this_cpu = saved_dev;
		// The console line carries the log's time stamp in front.
		const char *text = strstr(line_buf, "] ");
		KTEST_EXPECT_STREQ(t, text ? text + 2 : line_buf, c.line);
	}
	unregister_console(&capture_console);
}

// Cache sizes from the AMD-style leaves: L1 data plus instruction, then L2 when 0x80000006
// exists; the TLB count adds both halves of 0x80000006 EBX.
KTEST(cpu_fake, cache_sizes)
{
	static const struct {
		u32 max_ext;
		unsigned int cache_size;
		int tlbsize;
	} cases[] = {
		{ 0x80000004, 0, -1 },         // neither leaf: nothing changes
		{ 0x80000005, 64 + 32, 0 },    // L1 only
		{ 0x80000008, 512, 0x40 + 0x200 },
	};
	for (const auto &c : cases) {
		const leaf leaves[] = {
			{ 0x80000005, 0, 0, 0, 64U << 24, 32U << 24 },
			{ 0x80000006, 0, 0, 0x0200'0040, 512U << 16, 0 },
		};
		fake_cpu fake(leaves, ARRAY_SIZE(leaves));
		struct cpuinfo_x86 rec = {};
		rec.extended_cpuid_level = c.max_ext;
		rec.x86_tlbsize = -1;
		default_init(&rec);
		KTEST_EXPECT_EQ(t, rec.x86_cache_size, c.cache_size);
		KTEST_EXPECT_EQ(t, rec.x86_tlbsize, c.tlbsize);
	}
}

// Whether loading a null selector clears the segment base: known from the feature, assumed
// under a hypervisor and outside families 0x17 and 0x18, tried out otherwise (leaving the
// FS base as it was).
KTEST(cpu_fake, null_selector_base)
{
	static const struct {
		u8 family;
		unsigned int feature; // 0: none
		int expect;           // -1: whatever the processor does
	} cases[] = {
		{ 0x19, X86_FEATURE_NULL_SEL_CLR_BASE, 0 },
		{ 0x17, X86_FEATURE_HYPERVISOR, 1 },
		{ 0x15, 0, 1 },
		{ 0x17, 0, -1 },
	};
	for (const auto &c : cases) {
		struct cpuinfo_x86 rec = {};
		rec.x86 = c.family;
		if (c.feature)
			set_cpu_cap(&rec, c.feature);
		u64 fs = rdmsrq(MSR_FS_BASE);
		check_null_seg_clears_base(&rec);
		KTEST_EXPECT_EQ(t, rdmsrq(MSR_FS_BASE), fs);
		if (c.expect >= 0)
			KTEST_EXPECT_EQ(t, cpu_has_bug(&rec, X86_BUG_NULL_SEG), c.expect == 1);
	}
}
