// The misc registry: fixed minors are exclusive, dynamic minors come from 256 up and go
// back to "dynamic" when removed, /proc/misc lists the devices newest first, and opening a
// major-10 node reaches the device's own open, asking for a module only for a missing
// fixed minor below 255.
#include "arch/x86/mm/tests/log_records.h"
#include "fs/proc/tests/proc_fixture.h"
#include "fs/tests/ns_fixture.h"
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/kobj_map.h>
#include <orvex/slab.h>
#include <orvex/miscdevice.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

KTEST_SUITE(misc, KTEST_LATE);

extern "C" char *misc_devnode(const struct device *dev, umode_t *mode);

namespace {

using namespace ns_fixture;

// Minors no built-in driver takes.
constexpr int FIXED_MINOR = 200;
constexpr int MISSING_MINOR = 201;

int test_opens;
struct file *opened_file;
int test_open(struct inode *, struct file *file)
{
	test_opens++;
	opened_file = file;
	return 0;
}
const struct file_operations test_fops = [] {
	struct file_operations o = {};
	o.open = test_open;
	return o;
}();

KTEST(misc, fixed_minor_is_exclusive)
{
	struct miscdevice a = {}, b = {};
	a.minor = b.minor = FIXED_MINOR;
	a.name = "ktest-misc-a";
	b.name = "ktest-misc-b";
	a.fops = b.fops = &test_fops;

	KTEST_ASSERT_EQ(t, misc_register(&a), 0);
	KTEST_EXPECT_EQ(t, a.minor, FIXED_MINOR);
	KTEST_EXPECT_TRUE(t, a.this_device && a.this_device->devt == MKDEV(MISC_MAJOR, FIXED_MINOR));
	KTEST_EXPECT_EQ(t, misc_register(&b), -EBUSY);
	KTEST_EXPECT_TRUE(t, list_empty(&b.list));
	misc_deregister(&a);
	// Free again: the second structure takes it now.
	KTEST_EXPECT_EQ(t, misc_register(&b), 0);
	misc_deregister(&b);
	// A minor beyond the largest one is never given.
	struct miscdevice big = {};
	big.minor = (int)MINORMASK + 1;
	big.name = "ktest-misc-big";
	KTEST_EXPECT_EQ(t, misc_register(&big), -EBUSY);
}

KTEST(misc, dynamic_minor_comes_back)
{
	struct miscdevice a = {}, b = {};
	a.minor = b.minor = MISC_DYNAMIC_MINOR;
	a.name = "ktest-dyn-a";
	b.name = "ktest-dyn-b";

	KTEST_ASSERT_EQ(t, misc_register(&a), 0);
	KTEST_ASSERT_EQ(t, misc_register(&b), 0);
	KTEST_EXPECT_GE(t, a.minor, 256);
	KTEST_EXPECT_GE(t, b.minor, 256);
	KTEST_EXPECT_NE(t, a.minor, b.minor);
	misc_deregister(&a);
	KTEST_EXPECT_EQ(t, a.minor, MISC_DYNAMIC_MINOR);
	KTEST_EXPECT_TRUE(t, list_empty(&a.list));
	// The structure registers again, once more with a dynamic minor.
	KTEST_ASSERT_EQ(t, misc_register(&a), 0);
	KTEST_EXPECT_GE(t, a.minor, 256);
	KTEST_EXPECT_NE(t, a.minor, b.minor);
	misc_deregister(&a);
	misc_deregister(&b);
}

KTEST(misc, proc_lists_newest_first)
{
	static char buf[4096];
	struct miscdevice a = {}, b = {};
	a.minor = FIXED_MINOR;
	a.name = "ktest-old";
	b.minor = 7;
	b.name = "ktest-new";
	KTEST_ASSERT_EQ(t, misc_register(&a), 0);
	if (misc_register(&b)) {
		misc_deregister(&a);
		KTEST_ASSERT_TRUE(t, false);
	}
	struct vfsmount *mnt = proc_fixture::mount();
	if (IS_ERR(mnt)) {
		misc_deregister(&b);
		misc_deregister(&a);
		KTEST_ASSERT_TRUE(t, !IS_ERR(mnt));
	}
	ssize_t n = proc_fixture::read_file(mnt, "misc", buf, sizeof(buf));
	misc_deregister(&b);
	misc_deregister(&a);
	if (n <= 0) {
		mntput(mnt);
		KTEST_ASSERT_TRUE(t, n > 0);
	}
	const char *newer = strstr(buf, "  7 ktest-new\n");
	const char *older = strstr(buf, "200 ktest-old\n");
	KTEST_EXPECT_TRUE(t, newer && older && newer < older);
	if (!newer || !older)
		ktest_fail(t, __FILE__, __LINE__, "/proc/misc: %s", buf);
	// Gone from the list with their removal.
	proc_fixture::read_file(mnt, "misc", buf, sizeof(buf));
	KTEST_EXPECT_TRUE(t, !strstr(buf, "ktest-"));
	mntput(mnt);
}

KTEST(misc, devnode_mode_and_name)
{
	struct miscdevice a = {};
	a.minor = MISC_DYNAMIC_MINOR;
	a.name = "ktest-node";
	a.nodename = "ktest/node";
	a.mode = 0600;
	KTEST_ASSERT_EQ(t, misc_register(&a), 0);
	umode_t mode = 0;
	char *name = misc_devnode(a.this_device, &mode);
	KTEST_EXPECT_EQ(t, mode, (umode_t)0600);
	KTEST_EXPECT_STREQ(t, name, "ktest/node");
	kfree(name);
	// No mode and no node name: the caller's default stays.
	a.mode = 0;
	a.nodename = nullptr;
	mode = 0644;
	KTEST_EXPECT_TRUE(t, misc_devnode(a.this_device, &mode) == nullptr);
	KTEST_EXPECT_EQ(t, mode, (umode_t)0644);
	misc_deregister(&a);
}

long open_err(const char *name)
{
	struct file *f = filp_open(name, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	fput(f);
	return 0;
}

void open_body(struct ktest *t, struct world &w)
{
	struct miscdevice a = {};
	a.minor = FIXED_MINOR;
	a.name = "ktest-open";
	a.fops = &test_fops;
	KTEST_ASSERT_EQ(t, misc_register(&a), 0);

	KTEST_ASSERT_TRUE(t, make(w.r(), "fixed", S_IFCHR | 0600, nullptr, MKDEV(MISC_MAJOR, FIXED_MINOR)));
	KTEST_ASSERT_TRUE(t, make(w.r(), "missing", S_IFCHR | 0600, nullptr, MKDEV(MISC_MAJOR, MISSING_MINOR)));
	KTEST_ASSERT_TRUE(t, make(w.r(), "dyn", S_IFCHR | 0600, nullptr, MKDEV(MISC_MAJOR, MISC_DYNAMIC_MINOR)));
	KTEST_ASSERT_TRUE(t, make(w.r(), "high", S_IFCHR | 0600, nullptr, MKDEV(MISC_MAJOR, 4000)));

	test_opens = 0;
	struct file *f = filp_open("/fixed", O_RDONLY, 0);
	KTEST_EXPECT_TRUE(t, !IS_ERR(f));
	if (!IS_ERR(f)) {
		KTEST_EXPECT_EQ(t, test_opens, 1);
		KTEST_EXPECT_TRUE(t, opened_file == f && f->f_op == &test_fops);
		KTEST_EXPECT_TRUE(t, f->private_data == &a);
		fput(f);
	}
	misc_deregister(&a);

	// Missing minors: one module request for a fixed minor below 255, none from 255 up.
	static const struct {
		const char *node, *module;
		unsigned int requests;
	} rows[] = {
		{ "/missing", "char-major-10-201", 1 },
		{ "/fixed", "char-major-10-200", 1 }, // removed above
		{ "/dyn", "char-major-10-255", 0 },
		{ "/high", "char-major-10-4000", 0 },
	};
	for (const auto &r : rows) {
		u64 seq = prb_next_seq(prb);
		long err = open_err(r.node);
		unsigned int asked = count_log_records(seq, r.module);
		if (err != -ENODEV || asked != r.requests)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld with %u requests, expected -ENODEV with %u",
				   r.node, err, asked, r.requests);
	}
	KTEST_EXPECT_EQ(t, test_opens, 1);
}

KTEST(misc, open_finds_device_or_asks_module) { run(t, open_body); }

} // namespace
