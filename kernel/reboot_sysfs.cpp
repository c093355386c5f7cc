// /sys/kernel/reboot: the reboot mode, method, force flag and processor.
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kobject.h>
#include <orvex/reboot.h>

extern "C" {

// The attribute bodies live with the reboot code; these adapt them to kernel objects.
static ssize_t mode_show(struct kobject *, struct kobj_attribute *, char *buf) { return reboot_mode_show(buf); }
static ssize_t mode_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	return reboot_mode_store(buf, count);
}
static ssize_t type_show(struct kobject *, struct kobj_attribute *, char *buf) { return reboot_type_show(buf); }
static ssize_t type_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	return reboot_type_store(buf, count);
}
static ssize_t force_show(struct kobject *, struct kobj_attribute *, char *buf) { return reboot_force_show(buf); }
static ssize_t force_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	return reboot_force_store(buf, count);
}
static ssize_t cpu_show(struct kobject *, struct kobj_attribute *, char *buf) { return reboot_cpu_show(buf); }
static ssize_t cpu_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	return reboot_cpu_store(buf, count);
}

static constinit struct kobj_attribute reboot_mode_attr = { { "mode", 0644 }, mode_show, mode_store };
static constinit struct kobj_attribute reboot_type_attr = { { "type", 0644 }, type_show, type_store };
static constinit struct kobj_attribute reboot_force_attr = { { "force", 0644 }, force_show, force_store };
static constinit struct kobj_attribute reboot_cpu_attr = { { "cpu", 0644 }, cpu_show, cpu_store };

static constinit struct attribute *reboot_attrs[] = {
	&reboot_mode_attr.attr, &reboot_type_attr.attr, &reboot_force_attr.attr, &reboot_cpu_attr.attr,
	nullptr,
};

static constinit struct attribute_group reboot_attr_group = { nullptr, nullptr, nullptr, reboot_attrs, nullptr };

} // extern "C"

extern "C" {

struct kobject *reboot_kobj;

int reboot_ksysfs_init(void)
{
	reboot_kobj = kobject_create_and_add("reboot", kernel_kobj);
	if (!reboot_kobj)
		return -ENOMEM;
	int ret = sysfs_create_group(reboot_kobj, &reboot_attr_group);
	if (ret) {
		kobject_put(reboot_kobj);
		reboot_kobj = nullptr;
	}
	return ret;
}

} // extern "C"

late_initcall(reboot_ksysfs_init);
