// The processor vulnerability files' texts, from the bug bits the boot processor was
// classified with: a processor without the bug is not affected; one with it is reported
// vulnerable, since no mitigation is selected.
#include <orvex/cpu.h>
#include <orvex/sysfs.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>

namespace {

ssize_t vulnerability_show(char *buf, unsigned int bug)
{
	if (!boot_cpu_has_bug(bug))
		return cpu_show_not_affected(nullptr, nullptr, buf);
	return sysfs_emit(buf, "Vulnerable\n");
}

} // namespace

#define CPU_VULNERABILITY(name, bug)                                                     \
	ssize_t cpu_show_##name(struct device *, struct device_attribute *, char *buf)   \
	{                                                                                \
		return vulnerability_show(buf, bug);                                     \
	}

extern "C" {

CPU_VULNERABILITY(meltdown, X86_BUG_CPU_MELTDOWN)
CPU_VULNERABILITY(spectre_v1, X86_BUG_SPECTRE_V1)
CPU_VULNERABILITY(spectre_v2, X86_BUG_SPECTRE_V2)
CPU_VULNERABILITY(spec_store_bypass, X86_BUG_SPEC_STORE_BYPASS)
CPU_VULNERABILITY(l1tf, X86_BUG_L1TF)
CPU_VULNERABILITY(mds, X86_BUG_MDS)
CPU_VULNERABILITY(tsx_async_abort, X86_BUG_TAA)
CPU_VULNERABILITY(itlb_multihit, X86_BUG_ITLB_MULTIHIT)
CPU_VULNERABILITY(srbds, X86_BUG_SRBDS)
CPU_VULNERABILITY(mmio_stale_data, X86_BUG_MMIO_STALE_DATA)
CPU_VULNERABILITY(retbleed, X86_BUG_RETBLEED)
CPU_VULNERABILITY(spec_rstack_overflow, X86_BUG_SRSO)
CPU_VULNERABILITY(gds, X86_BUG_GDS)
CPU_VULNERABILITY(reg_file_data_sampling, X86_BUG_RFDS)
CPU_VULNERABILITY(indirect_target_selection, X86_BUG_ITS)
CPU_VULNERABILITY(tsa, X86_BUG_TSA)
CPU_VULNERABILITY(vmscape, X86_BUG_VMSCAPE)

} // extern "C"
