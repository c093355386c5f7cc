// IA32_FEATURE_CONTROL: whether VMX and SGX may be used at all. The kernel locks the
// register when the firmware left it open, enabling SGX for its own driver; it never
// enables VMX, since it contains no hypervisor.
#include <orvex/bug.h>
#include <orvex/init.h>
#include <orvex/printk.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include "cpu.h"
#include "intel.h"

namespace {

// Word-0 bits of the VMX capability words, beyond the pin-based controls.
constexpr u32 VMX_F_VIRTUAL_NMIS = 1U << 5;
constexpr u32 VMX_F_EPT_EXECUTE_ONLY = 1U << 17;
constexpr u32 VMX_F_EPT_AD = 1U << 18;
constexpr u32 VMX_F_EPT_1GB = 1U << 19;
constexpr u32 VMX_F_EPT_5LEVEL = 1U << 20;
constexpr u32 VMX_F_FLEXPRIORITY = 1U << 24;
constexpr u32 VMX_F_APICV = 1U << 25;
constexpr u32 VMX_PRIMARY_TPR_SHADOW = 1U << 21;
constexpr u32 VMX_SECONDARY_VIRT_APIC_ACCESSES = 1U << 0;
constexpr u32 VMX_SECONDARY_EPT = 1U << 1;
constexpr u32 VMX_SECONDARY_VPID = 1U << 5;
constexpr u32 VMX_SECONDARY_APIC_REGISTER_VIRT = 1U << 8;
constexpr u32 VMX_SECONDARY_VIRT_INTR_DELIVERY = 1U << 9;

} // namespace

extern "C" {

void init_vmx_capabilities(struct cpuinfo_x86 *c)
{
	u64 pin = ident_rdmsr_or0(MSR_IA32_VMX_PINBASED_CTLS);
	u64 primary = ident_rdmsr_or0(MSR_IA32_VMX_PROCBASED_CTLS);
	u64 secondary = ident_rdmsr_or0(MSR_IA32_VMX_PROCBASED_CTLS2);
	u64 tertiary = ident_rdmsr_or0(MSR_IA32_VMX_PROCBASED_CTLS3);
	u64 ept_vpid = ident_rdmsr_or0(MSR_IA32_VMX_EPT_VPID_CAP);
	u64 vmfunc = ident_rdmsr_or0(MSR_IA32_VMX_VMFUNC);

	u32 pin_hi = (u32)(pin >> 32), vmfunc_hi = (u32)(vmfunc >> 32);
	u32 prim_hi = (u32)(primary >> 32), sec_hi = (u32)(secondary >> 32);

	c->vmx_capability[1] = prim_hi;
	c->vmx_capability[2] = sec_hi;
	c->vmx_capability[3] = (u32)tertiary;
	c->vmx_capability[4] = (u32)(tertiary >> 32);

	WARN_ON_ONCE(pin_hi >> 16);
	WARN_ON_ONCE(vmfunc_hi >> 4);
	u32 w0 = (pin_hi & 0xffff) | (u32)((ept_vpid >> 32) & 1) << 16 | vmfunc_hi << 28;
	if (ept_vpid & (1ULL << 0))
		w0 |= VMX_F_EPT_EXECUTE_ONLY;
	if (ept_vpid & (1ULL << 21))
		w0 |= VMX_F_EPT_AD;
	if (ept_vpid & (1ULL << 17))
		w0 |= VMX_F_EPT_1GB;
	if (ept_vpid & (1ULL << 7))
		w0 |= VMX_F_EPT_5LEVEL;
	if (prim_hi & VMX_PRIMARY_TPR_SHADOW) {
		if (sec_hi & VMX_SECONDARY_VIRT_APIC_ACCESSES)
			w0 |= VMX_F_FLEXPRIORITY;
		if ((sec_hi & VMX_SECONDARY_APIC_REGISTER_VIRT) &&
		    (sec_hi & VMX_SECONDARY_VIRT_INTR_DELIVERY) && (w0 & (1U << 7)))
			w0 |= VMX_F_APICV;
	}
	c->vmx_capability[0] = w0;

	if (prim_hi & VMX_PRIMARY_TPR_SHADOW)
		set_cpu_cap(c, X86_FEATURE_TPR_SHADOW);
	if (w0 & VMX_F_FLEXPRIORITY)
		set_cpu_cap(c, X86_FEATURE_FLEXPRIORITY);
	if (w0 & VMX_F_VIRTUAL_NMIS)
		set_cpu_cap(c, X86_FEATURE_VNMI);
	if (sec_hi & VMX_SECONDARY_EPT)
		set_cpu_cap(c, X86_FEATURE_EPT);
	if (w0 & VMX_F_EPT_AD)
		set_cpu_cap(c, X86_FEATURE_EPT_AD);
	if (sec_hi & VMX_SECONDARY_VPID)
		set_cpu_cap(c, X86_FEATURE_VPID);
}

void init_ia32_feat_ctl(struct cpuinfo_x86 *c)
{
	u64 msr;

	if (ident_rdmsr(MSR_IA32_FEAT_CTL, &msr)) {
		clear_cpu_cap(c, X86_FEATURE_VMX);
		clear_cpu_cap(c, X86_FEATURE_SGX);
		return;
	}

	bool enable_sgx = cpu_has(c, X86_FEATURE_SGX) && cpu_has(c, X86_FEATURE_SGX_LC);

	if (!(msr & FEAT_CTL_LOCKED)) {
		msr = FEAT_CTL_LOCKED;
		if (enable_sgx)
			msr |= FEAT_CTL_SGX_ENABLED | FEAT_CTL_SGX_LC_ENABLED;
		(void)ident_wrmsr(MSR_IA32_FEAT_CTL, msr);
	}

	set_cpu_cap(c, X86_FEATURE_MSR_IA32_FEAT_CTL);

	if (cpu_has(c, X86_FEATURE_VMX)) {
		if (msr & FEAT_CTL_VMX_ENABLED_OUTSIDE_SMX)
			init_vmx_capabilities(c);
		else
			clear_cpu_cap(c, X86_FEATURE_VMX);
	}

	if (!(msr & FEAT_CTL_SGX_ENABLED)) {
		if (enable_sgx)
			pr_err_once("x86/cpu: SGX disabled or unsupported by BIOS.\n");
		clear_cpu_cap(c, X86_FEATURE_SGX);
		return;
	}
	if (!(msr & FEAT_CTL_SGX_LC_ENABLED) && enable_sgx) {
		pr_err_once("x86/cpu: SGX Launch Control is locked. Disable SGX.\n");
		clear_cpu_cap(c, X86_FEATURE_SGX);
	}
}

} // extern "C"

namespace {

int __init nosgx(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_SGX);
	return 0;
}
early_param("nosgx", nosgx);

} // namespace
