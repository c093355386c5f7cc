// Housekeeping processors and processor isolation: the "isolcpus=" and "nohz_full=" options
// fill one mask per kind of background work; housekeeping_init turns them on once.
#include <orvex/sched/isolation.h>
#include <orvex/bug.h>
#include <orvex/ctype.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/smp.h>
#include <orvex/start_kernel.h>
#include <orvex/string.h>
#include "kernel/sched/cpulist.h"

extern "C" {

int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);

constinit struct housekeeping housekeeping = {};
constinit bool housekeeping_overridden = false;

bool housekeeping_enabled(enum hk_type type) { return housekeeping.flags & (1UL << type); }

const struct cpumask *housekeeping_cpumask(enum hk_type type)
{
	if (housekeeping_overridden && housekeeping_enabled(type))
		return &housekeeping.cpumasks[type];
	return cpu_possible_mask;
}

bool housekeeping_test_cpu(int cpu, enum hk_type type)
{
	if (housekeeping_overridden && housekeeping_enabled(type))
		return cpumask_test_cpu((unsigned int)cpu, &housekeeping.cpumasks[type]);
	return true;
}

int housekeeping_any_cpu(enum hk_type type)
{
	if (housekeeping_overridden && housekeeping_enabled(type)) {
		unsigned int cpu = cpumask_any_and(&housekeeping.cpumasks[type], cpu_online_mask);
		if (cpu < nr_cpu_ids)
			return (int)cpu;
		WARN_ON_ONCE(system_state == SYSTEM_RUNNING || type != HK_TYPE_TIMER);
	}
	return smp_processor_id();
}

void housekeeping_affine(struct task_struct *t, enum hk_type type)
{
	if (housekeeping_overridden && housekeeping_enabled(type))
		set_cpus_allowed_ptr(t, &housekeeping.cpumasks[type]);
}

void housekeeping_setup_type(enum hk_type type, const struct cpumask *mask)
{
	cpumask_copy(&housekeeping.cpumasks[type], mask);
}

void __init housekeeping_init(void)
{
	if (!housekeeping.flags)
		return;
	housekeeping_overridden = true;
	for (int type = 0; type < HK_TYPE_MAX; type++)
		if (housekeeping.flags & (1UL << type))
			WARN_ON_ONCE(cpumask_empty(&housekeeping.cpumasks[type]));
}

// Applies one option: the isolated list in str for the kinds in flags. 1 when taken, 0 when
// refused (the record is then as before).
int housekeeping_setup(char *str, unsigned long flags)
{
	struct cpumask non_housekeeping, staging;

	// The tick kind needs full tickless operation, which this kernel does not have.
	if ((flags & HK_FLAG_TICK) && !(housekeeping.flags & HK_FLAG_TICK)) {
		pr_warn("Housekeeping: nohz unsupported. Build with CONFIG_NO_HZ_FULL\n");
		return 0;
	}
	if (sched_cpulist_parse(str, &non_housekeeping) < 0) {
		pr_warn("Housekeeping: nohz_full= or isolcpus= incorrect CPU range\n");
		return 0;
	}

	cpumask_andnot(&staging, cpu_possible_mask, &non_housekeeping);
	unsigned int first = cpumask_first_and(&staging, cpu_present_mask);
	if (first >= nr_cpu_ids || first >= setup_max_cpus) {
		unsigned int boot = __boot_cpu_id;
		__cpumask_set_cpu(boot, &staging);
		__cpumask_clear_cpu(boot, &non_housekeeping);
		if (!housekeeping.flags)
			pr_warn("Housekeeping: must include one present CPU, using boot CPU:%u\n",
				boot);
	}
	if (cpumask_empty(&non_housekeeping))
		return 0;

	if (!housekeeping.flags) {
		for (int type = 0; type < HK_TYPE_MAX; type++)
			if (flags & (1UL << type))
				housekeeping_setup_type((enum hk_type)type, &staging);
	} else {
		for (int type = 0; type < HK_TYPE_MAX; type++) {
			if (!(flags & housekeeping.flags & (1UL << type)))
				continue;
			if (!cpumask_equal(&staging, &housekeeping.cpumasks[type])) {
				pr_warn("Housekeeping: nohz_full= must match isolcpus=\n");
				return 0;
			}
		}
		for (int type = 0; type < HK_TYPE_MAX; type++)
			if ((flags & (1UL << type)) && !(housekeeping.flags & (1UL << type)))
				housekeeping_setup_type((enum hk_type)type, &staging);
	}
	housekeeping.flags |= flags;
	return 1;
}

int housekeeping_nohz_full_setup(char *str)
{
	return housekeeping_setup(str, HK_FLAG_TIMER | HK_FLAG_RCU | HK_FLAG_MISC | HK_FLAG_TICK |
					       HK_FLAG_WQ | HK_FLAG_KTHREAD);
}

int housekeeping_isolcpus_setup(char *str)
{
	unsigned long flags = 0;

	while (isalpha(*str)) {
		if (!strncmp(str, "nohz,", 5)) {
			str += 5;
			flags |= HK_FLAG_TICK;
			continue;
		}
		if (!strncmp(str, "domain,", 7)) {
			str += 7;
			flags |= HK_FLAG_DOMAIN;
			continue;
		}
		if (!strncmp(str, "managed_irq,", 12)) {
			str += 12;
			flags |= HK_FLAG_MANAGED_IRQ;
			continue;
		}
		// Not a known flag: a word of letters and underscores is passed over, anything
		// else makes the option unreadable.
		char *par = str;
		while (*str && *str != ',') {
			if (!isalpha(*str) && *str != '_') {
				pr_warn("isolcpus: Invalid flag %.*s\n", (int)(strchrnul(str, ',') - par), par);
				return 0;
			}
			str++;
		}
		pr_info("isolcpus: Skipped unknown flag %.*s\n", (int)(str - par), par);
		if (*str)
			str++;
	}
	if (!flags)
		flags = HK_FLAG_DOMAIN;
	return housekeeping_setup(str, flags);
}

static int __init housekeeping_nohz_full_param(char *str) { return housekeeping_nohz_full_setup(str); }
__setup("nohz_full=", housekeeping_nohz_full_param);

static int __init housekeeping_isolcpus_param(char *str) { return housekeeping_isolcpus_setup(str); }
__setup("isolcpus=", housekeeping_isolcpus_param);

} // extern "C"
