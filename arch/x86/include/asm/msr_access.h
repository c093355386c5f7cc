// MSR access beyond the inline forms: the checked read, the register-block forms, the per-CPU
// value arrays, the accesses on other processors, and cache write-back on them.
#pragma once
#include <asm/msr.h>

// A 64-bit MSR value, as its two halves or as one.
struct msr {
	union {
		struct {
			u32 l;
			u32 h;
		};
		u64 q;
	};
};
static_assert(sizeof(struct msr) == 8);

struct cpumask;

__BEGIN_DECLS
// MSRs on this processor: 0 or -EIO (the MSR does not exist); a bit above 63 is -EINVAL,
// an unchanged bit 0, a changed one 1.
int msr_read(u32 msr, struct msr *m);
// The register-block forms: EAX, ECX, EDX, EBX, ESP (ignored), EBP, ESI, EDI in and out.
int rdmsr_safe_regs(u32 regs[8]);
int wrmsr_safe_regs(u32 regs[8]);
struct msr *msrs_alloc(void);
void msrs_free(struct msr *msrs);

// MSRs on another processor; the result is the cross-call's error, or the access's.
int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs);
void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs);
int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);

// Cache write-back and invalidation on one or every online processor.
void wbinvd_on_cpu(int cpu);
int wbinvd_on_all_cpus(void);
__END_DECLS
