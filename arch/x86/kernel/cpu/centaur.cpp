// Centaur processor set-up: constant-TSC and SYSENTER bits, the padlock crypto and random
// number units switched on, and the feature-control register.
#include <orvex/printk.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include "cpu.h"
#include "intel.h"

extern "C" {

void early_init_centaur(struct cpuinfo_x86 *c)
{
	if (c->x86 > 6 || (c->x86 == 6 && c->x86_model >= 0xf))
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	set_cpu_cap(c, X86_FEATURE_SYSENTER32);
	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
}

// The padlock units (ACE crypto and RNG) present but switched off get switched on, through
// the register and bits given; word 5 is then read again.
void padlock_init(struct cpuinfo_x86 *c, u32 msr, u8 ace_bit, u8 rng_bit)
{
	if (ident_cpuid_eax(0xc0000000) <= 0xc0000000)
		return;
	u32 e = ident_cpuid_edx(0xc0000001);
	if ((e & 0xc0) == 0x40) {
		(void)msr_set_bit(msr, ace_bit);
		pr_info("CPU: Enabled ACE h/w crypto\n");
	}
	if ((e & 0xc) == 0x4) {
		(void)msr_set_bit(msr == MSR_VIA_FCR ? MSR_VIA_RNG : msr, rng_bit);
		pr_info("CPU: Enabled h/w RNG\n");
	}
	c->x86_capability[5] = ident_cpuid_edx(0xc0000001);
}

void init_c3(struct cpuinfo_x86 *c)
{
	padlock_init(c, MSR_VIA_FCR, 28, 6);
	if (c->x86 == 6 && c->x86_model > 0xe) {
		c->x86_cache_alignment = c->x86_clflush_size * 2;
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	}
	if (c->x86 > 6)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
}

void init_centaur(struct cpuinfo_x86 *c)
{
	early_init_centaur(c);
	init_intel_cacheinfo(c);
	intel_detect_arch_perfmon(c);
	if (c->x86 > 5)
		init_c3(c);
	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
	init_ia32_feat_ctl(c);
}

const struct cpu_dev centaur_cpu_dev = {
	"Centaur", { "CentaurHauls", nullptr }, early_init_centaur, nullptr, init_centaur,
	nullptr, nullptr, X86_VENDOR_CENTAUR,
};

} // extern "C"
