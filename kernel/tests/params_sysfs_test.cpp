// Built-in parameters under /sys/module: a component's file reads through its type and a
// write changes the variable; a core parameter sits under "kernel"; a parameter of mode 0
// has no file.
#include "drivers/base/tests/test_bus.h"
#include <orvex/moduleparam.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

KTEST_SUITE(params_sysfs, KTEST_LATE);

extern "C" bool printk_time;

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

} // namespace
