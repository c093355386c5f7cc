// Deferred callbacks: none runs inside the update that queues it; all run, in queue order,
// at the quiescent point; kfree_rcu frees the whole object there.
#include <orvex/rcupdate.h>
#include <orvex/kernel.h>
#include <orvex/panic.h>
#include <orvex/slab.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(rcu_standin, KTEST_EARLY);

namespace {

struct rcu_probe {
	int id;
	struct rcu_head rcu;
};

int rcu_probe_order[4];
int rcu_probe_count;

void rcu_probe_cb(struct rcu_head *head)
{
	rcu_probe_order[rcu_probe_count++] = container_of(head, struct rcu_probe, rcu)->id;
}

struct rcu_freed {
	char pad[40];
	struct rcu_head rcu;
};

} // namespace

KTEST(rcu_standin, callbacks_wait_for_quiescent_point_in_order)
{
	static struct rcu_probe probes[3] = { { 1, {} }, { 2, {} }, { 3, {} } };

	rcu_stub_quiescent();
	rcu_probe_count = 0;
	for (auto &p : probes)
		call_rcu(&p.rcu, rcu_probe_cb);
	KTEST_EXPECT_EQ(t, rcu_probe_count, 0);
	rcu_stub_quiescent();
	KTEST_ASSERT_EQ(t, rcu_probe_count, 3);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, rcu_probe_order[i], i + 1);
	rcu_barrier();
	KTEST_EXPECT_EQ(t, rcu_probe_count, 3);
}

KTEST(rcu_standin, kfree_rcu_frees_object_at_quiescent_point)
{
	struct kmem_cache *s = kmem_cache_create("ktest_rcu_free", sizeof(struct rcu_freed), 0,
						 SLAB_NO_MERGE, nullptr);
	KTEST_ASSERT_TRUE(t, s != nullptr);
	struct rcu_freed *obj = (struct rcu_freed *)kmem_cache_alloc(s, GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, obj != nullptr);
	obj->pad[0] = 7;

	kfree_rcu(obj, rcu);
	// Still allocated until the quiescent point.
	KTEST_EXPECT_EQ(t, obj->pad[0], 7);
	rcu_stub_quiescent();
	unsigned long taint = tainted_mask;
	kmem_cache_destroy(s);
	// A cache with a live object would taint on destruction.
	KTEST_EXPECT_EQ(t, tainted_mask, taint);
}
