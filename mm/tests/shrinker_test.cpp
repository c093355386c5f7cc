// Shrinkers and list LRUs: the scan arithmetic with its deferred work, registration and the
// walk over registered shrinkers, and the lists, counts and isolating walks of a list LRU.
#include <testing/ktest/ktest.h>
#include <orvex/list_lru.h>
#include <orvex/shrinker.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>

#include "kernel/tests/console_capture.h"
#include "mm/internal.h"

KTEST_SUITE(shrinker, KTEST_LATE);

namespace {

// A cache of a fixed size whose scans record their sizes; a scan frees what it was asked to
// scan, or answers the stop marker.
struct fake_cache {
	unsigned long count;
	bool stop;
	unsigned int calls;
	unsigned long scans[8];
};

unsigned long fake_count(struct shrinker *s, struct shrink_control *)
{
	return static_cast<fake_cache *>(s->private_data)->count;
}

unsigned long fake_scan(struct shrinker *s, struct shrink_control *sc)
{
	auto *c = static_cast<fake_cache *>(s->private_data);
	if (c->calls < 8)
		c->scans[c->calls] = sc->nr_to_scan;
	c->calls++;
	return c->stop ? SHRINK_STOP : sc->nr_to_scan;
}

struct shrinker *make_shrinker(fake_cache *c, unsigned int flags = 0)
{
	struct shrinker *s = shrinker_alloc(flags, "ktest-%d", 1);
	if (!s)
		return nullptr;
	s->count_objects = fake_count;
	s->scan_objects = fake_scan;
	s->private_data = c;
	return s;
}

} // namespace

// The scan size follows the cache's size, the priority and the seek cost; what is not done
// is deferred, capped at twice the cache's size.
KTEST(shrinker, scan_arithmetic)
{
	static const struct {
		unsigned long freeable;
		int seeks;
		long batch;
		int priority;
		long deferred_before;
		bool stop;
		unsigned int calls;
		unsigned long freed;
		long deferred_after;
	} cases[] = {
		// Large cache, mild priority: (1000 >> 12) * 4 / 2 = 0, nothing scanned.
		{ 1000, 2, 0, 12, 0, false, 0, 0, 0 },
		// 200 wanted, one batch of 128, 72 left below both thresholds and deferred.
		{ 100, 2, 0, 0, 0, false, 1, 128, 72 },
		// Free-to-recreate objects: half the cache is wanted.
		{ 300, 0, 0, 0, 0, false, 1, 128, 22 },
		// Deferred work is added shifted by the priority: 400 >> 2 + (1000 >> 2) * 4 / 2.
		{ 1000, 2, 100, 2, 400, false, 6, 600, 300 },
		// A stop at once keeps nr + delta, capped at twice the cache.
		{ 100, 2, 0, 0, 0, true, 1, 0, 200 },
		{ 100, 2, 0, 0, 200, true, 1, 0, 200 },
		// An empty cache is not scanned and its deferred work stays as it is.
		{ 0, 2, 0, 0, 30, false, 0, 0, 30 },
	};
	for (const auto &c : cases) {
		fake_cache cache = { c.freeable, c.stop, 0, {} };
		struct shrinker *s = make_shrinker(&cache);
		KTEST_ASSERT_TRUE(t, s != nullptr);
		s->seeks = c.seeks;
		s->batch = c.batch;
		s->nr_deferred[0] = c.deferred_before;
		struct shrink_control sc = { GFP_KERNEL, 0, 0, 0, nullptr };
		KTEST_EXPECT_EQ(t, do_shrink_slab(&sc, s, c.priority), c.freed);
		KTEST_EXPECT_EQ(t, cache.calls, c.calls);
		KTEST_EXPECT_EQ(t, s->nr_deferred[0], c.deferred_after);
		shrinker_free(s);
	}
	rcu_stub_quiescent();
}

// Work deferred by one call is taken up by the next, and the deferred count never grows
// past twice the cache.
KTEST(shrinker, deferred_work_carried_over)
{
	fake_cache cache = { 100, false, 0, {} };
	struct shrinker *s = make_shrinker(&cache);
	KTEST_ASSERT_TRUE(t, s != nullptr);
	struct shrink_control sc = { GFP_KERNEL, 0, 0, 0, nullptr };

	// Each call wants min(deferred + 200, 200), scans one batch of 128 and defers the rest.
	static const long deferred[] = { 72, 144, 200, 200 };
	for (long d : deferred) {
		KTEST_EXPECT_EQ(t, do_shrink_slab(&sc, s, 0), 128u);
		KTEST_EXPECT_EQ(t, s->nr_deferred[0], d);
	}
	KTEST_EXPECT_EQ(t, cache.calls, 4u);

	// A NUMA-aware shrinker keeps its deferred work in the slot of the call's node.
	fake_cache numa = { 100, true, 0, {} };
	struct shrinker *n = make_shrinker(&numa, SHRINKER_NUMA_AWARE);
	KTEST_ASSERT_TRUE(t, n != nullptr);
	KTEST_EXPECT_EQ(t, do_shrink_slab(&sc, n, 0), 0u);
	KTEST_EXPECT_EQ(t, n->nr_deferred[0], 200);
	shrinker_free(n);
	shrinker_free(s);
	rcu_stub_quiescent();
}

// Registration publishes a shrinker to the walk; one not made by shrinker_alloc is refused
// with a warning and never called; a shrinker being freed is skipped.
KTEST(shrinker, register_walk_and_free)
{
	fake_cache a = { 1UL << 20, false, 0, {} };
	fake_cache b = { 1UL << 20, false, 0, {} };
	fake_cache stray_cache = { 1UL << 20, false, 0, {} };
	struct shrinker *sa = make_shrinker(&a), *sb = make_shrinker(&b);
	KTEST_ASSERT_TRUE(t, sa && sb);

	// sa is not registered yet: the walk does not see it.
	shrinker_register(sb);
	shrink_slab(GFP_KERNEL, 0, nullptr, 12);
	KTEST_EXPECT_EQ(t, a.calls, 0u);
	// (1 << 20 >> 12) * 4 / 2 = 512: four batches of 128.
	KTEST_EXPECT_EQ(t, b.calls, 4u);
	KTEST_EXPECT_EQ(t, refcount_read(&sb->refcount), 1u);
	KTEST_EXPECT_TRUE(t, sb->flags & SHRINKER_REGISTERED);

	static struct shrinker stray;
	stray.count_objects = fake_count;
	stray.scan_objects = fake_scan;
	stray.private_data = &stray_cache;
	static console_capture cap;
	capture_start(&cap);
	shrinker_register(&stray);
	capture_stop();
	KTEST_EXPECT_EQ(t, capture_count(&cap, "Must use shrinker_alloc() to dynamically allocate the shrinker"), 1);
	KTEST_EXPECT_EQ(t, stray.flags, 0u);

	shrinker_register(sa);
	// sb is being freed: its initial reference is gone, so the walk takes none.
	refcount_set(&sb->refcount, 0);
	a.calls = b.calls = 0;
	shrink_slab(GFP_KERNEL, 0, nullptr, 12);
	KTEST_EXPECT_EQ(t, a.calls, 4u);
	KTEST_EXPECT_EQ(t, b.calls, 0u);
	KTEST_EXPECT_EQ(t, stray_cache.calls, 0u);
	refcount_set(&sb->refcount, 1);

	shrinker_free(sa);
	shrinker_free(sb);
	shrinker_free(nullptr);
	a.calls = b.calls = 0;
	shrink_slab(GFP_KERNEL, 0, nullptr, 12);
	KTEST_EXPECT_EQ(t, a.calls + b.calls, 0u);
	rcu_stub_quiescent();
}

// Allocation and freeing leave nothing behind.
KTEST(shrinker, alloc_free_leaves_nothing)
{
	rcu_stub_quiescent();
	unsigned long base = global_node_page_state_pages(NR_SLAB_UNRECLAIMABLE_B);
	for (int round = 0; round < 64; round++) {
		fake_cache c = { 10, false, 0, {} };
		struct shrinker *s = make_shrinker(&c, round & 1 ? SHRINKER_MEMCG_AWARE : 0);
		KTEST_ASSERT_TRUE(t, s != nullptr);
		if (round & 2)
			shrinker_register(s);
		shrinker_free(s);
		rcu_stub_quiescent();
	}
	KTEST_EXPECT_LE(t, global_node_page_state_pages(NR_SLAB_UNRECLAIMABLE_B), base + 8192);
}

// ---- List LRUs ----

namespace {

struct item {
	struct list_head lru;
	int id;
	int visits;
};

struct walk_log {
	enum lru_status answer;
	int calls;
	int order[16];
};

enum lru_status log_isolate(struct list_head *entry, struct list_lru_one *list, spinlock_t *,
			    void *arg)
{
	auto *w = static_cast<walk_log *>(arg);
	struct item *it = container_of(entry, struct item, lru);
	if (w->calls < 16)
		w->order[w->calls] = it->id;
	w->calls++;
	if (w->answer == LRU_REMOVED)
		list_lru_isolate(list, entry);
	return w->answer;
}

struct lru_fixture {
	struct list_lru lru;
	struct item items[5];
	bool ok;

	lru_fixture() : lru(), items()
	{
		ok = __list_lru_init(&lru, true, nullptr) == 0;
		for (int i = 0; i < 5; i++) {
			INIT_LIST_HEAD(&items[i].lru);
			items[i].id = i;
			if (ok)
				list_lru_add_obj(&lru, &items[i].lru);
		}
	}
	~lru_fixture() { list_lru_destroy(&lru); }

	// The ids in list order.
	void order(int *out)
	{
		int n = 0;
		struct list_head *p;
		list_for_each(p, &lru.node[0].lru.list)
			out[n++] = container_of(p, struct item, lru)->id;
	}
};

} // namespace

// Adding an item already on a list and deleting one that is not change nothing.
KTEST(shrinker, lru_add_del_counts)
{
	lru_fixture f;
	KTEST_ASSERT_TRUE(t, f.ok);
	// Without memory control groups the list is a plain per-node one.
	KTEST_EXPECT_FALSE(t, f.lru.memcg_aware);
	KTEST_EXPECT_EQ(t, list_lru_count(&f.lru), 5u);

	KTEST_EXPECT_FALSE(t, list_lru_add(&f.lru, &f.items[2].lru, 0, nullptr));
	KTEST_EXPECT_EQ(t, list_lru_count_node(&f.lru, 0), 5u);
	KTEST_EXPECT_EQ(t, list_lru_count_one(&f.lru, 0, nullptr), 5u);

	KTEST_EXPECT_TRUE(t, list_lru_del(&f.lru, &f.items[2].lru, 0, nullptr));
	KTEST_EXPECT_FALSE(t, list_lru_del(&f.lru, &f.items[2].lru, 0, nullptr));
	KTEST_EXPECT_FALSE(t, list_lru_del_obj(&f.lru, &f.items[2].lru));
	KTEST_EXPECT_EQ(t, list_lru_count(&f.lru), 4u);
	KTEST_EXPECT_EQ(t, list_lru_count_one(&f.lru, 0, nullptr), 4u);

	// Re-added at the tail: the newest.
	KTEST_EXPECT_TRUE(t, list_lru_add_obj(&f.lru, &f.items[2].lru));
	int ids[5];
	f.order(ids);
	const int want[5] = { 0, 1, 3, 4, 2 };
	for (int i = 0; i < 5; i++)
		KTEST_EXPECT_EQ(t, ids[i], want[i]);

	// Destroying twice is harmless, and a destroyed list counts nothing and refuses items.
	list_lru_destroy(&f.lru);
	list_lru_destroy(&f.lru);
	KTEST_EXPECT_EQ(t, list_lru_count(&f.lru), 0u);
	struct item extra;
	INIT_LIST_HEAD(&extra.lru);
	KTEST_EXPECT_FALSE(t, list_lru_add_obj(&f.lru, &extra.lru));
}

// The walk answers of the callback protocol: what each does to the budget, the order and the
// counts.
KTEST(shrinker, lru_walk_protocol)
{
	static const struct {
		enum lru_status answer;
		unsigned long budget;
		int calls;
		unsigned long isolated;
		unsigned long left;
		int first_ids[5];
	} cases[] = {
		// A callback that always retries is called exactly the budget's number of times,
		// each time on the head.
		{ LRU_RETRY, 10, 10, 0, 5, { 0, 0, 0, 0, 0 } },
		// Removal walks oldest first, within the budget.
		{ LRU_REMOVED, 3, 3, 3, 2, { 0, 1, 2, -1, -1 } },
		// Skips pass over each item once.
		{ LRU_SKIP, 10, 5, 0, 5, { 0, 1, 2, 3, 4 } },
		// Rotation keeps cycling through the list until the budget is spent.
		{ LRU_ROTATE, 7, 7, 0, 5, { 0, 1, 2, 3, 4 } },
		// A stop ends the walk at the first item.
		{ LRU_STOP, 10, 1, 0, 5, { 0, -1, -1, -1, -1 } },
	};
	for (const auto &c : cases) {
		lru_fixture f;
		KTEST_ASSERT_TRUE(t, f.ok);
		walk_log w = { c.answer, 0, {} };
		unsigned long budget = c.budget;
		unsigned long isolated = list_lru_walk_one(&f.lru, 0, nullptr, log_isolate, &w, &budget);
		KTEST_EXPECT_EQ(t, w.calls, c.calls);
		KTEST_EXPECT_EQ(t, isolated, c.isolated);
		KTEST_EXPECT_EQ(t, list_lru_count(&f.lru), c.left);
		KTEST_EXPECT_EQ(t, budget, c.budget - (unsigned long)c.calls);
		for (int i = 0; i < 5 && i < c.calls; i++)
			if (c.first_ids[i] >= 0)
				KTEST_EXPECT_EQ(t, w.order[i], c.first_ids[i]);
	}
}

// Rotating every item with a budget of exactly the list's length leaves the order as it
// was; the irq and node forms walk the same list.
KTEST(shrinker, lru_rotate_keeps_order)
{
	lru_fixture f;
	KTEST_ASSERT_TRUE(t, f.ok);
	walk_log w = { LRU_ROTATE, 0, {} };
	unsigned long budget = 5;
	KTEST_EXPECT_EQ(t, list_lru_walk_one_irq(&f.lru, 0, nullptr, log_isolate, &w, &budget), 0u);
	int ids[5];
	f.order(ids);
	for (int i = 0; i < 5; i++) {
		KTEST_EXPECT_EQ(t, ids[i], i);
		KTEST_EXPECT_EQ(t, w.order[i], i);
	}

	// Two rotations, then the walk removes the rest from the head on.
	budget = 2;
	w = { LRU_ROTATE, 0, {} };
	list_lru_walk_node(&f.lru, 0, log_isolate, &w, &budget);
	f.order(ids);
	const int want[5] = { 2, 3, 4, 0, 1 };
	for (int i = 0; i < 5; i++)
		KTEST_EXPECT_EQ(t, ids[i], want[i]);
	w = { LRU_REMOVED, 0, {} };
	budget = 100;
	KTEST_EXPECT_EQ(t, list_lru_walk_node(&f.lru, 0, log_isolate, &w, &budget), 5u);
	KTEST_EXPECT_EQ(t, list_lru_count(&f.lru), 0u);
	KTEST_EXPECT_EQ(t, w.order[0], 2);
	KTEST_EXPECT_TRUE(t, list_empty(&f.items[0].lru));
}
