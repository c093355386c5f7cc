// The reservation registry of the hardware performance counters: code that programs a
// counter or its event-select register claims it here first, by MSR number.
#include <orvex/bitmap.h>
#include <orvex/bitops.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include "cpu.h"
#include "perfctr_nmi.h"

namespace {

constexpr unsigned int NMI_MAX_COUNTER_BITS = 66;

bool intel_arch_numbering(const struct cpuinfo_x86 *c)
{
	return cpu_has(c, X86_FEATURE_ARCH_PERFMON) || c->x86 == 6;
}

int reserve(unsigned long *owner, unsigned int counter)
{
	// A register the registry does not manage belongs to whoever asks.
	if (counter > NMI_MAX_COUNTER_BITS)
		return 1;
	return test_and_set_bit(counter, owner) ? 0 : 1;
}

void release(unsigned long *owner, unsigned int counter)
{
	if (counter > NMI_MAX_COUNTER_BITS)
		return;
	clear_bit(counter, owner);
}

} // namespace

extern "C" {

// Bits 0 to 66: a set bit is a reserved register.
DECLARE_BITMAP(perfctr_nmi_owner, NMI_MAX_COUNTER_BITS + 1);
DECLARE_BITMAP(evntsel_nmi_owner, NMI_MAX_COUNTER_BITS + 1);

unsigned int nmi_perfctr_msr_to_bit_on(const struct cpuinfo_x86 *c, unsigned int msr)
{
	switch (c->x86_vendor) {
	case X86_VENDOR_AMD:
	case X86_VENDOR_HYGON:
		if (msr >= MSR_F15H_PERF_CTR)
			return (msr - MSR_F15H_PERF_CTR) >> 1;
		return msr - MSR_K7_PERFCTR0;
	case X86_VENDOR_INTEL:
		if (intel_arch_numbering(c))
			return msr - MSR_ARCH_PERFMON_PERFCTR0;
		switch (c->x86) {
		case 11:
			return msr - MSR_KNC_PERFCTR0;
		case 15:
			return msr - MSR_P4_BPU_PERFCTR0;
		}
		return 0;
	case X86_VENDOR_ZHAOXIN:
	case X86_VENDOR_CENTAUR:
		return msr - MSR_ARCH_PERFMON_PERFCTR0;
	}
	return 0;
}

unsigned int nmi_evntsel_msr_to_bit_on(const struct cpuinfo_x86 *c, unsigned int msr)
{
	switch (c->x86_vendor) {
	case X86_VENDOR_AMD:
	case X86_VENDOR_HYGON:
		if (msr >= MSR_F15H_PERF_CTL)
			return (msr - MSR_F15H_PERF_CTL) >> 1;
		return msr - MSR_K7_EVNTSEL0;
	case X86_VENDOR_INTEL:
		if (intel_arch_numbering(c))
			return msr - MSR_ARCH_PERFMON_EVENTSEL0;
		switch (c->x86) {
		case 11:
			return msr - MSR_KNC_EVNTSEL0;
		case 15:
			return msr - MSR_P4_BSU_ESCR0;
		}
		return 0;
	case X86_VENDOR_ZHAOXIN:
	case X86_VENDOR_CENTAUR:
		return msr - MSR_ARCH_PERFMON_EVENTSEL0;
	}
	return 0;
}

int reserve_perfctr_nmi(unsigned int msr)
{
	return reserve(perfctr_nmi_owner, nmi_perfctr_msr_to_bit_on(&boot_cpu_data, msr));
}

void release_perfctr_nmi(unsigned int msr)
{
	release(perfctr_nmi_owner, nmi_perfctr_msr_to_bit_on(&boot_cpu_data, msr));
}

int reserve_evntsel_nmi(unsigned int msr)
{
	return reserve(evntsel_nmi_owner, nmi_evntsel_msr_to_bit_on(&boot_cpu_data, msr));
}

void release_evntsel_nmi(unsigned int msr)
{
	release(evntsel_nmi_owner, nmi_evntsel_msr_to_bit_on(&boot_cpu_data, msr));
}

} // extern "C"
