// The running processor's identification against what it reports: the capability words
// that are CPUID registers compared bit by bit with the leaves read here, the scattered and
// synthesised features against their sources, the forced bits, the identity fields, the
// control-register bits identification sets, and the bug set of the models QEMU presents.
#include <orvex/kernel.h>
#include <orvex/init.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/special_insns.h>
#include <testing/ktest/ktest.h>
#include "../cpu.h"

KTEST_SUITE(cpu_live, KTEST_LATE);

namespace {

constexpr unsigned int NWORDS = NCAPINTS + NBUGINTS;

struct regs {
	u32 r[4];
};

regs leaf(u32 l, u32 sub = 0)
{
	regs v;
	cpuid_count(l, sub, &v.r[0], &v.r[1], &v.r[2], &v.r[3]);
	return v;
}

u32 max_basic() { return leaf(0).r[CPUID_EAX]; }

u32 max_extended()
{
	u32 eax = leaf(0x80000000).r[CPUID_EAX];
	return (eax & 0xffff0000) == 0x80000000 ? eax : 0;
}

bool leaf_exists(u32 l)
{
	if (l & 0x80000000)
		return l <= max_extended();
	return l <= max_basic();
}

bool bit_of(u32 v, unsigned int feature) { return (v >> (feature % 32)) & 1; }

bool forced_on(unsigned int f) { return bit_of(cpu_caps_set[f / 32], f); }
bool forced_off(unsigned int f) { return bit_of(cpu_caps_cleared[f / 32], f); }

// A feature as identification should have left it, given what its source says.
bool expected(unsigned int f, bool reported)
{
	return (reported && !forced_off(f)) || forced_on(f);
}

void fail_bit(struct ktest *t, int line, const char *what, unsigned int f, bool got, bool want)
{
	const char *name = f < NCAPINTS * 32 ? x86_cap_flags[f] : nullptr;
	ktest_fail(t, __FILE__, line, "%s: feature %u:%u (%s) is %d, expected %d", what, f / 32,
		   f % 32, name ? name : "-", got, want);
}

// Words that are a CPUID register whole.
struct raw_word {
	unsigned int word;
	u32 leaf, subleaf;
	int reg;
};

constexpr raw_word raw_words[] = {
	{ 0, 0x00000001, 0, CPUID_EDX },  { 1, 0x80000001, 0, CPUID_EDX },
	{ 4, 0x00000001, 0, CPUID_ECX },  { 6, 0x80000001, 0, CPUID_ECX },
	{ 9, 0x00000007, 0, CPUID_EBX },  { 10, 0x0000000d, 1, CPUID_EAX },
	{ 12, 0x00000007, 1, CPUID_EAX }, { 13, 0x80000008, 0, CPUID_EBX },
	{ 14, 0x00000006, 0, CPUID_EAX }, { 15, 0x8000000a, 0, CPUID_EDX },
	{ 16, 0x00000007, 0, CPUID_ECX }, { 17, 0x80000007, 0, CPUID_EBX },
	{ 18, 0x00000007, 0, CPUID_EDX }, { 19, 0x8000001f, 0, CPUID_EAX },
	{ 20, 0x80000021, 0, CPUID_EAX },
};

u32 raw_value(const raw_word &w)
{
	if (!leaf_exists(w.leaf))
		return 0;
	// Leaf 7.1 exists when 7.0 counts it; 0xD.1 is read only with leaf 7 present.
	if (w.leaf == 7 && w.subleaf == 1 && !leaf(7).r[CPUID_EAX])
		return 0;
	if (w.leaf == 0xd && !leaf_exists(7))
		return 0;
	return leaf(w.leaf, w.subleaf).r[w.reg];
}

// Features of CPUID words that the vendor set-up sets or clears in the record on its own
// rules: errata, bits that mean something else on a vendor, bits it switches on.
bool vendor_adjusted(unsigned int f)
{
	static const unsigned int adjusted[] = {
		X86_FEATURE_3DNOWPREFETCH, X86_FEATURE_LFENCE_RDTSC, X86_FEATURE_PBE,
		X86_FEATURE_LAHF_LM,	   X86_FEATURE_ARAT,	     X86_FEATURE_MCE,
		X86_FEATURE_XSAVES,	   X86_FEATURE_IRPERF,	     X86_FEATURE_RDSEED,
		X86_FEATURE_SVM,	   X86_FEATURE_V_VMSAVE_VMLOAD, X86_FEATURE_BTC_NO,
		X86_FEATURE_PAT,	   X86_FEATURE_PSE,	     X86_FEATURE_TME,
		X86_FEATURE_VMX,	   X86_FEATURE_SGX,	     X86_FEATURE_RTM,
		X86_FEATURE_HLE,	   X86_FEATURE_SS,	     X86_FEATURE_PGE,
		X86_FEATURE_ERMS,	   X86_FEATURE_SPEC_CTRL,    X86_FEATURE_INTEL_STIBP,
		X86_FEATURE_SPEC_CTRL_SSBD, X86_FEATURE_RTM_ALWAYS_ABORT,
	};
	for (unsigned int a : adjusted)
		if (a == f)
			return true;
	return false;
}

} // namespace

KTEST(cpu_live, raw_words_match_cpuid)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	const u32 w13 = raw_value(raw_words[7]);

	for (const raw_word &w : raw_words) {
		u32 raw = raw_value(w);
		for (unsigned int b = 0; b < 32; b++) {
			unsigned int f = w.word * 32 + b;
			bool reported = (raw >> b) & 1;
			// CPUID shows CR4.OSXSAVE as it is now, not as identification saw it.
			if (f == X86_FEATURE_OSXSAVE)
				continue;
			// amd_ssbd replaces virt_ssbd.
			if (f == X86_FEATURE_VIRT_SSBD && bit_of(w13, X86_FEATURE_AMD_SSBD))
				reported = false;
			// The vendor's set-up decides these itself (checked by cpu_vendor_live).
			if (vendor_adjusted(f))
				continue;
			// Features whose leaf is not enumerated are dropped.
			for (const cpuid_dependent_feature *df = cpuid_dependent_features;
			     df->feature; df++)
				if (df->feature == f && !leaf_exists(df->level))
					reported = false;
			bool want = expected(f, reported);
			bool got = cpu_has(c, f);
			if (got != want)
				fail_bit(t, __LINE__, "raw word", f, got, want);
		}
	}
	// Word 2 is never filled, word 5 only by the Centaur and Zhaoxin set-up.
	KTEST_EXPECT_EQ(t, c->x86_capability[2], cpu_caps_set[2]);
}

KTEST(cpu_live, scattered_features)
{
	// A feature may come from two rows: it is present when either reports it.
	u32 want[NWORDS] = {};
	u32 listed[NWORDS] = {};
	for (const struct cpuid_bit *cb = cpuid_bits; cb->feature; cb++) {
		listed[cb->feature / 32] |= 1U << (cb->feature % 32);
		u32 max = leaf(cb->level & 0xffff0000).r[CPUID_EAX];
		if (max < cb->level || max > (cb->level | 0xffff))
			continue;
		if ((leaf(cb->level, cb->sub_leaf).r[cb->reg] >> cb->bit) & 1)
			want[cb->feature / 32] |= 1U << (cb->feature % 32);
	}
	for (unsigned int f = 0; f < NCAPINTS * 32; f++) {
		if (!bit_of(listed[f / 32], f))
			continue;
		// The inventory-number feature is decided by whether the number can be read.
		if (f == X86_FEATURE_INTEL_PPIN)
			continue;
		bool w = expected(f, bit_of(want[f / 32], f));
		if (boot_cpu_has(f) != w)
			fail_bit(t, __LINE__, "scattered", f, boot_cpu_has(f), w);
	}
}

KTEST(cpu_live, synthesised_features)
{
	regs l7 = leaf_exists(7) ? leaf(7) : regs{};
	u32 e8 = leaf_exists(0x80000008) ? leaf(0x80000008).r[CPUID_EBX] : 0;
	bool spec_ctrl = bit_of(l7.r[CPUID_EDX], X86_FEATURE_SPEC_CTRL);
	bool intel_stibp = bit_of(l7.r[CPUID_EDX], X86_FEATURE_INTEL_STIBP);
	bool spec_ctrl_ssbd = bit_of(l7.r[CPUID_EDX], X86_FEATURE_SPEC_CTRL_SSBD);
	bool amd_ibrs = bit_of(e8, X86_FEATURE_AMD_IBRS);
	bool amd_ibpb = bit_of(e8, X86_FEATURE_AMD_IBPB);
	bool amd_stibp = bit_of(e8, X86_FEATURE_AMD_STIBP);
	bool amd_ssbd = bit_of(e8, X86_FEATURE_AMD_SSBD);
	bool virt_ssbd = bit_of(e8, X86_FEATURE_VIRT_SSBD);

	static const unsigned int names[] = { X86_FEATURE_IBRS, X86_FEATURE_IBPB, X86_FEATURE_STIBP,
					       X86_FEATURE_SSBD, X86_FEATURE_MSR_SPEC_CTRL };
	const bool sources[] = {
		spec_ctrl || amd_ibrs,
		spec_ctrl || amd_ibpb,
		intel_stibp || amd_stibp,
		spec_ctrl_ssbd || virt_ssbd || amd_ssbd,
		spec_ctrl || amd_ibrs || amd_stibp || amd_ssbd,
	};
	for (size_t i = 0; i < ARRAY_SIZE(names); i++) {
		bool w = expected(names[i], sources[i]);
		if (boot_cpu_has(names[i]) != w)
			fail_bit(t, __LINE__, "synthesised", names[i], boot_cpu_has(names[i]), w);
	}
}

KTEST(cpu_live, forced_features)
{
	static const unsigned int on[] = { X86_FEATURE_CPUID, X86_FEATURE_ALWAYS, X86_FEATURE_NOPL };
	for (unsigned int f : on) {
		KTEST_EXPECT_TRUE(t, boot_cpu_has(f));
		KTEST_EXPECT_TRUE(t, forced_on(f));
	}
	KTEST_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_LA57));
	KTEST_EXPECT_TRUE(t, forced_off(X86_FEATURE_LA57));

	char val[8];
	bool fred_on = cmdline_find_option(boot_command_line, "fred", val, sizeof(val)) == 2 &&
		       !strcmp(val, "on");
	KTEST_EXPECT_EQ(t, forced_off(X86_FEATURE_FRED), !fred_on);
	if (!fred_on)
		KTEST_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_FRED));

	// The early options that clear one feature each.
	static const struct {
		const char *option;
		unsigned int feature;
	} options[] = {
		{ "noxsave", X86_FEATURE_XSAVE },
		{ "noxsaveopt", X86_FEATURE_XSAVEOPT },
		{ "noxsaves", X86_FEATURE_XSAVES },
		{ "nousershstk", X86_FEATURE_USER_SHSTK },
		{ "nofsgsbase", X86_FEATURE_FSGSBASE },
	};
	for (const auto &o : options)
		if (cmdline_find_option_bool(boot_command_line, o.option) > 0)
			KTEST_EXPECT_FALSE(t, boot_cpu_has(o.feature));
}

KTEST(cpu_live, identity)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	regs l0 = leaf(0);
	char vendor[13] = {};
	memcpy(vendor, &l0.r[CPUID_EBX], 4);
	memcpy(vendor + 4, &l0.r[CPUID_EDX], 4);
	memcpy(vendor + 8, &l0.r[CPUID_ECX], 4);
	KTEST_EXPECT_STREQ(t, c->x86_vendor_id, vendor);
	KTEST_EXPECT_EQ(t, c->cpuid_level, (int)l0.r[CPUID_EAX]);
	KTEST_EXPECT_EQ(t, c->extended_cpuid_level, max_extended());

	u32 sig = leaf(1).r[CPUID_EAX];
	unsigned int family = (sig >> 8) & 0xf, model = (sig >> 4) & 0xf;
	if (family == 0xf)
		family += (sig >> 20) & 0xff;
	if (family >= 6)
		model |= ((sig >> 16) & 0xf) << 4;
	KTEST_EXPECT_EQ(t, c->x86, family);
	KTEST_EXPECT_EQ(t, c->x86_model, model);
	KTEST_EXPECT_EQ(t, c->x86_stepping, sig & 0xf);
	KTEST_EXPECT_EQ(t, c->x86_vfm, x86_vfm_make(c->x86_vendor, family, model));

	// The vendor table chosen is the one whose string this is.
	KTEST_EXPECT_EQ(t, this_cpu->c_x86_vendor, (int)c->x86_vendor);
	if (c->x86_vendor != X86_VENDOR_UNKNOWN)
		KTEST_EXPECT_STREQ(t, this_cpu->c_ident[0], vendor);

	// The brand string, without its padding.
	if (max_extended() >= 0x80000004) {
		char brand[49] = {};
		for (unsigned int i = 0; i < 3; i++) {
			regs r = leaf(0x80000002 + i);
			memcpy(brand + 16 * i, r.r, 16);
		}
		const char *s = brand;
		while (*s == ' ')
			s++;
		size_t n = strlen(s);
		while (n && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n'))
			n--;
		if (n) {
			KTEST_EXPECT_EQ(t, strlen(c->x86_model_id), n);
			KTEST_EXPECT_MEMEQ(t, c->x86_model_id, s, n);
		}
	}
	KTEST_EXPECT_NE(t, c->x86_model_id[0], '\0');

	if (max_extended() >= 0x80000008) {
		u32 eax = leaf(0x80000008).r[CPUID_EAX];
		KTEST_EXPECT_EQ(t, c->x86_phys_bits, eax & 0xff);
		KTEST_EXPECT_EQ(t, c->x86_virt_bits, (eax >> 8) & 0xff);
	}
	KTEST_EXPECT_EQ(t, c->x86_cache_bits, c->x86_phys_bits);
	KTEST_EXPECT_EQ(t, c->x86_cache_alignment, c->x86_clflush_size);
	if (leaf(1).r[CPUID_EDX] & (1U << 19))
		KTEST_EXPECT_EQ(t, c->x86_clflush_size, ((leaf(1).r[CPUID_EBX] >> 8) & 0xff) * 8);

	// This processor's own record is the boot record, marked filled.
	const struct cpuinfo_x86 *mine = cpu_data_ptr(0);
	KTEST_EXPECT_TRUE(t, mine->initialized);
	KTEST_EXPECT_MEMEQ(t, mine->x86_capability, c->x86_capability, sizeof(c->x86_capability));
	KTEST_EXPECT_STREQ(t, mine->x86_model_id, c->x86_model_id);
}

// Identification turns on the protections the processor has.
KTEST(cpu_live, control_register_bits)
{
	unsigned long cr4 = native_read_cr4();
	static const struct {
		unsigned int feature;
		unsigned long cr4_bit;
	} bits[] = {
		{ X86_FEATURE_SMEP, 1UL << 20 },
		{ X86_FEATURE_SMAP, 1UL << 21 },
		{ X86_FEATURE_UMIP, 1UL << 11 },
		{ X86_FEATURE_FSGSBASE, 1UL << 16 },
	};
	for (const auto &b : bits)
		KTEST_EXPECT_EQ(t, (cr4 & b.cr4_bit) != 0, boot_cpu_has(b.feature));
	KTEST_EXPECT_EQ(t, (elf_hwcap2 & 2U) != 0, boot_cpu_has(X86_FEATURE_FSGSBASE));
}

// Every bug the rules give this processor is in the boot record and forced for every
// processor; the two models the test machines use have a known set.
KTEST(cpu_live, bug_bits)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	u32 rules[NWORDS] = {};
	cpu_vuln_classify(c, x86_read_arch_cap_msr(), rules);
	for (unsigned int f = NCAPINTS * 32; f < NWORDS * 32; f++) {
		if (!bit_of(rules[f / 32], f))
			continue;
		KTEST_EXPECT_TRUE(t, boot_cpu_has_bug(f));
		KTEST_EXPECT_TRUE(t, forced_on(f));
	}
	KTEST_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_IBRS_ENHANCED),
			bit_of(rules[X86_FEATURE_IBRS_ENHANCED / 32], X86_FEATURE_IBRS_ENHANCED) ||
				forced_on(X86_FEATURE_IBRS_ENHANCED));

	// QEMU's emulated processors ("qemu64" and "max" without hardware virtualisation) are
	// an AMD family 0xF model 0x6B guest: the old-AMD row spares it everything but the two
	// Spectre variants.
	static const struct {
		u8 vendor, family, model;
		u32 bugs[NBUGINTS];
	} known[] = {
		{ X86_VENDOR_AMD, 0xf, 0x6b,
		  { 1U << (X86_BUG_SPECTRE_V1 % 32) | 1U << (X86_BUG_SPECTRE_V2 % 32), 0 } },
	};
	// Only the bugs the classification decides; the vendors' set-up adds errata of its own.
	static const unsigned int classified[] = {
		X86_BUG_CPU_MELTDOWN, X86_BUG_SPECTRE_V1,      X86_BUG_SPECTRE_V2,
		X86_BUG_SPEC_STORE_BYPASS, X86_BUG_L1TF,       X86_BUG_MDS,
		X86_BUG_MSBDS_ONLY,   X86_BUG_SWAPGS,	       X86_BUG_TAA,
		X86_BUG_ITLB_MULTIHIT, X86_BUG_SRBDS,	       X86_BUG_MMIO_STALE_DATA,
		X86_BUG_MMIO_UNKNOWN, X86_BUG_RETBLEED,	       X86_BUG_EIBRS_PBRSB,
		X86_BUG_SMT_RSB,      X86_BUG_GDS,	       X86_BUG_SRSO,
		X86_BUG_RFDS,	      X86_BUG_BHI,	       X86_BUG_IBPB_NO_RET,
		X86_BUG_ITS,	      X86_BUG_ITS_NATIVE_ONLY, X86_BUG_TSA,
		X86_BUG_VMSCAPE,
	};
	u32 mask[NBUGINTS] = {};
	for (unsigned int b : classified)
		mask[b / 32 - NCAPINTS] |= 1U << (b % 32);
	for (const auto &k : known) {
		if (c->x86_vendor != k.vendor || c->x86 != k.family || c->x86_model != k.model)
			continue;
		for (unsigned int i = 0; i < NBUGINTS; i++)
			KTEST_EXPECT_EQ(t, c->x86_capability[NCAPINTS + i] & mask[i], k.bugs[i]);
		KTEST_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_IBRS_ENHANCED));
	}
}

// The fault-tolerant MSR forms on an MSR that exists: they read and write as the plain
// forms and report success. (The emulated processors of the test machines read unknown
// MSRs as 0 instead of faulting, so the failing path is not reachable here.)
KTEST(cpu_live, safe_msr_access)
{
	u64 fs = rdmsrq(MSR_FS_BASE), val = ~fs;
	KTEST_EXPECT_EQ(t, rdmsrq_safe(MSR_FS_BASE, &val), 0);
	KTEST_EXPECT_EQ(t, val, fs);
	KTEST_EXPECT_EQ(t, wrmsrq_safe(MSR_FS_BASE, fs + 0x1000), 0);
	KTEST_EXPECT_EQ(t, rdmsrq(MSR_FS_BASE), fs + 0x1000);
	wrmsrq(MSR_FS_BASE, fs);
}
