// Processor devices: the "cpu" subsystem with a device per present processor, the
// processor-wide files of /sys/devices/system/cpu (the processor masks, the largest processor
// number, the modalias for module autoloading, the vulnerabilities directory), and taking
// processors on- and off-line through the device core's "online" file.
#include "drivers/base/base.h"
#include <orvex/cpu.h>
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/sched/isolation.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/sysfs.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/processor.h>
#include <asm/topology.h>

namespace {

DEFINE_PER_CPU(struct device *, cpu_sys_devices);
DEFINE_PER_CPU(struct cpu, cpu_devices);

struct cpumask cpus_enabled;

int cpu_subsys_match(struct device *, const struct device_driver *)
{
	// Processor drivers bind only through ACPI, which describes no processor device yet.
	return 0;
}

int cpu_subsys_online(struct device *dev)
{
	int retries = 0;
	int ret;

	// Hot-plug may be disabled for a while: retry after 20, 40, 80, 160 and 320 ms.
	while ((ret = cpu_device_up(dev)) == -EBUSY && retries < 5) {
		msleep(20u << retries);
		retries++;
	}
	return ret;
}

int cpu_subsys_offline(struct device *dev) { return cpu_device_down(dev); }

// The modalias text into a page-sized buffer.
ssize_t print_cpu_modalias(char *buf)
{
	ssize_t n = sprintf(buf, "cpu:type:x86,ven%04Xfam%04Xmod%04X:feature:", boot_cpu_data.x86_vendor,
			    boot_cpu_data.x86, boot_cpu_data.x86_model);
	for (unsigned int i = 0; i < NCAPINTS * 32; i++) {
		if (!boot_cpu_has(i))
			continue;
		if (n + 7 >= (ssize_t)PAGE_SIZE) {
			WARN(1, "CPU features overflow page\n");
			break;
		}
		n += sprintf(buf + n, ",%04X", i);
	}
	buf[n++] = '\n';
	buf[n] = '\0';
	return n;
}

int cpu_uevent(const struct device *, struct kobj_uevent_env *env)
{
	char *buf = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
	if (buf) {
		print_cpu_modalias(buf);
		add_uevent_var(env, "MODALIAS=%s", buf);
		free_pages(reinterpret_cast<unsigned long>(buf), 0);
	}
	return 0;
}

void cpu_device_release(struct device *) {}

ssize_t show_cpus_attr(char *buf, const struct cpumask *mask)
{
	return sysfs_emit(buf, "%*pbl\n", cpumask_pr_args(mask));
}

ssize_t online_show(struct device *, struct device_attribute *, char *buf) { return show_cpus_attr(buf, cpu_online_mask); }
ssize_t possible_show(struct device *, struct device_attribute *, char *buf)
{
	return show_cpus_attr(buf, cpu_possible_mask);
}
ssize_t present_show(struct device *, struct device_attribute *, char *buf)
{
	return show_cpus_attr(buf, cpu_present_mask);
}
ssize_t enabled_show(struct device *, struct device_attribute *, char *buf) { return show_cpus_attr(buf, &cpus_enabled); }

ssize_t kernel_max_show(struct device *, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", NR_CPUS - 1);
}

// The processors the firmware reported: those it numbered and those over the limit.
unsigned int firmware_cpu_count(void) { return topo_reg ? topo_reg->nr_assigned_cpus + topo_reg->nr_rejected_cpus : 0; }

ssize_t offline_show(struct device *, struct device_attribute *, char *buf)
{
	struct cpumask offline;
	unsigned int total_cpus = firmware_cpu_count();
	ssize_t len;

	cpumask_andnot(&offline, cpu_possible_mask, cpu_online_mask);
	len = sysfs_emit(buf, "%*pbl", cpumask_pr_args(&offline));
	if (total_cpus && nr_cpu_ids < total_cpus) {
		len += sysfs_emit_at(buf, len, ",");
		if (nr_cpu_ids == total_cpus - 1)
			len += sysfs_emit_at(buf, len, "%u", nr_cpu_ids);
		else
			len += sysfs_emit_at(buf, len, "%u-%d", nr_cpu_ids, (int)total_cpus - 1);
	}
	len += sysfs_emit_at(buf, len, "\n");
	return len;
}

ssize_t isolated_show(struct device *, struct device_attribute *, char *buf)
{
	struct cpumask isolated;
	cpumask_andnot(&isolated, cpu_possible_mask, housekeeping_cpumask(HK_TYPE_DOMAIN));
	return sysfs_emit(buf, "%*pbl\n", cpumask_pr_args(&isolated));
}

ssize_t modalias_show(struct device *, struct device_attribute *, char *buf) { return print_cpu_modalias(buf); }

DEVICE_ATTR_RO(online);
DEVICE_ATTR_RO(possible);
DEVICE_ATTR_RO(present);
DEVICE_ATTR_RO(kernel_max);
DEVICE_ATTR_RO(offline);
DEVICE_ATTR_RO(enabled);
DEVICE_ATTR_RO(isolated);
DEVICE_ATTR_RO(modalias);

struct attribute *cpu_root_attrs[] = {
	&dev_attr_online.attr,
	&dev_attr_possible.attr,
	&dev_attr_present.attr,
	&dev_attr_kernel_max.attr,
	&dev_attr_offline.attr,
	&dev_attr_enabled.attr,
	&dev_attr_isolated.attr,
	&dev_attr_modalias.attr,
	nullptr,
};

const struct attribute_group cpu_root_attr_group = {
	.attrs = cpu_root_attrs,
};

const struct attribute_group *cpu_root_attr_groups[] = { &cpu_root_attr_group, nullptr };

#define VULN_ATTR(file, reader) struct device_attribute dev_attr_##file = __ATTR(file, 0444, reader, nullptr)

VULN_ATTR(meltdown, cpu_show_meltdown);
VULN_ATTR(spectre_v1, cpu_show_spectre_v1);
VULN_ATTR(spectre_v2, cpu_show_spectre_v2);
VULN_ATTR(spec_store_bypass, cpu_show_spec_store_bypass);
VULN_ATTR(l1tf, cpu_show_l1tf);
VULN_ATTR(mds, cpu_show_mds);
VULN_ATTR(tsx_async_abort, cpu_show_tsx_async_abort);
VULN_ATTR(itlb_multihit, cpu_show_itlb_multihit);
VULN_ATTR(srbds, cpu_show_srbds);
VULN_ATTR(mmio_stale_data, cpu_show_mmio_stale_data);
VULN_ATTR(retbleed, cpu_show_retbleed);
VULN_ATTR(spec_rstack_overflow, cpu_show_spec_rstack_overflow);
VULN_ATTR(gather_data_sampling, cpu_show_gds);
VULN_ATTR(reg_file_data_sampling, cpu_show_reg_file_data_sampling);
VULN_ATTR(indirect_target_selection, cpu_show_indirect_target_selection);
VULN_ATTR(tsa, cpu_show_tsa);
VULN_ATTR(vmscape, cpu_show_vmscape);

struct attribute *cpu_root_vulnerabilities_attrs[] = {
	&dev_attr_meltdown.attr,
	&dev_attr_spectre_v1.attr,
	&dev_attr_spectre_v2.attr,
	&dev_attr_spec_store_bypass.attr,
	&dev_attr_l1tf.attr,
	&dev_attr_mds.attr,
	&dev_attr_tsx_async_abort.attr,
	&dev_attr_itlb_multihit.attr,
	&dev_attr_srbds.attr,
	&dev_attr_mmio_stale_data.attr,
	&dev_attr_retbleed.attr,
	&dev_attr_spec_rstack_overflow.attr,
	&dev_attr_gather_data_sampling.attr,
	&dev_attr_reg_file_data_sampling.attr,
	&dev_attr_indirect_target_selection.attr,
	&dev_attr_tsa.attr,
	&dev_attr_vmscape.attr,
	nullptr,
};

const struct attribute_group cpu_root_vulnerabilities_group = {
	.name = "vulnerabilities",
	.attrs = cpu_root_vulnerabilities_attrs,
};

void device_create_release(struct device *dev) { kfree(dev); }

} // namespace

extern "C" {

const struct bus_type cpu_subsys = {
	.name = "cpu",
	.dev_name = "cpu",
	.match = cpu_subsys_match,
	.uevent = cpu_uevent,
	.online = cpu_subsys_online,
	.offline = cpu_subsys_offline,
};

ssize_t cpu_show_not_affected(struct device *, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "Not affected\n");
}

int register_cpu(struct cpu *cpu, int num)
{
	int error;

	cpu->node_id = 0;
	memset(&cpu->dev, 0, sizeof(struct device));
	cpu->dev.id = num;
	cpu->dev.bus = &cpu_subsys;
	cpu->dev.release = cpu_device_release;
	cpu->dev.offline_disabled = !cpu->hotpluggable;
	cpu->dev.offline = !cpu_online(num);
	cpu->dev.groups = nullptr;
	error = device_register(&cpu->dev);
	if (error) {
		put_device(&cpu->dev);
		return error;
	}
	per_cpu(cpu_sys_devices, num) = &cpu->dev;
	cpumask_set_cpu(num, &cpus_enabled);
	return 0;
}

void unregister_cpu(struct cpu *cpu)
{
	int logical_cpu = cpu->dev.id;

	cpumask_clear_cpu(logical_cpu, &cpus_enabled);
	device_unregister(&cpu->dev);
	per_cpu(cpu_sys_devices, logical_cpu) = nullptr;
}

int arch_register_cpu(int num)
{
	struct cpu *c = &per_cpu(cpu_devices, num);
	c->hotpluggable = arch_cpu_is_hotpluggable(num);
	return register_cpu(c, num);
}

void arch_unregister_cpu(int num) { unregister_cpu(&per_cpu(cpu_devices, num)); }

struct device *get_cpu_device(unsigned int cpu)
{
	if (cpu < nr_cpu_ids && cpu_possible(cpu))
		return per_cpu(cpu_sys_devices, cpu);
	return nullptr;
}

bool cpu_is_hotpluggable(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);
	return dev && container_of(dev, struct cpu, dev)->hotpluggable;
}

struct device *cpu_device_create(struct device *parent, void *drvdata, const struct attribute_group **groups,
				 const char *fmt, ...)
{
	va_list vargs;
	int retval;
	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));

	if (!dev)
		return static_cast<struct device *>(ERR_PTR(-ENOMEM));
	device_initialize(dev);
	dev->parent = parent;
	dev->groups = groups;
	dev->release = device_create_release;
	dev->power.no_pm = 1;
	dev_set_drvdata(dev, drvdata);

	va_start(vargs, fmt);
	retval = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
	va_end(vargs);
	if (!retval)
		retval = device_add(dev);
	if (retval) {
		put_device(dev);
		return static_cast<struct device *>(ERR_PTR(retval));
	}
	return dev;
}

void cpu_dev_init(void)
{
	unsigned int cpu;

	if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
		panic("Failed to register CPU subsystem");

	for_each_present_cpu(cpu) {
		int ret = arch_register_cpu((int)cpu);
		if (ret && ret != -EPROBE_DEFER)
			pr_warn("register_cpu %d failed (%d)\n", cpu, ret);
	}

	struct device *dev_root = bus_get_dev_root(&cpu_subsys);
	if (dev_root) {
		if (sysfs_create_group(&dev_root->kobj, &cpu_root_vulnerabilities_group))
			pr_err("Unable to register CPU vulnerabilities\n");
		put_device(dev_root);
	}
}

} // extern "C"
