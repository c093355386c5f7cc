// Managed resources: release newest first on unbind and on a failed probe, groups (open,
// nested, straddling), the managed allocation helpers and their edge values, actions, and
// bitmaps freed at unbind; and no slab left behind by many rounds of all of it.
#include "drivers/base/tests/test_bus.h"
#include "mm/tests/kmalloc_slabs.h"
#include <orvex/bitmap.h>
#include <orvex/panic.h>
#include <orvex/rcupdate.h>
#include <orvex/reboot.h>
#include <orvex/workqueue.h>

KTEST_SUITE(devres, KTEST_LATE);

using namespace dc_test;

namespace {

// The order in which recorded actions ran.
struct trail {
	int seen[8];
	int n;
	void note(int v)
	{
		if (n < 8)
			seen[n++] = v;
	}
};
trail order;

template <int N> void note_action(void *data) { static_cast<trail *>(data)->note(N); }

int probe_three(struct tdrv *d, struct tdev *t)
{
	struct device *dev = &t->dev;
	if (devm_add_action(dev, note_action<1>, &order) || devm_add_action(dev, note_action<2>, &order) ||
	    devm_add_action(dev, note_action<3>, &order))
		return -ENOMEM;
	return d->data ? -EINVAL : 0;
}

bool order_is_321() { return order.n == 3 && order.seen[0] == 3 && order.seen[1] == 2 && order.seen[2] == 1; }

// A bare initialised device: managed resources need no registration.
struct bare_dev {
	struct device dev = {};
	bare_dev()
	{
		device_initialize(&dev);
		dev_set_name(&dev, "dcres");
		dev.release = [](struct device *) {};
	}
	~bare_dev() { put_device(&dev); }
};

int count_entries(struct device *dev)
{
	int n = 0;
	struct list_head *p;
	list_for_each(p, &dev->devres_head)
		n++;
	return n;
}


} // namespace

KTEST(devres, released_newest_first_on_unbind_and_failed_probe)
{
	buses b;
	KTEST_ASSERT_TRUE(t, b.ok());
	for (int fail = 0; fail < 2; fail++) {
		struct tdrv d;
		tdrv_init(&d, "dres_drv", 30, probe_three);
		d.data = fail ? &d : nullptr;
		KTEST_ASSERT_EQ(t, driver_register(&d.drv), 0);
		order = {};
		struct tdev *x = tdev_add("dres0", 30);
		KTEST_ASSERT_TRUE(t, x);
		if (fail) {
			KTEST_EXPECT_FALSE(t, x->dev.driver);
			KTEST_EXPECT_TRUE(t, order_is_321());
		} else {
			KTEST_EXPECT_EQ(t, order.n, 0);
			device_release_driver(&x->dev);
			KTEST_EXPECT_TRUE(t, order_is_321());
		}
		KTEST_EXPECT_TRUE(t, list_empty(&x->dev.devres_head));
		KTEST_EXPECT_TRUE(t, dev_get_drvdata(&x->dev) == nullptr);
		tdev_del(x);
		driver_unregister(&d.drv);
	}
}

KTEST(devres, groups)
{
	bare_dev bd;
	struct device *dev = &bd.dev;
	order = {};

	// An open group takes everything after its start, nested groups included.
	void *outer = devres_open_group(dev, nullptr, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, outer);
	devm_add_action(dev, note_action<1>, &order);
	void *inner = devres_open_group(dev, &order, GFP_KERNEL);
	KTEST_EXPECT_TRUE(t, inner == &order);
	devm_add_action(dev, note_action<2>, &order);
	devres_close_group(dev, inner);
	devm_add_action(dev, note_action<3>, &order);
	KTEST_EXPECT_EQ(t, devres_release_group(dev, outer), 3);
	KTEST_EXPECT_TRUE(t, order_is_321());
	KTEST_EXPECT_TRUE(t, list_empty(&dev->devres_head));

	// An inner group closed after its outer one straddles the outer's end: its markers stay.
	order = {};
	outer = devres_open_group(dev, nullptr, GFP_KERNEL);
	inner = devres_open_group(dev, nullptr, GFP_KERNEL);
	devm_add_action(dev, note_action<1>, &order);
	devres_close_group(dev, outer);
	devm_add_action(dev, note_action<2>, &order);
	devres_close_group(dev, inner);
	KTEST_EXPECT_EQ(t, devres_release_group(dev, outer), 1);
	KTEST_EXPECT_EQ(t, order.n, 1);
	KTEST_EXPECT_EQ(t, count_entries(dev), 3); // inner's two markers and the second action
	// Removing a group keeps what was acquired in it.
	devres_remove_group(dev, inner);
	KTEST_EXPECT_EQ(t, count_entries(dev), 1);
	KTEST_EXPECT_EQ(t, devres_release_all(dev), 1);
	KTEST_EXPECT_EQ(t, order.n, 2);

	// A missing group warns when resources remain, and is quiet on an empty list.
	int warned = warn_count;
	KTEST_EXPECT_EQ(t, devres_release_group(dev, &warned), 0);
	KTEST_EXPECT_EQ(t, warn_count, warned);
	devm_add_action(dev, note_action<4>, &order);
	KTEST_EXPECT_EQ(t, devres_release_group(dev, &warned), 0);
	KTEST_EXPECT_EQ(t, warn_count, warned + 1);
	devres_release_all(dev);
}

KTEST(devres, managed_memory_edges)
{
	bare_dev bd;
	struct device *dev = &bd.dev;

	KTEST_EXPECT_TRUE(t, devm_kmalloc(dev, 0, GFP_KERNEL) == ZERO_SIZE_PTR);
	KTEST_EXPECT_TRUE(t, list_empty(&dev->devres_head));
	devm_kfree(dev, ZERO_SIZE_PTR);

	// Growing inside the rounded block keeps the pointer; beyond it moves the contents and
	// keeps the entry's place in the release order. A record is its header (list link,
	// release, name, size: 40 bytes) and the payload, in one rounded block.
	constexpr size_t header = 40;
	auto *p = static_cast<char *>(devm_kzalloc(dev, 20, GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, p);
	KTEST_EXPECT_TRUE(t, (char *)dev->devres_head.next + header == p);
	memcpy(p, "devres", 7);
	size_t room = kmalloc_size_roundup(header + 20) - header;
	KTEST_EXPECT_TRUE(t, devm_krealloc(dev, p, room, GFP_KERNEL) == p);
	devm_add_action(dev, note_action<9>, &order);
	auto *q = static_cast<char *>(devm_krealloc(dev, p, room + 1, GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, q && q != p);
	KTEST_EXPECT_STREQ(t, q, "devres");
	KTEST_EXPECT_EQ(t, count_entries(dev), 2);
	KTEST_EXPECT_TRUE(t, (char *)dev->devres_head.next + header == q);
	devm_remove_action(dev, note_action<9>, &order);
	devm_kfree(dev, q);
	KTEST_EXPECT_TRUE(t, list_empty(&dev->devres_head));

	// Constant strings are not copied, freed or grown.
	static const char literal[] = "literal";
	const char *lit = devm_kstrdup_const(dev, literal, GFP_KERNEL);
	KTEST_EXPECT_TRUE(t, lit == literal);
	KTEST_EXPECT_TRUE(t, list_empty(&dev->devres_head));
	int warned = warn_count;
	devm_kfree(dev, lit);
	KTEST_EXPECT_EQ(t, warn_count, warned);
	KTEST_EXPECT_TRUE(t, devm_krealloc(dev, const_cast<char *>(lit), 100, GFP_KERNEL) == nullptr);
	KTEST_EXPECT_EQ(t, warn_count, warned + 1);
	char *s = devm_kasprintf(dev, GFP_KERNEL, "dev%d-%s", 12, "x");
	KTEST_EXPECT_STREQ(t, s, "dev12-x");
	char *dup = devm_kstrdup(dev, s, GFP_KERNEL);
	KTEST_EXPECT_STREQ(t, dup, "dev12-x");
	KTEST_EXPECT_TRUE(t, devm_kstrdup(dev, nullptr, GFP_KERNEL) == nullptr);
	KTEST_EXPECT_EQ(t, devres_release_all(dev), 2);

	unsigned long pages = devm_get_free_pages(dev, GFP_KERNEL, 1);
	KTEST_EXPECT_TRUE(t, pages);
	devm_free_pages(dev, pages);
	int *pcpu = devm_alloc_percpu(dev, int);
	KTEST_EXPECT_TRUE(t, pcpu);
	KTEST_EXPECT_EQ(t, devres_release_all(dev), 1);
}

KTEST(devres, actions_and_bitmaps)
{
	buses b;
	KTEST_ASSERT_TRUE(t, b.ok());
	bare_dev bd;
	struct device *dev = &bd.dev;
	order = {};
	trail other = {};

	// Removing with the right action but other data warns and keeps the action.
	KTEST_EXPECT_EQ(t, devm_add_action(dev, note_action<1>, &order), 0);
	int warned = warn_count;
	devm_remove_action(dev, note_action<1>, &other);
	KTEST_EXPECT_EQ(t, warn_count, warned + 1);
	KTEST_EXPECT_EQ(t, count_entries(dev), 1);
	devm_release_action(dev, note_action<1>, &order);
	KTEST_EXPECT_EQ(t, order.n, 1);
	KTEST_EXPECT_TRUE(t, list_empty(&dev->devres_head));
	KTEST_EXPECT_EQ(t, devm_add_action_or_reset(dev, note_action<2>, &order), 0);
	KTEST_EXPECT_EQ(t, order.n, 1);
	devres_release_all(dev);
	KTEST_EXPECT_EQ(t, order.n, 2);

	// A managed reboot notifier goes with the device's resources.
	struct notifier_block nb = {};
	nb.notifier_call = [](struct notifier_block *, unsigned long, void *) { return 0; };
	KTEST_EXPECT_EQ(t, devm_register_reboot_notifier(dev, &nb), 0);
	KTEST_EXPECT_EQ(t, count_entries(dev), 1);
	devres_release_all(dev);
	KTEST_EXPECT_EQ(t, unregister_reboot_notifier(&nb), -ENOENT);

	// A managed bitmap starts zeroed and goes when the driver unbinds.
	static unsigned long *bitmap;
	struct tdrv d;
	tdrv_init(&d, "dres_bits", 31, [](struct tdrv *, struct tdev *x) {
		bitmap = devm_bitmap_zalloc(&x->dev, 300, GFP_KERNEL);
		return bitmap ? 0 : -ENOMEM;
	});
	KTEST_ASSERT_EQ(t, driver_register(&d.drv), 0);
	struct tdev *x = tdev_add("dres1", 31);
	KTEST_ASSERT_TRUE(t, x && x->dev.driver);
	KTEST_EXPECT_TRUE(t, bitmap_empty(bitmap, 300));
	KTEST_EXPECT_EQ(t, count_entries(&x->dev), 1);
	device_release_driver(&x->dev);
	KTEST_EXPECT_TRUE(t, list_empty(&x->dev.devres_head));
	tdev_del(x);
	driver_unregister(&d.drv);
}

KTEST(devres, rounds_leave_no_slabs)
{
	buses b;
	KTEST_ASSERT_TRUE(t, b.ok());
	struct tdrv d;
	tdrv_init(&d, "dres_round", 32, probe_three);
	KTEST_ASSERT_EQ(t, driver_register(&d.drv), 0);
	auto round = [&]() {
		struct tdev *x = tdev_add("dres2", 32);
		if (!x)
			return;
		void *g = devres_open_group(&x->dev, nullptr, GFP_KERNEL);
		devm_kmalloc(&x->dev, 100, GFP_KERNEL);
		devm_kasprintf(&x->dev, GFP_KERNEL, "round %d", 1);
		devm_krealloc(&x->dev, devm_kmalloc(&x->dev, 8, GFP_KERNEL), 600, GFP_KERNEL);
		devm_bitmap_alloc(&x->dev, 1000, GFP_KERNEL);
		devres_close_group(&x->dev, g);
		tdev_del(x);
	};
	// What a deleted device still holds is freed after a grace period or by a work item:
	// both are waited for before each count.
	auto settle = []() {
		rcu_barrier();
		flush_workqueue(system_wq);
	};
	for (int i = 0; i < 20; i++)
		round();
	settle();
	long base = kmalloc_slabs();
	for (int i = 0; i < 300; i++)
		round();
	settle();
	// A leak of even one object a round would take many slabs; a few cover the per-CPU
	// caches of both processors.
	KTEST_EXPECT_LE(t, kmalloc_slabs(), base + 8);
	driver_unregister(&d.drv);
}
