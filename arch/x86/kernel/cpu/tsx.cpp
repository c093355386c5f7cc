// Transactional-memory control: TSX switched on or off through TSX_CTRL by the "tsx"
// option (off by default where TSX leaks data), or hidden from CPUID where it always aborts.
#include <orvex/init.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include "cpu.h"
#include "intel.h"
#include "tsx.h"

#undef pr_fmt
#define pr_fmt(fmt) "tsx: " fmt

namespace {

void tsx_disable(void)
{
	u64 v;
	if (ident_rdmsr(MSR_IA32_TSX_CTRL, &v))
		return;
	(void)ident_wrmsr(MSR_IA32_TSX_CTRL, v | TSX_CTRL_RTM_DISABLE | TSX_CTRL_CPUID_CLEAR);
}

void tsx_enable(void)
{
	u64 v;
	if (ident_rdmsr(MSR_IA32_TSX_CTRL, &v))
		return;
	(void)ident_wrmsr(MSR_IA32_TSX_CTRL, v & ~(TSX_CTRL_RTM_DISABLE | TSX_CTRL_CPUID_CLEAR));
}

// IA32_ARCH_CAPABILITIES where the processor has it.
u64 arch_capabilities(void)
{
	if (!boot_cpu_has(X86_FEATURE_ARCH_CAPABILITIES))
		return 0;
	return ident_rdmsr_or0(MSR_IA32_ARCH_CAPABILITIES);
}

// The option is read from the command line by tsx_init; its handler only accepts it.
int __init tsx_accept(char *)
{
	return 1;
}
__setup("tsx=", tsx_accept);

} // namespace

extern "C" {

enum tsx_ctrl_states tsx_ctrl_state = TSX_CTRL_ENABLE;

enum tsx_ctrl_states tsx_parse_option(const char *arg, bool have_arg)
{
	if (!have_arg || !strcmp(arg, "auto"))
		return boot_cpu_has_bug(X86_BUG_TAA) ? TSX_CTRL_DISABLE : TSX_CTRL_ENABLE;
	if (!strcmp(arg, "on"))
		return TSX_CTRL_ENABLE;
	if (!strcmp(arg, "off"))
		return TSX_CTRL_DISABLE;
	pr_err("invalid option, defaulting to off\n");
	return TSX_CTRL_DISABLE;
}

void tsx_clear_cpuid(void)
{
	u64 v;

	if (boot_cpu_has(X86_FEATURE_RTM_ALWAYS_ABORT) && boot_cpu_has(X86_FEATURE_TSX_FORCE_ABORT)) {
		if (!ident_rdmsr(MSR_TSX_FORCE_ABORT, &v))
			(void)ident_wrmsr(MSR_TSX_FORCE_ABORT, v | MSR_TFA_TSX_CPUID_CLEAR);
	} else if (boot_cpu_has(X86_FEATURE_MSR_TSX_CTRL)) {
		if (!ident_rdmsr(MSR_IA32_TSX_CTRL, &v))
			(void)ident_wrmsr(MSR_IA32_TSX_CTRL, v | TSX_CTRL_CPUID_CLEAR);
	}
}

void tsx_dev_mode_disable(void)
{
	u64 v;

	if (!boot_cpu_has_bug(X86_BUG_TAA) || !boot_cpu_has(X86_FEATURE_MSR_TSX_CTRL) ||
	    !boot_cpu_has(X86_FEATURE_SRBDS_CTRL))
		return;
	if (ident_rdmsr(MSR_IA32_MCU_OPT_CTRL, &v))
		return;
	if (v & RTM_ALLOW) {
		(void)ident_wrmsr(MSR_IA32_MCU_OPT_CTRL, v & ~RTM_ALLOW);
		setup_force_cpu_cap(X86_FEATURE_RTM_ALWAYS_ABORT);
	}
}

void tsx_init(void)
{
	tsx_dev_mode_disable();

	if (boot_cpu_has(X86_FEATURE_RTM_ALWAYS_ABORT)) {
		tsx_ctrl_state = TSX_CTRL_RTM_ALWAYS_ABORT;
		tsx_clear_cpuid();
		setup_clear_cpu_cap(X86_FEATURE_RTM);
		setup_clear_cpu_cap(X86_FEATURE_HLE);
		return;
	}

	if (!(arch_capabilities() & ARCH_CAP_TSX_CTRL_MSR)) {
		tsx_ctrl_state = TSX_CTRL_NOT_SUPPORTED;
		return;
	}
	setup_force_cpu_cap(X86_FEATURE_MSR_TSX_CTRL);

	char arg[5];
	int len = cmdline_find_option(boot_command_line, "tsx", arg, sizeof(arg));
	tsx_ctrl_state = tsx_parse_option(arg, len >= 0);

	if (tsx_ctrl_state == TSX_CTRL_DISABLE) {
		tsx_disable();
		setup_clear_cpu_cap(X86_FEATURE_RTM);
		setup_clear_cpu_cap(X86_FEATURE_HLE);
	} else if (tsx_ctrl_state == TSX_CTRL_ENABLE) {
		tsx_enable();
		setup_force_cpu_cap(X86_FEATURE_RTM);
		setup_force_cpu_cap(X86_FEATURE_HLE);
	}
}

void tsx_ap_init(void)
{
	tsx_dev_mode_disable();
	switch (tsx_ctrl_state) {
	case TSX_CTRL_ENABLE:
		tsx_enable();
		break;
	case TSX_CTRL_DISABLE:
		tsx_disable();
		break;
	case TSX_CTRL_RTM_ALWAYS_ABORT:
		tsx_clear_cpuid();
		break;
	case TSX_CTRL_NOT_SUPPORTED:
		break;
	}
}

} // extern "C"
