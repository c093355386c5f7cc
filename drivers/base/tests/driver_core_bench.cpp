// Driver-core figures: registering and removing a device on a bus with a driver that binds
// it, and a walk over the devices of a bus beside a plain list walk of as many nodes.
#include "drivers/base/tests/test_bus.h"

KBENCH_SUITE(driver_core_bench, KTEST_LATE);

using namespace dc_test;

namespace {

constexpr int ROUNDS = 200;
constexpr int WALK_DEVICES = 1000;

int ok_probe(struct tdrv *, struct tdev *) { return 0; }

struct plain_node {
	struct list_head link;
	int value;
};

} // namespace

KTEST(driver_core_bench, register_and_remove)
{
	buses b;
	KTEST_ASSERT_TRUE(t, b.ok());
	struct tdrv d;
	tdrv_init(&d, "dcbench", 50, ok_probe);
	KTEST_ASSERT_EQ(t, driver_register(&d.drv), 0);
	u64 start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++)
		tdev_del(tdev_add("dcbench0", 50));
	u64 cycles = ktest_cycles() - start;
	KTEST_EXPECT_EQ(t, d.probes, ROUNDS);
	ktest_bench_report(t, "register_remove", cycles / ROUNDS, "cycles");
	driver_unregister(&d.drv);
}

KTEST(driver_core_bench, walk_thousand_devices)
{
	buses b;
	KTEST_ASSERT_TRUE(t, b.ok());
	auto **devs = static_cast<struct tdev **>(kcalloc(WALK_DEVICES, sizeof(struct tdev *), GFP_KERNEL));
	auto *nodes = static_cast<struct plain_node *>(kcalloc(WALK_DEVICES, sizeof(struct plain_node), GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, devs && nodes);
	LIST_HEAD(plain);
	int made = 0;
	for (int i = 0; i < WALK_DEVICES; i++) {
		char name[16];
		snprintf(name, sizeof(name), "dcw%d", i);
		devs[i] = tdev_add(name, 51);
		made += devs[i] != nullptr;
		nodes[i].value = i;
		list_add_tail(&nodes[i].link, &plain);
	}
	KTEST_EXPECT_EQ(t, made, WALK_DEVICES);

	static long sum;
	sum = 0;
	u64 start = ktest_cycles();
	bus_for_each_dev(&tbus, nullptr, nullptr, [](struct device *dev, void *) {
		sum += dev->id;
		return 0;
	});
	u64 bus_walk = ktest_cycles() - start;
	start = ktest_cycles();
	struct plain_node *n;
	list_for_each_entry(n, &plain, link)
		WRITE_ONCE(sum, sum + n->value);
	u64 list_walk = ktest_cycles() - start;
	ktest_bench_report(t, "bus_for_each_dev_1000", bus_walk, "cycles");
	ktest_bench_report(t, "list_walk_1000", list_walk, "cycles");

	for (int i = 0; i < WALK_DEVICES; i++)
		tdev_del(devs[i]);
	kfree(devs);
	kfree(nodes);
}
