// Character devices: claiming number ranges (fixed, dynamic, across a major boundary), the
// number map with its narrowest-first lookups and its default entry, and opening a
// character special file into its driver.
#include "ns_fixture.h"
#include <orvex/cdev.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/kobj_map.h>
#include <orvex/mutex.h>
#include <orvex/slab.h>

KTEST_SUITE(chrdev, KTEST_LATE);

namespace {

using namespace ns_fixture;

constexpr unsigned int TEST_MAJOR = 240;

KTEST(chrdev, fixed_ranges)
{
	static const struct {
		unsigned int major, first, count;
		int err;
	} rows[] = {
		{ TEST_MAJOR, 0, 256, 0 },
		{ TEST_MAJOR, 256, 256, 0 },     // the next minors of the same major
		{ TEST_MAJOR, 200, 100, -EBUSY }, // overlaps both
		{ TEST_MAJOR, 511, 1, -EBUSY },
		{ 512, 0, 1, -EINVAL },            // above the largest major, 511
	};
	for (const auto &r : rows) {
		int err = register_chrdev_region(MKDEV(r.major, r.first), r.count, "ktest");
		if (err != r.err)
			ktest_fail(t, __FILE__, __LINE__, "%u:%u+%u: %d, expected %d", r.major, r.first,
				   r.count, err, r.err);
	}
	// One major's range cannot run past its last minor.
	static const struct file_operations fops = {};
	KTEST_EXPECT_EQ(t, __register_chrdev(TEST_MAJOR + 1, 0x80000, 0x80001, "ktest", &fops), -EINVAL);
	unregister_chrdev_region(MKDEV(TEST_MAJOR, 0), 256);
	unregister_chrdev_region(MKDEV(TEST_MAJOR, 256), 256);
	// Both released: the whole span claims again.
	KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(TEST_MAJOR, 0), 512, "ktest"), 0);
	unregister_chrdev_region(MKDEV(TEST_MAJOR, 0), 512);
}

KTEST(chrdev, span_across_majors_fails_whole)
{
	// The second major's piece collides, so the first major's piece is given back.
	KTEST_ASSERT_EQ(t, register_chrdev_region(MKDEV(TEST_MAJOR + 1, 0), 4, "blocker"), 0);
	dev_t from = MKDEV(TEST_MAJOR, MINORMASK - 7);
	KTEST_EXPECT_EQ(t, register_chrdev_region(from, 16, "span"), -EBUSY);
	KTEST_EXPECT_EQ(t, register_chrdev_region(from, 8, "span"), 0); // free again
	unregister_chrdev_region(from, 8);
	unregister_chrdev_region(MKDEV(TEST_MAJOR + 1, 0), 4);
	// Without the collision the span takes two ranges, one per major.
	KTEST_EXPECT_EQ(t, register_chrdev_region(from, 16, "span"), 0);
	KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(TEST_MAJOR + 1, 0), 1, "x"), -EBUSY);
	KTEST_EXPECT_EQ(t, register_chrdev_region(from, 1, "x"), -EBUSY);
	unregister_chrdev_region(from, 16);
	KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(TEST_MAJOR + 1, 0), 1, "x"), 0);
	unregister_chrdev_region(MKDEV(TEST_MAJOR + 1, 0), 1);
}

KTEST(chrdev, dynamic_majors)
{
	dev_t a, b, c;
	KTEST_ASSERT_EQ(t, alloc_chrdev_region(&a, 0, 1, "dyn-a"), 0);
	KTEST_ASSERT_EQ(t, alloc_chrdev_region(&b, 0, 1, "dyn-b"), 0);
	KTEST_EXPECT_EQ(t, MAJOR(a), 254u);
	KTEST_EXPECT_EQ(t, MAJOR(b), 253u);
	// 252 + 255 = 507 shares bucket 252: that major is no longer taken dynamically.
	KTEST_ASSERT_EQ(t, register_chrdev_region(MKDEV(507, 0), 1, "fixed"), 0);
	KTEST_ASSERT_EQ(t, alloc_chrdev_region(&c, 0, 1, "dyn-c"), 0);
	KTEST_EXPECT_EQ(t, MAJOR(c), 251u);
	unregister_chrdev_region(c, 1);
	unregister_chrdev_region(MKDEV(507, 0), 1);
	unregister_chrdev_region(b, 1);
	unregister_chrdev_region(a, 1);
	// The dynamic form of the driver registration returns its major.
	static const struct file_operations fops = {};
	int major = __register_chrdev(0, 0, 4, "dyn-drv", &fops);
	KTEST_EXPECT_EQ(t, major, 254);
	if (major > 0)
		__unregister_chrdev((unsigned int)major, 0, 4, "dyn-drv");
}

// A private map: registrations hand back their tag, the default entry counts its calls.
struct mutex map_lock;
int default_calls;
void *default_probe(dev_t, int *, void *)
{
	default_calls++;
	return nullptr;
}
void *tag_of(dev_t, int *, void *data) { return data; }
void *refuse(dev_t, int *, void *) { return nullptr; }

KTEST(chrdev, number_map)
{
	mutex_init(&map_lock);
	default_calls = 0;
	struct kobj_map *map = kobj_map_init(default_probe, &map_lock);
	KTEST_ASSERT_TRUE(t, map != nullptr);
	static int wide, narrow;
	int index;

	// A range over more than 255 majors sits once in every bucket.
	KTEST_ASSERT_EQ(t, kobj_map(map, MKDEV(1, 0), MKDEV(300, 0), nullptr, tag_of, nullptr, &wide), 0);
	bool all = true;
	for (unsigned int major = 1; major <= 255; major++)
		all &= kobj_lookup(map, MKDEV(major, 5), &index) == &wide;
	KTEST_EXPECT_TRUE(t, all);
	KTEST_EXPECT_EQ(t, index, (int)(MKDEV(255, 5) - MKDEV(1, 0)));
	KTEST_EXPECT_EQ(t, default_calls, 0);

	// The narrower of two ranges with one start answers first; when it gives nothing the
	// lookup starts over with only narrower ranges left, and ends with none.
	KTEST_ASSERT_EQ(t, kobj_map(map, MKDEV(7, 0), 16, nullptr, tag_of, nullptr, &narrow), 0);
	KTEST_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(7, 3), &index) == &narrow && index == 3);
	KTEST_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(7, 16), &index) == &wide);
	kobj_unmap(map, MKDEV(7, 0), 16);
	KTEST_ASSERT_EQ(t, kobj_map(map, MKDEV(7, 0), 16, nullptr, refuse, nullptr, nullptr), 0);
	KTEST_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(7, 3), &index) == nullptr);
	KTEST_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(7, 16), &index) == &wide);
	kobj_unmap(map, MKDEV(7, 0), 16);

	// Without registrations a lookup ends at the default entry.
	kobj_unmap(map, MKDEV(1, 0), MKDEV(300, 0));
	KTEST_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(9, 1), &index) == nullptr);
	KTEST_EXPECT_EQ(t, default_calls, 1);
}

// A driver that counts its opens.
int opens;
struct inode *opened_inode;
int drv_open(struct inode *inode, struct file *)
{
	opens++;
	opened_inode = inode;
	return 0;
}
const struct file_operations drv_fops = [] {
	struct file_operations o = {};
	o.open = drv_open;
	return o;
}();

void open_body(struct ktest *t, struct world &w)
{
	struct cdev cdev;
	cdev_init(&cdev, &drv_fops);
	dev_t dev = MKDEV(TEST_MAJOR, 7);
	KTEST_ASSERT_EQ(t, cdev_add(&cdev, dev, 2), 0);
	struct dentry *node = make(w.r(), "dev", S_IFCHR | 0600, nullptr, dev);
	struct dentry *none = make(w.r(), "none", S_IFCHR | 0600, nullptr, MKDEV(TEST_MAJOR, 100));
	KTEST_ASSERT_TRUE(t, node && none);

	opens = 0;
	struct file *f = filp_open("/dev", O_RDONLY, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, opens, 1);
	KTEST_EXPECT_TRUE(t, f->f_op == &drv_fops && opened_inode == node->d_inode);
	KTEST_EXPECT_TRUE(t, node->d_inode->i_cdev == &cdev);
	unsigned int refs = kref_read(&cdev.kobj.kref);
	// A second open reuses the inode's attachment.
	struct file *g = filp_open("/dev", O_RDONLY, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(g));
	KTEST_EXPECT_EQ(t, kref_read(&cdev.kobj.kref), refs + 1);
	fput(g);
	fput(f);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, kref_read(&cdev.kobj.kref), refs - 1);

	// A number without a driver.
	f = filp_open("/none", O_RDONLY, 0);
	KTEST_EXPECT_EQ(t, IS_ERR(f) ? PTR_ERR(f) : 0L, (long)-ENXIO);
	KTEST_EXPECT_EQ(t, opens, 2);
	// Deleted: new opens find nothing.
	cdev_del(&cdev);
	cd_forget(node->d_inode);
	f = filp_open("/dev", O_RDONLY, 0);
	KTEST_EXPECT_EQ(t, IS_ERR(f) ? PTR_ERR(f) : 0L, (long)-ENXIO);

	// Device number 0 is refused.
	struct cdev zero;
	cdev_init(&zero, &drv_fops);
	KTEST_EXPECT_EQ(t, cdev_add(&zero, 0, 1), -EBUSY);
}

KTEST(chrdev, open_reaches_driver) { run(t, open_body); }

// A driver attachment added with its device: the number opens into the driver, and the
// device stays until the attachment and every file opened through it are gone; a device
// that fails to be added takes its number back out of the map.
struct dev_with_cdev {
	struct device dev;
	struct cdev cdev;
};
bool dev_released;

// A device with its character device inside, for the test driver's operations; its last
// reference frees it and notes the release.
struct dev_with_cdev *new_dev_with_cdev(dev_t devt)
{
	auto *d = (struct dev_with_cdev *)kzalloc(sizeof(struct dev_with_cdev), GFP_KERNEL);
	if (!d)
		return nullptr;
	dev_released = false;
	device_initialize(&d->dev);
	d->dev.release = [](struct device *dev) {
		dev_released = true;
		kfree(container_of(dev, struct dev_with_cdev, dev));
	};
	d->dev.devt = devt;
	cdev_init(&d->cdev, &drv_fops);
	return d;
}

void cdev_device_body(struct ktest *t, struct world &w)
{
	struct dev_with_cdev *d = new_dev_with_cdev(MKDEV(TEST_MAJOR, 30));
	KTEST_ASSERT_TRUE(t, d != nullptr);
	KTEST_ASSERT_EQ(t, dev_set_name(&d->dev, "ktest-cdev"), 0);
	KTEST_ASSERT_EQ(t, cdev_device_add(&d->cdev, &d->dev), 0);
	KTEST_EXPECT_TRUE(t, d->cdev.kobj.parent == &d->dev.kobj);
	KTEST_EXPECT_TRUE(t, d->cdev.dev == d->dev.devt && d->cdev.count == 1);
	KTEST_ASSERT_TRUE(t, make(w.r(), "node", S_IFCHR | 0600, nullptr, MKDEV(TEST_MAJOR, 30)) != nullptr);
	KTEST_ASSERT_TRUE(t, make(w.r(), "next", S_IFCHR | 0600, nullptr, MKDEV(TEST_MAJOR, 31)) != nullptr);

	opens = 0;
	struct file *f = filp_open("/node", O_RDONLY, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_TRUE(t, opens == 1 && f->f_op == &drv_fops);
	// One number only.
	struct file *g = filp_open("/next", O_RDONLY, 0);
	KTEST_EXPECT_EQ(t, IS_ERR(g) ? PTR_ERR(g) : 0L, (long)-ENXIO);

	// Deleted: the number is out of the map, so a node the driver never served finds
	// nothing (the open file keeps its own inode's attachment until it is closed).
	cdev_device_del(&d->cdev, &d->dev);
	KTEST_ASSERT_TRUE(t, make(w.r(), "again", S_IFCHR | 0600, nullptr, MKDEV(TEST_MAJOR, 30)) != nullptr);
	g = filp_open("/again", O_RDONLY, 0);
	KTEST_EXPECT_EQ(t, IS_ERR(g) ? PTR_ERR(g) : 0L, (long)-ENXIO);
	// The open file still holds the attachment, which holds the device.
	put_device(&d->dev);
	KTEST_EXPECT_FALSE(t, dev_released);
	fput(f);
	flush_delayed_fput();
	KTEST_EXPECT_TRUE(t, dev_released);

	// No name: the device is refused and its number leaves the map again.
	d = new_dev_with_cdev(MKDEV(TEST_MAJOR, 31));
	KTEST_ASSERT_TRUE(t, d != nullptr);
	KTEST_EXPECT_EQ(t, cdev_device_add(&d->cdev, &d->dev), -EINVAL);
	g = filp_open("/next", O_RDONLY, 0);
	KTEST_EXPECT_EQ(t, IS_ERR(g) ? PTR_ERR(g) : 0L, (long)-ENXIO);
	put_device(&d->dev);
	KTEST_EXPECT_TRUE(t, dev_released);
	KTEST_EXPECT_EQ(t, opens, 1);
}

KTEST(chrdev, cdev_device_add_and_del) { run(t, cdev_device_body); }

} // namespace
