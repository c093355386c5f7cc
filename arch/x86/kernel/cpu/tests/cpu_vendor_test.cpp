// The vendors' set-up on canned processors: CPUID leaves, model-specific registers and the
// north-bridge register through the fixture, the whole boot identification run on them, and
// the capability bits, registers written and messages checked.
#include <orvex/kernel.h>
#include <orvex/string.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/log_watch.h"
#include "../amd.h"
#include "../cpu.h"
#include "../intel.h"
#include "../tsx.h"
#include "cpu_fake.h"

KTEST_SUITE(cpu_vendor, KTEST_BOOT);

using namespace cpu_fake;

namespace {

// A family-0x17-and-later AMD processor: basic leaves to 0xd, extended to 0x80000021.
struct amd_cpu {
	leaf leaves[8];
	msr msrs[12];

	amd_cpu(const char *vendor, u32 family, u32 model, u32 stepping, u32 ecx1, u32 microcode,
		u32 ebx7 = 0, u32 eax21 = 0)
		: leaves{
			  leaf0(0xd, vendor),
			  { 1, 0, signature(family, model, stepping), 0, ecx1, bit(X86_FEATURE_APIC) },
			  { 7, 0, 0, ebx7, 0, 0 },
			  { 0x80000000, 0, 0x80000021, 0, 0, 0 },
			  { 0x80000001, 0, 0, 0, bit(X86_FEATURE_LAHF_LM), 0 },
			  { 0x80000005, 0, 0, 0, 0, 0 },
			  { 0x80000008, 0, 0x3030, 0, 0, 0 },
			  { 0x80000021, 0, eax21, 0, 0, 0 },
		  },
		  msrs{
			  { MSR_AMD64_PATCH_LEVEL, microcode, false, true },
			  { MSR_K7_HWCR, MSR_K7_HWCR_TSC_P0 },
			  { MSR_AMD64_LS_CFG, 0 },
			  { MSR_AMD64_DE_CFG, 0 },
			  { MSR_ZEN2_SPECTRAL_CHICKEN, 0 },
			  { MSR_AMD64_CPUID_FN_7, 1ULL << 18 },
			  { MSR_ZEN4_BP_CFG, 0 },
			  { MSR_IA32_PRED_CMD, 0 },
			  { MSR_VM_CR, 0 },
			  { MSR_AMD64_K8_LAHF, 1ULL << 32 },
			  { MSR_F15H_IC_CFG, 0 },
			  { MSR_EFER, 0 },
		  }
	{
	}
};

bool msr_bit(u32 index, unsigned int b)
{
	const msr *m = msr_of(index);
	return m && (m->value >> b) & 1;
}

} // namespace

// The Zen generation of family and model, and the transient-scheduler immunity that goes
// with it on bare metal; an unknown model of a Zen family warns and skips the rest.
KTEST(cpu_vendor, amd_zen_generation)
{
	static const struct {
		u8 family, model;
		unsigned int zen; // 0: none
		bool tsa_no;
	} cases[] = {
		{ 0x19, 0x10, X86_FEATURE_ZEN4, false },
		{ 0x19, 0x0f, X86_FEATURE_ZEN3, false },
		{ 0x19, 0x61, X86_FEATURE_ZEN4, false },
		{ 0x17, 0x50, X86_FEATURE_ZEN1, true },
		{ 0x17, 0x31, X86_FEATURE_ZEN2, true },
		{ 0x1a, 0x44, X86_FEATURE_ZEN5, true },
		{ 0x1a, 0x35, 0, false },
		{ 0x16, 0x30, 0, true },
	};
	static const unsigned int zens[] = { X86_FEATURE_ZEN1, X86_FEATURE_ZEN2, X86_FEATURE_ZEN3,
					     X86_FEATURE_ZEN4, X86_FEATURE_ZEN5 };
	for (const auto &c : cases) {
		amd_cpu cpu("AuthenticAMD", c.family, c.model, 0, 0, 0);
		fake_cpu fake(cpu.leaves, ARRAY_SIZE(cpu.leaves), cpu.msrs, ARRAY_SIZE(cpu.msrs));
		log_watch log;
		fake.identify_as_boot();
		for (unsigned int z : zens)
			if (boot_cpu_has(z) != (z == c.zen))
				ktest_fail(t, __FILE__, __LINE__, "family 0x%x model 0x%x: feature %u is %d",
					   c.family, c.model, z, boot_cpu_has(z));
		KTEST_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_TSA_SQ_NO), c.tsa_no);
		KTEST_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_TSA_L1_NO), c.tsa_no);
		KTEST_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_ZEN), c.family > 0x16);
		if (!c.zen && c.family == 0x1a)
			KTEST_EXPECT_EQ(t, log.count("Family 0x1a, model: 0x35??"), 1);
	}
}

// Zen5 keeps RDSEED only with a known signature and at least its minimum microcode.
KTEST(cpu_vendor, amd_zen5_rdseed)
{
	static const struct {
		u8 model, stepping;
		u32 microcode;
		bool rdseed;
	} cases[] = {
		{ 0x02, 1, 0x0b00215a, true },
		{ 0x02, 1, 0x0b002159, false },
		{ 0x11, 0, 0x0b101054, true },
		{ 0x44, 0, 0xffffffff, false }, // a signature not in the table
	};
	for (const auto &c : cases) {
		amd_cpu cpu("AuthenticAMD", 0x1a, c.model, c.stepping, 0, c.microcode,
			    bit(X86_FEATURE_RDSEED));
		fake_cpu fake(cpu.leaves, ARRAY_SIZE(cpu.leaves), cpu.msrs, ARRAY_SIZE(cpu.msrs));
		fake.identify_as_boot();
		KTEST_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_RDSEED), c.rdseed);
		KTEST_EXPECT_EQ(t, msr_bit(MSR_AMD64_CPUID_FN_7, 18), c.rdseed);
	}
}

// A Zen2 guest leaves the spectral-chicken MSR and DE_CFG bit 9 alone; on bare metal both
// are set with old microcode.
KTEST(cpu_vendor, amd_zen2_guest)
{
	static const bool guests[] = { true, false };
	for (bool guest : guests) {
		// LFENCE already serialising: DE_CFG is not touched for it.
		amd_cpu cpu("AuthenticAMD", 0x17, 0x31, 0,
			    bit(X86_FEATURE_AVX) | bit(X86_FEATURE_XSAVE) |
				    (guest ? bit(X86_FEATURE_HYPERVISOR) : 0),
			    0x08301000, 0, bit(X86_FEATURE_LFENCE_RDTSC));
		fake_cpu fake(cpu.leaves, ARRAY_SIZE(cpu.leaves), cpu.msrs, ARRAY_SIZE(cpu.msrs));
		fake.identify_as_boot();
		KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_ZEN2));
		KTEST_EXPECT_EQ(t, msr_of(MSR_ZEN2_SPECTRAL_CHICKEN)->writes, guest ? 0U : 1U);
		KTEST_EXPECT_EQ(t, msr_bit(MSR_AMD64_DE_CFG, 9), !guest);
		// Microcode below the erratum-1386 fix loses XSAVES either way.
		KTEST_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_XSAVES));
	}
}

// The K8 identity QEMU presents: the north-bridge register decides extended APIC IDs, and
// LAHF in long mode is dropped (through the password-protected register) only on bare metal.
KTEST(cpu_vendor, amd_k8)
{
	static const struct {
		u8 model;
		bool guest;
		u32 pci;
		bool extd_apicid, lahf_lm;
	} cases[] = {
		{ 0x6b, true, 0xffffffff, true, true },   // QEMU: no north bridge, reads all ones
		{ 0x6b, true, 0x00000000, false, true },
		{ 0x05, false, 0x00060000, true, false }, // early K8 on bare metal
		{ 0x05, true, 0x00020000, false, true },
	};
	for (const auto &c : cases) {
		amd_cpu cpu("AuthenticAMD", 0xf, c.model, 1, c.guest ? bit(X86_FEATURE_HYPERVISOR) : 0,
			    0);
		fake_cpu fake(cpu.leaves, ARRAY_SIZE(cpu.leaves), cpu.msrs, ARRAY_SIZE(cpu.msrs),
			      c.pci);
		fake.identify_as_boot();
		KTEST_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_EXTD_APICID), c.extd_apicid);
		KTEST_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_LAHF_LM), c.lahf_lm);
		KTEST_EXPECT_EQ(t, msr_bit(MSR_AMD64_K8_LAHF, 32), c.lahf_lm);
		KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_K8));
		KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_SYSCALL32));
		KTEST_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_REP_GOOD), c.model == 0x6b);
		KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_LFENCE_RDTSC));
		KTEST_EXPECT_TRUE(t, msr_bit(MSR_AMD64_DE_CFG, 1));
		KTEST_EXPECT_TRUE(t, boot_cpu_has_bug(X86_BUG_SWAPGS_FENCE));
		KTEST_EXPECT_TRUE(t, msr_bit(MSR_K7_HWCR, 6));
		KTEST_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_APIC_MSRS_FENCE));
	}
}

// Family 0x15 aligns mappings to the L1 instruction-cache alias size; a zero associativity
// gives no size and leaves the alignment off instead of dividing by zero.
KTEST(cpu_vendor, amd_fam15_va_align)
{
	static const struct {
		u32 edx5;
		int flags;
		unsigned long mask;
	} cases[] = {
		{ 64U << 24 | 2U << 16, ALIGN_VA_32 | ALIGN_VA_64, 0x7000 },
		{ 64U << 24, 0, 0 },
	};
	for (const auto &c : cases) {
		amd_cpu cpu("AuthenticAMD", 0x15, 0x02, 0, 0, 0);
		cpu.leaves[5].edx = c.edx5;
		struct va_alignment saved = va_align;
		va_align = {};
		{
			fake_cpu fake(cpu.leaves, ARRAY_SIZE(cpu.leaves), cpu.msrs,
				      ARRAY_SIZE(cpu.msrs));
			fake.identify_as_boot();
			KTEST_EXPECT_EQ(t, va_align.flags, c.flags);
			KTEST_EXPECT_EQ(t, va_align.mask, c.mask);
			KTEST_EXPECT_EQ(t, va_align.bits & ~c.mask, 0UL);
			// No SSBD bit of its own: LS_CFG bit 54 does it.
			KTEST_EXPECT_EQ(t, x86_amd_ls_cfg_ssbd_mask, 1ULL << 54);
			KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_LS_CFG_SSBD));
		}
		va_align = saved;
		x86_amd_ls_cfg_ssbd_mask = 0;
		x86_amd_ls_cfg_base = 0;
	}
}

KTEST(cpu_vendor, hygon)
{
	amd_cpu cpu("HygonGenuine", 0x18, 0x01, 0, 0, 0);
	fake_cpu fake(cpu.leaves, ARRAY_SIZE(cpu.leaves), cpu.msrs, ARRAY_SIZE(cpu.msrs));
	fake.identify_as_boot();
	KTEST_EXPECT_EQ(t, boot_cpu_data.x86_vendor, X86_VENDOR_HYGON);
	static const unsigned int on[] = {
		X86_FEATURE_K8,	 X86_FEATURE_ZEN,	   X86_FEATURE_CPB,	     X86_FEATURE_REP_GOOD,
		X86_FEATURE_ARAT, X86_FEATURE_LFENCE_RDTSC, X86_FEATURE_EXTD_APICID, X86_FEATURE_VMMCALL,
		X86_FEATURE_LS_CFG_SSBD, X86_FEATURE_SSBD, X86_BUG_SYSRET_SS_ATTRS,
	};
	for (unsigned int f : on)
		if (!boot_cpu_has(f))
			ktest_fail(t, __FILE__, __LINE__, "feature %u:%u missing", f / 32, f % 32);
	KTEST_EXPECT_EQ(t, x86_amd_ls_cfg_ssbd_mask, 1ULL << 10);
	KTEST_EXPECT_TRUE(t, msr_bit(MSR_AMD64_DE_CFG, 1));
	x86_amd_ls_cfg_ssbd_mask = 0;
	x86_amd_ls_cfg_base = 0;
}

// Leaf-2 descriptors: bytes 1 to 15, a register with bit 31 set ignored, and the larger of
// two counts of the same kind kept.
KTEST(cpu_vendor, intel_leaf2_tlb)
{
	const leaf leaves[] = {
		leaf0(2, "GenuineIntel"),
		// EAX: one iteration, descriptors 0x63 (1G and 2M/4M data) and 0x03 (64 4K data).
		// EBX: 0xb6 (128 4K instruction) and 0x4f (32 4K instruction): the larger stays.
		// ECX: bit 31 set, its 0xca (512 second-level) is not used. EDX: 0xc2 (16 2M data).
		{ 2, 0, 0x00036301, 0x00004fb6, 0x800000ca, 0x000000c2 },
	};
	fake_cpu fake(leaves, ARRAY_SIZE(leaves));
	struct cpuinfo_x86 rec = {};
	rec.cpuid_level = 2;
	tlb_lli_4k = tlb_lli_2m = tlb_lli_4m = 0;
	tlb_lld_4k = tlb_lld_2m = tlb_lld_4m = tlb_lld_1g = 0;
	intel_detect_tlb(&rec);
	KTEST_EXPECT_EQ(t, tlb_lli_4k, 128);
	KTEST_EXPECT_EQ(t, tlb_lld_4k, 64);
	KTEST_EXPECT_EQ(t, tlb_lld_2m, 32);
	KTEST_EXPECT_EQ(t, tlb_lld_4m, 32);
	KTEST_EXPECT_EQ(t, tlb_lld_1g, 4);
	KTEST_EXPECT_EQ(t, tlb_lli_2m, 0);
}

// The feature-control register: locked by the kernel when open, and deciding VMX and SGX.
KTEST(cpu_vendor, feature_control)
{
	static const struct {
		const char *what;
		bool faults;
		u64 value, after;
		bool vmx, sgx;
		const char *message;
	} cases[] = {
		{ "unlocked", false, 0, FEAT_CTL_LOCKED | FEAT_CTL_SGX_ENABLED | FEAT_CTL_SGX_LC_ENABLED,
		  false, true, nullptr },
		{ "launch control locked", false, FEAT_CTL_LOCKED | FEAT_CTL_SGX_ENABLED,
		  FEAT_CTL_LOCKED | FEAT_CTL_SGX_ENABLED, false, false,
		  "x86/cpu: SGX Launch Control is locked. Disable SGX." },
		{ "vmx allowed", false, FEAT_CTL_LOCKED | FEAT_CTL_VMX_ENABLED_OUTSIDE_SMX,
		  FEAT_CTL_LOCKED | FEAT_CTL_VMX_ENABLED_OUTSIDE_SMX, true, false,
		  "x86/cpu: SGX disabled or unsupported by BIOS." },
		{ "no register", true, 0, 0, false, false, nullptr },
	};
	for (const auto &c : cases) {
		msr msrs[] = { { MSR_IA32_FEAT_CTL, c.value, c.faults } };
		const leaf leaves[] = { leaf0(7, "GenuineIntel") };
		fake_cpu fake(leaves, ARRAY_SIZE(leaves), msrs, ARRAY_SIZE(msrs));
		struct cpuinfo_x86 rec = {};
		set_cpu_cap(&rec, X86_FEATURE_VMX);
		set_cpu_cap(&rec, X86_FEATURE_SGX);
		set_cpu_cap(&rec, X86_FEATURE_SGX_LC);
		log_watch log;
		init_ia32_feat_ctl(&rec);
		KTEST_EXPECT_EQ(t, cpu_has(&rec, X86_FEATURE_VMX), c.vmx);
		KTEST_EXPECT_EQ(t, cpu_has(&rec, X86_FEATURE_SGX), c.sgx);
		KTEST_EXPECT_EQ(t, cpu_has(&rec, X86_FEATURE_MSR_IA32_FEAT_CTL), !c.faults);
		KTEST_EXPECT_EQ(t, msrs[0].value, c.after);
		if (c.message && !log.count(c.message))
			ktest_fail(t, __FILE__, __LINE__, "%s: no \"%s\"", c.what, c.message);
	}
}

// An Intel processor through the whole boot identification: microcode from the revision
// MSR, the bits its set-up adds, and broken speculation-control microcode detected.
KTEST(cpu_vendor, intel_skylake)
{
	static const struct {
		u32 microcode;
		bool spec_ctrl;
	} cases[] = { { 0xf0, true }, { 0x80, false } };
	for (const auto &c : cases) {
		const leaf leaves[] = {
			leaf0(0xd, "GenuineIntel"),
			{ 1, 0, signature(6, 0x9e, 0xa), 0x00100800, 0,
			  bit(X86_FEATURE_APIC) | bit(X86_FEATURE_CLFLUSH) },
			{ 7, 0, 0, 0, 0, bit(X86_FEATURE_SPEC_CTRL) },
			{ 0xa, 0, 0x07300404, 0, 0, 0 },
			{ 0x80000000, 0, 0x80000008, 0, 0, 0 },
			{ 0x80000008, 0, 0x3027, 0, 0, 0 },
		};
		msr msrs[] = {
			{ MSR_IA32_UCODE_REV, (u64)c.microcode << 32, false, true },
			{ MSR_IA32_MISC_ENABLE, 1ULL << MISC_ENABLE_FAST_STRING_BIT },
			{ MSR_IA32_FEAT_CTL, FEAT_CTL_LOCKED },
		};
		fake_cpu fake(leaves, ARRAY_SIZE(leaves), msrs, ARRAY_SIZE(msrs));
		fake.identify_as_boot();
		KTEST_EXPECT_EQ(t, boot_cpu_data.microcode, c.microcode);
		KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_SYSENTER32));
		KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_LFENCE_RDTSC));
		KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_REP_GOOD));
		KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_CONSTANT_TSC));
		KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_ARCH_PERFMON));
		KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_MSR_IA32_FEAT_CTL));
		KTEST_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_SPEC_CTRL), c.spec_ctrl);
		KTEST_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_IBRS), c.spec_ctrl);
	}
}

// Centaur and Zhaoxin: the padlock units present but off are switched on through each
// vendor's register, and word 5 is read.
KTEST(cpu_vendor, padlock_units)
{
	static const struct {
		const char *vendor;
		u8 vendor_number;
		u32 ace_msr, rng_msr;
		unsigned int ace_bit, rng_bit;
	} cases[] = {
		{ "CentaurHauls", X86_VENDOR_CENTAUR, MSR_VIA_FCR, MSR_VIA_RNG, 28, 6 },
		{ "  Shanghai  ", X86_VENDOR_ZHAOXIN, MSR_ZHAOXIN_FCR57, MSR_ZHAOXIN_FCR57, 7, 8 },
	};
	for (const auto &c : cases) {
		char id[13] = {};
		memcpy(id, c.vendor, 12);
		const leaf leaves[] = {
			leaf0(1, id),
			{ 1, 0, signature(6, 0x0f, 1), 0, 0, 0 },
			{ 0xc0000000, 0, 0xc0000001, 0, 0, 0 },
			{ 0xc0000001, 0, 0, 0, 0, 0x44 },
		};
		msr msrs[] = { { c.ace_msr, 0 }, { c.rng_msr == c.ace_msr ? 0U : c.rng_msr, 0 } };
		fake_cpu fake(leaves, ARRAY_SIZE(leaves), msrs, ARRAY_SIZE(msrs));
		fake.identify_as_boot();
		KTEST_EXPECT_EQ(t, boot_cpu_data.x86_vendor, c.vendor_number);
		KTEST_EXPECT_TRUE(t, msr_bit(c.ace_msr, c.ace_bit));
		KTEST_EXPECT_TRUE(t, msr_bit(c.rng_msr, c.rng_bit));
		KTEST_EXPECT_EQ(t, boot_cpu_data.x86_capability[5], forced(5, 0x44));
		KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_SYSENTER32));
		KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_LFENCE_RDTSC));
		KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_CONSTANT_TSC));
		KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_REP_GOOD));
	}
}

namespace {

// Puts back the split-lock and TSX decisions a test makes.
class policy_state {
public:
	policy_state()
		: sld(sld_state), supports(cpu_model_supports_sld), cache(msr_test_ctrl_cache),
		  tsx(tsx_ctrl_state)
	{
	}
	~policy_state()
	{
		sld_state = sld;
		cpu_model_supports_sld = supports;
		msr_test_ctrl_cache = cache;
		tsx_ctrl_state = tsx;
	}

private:
	enum split_lock_detect_state sld;
	bool supports;
	u64 cache;
	enum tsx_ctrl_states tsx;
};

} // namespace

KTEST(cpu_vendor, split_lock_option)
{
	static const struct {
		const char *arg;
		enum split_lock_detect_state state;
		unsigned int ratelimit;
	} cases[] = {
		{ "off", sld_off, 0 },
		{ "warn", sld_warn, 0 },
		{ "fatal", sld_fatal, 0 },
		{ "ratelimit:1000", sld_ratelimit, 1000 },
		{ "ratelimit:1", sld_ratelimit, 1 },
		{ "ratelimit:0", sld_warn, 0 },
		{ "ratelimit:1001", sld_warn, 0 },
		{ "offx", sld_warn, 0 }, // no exact match
		{ "of", sld_warn, 0 },
		{ "", sld_warn, 0 },
	};
	for (const auto &c : cases) {
		unsigned int rl = 0;
		enum split_lock_detect_state s = sld_parse_option(c.arg, &rl);
		if (s != c.state || rl != c.ratelimit)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": state %d rate %u, want %d %u", c.arg,
				   s, rl, c.state, c.ratelimit);
	}
}

// Split-lock detection on an Intel model that has it without enumerating it: a TEST_CTRL
// that cannot be written turns it off with the message; a working one switches it on.
KTEST(cpu_vendor, split_lock_detection)
{
	static const struct {
		bool faults;
		bool detect;
		const char *message;
	} cases[] = {
		{ true, false, "x86/split lock detection: MSR access failed: Disabled" },
		{ false, true,
		  "x86/split lock detection: #AC: crashing the kernel on kernel split_locks and warning on user-space split_locks" },
	};
	for (const auto &c : cases) {
		policy_state keep;
		const leaf leaves[] = { leaf0(7, "GenuineIntel"), { 1, 0, signature(6, 0x6a, 6), 0, 0, 0 } };
		msr msrs[] = { { MSR_TEST_CTRL, 0, c.faults }, { MSR_IA32_FEAT_CTL, FEAT_CTL_LOCKED } };
		fake_cpu fake(leaves, ARRAY_SIZE(leaves), msrs, ARRAY_SIZE(msrs));
		fake.identify_as_boot();
		log_watch log;
		sld_setup(&boot_cpu_data);
		KTEST_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_SPLIT_LOCK_DETECT), c.detect);
		KTEST_EXPECT_EQ(t, log.count(c.message), 1);
		// Found as it was: detection is switched on per processor afterwards.
		KTEST_EXPECT_EQ(t, msrs[0].value, 0ULL);
		if (c.detect) {
			split_lock_init();
			KTEST_EXPECT_EQ(t, msrs[0].value, 1ULL << MSR_TEST_CTRL_SPLIT_LOCK_DETECT_BIT);
		}
	}
}

// Under a hypervisor nothing is probed and nothing is said.
KTEST(cpu_vendor, split_lock_guest)
{
	policy_state keep;
	const leaf leaves[] = { leaf0(7, "GenuineIntel"),
				{ 1, 0, signature(6, 0x6a, 6), 0, bit(X86_FEATURE_HYPERVISOR), 0 } };
	msr msrs[] = { { MSR_TEST_CTRL, 0 }, { MSR_IA32_FEAT_CTL, FEAT_CTL_LOCKED } };
	fake_cpu fake(leaves, ARRAY_SIZE(leaves), msrs, ARRAY_SIZE(msrs));
	fake.identify_as_boot();
	log_watch log;
	sld_setup(&boot_cpu_data);
	KTEST_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_SPLIT_LOCK_DETECT));
	KTEST_EXPECT_EQ(t, msrs[0].writes, 0U);
	KTEST_EXPECT_EQ(t, log.count("x86/split lock detection"), 0);
}

KTEST(cpu_vendor, tsx_option)
{
	static const struct {
		const char *arg;
		bool have, taa;
		enum tsx_ctrl_states state;
		bool complains;
	} cases[] = {
		{ "on", true, true, TSX_CTRL_ENABLE, false },
		{ "off", true, false, TSX_CTRL_DISABLE, false },
		{ "auto", true, true, TSX_CTRL_DISABLE, false },
		{ "auto", true, false, TSX_CTRL_ENABLE, false },
		{ "", false, true, TSX_CTRL_DISABLE, false },
		{ "", false, false, TSX_CTRL_ENABLE, false },
		{ "onn", true, false, TSX_CTRL_DISABLE, true },
	};
	for (const auto &c : cases) {
		const leaf leaves[] = { leaf0(7, "GenuineIntel") };
		fake_cpu fake(leaves, ARRAY_SIZE(leaves));
		if (c.taa)
			set_cpu_bug(&boot_cpu_data, X86_BUG_TAA);
		else
			clear_cpu_bug(&boot_cpu_data, X86_BUG_TAA);
		log_watch log;
		KTEST_EXPECT_EQ(t, tsx_parse_option(c.arg, c.have), c.state);
		KTEST_EXPECT_EQ(t, log.count("tsx: invalid option, defaulting to off"),
				c.complains ? 1 : 0);
	}
}

// Without the TSX_CTRL capability nothing changes, whatever the option; with it the
// default (no TAA bug) switches TSX on through the register.
KTEST(cpu_vendor, tsx_init)
{
	static const struct {
		u64 arch_cap;
		enum tsx_ctrl_states state;
		u64 ctrl_after;
	} cases[] = {
		{ 0, TSX_CTRL_NOT_SUPPORTED, TSX_CTRL_RTM_DISABLE | TSX_CTRL_CPUID_CLEAR },
		{ ARCH_CAP_TSX_CTRL_MSR, TSX_CTRL_ENABLE, 0 },
	};
	for (const auto &c : cases) {
		policy_state keep;
		const leaf leaves[] = {
			leaf0(7, "GenuineIntel"),
			{ 1, 0, signature(6, 0x55, 7), 0, 0, 0 },
			{ 7, 0, 0, 0, 0, bit(X86_FEATURE_ARCH_CAPABILITIES) },
		};
		msr msrs[] = {
			{ 0x10a, c.arch_cap },
			{ MSR_IA32_TSX_CTRL, TSX_CTRL_RTM_DISABLE | TSX_CTRL_CPUID_CLEAR },
			{ MSR_IA32_FEAT_CTL, FEAT_CTL_LOCKED },
		};
		fake_cpu fake(leaves, ARRAY_SIZE(leaves), msrs, ARRAY_SIZE(msrs));
		fake.identify_as_boot();
		clear_cpu_bug(&boot_cpu_data, X86_BUG_TAA);
		tsx_init();
		KTEST_EXPECT_EQ(t, tsx_ctrl_state, c.state);
		KTEST_EXPECT_EQ(t, msrs[1].value, c.ctrl_after);
		KTEST_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_MSR_TSX_CTRL), c.arch_cap != 0);
		if (c.arch_cap)
			KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_RTM));
	}
}

KTEST_SUITE(cpu_vendor_live, KTEST_LATE);

// The running processor: QEMU's K8 identity takes the AMD family-0xF path.
KTEST(cpu_vendor_live, qemu_k8)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	if (c->x86_vendor != X86_VENDOR_AMD || c->x86 != 0xf) {
		if (c->x86_vendor == X86_VENDOR_INTEL) {
			KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_LFENCE_RDTSC));
			KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_SYSENTER32));
		}
		return;
	}
	u32 a, b, cx, d;
	cpuid(0x80000001, &a, &b, &cx, &d);
	static const unsigned int on[] = {
		X86_FEATURE_K8,		 X86_FEATURE_REP_GOOD,	   X86_FEATURE_SYSCALL32,
		X86_FEATURE_EXTD_APICID, X86_FEATURE_LFENCE_RDTSC, X86_FEATURE_3DNOWPREFETCH,
		X86_FEATURE_VMMCALL,	 X86_BUG_SWAPGS_FENCE,	   X86_BUG_SYSRET_SS_ATTRS,
	};
	for (unsigned int f : on)
		if (!boot_cpu_has(f))
			ktest_fail(t, __FILE__, __LINE__, "feature %u:%u missing", f / 32, f % 32);
	// Kept under the hypervisor bit.
	KTEST_EXPECT_TRUE(t, boot_cpu_has(X86_FEATURE_HYPERVISOR));
	KTEST_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_LAHF_LM), (cx & 1) != 0);
	KTEST_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_PBE));
	KTEST_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_APIC_MSRS_FENCE));
	KTEST_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_SPLIT_LOCK_DETECT));
}

// A secondary processor applies the boot processor's decision to its own TSX_CTRL.
KTEST(cpu_vendor, tsx_ap_init_applies_the_decision)
{
	constexpr u64 BOTH = TSX_CTRL_RTM_DISABLE | TSX_CTRL_CPUID_CLEAR;
	static const struct {
		enum tsx_ctrl_states state;
		u64 before, after;
	} cases[] = {
		{ TSX_CTRL_ENABLE, BOTH, 0 },
		{ TSX_CTRL_DISABLE, 0, BOTH },
		{ TSX_CTRL_RTM_ALWAYS_ABORT, TSX_CTRL_RTM_DISABLE, BOTH }, // CPUID bit only
		{ TSX_CTRL_NOT_SUPPORTED, TSX_CTRL_RTM_DISABLE, TSX_CTRL_RTM_DISABLE },
	};
	for (const auto &c : cases) {
		policy_state keep;
		const leaf leaves[] = { leaf0(7, "GenuineIntel") };
		msr msrs[] = { { MSR_IA32_TSX_CTRL, c.before } };
		fake_cpu fake(leaves, ARRAY_SIZE(leaves), msrs, ARRAY_SIZE(msrs));
		clear_cpu_bug(&boot_cpu_data, X86_BUG_TAA);
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_MSR_TSX_CTRL);
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_RTM_ALWAYS_ABORT);
		tsx_ctrl_state = c.state;
		tsx_ap_init();
		if (msrs[0].value != c.after)
			ktest_fail(t, __FILE__, __LINE__, "state %d: TSX_CTRL %#llx, expected %#llx",
				   (int)c.state, (unsigned long long)msrs[0].value,
				   (unsigned long long)c.after);
	}
}
