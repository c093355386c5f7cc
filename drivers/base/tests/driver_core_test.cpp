// The driver core on a test bus and a test class: the sysfs layout read back through kernfs,
// glue directories, names and numbers, uevents, the probe results and deferral, the bus and
// driver files, driver overrides, device messages, online/offline, and shutdown order.
#include "drivers/base/tests/test_bus.h"
#include "lib/tests/log_watch.h"
#include <orvex/panic.h>
#include <orvex/syscore_ops.h>

KTEST_SUITE(driver_core, KTEST_LATE);

using namespace dc_test;

namespace {

const struct class_ tclass = { .name = "dcore_cls" };

struct classes {
	int err = class_register(&tclass);
	bool ok() const { return !err; }
	~classes()
	{
		if (!err)
			class_unregister(&tclass);
	}
};

int ok_probe(struct tdrv *, struct tdev *) { return 0; }

} // namespace

KTEST(driver_core, bus_device_layout)
{
	buses b;
	sysfs_view v;
	KTEST_ASSERT_TRUE(t, b.ok() && v.ok());
	struct tdrv d;
	tdrv_init(&d, "dcl_drv", 1, ok_probe);
	KTEST_ASSERT_EQ(t, driver_register(&d.drv), 0);
	struct tdev *x = tdev_add("dct0", 1, nullptr, MKDEV(241, 3));
	KTEST_ASSERT_TRUE(t, x);
	char buf[512];

	KTEST_EXPECT_TRUE(t, v.is_dir("devices/dct0"));
	KTEST_EXPECT_TRUE(t, v.is_link("devices/dct0/subsystem"));
	KTEST_EXPECT_TRUE(t, v.is_file("devices/dct0/uevent"));
	KTEST_EXPECT_EQ(t, v.read("devices/dct0/dev", buf, sizeof(buf)), 6);
	KTEST_EXPECT_STREQ(t, buf, "241:3\n");
	KTEST_EXPECT_TRUE(t, v.is_link("dev/char/241:3"));
	KTEST_EXPECT_TRUE(t, v.is_link("bus/dcore/devices/dct0"));
	KTEST_EXPECT_TRUE(t, v.is_link("bus/dcore/drivers/dcl_drv/dct0"));
	KTEST_EXPECT_TRUE(t, v.is_link("devices/dct0/driver"));
	KTEST_EXPECT_TRUE(t, v.is_file("bus/dcore/drivers/dcl_drv/bind"));
	KTEST_EXPECT_TRUE(t, v.is_file("bus/dcore/drivers_probe"));
	KTEST_EXPECT_TRUE(t, v.is_file("devices/dct0/online"));
	KTEST_EXPECT_GT(t, v.read("devices/dct0/uevent", buf, sizeof(buf)), 0);
	static const char *const want_vars[] = { "MAJOR=241", "MINOR=3", "DEVNAME=dct0", "DRIVER=dcl_drv" };
	for (const char *var : want_vars)
		if (!has_var(buf, var))
			ktest_fail(t, __FILE__, __LINE__, "uevent file lacks %s: %s", var, buf);
	KTEST_EXPECT_EQ(t, v.read("bus/dcore/drivers_autoprobe", buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "1\n");

	tdev_del(x);
	KTEST_EXPECT_FALSE(t, v.exists("devices/dct0"));
	KTEST_EXPECT_FALSE(t, v.exists("dev/char/241:3"));
	KTEST_EXPECT_FALSE(t, v.exists("bus/dcore/devices/dct0"));
	KTEST_EXPECT_FALSE(t, v.exists("bus/dcore/drivers/dcl_drv/dct0"));
	KTEST_EXPECT_EQ(t, d.removes, 1);
	driver_unregister(&d.drv);
	KTEST_EXPECT_FALSE(t, v.exists("bus/dcore/drivers/dcl_drv"));
}

KTEST(driver_core, class_devices_and_glue_directories)
{
	buses b;
	classes c;
	sysfs_view v;
	KTEST_ASSERT_TRUE(t, b.ok() && c.ok() && v.ok());
	KTEST_EXPECT_TRUE(t, v.is_dir("class/dcore_cls"));

	// Without parent: the class's directory under "virtual".
	struct device *lone = device_create(&tclass, nullptr, 0, nullptr, "lone%d", 1);
	KTEST_ASSERT_TRUE(t, !IS_ERR(lone));
	KTEST_EXPECT_TRUE(t, v.is_dir("devices/virtual/dcore_cls/lone1"));
	KTEST_EXPECT_TRUE(t, v.is_link("class/dcore_cls/lone1"));
	KTEST_EXPECT_TRUE(t, v.is_link("devices/virtual/dcore_cls/lone1/subsystem"));
	KTEST_EXPECT_FALSE(t, v.exists("devices/virtual/dcore_cls/lone1/device"));

	// Under a class device: straight into its directory, with a "device" link.
	struct device *inner = device_create(&tclass, lone, 0, nullptr, "inner");
	KTEST_ASSERT_TRUE(t, !IS_ERR(inner));
	KTEST_EXPECT_TRUE(t, v.is_dir("devices/virtual/dcore_cls/lone1/inner"));
	KTEST_EXPECT_TRUE(t, v.is_link("devices/virtual/dcore_cls/lone1/inner/device"));

	// Two under a bus device share one glue directory, which goes with the last.
	struct tdev *p = tdev_add("dcglue", 9);
	KTEST_ASSERT_TRUE(t, p);
	struct device *c1 = device_create(&tclass, &p->dev, 0, nullptr, "c1");
	struct device *c2 = device_create(&tclass, &p->dev, 0, nullptr, "c2");
	KTEST_ASSERT_TRUE(t, !IS_ERR(c1) && !IS_ERR(c2));
	KTEST_EXPECT_TRUE(t, v.is_dir("devices/dcglue/dcore_cls/c1"));
	KTEST_EXPECT_TRUE(t, v.is_dir("devices/dcglue/dcore_cls/c2"));
	KTEST_EXPECT_TRUE(t, c1->kobj.parent == c2->kobj.parent);
	device_unregister(c1);
	KTEST_EXPECT_TRUE(t, v.is_dir("devices/dcglue/dcore_cls"));
	device_unregister(c2);
	KTEST_EXPECT_FALSE(t, v.exists("devices/dcglue/dcore_cls"));
	KTEST_EXPECT_TRUE(t, v.is_dir("devices/dcglue"));

	// device_create with an error class.
	struct device *bad = device_create((const struct class_ *)ERR_PTR(-ENOMEM), nullptr, 0, nullptr, "bad");
	KTEST_EXPECT_EQ(t, PTR_ERR(bad), -ENODEV);

	device_unregister(inner);
	device_unregister(lone);
	KTEST_EXPECT_FALSE(t, v.exists("class/dcore_cls/lone1"));
	tdev_del(p);
	class_destroy((const struct class_ *)ERR_PTR(-EINVAL));
}

KTEST(driver_core, names_and_numbers)
{
	buses b;
	sysfs_view v;
	KTEST_ASSERT_TRUE(t, b.ok() && v.ok());
	char buf[512];
	static const struct {
		const char *name;
		dev_t devt;
		const char *path;    // where the device shows
		const char *devname; // its node name, NULL: no "dev" file and no number variables
	} rows[] = {
		{ "a!b", MKDEV(242, 7), "devices/a!b", "a/b" },
		{ "plain", MKDEV(242, 8), "devices/plain", "plain" },
		{ "nonum", 0, "devices/nonum", nullptr },
	};
	for (const auto &r : rows) {
		struct tdev *x = tdev_add(r.name, 0, nullptr, r.devt);
		if (!x) {
			ktest_fail(t, __FILE__, __LINE__, "%s: not added", r.name);
			continue;
		}
		char devfile[64], numlink[32];
		snprintf(devfile, sizeof(devfile), "%s/dev", r.path);
		snprintf(numlink, sizeof(numlink), "dev/char/%u:%u", MAJOR(r.devt), MINOR(r.devt));
		char uev[64];
		snprintf(uev, sizeof(uev), "%s/uevent", r.path);
		KTEST_EXPECT_GE(t, v.read(uev, buf, sizeof(buf)), 0);
		if (r.devname) {
			char var[64];
			snprintf(var, sizeof(var), "DEVNAME=%s", r.devname);
			if (!has_var(buf, var))
				ktest_fail(t, __FILE__, __LINE__, "%s: uevent lacks %s: %s", r.name, var, buf);
			KTEST_EXPECT_TRUE(t, v.is_file(devfile));
			KTEST_EXPECT_TRUE(t, v.is_link(numlink));
		} else {
			KTEST_EXPECT_FALSE(t, strstr(buf, "MAJOR=") || strstr(buf, "MINOR=") || strstr(buf, "DEVNAME="));
			KTEST_EXPECT_FALSE(t, v.exists(devfile));
			KTEST_EXPECT_FALSE(t, v.exists("dev/char/0:0"));
		}
		const char *tmp;
		const char *node = device_get_devnode(&x->dev, nullptr, nullptr, nullptr, &tmp);
		KTEST_EXPECT_STREQ(t, node, r.name[0] == 'a' ? "a/b" : r.name);
		kfree(tmp);
		tdev_del(x);
	}

	// No name at all: refused, and the private part is gone again.
	struct tdev *anon = tdev_new(nullptr, 0, nullptr, 0, nullptr);
	KTEST_ASSERT_TRUE(t, anon);
	KTEST_EXPECT_EQ(t, device_add(&anon->dev), -EINVAL);
	KTEST_EXPECT_TRUE(t, anon->dev.p == nullptr);
	put_device(&anon->dev);

	// A bus with a base name names its nameless devices by id.
	struct tdev *byid = tdev_new(nullptr, 0);
	KTEST_ASSERT_TRUE(t, byid);
	byid->dev.id = 42;
	KTEST_EXPECT_EQ(t, device_add(&byid->dev), 0);
	KTEST_EXPECT_STREQ(t, dev_name(&byid->dev), "dcn42");
	KTEST_EXPECT_TRUE(t, v.is_dir("devices/dcn42"));
	tdev_del(byid);

	// A device with neither bus nor class sends nothing: its "uevent" reads empty.
	struct tdev *bare = tdev_new("dcbare", 0, nullptr, MKDEV(242, 9), nullptr);
	KTEST_ASSERT_TRUE(t, bare);
	KTEST_EXPECT_EQ(t, device_add(&bare->dev), 0);
	KTEST_EXPECT_EQ(t, v.read("devices/dcbare/uevent", buf, sizeof(buf)), 0);
	device_unregister(&bare->dev);
}

KTEST(driver_core, uevents_add_bind_unbind_remove)
{
	buses b;
	KTEST_ASSERT_TRUE(t, b.ok());
	static const struct device_type ttype = { .name = "dct_type" };
	struct tdrv d;
	tdrv_init(&d, "dcu_drv", 2, ok_probe);
	KTEST_ASSERT_EQ(t, driver_register(&d.drv), 0);
	uevent_recorder rec;
	struct tdev *x = tdev_new("dcu0", 2, nullptr, MKDEV(243, 1));
	KTEST_ASSERT_TRUE(t, x);
	x->dev.type = &ttype;
	rec.watch(&x->dev.kobj);
	KTEST_ASSERT_EQ(t, device_add(&x->dev), 0);
	device_release_driver(&x->dev);
	KTEST_EXPECT_EQ(t, device_attach(&x->dev), 1);
	tdev_del(x);

	KTEST_EXPECT_EQ(t, rec.count(KOBJ_ADD), 1);
	KTEST_EXPECT_EQ(t, rec.count(KOBJ_REMOVE), 1);
	KTEST_EXPECT_EQ(t, rec.count(KOBJ_BIND), 2);
	KTEST_EXPECT_EQ(t, rec.count(KOBJ_UNBIND), 2);
	const char *add = rec.env_of(KOBJ_ADD);
	static const char *const add_vars[] = { "ACTION=add",	 "SUBSYSTEM=dcore",	  "MAJOR=243",
						"MINOR=1",	 "DEVNAME=dcu0",	  "DEVTYPE=dct_type",
						"DEVPATH=/devices/dcu0" };
	for (const char *var : add_vars)
		if (!has_var(add, var))
			ktest_fail(t, __FILE__, __LINE__, "add event lacks %s: %s", var, add);
	KTEST_EXPECT_TRUE(t, has_var(rec.env_of(KOBJ_BIND), "DRIVER=dcu_drv"));
	// The remove event comes last.
	KTEST_EXPECT_EQ(t, rec.recs[rec.n - 1].action, KOBJ_REMOVE);
	driver_unregister(&d.drv);
}

KTEST(driver_core, probe_results)
{
	buses b;
	KTEST_ASSERT_TRUE(t, b.ok());
	// The first driver's result; whether the second driver then gets the device; whether
	// an error line names the first driver.
	static const struct {
		int first;
		bool next_tries;
		bool logged;
	} rows[] = {
		{ 0, false, false },
		{ -ENODEV, true, false },
		{ -ENXIO, true, false },
		{ -EINVAL, true, true },
		{ -ENOMEM, true, true },
	};
	for (const auto &r : rows) {
		struct tdrv first, second;
		static int result;
		result = r.first;
		tdrv_init(&first, "dcp_first", 3, [](struct tdrv *, struct tdev *) { return result; });
		tdrv_init(&second, "dcp_second", 3, ok_probe);
		KTEST_ASSERT_EQ(t, driver_register(&first.drv), 0);
		KTEST_ASSERT_EQ(t, driver_register(&second.drv), 0);
		log_watch log;
		struct tdev *x = tdev_add("dcp0", 3);
		KTEST_ASSERT_TRUE(t, x);
		const struct device_driver *want = r.next_tries ? &second.drv : &first.drv;
		if (x->dev.driver != want)
			ktest_fail(t, __FILE__, __LINE__, "result %d: bound to %s", r.first,
				   x->dev.driver ? x->dev.driver->name : "nothing");
		KTEST_EXPECT_EQ(t, first.probes, 1);
		KTEST_EXPECT_EQ(t, log.count("probe with driver dcp_first failed"), r.logged ? 1 : 0);
		// A failed probe leaves nothing behind.
		KTEST_EXPECT_TRUE(t, list_empty(&x->dev.devres_head));
		tdev_del(x);
		driver_unregister(&second.drv);
		driver_unregister(&first.drv);
	}
}

KTEST(driver_core, deferral_retried_when_another_device_binds)
{
	buses b;
	KTEST_ASSERT_TRUE(t, b.ok());
	static int defers_left;
	defers_left = 1;
	struct tdrv dfr, other;
	tdrv_init(&dfr, "dcd_defer", 4, [](struct tdrv *, struct tdev *) {
		return defers_left-- > 0 ? -EPROBE_DEFER : 0;
	});
	tdrv_init(&other, "dcd_other", 5, ok_probe);
	KTEST_ASSERT_EQ(t, driver_register(&dfr.drv), 0);
	KTEST_ASSERT_EQ(t, driver_register(&other.drv), 0);

	log_watch log;
	struct tdev *x = tdev_add("dcd0", 4);
	KTEST_ASSERT_TRUE(t, x);
	KTEST_EXPECT_FALSE(t, x->dev.driver);
	KTEST_EXPECT_TRUE(t, driver_deferred_probe_pending(&x->dev));
	// A deferral is not an error.
	KTEST_EXPECT_EQ(t, log.count("dcd_defer"), 0);

	struct tdev *y = tdev_add("dcd1", 5);
	KTEST_ASSERT_TRUE(t, y);
	KTEST_EXPECT_TRUE(t, y->dev.driver == &other.drv);
	wait_for_device_probe();
	KTEST_EXPECT_TRUE(t, x->dev.driver == &dfr.drv);
	KTEST_EXPECT_EQ(t, dfr.probes, 2);
	KTEST_EXPECT_FALSE(t, driver_deferred_probe_pending(&x->dev));

	tdev_del(y);
	tdev_del(x);
	driver_unregister(&other.drv);
	driver_unregister(&dfr.drv);
}

KTEST(driver_core, deferral_during_another_binding_retried_at_once)
{
	buses b;
	KTEST_ASSERT_TRUE(t, b.ok());
	static struct tdev *y;
	static int defers_left;
	defers_left = 1;
	y = nullptr;
	struct tdrv dfr, other;
	// While the first device probes, a second one arrives and binds; the first then
	// defers, and is retried without waiting for yet another binding.
	tdrv_init(&dfr, "dcr_defer", 6, [](struct tdrv *, struct tdev *) {
		if (defers_left-- <= 0)
			return 0;
		y = tdev_add("dcr1", 7);
		return -EPROBE_DEFER;
	});
	tdrv_init(&other, "dcr_other", 7, ok_probe);
	KTEST_ASSERT_EQ(t, driver_register(&dfr.drv), 0);
	KTEST_ASSERT_EQ(t, driver_register(&other.drv), 0);
	struct tdev *x = tdev_add("dcr0", 6);
	KTEST_ASSERT_TRUE(t, x && y);
	KTEST_EXPECT_TRUE(t, y->dev.driver == &other.drv);
	wait_for_device_probe();
	KTEST_EXPECT_TRUE(t, x->dev.driver == &dfr.drv);
	KTEST_EXPECT_EQ(t, dfr.probes, 2);

	tdev_del(y);
	tdev_del(x);
	driver_unregister(&other.drv);
	driver_unregister(&dfr.drv);
}

KTEST(driver_core, attach_of_deferring_device_and_timeout_state)
{
	buses b;
	KTEST_ASSERT_TRUE(t, b.ok());
	struct tdrv dfr;
	tdrv_init(&dfr, "dca_defer", 8, [](struct tdrv *, struct tdev *) { return -EPROBE_DEFER; });
	KTEST_ASSERT_EQ(t, driver_register(&dfr.drv), 0);
	// Another group: no automatic probe.
	struct tdev *x = tdev_add("dca0", 80);
	KTEST_ASSERT_TRUE(t, x);
	KTEST_EXPECT_EQ(t, device_driver_attach(&dfr.drv, &x->dev), -EAGAIN);
	KTEST_EXPECT_FALSE(t, x->dev.driver);
	// A driver probing a device already bound is refused.
	struct tdrv okd;
	tdrv_init(&okd, "dca_ok", 81, ok_probe);
	KTEST_ASSERT_EQ(t, driver_register(&okd.drv), 0);
	KTEST_EXPECT_EQ(t, device_driver_attach(&okd.drv, &x->dev), 0);
	KTEST_EXPECT_EQ(t, device_driver_attach(&dfr.drv, &x->dev), -EBUSY);

	// After start-up, an expired (or zero) timeout gives up on optional suppliers.
	int want = driver_deferred_probe_timeout == 0 ? -ETIMEDOUT : -EPROBE_DEFER;
	KTEST_EXPECT_EQ(t, driver_deferred_probe_check_state(&x->dev), want);
	tdev_del(x);
	driver_unregister(&okd.drv);
	driver_unregister(&dfr.drv);
}

KTEST(driver_core, duplicate_driver_and_unregistered_bus)
{
	buses b;
	KTEST_ASSERT_TRUE(t, b.ok());
	struct tdrv one, two, stray;
	tdrv_init(&one, "dcdup", 10, ok_probe);
	tdrv_init(&two, "dcdup", 10, ok_probe);
	KTEST_ASSERT_EQ(t, driver_register(&one.drv), 0);
	log_watch log;
	KTEST_EXPECT_EQ(t, driver_register(&two.drv), -EBUSY);
	KTEST_EXPECT_EQ(t, log.count("Error: Driver 'dcdup' is already registered, aborting..."), 1);
	KTEST_EXPECT_TRUE(t, driver_find("dcdup", &tbus) == &one.drv);
	driver_unregister(&one.drv);
	KTEST_EXPECT_TRUE(t, driver_find("dcdup", &tbus) == nullptr);

	static const struct bus_type nobus = { .name = "dcore_never" };
	tdrv_init(&stray, "dcstray", 10, ok_probe, &nobus);
	KTEST_EXPECT_EQ(t, driver_register(&stray.drv), -EINVAL);
	KTEST_EXPECT_EQ(t, bus_for_each_dev(&nobus, nullptr, nullptr, [](struct device *, void *) { return 1; }), -EINVAL);
}

KTEST(driver_core, bind_unbind_and_probe_files)
{
	buses b;
	sysfs_view v;
	KTEST_ASSERT_TRUE(t, b.ok() && v.ok());
	struct tdrv a, other, quiet;
	tdrv_init(&a, "dcb_a", 11, ok_probe);
	tdrv_init(&other, "dcb_o", 12, ok_probe);
	tdrv_init(&quiet, "dcb_q", 13, ok_probe);
	quiet.drv.suppress_bind_attrs = true;
	KTEST_ASSERT_EQ(t, driver_register(&a.drv), 0);
	KTEST_ASSERT_EQ(t, driver_register(&other.drv), 0);
	KTEST_ASSERT_EQ(t, driver_register(&quiet.drv), 0);
	KTEST_EXPECT_FALSE(t, v.exists("bus/dcore/drivers/dcb_q/bind"));
	KTEST_EXPECT_FALSE(t, v.exists("bus/dcore/drivers/dcb_q/unbind"));

	struct tdev *mine = tdev_add("dcb0", 11);
	struct tdev *theirs = tdev_add("dcb1", 12);
	struct tdev *far = tdev_add("dcb2", 11, nullptr, 0, &tbus_other);
	KTEST_ASSERT_TRUE(t, mine && theirs && far);
	KTEST_EXPECT_TRUE(t, theirs->dev.driver == &other.drv);

	static const struct {
		const char *file;
		const char *text;
		ssize_t result; // 0: the text's length
	} rows[] = {
		{ "bus/dcore/drivers/dcb_a/bind", "dcb2", -ENODEV },   // another bus
		{ "bus/dcore/drivers/dcb_a/unbind", "dcb1", -ENODEV }, // bound elsewhere
		{ "bus/dcore/drivers/dcb_a/bind", "dcb1\n", -ENODEV }, // does not match
		{ "bus/dcore/drivers/dcb_a/unbind", "dcb0\n", 0 },
		{ "bus/dcore/drivers/dcb_a/unbind", "dcb0", -ENODEV }, // no longer bound
		{ "bus/dcore/drivers/dcb_a/bind", "dcb0\n", 0 },
		{ "bus/dcore/drivers_probe", "dcb0", 0 },   // bound already: nothing changes
		{ "bus/dcore/drivers_probe", "nodev", -ENODEV },
		{ "bus/dcore/drivers_autoprobe", "0junk", 0 },
		{ "bus/dcore/drivers_autoprobe", "false", 0 },
	};
	for (const auto &r : rows) {
		ssize_t got = v.write(r.file, r.text);
		ssize_t want = r.result ? r.result : (ssize_t)strlen(r.text);
		if (got != want)
			ktest_fail(t, __FILE__, __LINE__, "%s <- \"%s\": %zd, expected %zd", r.file, r.text, got, want);
	}
	KTEST_EXPECT_TRUE(t, mine->dev.driver == &a.drv);
	KTEST_EXPECT_TRUE(t, theirs->dev.driver == &other.drv);
	KTEST_EXPECT_FALSE(t, far->dev.driver);
	char buf[8];
	// "false" does not start with '0': autoprobe is on again.
	v.read("bus/dcore/drivers_autoprobe", buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "1\n");

	tdev_del(far);
	tdev_del(theirs);
	tdev_del(mine);
	driver_unregister(&quiet.drv);
	driver_unregister(&other.drv);
	driver_unregister(&a.drv);
}

KTEST(driver_core, driver_override_text)
{
	buses b;
	KTEST_ASSERT_TRUE(t, b.ok());
	struct tdev *x = tdev_add("dco0", 14);
	KTEST_ASSERT_TRUE(t, x);
	char *long_text = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, long_text);
	memset(long_text, 'n', 4096);
	static const struct {
		const char *text;
		size_t len; // 0: strlen
		int result;
		const char *after; // NULL: no override
	} rows[] = {
		{ "dco_drv\n", 0, 0, "dco_drv" },
		{ "\n", 0, 0, nullptr },
		{ "other", 0, 0, "other" },
		{ "", 0, 0, nullptr },
		{ "two\nlines", 0, 0, "two" },
		{ nullptr, 4095, -EINVAL, "two" }, // too long: the old value stays
		{ nullptr, 4094, 0, nullptr },     // the longest accepted
	};
	const char *ov = nullptr;
	for (const auto &r : rows) {
		const char *text = r.text ? r.text : long_text;
		size_t len = r.len ? r.len : strlen(text);
		int ret = driver_set_override(&x->dev, &ov, text, len);
		if (ret != r.result)
			ktest_fail(t, __FILE__, __LINE__, "len %zu: %d, expected %d", len, ret, r.result);
		if (r.after ? !ov || strcmp(ov, r.after) : (ov != nullptr && r.text))
			ktest_fail(t, __FILE__, __LINE__, "len %zu: override \"%s\"", len, ov ? ov : "(none)");
		if (!r.text && r.len == 4094)
			KTEST_EXPECT_EQ(t, ov ? strlen(ov) : 0, (size_t)4094);
	}
	KTEST_EXPECT_EQ(t, driver_set_override(&x->dev, nullptr, "x", 1), -EINVAL);
	KTEST_EXPECT_EQ(t, driver_set_override(&x->dev, &ov, nullptr, 1), -EINVAL);
	kfree(ov);
	kfree(long_text);
	tdev_del(x);
}

KTEST(driver_core, device_messages)
{
	buses b;
	classes c;
	KTEST_ASSERT_TRUE(t, b.ok() && c.ok());
	struct tdev *x = tdev_add("dcm0", 15);
	struct device *cd = device_create(&tclass, nullptr, 0, nullptr, "dcm1");
	KTEST_ASSERT_TRUE(t, x && !IS_ERR(cd));
	log_watch log;
	dev_info(&x->dev, "hello %d\n", 1);
	dev_warn(cd, "hello %d\n", 2);
	KTEST_EXPECT_EQ(t, log.count("dcore dcm0: hello 1"), 1);
	KTEST_EXPECT_EQ(t, log.count("dcore_cls dcm1: hello 2"), 1);
	_dev_info(nullptr, "hello %d\n", 3);
	KTEST_EXPECT_EQ(t, log.count("(NULL device *): hello 3"), 1);

	log.reset();
	KTEST_EXPECT_EQ(t, dev_err_probe(&x->dev, -EPROBE_DEFER, "waiting for %s\n", "dcm-supply"), -EPROBE_DEFER);
	KTEST_EXPECT_EQ(t, log.count("dcm-supply"), 0);
	KTEST_EXPECT_STREQ(t, x->dev.p->deferred_probe_reason, "dcore: waiting for dcm-supply\n");
	KTEST_EXPECT_EQ(t, dev_err_probe(&x->dev, -ENOMEM, "no memory for %s\n", "dcm-buf"), -ENOMEM);
	KTEST_EXPECT_EQ(t, log.count("dcm-buf"), 0);
	KTEST_EXPECT_EQ(t, dev_err_probe(&x->dev, -EIO, "reading %s\n", "dcm-reg"), -EIO);
	KTEST_EXPECT_EQ(t, log.count("dcore dcm0: error -EIO: reading dcm-reg"), 1);
	KTEST_EXPECT_STREQ(t, dev_driver_string(&x->dev), "dcore");
	device_unregister(cd);
	tdev_del(x);
}

KTEST(driver_core, online_offline)
{
	buses b;
	sysfs_view v;
	KTEST_ASSERT_TRUE(t, b.ok() && v.ok());
	struct tdev *parent = tdev_add("dcol_p", 16);
	KTEST_ASSERT_TRUE(t, parent);
	struct tdev *child = tdev_add("dcol_c", 16, &parent->dev);
	KTEST_ASSERT_TRUE(t, child);
	KTEST_EXPECT_TRUE(t, v.is_file("devices/dcol_p/dcol_c/online"));

	lock_device_hotplug();
	KTEST_EXPECT_EQ(t, device_offline(&parent->dev), -EBUSY);
	KTEST_EXPECT_EQ(t, device_offline(&child->dev), 0);
	KTEST_EXPECT_EQ(t, device_offline(&child->dev), 1);
	KTEST_EXPECT_EQ(t, device_offline(&parent->dev), 0);
	KTEST_EXPECT_EQ(t, device_online(&parent->dev), 0);
	KTEST_EXPECT_EQ(t, device_online(&parent->dev), 1);
	unlock_device_hotplug();

	char buf[8];
	v.read("devices/dcol_p/dcol_c/online", buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	// Offline again: result 1, which the file reports as success.
	KTEST_EXPECT_EQ(t, v.write("devices/dcol_p/dcol_c/online", "0"), 1);
	KTEST_EXPECT_EQ(t, v.write("devices/dcol_p/dcol_c/online", "1\n"), 2);
	KTEST_EXPECT_EQ(t, v.write("devices/dcol_p/online", "0"), -EBUSY);
	KTEST_EXPECT_EQ(t, v.write("devices/dcol_p/online", "maybe"), -EINVAL);

	child->dev.offline_disabled = true;
	KTEST_EXPECT_EQ(t, device_offline(&child->dev), -EPERM);
	tdev_del(child);
	tdev_del(parent);
}

namespace {

int shutdown_seq;
void tdrv_shutdown(struct device *dev) { to_tdev(dev)->shutdown_seq = ++shutdown_seq; }

int syscore_order[3], syscore_seen;
template <int N> void syscore_note() { syscore_order[syscore_seen++] = N; }

} // namespace

KTEST(driver_core, shutdown_children_first_and_syscore_reversed)
{
	buses b;
	KTEST_ASSERT_TRUE(t, b.ok());
	struct tdrv d;
	tdrv_init(&d, "dcs_drv", 17, ok_probe);
	d.drv.shutdown = tdrv_shutdown;
	KTEST_ASSERT_EQ(t, driver_register(&d.drv), 0);

	// The walk covers the whole devices list: set the system's devices aside for it.
	LIST_HEAD(others);
	spin_lock(&devices_kset->list_lock);
	list_splice_init(&devices_kset->list, &others);
	spin_unlock(&devices_kset->list_lock);

	struct tdev *parent = tdev_add("dcs_p", 17);
	struct tdev *child = parent ? tdev_add("dcs_c", 17, &parent->dev) : nullptr;
	struct tdev *late = tdev_add("dcs_l", 17);
	shutdown_seq = 0;
	if (parent && child && late) {
		device_shutdown();
		device_unblock_probing();
	}
	spin_lock(&devices_kset->list_lock);
	list_splice_tail_init(&others, &devices_kset->list);
	spin_unlock(&devices_kset->list_lock);
	KTEST_ASSERT_TRUE(t, parent && child && late);
	KTEST_EXPECT_EQ(t, late->shutdown_seq, 1);
	KTEST_EXPECT_EQ(t, child->shutdown_seq, 2);
	KTEST_EXPECT_EQ(t, parent->shutdown_seq, 3);
	tdev_del(late);
	tdev_del(child);
	tdev_del(parent);
	driver_unregister(&d.drv);

	struct syscore_ops ops[3] = {};
	ops[0].shutdown = syscore_note<1>;
	ops[1].shutdown = syscore_note<2>;
	ops[2].shutdown = syscore_note<3>;
	syscore_seen = 0;
	for (auto &o : ops)
		register_syscore_ops(&o);
	syscore_shutdown();
	for (auto &o : ops)
		unregister_syscore_ops(&o);
	KTEST_EXPECT_EQ(t, syscore_seen, 3);
	KTEST_EXPECT_EQ(t, syscore_order[0], 3);
	KTEST_EXPECT_EQ(t, syscore_order[1], 2);
	KTEST_EXPECT_EQ(t, syscore_order[2], 1);
}

KTEST(driver_core, iteration_and_interfaces)
{
	buses b;
	KTEST_ASSERT_TRUE(t, b.ok());
	struct tdev *p = tdev_add("dci_p", 18);
	KTEST_ASSERT_TRUE(t, p);
	struct tdev *kids[3] = {};
	const char *names[] = { "dci_0", "dci_1", "dci_2" };
	for (int i = 0; i < 3; i++)
		kids[i] = tdev_add(names[i], 18, &p->dev);
	KTEST_ASSERT_TRUE(t, kids[0] && kids[1] && kids[2]);

	static char order[8];
	static int pos;
	pos = 0;
	auto note = [](struct device *dev, void *) {
		order[pos++] = dev_name(dev)[4];
		return 0;
	};
	device_for_each_child_reverse(&p->dev, nullptr, note);
	order[pos] = 0;
	KTEST_EXPECT_STREQ(t, order, "210");
	struct device *found = device_find_child_by_name(&p->dev, "dci_1\n");
	KTEST_EXPECT_TRUE(t, found == &kids[1]->dev);
	put_device(found);

	// A walk that stops at the third device of the bus with its result.
	static int visits;
	visits = 0;
	KTEST_EXPECT_EQ(t, bus_for_each_dev(&tbus, &p->dev, nullptr, [](struct device *, void *) {
		return ++visits == 3 ? 5 : 0;
	}), 5);

	// An interface registered after the devices gets them all at once, then each new one.
	static int added;
	added = 0;
	struct subsys_interface sif = {};
	sif.name = "dci_if";
	sif.subsys = &tbus;
	sif.add_dev = [](struct device *, struct subsys_interface *) { return ++added, 0; };
	KTEST_EXPECT_EQ(t, subsys_interface_register(&sif), 0);
	KTEST_EXPECT_EQ(t, added, 4);
	struct tdev *more = tdev_add("dci_3", 18, &p->dev);
	KTEST_EXPECT_EQ(t, added, 5);
	subsys_interface_unregister(&sif);

	tdev_del(more);
	for (auto *k : kids)
		tdev_del(k);
	tdev_del(p);
}

KTEST(driver_core, renames_moves_roots_and_class_interfaces)
{
	buses b;
	classes c;
	sysfs_view v;
	KTEST_ASSERT_TRUE(t, b.ok() && c.ok() && v.ok());

	// A class interface sees the devices there are, then each new one, until it goes.
	static int added, removed;
	added = removed = 0;
	struct class_interface intf = {};
	intf.class_ = &tclass;
	intf.add_dev = [](struct device *) { return ++added, 0; };
	intf.remove_dev = [](struct device *) { ++removed; };
	struct device *a = device_create(&tclass, nullptr, 0, nullptr, "dcmv_a");
	KTEST_ASSERT_TRUE(t, !IS_ERR(a));
	KTEST_EXPECT_EQ(t, class_interface_register(&intf), 0);
	KTEST_EXPECT_EQ(t, added, 1);
	struct device *bdev = device_create(&tclass, nullptr, 0, nullptr, "dcmv_b");
	KTEST_ASSERT_TRUE(t, !IS_ERR(bdev));
	KTEST_EXPECT_EQ(t, added, 2);

	// A rename moves the class link along.
	KTEST_EXPECT_EQ(t, device_rename(bdev, "dcmv_b2"), 0);
	KTEST_EXPECT_TRUE(t, v.is_link("class/dcore_cls/dcmv_b2"));
	KTEST_EXPECT_FALSE(t, v.exists("class/dcore_cls/dcmv_b"));
	KTEST_EXPECT_TRUE(t, v.is_dir("devices/virtual/dcore_cls/dcmv_b2"));

	// Moving under a class device puts it straight into that directory; moving to no
	// parent puts it back into the class's directory under "virtual".
	KTEST_EXPECT_EQ(t, device_move(bdev, a, DPM_ORDER_DEV_AFTER_PARENT), 0);
	KTEST_EXPECT_TRUE(t, v.is_dir("devices/virtual/dcore_cls/dcmv_a/dcmv_b2"));
	KTEST_EXPECT_TRUE(t, v.is_link("devices/virtual/dcore_cls/dcmv_a/dcmv_b2/device"));
	KTEST_EXPECT_TRUE(t, bdev->parent == a);
	KTEST_EXPECT_EQ(t, device_move(bdev, nullptr, DPM_ORDER_NONE), 0);
	KTEST_EXPECT_TRUE(t, v.is_dir("devices/virtual/dcore_cls/dcmv_b2"));
	KTEST_EXPECT_FALSE(t, v.exists("devices/virtual/dcore_cls/dcmv_b2/device"));
	KTEST_EXPECT_EQ(t, device_move(bdev, nullptr, DPM_ORDER_DEV_LAST), 0);

	// Glue directories are not left behind by moves: under a bus device, moving the only
	// class device out removes the directory it left.
	struct tdev *host = tdev_add("dcmv_host", 0);
	KTEST_ASSERT_TRUE(t, host);
	KTEST_EXPECT_EQ(t, device_move(bdev, &host->dev, DPM_ORDER_DEV_AFTER_PARENT), 0);
	KTEST_EXPECT_TRUE(t, v.is_dir("devices/dcmv_host/dcore_cls/dcmv_b2"));
	KTEST_EXPECT_EQ(t, device_move(bdev, nullptr, DPM_ORDER_NONE), 0);
	KTEST_EXPECT_FALSE(t, v.exists("devices/dcmv_host/dcore_cls"));
	tdev_del(host);

	// Iteration by type, and lookups of an unregistered class.
	static const struct device_type typed = { .name = "dcmv_typed" };
	bdev->type = &typed;
	struct class_dev_iter iter;
	int n = 0;
	class_dev_iter_init(&iter, &tclass, nullptr, &typed);
	while (class_dev_iter_next(&iter))
		n++;
	class_dev_iter_exit(&iter);
	KTEST_EXPECT_EQ(t, n, 1);
	static const struct class_ never = { .name = "dcore_never_cls" };
	class_dev_iter_init(&iter, &never, nullptr, nullptr);
	KTEST_EXPECT_TRUE(t, class_dev_iter_next(&iter) == nullptr);
	class_dev_iter_exit(&iter);
	bdev->type = nullptr;

	// A namespace type without its namespace operation is refused, leaving nothing.
	static const struct kobj_ns_type_operations ns_ops = { .type = KOBJ_NS_TYPE_NET };
	static const struct class_ half = { .name = "dcore_half", .ns_type = &ns_ops };
	KTEST_EXPECT_EQ(t, class_register(&half), -EINVAL);
	KTEST_EXPECT_FALSE(t, v.exists("class/dcore_half"));

	class_interface_unregister(&intf);
	KTEST_EXPECT_EQ(t, removed, 2);
	device_unregister(bdev);
	device_unregister(a);

	// A root device sits at the top of the hierarchy.
	struct device *root = root_device_register("dcroot");
	KTEST_ASSERT_TRUE(t, !IS_ERR(root));
	KTEST_EXPECT_TRUE(t, v.is_dir("devices/dcroot"));
	root_device_unregister(root);
	KTEST_EXPECT_FALSE(t, v.exists("devices/dcroot"));
}

namespace {

int synced;
void note_sync_state(struct device *) { synced++; }

} // namespace

KTEST(driver_core, sync_state_file_and_async_probe)
{
	buses b;
	sysfs_view v;
	KTEST_ASSERT_TRUE(t, b.ok() && v.ok());
	struct tdrv s;
	tdrv_init(&s, "dcss_drv", 19, ok_probe);
	s.drv.sync_state = note_sync_state;
	KTEST_ASSERT_EQ(t, driver_register(&s.drv), 0);
	struct tdev *x = tdev_add("dcss0", 19);
	KTEST_ASSERT_TRUE(t, x && x->dev.driver);
	synced = 0;
	KTEST_EXPECT_EQ(t, v.write("devices/dcss0/state_synced", "1\n"), -EINVAL);
	KTEST_EXPECT_EQ(t, v.write("devices/dcss0/state_synced", "1"), 1);
	KTEST_EXPECT_EQ(t, v.write("devices/dcss0/state_synced", "1"), -EINVAL);
	KTEST_EXPECT_EQ(t, synced, 1);
	char buf[8];
	v.read("devices/dcss0/state_synced", buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	device_release_driver(&x->dev);
	KTEST_EXPECT_FALSE(t, v.exists("devices/dcss0/state_synced"));
	tdev_del(x);
	driver_unregister(&s.drv);

	// A driver that prefers asynchronous probing binds from a worker.
	struct tdrv as;
	tdrv_init(&as, "dcas_drv", 20, ok_probe);
	as.drv.probe_type = PROBE_PREFER_ASYNCHRONOUS;
	KTEST_EXPECT_TRUE(t, driver_allows_async_probing(&as.drv));
	as.drv.probe_type = PROBE_FORCE_SYNCHRONOUS;
	KTEST_EXPECT_FALSE(t, driver_allows_async_probing(&as.drv));
	as.drv.probe_type = PROBE_PREFER_ASYNCHRONOUS;
	KTEST_ASSERT_EQ(t, driver_register(&as.drv), 0);
	struct tdev *y = tdev_add("dcas0", 20);
	KTEST_ASSERT_TRUE(t, y);
	wait_for_device_probe();
	KTEST_EXPECT_TRUE(t, y->dev.driver == &as.drv);
	KTEST_EXPECT_EQ(t, as.probes, 1);
	tdev_del(y);
	driver_unregister(&as.drv);
}
