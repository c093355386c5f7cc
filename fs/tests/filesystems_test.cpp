// The registry of filesystem types: duplicate names, linked records, name matching with
// subtypes and module requests, and the sysfs call's index views.
#include "../../testing/ktest/ktest.h"
#include "../../kernel/tests/console_capture.h"
#include "ktestfs.h"
#include <orvex/module.h>
#include <orvex/seq_file.h>

KTEST_SUITE(fs_types, KTEST_LATE);

namespace {

console_capture cap;

struct file_system_type namesake = {
	.name = "ktestfs", .fs_flags = 0, .init_fs_context = nullptr, .parameters = nullptr,
	.mount = nullptr, .kill_sb = nullptr, .owner = nullptr, .next = nullptr, .fs_supers = {},
};

struct file_system_type extra = {
	.name = "ktestextra", .fs_flags = FS_REQUIRES_DEV, .init_fs_context = nullptr,
	.parameters = nullptr, .mount = nullptr, .kill_sb = nullptr, .owner = nullptr,
	.next = nullptr, .fs_supers = {},
};

extern "C" struct file_system_type *file_systems;

} // namespace

KTEST(fs_types, duplicates_refused)
{
	ktestfs::registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);

	// The same record again, and another record of the same name.
	KTEST_EXPECT_EQ(t, register_filesystem(&ktestfs::type), -EBUSY);
	KTEST_EXPECT_EQ(t, register_filesystem(&namesake), -EBUSY);
	KTEST_EXPECT_TRUE(t, namesake.next == nullptr);

	// A record that is linked (not last) is refused before the list is searched: the list
	// keeps its order and length.
	int before = (int)__do_sys_sysfs(3, 0, 0);
	struct file_system_type *next = ktestfs::type.next;
	KTEST_ASSERT_TRUE(t, next == &ktestfs::legacy_type);
	KTEST_EXPECT_EQ(t, register_filesystem(&ktestfs::type), -EBUSY);
	KTEST_EXPECT_TRUE(t, ktestfs::type.next == next);
	KTEST_EXPECT_EQ(t, (int)__do_sys_sysfs(3, 0, 0), before);

	// Unregistering a type that is not registered.
	KTEST_EXPECT_EQ(t, unregister_filesystem(&namesake), -EINVAL);
}

KTEST(fs_types, lookup_by_name)
{
	ktestfs::registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);

	struct {
		const char *name;
		int flags;
		bool found;
		bool requested; // a miss asks the module loader for "fs-<prefix>"
		const char *alias;
	} rows[] = {
		{ "ktestfs", 0, true, false, nullptr },
		{ "ktest", 0, false, true, "fs-ktest" },       // a prefix is not a match
		{ "ktestfsx", 0, false, true, "fs-ktestfsx" },
		{ "ktestfs.sub", 0, false, false, nullptr },   // no subtypes for this type
		{ "ktestfs.sub", FS_HAS_SUBTYPE, true, false, nullptr },
		{ "ktestfs.a.b", FS_HAS_SUBTYPE, true, false, nullptr }, // cut at the first dot
		{ "ktest.sub", FS_HAS_SUBTYPE, false, true, "fs-ktest" },
	};
	for (auto &r : rows) {
		ktestfs::type.fs_flags = r.flags;
		capture_start(&cap);
		struct file_system_type *fs = get_fs_type(r.name);
		capture_stop();
		KTEST_EXPECT_EQ(t, fs != nullptr, r.found);
		if (fs) {
			KTEST_EXPECT_TRUE(t, fs == &ktestfs::type);
			put_filesystem(fs);
		}
		KTEST_EXPECT_EQ(t, capture_has(&cap, "request_module: "), r.requested);
		if (r.alias) {
			char want[64];
			strscpy(want, "request_module: ");
			strlcat(want, r.alias, sizeof(want));
			strlcat(want, ":", sizeof(want));
			KTEST_EXPECT_TRUE(t, capture_has(&cap, want));
		}
	}
	ktestfs::type.fs_flags = 0;
}

KTEST(fs_types, sysfs_indexes)
{
	ktestfs::registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	KTEST_ASSERT_EQ(t, register_filesystem(&extra), 0);

	int n = (int)__do_sys_sysfs(3, 0, 0);
	int counted = 0;
	for (struct file_system_type *p = file_systems; p; p = p->next)
		counted++;
	KTEST_EXPECT_EQ(t, n, counted);

	// Past the last index, and options that do not exist.
	char buf[32];
	KTEST_EXPECT_EQ(t, __do_sys_sysfs(2, (unsigned long)n, (unsigned long)buf), -EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_sysfs(0, 0, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, __do_sys_sysfs(4, 0, 0), -EINVAL);
	// The name of a registered index goes out through a user copy; there is no user
	// memory yet, so the copy faults.
	KTEST_EXPECT_EQ(t, __do_sys_sysfs(2, (unsigned long)(n - 1), (unsigned long)buf), -EFAULT);
	KTEST_EXPECT_EQ(t, __do_sys_sysfs(1, (unsigned long)"ktestfs", 0), -EFAULT);

	// Registration order is index order: the last three are ours.
	KTEST_EXPECT_TRUE(t, extra.next == nullptr && ktestfs::legacy_type.next == &extra);

	// An unregistration shifts the later ones down.
	KTEST_ASSERT_EQ(t, unregister_filesystem(&ktestfs::legacy_type), 0);
	KTEST_EXPECT_EQ(t, (int)__do_sys_sysfs(3, 0, 0), n - 1);
	KTEST_EXPECT_TRUE(t, ktestfs::type.next == &extra);
	KTEST_EXPECT_TRUE(t, ktestfs::legacy_type.next == nullptr);
	KTEST_EXPECT_EQ(t, unregister_filesystem(&extra), 0);
	KTEST_EXPECT_EQ(t, (int)__do_sys_sysfs(3, 0, 0), n - 2);
}

KTEST(fs_types, bdev_names_and_listing)
{
	ktestfs::registered reg;
	KTEST_ASSERT_TRUE(t, reg.ok);
	struct file_system_type dev2 = extra;
	dev2.name = "ktestdev2";
	KTEST_ASSERT_EQ(t, register_filesystem(&extra), 0);
	KTEST_ASSERT_EQ(t, register_filesystem(&dev2), 0);

	// Names of device-backed types, each with its NUL, in order; the two of ours come last.
	char all[512];
	int n = list_bdev_fs_names(all, sizeof(all));
	KTEST_ASSERT_TRUE(t, n >= 2);
	const char *p = all;
	for (int i = 0; i < n - 2; i++)
		p += strlen(p) + 1;
	KTEST_EXPECT_STREQ(t, p, "ktestextra");
	KTEST_EXPECT_STREQ(t, p + strlen(p) + 1, "ktestdev2");

	// A buffer that holds all but the last name and its NUL.
	size_t fit = (size_t)(p - all) + strlen("ktestextra") + 1 + strlen("ktestdev2");
	capture_start(&cap);
	KTEST_EXPECT_EQ(t, list_bdev_fs_names(all, fit), n - 1);
	capture_stop();
	KTEST_EXPECT_TRUE(t, capture_has(&cap, "list_bdev_fs_names: truncating file system list"));

	// The "filesystems" text: "nodev" before types without a device, nothing before others.
	char text[2048];
	struct seq_file m = { .buf = text, .size = sizeof(text) };
	filesystems_proc_show(&m, nullptr);
	KTEST_ASSERT_TRUE(t, m.count < sizeof(text));
	text[m.count] = '\0';
	KTEST_EXPECT_TRUE(t, strstr(text, "nodev\tktestfs\nnodev\tktestlegacy\n\tktestextra\n\tktestdev2\n") != nullptr);

	unregister_filesystem(&dev2);
	unregister_filesystem(&extra);
}
