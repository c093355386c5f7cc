// A warning on request for the user-space test programs, made only when the boot asks for it
// with "utest_warn": writing "1" to /sys/kernel/utest_warn (root only) raises one WARN, so
// that a program can watch /sys/kernel/warn_count rise. Any other text is refused.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kobject.h>
#include <orvex/printk.h>
#include <orvex/string_helpers.h>
#include <orvex/sysfs.h>

namespace {

bool wanted;

ssize_t utest_warn_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	if (!sysfs_streq(buf, "1"))
		return -EINVAL;
	WARN(1, "utest: warning asked for by a test program\n");
	return (ssize_t)count;
}

struct kobj_attribute utest_warn_attr = { { "utest_warn", 0200 }, nullptr, utest_warn_store };

} // namespace

static int __init utest_warn_setup(char *)
{
	wanted = true;
	return 1;
}
__setup("utest_warn", utest_warn_setup);

extern "C" int __init utest_warn_init(void)
{
	if (!wanted)
		return 0;
	int err = sysfs_create_file(kernel_kobj, &utest_warn_attr.attr);
	if (err)
		pr_err("utest: cannot create /sys/kernel/utest_warn: %d\n", err);
	return err;
}

late_initcall(utest_warn_init);
