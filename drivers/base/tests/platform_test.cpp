// The platform bus: device names by id (automatic ids returned at deletion), resources claimed
// at add and given back on failure, binding by override, id table and name, interrupt lookup
// with its messages, one-shot probing, and the uevent's modalias.
#include "drivers/base/base.h"
#include "kernel/tests/console_capture.h"
#include <orvex/errno.h>
#include <orvex/ioport.h>
#include <orvex/irq.h>
#include <orvex/platform_device.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include "testing/ktest/ktest.h"

KTEST_SUITE(platform, KTEST_LATE);

namespace {

console_capture capture;

// A range far above memory that nothing else claims.
constexpr u64 FREE_BASE = 0x7f00000000ULL;

struct resource mem_res(u64 start, u64 size)
{
	struct resource r = {};
	r.start = start;
	r.end = start + size - 1;
	r.flags = IORESOURCE_MEM;
	return r;
}

struct resource irq_res(u64 irq, const char *name = nullptr)
{
	struct resource r = {};
	r.start = r.end = irq;
	r.flags = IORESOURCE_IRQ;
	r.name = name;
	return r;
}

struct counting_driver {
	struct platform_driver pdrv;
	int probes;
};

int counting_probe(struct platform_device *pdev)
{
	auto *d = container_of(to_platform_driver(pdev->dev.driver), struct counting_driver, pdrv);
	d->probes++;
	return 0;
}

void counting_init(struct counting_driver *d, const char *name, const struct platform_device_id *ids = nullptr)
{
	memset(d, 0, sizeof(*d));
	d->pdrv.driver.name = name;
	d->pdrv.probe = counting_probe;
	d->pdrv.id_table = ids;
}

} // namespace

// The name is the test's own: a real driver's name would collide with its device or bind it.
KTEST(platform, names_follow_the_id_and_automatic_ids_return)
{
	static const struct {
		int id;
		const char *name;
	} rows[] = {
		{ PLATFORM_DEVID_NONE, "ktplat" },
		{ 3, "ktplat.3" },
		{ PLATFORM_DEVID_AUTO, "ktplat.0.auto" },
		// The automatic id 0 was given back with the device before.
		{ PLATFORM_DEVID_AUTO, "ktplat.0.auto" },
	};
	for (const auto &row : rows) {
		struct platform_device *pdev = platform_device_register_simple("ktplat", row.id, nullptr, 0);
		KTEST_ASSERT_TRUE(t, !IS_ERR(pdev));
		if (strcmp(dev_name(&pdev->dev), row.name))
			ktest_fail(t, __FILE__, __LINE__, "id %d named \"%s\", not \"%s\"", row.id, dev_name(&pdev->dev),
				   row.name);
		KTEST_EXPECT_TRUE(t, pdev->dev.parent == &platform_bus);
		KTEST_EXPECT_EQ(t, *pdev->dev.dma_mask, 0xffffffffULL);
		if (row.id == PLATFORM_DEVID_NONE) {
			auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
			KTEST_ASSERT_TRUE(t, env);
			KTEST_EXPECT_EQ(t, platform_bus_type.uevent(&pdev->dev, env), 0);
			KTEST_EXPECT_EQ(t, env->envp_idx, 1);
			KTEST_EXPECT_STREQ(t, env->envp[0], "MODALIAS=platform:ktplat");
			kfree(env);
		}
		platform_device_unregister(pdev);
	}
}

KTEST(platform, resources_are_claimed_and_given_back_on_failure)
{
	struct resource *busy = request_mem_region(FREE_BASE, 0x100, "platform-busy");
	KTEST_ASSERT_TRUE(t, busy);
	struct resource res[] = { mem_res(FREE_BASE + 0x1000, 0x1000), irq_res(7), mem_res(FREE_BASE + 0x80, 0x100) };

	struct platform_device *pdev = platform_device_alloc("claim", 1);
	KTEST_ASSERT_TRUE(t, pdev);
	KTEST_ASSERT_EQ(t, platform_device_add_resources(pdev, res, 3), 0);
	capture_start(&capture);
	int err = platform_device_add(pdev);
	capture_stop();
	KTEST_EXPECT_EQ(t, err, -EBUSY);
	KTEST_EXPECT_TRUE(t, capture_has(&capture, "failed to claim resource 2: [mem 0x7f00000080-0x7f0000017f"));
	// Nothing stays inserted: the first range is free again.
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_FALSE(t, pdev->resource[i].parent);
	struct resource *again = request_mem_region(FREE_BASE + 0x1000, 0x1000, "platform-again");
	KTEST_EXPECT_TRUE(t, again);
	if (again)
		release_mem_region(FREE_BASE + 0x1000, 0x1000);
	platform_device_put(pdev);

	// Without the overlap the memory range enters the tree and the interrupt none.
	pdev = platform_device_register_simple("claim", 2, res, 2);
	KTEST_ASSERT_TRUE(t, !IS_ERR(pdev));
	KTEST_EXPECT_TRUE(t, pdev->resource[0].parent == &iomem_resource);
	KTEST_EXPECT_STREQ(t, pdev->resource[0].name, "claim.2");
	KTEST_EXPECT_FALSE(t, pdev->resource[1].parent);
	KTEST_EXPECT_TRUE(t, platform_get_resource(pdev, IORESOURCE_MEM, 0) == &pdev->resource[0]);
	KTEST_EXPECT_FALSE(t, platform_get_resource(pdev, IORESOURCE_MEM, 1));
	KTEST_EXPECT_TRUE(t, platform_get_mem_or_io(pdev, 0) == &pdev->resource[0]);
	platform_device_unregister(pdev);
	KTEST_EXPECT_FALSE(t, request_mem_region(FREE_BASE + 0x80, 0x100, "still-busy"));
	release_mem_region(FREE_BASE, 0x100);
}

KTEST(platform, override_id_table_and_name_decide_the_driver)
{
	static const struct platform_device_id ids_ab[] = { { "pa", 1 }, { "pb", 2 }, {} };
	static const struct platform_device_id ids_ovr[] = { { "ovr-dev", 0 }, {} };
	struct counting_driver foo, lister, by_table;
	counting_init(&foo, "foo");
	counting_init(&lister, "lister", ids_ovr);
	counting_init(&by_table, "by-table", ids_ab);
	KTEST_ASSERT_EQ(t, platform_driver_register(&lister.pdrv), 0);
	KTEST_ASSERT_EQ(t, platform_driver_register(&by_table.pdrv), 0);

	// The override names foo: the id table that lists the device does not count.
	struct platform_device *ovr = platform_device_alloc("ovr-dev", PLATFORM_DEVID_NONE);
	KTEST_ASSERT_TRUE(t, ovr);
	ovr->driver_override = kstrdup("foo", GFP_KERNEL);
	KTEST_ASSERT_EQ(t, platform_device_add(ovr), 0);
	KTEST_EXPECT_FALSE(t, ovr->dev.driver);
	KTEST_ASSERT_EQ(t, platform_driver_register(&foo.pdrv), 0);
	KTEST_EXPECT_TRUE(t, ovr->dev.driver == &foo.pdrv.driver);
	KTEST_EXPECT_EQ(t, lister.probes, 0);

	struct platform_device *pb = platform_device_register_simple("pb", PLATFORM_DEVID_NONE, nullptr, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(pb));
	KTEST_EXPECT_TRUE(t, pb->dev.driver == &by_table.pdrv.driver);
	KTEST_EXPECT_TRUE(t, platform_get_device_id(pb) == &ids_ab[1]);
	// Without a table the names must match.
	struct platform_device *named = platform_device_register_simple("foo", 9, nullptr, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(named));
	KTEST_EXPECT_TRUE(t, named->dev.driver == &foo.pdrv.driver);
	KTEST_EXPECT_EQ(t, foo.probes, 2);

	platform_device_unregister(named);
	platform_device_unregister(pb);
	platform_device_unregister(ovr);
	platform_driver_unregister(&foo.pdrv);
	platform_driver_unregister(&by_table.pdrv);
	platform_driver_unregister(&lister.pdrv);
}

KTEST(platform, interrupt_lookup_and_its_messages)
{
	struct resource two[] = { irq_res(10, "rx"), irq_res(11, "tx") };
	struct platform_device *pdev = platform_device_register_simple("irqs", PLATFORM_DEVID_NONE, two, 2);
	KTEST_ASSERT_TRUE(t, !IS_ERR(pdev));
	KTEST_EXPECT_EQ(t, platform_get_irq(pdev, 1), 11);
	KTEST_EXPECT_EQ(t, platform_irq_count(pdev), 2);
	KTEST_EXPECT_EQ(t, platform_get_irq_byname(pdev, "tx"), 11);
	capture_start(&capture);
	int err = platform_get_irq(pdev, 5);
	int err_name = platform_get_irq_byname(pdev, "nope");
	capture_stop();
	KTEST_EXPECT_EQ(t, err, -ENXIO);
	KTEST_EXPECT_EQ(t, err_name, -ENXIO);
	KTEST_EXPECT_TRUE(t, capture_has(&capture, "error -ENXIO: IRQ index 5 not found"));
	KTEST_EXPECT_TRUE(t, capture_has(&capture, "IRQ nope not found"));
	platform_device_unregister(pdev);

	struct resource zero[] = { irq_res(0) };
	pdev = platform_device_register_simple("irq-zero", PLATFORM_DEVID_NONE, zero, 1);
	KTEST_ASSERT_TRUE(t, !IS_ERR(pdev));
	capture_start(&capture);
	err = platform_get_irq_optional(pdev, 0);
	capture_stop();
	KTEST_EXPECT_EQ(t, err, -EINVAL);
	KTEST_EXPECT_TRUE(t, capture_has(&capture, "0 is an invalid IRQ number"));
	platform_device_unregister(pdev);
}

// Interrupts with spread affinity: the argument rules, too few interrupts, and the vector
// allocator's refusal of a new descriptor, which gives back everything taken.
KTEST(platform, interrupts_with_spread_affinity)
{
	struct resource two[] = { irq_res(10), irq_res(11) };
	struct platform_device *pdev = platform_device_register_simple("irq-spread", PLATFORM_DEVID_NONE, two, 2);
	KTEST_ASSERT_TRUE(t, !IS_ERR(pdev));
	struct irq_affinity affd = {};
	int *irqs = nullptr;

	KTEST_EXPECT_EQ(t, devm_platform_get_irqs_affinity(pdev, nullptr, 1, 2, &irqs), -EPERM);
	KTEST_EXPECT_EQ(t, devm_platform_get_irqs_affinity(pdev, &affd, 2, 1, &irqs), -ERANGE);
	KTEST_EXPECT_EQ(t, devm_platform_get_irqs_affinity(pdev, &affd, 3, 4, &irqs), -ENOSPC);
	// Two reserved vectors leave nothing for a minimum of one.
	affd.pre_vectors = 2;
	KTEST_EXPECT_EQ(t, devm_platform_get_irqs_affinity(pdev, &affd, 1, 2, &irqs), -ENOSPC);
	affd.pre_vectors = 0;

	capture_start(&capture);
	int ret = devm_platform_get_irqs_affinity(pdev, &affd, 1, 2, &irqs);
	capture_stop();
	KTEST_EXPECT_EQ(t, ret, -EOPNOTSUPP);
	KTEST_EXPECT_TRUE(t, capture_has(&capture, "failed to update irq10 affinity descriptor (-95)"));
	KTEST_EXPECT_TRUE(t, irqs == nullptr);
	KTEST_EXPECT_TRUE(t, list_empty(&pdev->dev.devres_head));
	platform_device_unregister(pdev);
}

KTEST(platform, one_shot_probe_binds_only_at_registration)
{
	struct counting_driver lone;
	counting_init(&lone, "oneshot-lone");
	KTEST_EXPECT_EQ(t, platform_driver_probe(&lone.pdrv, counting_probe), -ENODEV);
	KTEST_EXPECT_FALSE(t, driver_find("oneshot-lone", &platform_bus_type));
	struct platform_device *late = platform_device_register_simple("oneshot-lone", 0, nullptr, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(late));
	KTEST_EXPECT_FALSE(t, late->dev.driver);
	platform_device_unregister(late);

	// With a device present it binds, stays registered and takes no later device.
	struct counting_driver once;
	counting_init(&once, "oneshot");
	struct platform_device *first = platform_device_register_simple("oneshot", 0, nullptr, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(first));
	KTEST_ASSERT_EQ(t, platform_driver_probe(&once.pdrv, counting_probe), 0);
	KTEST_EXPECT_TRUE(t, first->dev.driver == &once.pdrv.driver);
	struct platform_device *second = platform_device_register_simple("oneshot", 1, nullptr, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(second));
	KTEST_EXPECT_FALSE(t, second->dev.driver);
	KTEST_EXPECT_EQ(t, once.probes, 1);
	platform_device_unregister(second);
	platform_device_unregister(first);
	platform_driver_unregister(&once.pdrv);

	// A driver that prefers asynchronous probing is refused.
	struct counting_driver async;
	counting_init(&async, "oneshot-async");
	async.pdrv.driver.probe_type = PROBE_PREFER_ASYNCHRONOUS;
	KTEST_EXPECT_EQ(t, platform_driver_probe(&async.pdrv, counting_probe), -EINVAL);
}
