// Zhaoxin processor set-up: as Centaur's, with the padlock units behind one register.
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include "cpu.h"
#include "intel.h"

extern "C" {

void early_init_zhaoxin(struct cpuinfo_x86 *c)
{
	if (c->x86 > 5)
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	set_cpu_cap(c, X86_FEATURE_SYSENTER32);
	if (c->x86_power & (1 << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
}

void init_zhaoxin(struct cpuinfo_x86 *c)
{
	early_init_zhaoxin(c);
	init_intel_cacheinfo(c);
	intel_detect_arch_perfmon(c);
	if (c->x86 > 5) {
		padlock_init(c, MSR_ZHAOXIN_FCR57, 7, 8);
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);
	}
	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);
	init_ia32_feat_ctl(c);
}

const struct cpu_dev zhaoxin_cpu_dev = {
	"zhaoxin", { "  Shanghai  ", nullptr }, early_init_zhaoxin, nullptr, init_zhaoxin,
	nullptr, nullptr, X86_VENDOR_ZHAOXIN,
};

} // extern "C"
