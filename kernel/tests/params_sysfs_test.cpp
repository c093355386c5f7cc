// Built-in parameters under /sys/module: a component's file reads through its type and a
// write changes the variable; a core parameter sits under "kernel"; a parameter of mode 0
// has no file; a built-in component's version record gives its "version" file.
#include "drivers/base/tests/test_bus.h"
#include <orvex/module_sysfs.h>
#include <orvex/moduleparam.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

KTEST_SUITE(params_sysfs, KTEST_LATE);

extern "C" bool printk_time;

// A component of the test image that declares a version and has no parameters.
BUILTIN_MODULE_VERSION(ktest_modver, "3.00");

namespace {

using dc_test::sysfs_view;

// The sysfs path of a built-in parameter's file.
void param_path(const struct kernel_param *kp, char *buf, size_t size)
{
	const char *dot = strchr(kp->name, '.');
	if (dot)
		snprintf(buf, size, "module/%.*s/parameters/%s", (int)(dot - kp->name), kp->name, dot + 1);
	else
		snprintf(buf, size, "module/kernel/parameters/%s", kp->name);
}

KTEST(params_sysfs, printk_time_reads_and_writes)
{
	sysfs_view v;
	KTEST_ASSERT_TRUE(t, v.ok());
	char buf[64];
	bool saved = printk_time;

	printk_time = true;
	KTEST_EXPECT_EQ(t, v.read("module/printk/parameters/time", buf, sizeof(buf)), 2L);
	KTEST_EXPECT_STREQ(t, buf, "Y\n");
	KTEST_EXPECT_EQ(t, v.write("module/printk/parameters/time", "N"), 1L);
	KTEST_EXPECT_FALSE(t, printk_time);
	KTEST_EXPECT_EQ(t, v.read("module/printk/parameters/time", buf, sizeof(buf)), 2L);
	KTEST_EXPECT_STREQ(t, buf, "N\n");
	KTEST_EXPECT_EQ(t, v.write("module/printk/parameters/time", "maybe"), (long)-EINVAL);
	KTEST_EXPECT_FALSE(t, printk_time);
	printk_time = saved;
}

KTEST(params_sysfs, files_follow_permissions)
{
	sysfs_view v;
	KTEST_ASSERT_TRUE(t, v.ok());
	char path[160];
	int with_file = 0, without = 0, zero_modes = 0;

	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++) {
		param_path(kp, path, sizeof(path));
		bool file = v.is_file(path);
		if (kp->perm == 0) {
			zero_modes++;
			if (file)
				ktest_fail(t, __FILE__, __LINE__, "%s: mode 0 has a file", path);
		} else if (!file) {
			ktest_fail(t, __FILE__, __LINE__, "%s: mode %o has no file", path, kp->perm);
			without++;
		} else {
			with_file++;
		}
	}
	KTEST_EXPECT_GT(t, with_file, 0);
	KTEST_EXPECT_EQ(t, without, 0);
	(void)zero_modes;
	// The set directory itself.
	KTEST_EXPECT_TRUE(t, v.is_dir("module/printk"));
}

// Every record of the version table has its read-only file; a component with only a
// version still gets its directory.
KTEST(params_sysfs, version_records_have_files)
{
	sysfs_view v;
	KTEST_ASSERT_TRUE(t, v.ok());
	char path[128], buf[64], want[64];
	bool fixture = false;

	for (const struct module_version_attribute *va = __start___modver; va < __stop___modver; va++) {
		snprintf(path, sizeof(path), "module/%s/version", va->module_name);
		snprintf(want, sizeof(want), "%s\n", va->version);
		ssize_t n = v.read(path, buf, sizeof(buf));
		if (n != (ssize_t)strlen(want) || strcmp(buf, want) != 0)
			ktest_fail(t, __FILE__, __LINE__, "%s: read %ld \"%s\"", path, (long)n,
				   n > 0 ? buf : "");
		struct kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, path, nullptr);
		if (!kn || (kn->mode & 0777) != 0444)
			ktest_fail(t, __FILE__, __LINE__, "%s: mode %o", path, kn ? kn->mode & 0777 : 0);
		if (kn)
			kernfs_put(kn);
		fixture |= strcmp(va->module_name, "ktest_modver") == 0;
	}
	KTEST_EXPECT_TRUE(t, fixture);
	KTEST_EXPECT_EQ(t, v.read("module/ktest_modver/version", buf, sizeof(buf)), 5L);
	KTEST_EXPECT_STREQ(t, buf, "3.00\n");
	KTEST_EXPECT_LT(t, v.write("module/ktest_modver/version", "4.00"), 0L);
	KTEST_EXPECT_FALSE(t, v.exists("module/ktest_modver/parameters"));
}

} // namespace
