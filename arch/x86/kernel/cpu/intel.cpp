// Intel processor set-up: capability corrections, the microcode revision, errata, the
// enabling MSR writes, the TLB sizes from CPUID leaf 2, and the CPUID leaf-limit unlock.
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include "cpu.h"
#include "intel.h"

namespace {

// The value last written to MISC_FEATURES_ENABLES on this processor.
DEFINE_PER_CPU(u64, msr_misc_features_shadow);

// Microcode revisions (this one or older) whose speculation control is broken.
struct sku_microcode {
	u32 vfm;
	u8 stepping;
	u32 microcode;
};
constexpr sku_microcode spectre_bad_microcodes[] = {
	{ 0x69e, 0x0b, 0x80 },	     { 0x69e, 0x0a, 0x80 },	  { 0x69e, 0x09, 0x80 },
	{ 0x68e, 0x0a, 0x80 },	     { 0x68e, 0x09, 0x80 },	  { 0x655, 0x03, 0x0100013e },
	{ 0x655, 0x04, 0x0200003c }, { 0x63d, 0x04, 0x28 },	  { 0x647, 0x01, 0x1b },
	{ 0x656, 0x02, 0x14 },	     { 0x656, 0x03, 0x07000011 }, { 0x64f, 0x01, 0x0b000025 },
	{ 0x645, 0x01, 0x21 },	     { 0x646, 0x01, 0x18 },	  { 0x63c, 0x03, 0x23 },
	{ 0x63f, 0x02, 0x3b },	     { 0x63f, 0x04, 0x10 },	  { 0x63e, 0x04, 0x42a },
	{ 0x62d, 0x06, 0x61b },	     { 0x62d, 0x07, 0x712 },
};

bool bad_spectre_microcode(const struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_HYPERVISOR))
		return false;
	for (const auto &m : spectre_bad_microcodes)
		if (c->x86_vfm == m.vfm && c->x86_stepping == m.stepping)
			return c->microcode <= m.microcode;
	return false;
}

template <size_t N> bool vfm_is(u32 vfm, const u32 (&list)[N])
{
	for (u32 v : list)
		if (v == vfm)
			return true;
	return false;
}

bool family_at_least_6_0d(const struct cpuinfo_x86 *c)
{
	return c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xd);
}

void check_memory_type_self_snoop_errata(const struct cpuinfo_x86 *c)
{
	static const u32 models[] = { 0x60e, 0x60f, 0x616, 0x617, 0x61a, 0x61d,
				      0x61e, 0x61f, 0x625, 0x62a, 0x62c, 0x62e };
	if (vfm_is(c->x86_vfm, models))
		setup_clear_cpu_cap(X86_FEATURE_SS);
}

void detect_tme_early(struct cpuinfo_x86 *c)
{
	u64 tme = ident_rdmsr_or0(MSR_IA32_TME_ACTIVATE);

	if ((tme & 0x3) != 0x3) {
		pr_info_once("x86/tme: not enabled by BIOS\n");
		clear_cpu_cap(c, X86_FEATURE_TME);
		return;
	}
	pr_info_once("x86/tme: enabled by BIOS\n");
	unsigned int keyid_bits = (unsigned int)(tme >> 32) & 0xf;
	if (keyid_bits) {
		c->x86_phys_bits -= (u8)keyid_bits;
		pr_info_once("x86/mktme: BIOS enabled: x86_phys_bits reduced by %d\n", keyid_bits);
	}
}

void intel_init_misc_features(struct cpuinfo_x86 *c)
{
	u64 msr, platform;

	if (ident_rdmsr(MSR_MISC_FEATURES_ENABLES, &msr))
		return;
	u64 *shadow = this_cpu_ptr(&msr_misc_features_shadow);
	*shadow = 0;

	if (!ident_rdmsr(MSR_PLATFORM_INFO, &platform) &&
	    (platform & (1ULL << MSR_PLATFORM_INFO_CPUID_FAULT_BIT)))
		set_cpu_cap(c, X86_FEATURE_CPUID_FAULT);

	// Ring-3 MONITOR/MWAIT on the two Xeon Phi models.
	if (c->x86 == 6 && (c->x86_model == 0x57 || c->x86_model == 0x85) &&
	    !ring3mwait_disabled) {
		set_cpu_cap(c, X86_FEATURE_RING3MWAIT);
		*shadow |= MSR_MISC_FEATURES_ENABLES_RING3MWAIT;
		if (c == &boot_cpu_data)
			elf_hwcap2 |= 1U << 0;
	}
	(void)ident_wrmsr(MSR_MISC_FEATURES_ENABLES, *shadow);
}

// The TLB kinds of the leaf-2 descriptors.
enum tlb_kind : u8 {
	TLB_INST_4K = 0x01,
	TLB_INST_4M = 0x02,
	TLB_INST_2M_4M = 0x03,
	TLB_INST_ALL = 0x05,
	TLB_DATA_4K = 0x11,
	TLB_DATA_4M = 0x12,
	TLB_DATA_2M_4M = 0x13,
	TLB_DATA_4K_4M = 0x14,
	TLB_DATA_1G = 0x16,
	TLB_DATA_1G_2M_4M = 0x17,
	TLB_DATA0_4K = 0x21,
	TLB_DATA0_4M = 0x22,
	TLB_DATA0_2M_4M = 0x23,
	STLB_4K = 0x41,
	STLB_4K_2M = 0x42,
};

struct tlb_desc {
	u8 descriptor;
	u8 kind;
	u16 entries;
};

constexpr tlb_desc intel_tlb_table[] = {
	{ 0x01, TLB_INST_4K, 32 },	  { 0x02, TLB_INST_4M, 2 },	  { 0x03, TLB_DATA_4K, 64 },
	{ 0x04, TLB_DATA_4M, 8 },	  { 0x05, TLB_DATA_4M, 32 },	  { 0x0b, TLB_INST_4M, 4 },
	{ 0x4f, TLB_INST_4K, 32 },	  { 0x50, TLB_INST_ALL, 64 },	  { 0x51, TLB_INST_ALL, 128 },
	{ 0x52, TLB_INST_ALL, 256 },	  { 0x55, TLB_INST_2M_4M, 7 },	  { 0x56, TLB_DATA0_4M, 16 },
	{ 0x57, TLB_DATA0_4K, 16 },	  { 0x59, TLB_DATA0_4K, 16 },	  { 0x5a, TLB_DATA0_2M_4M, 32 },
	{ 0x5b, TLB_DATA_4K_4M, 64 },	  { 0x5c, TLB_DATA_4K_4M, 128 },  { 0x5d, TLB_DATA_4K_4M, 256 },
	{ 0x61, TLB_INST_4K, 48 },	  { 0x63, TLB_DATA_1G_2M_4M, 4 }, { 0x6b, TLB_DATA_4K, 256 },
	{ 0x6c, TLB_DATA_2M_4M, 128 },	  { 0x6d, TLB_DATA_1G, 16 },	  { 0x76, TLB_INST_2M_4M, 8 },
	{ 0xb0, TLB_INST_4K, 128 },	  { 0xb1, TLB_INST_2M_4M, 4 },	  { 0xb2, TLB_INST_4K, 64 },
	{ 0xb3, TLB_DATA_4K, 128 },	  { 0xb4, TLB_DATA_4K, 256 },	  { 0xb5, TLB_INST_4K, 64 },
	{ 0xb6, TLB_INST_4K, 128 },	  { 0xba, TLB_DATA_4K, 64 },	  { 0xc0, TLB_DATA_4K_4M, 8 },
	{ 0xc1, STLB_4K_2M, 1024 },	  { 0xc2, TLB_DATA_2M_4M, 16 },	  { 0xca, STLB_4K, 512 },
};

void raise(u16 *global, u16 entries)
{
	if (*global < entries)
		*global = entries;
}

} // namespace

extern "C" {

bool ring3mwait_disabled;

void intel_unlock_cpuid_leafs(struct cpuinfo_x86 *c)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		return;
	if (!family_at_least_6_0d(c))
		return;
	// Firmware may limit CPUID to leaf 2 for old operating systems.
	if (msr_clear_bit(MSR_IA32_MISC_ENABLE, MISC_ENABLE_LIMIT_CPUID_BIT) > 0)
		c->cpuid_level = (int)ident_cpuid_eax(0);
}

void early_init_intel(struct cpuinfo_x86 *c)
{
	if ((c->x86 == 0xf && c->x86_model >= 0x03) || (c->x86 == 0x6 && c->x86_model >= 0x0e))
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);

	if (c->x86 >= 6 && !cpu_has(c, X86_FEATURE_IA64)) {
		u32 r[4];
		(void)ident_wrmsr(MSR_IA32_UCODE_REV, 0);
		ident_cpuid(1, 0, r);
		c->microcode = (u32)(ident_rdmsr_or0(MSR_IA32_UCODE_REV) >> 32);
	}

	if ((cpu_has(c, X86_FEATURE_SPEC_CTRL) || cpu_has(c, X86_FEATURE_INTEL_STIBP) ||
	     cpu_has(c, X86_FEATURE_IBRS) || cpu_has(c, X86_FEATURE_IBPB) ||
	     cpu_has(c, X86_FEATURE_STIBP)) &&
	    bad_spectre_microcode(c)) {
		pr_warn("Intel Spectre v2 broken microcode detected; disabling Speculation Control\n");
		setup_clear_cpu_cap(X86_FEATURE_IBRS);
		setup_clear_cpu_cap(X86_FEATURE_IBPB);
		setup_clear_cpu_cap(X86_FEATURE_STIBP);
		setup_clear_cpu_cap(X86_FEATURE_SPEC_CTRL);
		setup_clear_cpu_cap(X86_FEATURE_MSR_SPEC_CTRL);
		setup_clear_cpu_cap(X86_FEATURE_INTEL_STIBP);
		setup_clear_cpu_cap(X86_FEATURE_SSBD);
		setup_clear_cpu_cap(X86_FEATURE_SPEC_CTRL_SSBD);
	}

	if (c->x86_vfm == 0x61c && c->x86_stepping <= 2 && c->microcode < 0x20e) {
		pr_warn("Atom PSE erratum detected, BIOS microcode update recommended\n");
		clear_cpu_cap(c, X86_FEATURE_PSE);
	}

	set_cpu_cap(c, X86_FEATURE_SYSENTER32);
	if (c->x86_vfm == 0xf03 && (c->x86_stepping == 3 || c->x86_stepping == 4))
		c->x86_phys_bits = 36;

	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
	static const u32 nonstop_s3[] = { 0x627, 0x635, 0x64a, 0x675 };
	if (vfm_is(c->x86_vfm, nonstop_s3))
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC_S3);

	if (c->x86_vfm >= 0x601 && c->x86_vfm <= 0x60e)
		clear_cpu_cap(c, X86_FEATURE_PAT);

	if (family_at_least_6_0d(c) &&
	    !(ident_rdmsr_or0(MSR_IA32_MISC_ENABLE) & (1ULL << MISC_ENABLE_FAST_STRING_BIT))) {
		pr_info("Disabled fast string operations\n");
		setup_clear_cpu_cap(X86_FEATURE_REP_GOOD);
		setup_clear_cpu_cap(X86_FEATURE_ERMS);
	}

	if (c->x86_vfm == 0x509) {
		pr_info("Disabling PGE capability bit\n");
		setup_clear_cpu_cap(X86_FEATURE_PGE);
	}

	check_memory_type_self_snoop_errata(c);

	if (cpu_has(c, X86_FEATURE_TME))
		detect_tme_early(c);
}

void bsp_init_intel(struct cpuinfo_x86 *) {}

void intel_detect_arch_perfmon(struct cpuinfo_x86 *c)
{
	if (c->cpuid_level < 10)
		return;
	u32 eax = ident_cpuid_eax(10);
	if ((eax & 0xff) && ((eax >> 8) & 0xff) > 1)
		set_cpu_cap(c, X86_FEATURE_ARCH_PERFMON);
}

void init_intel(struct cpuinfo_x86 *c)
{
	early_init_intel(c);
	init_intel_cacheinfo(c);
	intel_detect_arch_perfmon(c);
	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);

	if (boot_cpu_has(X86_FEATURE_DTS)) {
		u64 misc = ident_rdmsr_or0(MSR_IA32_MISC_ENABLE);
		if (!(misc & (1ULL << MISC_ENABLE_BTS_UNAVAIL_BIT)))
			set_cpu_cap(c, X86_FEATURE_BTS);
		if (!(misc & (1ULL << MISC_ENABLE_PEBS_UNAVAIL_BIT)))
			set_cpu_cap(c, X86_FEATURE_PEBS);
	}

	static const u32 clflush_monitor[] = { 0x61d, 0x62e, 0x62f };
	static const u32 monitor_bug[] = { 0x65c, 0x6bd };
	if (boot_cpu_has(X86_FEATURE_CLFLUSH) && vfm_is(c->x86_vfm, clflush_monitor))
		set_cpu_bug(c, X86_BUG_CLFLUSH_MONITOR);
	if (boot_cpu_has(X86_FEATURE_MONITOR) && vfm_is(c->x86_vfm, monitor_bug))
		set_cpu_bug(c, X86_BUG_MONITOR);

	if (c->x86 == 15)
		c->x86_cache_alignment = c->x86_clflush_size * 2;
	if (c->x86 == 6)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);

	init_ia32_feat_ctl(c);
	intel_init_misc_features(c);
	split_lock_init();
	bus_lock_init();
	intel_init_thermal(c);
}

void intel_tlb_lookup(const unsigned char desc)
{
	if (!desc)
		return;
	const tlb_desc *d = nullptr;
	for (const auto &row : intel_tlb_table)
		if (row.descriptor == desc)
			d = &row;
	if (!d)
		return;

	u16 n = d->entries;
	switch (d->kind) {
	case STLB_4K:
		raise(&tlb_lli_4k, n);
		raise(&tlb_lld_4k, n);
		break;
	case STLB_4K_2M:
		raise(&tlb_lli_4k, n);
		raise(&tlb_lld_4k, n);
		raise(&tlb_lli_2m, n);
		raise(&tlb_lld_2m, n);
		raise(&tlb_lli_4m, n);
		raise(&tlb_lld_4m, n);
		break;
	case TLB_INST_ALL:
		raise(&tlb_lli_4k, n);
		raise(&tlb_lli_2m, n);
		raise(&tlb_lli_4m, n);
		break;
	case TLB_INST_4K:
		raise(&tlb_lli_4k, n);
		break;
	case TLB_INST_4M:
		raise(&tlb_lli_4m, n);
		break;
	case TLB_INST_2M_4M:
		raise(&tlb_lli_2m, n);
		raise(&tlb_lli_4m, n);
		break;
	case TLB_DATA_4K:
	case TLB_DATA0_4K:
		raise(&tlb_lld_4k, n);
		break;
	case TLB_DATA_4M:
	case TLB_DATA0_4M:
		raise(&tlb_lld_4m, n);
		break;
	case TLB_DATA_2M_4M:
	case TLB_DATA0_2M_4M:
		raise(&tlb_lld_2m, n);
		raise(&tlb_lld_4m, n);
		break;
	case TLB_DATA_4K_4M:
		raise(&tlb_lld_4k, n);
		raise(&tlb_lld_4m, n);
		break;
	case TLB_DATA_1G_2M_4M:
		raise(&tlb_lld_2m, 32);
		raise(&tlb_lld_4m, 32);
		raise(&tlb_lld_1g, n);
		break;
	case TLB_DATA_1G:
		raise(&tlb_lld_1g, n);
		break;
	default:
		break;
	}
}

void intel_detect_tlb(struct cpuinfo_x86 *c)
{
	if (c->cpuid_level < 2)
		return;

	u32 r[4];
	ident_cpuid(2, 0, r);
	unsigned int n = r[CPUID_EAX] & 0xff;
	for (unsigned int i = 0; i < n; i++) {
		ident_cpuid(2, 0, r);
		// A register with bit 31 set holds no descriptors.
		for (u32 &reg : r)
			if (reg & (1U << 31))
				reg = 0;
		const u8 *desc = (const u8 *)r;
		for (unsigned int j = 1; j < 16; j++)
			intel_tlb_lookup(desc[j]);
	}
}

u8 get_this_hybrid_cpu_type(void)
{
	if (!boot_cpu_has(X86_FEATURE_HYBRID_CPU))
		return 0;
	return (u8)(ident_cpuid_eax(0x1a) >> 24);
}

const struct cpu_dev intel_cpu_dev = {
	"Intel", { "GenuineIntel", nullptr }, early_init_intel, bsp_init_intel, init_intel,
	nullptr, intel_detect_tlb, X86_VENDOR_INTEL,
};

} // extern "C"

namespace {

// "ring3mwait=disable" keeps ring-3 MWAIT off; the option is always accepted.
int __init ring3mwait_disable(char *arg)
{
	if (arg && !strcmp(arg, "disable"))
		ring3mwait_disabled = true;
	return 1;
}
__setup("ring3mwait=", ring3mwait_disable);

} // namespace
