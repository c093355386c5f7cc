// The processor masks (possible, present, online, active, booted once) and the boot
// processor's place in them, bringing processors up and down on request and at boot, the
// switch that forbids it, and the "mitigations=", "nosmt" and "cpuhp.parallel" boot
// parameters.
#include <orvex/bug.h>
#include <orvex/cpu.h>
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/cpu_smt.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/kobject.h>
#include <orvex/string_helpers.h>
#include <orvex/sysfs.h>
#include <orvex/kstrtox.h>
#include <orvex/mutex.h>
#include <orvex/workqueue.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <asm/processor.h>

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

void cpuhp_boot_cpu_online(unsigned int cpu);

void __init boot_cpu_hotplug_init(void)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	cpumask_set_cpu(cpu, &cpus_booted_once_mask);
	cpuhp_boot_cpu_online(cpu);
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

extern "C" {
int _cpu_up(unsigned int cpu, int tasks_frozen, enum cpuhp_state target);
int _cpu_down(unsigned int cpu, int tasks_frozen, enum cpuhp_state target);
void cpuhp_bringup_failed(unsigned int cpu);
}

namespace {

// Serialises whole hot-plug operations and the disable count; taken before the hot-plug lock.
DEFINE_MUTEX(cpu_add_remove_lock);
bool cpu_hotplug_offline_disabled;
bool __cpuhp_parallel_bringup = true;

int __init parallel_bringup_parse_param(char *arg)
{
	return kstrtobool(arg, &__cpuhp_parallel_bringup);
}
early_param("cpuhp.parallel", parallel_bringup_parse_param);

struct cpu_down_work {
	unsigned int cpu;
	enum cpuhp_state target;
};

long __cpu_down_maps_locked(void *arg)
{
	auto *work = static_cast<struct cpu_down_work *>(arg);
	return _cpu_down(work->cpu, 0, work->target);
}

int cpu_down_maps_locked_target(unsigned int cpu, enum cpuhp_state target)
{
	struct cpu_down_work work = { cpu, target };

	if (cpu_hotplug_offline_disabled)
		return -EOPNOTSUPP;
	if (cpu_hotplug_disabled)
		return -EBUSY;
	// The work runs on another processor, so that the caller is not on the one leaving.
	unsigned int other;
	for_each_online_cpu(other) {
		if (other == cpu)
			continue;
		return (int)work_on_cpu((int)other, __cpu_down_maps_locked, &work);
	}
	return -EBUSY;
}

void cpuhp_bringup_mask(const struct cpumask *mask, unsigned int ncpus, enum cpuhp_state target)
{
	unsigned int cpu;
	for_each_cpu(cpu, mask) {
		// A processor that fails goes back down as far as the control processor can take it.
		if (cpu_up(cpu, target))
			cpuhp_bringup_failed(cpu);
		if (!--ncpus)
			break;
	}
}

// Every processor of the mask is kicked first, then each is waited for in turn.
void cpuhp_bringup_mask_parallel(const struct cpumask *mask, unsigned int ncpus)
{
	cpuhp_bringup_mask(mask, ncpus, CPUHP_BP_KICK_AP);
	cpuhp_bringup_mask(mask, ncpus, CPUHP_ONLINE);
}

bool cpuhp_bringup_cpus_parallel(unsigned int ncpus)
{
	if (!__cpuhp_parallel_bringup)
		return false;
	__cpuhp_parallel_bringup = arch_cpuhp_init_parallel_bringup();
	if (!__cpuhp_parallel_bringup)
		return false;
	if (cpu_smt_max_threads > 1) {
		// The first thread of every core, then the others.
		struct cpumask mask;
		cpumask_and(&mask, cpu_present_mask, &__cpu_primary_thread_mask);
		cpuhp_bringup_mask_parallel(&mask, ncpus);
		unsigned int online = num_online_cpus();
		if (ncpus <= online)
			return true;
		ncpus -= online;
		cpumask_andnot(&mask, cpu_present_mask, &__cpu_primary_thread_mask);
		cpuhp_bringup_mask_parallel(&mask, ncpus);
		return true;
	}
	cpuhp_bringup_mask_parallel(cpu_present_mask, ncpus);
	return true;
}

// The processor's device follows a change the SMT control made past it, with its uevent.
void cpuhp_set_cpu_device_offline(unsigned int cpu, bool offline)
{
	struct device *dev = get_cpu_device(cpu);
	if (!dev)
		return;
	dev->offline = offline;
	kobject_uevent(&dev->kobj, offline ? KOBJ_OFFLINE : KOBJ_ONLINE);
}

const char *const smt_states[] = { "on", "off", "forceoff", "notsupported", "notimplemented" };

int __init smt_cmdline_disable(char *str)
{
	cpu_smt_disable(str && !strcmp(str, "force"));
	return 0;
}
early_param("nosmt", smt_cmdline_disable);

ssize_t control_show(struct device *, struct device_attribute *, char *buf)
{
	if (cpu_smt_control == CPU_SMT_ENABLED && cpu_smt_num_threads != cpu_smt_max_threads)
		return sysfs_emit(buf, "%d\n", (int)cpu_smt_num_threads);
	return sysfs_emit(buf, "%s\n", smt_states[cpu_smt_control]);
}

ssize_t control_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	enum cpuhp_smt_control ctrlval;
	unsigned int num_threads;
	int ret;

	if (cpu_smt_control == CPU_SMT_FORCE_DISABLED)
		return -EPERM;
	if (cpu_smt_control == CPU_SMT_NOT_SUPPORTED)
		return -ENODEV;

	if (sysfs_streq(buf, "on")) {
		ctrlval = CPU_SMT_ENABLED;
		num_threads = cpu_smt_max_threads;
	} else if (sysfs_streq(buf, "off")) {
		ctrlval = CPU_SMT_DISABLED;
		num_threads = 1;
	} else if (sysfs_streq(buf, "forceoff")) {
		ctrlval = CPU_SMT_FORCE_DISABLED;
		num_threads = 1;
	} else {
		int n;
		if (kstrtoint(buf, 10, &n))
			return -EINVAL;
		if (n == 1) {
			ctrlval = CPU_SMT_DISABLED;
			num_threads = 1;
		} else if (n > 1 && (unsigned int)n == cpu_smt_max_threads) {
			ctrlval = CPU_SMT_ENABLED;
			num_threads = cpu_smt_max_threads;
		} else {
			return -EINVAL;
		}
	}

	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	unsigned int orig_threads = cpu_smt_num_threads;
	cpu_smt_num_threads = num_threads;
	if (num_threads > orig_threads)
		ret = cpuhp_smt_enable();
	else if (num_threads < orig_threads ||
		 (ctrlval == CPU_SMT_FORCE_DISABLED && cpu_smt_control != CPU_SMT_FORCE_DISABLED))
		ret = cpuhp_smt_disable(ctrlval);
	unlock_device_hotplug();
	return ret ? ret : (ssize_t)count;
}
DEVICE_ATTR_RW(control);

ssize_t active_show(struct device *, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", cpu_smt_any_active() ? 1 : 0);
}
DEVICE_ATTR_RO(active);

struct attribute *cpuhp_smt_attrs[] = { &dev_attr_control.attr, &dev_attr_active.attr, nullptr };

} // namespace

extern "C" {

int cpu_hotplug_disabled;
enum cpuhp_smt_control cpu_smt_control = CPU_SMT_ENABLED;
unsigned int cpu_smt_num_threads = UINT_MAX;
unsigned int cpu_smt_max_threads;

const struct attribute_group cpuhp_smt_attr_group = {
	.name = "smt",
	.attrs = cpuhp_smt_attrs,
};

void cpu_smt_disable(bool force)
{
	if (!cpu_smt_possible())
		return;
	if (force) {
		pr_info("SMT: Force disabled\n");
		cpu_smt_control = CPU_SMT_FORCE_DISABLED;
	} else {
		pr_info("SMT: disabled\n");
		cpu_smt_control = CPU_SMT_DISABLED;
	}
	cpu_smt_num_threads = 1;
}

void cpu_smt_set_num_threads(unsigned int num_threads, unsigned int max_threads)
{
	WARN_ON(!num_threads || num_threads > max_threads);
	if (max_threads == 1)
		cpu_smt_control = CPU_SMT_NOT_SUPPORTED;
	cpu_smt_max_threads = max_threads;
	if (cpu_smt_control != CPU_SMT_ENABLED)
		cpu_smt_num_threads = 1;
	else if (num_threads < cpu_smt_num_threads)
		cpu_smt_num_threads = num_threads;
}

bool cpu_smt_possible(void)
{
	return cpu_smt_control != CPU_SMT_FORCE_DISABLED && cpu_smt_control != CPU_SMT_NOT_SUPPORTED;
}

bool cpu_bootable(unsigned int cpu)
{
	if (cpu_smt_control == CPU_SMT_ENABLED || cpu_smt_control == CPU_SMT_NOT_SUPPORTED ||
	    cpu_smt_control == CPU_SMT_NOT_IMPLEMENTED)
		return true;
	if (cpumask_test_cpu(cpu, &__cpu_primary_thread_mask))
		return true;
	// Every thread runs its start-up once, so that its own hardware set-up is done.
	return !cpumask_test_cpu(cpu, &cpus_booted_once_mask);
}

bool cpu_smt_any_active(void)
{
	unsigned int cpu;
	// The bring-up and take-down keep each processor's flag: set while another thread of
	// its core is online.
	for_each_online_cpu(cpu)
		if (cpu_data(cpu).smt_active)
			return true;
	return false;
}

int cpuhp_smt_disable(enum cpuhp_smt_control ctrlval)
{
	int ret = 0;
	unsigned int cpu;

	mutex_guard guard(&cpu_add_remove_lock);
	if (ctrlval == CPU_SMT_ENABLED)
		return 0;
	for_each_online_cpu(cpu) {
		if (cpumask_test_cpu(cpu, &__cpu_primary_thread_mask))
			continue;
		ret = cpu_down_maps_locked_target(cpu, CPUHP_OFFLINE);
		if (ret)
			break;
		cpuhp_set_cpu_device_offline(cpu, true);
	}
	if (!ret)
		cpu_smt_control = ctrlval;
	return ret;
}

int cpuhp_smt_enable(void)
{
	int ret = 0;
	unsigned int cpu;

	mutex_guard guard(&cpu_add_remove_lock);
	cpu_smt_control = CPU_SMT_ENABLED;
	for_each_present_cpu(cpu) {
		if (cpu_online(cpu))
			continue;
		ret = _cpu_up(cpu, 0, CPUHP_ONLINE);
		if (ret)
			break;
		cpuhp_set_cpu_device_offline(cpu, false);
	}
	return ret;
}

void cpu_maps_update_begin(void) __no_lock_analysis { mutex_lock(&cpu_add_remove_lock); }
void cpu_maps_update_done(void) __no_lock_analysis { mutex_unlock(&cpu_add_remove_lock); }

void cpu_hotplug_disable(void)
{
	mutex_guard guard(&cpu_add_remove_lock);
	cpu_hotplug_disabled++;
}

void cpu_hotplug_enable(void)
{
	mutex_guard guard(&cpu_add_remove_lock);
	if (WARN_ONCE(!cpu_hotplug_disabled, "Unbalanced cpu hotplug enable\n"))
		return;
	cpu_hotplug_disabled--;
}

void cpu_hotplug_disable_offlining(void)
{
	mutex_guard guard(&cpu_add_remove_lock);
	cpu_hotplug_offline_disabled = true;
}

int cpu_up(unsigned int cpu, enum cpuhp_state target)
{
	if (cpu >= NR_CPUS || !cpu_possible(cpu)) {
		pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n",
		       cpu);
		return -EINVAL;
	}
	mutex_guard guard(&cpu_add_remove_lock);
	if (cpu_hotplug_disabled)
		return -EBUSY;
	if (!cpu_bootable(cpu))
		return -EPERM;
	return _cpu_up(cpu, 0, target);
}

int cpu_down_maps_locked(unsigned int cpu, enum cpuhp_state target)
{
	return cpu_down_maps_locked_target(cpu, target);
}

int cpu_down(unsigned int cpu, enum cpuhp_state target)
{
	if (cpu >= NR_CPUS)
		return -EINVAL;
	mutex_guard guard(&cpu_add_remove_lock);
	return cpu_down_maps_locked_target(cpu, target);
}

int cpu_device_up(struct device *dev) { return cpu_up(dev->id, CPUHP_ONLINE); }
int cpu_device_down(struct device *dev) { return cpu_down(dev->id, CPUHP_OFFLINE); }

// Adding and removing go straight to the walk, past the processor device: its "online" file
// follows the changes made through it.
int add_cpu(unsigned int cpu) { return cpu_up(cpu, CPUHP_ONLINE); }
int remove_cpu(unsigned int cpu) { return cpu_down(cpu, CPUHP_OFFLINE); }

// With SMT off from the boot on, the second threads came up once for their own set-up
// and now go down again.
void __init cpuhp_smt_boot_takedown(void)
{
	unsigned int cpu;

	mutex_guard guard(&cpu_add_remove_lock);
	for_each_online_cpu(cpu) {
		if (cpu_bootable(cpu))
			continue;
		int ret = cpu_down_maps_locked_target(cpu, CPUHP_OFFLINE);
		if (ret)
			pr_err("SMT: CPU%u stays online (%d)\n", cpu, ret);
	}
}

void __init bringup_nonboot_cpus(unsigned int max_cpus)
{
	if (!max_cpus)
		return;
	if (!cpuhp_bringup_cpus_parallel(max_cpus))
		cpuhp_bringup_mask(cpu_present_mask, max_cpus, CPUHP_ONLINE);
	if (cpu_smt_control == CPU_SMT_DISABLED || cpu_smt_control == CPU_SMT_FORCE_DISABLED)
		cpuhp_smt_boot_takedown();
}

void smp_shutdown_nonboot_cpus(unsigned int primary_cpu)
{
	mutex_guard guard(&cpu_add_remove_lock);
	if (!cpu_online(primary_cpu))
		primary_cpu = cpumask_first(cpu_online_mask);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu == primary_cpu)
			continue;
		int error = cpu_down_maps_locked_target(cpu, CPUHP_OFFLINE);
		if (error) {
			pr_err("Failed to offline CPU%d - error=%d", cpu, error);
			break;
		}
	}
	BUG_ON(num_online_cpus() > 1);
	cpu_hotplug_disabled++;
}

} // extern "C"
