// The processor masks (possible, present, online, active, booted once) and the boot
// processor's place in them, and the "mitigations=" boot parameter.
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/string.h>

extern "C" {

struct cpumask __cpu_possible_mask = CPU_MASK_NONE;
struct cpumask __cpu_present_mask = CPU_MASK_NONE;
struct cpumask __cpu_online_mask = CPU_MASK_NONE;
struct cpumask __cpu_active_mask = CPU_MASK_NONE;
struct cpumask __cpu_primary_thread_mask = CPU_MASK_NONE;
atomic_t __num_online_cpus = ATOMIC_INIT(0);
struct cpumask cpus_booted_once_mask = CPU_MASK_NONE;
unsigned int __boot_cpu_id;

enum cpu_mitigations {
	CPU_MITIGATIONS_OFF = 0,
	CPU_MITIGATIONS_AUTO = 1,
	CPU_MITIGATIONS_AUTO_NOSMT = 2,
};
enum cpu_mitigations cpu_mitigations = CPU_MITIGATIONS_AUTO;

void set_cpu_online(unsigned int cpu, bool online)
{
	// The count follows real changes of the bit only, so that a repeated call (a CPU
	// stopping twice on the way down) leaves it right.
	if (online) {
		if (!cpumask_test_and_set_cpu(cpu, &__cpu_online_mask))
			atomic_inc(&__num_online_cpus);
	} else {
		if (cpumask_test_and_clear_cpu(cpu, &__cpu_online_mask))
			atomic_dec(&__num_online_cpus);
	}
}

void init_cpu_possible(const struct cpumask *src) { cpumask_copy(&__cpu_possible_mask, src); }
void init_cpu_present(const struct cpumask *src) { cpumask_copy(&__cpu_present_mask, src); }
void init_cpu_online(const struct cpumask *src)
{
	cpumask_copy(&__cpu_online_mask, src);
	atomic_set(&__num_online_cpus, (int)cpumask_weight(src));
}

void __init boot_cpu_init(void)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	set_cpu_online(cpu, true);
	cpumask_set_cpu(cpu, &__cpu_active_mask);
	set_cpu_present(cpu, true);
	set_cpu_possible(cpu, true);
	__boot_cpu_id = cpu;
}

void __init boot_cpu_hotplug_init(void)
{
	cpumask_set_cpu((unsigned int)smp_processor_id(), &cpus_booted_once_mask);
}

bool cpu_mitigations_off(void) { return cpu_mitigations == CPU_MITIGATIONS_OFF; }
bool cpu_mitigations_auto_nosmt(void) { return cpu_mitigations == CPU_MITIGATIONS_AUTO_NOSMT; }

} // extern "C"

namespace {

int __init mitigations_parse_cmdline(char *arg)
{
	if (!arg)
		arg = const_cast<char *>("");
	if (!strcmp(arg, "off"))
		cpu_mitigations = CPU_MITIGATIONS_OFF;
	else if (!strcmp(arg, "auto"))
		cpu_mitigations = CPU_MITIGATIONS_AUTO;
	else if (!strcmp(arg, "auto,nosmt"))
		cpu_mitigations = CPU_MITIGATIONS_AUTO_NOSMT;
	else
		pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg);
	return 0;
}
early_param("mitigations", mitigations_parse_cmdline);

} // namespace
