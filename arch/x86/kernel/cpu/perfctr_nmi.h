// The performance-counter reservation registry: 1 when the caller now owns the register,
// 0 when it was already reserved.
#pragma once
#include <orvex/types.h>

#define MSR_K7_EVNTSEL0 0xc0010000
#define MSR_K7_PERFCTR0 0xc0010004
#define MSR_F15H_PERF_CTL 0xc0010200
#define MSR_F15H_PERF_CTR 0xc0010201
#define MSR_ARCH_PERFMON_PERFCTR0 0xc1
#define MSR_ARCH_PERFMON_EVENTSEL0 0x186
#define MSR_KNC_PERFCTR0 0x20
#define MSR_KNC_EVNTSEL0 0x28
#define MSR_P4_BPU_PERFCTR0 0x300
#define MSR_P4_BSU_ESCR0 0x3a0

struct cpuinfo_x86;

__BEGIN_DECLS
int reserve_perfctr_nmi(unsigned int msr);
void release_perfctr_nmi(unsigned int msr);
int reserve_evntsel_nmi(unsigned int msr);
void release_evntsel_nmi(unsigned int msr);
// The registry bit of a counter or event-select MSR on a processor like c (unsigned
// arithmetic: an MSR below the base gives a large bit number).
unsigned int nmi_perfctr_msr_to_bit_on(const struct cpuinfo_x86 *c, unsigned int msr);
unsigned int nmi_evntsel_msr_to_bit_on(const struct cpuinfo_x86 *c, unsigned int msr);
__END_DECLS
