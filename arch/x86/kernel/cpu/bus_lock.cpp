// Split-lock and bus-lock detection: which of the two the boot processor has, the policy of
// the "split_lock_detect" option, its programming on every Intel processor, and the traps:
// a user task's split lock is warned about and slowed down (detection is off on its
// processor for two ticks while the instruction completes), or the task gets SIGBUS.
#include <orvex/init.h>
#include <orvex/delay.h>
#include <orvex/jiffies.h>
#include <orvex/panic.h>
#include <orvex/preempt.h>
#include <orvex/percpu.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/semaphore.h>
#include <orvex/signal.h>
#include <orvex/smp.h>
#include <orvex/sysctl.h>
#include <orvex/timer.h>
#include <orvex/workqueue.h>
#include <asm/processor-flags.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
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
struct ratelimit_state bld_ratelimit;

// Only one processor at a time runs with detection off while mitigation is on.
DEFINE_SEMAPHORE(buslock_sem, 1);

// The re-enabling work: one item per processor (several may be in their window at once
// with mitigation off), and the one that also ends the window of the semaphore's holder.
DEFINE_PER_CPU(struct delayed_work, sl_reenable);
struct delayed_work sl_reenable_unlock;

// The warnings of user tasks, at most 10 in 5 seconds.
DEFINE_RATELIMIT_STATE(sl_warn_ratelimit, 5 * HZ, 10);
DEFINE_RATELIMIT_STATE(bl_warn_ratelimit, 5 * HZ, 10);

constinit const struct ctl_table sld_sysctls[] = {
	{ "split_lock_mitigate", &sysctl_sld_mitigate, sizeof(unsigned int), 0644,
	  proc_douintvec_minmax, nullptr, SYSCTL_ZERO, SYSCTL_ONE },
};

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

// TEST_CTRL of the running processor with detection on or off.
void sld_update_msr(bool on)
{
	sld_write_test_ctrl(on);
}

void split_lock_warn(unsigned long ip)
{
	struct task_struct *tsk = get_current();

	if (!tsk->reported_split_lock && __ratelimit(&sl_warn_ratelimit))
		pr_warn("#AC: %s/%d took a split_lock trap at address: 0x%lx\n", tsk->comm, tsk->pid,
			ip);
	tsk->reported_split_lock = 1;

	struct delayed_work *work;
	if (READ_ONCE(sysctl_sld_mitigate)) {
		// Slow the offender down, then take the one detection-off window there is.
		if (msleep_interruptible(10) > 0)
			return;
		if (down_interruptible(&buslock_sem) == -EINTR)
			return;
		work = &sl_reenable_unlock;
	} else {
		work = nullptr;
	}

	// The work must run on this processor: it switches detection on where it went off.
	preempt_disable();
	int cpu = smp_processor_id();
	if (!work)
		work = per_cpu_ptr(&sl_reenable, cpu);
	schedule_delayed_work_on(cpu, work, 2);
	sld_update_msr(false);
	preempt_enable();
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

unsigned int sysctl_sld_mitigate = 1;

void bld_ratelimit_setup(unsigned int burst)
{
	// One second's worth of bus locks, without a "suppressed" report at each release.
	ratelimit_state_init(&bld_ratelimit, HZ, (int)burst);
	ratelimit_set_flags(&bld_ratelimit, RATELIMIT_MSG_ON_RELEASE);
}

void __split_lock_reenable(struct work_struct *)
{
	sld_update_msr(true);
}

void __split_lock_reenable_unlock(struct work_struct *work)
{
	__split_lock_reenable(work);
	up(&buslock_sem);
}

bool handle_user_split_lock(struct pt_regs *regs, long)
{
	// The task asked for alignment checks: this #AC is its own. In fatal mode the caller
	// sends SIGBUS.
	if ((regs->flags & X86_EFLAGS_AC) || sld_state == sld_fatal)
		return false;
	split_lock_warn(regs->ip);
	return true;
}

bool handle_guest_split_lock(unsigned long ip)
{
	if (sld_state == sld_warn) {
		split_lock_warn(ip);
		return true;
	}

	struct task_struct *tsk = get_current();
	pr_warn_once("#AC: %s/%d %s split_lock trap at address: 0x%lx\n", tsk->comm, tsk->pid,
		     sld_state == sld_fatal ? "fatal" : "bogus", ip);
	tsk->thread.error_code = 0;
	tsk->thread.trap_nr = X86_TRAP_AC;
	force_sig_fault(SIGBUS, BUS_ADRALN, nullptr);
	return false;
}

void handle_bus_lock(struct pt_regs *regs)
{
	struct task_struct *tsk = get_current();

	switch (sld_state) {
	case sld_off:
		break;
	case sld_ratelimit:
		// Hold the task back until the system-wide rate admits its bus lock.
		while (!__ratelimit(&bld_ratelimit))
			msleep(20);
		[[fallthrough]];
	case sld_warn:
		if (__ratelimit(&bl_warn_ratelimit))
			pr_warn("#DB: %s/%d took a bus_lock trap at address: 0x%lx\n", tsk->comm,
				tsk->pid, regs->ip);
		break;
	case sld_fatal:
		force_sig_fault(SIGBUS, BUS_ADRALN, nullptr);
		break;
	}
}

int sld_mitigate_sysctl_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		INIT_DELAYED_WORK(per_cpu_ptr(&sl_reenable, cpu), __split_lock_reenable);
	INIT_DELAYED_WORK(&sl_reenable_unlock, __split_lock_reenable_unlock);
	register_sysctl_init("kernel", sld_sysctls);
	return 0;
}
late_initcall(sld_mitigate_sysctl_init);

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
	if (sld_state == sld_ratelimit)
		bld_ratelimit_setup(bld_ratelimit_burst);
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
