// Processor devices: every possible processor is a device "cpu<N>" on the "cpu" subsystem
// (/sys/devices/system/cpu), with its topology directory and the processor-wide files beside it.
#pragma once
#include <orvex/device.h>

struct cpu {
	int node_id;
	int hotpluggable;
	struct device dev;
};

__BEGIN_DECLS
extern const struct bus_type cpu_subsys;
int register_cpu(struct cpu *cpu, int num);
void unregister_cpu(struct cpu *cpu);
int arch_register_cpu(int cpu);
void arch_unregister_cpu(int cpu);
struct device *get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);
bool arch_cpu_is_hotpluggable(int cpu);
struct device *cpu_device_create(struct device *parent, void *drvdata, const struct attribute_group **groups,
				 const char *fmt, ...) __printf(4, 5);
// Bring a processor device's processor up or take it down: 0, -EBUSY while processor
// hot-plug is disabled, or another error.
int cpu_device_up(struct device *dev);
int cpu_device_down(struct device *dev);

// The vulnerability files' readers: the architecture gives each its text.
ssize_t cpu_show_not_affected(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_meltdown(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spectre_v1(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spectre_v2(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spec_store_bypass(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_l1tf(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_mds(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_tsx_async_abort(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_itlb_multihit(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_srbds(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_mmio_stale_data(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_retbleed(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spec_rstack_overflow(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_gds(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_reg_file_data_sampling(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_indirect_target_selection(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_tsa(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_vmscape(struct device *dev, struct device_attribute *attr, char *buf);
__END_DECLS
