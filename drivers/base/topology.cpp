// Each processor device's "topology" directory: its package, die, L2-cache group and core ids,
// its inventory number when it has one, and the processors it shares a core, package, die or
// L2 cache with, as hexadecimal masks and as lists. The directory exists while the processor is
// prepared for use.
#include "drivers/base/base.h"
#include <orvex/cpu.h>
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/init.h>
#include <orvex/sysfs.h>
#include <asm/processor.h>
#include <asm/smp.h>

namespace {

int topo_cpu(const struct device *dev) { return (int)dev->id; }

#define TOPOLOGY_ID_ATTR(file, field)                                                        \
	ssize_t file##_show(struct device *dev, struct device_attribute *, char *buf)        \
	{                                                                                    \
		return sysfs_emit(buf, "%d\n", (int)cpu_data(topo_cpu(dev)).topo.field);     \
	}                                                                                    \
	DEVICE_ATTR_RO(file)

TOPOLOGY_ID_ATTR(physical_package_id, pkg_id);
TOPOLOGY_ID_ATTR(die_id, die_id);
TOPOLOGY_ID_ATTR(cluster_id, l2c_id);
TOPOLOGY_ID_ATTR(core_id, core_id);

ssize_t ppin_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "0x%llx\n", (unsigned long long)cpu_data(topo_cpu(dev)).ppin);
}
DEVICE_ATTR_RO(ppin);

#define TOPOLOGY_MASK_ATTRS(file, mask_of)                                                         \
	ssize_t file##_show(struct device *dev, struct device_attribute *, char *buf)              \
	{                                                                                          \
		return sysfs_emit(buf, "%*pb\n", cpumask_pr_args(mask_of(topo_cpu(dev))));         \
	}                                                                                          \
	ssize_t file##_list_show(struct device *dev, struct device_attribute *, char *buf)         \
	{                                                                                          \
		return sysfs_emit(buf, "%*pbl\n", cpumask_pr_args(mask_of(topo_cpu(dev))));        \
	}                                                                                          \
	DEVICE_ATTR_RO(file);                                                                      \
	DEVICE_ATTR_RO(file##_list)

TOPOLOGY_MASK_ATTRS(core_cpus, cpu_sibling_mask_of);
TOPOLOGY_MASK_ATTRS(thread_siblings, cpu_sibling_mask_of);
TOPOLOGY_MASK_ATTRS(core_siblings, cpu_core_mask_of);
TOPOLOGY_MASK_ATTRS(package_cpus, cpu_core_mask_of);
TOPOLOGY_MASK_ATTRS(die_cpus, cpu_die_mask_of);
TOPOLOGY_MASK_ATTRS(cluster_cpus, cpu_clustergroup_mask);

struct attribute *default_attrs[] = {
	&dev_attr_physical_package_id.attr,
	&dev_attr_die_id.attr,
	&dev_attr_cluster_id.attr,
	&dev_attr_core_id.attr,
	&dev_attr_ppin.attr,
	&dev_attr_core_cpus.attr,
	&dev_attr_core_cpus_list.attr,
	&dev_attr_thread_siblings.attr,
	&dev_attr_thread_siblings_list.attr,
	&dev_attr_core_siblings.attr,
	&dev_attr_core_siblings_list.attr,
	&dev_attr_package_cpus.attr,
	&dev_attr_package_cpus_list.attr,
	&dev_attr_die_cpus.attr,
	&dev_attr_die_cpus_list.attr,
	&dev_attr_cluster_cpus.attr,
	&dev_attr_cluster_cpus_list.attr,
	nullptr,
};

// The inventory number shows only when the processor has one.
umode_t topology_is_visible(struct kobject *kobj, struct attribute *attr, int)
{
	struct device *dev = kobj_to_dev(kobj);
	if (attr == &dev_attr_ppin.attr && !cpu_data(topo_cpu(dev)).ppin)
		return 0;
	return attr->mode;
}

const struct attribute_group topology_attr_group = {
	.name = "topology",
	.is_visible = topology_is_visible,
	.attrs = default_attrs,
};

int topology_add_dev(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);
	if (!dev)
		return 0;
	return sysfs_create_group(&dev->kobj, &topology_attr_group);
}

int topology_remove_dev(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);
	if (dev)
		sysfs_remove_group(&dev->kobj, &topology_attr_group);
	return 0;
}

} // namespace

extern "C" {

int topology_sysfs_init(void)
{
	return cpuhp_setup_state(CPUHP_TOPOLOGY_PREPARE, "base/topology:prepare", topology_add_dev,
				 topology_remove_dev);
}
device_initcall(topology_sysfs_init);

} // extern "C"
