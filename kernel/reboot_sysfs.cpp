// /sys/kernel/reboot: the reboot mode, method, force flag and processor. Every write needs
// the capability to reboot and makes the setting the user's (no platform quirk overrides it).
#include <orvex/cpumask.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kobject.h>
#include <orvex/kstrtox.h>
#include <orvex/reboot.h>
#include <orvex/string.h>

extern "C" {

constexpr int CAP_SYS_BOOT = 22;

const struct {
	enum reboot_mode mode;
	const char *name;
} reboot_modes[] = {
	{ REBOOT_COLD, "cold" }, { REBOOT_WARM, "warm" }, { REBOOT_HARD, "hard" },
	{ REBOOT_SOFT, "soft" }, { REBOOT_GPIO, "gpio" },
};

// In the order a written word is matched.
const struct {
	enum reboot_type type;
	const char *name;
} reboot_types[] = {
	{ BOOT_TRIPLE, "triple" }, { BOOT_KBD, "kbd" }, { BOOT_BIOS, "bios" },
	{ BOOT_ACPI, "acpi" },	   { BOOT_EFI, "efi" }, { BOOT_CF9_FORCE, "pci" },
};

static ssize_t mode_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	const char *val = "undefined";
	for (const auto &m : reboot_modes)
		if (m.mode == reboot_mode)
			val = m.name;
	return sysfs_emit(buf, "%s\n", val);
}

static ssize_t mode_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	for (const auto &m : reboot_modes) {
		// Four characters decide.
		if (!strncmp(buf, m.name, 4)) {
			reboot_mode = m.mode;
			reboot_default = 0;
			return (ssize_t)count;
		}
	}
	return -EINVAL;
}

static ssize_t type_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	const char *val = "undefined";
	for (const auto &t : reboot_types)
		if (t.type == reboot_type)
			val = t.name;
	return sysfs_emit(buf, "%s\n", val);
}

static ssize_t type_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	for (const auto &t : reboot_types) {
		if (!strncmp(buf, t.name, strlen(t.name))) {
			reboot_type = t.type;
			reboot_default = 0;
			return (ssize_t)count;
		}
	}
	return -EINVAL;
}

static ssize_t force_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", reboot_force);
}

static ssize_t force_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	bool res;
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	if (kstrtobool(buf, &res))
		return -EINVAL;
	reboot_default = 0;
	reboot_force = res;
	return (ssize_t)count;
}

static ssize_t cpu_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", reboot_cpu);
}

static ssize_t cpu_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	unsigned int cpunum;
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	int rc = kstrtouint(buf, 0, &cpunum);
	if (rc)
		return rc;
	if (cpunum >= num_possible_cpus())
		return -ERANGE;
	reboot_default = 0;
	reboot_cpu = (int)cpunum;
	return (ssize_t)count;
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
