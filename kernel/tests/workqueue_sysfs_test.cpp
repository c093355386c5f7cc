// Workqueues on the "workqueue" bus: the root's unbound masks, a registered queue's limit
// and, for unbound queues, the attribute files, each read back through sysfs and held
// against the queue's own state.
#include "drivers/base/tests/test_bus.h"
#include "kernel/tests/wq_fixture.h"
#include "lib/tests/log_watch.h"
#include <orvex/errno.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

KTEST_SUITE(wq_sysfs, KTEST_LATE);

using namespace wq_test;
using dc_test::sysfs_view;

namespace {

constexpr const char ROOT[] = "devices/virtual/workqueue";
constexpr size_t TEXT = 256;

struct paths {
	char buf[128];
	const char *of(const char *wq, const char *file)
	{
		snprintf(buf, sizeof(buf), "%s/%s/%s", ROOT, wq, file);
		return buf;
	}
	const char *root(const char *file)
	{
		snprintf(buf, sizeof(buf), "%s/%s", ROOT, file);
		return buf;
	}
};

// The mask as the files print it, with the newline.
void mask_text(char *buf, const struct cpumask *mask)
{
	snprintf(buf, TEXT, "%*pb\n", cpumask_pr_args(mask));
}

} // namespace

KTEST(wq_sysfs, bus_root_holds_the_unbound_masks)
{
	sysfs_view v;
	KTEST_ASSERT_TRUE(t, v.ok());
	paths p;
	char got[TEXT], want[TEXT];

	KTEST_EXPECT_TRUE(t, v.is_dir("bus/workqueue"));
	KTEST_EXPECT_TRUE(t, v.is_file(p.root("cpumask")));
	KTEST_EXPECT_GT(t, v.read(p.root("cpumask"), got, sizeof(got)), 0);
	mask_text(want, wq_unbound_cpumask);
	KTEST_EXPECT_STREQ(t, got, want);
	// Nothing is isolated: the request is the whole unbound mask and no processor is kept out.
	KTEST_EXPECT_GT(t, v.read(p.root("cpumask_requested"), got, sizeof(got)), 0);
	KTEST_EXPECT_STREQ(t, got, want);
	KTEST_EXPECT_GT(t, v.read(p.root("cpumask_isolated"), got, sizeof(got)), 0);
	KTEST_EXPECT_STREQ(t, got, "0\n");

	// The same mask written back is accepted; an empty one is refused and changes nothing.
	KTEST_EXPECT_EQ(t, v.write(p.root("cpumask"), want), (ssize_t)strlen(want));
	KTEST_EXPECT_EQ(t, v.write(p.root("cpumask"), "0\n"), -EINVAL);
	KTEST_EXPECT_GT(t, v.read(p.root("cpumask"), got, sizeof(got)), 0);
	KTEST_EXPECT_STREQ(t, got, want);
	// Read-only files take no write.
	KTEST_EXPECT_LT(t, v.write(p.root("cpumask_isolated"), "1\n"), 0);
}

KTEST(wq_sysfs, per_cpu_queue_shows_its_limit)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_sysfs_pc", WQ_SYSFS, 7);
	KTEST_ASSERT_TRUE(t, wq != nullptr);
	sysfs_view v;
	KTEST_ASSERT_TRUE(t, v.ok());
	paths p;
	char got[TEXT];
	const char *name = "wq_test_sysfs_pc";

	KTEST_EXPECT_TRUE(t, v.is_dir(p.of(name, "")));
	KTEST_EXPECT_TRUE(t, v.exists("bus/workqueue/devices/wq_test_sysfs_pc"));
	KTEST_EXPECT_GT(t, v.read(p.of(name, "per_cpu"), got, sizeof(got)), 0);
	KTEST_EXPECT_STREQ(t, got, "1\n");
	KTEST_EXPECT_GT(t, v.read(p.of(name, "max_active"), got, sizeof(got)), 0);
	KTEST_EXPECT_STREQ(t, got, "7\n");
	// The attribute files belong to unbound queues only.
	KTEST_EXPECT_FALSE(t, v.exists(p.of(name, "nice")));
	KTEST_EXPECT_FALSE(t, v.exists(p.of(name, "affinity_scope")));

	struct {
		const char *text;
		ssize_t ret;
		const char *after;
	} rows[] = {
		{ "0\n", -EINVAL, "7\n" },
		{ "-3\n", -EINVAL, "7\n" },
		{ "many\n", -EINVAL, "7\n" },
		{ "3\n", 2, "3\n" },
		{ "1000\n", 5, "512\n" }, // clamped, with the limit's warning
	};
	for (auto &r : rows) {
		KTEST_EXPECT_EQ(t, v.write(p.of(name, "max_active"), r.text), r.ret);
		KTEST_EXPECT_GT(t, v.read(p.of(name, "max_active"), got, sizeof(got)), 0);
		KTEST_EXPECT_STREQ(t, got, r.after);
	}
	KTEST_EXPECT_EQ(t, wq->saved_max_active, 512);

	destroy_workqueue(wq);
	KTEST_EXPECT_FALSE(t, v.exists(p.of(name, "")));
	KTEST_EXPECT_FALSE(t, v.exists("bus/workqueue/devices/wq_test_sysfs_pc"));
}

KTEST(wq_sysfs, unbound_queue_attribute_files)
{
	struct workqueue_struct *wq = alloc_workqueue("wq_test_sysfs_ub", WQ_SYSFS | WQ_UNBOUND, 0);
	KTEST_ASSERT_TRUE(t, wq != nullptr);
	sysfs_view v;
	KTEST_ASSERT_TRUE(t, v.ok());
	paths p;
	char got[TEXT], want[TEXT];
	const char *name = "wq_test_sysfs_ub";

	KTEST_EXPECT_GT(t, v.read(p.of(name, "per_cpu"), got, sizeof(got)), 0);
	KTEST_EXPECT_STREQ(t, got, "0\n");
	KTEST_EXPECT_GT(t, v.read(p.of(name, "cpumask"), got, sizeof(got)), 0);
	mask_text(want, wq->unbound_attrs->cpumask);
	KTEST_EXPECT_STREQ(t, got, want);

	struct {
		const char *file, *text;
		ssize_t ret;
		const char *after;
	} rows[] = {
		{ "nice", "19\n", 3, "19\n" },
		{ "nice", "20\n", -EINVAL, "19\n" },
		{ "nice", "-21\n", -EINVAL, "19\n" },
		{ "nice", "-20\n", 4, "-20\n" },
		{ "affinity_scope", "system\n", 7, "system\n" },
		{ "affinity_scope", "bogus\n", -EINVAL, "system\n" },
		{ "affinity_scope", "cpu\n", 4, "cpu\n" },
		{ "affinity_strict", "x\n", -EINVAL, "0\n" },
		{ "affinity_strict", "5\n", 2, "1\n" },
		{ "affinity_strict", "0\n", 2, "0\n" },
	};
	for (auto &r : rows) {
		KTEST_EXPECT_EQ(t, v.write(p.of(name, r.file), r.text), r.ret);
		KTEST_EXPECT_GT(t, v.read(p.of(name, r.file), got, sizeof(got)), 0);
		KTEST_EXPECT_STREQ(t, got, r.after);
	}
	KTEST_EXPECT_EQ(t, wq->unbound_attrs->nice, -20);
	KTEST_EXPECT_EQ(t, wq_cpu_pwq(wq, 0)->pool->attrs->nice, -20);
	KTEST_EXPECT_EQ(t, (int)wq->unbound_attrs->affn_scope, (int)WQ_AFFN_CPU);

	// The default scope reads as the word and the scope it stands for.
	KTEST_EXPECT_EQ(t, v.write(p.of(name, "affinity_scope"), "default\n"), 8);
	KTEST_EXPECT_GT(t, v.read(p.of(name, "affinity_scope"), got, sizeof(got)), 0);
	snprintf(want, sizeof(want), "default (%s)\n", wq_affn_dfl == WQ_AFFN_CACHE ? "cache" : "?");
	KTEST_EXPECT_STREQ(t, got, want);

	// A mask of processor 0 alone limits the queue's pools to it.
	KTEST_EXPECT_EQ(t, v.write(p.of(name, "cpumask"), "1\n"), 2);
	KTEST_EXPECT_GT(t, v.read(p.of(name, "cpumask"), got, sizeof(got)), 0);
	mask_text(want, cpumask_of(0));
	KTEST_EXPECT_STREQ(t, got, want);
	KTEST_EXPECT_TRUE(t, cpumask_equal(wq_cpu_pwq(wq, 0)->pool->attrs->cpumask, cpumask_of(0)));

	destroy_workqueue(wq);
}

KTEST(wq_sysfs, ordered_queue_is_refused)
{
	log_watch w;
	struct workqueue_struct *wq = alloc_ordered_workqueue("wq_test_sysfs_ord", WQ_SYSFS);
	KTEST_EXPECT_TRUE(t, wq == nullptr);
	KTEST_EXPECT_GE(t, w.count("WARNING:"), 1);
	sysfs_view v;
	KTEST_ASSERT_TRUE(t, v.ok());
	KTEST_EXPECT_FALSE(t, v.exists("devices/virtual/workqueue/wq_test_sysfs_ord"));
	// Without the flag an ordered queue is made as ever.
	wq = alloc_ordered_workqueue("wq_test_sysfs_ord", 0);
	KTEST_EXPECT_TRUE(t, wq != nullptr);
	if (wq)
		destroy_workqueue(wq);
}
