// AMD processor set-up: the capability bits CPUID leaves out or gets wrong, the Zen
// generation, the errata work-arounds through model-specific registers, the last-level TLB
// sizes and the transient-scheduler immunity bits.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <asm/coco.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include "cpu.h"
#include "amd.h"

extern "C" void get_random_bytes(void *buf, size_t len);

namespace {

// The debug-address masks of DR0 to DR3, as last written on this processor.
DEFINE_PER_CPU(u32[4], amd_dr_addr_mask);

constexpr u32 amd_dr_mask_msr[4] = {
	MSR_F16H_DR0_ADDR_MASK, MSR_F16H_DR1_ADDR_MASK, MSR_F16H_DR2_ADDR_MASK,
	MSR_F16H_DR3_ADDR_MASK,
};

// The vendor's documented access value for the K8 register that holds the LAHF/SAHF
// enable: the register-block accesses pass it in EDI.
constexpr u32 AMD_K8_MSR_PASSWORD = 0x9c5a203a;

bool family_model_in(u8 model, u8 lo, u8 hi) { return model >= lo && model <= hi; }

int rdmsrq_amd_safe(u32 msr, u64 *val)
{
	u32 gprs[8] = {};
	if (boot_cpu_data.x86 != 0xf)
		WARN_ONCE(1, "%s should only be used on K8!\n", __func__);
	gprs[1] = msr;
	gprs[7] = AMD_K8_MSR_PASSWORD;
	int err = ident_hw.rdmsr_safe_regs(gprs);
	*val = gprs[0] | ((u64)gprs[2] << 32);
	return err;
}

int wrmsrq_amd_safe(u32 msr, u64 val)
{
	u32 gprs[8] = {};
	if (boot_cpu_data.x86 != 0xf)
		WARN_ONCE(1, "%s should only be used on K8!\n", __func__);
	gprs[0] = (u32)val;
	gprs[1] = msr;
	gprs[2] = (u32)(val >> 32);
	gprs[7] = AMD_K8_MSR_PASSWORD;
	return ident_hw.wrmsr_safe_regs(gprs);
}

void init_amd_k8(struct cpuinfo_x86 *c)
{
	u32 level = ident_cpuid_eax(1);

	if ((level >= 0x0f48 && level < 0x0f50) || level >= 0x0f58)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);

	// Early models enumerate LAHF/SAHF in long mode without enabling it; the firmware
	// register turns it on, so the kernel does not offer it.
	if (c->x86_model < 0x14 && cpu_has(c, X86_FEATURE_LAHF_LM) &&
	    !cpu_has(c, X86_FEATURE_HYPERVISOR)) {
		u64 value;
		clear_cpu_cap(c, X86_FEATURE_LAHF_LM);
		if (!rdmsrq_amd_safe(MSR_AMD64_K8_LAHF, &value)) {
			value &= ~(1ULL << 32);
			(void)wrmsrq_amd_safe(MSR_AMD64_K8_LAHF, value);
		}
	}

	if (!c->x86_model_id[0])
		strscpy(c->x86_model_id, "Hammer");

	(void)msr_set_bit(MSR_K7_HWCR, 6);
	set_cpu_bug(c, X86_BUG_SWAPGS_FENCE);

	if (c->x86_model > 0x41 || (c->x86_model == 0x41 && c->x86_stepping >= 0x2))
		setup_force_cpu_bug(X86_BUG_AMD_E400);
}

void init_amd_gh(struct cpuinfo_x86 *c)
{
	if (c == &boot_cpu_data) {
		check_enable_amd_mmconf_dmi();
		fam10h_check_enable_mmcfg();
	}
	// GART table-walk errors are reported as machine checks: off.
	(void)msr_set_bit(MSR_AMD64_MCx_MASK(4), 10);
	(void)msr_clear_bit(MSR_AMD64_BU_CFG2, 24);
	set_cpu_bug(c, X86_BUG_TLB_MMATCH);
	if (c->x86_model > 0x2 || (c->x86_model == 0x2 && c->x86_stepping >= 0x1))
		setup_force_cpu_bug(X86_BUG_AMD_E400);
}

void init_amd_bd(struct cpuinfo_x86 *c)
{
	u64 value;

	if (!family_model_in(c->x86_model, 0x02, 0x1f))
		return;
	// Instruction-cache way predictor set-up.
	if (!ident_rdmsr(MSR_F15H_IC_CFG, &value) && !(value & 0x1e))
		(void)ident_wrmsr(MSR_F15H_IC_CFG, value | 0x1e);
}

void clear_rdseed(struct cpuinfo_x86 *c)
{
	clear_cpu_cap(c, X86_FEATURE_RDSEED);
	(void)msr_clear_bit(MSR_AMD64_CPUID_FN_7, 18);
}

void zen_microcode_and_xsaves(struct cpuinfo_x86 *c)
{
	if (!x86_cpu_has_min_microcode_rev(erratum_1386_microcode))
		clear_cpu_cap(c, X86_FEATURE_XSAVES);
}

void init_amd_zen1(struct cpuinfo_x86 *c)
{
	zen_microcode_and_xsaves(c);
	if (!cpu_has(c, X86_FEATURE_HYPERVISOR) && !cpu_has(c, X86_FEATURE_CPB))
		set_cpu_cap(c, X86_FEATURE_CPB);
	printk_once(KERN_NOTICE "AMD Zen1 DIV0 bug detected. Disable SMT for full protection.\n");
	setup_force_cpu_bug(X86_BUG_DIV0);
	if (c->x86_model <= 0x2f) {
		(void)msr_clear_bit(MSR_K7_HWCR, 30);
		clear_cpu_cap(c, X86_FEATURE_IRPERF);
	}
}

// The lowest microcode that carries the Zenbleed fix, by model range of the boot processor.
bool zen2_has_zenbleed_fix(void)
{
	static const struct {
		u8 lo, hi;
		u32 rev;
	} fixed[] = {
		{ 0x30, 0x3f, 0x0830107b }, { 0x60, 0x67, 0x0860010c }, { 0x68, 0x6f, 0x08608107 },
		{ 0x70, 0x7f, 0x08701033 }, { 0xa0, 0xaf, 0x08a00009 },
	};
	u8 model = boot_cpu_data.x86_model;
	for (const auto &f : fixed)
		if (family_model_in(model, f.lo, f.hi))
			return boot_cpu_data.microcode >= f.rev;
	return false;
}

void init_amd_zen2(struct cpuinfo_x86 *c)
{
	u64 value;

	if (!cpu_has(c, X86_FEATURE_HYPERVISOR) && !ident_rdmsr(MSR_ZEN2_SPECTRAL_CHICKEN, &value))
		(void)ident_wrmsr(MSR_ZEN2_SPECTRAL_CHICKEN, value | (1ULL << 1));
	zen_microcode_and_xsaves(c);
	zen2_zenbleed_check(c);
	if (c->x86_model == 0x47 && c->x86_stepping == 0) {
		clear_rdseed(c);
		pr_emerg("RDSEED is not reliable on this platform; disabling.\n");
	}
}

void init_amd_zen3(struct cpuinfo_x86 *c)
{
	if (!cpu_has(c, X86_FEATURE_HYPERVISOR) && !cpu_has(c, X86_FEATURE_BTC_NO))
		set_cpu_cap(c, X86_FEATURE_BTC_NO);
}

void init_amd_zen4(struct cpuinfo_x86 *c)
{
	if (!cpu_has(c, X86_FEATURE_HYPERVISOR))
		(void)msr_set_bit(MSR_ZEN4_BP_CFG, 5);
	if (family_model_in(c->x86_model, 0x18, 0x1f) || family_model_in(c->x86_model, 0x60, 0x7f))
		clear_cpu_cap(c, X86_FEATURE_V_VMSAVE_VMLOAD);
}

void init_amd_zen5(struct cpuinfo_x86 *c)
{
	static const struct {
		u32 sig, rev;
	} good[] = { { 0xb0021, 0x0b00215a }, { 0xb1010, 0x0b101054 } };
	u32 sig = amd_cpu_signature(c);
	u32 min = 0;

	for (const auto &g : good)
		if (g.sig == sig)
			min = g.rev;
	if (!min)
		pr_debug("%s: ucode_rev: 0x%x, current revision: 0x%x\n", __func__, 0, c->microcode);
	if (!min || c->microcode < min) {
		clear_rdseed(c);
		printk_once(KERN_EMERG
			    "RDSEED32 is broken. Disabling the corresponding CPUID bit.\n");
	}
}

} // namespace

extern "C" {

u64 x86_amd_ls_cfg_base;
u64 x86_amd_ls_cfg_ssbd_mask;
// Not applicable until the processor set-up finds a cache that aliases.
struct va_alignment va_align = { -1, 0, 0 };

constinit const struct x86_cpu_desc erratum_1386_microcode[] = {
	{ 0x17, X86_VENDOR_AMD, 0x01, 0x2, 0x0800126e },
	{ 0x17, X86_VENDOR_AMD, 0x31, 0x0, 0x08301052 },
	{},
};

u32 amd_cpu_signature(const struct cpuinfo_x86 *c)
{
	return (u32)(c->x86 - 0xf) << 16 | (u32)(c->x86_model >> 4) << 12 |
	       (u32)(c->x86_model & 0xf) << 4 | c->x86_stepping;
}

void amd_early_power_bits(struct cpuinfo_x86 *c)
{
	c->microcode = (u32)ident_rdmsr_or0(MSR_AMD64_PATCH_LEVEL);
	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
	if (c->x86_power & (1 << 12))
		set_cpu_cap(c, X86_FEATURE_ACC_POWER);
	if (c->x86_power & (1 << 14))
		set_cpu_cap(c, X86_FEATURE_RAPL);
	set_cpu_cap(c, X86_FEATURE_SYSCALL32);
}

void early_init_amd(struct cpuinfo_x86 *c)
{
	if (c->x86 >= 0xf)
		set_cpu_cap(c, X86_FEATURE_K8);
	amd_early_power_bits(c);

	if (boot_cpu_has(X86_FEATURE_APIC)) {
		if (c->x86 > 0x16) {
			set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
		} else if (c->x86 >= 0xf) {
			// The north bridge's node-id register says whether APIC IDs are extended.
			u32 val = ident_hw.read_pci_config(0, 0x18, 0, 0x68);
			if ((val >> 17 & 0x3) == 0x3)
				set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
		}
	}

	set_cpu_cap(c, X86_FEATURE_VMMCALL);
	if (c->x86 == 0x16 && c->x86_model <= 0xf)
		(void)msr_set_bit(MSR_AMD64_LS_CFG, 15);

	if (cpu_has(c, X86_FEATURE_SME) || cpu_has(c, X86_FEATURE_SEV)) {
		u64 syscfg = ident_rdmsr_or0(MSR_AMD64_SYSCFG);
		if (!(syscfg & MSR_AMD64_SYSCFG_MEM_ENCRYPT)) {
			setup_clear_cpu_cap(X86_FEATURE_SME);
			setup_clear_cpu_cap(X86_FEATURE_SEV);
			setup_clear_cpu_cap(X86_FEATURE_SEV_ES);
			setup_clear_cpu_cap(X86_FEATURE_SEV_SNP);
		} else {
			c->x86_phys_bits -= (u8)((ident_cpuid_ebx(0x8000001f) >> 6) & 0x3f);
			if (!sme_me_mask)
				setup_clear_cpu_cap(X86_FEATURE_SME);
			if (!(ident_rdmsr_or0(MSR_K7_HWCR) & MSR_K7_HWCR_SMMLOCK)) {
				setup_clear_cpu_cap(X86_FEATURE_SEV);
				setup_clear_cpu_cap(X86_FEATURE_SEV_ES);
				setup_clear_cpu_cap(X86_FEATURE_SEV_SNP);
			}
		}
	}

	if (!cpu_has(c, X86_FEATURE_HYPERVISOR) && !cpu_has(c, X86_FEATURE_IBPB_BRTYPE)) {
		if (c->x86 == 0x17 && boot_cpu_has(X86_FEATURE_AMD_IBPB)) {
			setup_force_cpu_cap(X86_FEATURE_IBPB_BRTYPE);
		} else if (c->x86 >= 0x19 && !ident_wrmsr(MSR_IA32_PRED_CMD, PRED_CMD_SBPB)) {
			setup_force_cpu_cap(X86_FEATURE_IBPB_BRTYPE);
			setup_force_cpu_cap(X86_FEATURE_SBPB);
		}
	}
}

void amd_check_tsc_p0(struct cpuinfo_x86 *c)
{
	if (!(ident_rdmsr_or0(MSR_K7_HWCR) & MSR_K7_HWCR_TSC_P0))
		pr_warn("[Firmware Bug]: TSC doesn't count with P0 frequency!\n");
	(void)c;
}

void amd_ls_cfg_ssbd_init(unsigned int bit)
{
	if (!ident_rdmsr(MSR_AMD64_LS_CFG, &x86_amd_ls_cfg_base)) {
		setup_force_cpu_cap(X86_FEATURE_LS_CFG_SSBD);
		setup_force_cpu_cap(X86_FEATURE_SSBD);
		x86_amd_ls_cfg_ssbd_mask = 1ULL << bit;
	}
}

void bsp_init_amd(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_CONSTANT_TSC) &&
	    (c->x86 > 0x10 || (c->x86 == 0x10 && c->x86_model >= 0x2)))
		amd_check_tsc_p0(c);

	if (c->x86 == 0x15) {
		// Align shared mappings to the L1 instruction-cache aliasing boundary. A zero
		// associativity field gives no boundary: the alignment stays off.
		u32 ecx = ident_cpuid_edx(0x80000005);
		u32 assoc = (ecx >> 16) & 0xff;
		if (assoc) {
			unsigned long upper = ((unsigned long)(ecx >> 24) << 10) / assoc;
			u32 rnd;
			va_align.mask = (upper - 1) & ~0xfffUL;
			va_align.flags = ALIGN_VA_32 | ALIGN_VA_64;
			get_random_bytes(&rnd, sizeof(rnd));
			va_align.bits = rnd & va_align.mask;
		}
	}

	if (cpu_has(c, X86_FEATURE_MWAITX))
		use_mwaitx_delay();

	if (!boot_cpu_has(X86_FEATURE_AMD_SSBD) && !boot_cpu_has(X86_FEATURE_VIRT_SSBD)) {
		if (c->x86 == 0x15)
			amd_ls_cfg_ssbd_init(54);
		else if (c->x86 == 0x16)
			amd_ls_cfg_ssbd_init(33);
		else if (c->x86 == 0x17)
			amd_ls_cfg_ssbd_init(10);
	}

	u8 m = c->x86_model;
	switch (c->x86) {
	case 0x17:
		if (family_model_in(m, 0x00, 0x2f) || family_model_in(m, 0x50, 0x5f))
			setup_force_cpu_cap(X86_FEATURE_ZEN1);
		else if (family_model_in(m, 0x30, 0x4f) || family_model_in(m, 0x60, 0x7f) ||
			 family_model_in(m, 0x90, 0x91) || family_model_in(m, 0xa0, 0xaf))
			setup_force_cpu_cap(X86_FEATURE_ZEN2);
		else
			goto warn;
		break;
	case 0x19:
		if (family_model_in(m, 0x00, 0x0f) || family_model_in(m, 0x20, 0x5f))
			setup_force_cpu_cap(X86_FEATURE_ZEN3);
		else if (family_model_in(m, 0x10, 0x1f) || family_model_in(m, 0x60, 0xaf))
			setup_force_cpu_cap(X86_FEATURE_ZEN4);
		else
			goto warn;
		break;
	case 0x1a:
		if (family_model_in(m, 0x00, 0x2f) || family_model_in(m, 0x40, 0x4f) ||
		    family_model_in(m, 0x60, 0x7f))
			setup_force_cpu_cap(X86_FEATURE_ZEN5);
		else
			goto warn;
		break;
	default:
		break;
	}

	cc_set_vendor(CC_VENDOR_AMD);
	if (cpu_has(c, X86_FEATURE_SEV_SNP)) {
		// No SNP host support in this system.
		setup_clear_cpu_cap(X86_FEATURE_SEV_SNP);
		cc_platform_clear(CC_ATTR_HOST_SEV_SNP);
	}
	tsa_init(c);
	return;

warn:
	WARN_ONCE(1, "Family 0x%x, model: 0x%x??\n", c->x86, c->x86_model);
}

void tsa_init(struct cpuinfo_x86 *c)
{
	static const struct {
		u32 sig, rev;
	} min_rev[] = {
		{ 0xa0011, 0x0a0011d7 }, { 0xa0012, 0x0a00123b }, { 0xa0082, 0x0a00820d },
		{ 0xa1011, 0x0a10114c }, { 0xa1012, 0x0a10124c }, { 0xa1081, 0x0a108109 },
		{ 0xa2010, 0x0a20102e }, { 0xa2012, 0x0a201211 }, { 0xa4041, 0x0a404108 },
		{ 0xa5000, 0x0a500012 }, { 0xa6012, 0x0a60120a }, { 0xa7041, 0x0a704108 },
		{ 0xa7052, 0x0a705208 }, { 0xa7080, 0x0a708008 }, { 0xa70c0, 0x0a70c008 },
		{ 0xaa002, 0x0aa00216 },
	};

	if (cpu_has(c, X86_FEATURE_HYPERVISOR))
		return;
	if (cpu_has(c, X86_FEATURE_ZEN3) || cpu_has(c, X86_FEATURE_ZEN4)) {
		u32 sig = amd_cpu_signature(c);
		for (const auto &r : min_rev) {
			if (r.sig != sig)
				continue;
			if (c->microcode >= r.rev)
				setup_force_cpu_cap(X86_FEATURE_VERW_CLEAR);
			return;
		}
		pr_debug("%s: ucode_rev: 0x%x, current revision: 0x%x\n", __func__, 0,
			 c->microcode);
		return;
	}
	setup_force_cpu_cap(X86_FEATURE_TSA_SQ_NO);
	setup_force_cpu_cap(X86_FEATURE_TSA_L1_NO);
}

void zen2_zenbleed_check(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_HYPERVISOR) || !cpu_has(c, X86_FEATURE_AVX))
		return;
	if (!zen2_has_zenbleed_fix()) {
		printk_once(KERN_NOTICE
			    "Zenbleed: please update your microcode for the most optimal fix\n");
		(void)msr_set_bit(MSR_AMD64_DE_CFG, MSR_AMD64_DE_CFG_ZEN2_FP_BACKUP_FIX_BIT);
	} else {
		(void)msr_clear_bit(MSR_AMD64_DE_CFG, MSR_AMD64_DE_CFG_ZEN2_FP_BACKUP_FIX_BIT);
	}
}

// Steps shared with Hygon's set-up, from the SVM check onwards.
void amd_check_svm(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_SVM) &&
	    (ident_rdmsr_or0(MSR_VM_CR) & MSR_VM_CR_SVM_DISABLE)) {
		printk_once(KERN_NOTICE "SVM disabled (by BIOS) in MSR_VM_CR\n");
		clear_cpu_cap(c, X86_FEATURE_SVM);
	}
}

void init_amd(struct cpuinfo_x86 *c)
{
	early_init_amd(c);
	// Bit 31 of leaf 1 EDX means something else on these processors.
	clear_cpu_cap(c, X86_FEATURE_PBE);

	if (c->x86 >= 0x10)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	if (cpu_has(c, X86_FEATURE_FSRM))
		set_cpu_cap(c, X86_FEATURE_FSRS);

	if (c->x86 <= 5)
		clear_cpu_cap(c, X86_FEATURE_MCE);
	switch (c->x86) {
	case 0xf:
		init_amd_k8(c);
		break;
	case 0x10:
		init_amd_gh(c);
		break;
	case 0x12:
		(void)msr_set_bit(MSR_AMD64_DE_CFG, 31);
		break;
	case 0x15:
		init_amd_bd(c);
		break;
	default:
		break;
	}
	if (c->x86 > 0x16)
		setup_force_cpu_cap(X86_FEATURE_ZEN);

	if (boot_cpu_has(X86_FEATURE_ZEN1))
		init_amd_zen1(c);
	else if (boot_cpu_has(X86_FEATURE_ZEN2))
		init_amd_zen2(c);
	else if (boot_cpu_has(X86_FEATURE_ZEN3))
		init_amd_zen3(c);
	else if (boot_cpu_has(X86_FEATURE_ZEN4))
		init_amd_zen4(c);
	else if (boot_cpu_has(X86_FEATURE_ZEN5))
		init_amd_zen5(c);

	if (c->x86 > 5 && !cpu_has(c, X86_FEATURE_XSAVEERPTR))
		set_cpu_bug(c, X86_BUG_FXSAVE_LEAK);

	cpu_detect_cache_sizes(c);
	init_amd_cacheinfo(c);
	amd_check_svm(c);

	if (!cpu_has(c, X86_FEATURE_LFENCE_RDTSC)) {
		// LFENCE is made dispatch-serialising, so that it orders RDTSC.
		(void)msr_set_bit(MSR_AMD64_DE_CFG, MSR_AMD64_DE_CFG_LFENCE_SERIALIZE_BIT);
		set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
	}

	if (c->x86 > 0x11)
		set_cpu_cap(c, X86_FEATURE_ARAT);
	if (!cpu_has(c, X86_FEATURE_3DNOWPREFETCH))
		set_cpu_cap(c, X86_FEATURE_3DNOWPREFETCH);
	set_cpu_bug(c, X86_BUG_SYSRET_SS_ATTRS);

	if (cpu_has(c, X86_FEATURE_IRPERF))
		(void)msr_set_bit(MSR_K7_HWCR, 30);

	check_null_seg_clears_base(c);

	if ((spectre_v2_enabled == SPECTRE_V2_EIBRS ||
	     spectre_v2_enabled == SPECTRE_V2_EIBRS_RETPOLINE ||
	     spectre_v2_enabled == SPECTRE_V2_EIBRS_LFENCE) &&
	    cpu_has(c, X86_FEATURE_AUTOIBRS))
		WARN_ON_ONCE(msr_set_bit(MSR_EFER, 21) < 0);

	clear_cpu_cap(c, X86_FEATURE_APIC_MSRS_FENCE);
}

void amd_detect_tlb_sizes(struct cpuinfo_x86 *c, u32 mask, bool fam_quirks)
{
	u32 r6[4], r5[4];

	ident_cpuid(0x80000006, 0, r6);
	ident_cpuid(0x80000005, 0, r5);
	u32 eax = r6[CPUID_EAX];

	tlb_lld_4k = (r6[CPUID_EBX] >> 16) & 0xfff;
	tlb_lli_4k = r6[CPUID_EBX] & 0xfff;

	if (fam_quirks && c->x86 == 0xf) {
		eax = r5[CPUID_EAX];
		mask = 0xff;
	}

	tlb_lld_2m = (eax >> 16) & mask;
	if (!tlb_lld_2m)
		tlb_lld_2m = (r5[CPUID_EAX] >> 16) & 0xff;
	tlb_lld_4m = tlb_lld_2m >> 1;

	tlb_lli_2m = eax & mask;
	if (!tlb_lli_2m) {
		if (fam_quirks && c->x86 == 0x15 && c->x86_model <= 0x1f)
			tlb_lli_2m = 1024;
		else
			tlb_lli_2m = r5[CPUID_EAX] & 0xff;
	}
	tlb_lli_4m = tlb_lli_2m >> 1;
}

void cpu_detect_tlb_amd(struct cpuinfo_x86 *c)
{
	if (c->x86 < 0xf || c->extended_cpuid_level < 0x80000006)
		return;
	amd_detect_tlb_sizes(c, 0xfff, true);
}

void amd_set_dr_addr_mask(unsigned long mask, unsigned int dr)
{
	if (!boot_cpu_has(X86_FEATURE_BPEXT))
		return;
	if (WARN_ON_ONCE(dr >= 4))
		return;
	u32 *cached = *this_cpu_ptr(&amd_dr_addr_mask);
	if (cached[dr] == mask)
		return;
	wrmsrq(amd_dr_mask_msr[dr], mask);
	cached[dr] = (u32)mask;
}

unsigned long amd_get_dr_addr_mask(unsigned int dr)
{
	if (!boot_cpu_has(X86_FEATURE_BPEXT))
		return 0;
	if (WARN_ON_ONCE(dr >= 4))
		return 0;
	return (*this_cpu_ptr(&amd_dr_addr_mask))[dr];
}

const struct cpu_dev amd_cpu_dev = {
	"AMD", { "AuthenticAMD", nullptr }, early_init_amd, bsp_init_amd, init_amd,
	nullptr, cpu_detect_tlb_amd, X86_VENDOR_AMD,
};

} // extern "C"

namespace {

// Only "force" is accepted; it changes nothing in this system.
int __init rdrand_cmdline(char *str)
{
	if (!str || strcmp(str, "force"))
		return -EINVAL;
	return 0;
}
early_param("rdrand", rdrand_cmdline);

} // namespace
