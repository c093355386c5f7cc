// Hygon processor set-up: Zen-based family 0x18, configured as AMD's without the family
// distinctions.
#include <orvex/printk.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include "cpu.h"
#include "amd.h"

extern "C" {

void early_init_hygon(struct cpuinfo_x86 *c)
{
	set_cpu_cap(c, X86_FEATURE_K8);
	amd_early_power_bits(c);
	if (boot_cpu_has(X86_FEATURE_APIC))
		set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
	set_cpu_cap(c, X86_FEATURE_VMMCALL);
}

void bsp_init_hygon(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_CONSTANT_TSC))
		amd_check_tsc_p0(c);
	if (cpu_has(c, X86_FEATURE_MWAITX))
		use_mwaitx_delay();
	if (!boot_cpu_has(X86_FEATURE_AMD_SSBD) && !boot_cpu_has(X86_FEATURE_VIRT_SSBD))
		amd_ls_cfg_ssbd_init(10);
}

void init_hygon(struct cpuinfo_x86 *c)
{
	early_init_hygon(c);
	clear_cpu_cap(c, X86_FEATURE_PBE);
	set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	set_cpu_cap(c, X86_FEATURE_ZEN);
	set_cpu_cap(c, X86_FEATURE_CPB);

	cpu_detect_cache_sizes(c);
	init_hygon_cacheinfo(c);
	amd_check_svm(c);

	(void)msr_set_bit(MSR_AMD64_DE_CFG, MSR_AMD64_DE_CFG_LFENCE_SERIALIZE_BIT);
	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
	set_cpu_cap(c, X86_FEATURE_ARAT);
	set_cpu_bug(c, X86_BUG_SYSRET_SS_ATTRS);
	check_null_seg_clears_base(c);
	clear_cpu_cap(c, X86_FEATURE_APIC_MSRS_FENCE);
}

void cpu_detect_tlb_hygon(struct cpuinfo_x86 *c)
{
	if (c->extended_cpuid_level < 0x80000006)
		return;
	amd_detect_tlb_sizes(c, 0xfff, false);
}

const struct cpu_dev hygon_cpu_dev = {
	"Hygon", { "HygonGenuine", nullptr }, early_init_hygon, bsp_init_hygon, init_hygon,
	nullptr, cpu_detect_tlb_hygon, X86_VENDOR_HYGON,
};

} // extern "C"
