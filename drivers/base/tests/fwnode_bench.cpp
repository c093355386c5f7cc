// Firmware-node figures: an integer property read that misses on the primary and is answered
// by its software-node secondary, beside the same read on the software node directly; and a
// device node's creation and removal round trip through "kdevtmpfs".
#include "drivers/base/base.h"
#include <orvex/err.h>
#include <orvex/kobj_map.h>
#include <orvex/property.h>
#include "testing/ktest/ktest.h"

KBENCH_SUITE(fwnode_bench, KTEST_LATE);

namespace {

constexpr int ROUNDS = 2000;
constexpr int NODE_ROUNDS = 100;

int miss_read(const struct fwnode_handle *, const char *, unsigned int, void *, size_t) { return -EINVAL; }

const struct fwnode_operations miss_ops = { .property_read_int_array = miss_read };

const struct property_entry bench_props[] = {
	PROPERTY_ENTRY_U32("first", 1),
	PROPERTY_ENTRY_U32("second", 2),
	PROPERTY_ENTRY_U32("clock-frequency", 1843200),
	{},
};

} // namespace

KTEST(fwnode_bench, u32_read_through_secondary)
{
	struct fwnode_handle *sw = fwnode_create_software_node(bench_props, nullptr);
	KTEST_ASSERT_TRUE(t, !IS_ERR(sw));
	struct fwnode_handle primary = {};
	primary.ops = &miss_ops;
	primary.secondary = sw;
	u32 v = 0, sum = 0;

	u64 start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++) {
		fwnode_property_read_u32(&primary, "clock-frequency", &v);
		sum += v;
	}
	u64 through = ktest_cycles() - start;
	start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++) {
		fwnode_property_read_u32(sw, "clock-frequency", &v);
		sum += v;
	}
	u64 direct = ktest_cycles() - start;
	KTEST_EXPECT_EQ(t, sum, 2u * ROUNDS * 1843200u);
	ktest_bench_report(t, "read_u32_primary_miss_secondary_hit", through / ROUNDS, "cycles");
	ktest_bench_report(t, "read_u32_software_node", direct / ROUNDS, "cycles");
	fwnode_remove_software_node(sw);
}

KTEST(fwnode_bench, devtmpfs_node_round_trip)
{
	struct class_ *cls = class_create("fwnode_bench");
	KTEST_ASSERT_TRUE(t, !IS_ERR_OR_NULL(cls));
	dev_t devt = MKDEV(242, 100);
	u64 start = ktest_cycles();
	for (int i = 0; i < NODE_ROUNDS; i++) {
		struct device *dev = device_create(cls, nullptr, devt, nullptr, "fwbench!node");
		if (IS_ERR(dev)) {
			ktest_fail(t, __FILE__, __LINE__, "device_create: %ld", PTR_ERR(dev));
			break;
		}
		device_destroy(cls, devt);
	}
	u64 cycles = ktest_cycles() - start;
	ktest_bench_report(t, "devtmpfs_create_remove", cycles / NODE_ROUNDS, "cycles");
	class_destroy(cls);
}
