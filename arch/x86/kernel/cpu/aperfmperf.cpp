// Frequency invariance from APERF/MPERF: per tick, how fast each processor really ran
// against its expected maximum, and the recent frequency of a processor.
#include <orvex/bug.h>
#include <orvex/compiler.h>
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <asm/cpufeature.h>
#include <asm/percpu.h>
#include <asm/processor.h>
#include "cpu.h"
#include "aperfmperf.h"
#include "intel.h"

namespace {

constexpr u32 MSR_IA32_MPERF = 0xe7;
constexpr u32 MSR_IA32_APERF = 0xe8;
constexpr u32 MSR_TURBO_RATIO_LIMIT = 0x1ad;
constexpr u32 MSR_TURBO_RATIO_LIMIT1 = 0x1ae;
constexpr u32 MSR_ATOM_CORE_RATIOS = 0x66a;
constexpr u32 MSR_ATOM_CORE_TURBO_RATIOS = 0x66c;
constexpr unsigned long SCHED_CAPACITY_SCALE = 1024;
constexpr unsigned int SCHED_CAPACITY_SHIFT = 10;
// A sample older than this is stale (idle or tickless processor): 20 ms at 250 Hz.
constexpr unsigned long MAX_SAMPLE_AGE = 5;

constexpr struct x86_cpu_id intel_family6(u16 model)
{
	return x86_cpu_match(X86_VENDOR_INTEL, 6, model, X86_STEPPING_ANY, X86_FEATURE_APERFMPERF,
			     0);
}

constexpr struct x86_cpu_id has_glm_turbo_ratio_limits[] = {
	intel_family6(0x5c), intel_family6(0x5f), intel_family6(0x7a), {},
};
constexpr struct x86_cpu_id has_knl_turbo_ratio_limits[] = {
	intel_family6(0x57), intel_family6(0x85), {},
};
constexpr struct x86_cpu_id has_skx_turbo_ratio_limits[] = {
	intel_family6(0x55), {},
};

DEFINE_PER_CPU(struct aperfmperf, cpu_samples);

void init_counter_refs(void)
{
	struct aperfmperf *s = this_cpu_ptr(&cpu_samples);
	s->aperf = ident_rdmsr_or0(MSR_IA32_APERF);
	s->mperf = ident_rdmsr_or0(MSR_IA32_MPERF);
}

// 0 when every register of the source could be read.
int rd(u32 msr, u64 *v) { return ident_rdmsr(msr, v); }

bool slv_set_max_freq_ratio(u64 *base, u64 *turbo)
{
	u64 r, t;
	if (rd(MSR_ATOM_CORE_RATIOS, &r) || rd(MSR_ATOM_CORE_TURBO_RATIOS, &t))
		return false;
	*base = (r >> 16) & 0x3f;
	*turbo = t & 0x3f;
	return true;
}

bool knl_set_max_freq_ratio(u64 *base, u64 *turbo)
{
	u64 pi, tr;
	if (rd(MSR_PLATFORM_INFO, &pi) || rd(MSR_TURBO_RATIO_LIMIT, &tr))
		return false;
	*base = (pi >> 8) & 0xff;
	u64 ratio = (tr >> 8) & 0xff;
	*turbo = ratio;
	for (unsigned int shift = 21; shift <= 61; shift += 8) {
		u64 delta = (tr >> shift) & 0x7;
		if (delta) {
			*turbo = ratio - delta;
			break;
		}
	}
	return true;
}

bool skx_set_max_freq_ratio(u64 *base, u64 *turbo, unsigned int size)
{
	u64 pi, ratios, counts;
	if (rd(MSR_PLATFORM_INFO, &pi) || rd(MSR_TURBO_RATIO_LIMIT, &ratios) ||
	    rd(MSR_TURBO_RATIO_LIMIT1, &counts))
		return false;
	*base = (pi >> 8) & 0xff;
	for (unsigned int i = 0; i < 64; i += 8) {
		if (((counts >> i) & 0xff) >= size) {
			*turbo = (ratios >> i) & 0xff;
			return true;
		}
	}
	return false;
}

bool core_set_max_freq_ratio(u64 *base, u64 *turbo)
{
	u64 pi, tr;
	if (rd(MSR_PLATFORM_INFO, &pi) || rd(MSR_TURBO_RATIO_LIMIT, &tr))
		return false;
	*base = (pi >> 8) & 0xff;
	*turbo = (tr >> 24) & 0xff; // the four-core ratio
	if (!*turbo)
		*turbo = tr & 0xff;
	return true;
}

void disable_freq_invariance(void)
{
	arch_scale_freq_key = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(&arch_freq_scale, cpu) = SCHED_CAPACITY_SCALE;
}

void scale_freq_error(void)
{
	pr_warn("Scheduler frequency invariance went wobbly, disabling!\n");
	// Work runs in the caller's context until work queues exist, so this is the same.
	disable_freq_invariance();
}


} // namespace

DEFINE_PER_CPU(unsigned long, arch_freq_scale) = SCHED_CAPACITY_SCALE;

extern "C" {

u64 arch_max_freq_ratio = SCHED_CAPACITY_SCALE;
u64 arch_turbo_freq_ratio = SCHED_CAPACITY_SCALE;
int arch_scale_freq_key;

bool intel_set_max_freq_ratio(void)
{
	u64 base = 0, turbo = 0;

	if (slv_set_max_freq_ratio(&base, &turbo))
		goto out;
	if (x86_match_cpu(has_glm_turbo_ratio_limits) && skx_set_max_freq_ratio(&base, &turbo, 1))
		goto out;
	if (x86_match_cpu(has_knl_turbo_ratio_limits) && knl_set_max_freq_ratio(&base, &turbo))
		goto out;
	if (x86_match_cpu(has_skx_turbo_ratio_limits) && skx_set_max_freq_ratio(&base, &turbo, 4))
		goto out;
	if (core_set_max_freq_ratio(&base, &turbo))
		goto out;
	return false;

out:
	if (!base || !turbo) {
		pr_debug("Couldn't determine cpu base or turbo frequency, necessary for scale-invariant accounting.\n");
		return false;
	}
	u64 ratio = (turbo << SCHED_CAPACITY_SHIFT) / base;
	if (!ratio) {
		pr_debug("Non-zero turbo and base frequencies led to a 0 ratio.\n");
		return false;
	}
	arch_turbo_freq_ratio = ratio;
	arch_max_freq_ratio = (ident_rdmsr_or0(MSR_IA32_MISC_ENABLE) &
			       (1ULL << MISC_ENABLE_TURBO_DISABLE_BIT))
				      ? SCHED_CAPACITY_SCALE
				      : ratio;
	return true;
}

void freq_invariance_enable(void)
{
	if (WARN_ON_ONCE(arch_scale_freq_key))
		return;
	arch_scale_freq_key = 1;
	pr_info("Estimated ratio of average max frequency by base frequency (times 1024): %llu\n",
		(unsigned long long)arch_max_freq_ratio);
}

void arch_set_max_freq_ratio(bool turbo_disabled)
{
	arch_max_freq_ratio = turbo_disabled ? SCHED_CAPACITY_SCALE : arch_turbo_freq_ratio;
}

unsigned long arch_scale_cpu_capacity(int)
{
	return SCHED_CAPACITY_SCALE;
}

void ap_init_aperfmperf(void)
{
	if (cpu_feature_enabled(X86_FEATURE_APERFMPERF))
		init_counter_refs();
}

void arch_scale_freq_tick(void)
{
	if (!cpu_feature_enabled(X86_FEATURE_APERFMPERF))
		return;

	struct aperfmperf *s = this_cpu_ptr(&cpu_samples);
	u64 aperf = ident_rdmsr_or0(MSR_IA32_APERF);
	u64 mperf = ident_rdmsr_or0(MSR_IA32_MPERF);
	u64 acnt = aperf - s->aperf, mcnt = mperf - s->mperf;
	s->aperf = aperf;
	s->mperf = mperf;

	WRITE_ONCE(s->seq, s->seq + 1);
	barrier();
	s->last_update = jiffies;
	s->acnt = acnt;
	s->mcnt = mcnt;
	barrier();
	WRITE_ONCE(s->seq, s->seq + 1);

	if (!arch_scale_freq_key)
		return;
	// acnt << 20 must not overflow, nor mcnt * ratio, and neither may give 0.
	if (acnt >> (64 - 2 * SCHED_CAPACITY_SHIFT)) {
		scale_freq_error();
		return;
	}
	u64 ratio = arch_max_freq_ratio, div;
	if (__builtin_mul_overflow(mcnt, ratio, &div) || !div) {
		scale_freq_error();
		return;
	}
	u64 scale = (acnt << (2 * SCHED_CAPACITY_SHIFT)) / div;
	if (!scale) {
		scale_freq_error();
		return;
	}
	if (scale > SCHED_CAPACITY_SCALE)
		scale = SCHED_CAPACITY_SCALE;
	*this_cpu_ptr(&arch_freq_scale) = (unsigned long)scale;
}

unsigned int arch_freq_get_on_cpu(int cpu)
{
	if (!cpu_feature_enabled(X86_FEATURE_APERFMPERF))
		return cpu_khz;

	const struct aperfmperf *s = per_cpu_ptr(&cpu_samples, (unsigned int)cpu);
	unsigned long last;
	u64 acnt, mcnt;
	unsigned int seq;
	do {
		seq = READ_ONCE(s->seq);
		barrier();
		last = s->last_update;
		acnt = s->acnt;
		mcnt = s->mcnt;
		barrier();
	} while ((seq & 1) || seq != READ_ONCE(s->seq));

	if (!mcnt || jiffies - last > MAX_SAMPLE_AGE)
		return cpu_khz;
	return (unsigned int)((u64)cpu_khz * acnt / mcnt);
}

struct aperfmperf *aperfmperf_samples(unsigned int cpu)
{
	return per_cpu_ptr(&cpu_samples, cpu);
}

int __init bp_init_aperfmperf(void)
{
	if (!boot_cpu_has(X86_FEATURE_APERFMPERF))
		return 0;
	init_counter_refs();
	if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && intel_set_max_freq_ratio())
		freq_invariance_enable();
	return 0;
}
early_initcall(bp_init_aperfmperf);

} // extern "C"
