// The records behind /sys/module: a module's (or built-in component's) directory, the files
// in it, and the version records that built-in components place in the "__modver" table.
#pragma once
#include <orvex/compiler.h>
#include <orvex/kobject.h>
#include <orvex/sysfs.h>
#include <orvex/types.h>

struct module;
struct module_kobject;
struct module_param_attrs;

struct module_attribute {
	struct attribute attr;
	ssize_t (*show)(struct module_attribute *mattr, struct module_kobject *mk, char *buf);
	ssize_t (*store)(struct module_attribute *mattr, struct module_kobject *mk, const char *buf,
			 size_t count);
};

struct module_kobject {
	struct kobject kobj;
	struct module *mod;
	struct kobject *drivers_dir;
	struct module_param_attrs *mp;
};

// A built-in component's version: the "version" file of /sys/module/<module_name>.
struct module_version_attribute {
	struct module_attribute mattr;
	const char *module_name;
	const char *version;
};

__BEGIN_DECLS
extern const struct module_version_attribute __start___modver[];
extern const struct module_version_attribute __stop___modver[];
extern struct kset *module_kset;
ssize_t __modver_version_show(struct module_attribute *mattr, struct module_kobject *mk, char *buf);
struct module_kobject *lookup_or_create_module_kobject(const char *name);
__END_DECLS

// Declares the version of the built-in component `modname` (a plain identifier).
#define BUILTIN_MODULE_VERSION(modname, ver)                                                   \
	static const struct module_version_attribute __modver_##modname __used                   \
		__section("__modver") __aligned(sizeof(void *)) = {                               \
			{{"version", 0444}, __modver_version_show, nullptr}, #modname, ver}
