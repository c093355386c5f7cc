// Split-lock and bus-lock detection: which of the two the boot processor has, the policy of
// the "split_lock_detect" option, and its programming on every Intel processor.
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include "cpu.h"
#include <orvex/cpuhotplug.h>
#include "intel.h"

#undef pr_fmt
#define pr_fmt(fmt) "x86/split lock detection: " fmt


namespace {


struct sld_option {
	const char *option;
	enum split_lock_detect_state state;
};

constexpr sld_option sld_options[] = {
	{ "off", sld_off },
	{ "warn", sld_warn },
	{ "fatal", sld_fatal },
	{ "ratelimit:", sld_ratelimit },
};

// Processors that raise #AC on split locks without enumerating it.
constexpr struct x86_cpu_id split_lock_cpu_ids[] = {
	x86_cpu_match(X86_VENDOR_INTEL, 6, 0x6a, X86_STEPPING_ANY, X86_FEATURE_ANY, 0),
	x86_cpu_match(X86_VENDOR_INTEL, 6, 0x7e, X86_STEPPING_ANY, X86_FEATURE_ANY, 0),
	x86_cpu_match(X86_VENDOR_INTEL, 6, 0x6c, X86_STEPPING_ANY, X86_FEATURE_ANY, 0),
	{},
};

// The bus locks admitted per second in the ratelimit mode.
unsigned int bld_ratelimit_burst;

int splitlock_cpu_offline(unsigned int)
{
	(void)msr_set_bit(MSR_TEST_CTRL, MSR_TEST_CTRL_SPLIT_LOCK_DETECT_BIT);
	return 0;
}

void sld_write_test_ctrl(bool on)
{
	u64 val = msr_test_ctrl_cache;
	if (on)
		val |= 1ULL << MSR_TEST_CTRL_SPLIT_LOCK_DETECT_BIT;
	else
		val &= ~(1ULL << MSR_TEST_CTRL_SPLIT_LOCK_DETECT_BIT);
	(void)ident_wrmsr(MSR_TEST_CTRL, val);
}

void split_lock_setup(struct cpuinfo_x86 *c)
{
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return;
	bool supported = x86_match_cpu(split_lock_cpu_ids) ||
			 (cpu_has(c, X86_FEATURE_CORE_CAPABILITIES) &&
			  (ident_rdmsr_or0(MSR_IA32_CORE_CAPS) & MSR_IA32_CORE_CAPS_SPLIT_LOCK_DETECT));
	if (!supported)
		return;

	cpu_model_supports_sld = true;
	if (!split_lock_verify_msr(false)) {
		pr_info("MSR access failed: Disabled\n");
		return;
	}
	(void)ident_rdmsr(MSR_TEST_CTRL, &msr_test_ctrl_cache);
	if (!split_lock_verify_msr(true)) {
		pr_info("MSR access failed: Disabled\n");
		return;
	}
	// Detection is switched on per processor later; leave it as it was found.
	(void)ident_wrmsr(MSR_TEST_CTRL, msr_test_ctrl_cache);
	setup_force_cpu_cap(X86_FEATURE_SPLIT_LOCK_DETECT);
}

void sld_state_show(void)
{
	bool sld = boot_cpu_has(X86_FEATURE_SPLIT_LOCK_DETECT);
	bool bld = boot_cpu_has(X86_FEATURE_BUS_LOCK_DETECT);

	switch (sld_state) {
	case sld_off:
		pr_info("disabled\n");
		break;
	case sld_warn:
		if (sld) {
			pr_info("#AC: crashing the kernel on kernel split_locks and warning on user-space split_locks\n");
			if (cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "x86/splitlock", nullptr,
					      splitlock_cpu_offline) < 0)
				pr_warn("No splitlock CPU offline handler\n");
		} else if (bld) {
			pr_info("#DB: warning on user-space bus_locks\n");
		}
		break;
	case sld_fatal:
		if (sld)
			pr_info("#AC: crashing the kernel on kernel split_locks and sending SIGBUS on user-space split_locks\n");
		else if (bld)
			pr_info("#DB: sending SIGBUS on user-space bus_locks%s\n", "");
		break;
	case sld_ratelimit:
		if (bld)
			pr_info("#DB: setting system wide bus lock rate limit to %u/sec\n",
				bld_ratelimit_burst);
		break;
	}
}

// The option is read from the command line by sld_setup; its handler only accepts it.
int __init sld_accept(char *)
{
	return 1;
}
__setup("split_lock_detect=", sld_accept);

} // namespace

extern "C" {

enum split_lock_detect_state sld_state = sld_off;
bool cpu_model_supports_sld;
u64 msr_test_ctrl_cache;

bool split_lock_verify_msr(bool on)
{
	u64 ctrl, tmp;

	if (ident_rdmsr(MSR_TEST_CTRL, &ctrl))
		return false;
	if (on)
		ctrl |= 1ULL << MSR_TEST_CTRL_SPLIT_LOCK_DETECT_BIT;
	else
		ctrl &= ~(1ULL << MSR_TEST_CTRL_SPLIT_LOCK_DETECT_BIT);
	if (ident_wrmsr(MSR_TEST_CTRL, ctrl))
		return false;
	if (ident_rdmsr(MSR_TEST_CTRL, &tmp))
		return false;
	return ctrl == tmp;
}

enum split_lock_detect_state sld_parse_option(const char *arg, unsigned int *ratelimit)
{
	for (const sld_option &o : sld_options) {
		size_t len = strlen(o.option);
		if (strncmp(arg, o.option, len))
			continue;
		if (o.state == sld_ratelimit) {
			unsigned int n;
			if (!kstrtouint(arg + len, 10, &n) && n >= 1 && n <= 1000) {
				*ratelimit = n;
				return sld_ratelimit;
			}
		}
		if (strlen(arg) == len)
			return o.state;
	}
	return sld_warn;
}

void sld_setup(struct cpuinfo_x86 *c)
{
	split_lock_setup(c);
	if (!boot_cpu_has(X86_FEATURE_SPLIT_LOCK_DETECT) && !boot_cpu_has(X86_FEATURE_BUS_LOCK_DETECT))
		return;

	char arg[20];
	sld_state = sld_warn;
	if (cmdline_find_option(boot_command_line, "split_lock_detect", arg, sizeof(arg)) >= 0)
		sld_state = sld_parse_option(arg, &bld_ratelimit_burst);
	sld_state_show();
}

void split_lock_init(void)
{
	// In rate-limit mode split locks are counted as bus locks: #AC stays off.
	if (sld_state == sld_ratelimit) {
		sld_write_test_ctrl(false);
		return;
	}
	if (cpu_model_supports_sld)
		sld_write_test_ctrl(sld_state != sld_off);
}

void bus_lock_init(void)
{
	u64 val;

	if (!boot_cpu_has(X86_FEATURE_BUS_LOCK_DETECT))
		return;
	if (ident_rdmsr(MSR_IA32_DEBUGCTLMSR, &val))
		return;
	if (sld_state == sld_off ||
	    (boot_cpu_has(X86_FEATURE_SPLIT_LOCK_DETECT) &&
	     (sld_state == sld_warn || sld_state == sld_fatal)))
		val &= ~DEBUGCTLMSR_BUS_LOCK_DETECT;
	else
		val |= DEBUGCTLMSR_BUS_LOCK_DETECT;
	(void)ident_wrmsr(MSR_IA32_DEBUGCTLMSR, val);
}

} // extern "C"
