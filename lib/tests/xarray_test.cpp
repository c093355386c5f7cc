// Tests of the XArray and the radix-tree interface: the tree's layout after stores, erases,
// multi-index and range stores and splits; zero entries; searches at the ends of the index
// space; free-index allocation; random operations against a brute-force reference with a
// consistency check after each write; the preload pool; and allocation failures, which
// must change no entry and leak no node.
#include <orvex/panic.h>
#include <orvex/radix_tree.h>
#include <orvex/xarray.h>
#include <testing/ktest/ktest.h>
#include "lib/alloc_fault.h"
#include "lib/tests/test_prng.h"
#include "lib/tests/xa_check.h"
#include "lib/xa_node.h"

KTEST_SUITE(xarray, KTEST_EARLY);

namespace {

// A pointer entry that is never dereferenced.
inline void *ptr(unsigned long n) { return (void *)(0xffff888000000000UL + (n << 3)); }

// Nodes taken from the cache, once every deferred free has run.
long live_nodes(void)
{
	xa_test_setup();
	rcu_stub_quiescent();
	return atomic_long_read(&radix_tree_node_live);
}

struct xa_node *head_node(const struct xarray *xa)
{
	return xa_is_node(xa->xa_head) ? xa_to_node(xa->xa_head) : nullptr;
}

void *store_order(struct xarray *xa, unsigned long index, unsigned int order, void *entry)
{
	XA_STATE_ORDER(xas, xa, index, order);
	void *old;

	do {
		xa_lock(xa);
		old = xas_store(&xas, entry);
		xa_unlock(xa);
	} while (xas_nomem(&xas, GFP_KERNEL));
	return xas_error(&xas) ? XA_ERROR(xas_error(&xas)) : old;
}

} // namespace

KTEST(xarray, head_leaf_and_two_levels)
{
	struct xarray xa;
	long base = live_nodes();
	unsigned long index = 0;

	xa_init(&xa);
	// Index 0 of an empty array lives in the head.
	KTEST_EXPECT_EQ(t, xa_store(&xa, 0, ptr(0), GFP_KERNEL), nullptr);
	KTEST_EXPECT_EQ(t, xa.xa_head, ptr(0));
	KTEST_EXPECT_EQ(t, live_nodes(), base);
	KTEST_EXPECT_EQ(t, xa_load(&xa, 1), nullptr);
	KTEST_EXPECT_EQ(t, xa_find_after(&xa, &index, ULONG_MAX, XA_PRESENT), nullptr);

	// Index 1 makes one leaf holding both.
	KTEST_EXPECT_EQ(t, xa_store(&xa, 1, ptr(1), GFP_KERNEL), nullptr);
	struct xa_node *leaf = head_node(&xa);
	KTEST_ASSERT_TRUE(t, leaf);
	KTEST_EXPECT_EQ(t, leaf->shift, 0);
	KTEST_EXPECT_EQ(t, leaf->count, 2);
	KTEST_EXPECT_EQ(t, leaf->slots[0], ptr(0));
	KTEST_EXPECT_EQ(t, leaf->slots[1], ptr(1));
	KTEST_EXPECT_EQ(t, live_nodes(), base + 1);
	KTEST_EXPECT_TRUE(t, xa_check(t, &xa));

	// Erasing it shrinks back to the head, and the node goes back to the cache.
	KTEST_EXPECT_EQ(t, xa_erase(&xa, 1), ptr(1));
	KTEST_EXPECT_EQ(t, xa.xa_head, ptr(0));
	KTEST_EXPECT_EQ(t, live_nodes(), base);
	KTEST_EXPECT_EQ(t, xa_erase(&xa, 0), ptr(0));
	KTEST_EXPECT_TRUE(t, xa_empty(&xa));

	// Index 64: a top node of shift 6 above a leaf in its slot 1.
	KTEST_EXPECT_EQ(t, xa_store(&xa, 64, ptr(64), GFP_KERNEL), nullptr);
	struct xa_node *top = head_node(&xa);
	KTEST_ASSERT_TRUE(t, top);
	KTEST_EXPECT_EQ(t, top->shift, 6);
	KTEST_EXPECT_EQ(t, top->count, 1);
	KTEST_ASSERT_TRUE(t, xa_is_node(top->slots[1]));
	leaf = xa_to_node(top->slots[1]);
	KTEST_EXPECT_EQ(t, leaf->shift, 0);
	KTEST_EXPECT_EQ(t, leaf->offset, 1);
	KTEST_EXPECT_EQ(t, leaf->slots[0], ptr(64));
	KTEST_EXPECT_EQ(t, live_nodes(), base + 2);
	KTEST_EXPECT_TRUE(t, xa_check(t, &xa));

	// Erasing it empties the array and leaves the cursor beyond the tree.
	{
		XA_STATE(xas, &xa, 64);
		xa_lock(&xa);
		KTEST_EXPECT_EQ(t, xas_store(&xas, nullptr), ptr(64));
		KTEST_EXPECT_EQ(t, xas.xa_node, XAS_BOUNDS);
		xa_unlock(&xa);
	}
	KTEST_EXPECT_TRUE(t, xa_empty(&xa));
	KTEST_EXPECT_EQ(t, live_nodes(), base);

	// Beyond what a leaf covers: NULL without a walk, cursor in the bounds state.
	xa_store(&xa, 5, ptr(5), GFP_KERNEL);
	{
		XA_STATE(xas, &xa, 64);
		rcu_read_guard rcu;
		KTEST_EXPECT_EQ(t, xas_load(&xas), nullptr);
		KTEST_EXPECT_EQ(t, xas.xa_node, XAS_BOUNDS);
	}
	index = 0;
	KTEST_EXPECT_EQ(t, xa_find(&xa, &index, 4, XA_PRESENT), nullptr);
	KTEST_EXPECT_EQ(t, index, 0UL); // untouched when nothing is found
	xa_destroy(&xa);
	KTEST_EXPECT_TRUE(t, xa_empty(&xa));
	KTEST_EXPECT_EQ(t, live_nodes(), base);
}

KTEST(xarray, multi_index_entry)
{
	struct xarray xa;
	unsigned long index;
	long base = live_nodes();

	xa_init(&xa);
	KTEST_EXPECT_EQ(t, store_order(&xa, 4, 2, ptr(4)), nullptr);
	KTEST_EXPECT_TRUE(t, xa_check(t, &xa));
	for (unsigned long i = 0; i < 10; i++) {
		bool inside = i >= 4 && i <= 7;
		KTEST_EXPECT_EQ(t, xa_load(&xa, i), inside ? ptr(4) : nullptr);
		KTEST_EXPECT_EQ(t, xa_get_order(&xa, i), inside ? 2 : 0);
	}

	// Found from inside, with the index left where the search started.
	index = 5;
	KTEST_EXPECT_EQ(t, xa_find(&xa, &index, ULONG_MAX, XA_PRESENT), ptr(4));
	KTEST_EXPECT_EQ(t, index, 5UL);
	// Reported once: nothing after its first index.
	index = 4;
	KTEST_EXPECT_EQ(t, xa_find_after(&xa, &index, ULONG_MAX, XA_PRESENT), nullptr);

	// A mark set through any index lives on the canonical slot only.
	xa_set_mark(&xa, 6, XA_MARK_1);
	KTEST_EXPECT_TRUE(t, xa_get_mark(&xa, 4, XA_MARK_1));
	KTEST_EXPECT_TRUE(t, xa_get_mark(&xa, 7, XA_MARK_1));
	KTEST_EXPECT_TRUE(t, xa_check(t, &xa));
	index = 0;
	KTEST_EXPECT_EQ(t, xa_find(&xa, &index, ULONG_MAX, XA_MARK_1), ptr(4));
	KTEST_EXPECT_EQ(t, index, 4UL);

	// Erasing any of its indices erases all of them.
	KTEST_EXPECT_EQ(t, xa_erase(&xa, 5), ptr(4));
	for (unsigned long i = 4; i <= 7; i++)
		KTEST_EXPECT_EQ(t, xa_load(&xa, i), nullptr);
	KTEST_EXPECT_TRUE(t, xa_empty(&xa));
	KTEST_EXPECT_FALSE(t, xa_marked(&xa, XA_MARK_1));
	KTEST_EXPECT_EQ(t, live_nodes(), base);
}

KTEST(xarray, zero_entries_read_as_null)
{
	xa_test_setup();
	struct xarray xa;
	void *dst[4] = { ptr(99), ptr(99), ptr(99), ptr(99) };
	unsigned long index = 2;

	xa_init(&xa);
	xa_store(&xa, 1, ptr(1), GFP_KERNEL);
	KTEST_EXPECT_EQ(t, store_order(&xa, 8, 2, XA_ZERO_ENTRY), nullptr);
	KTEST_EXPECT_TRUE(t, xa_check(t, &xa));

	KTEST_EXPECT_EQ(t, xa_load(&xa, 9), nullptr);
	KTEST_EXPECT_EQ(t, xa_find(&xa, &index, ULONG_MAX, XA_PRESENT), nullptr);
	KTEST_EXPECT_EQ(t, index, 2UL);
	KTEST_EXPECT_EQ(t, xa_extract(&xa, dst, 2, ULONG_MAX, 4, XA_PRESENT), 0U);
	KTEST_EXPECT_EQ(t, dst[0], ptr(99));
	// The slot is occupied for the order query and the advanced load.
	KTEST_EXPECT_EQ(t, xa_get_order(&xa, 9), 2);
	{
		XA_STATE(xas, &xa, 10);
		rcu_read_guard rcu;
		KTEST_EXPECT_EQ(t, xas_load(&xas), XA_ZERO_ENTRY);
	}
	// Extraction stops at n, and n = 0 writes nothing.
	KTEST_EXPECT_EQ(t, xa_extract(&xa, dst, 0, ULONG_MAX, 4, XA_PRESENT), 1U);
	KTEST_EXPECT_EQ(t, dst[0], ptr(1));
	dst[0] = ptr(99);
	KTEST_EXPECT_EQ(t, xa_extract(&xa, dst, 0, ULONG_MAX, 0, XA_PRESENT), 0U);
	KTEST_EXPECT_EQ(t, dst[0], ptr(99));
	xa_destroy(&xa);
}

KTEST(xarray, largest_index)
{
	struct xarray xa;
	unsigned long index = ULONG_MAX;
	long base = live_nodes();

	xa_init(&xa);
	xa_store(&xa, ULONG_MAX, ptr(7), GFP_KERNEL);
	KTEST_EXPECT_TRUE(t, xa_check(t, &xa));
	KTEST_EXPECT_EQ(t, xa_find_after(&xa, &index, ULONG_MAX, XA_PRESENT), nullptr);
	index = 0;
	KTEST_EXPECT_EQ(t, xa_find(&xa, &index, ULONG_MAX, XA_PRESENT), ptr(7));
	KTEST_EXPECT_EQ(t, index, ULONG_MAX);

	// Pausing on the last index wraps to 0: the cursor is beyond the tree.
	{
		XA_STATE(xas, &xa, ULONG_MAX);
		rcu_read_guard rcu;
		KTEST_EXPECT_EQ(t, xas_load(&xas), ptr(7));
		xas_pause(&xas);
		KTEST_EXPECT_EQ(t, xas.xa_node, XAS_BOUNDS);
		KTEST_EXPECT_EQ(t, xas.xa_index, 0UL);
	}
	KTEST_EXPECT_EQ(t, xa_erase(&xa, ULONG_MAX), ptr(7));
	KTEST_EXPECT_TRUE(t, xa_empty(&xa));
	KTEST_EXPECT_EQ(t, live_nodes(), base);
}

KTEST(xarray, store_range_layout)
{
	struct xarray xa;
	long base = live_nodes();

	xa_init(&xa);
	KTEST_EXPECT_EQ(t, xa_store_range(&xa, 1, 130, ptr(1), GFP_KERNEL), nullptr);
	KTEST_EXPECT_TRUE(t, xa_check(t, &xa));

	struct xa_node *top = head_node(&xa);
	KTEST_ASSERT_TRUE(t, top);
	KTEST_EXPECT_EQ(t, top->shift, 6);
	// 1 to 63: one entry and its siblings in the first leaf.
	KTEST_ASSERT_TRUE(t, xa_is_node(top->slots[0]));
	struct xa_node *first = xa_to_node(top->slots[0]);
	KTEST_EXPECT_EQ(t, first->slots[0], nullptr);
	KTEST_EXPECT_EQ(t, first->slots[1], ptr(1));
	bool siblings = true;
	for (unsigned int i = 2; i < XA_CHUNK_SIZE; i++)
		siblings &= first->slots[i] == xa_mk_sibling(1);
	KTEST_EXPECT_TRUE(t, siblings);
	KTEST_EXPECT_EQ(t, first->count, 63);
	// 64 to 127: a single slot of the level above.
	KTEST_EXPECT_EQ(t, top->slots[1], ptr(1));
	KTEST_EXPECT_EQ(t, xa_get_order(&xa, 100), 6);
	// 128 to 130: the third pass.
	KTEST_ASSERT_TRUE(t, xa_is_node(top->slots[2]));
	struct xa_node *third = xa_to_node(top->slots[2]);
	KTEST_EXPECT_EQ(t, third->slots[0], ptr(1));
	KTEST_EXPECT_EQ(t, third->slots[1], xa_mk_sibling(0));
	KTEST_EXPECT_EQ(t, third->slots[2], xa_mk_sibling(0));
	KTEST_EXPECT_EQ(t, third->slots[3], nullptr);

	static const unsigned long probes[] = { 0, 1, 2, 63, 64, 127, 128, 130, 131, 4096 };
	for (unsigned long i : probes) {
		void *want = i >= 1 && i <= 130 ? ptr(1) : nullptr;
		if (xa_load(&xa, i) != want)
			ktest_fail(t, __FILE__, __LINE__, "index %lu: wrong entry", i);
	}

	// NULL erases the range; bad requests change nothing.
	KTEST_EXPECT_EQ(t, xa_store_range(&xa, 1, 130, nullptr, GFP_KERNEL), nullptr);
	KTEST_EXPECT_TRUE(t, xa_empty(&xa));
	KTEST_EXPECT_EQ(t, xa_err(xa_store_range(&xa, 5, 4, ptr(5), GFP_KERNEL)), -EINVAL);
	KTEST_EXPECT_EQ(t, xa_err(xa_store_range(&xa, 1, 2, xa_mk_sibling(3), GFP_KERNEL)), -EINVAL);
	KTEST_EXPECT_TRUE(t, xa_empty(&xa));
	KTEST_EXPECT_EQ(t, live_nodes(), base);
}

KTEST(xarray, split_copies_marks)
{
	struct xarray xa;
	long base = live_nodes();

	xa_init(&xa);
	xa_store(&xa, 0, ptr(0), GFP_KERNEL);
	KTEST_EXPECT_EQ(t, store_order(&xa, 64, 6, ptr(64)), nullptr);
	xa_set_mark(&xa, 64, XA_MARK_1);
	KTEST_EXPECT_EQ(t, xa_get_order(&xa, 100), 6);
	KTEST_EXPECT_TRUE(t, xa_check(t, &xa));

	XA_STATE_ORDER(xas, &xa, 64, 0);
	xas_split_alloc(&xas, ptr(64), 6, GFP_KERNEL);
	KTEST_ASSERT_EQ(t, xas_error(&xas), 0);
	xa_lock(&xa);
	xas_split(&xas, ptr(64), 6);
	xa_unlock(&xa);
	xas_destroy(&xas);

	struct xa_node *top = head_node(&xa);
	KTEST_ASSERT_TRUE(t, top && xa_is_node(top->slots[1]));
	struct xa_node *leaf = xa_to_node(top->slots[1]);
	KTEST_EXPECT_EQ(t, leaf->shift, 0);
	KTEST_EXPECT_EQ(t, leaf->count, 64);
	bool all = true;
	for (unsigned int i = 0; i < XA_CHUNK_SIZE; i++)
		all &= leaf->slots[i] == ptr(64);
	KTEST_EXPECT_TRUE(t, all);
	KTEST_EXPECT_EQ(t, leaf->marks[XA_MARK_1][0], ~0UL);
	KTEST_EXPECT_EQ(t, leaf->marks[XA_MARK_0][0], 0UL);
	KTEST_EXPECT_EQ(t, xa_get_order(&xa, 100), 0);
	KTEST_EXPECT_TRUE(t, xa_get_mark(&xa, 127, XA_MARK_1));
	KTEST_EXPECT_TRUE(t, xa_check(t, &xa));

	// Two levels above the target order is more than one split can build.
	XA_STATE(bad, &xa, 0);
	xas_split_alloc(&bad, ptr(1), 12, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, xas_error(&bad), -ENOMEM);

	xa_destroy(&xa);
	KTEST_EXPECT_EQ(t, live_nodes(), base);
}

KTEST(xarray, marks_on_absent_and_last)
{
	xa_test_setup();
	struct xarray xa;

	xa_init(&xa);
	xa_set_mark(&xa, 10, XA_MARK_0);
	KTEST_EXPECT_FALSE(t, xa_marked(&xa, XA_MARK_0));
	static const unsigned long indices[] = { 10, 5000, 300000 };
	for (unsigned long i : indices)
		xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL);
	xa_set_mark(&xa, 7, XA_MARK_2); // absent
	KTEST_EXPECT_FALSE(t, xa_marked(&xa, XA_MARK_2));
	xa_set_mark(&xa, 5000, XA_MARK_2);
	xa_set_mark(&xa, 10, XA_MARK_2);
	KTEST_EXPECT_TRUE(t, xa_check(t, &xa));
	KTEST_EXPECT_TRUE(t, xa_get_mark(&xa, 5000, XA_MARK_2));
	KTEST_EXPECT_FALSE(t, xa_get_mark(&xa, 300000, XA_MARK_2));
	xa_clear_mark(&xa, 5000, XA_MARK_2);
	KTEST_EXPECT_TRUE(t, xa_marked(&xa, XA_MARK_2));
	KTEST_EXPECT_TRUE(t, xa_check(t, &xa));
	xa_clear_mark(&xa, 10, XA_MARK_2);
	KTEST_EXPECT_FALSE(t, xa_marked(&xa, XA_MARK_2));
	KTEST_EXPECT_TRUE(t, xa_check(t, &xa));
	xa_destroy(&xa);
}

KTEST(xarray, free_tracking)
{
	xa_test_setup();
	constexpr u32 UNTOUCHED = 0x5a5a5a5a;
	struct xarray xa;
	u32 id = UNTOUCHED;

	xa_init_flags(&xa, XA_FLAGS_ALLOC);
	xa_lock(&xa);
	KTEST_EXPECT_EQ(t, __xa_alloc(&xa, &id, ptr(1), xa_limit_32b, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, id, 0U);
	// Storing NULL keeps the index allocated; erasing frees it.
	__xa_store(&xa, 0, nullptr, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, xa_load(&xa, 0), nullptr);
	KTEST_EXPECT_EQ(t, __xa_insert(&xa, 0, ptr(2), GFP_KERNEL), -EBUSY);
	KTEST_EXPECT_EQ(t, __xa_alloc(&xa, &id, ptr(3), xa_limit_32b, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, id, 1U);
	KTEST_EXPECT_TRUE(t, xa_check(t, &xa));
	__xa_erase(&xa, 0);
	KTEST_EXPECT_EQ(t, xa_load(&xa, 0), nullptr);
	KTEST_EXPECT_EQ(t, __xa_alloc(&xa, &id, ptr(4), xa_limit_32b, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, id, 0U);

	// A full range: -EBUSY, id untouched.
	KTEST_EXPECT_EQ(t, __xa_insert(&xa, 5, ptr(5), GFP_KERNEL), 0);
	id = UNTOUCHED;
	KTEST_EXPECT_EQ(t, __xa_alloc(&xa, &id, ptr(6), XA_LIMIT(5, 5), GFP_KERNEL), -EBUSY);
	KTEST_EXPECT_EQ(t, id, UNTOUCHED);
	KTEST_EXPECT_EQ(t, __xa_alloc(&xa, &id, ptr(6), XA_LIMIT(5, 6), GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, id, 6U);
	KTEST_EXPECT_TRUE(t, xa_check(t, &xa));
	xa_unlock(&xa);
	// Allocation needs a free-tracking array.
	struct xarray plain;
	xa_init(&plain);
	KTEST_EXPECT_EQ(t, xa_alloc(&plain, &id, ptr(7), xa_limit_32b, GFP_KERNEL), -EINVAL);
	xa_destroy(&xa);

	// Cyclic allocation hands out the highest ID, then reports the wrap once.
	static const struct {
		int ret;
		u32 id, next;
		bool wrapped;
	} rows[] = {
		{ 0, UINT_MAX, 0, true },
		{ 1, 1, 2, false },
		{ 0, 2, 3, false },
	};
	u32 next = UINT_MAX;
	xa_init_flags(&xa, XA_FLAGS_ALLOC);
	for (const auto &r : rows) {
		int ret = xa_alloc_cyclic(&xa, &id, ptr(id), XA_LIMIT(1, UINT_MAX), &next, GFP_KERNEL);
		if (ret != r.ret || id != r.id || next != r.next ||
		    !!(xa.xa_flags & XA_FLAGS_ALLOC_WRAPPED) != r.wrapped)
			ktest_fail(t, __FILE__, __LINE__, "row id %u: ret %d id %u next %u", r.id, ret,
				   id, next);
	}
	KTEST_EXPECT_TRUE(t, xa_check(t, &xa));
	xa_destroy(&xa);
}

KTEST(xarray, stepping_conflicts_and_ranges)
{
	struct xarray xa;
	long base = live_nodes();

	xa_init(&xa);
	static const unsigned long indices[] = { 63, 64, 4095, 4096 };
	for (unsigned long i : indices)
		xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL);

	// Single steps cross leaf boundaries in both directions.
	{
		XA_STATE(xas, &xa, 62);
		rcu_read_guard rcu;
		KTEST_EXPECT_EQ(t, xas_load(&xas), nullptr);
		KTEST_EXPECT_EQ(t, xas_next(&xas), xa_mk_value(63));
		KTEST_EXPECT_EQ(t, xas_next(&xas), xa_mk_value(64));
		KTEST_EXPECT_EQ(t, xas.xa_index, 64UL);
		KTEST_EXPECT_EQ(t, xas_prev(&xas), xa_mk_value(63));
		xas_set(&xas, 4096);
		KTEST_EXPECT_EQ(t, xas_load(&xas), xa_mk_value(4096));
		KTEST_EXPECT_EQ(t, xas_prev(&xas), xa_mk_value(4095));
		KTEST_EXPECT_EQ(t, xas_prev(&xas), nullptr);
		KTEST_EXPECT_EQ(t, xas.xa_index, 4094UL);
	}

	// What an order-6 store at 0 would replace, then the empty block above it.
	{
		XA_STATE_ORDER(xas, &xa, 0, 6);
		void *entry;
		unsigned int conflicts = 0;
		xa_lock(&xa);
		xas_for_each_conflict(&xas, entry) {
			KTEST_EXPECT_EQ(t, entry, xa_mk_value(63));
			conflicts++;
		}
		xa_unlock(&xa);
		KTEST_EXPECT_EQ(t, conflicts, 1U);
	}

	// Creating a range makes every leaf of it, empty.
	{
		XA_STATE_ORDER(xas, &xa, 8192, 7);
		xa_lock(&xa);
		xas_create_range(&xas);
		xa_unlock(&xa);
		KTEST_EXPECT_EQ(t, xas_error(&xas), 0);
		static const unsigned long probes[] = { 8192, 8255, 8256, 8319 };
		for (unsigned long i : probes) {
			XA_STATE(p, &xa, i);
			rcu_read_guard rcu;
			KTEST_EXPECT_EQ(t, xas_load(&p), nullptr);
			KTEST_EXPECT_TRUE(t, xas_is_node(&p) && p.xa_node->shift == 0);
		}
		KTEST_EXPECT_TRUE(t, xa_check(t, &xa, { .allow_empty = true, .id_tree = false, .ida = false }));
		// Removing one such leaf the way reclaim does.
		XA_STATE(p, &xa, 8192);
		xa_lock(&xa);
		xas_load(&p);
		xa_delete_node(p.xa_node, nullptr);
		xa_unlock(&xa);
		KTEST_EXPECT_EQ(t, xa_load(&xa, 4096), xa_mk_value(4096));
	}
	xa_destroy(&xa);
	KTEST_EXPECT_EQ(t, live_nodes(), base);
}

// Random stores, erases, marks, compare-exchanges and insertions over a pool of indices
// spread across the index space, against a plain table of what each index holds.
KTEST(xarray, random_against_reference)
{
	constexpr unsigned int POOL = 110;
	static unsigned long pool[POOL];
	static void *ref[POOL];
	static bool marked[POOL][XA_MAX_MARKS];
	unsigned int n = 0;
	test_prng rng(0x0a77a1);
	struct xarray xa;
	long base = live_nodes();

	for (unsigned long i = 0; i < 70; i++)
		pool[n++] = i;
	for (unsigned long i = 4090; i < 4106; i++)
		pool[n++] = i;
	for (unsigned long i = 0; i < 8; i++)
		pool[n++] = (1UL << 18) + i * 61;
	for (unsigned long i = 0; i < 5; i++)
		pool[n++] = (1UL << 40) + i;
	for (unsigned int last = n; n < POOL; n++)
		pool[n] = ULONG_MAX - (POOL - 1 - last) + (n - last);

	xa_init(&xa);
	for (unsigned int step = 0; step < 4000 && !t->failed; step++) {
		unsigned int i = (unsigned int)rng.below(POOL);
		unsigned long index = pool[i];
		xa_mark_t mark = (xa_mark_t)rng.below(XA_MAX_MARKS);
		void *entry = rng.below(2) ? xa_mk_value(rng.below(1000)) : ptr(rng.below(1000));

		switch (rng.below(10)) {
		case 0: case 1: case 2: case 3:
			KTEST_EXPECT_EQ(t, xa_store(&xa, index, entry, GFP_KERNEL), ref[i]);
			ref[i] = entry;
			break;
		case 4: case 5:
			KTEST_EXPECT_EQ(t, xa_erase(&xa, index), ref[i]);
			ref[i] = nullptr;
			for (bool &m : marked[i])
				m = false;
			break;
		case 6:
			xa_set_mark(&xa, index, mark);
			marked[i][mark] = ref[i] != nullptr;
			break;
		case 7:
			xa_clear_mark(&xa, index, mark);
			marked[i][mark] = false;
			break;
		case 8: {
			void *guess = rng.below(2) ? ref[i] : ptr(5000);
			KTEST_EXPECT_EQ(t, xa_cmpxchg(&xa, index, guess, entry, GFP_KERNEL), ref[i]);
			if (guess == ref[i])
				ref[i] = entry;
			break;
		}
		default:
			KTEST_EXPECT_EQ(t, xa_insert(&xa, index, entry, GFP_KERNEL), ref[i] ? -EBUSY : 0);
			if (!ref[i])
				ref[i] = entry;
			break;
		}
		if (!xa_check(t, &xa))
			break;

		if (step % 200)
			continue;
		unsigned long found;
		void *e;
		unsigned int next = 0;
		for (unsigned int j = 0; j < POOL; j++) {
			KTEST_EXPECT_EQ(t, xa_load(&xa, pool[j]), ref[j]);
			for (xa_mark_t m = 0; m <= XA_MARK_MAX; m++)
				KTEST_EXPECT_EQ(t, xa_get_mark(&xa, pool[j], m), marked[j][m]);
		}
		// The walk meets exactly the occupied indices, in order.
		xa_for_each(&xa, found, e) {
			while (next < POOL && !ref[next])
				next++;
			if (next == POOL || found != pool[next] || e != ref[next]) {
				ktest_fail(t, __FILE__, __LINE__, "walk found %#lx at step %u", found, step);
				break;
			}
			next++;
		}
		while (next < POOL && !ref[next])
			next++;
		KTEST_EXPECT_EQ(t, next, POOL);
		for (xa_mark_t m = 0; m <= XA_MARK_MAX; m++) {
			unsigned int count = 0, want = 0;
			xa_for_each_marked(&xa, found, e, m)
				count++;
			for (unsigned int j = 0; j < POOL; j++)
				want += marked[j][m];
			KTEST_EXPECT_EQ(t, count, want);
		}
	}
	xa_destroy(&xa);
	KTEST_EXPECT_EQ(t, live_nodes(), base);
}

KTEST(xarray, allocation_failure_changes_nothing)
{
	struct xarray xa, alloc;
	long base = live_nodes();
	u32 id;

	xa_init(&xa);
	xa_store(&xa, 0, ptr(0), GFP_KERNEL);
	xa_store(&xa, 100, ptr(100), GFP_KERNEL);

	// The first node, then the third of several, fails.
	static const int skips[] = { 0, 2 };
	for (int skip : skips) {
		unsigned long index = skip ? 1UL << 30 : 1UL << 20;
		lib_fault_arm(LIB_FAULT_XA_NODE, skip);
		void *ret = xa_store(&xa, index, ptr(1), GFP_KERNEL);
		lib_fault_disarm(LIB_FAULT_XA_NODE);
		KTEST_EXPECT_EQ(t, xa_err(ret), -ENOMEM);
		KTEST_EXPECT_EQ(t, xa_load(&xa, index), nullptr);
		KTEST_EXPECT_EQ(t, xa_load(&xa, 0), ptr(0));
		KTEST_EXPECT_EQ(t, xa_load(&xa, 100), ptr(100));
		KTEST_EXPECT_TRUE(t, xa_check(t, &xa, { .allow_empty = true, .id_tree = false, .ida = false }));
	}

	xa_init_flags(&alloc, XA_FLAGS_ALLOC);
	for (unsigned int i = 0; i < XA_CHUNK_SIZE; i++)
		KTEST_EXPECT_EQ(t, xa_alloc(&alloc, &id, ptr(i), xa_limit_32b, GFP_KERNEL), 0);
	lib_fault_arm(LIB_FAULT_XA_NODE, 0);
	KTEST_EXPECT_EQ(t, xa_alloc(&alloc, &id, ptr(64), xa_limit_32b, GFP_KERNEL), -ENOMEM);
	lib_fault_disarm(LIB_FAULT_XA_NODE);
	KTEST_EXPECT_EQ(t, xa_load(&alloc, 64), nullptr);
	KTEST_EXPECT_TRUE(t, xa_check(t, &alloc));
	// Once memory is back, the same store works.
	KTEST_EXPECT_EQ(t, xa_alloc(&alloc, &id, ptr(64), xa_limit_32b, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, id, 64U);

	xa_destroy(&xa);
	xa_destroy(&alloc);
	KTEST_EXPECT_EQ(t, live_nodes(), base);
}

// ---------------------------------------------------------------------------------------
// The radix-tree interface

KTEST(xarray, radix_insert_delete_shrink)
{
	struct radix_tree_root root;
	long base = live_nodes();

	INIT_RADIX_TREE(&root, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, radix_tree_insert(&root, 0, ptr(0)), 0);
	KTEST_EXPECT_EQ(t, root.xa_head, ptr(0));
	KTEST_EXPECT_EQ(t, radix_tree_insert(&root, 0, ptr(1)), -EEXIST);
	KTEST_EXPECT_EQ(t, radix_tree_insert(&root, 1, ptr(1)), 0);
	KTEST_EXPECT_EQ(t, radix_tree_insert(&root, 1, ptr(2)), -EEXIST);
	radix_tree_tag_set(&root, 1, 1);
	KTEST_EXPECT_TRUE(t, radix_tree_tagged(&root, 1));
	KTEST_EXPECT_EQ(t, radix_tree_tag_get(&root, 1, 1), 1);
	KTEST_EXPECT_EQ(t, radix_tree_tag_get(&root, 0, 1), 0);
	KTEST_EXPECT_TRUE(t, xa_check(t, &root));
	KTEST_EXPECT_EQ(t, radix_tree_delete(&root, 1), ptr(1));
	KTEST_EXPECT_EQ(t, root.xa_head, ptr(0));
	KTEST_EXPECT_FALSE(t, radix_tree_tagged(&root, 1));
	KTEST_EXPECT_EQ(t, radix_tree_delete(&root, 0), ptr(0));
	KTEST_EXPECT_TRUE(t, radix_tree_empty(&root));

	// Deleting the only entry of a one-node tree clears every root tag.
	radix_tree_insert(&root, 5, ptr(5));
	radix_tree_tag_set(&root, 5, 0);
	radix_tree_tag_set(&root, 5, 2);
	KTEST_EXPECT_EQ(t, radix_tree_tag_clear(&root, 5, 2), ptr(5));
	KTEST_EXPECT_FALSE(t, radix_tree_tagged(&root, 2));
	KTEST_EXPECT_EQ(t, radix_tree_delete_item(&root, 5, ptr(6)), nullptr); // not that item
	KTEST_EXPECT_EQ(t, radix_tree_delete(&root, 5), ptr(5));
	KTEST_EXPECT_TRUE(t, radix_tree_empty(&root));
	KTEST_EXPECT_EQ(t, root.xa_flags & XA_FLAGS_MARK_MASK, 0U);
	KTEST_EXPECT_EQ(t, live_nodes(), base);
}

KTEST(xarray, radix_gang_lookups_and_chunks)
{
	xa_test_setup();
	static const unsigned long indices[] = { 3, 64, 200, 5000, ULONG_MAX };
	struct radix_tree_root root;
	void *results[8];
	void **slots[8];
	struct radix_tree_iter iter;
	void **slot;

	INIT_RADIX_TREE(&root, GFP_KERNEL);
	for (unsigned long i : indices)
		KTEST_EXPECT_EQ(t, radix_tree_insert(&root, i, ptr(i & 0xffff)), 0);
	KTEST_EXPECT_TRUE(t, xa_check(t, &root));

	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup(&root, results, 0, 8), 5U);
	for (unsigned int i = 0; i < 5; i++)
		KTEST_EXPECT_EQ(t, results[i], ptr(indices[i] & 0xffff));
	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup(&root, results, 100, 2), 2U);
	KTEST_EXPECT_EQ(t, results[0], ptr(200));
	KTEST_EXPECT_EQ(t, results[1], ptr(5000));
	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup(&root, results, 0, 0), 0U);

	// No entry has the tag: the root bit is clear and nothing is walked.
	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, results, 0, 8, 1), 0U);
	radix_tree_tag_set(&root, 64, 1);
	radix_tree_tag_set(&root, 5000, 1);
	KTEST_EXPECT_TRUE(t, xa_check(t, &root));
	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup_tag(&root, results, 0, 8, 1), 2U);
	KTEST_EXPECT_EQ(t, results[0], ptr(64));
	KTEST_EXPECT_EQ(t, results[1], ptr(5000));
	KTEST_EXPECT_EQ(t, radix_tree_gang_lookup_tag_slot(&root, slots, 65, 8, 1), 1U);
	KTEST_EXPECT_EQ(t, *slots[0], ptr(5000));

	// The chunk at the largest index ends the walk: the next call wraps and gives NULL.
	radix_tree_iter_init(&iter, ULONG_MAX - 3);
	slot = radix_tree_next_chunk(&root, &iter, 0);
	KTEST_ASSERT_TRUE(t, slot);
	KTEST_EXPECT_EQ(t, iter.index, ULONG_MAX);
	KTEST_EXPECT_EQ(t, iter.next_index, 0UL);
	KTEST_EXPECT_EQ(t, radix_tree_next_chunk(&root, &iter, 0), nullptr);

	// A walk over everything meets each entry once.
	unsigned int seen = 0;
	radix_tree_for_each_slot(slot, &root, &iter, 0) {
		if (seen < 5)
			KTEST_EXPECT_EQ(t, iter.index, indices[seen]);
		if (++seen > 5)
			break;
	}
	KTEST_EXPECT_EQ(t, seen, 5U);
	for (unsigned long i : indices)
		KTEST_EXPECT_EQ(t, radix_tree_delete(&root, i), ptr(i & 0xffff));
	KTEST_EXPECT_TRUE(t, radix_tree_empty(&root));
}

KTEST(xarray, radix_preload_pool)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	struct radix_tree_preload *rtp = per_cpu_ptr(&radix_tree_preloads, cpu);
	struct radix_tree_root root;
	DEFINE_SPINLOCK(lock);
	long base;

	radix_tree_cpu_dead(cpu);
	KTEST_EXPECT_EQ(t, rtp->nr, 0U);
	base = live_nodes();
	// Without blocking flags nothing is filled.
	KTEST_EXPECT_EQ(t, radix_tree_maybe_preload(GFP_NOWAIT), 0);
	KTEST_EXPECT_EQ(t, rtp->nr, 0U);
	KTEST_EXPECT_EQ(t, radix_tree_preload(GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, rtp->nr, RADIX_TREE_PRELOAD_SIZE);

	// Under a spinlock, with the cache failing, the pool supplies the six nodes.
	INIT_RADIX_TREE(&root, GFP_ATOMIC);
	spin_lock(&lock);
	lib_fault_arm(LIB_FAULT_XA_NODE, 0);
	int ret = radix_tree_insert(&root, 1UL << 30, ptr(30));
	lib_fault_disarm(LIB_FAULT_XA_NODE);
	spin_unlock(&lock);
	radix_tree_preload_end();
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, rtp->nr, RADIX_TREE_PRELOAD_SIZE - 6);
	KTEST_EXPECT_EQ(t, radix_tree_lookup(&root, 1UL << 30), ptr(30));
	KTEST_EXPECT_TRUE(t, xa_check(t, &root));

	// The hot-unplug teardown gives the pool back; an empty pool cannot help.
	radix_tree_cpu_dead(cpu);
	KTEST_EXPECT_EQ(t, rtp->nr, 0U);
	KTEST_EXPECT_EQ(t, live_nodes(), base + 6);
	lib_fault_arm(LIB_FAULT_XA_NODE, 0);
	ret = radix_tree_insert(&root, 1UL << 40, ptr(40));
	lib_fault_disarm(LIB_FAULT_XA_NODE);
	KTEST_EXPECT_EQ(t, ret, -ENOMEM);
	KTEST_EXPECT_EQ(t, radix_tree_lookup(&root, 1UL << 40), nullptr);

	KTEST_EXPECT_EQ(t, radix_tree_delete(&root, 1UL << 30), ptr(30));
	KTEST_EXPECT_TRUE(t, radix_tree_empty(&root));
	KTEST_EXPECT_EQ(t, live_nodes(), base);
}

// Random insertions, deletions and tags against a reference table.
KTEST(xarray, radix_random_against_reference)
{
	constexpr unsigned int POOL = 64;
	static unsigned long pool[POOL];
	static void *ref[POOL];
	static bool tagged[POOL][RADIX_TREE_MAX_TAGS];
	test_prng rng(0x7ad1c5);
	struct radix_tree_root root;
	long base = live_nodes();

	for (unsigned int i = 0; i < POOL; i++)
		pool[i] = i < 40 ? i * 3 : (1UL << (i - 16)) + i;
	INIT_RADIX_TREE(&root, GFP_KERNEL);
	for (unsigned int step = 0; step < 3000 && !t->failed; step++) {
		unsigned int i = (unsigned int)rng.below(POOL);
		unsigned int tag = (unsigned int)rng.below(RADIX_TREE_MAX_TAGS);

		switch (rng.below(6)) {
		case 0: case 1: {
			void *item = rng.below(2) ? xa_mk_value(step) : ptr(step);
			KTEST_EXPECT_EQ(t, radix_tree_insert(&root, pool[i], item), ref[i] ? -EEXIST : 0);
			if (!ref[i])
				ref[i] = item;
			break;
		}
		case 2:
			KTEST_EXPECT_EQ(t, radix_tree_delete(&root, pool[i]), ref[i]);
			ref[i] = nullptr;
			for (bool &b : tagged[i])
				b = false;
			break;
		case 3:
			if (ref[i]) {
				radix_tree_tag_set(&root, pool[i], tag);
				tagged[i][tag] = true;
			}
			break;
		case 4:
			radix_tree_tag_clear(&root, pool[i], tag);
			tagged[i][tag] = false;
			break;
		default: {
			void *results[POOL];
			unsigned int want = 0, got;
			for (unsigned int j = i; j < POOL; j++)
				want += tagged[j][tag];
			got = radix_tree_gang_lookup_tag(&root, results, pool[i], POOL, tag);
			KTEST_EXPECT_EQ(t, got, want);
			break;
		}
		}
		if (!xa_check(t, &root))
			break;
		if (step % 100)
			continue;
		for (unsigned int j = 0; j < POOL; j++) {
			KTEST_EXPECT_EQ(t, radix_tree_lookup(&root, pool[j]), ref[j]);
			for (unsigned int g = 0; g < RADIX_TREE_MAX_TAGS; g++)
				KTEST_EXPECT_EQ(t, radix_tree_tag_get(&root, pool[j], g), (int)tagged[j][g]);
		}
	}
	for (unsigned int i = 0; i < POOL; i++)
		radix_tree_delete(&root, pool[i]);
	KTEST_EXPECT_TRUE(t, radix_tree_empty(&root));
	KTEST_EXPECT_EQ(t, live_nodes(), base);
}
