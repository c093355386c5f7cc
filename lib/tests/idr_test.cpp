// Tests of the IDR and the IDA: where IDs are stored, ranges, bases and cyclic allocation,
// misuse warnings, the IDA's value-entry packing and its conversion to a bitmap, random
// allocation and release against a reference, and allocation failures that must change
// nothing and leak no node.
#include <orvex/find.h>
#include <orvex/idr.h>
#include <orvex/panic.h>
#include <orvex/sprintf.h>
#include <testing/ktest/ktest.h>
#include "lib/alloc_fault.h"
#include "lib/tests/log_watch.h"
#include "lib/tests/test_prng.h"
#include "lib/tests/xa_check.h"
#include "lib/xa_node.h"

KTEST_SUITE(idr, KTEST_EARLY);

namespace {

inline void *ptr(unsigned long n) { return (void *)(0xffff888000000000UL + (n << 3)); }

long live_nodes(void)
{
	xa_test_setup();
	rcu_stub_quiescent();
	return atomic_long_read(&radix_tree_node_live);
}

constexpr xa_check_opts ID_TREE = { .allow_empty = false, .id_tree = true, .ida = false };
constexpr xa_check_opts IDA = { .allow_empty = false, .id_tree = false, .ida = true };

} // namespace

KTEST(idr, ids_live_in_leaves_and_bases)
{
	struct idr idr;
	long base = live_nodes();

	// ID 0 goes into a leaf, never the head.
	idr_init(&idr);
	KTEST_EXPECT_EQ(t, idr.idr_rt.xa_flags, IDR_RT_MARKER);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(0), 0, 0, GFP_KERNEL), 0);
	KTEST_ASSERT_TRUE(t, xa_is_node(idr.idr_rt.xa_head));
	KTEST_EXPECT_EQ(t, xa_to_node(idr.idr_rt.xa_head)->shift, 0);
	KTEST_EXPECT_EQ(t, idr_find(&idr, 0), ptr(0));
	KTEST_EXPECT_TRUE(t, xa_check(t, &idr.idr_rt, ID_TREE));
	KTEST_EXPECT_EQ(t, idr_remove(&idr, 0), ptr(0));
	KTEST_EXPECT_TRUE(t, idr_is_empty(&idr));
	idr_destroy(&idr);

	// Base 1: the first ID is 1, kept at tree index 0.
	idr_init_base(&idr, 1);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(1), 1, 0, GFP_KERNEL), 1);
	KTEST_EXPECT_EQ(t, radix_tree_lookup(&idr.idr_rt, 0), ptr(1));
	KTEST_EXPECT_EQ(t, idr_find(&idr, 1), ptr(1));
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(2), 0, 0, GFP_KERNEL), 2);
	int id = 0;
	KTEST_EXPECT_EQ(t, idr_get_next(&idr, &id), ptr(1));
	KTEST_EXPECT_EQ(t, id, 1);
	idr_destroy(&idr);
	// A range that ends below the base.
	idr_init_base(&idr, 10);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(3), 0, 5, GFP_KERNEL), -ENOSPC);
	idr_destroy(&idr);
	KTEST_EXPECT_EQ(t, live_nodes(), base);
}

KTEST(idr, ranges_replace_and_errors)
{
	struct idr idr;
	log_watch log;

	xa_test_setup();
	idr_init(&idr);
	static const struct {
		int start, end, want;
	} rows[] = {
		{ 5, 8, 5 }, { 5, 8, 6 }, { 5, 8, 7 }, { 5, 8, -ENOSPC }, // a full range
		{ 0, 1, 0 },  { 0, 1, -ENOSPC }, { 100, 0, 100 },	 // end 0: up to INT_MAX
		{ INT_MAX, 0, INT_MAX }, { INT_MAX, 0, -ENOSPC },
	};
	for (const auto &r : rows) {
		int got = idr_alloc(&idr, ptr(r.start), r.start, r.end, GFP_KERNEL);
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "[%d, %d): got %d, want %d", r.start, r.end, got,
				   r.want);
	}
	KTEST_EXPECT_TRUE(t, xa_check(t, &idr.idr_rt, ID_TREE));

	// A negative start warns once and is refused.
	log.reset();
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(1), -1, 0, GFP_KERNEL), -EINVAL);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(1), -5, 0, GFP_KERNEL), -EINVAL);
	KTEST_EXPECT_EQ(t, log.count("idr.cpp:"), 1);

	// Replacing needs an allocated ID; NULL is a valid stored pointer.
	KTEST_EXPECT_EQ(t, idr_replace(&idr, ptr(9), 6), ptr(5));
	KTEST_EXPECT_EQ(t, idr_find(&idr, 6), ptr(9));
	KTEST_EXPECT_EQ(t, idr_replace(&idr, ptr(9), 50), ERR_PTR(-ENOENT));
	KTEST_EXPECT_EQ(t, idr_replace(&idr, ptr(9), 1UL << 40), ERR_PTR(-ENOENT));
	KTEST_EXPECT_EQ(t, idr_replace(&idr, nullptr, 6), ptr(9));
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(6), 6, 7, GFP_KERNEL), -ENOSPC); // still allocated
	KTEST_EXPECT_EQ(t, idr_remove(&idr, 6), nullptr);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(6), 6, 7, GFP_KERNEL), 6);
	KTEST_EXPECT_EQ(t, idr_remove(&idr, 50), nullptr); // never allocated
	KTEST_EXPECT_TRUE(t, xa_check(t, &idr.idr_rt, ID_TREE));
	idr_destroy(&idr);
}

KTEST(idr, cyclic_wraps_once)
{
	struct idr idr;

	xa_test_setup();
	idr_init(&idr);
	for (int i = 1; i < 5; i++)
		KTEST_EXPECT_EQ(t, idr_alloc_cyclic(&idr, ptr(i), 1, 5, GFP_KERNEL), i);
	KTEST_EXPECT_EQ(t, idr.idr_next, 5U);
	// The cursor is past every free ID: the search wraps to start.
	idr_remove(&idr, 2);
	KTEST_EXPECT_EQ(t, idr_alloc_cyclic(&idr, ptr(2), 1, 5, GFP_KERNEL), 2);
	KTEST_EXPECT_EQ(t, idr.idr_next, 3U);
	// Nothing free at all.
	KTEST_EXPECT_EQ(t, idr_alloc_cyclic(&idr, ptr(0), 1, 5, GFP_KERNEL), -ENOSPC);
	KTEST_EXPECT_TRUE(t, xa_check(t, &idr.idr_rt, ID_TREE));
	idr_destroy(&idr);
}

namespace {

struct walk_state {
	int ids[16];
	int n;
};

int record_id(int id, void *p, void *data)
{
	auto *w = (walk_state *)data;
	(void)p;
	if (w->n < 16)
		w->ids[w->n++] = id;
	return id == 70 ? 70 : 0;
}

} // namespace

// Random allocations in random ranges and removals against a table of what is allocated.
KTEST(idr, random_against_reference)
{
	constexpr int SPAN = 300;
	static void *ref[SPAN];
	static bool used[SPAN];
	test_prng rng(0x1d12);
	struct idr idr;
	long base = live_nodes();

	idr_init(&idr);
	for (unsigned int step = 0; step < 3000 && !t->failed; step++) {
		int start = (int)rng.below(SPAN);
		if (rng.below(3)) {
			int end = start + 1 + (int)rng.below(SPAN - start);
			int want = -ENOSPC;
			for (int i = start; i < end; i++)
				if (!used[i]) {
					want = i;
					break;
				}
			void *p = rng.below(8) ? ptr(step) : nullptr;
			KTEST_EXPECT_EQ(t, idr_alloc(&idr, p, start, end, GFP_KERNEL), want);
			if (want >= 0) {
				used[want] = true;
				ref[want] = p;
			}
		} else {
			KTEST_EXPECT_EQ(t, idr_remove(&idr, start), used[start] ? ref[start] : nullptr);
			used[start] = false;
			ref[start] = nullptr;
		}
		if (!xa_check(t, &idr.idr_rt, ID_TREE))
			break;
	}
	for (int i = 0; i < SPAN; i++)
		KTEST_EXPECT_EQ(t, idr_find(&idr, i), ref[i]);
	// The walks see the allocated IDs holding pointers, in order.
	int id = 0, want = 0;
	void *p;
	idr_for_each_entry(&idr, p, id) {
		while (want < SPAN && !ref[want])
			want++;
		KTEST_EXPECT_EQ(t, id, want);
		KTEST_EXPECT_EQ(t, p, ref[want]);
		want++;
	}
	idr_destroy(&idr);
	KTEST_EXPECT_TRUE(t, idr_is_empty(&idr));

	// idr_for_each stops at the first non-zero result.
	walk_state w = {};
	static const int walk_ids[] = { 3, 70, 200 };
	for (int i : walk_ids)
		idr_alloc(&idr, ptr(i), i, i + 1, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, idr_for_each(&idr, record_id, &w), 70);
	KTEST_EXPECT_EQ(t, w.n, 2);
	KTEST_EXPECT_EQ(t, w.ids[1], 70);
	idr_destroy(&idr);
	KTEST_EXPECT_EQ(t, live_nodes(), base);
}

KTEST(idr, preload_then_allocate_under_lock)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	struct radix_tree_preload *rtp = per_cpu_ptr(&radix_tree_preloads, cpu);
	struct idr idr;
	DEFINE_SPINLOCK(lock);
	long base = live_nodes();

	radix_tree_cpu_dead(cpu);
	idr_init(&idr);
	idr_preload(GFP_KERNEL);
	KTEST_EXPECT_EQ(t, rtp->nr, IDR_PRELOAD_SIZE);
	spin_lock(&lock);
	lib_fault_arm(LIB_FAULT_XA_NODE, 0);
	int id = idr_alloc(&idr, ptr(1), 1 << 20, 0, GFP_NOWAIT);
	lib_fault_disarm(LIB_FAULT_XA_NODE);
	spin_unlock(&lock);
	idr_preload_end();
	KTEST_EXPECT_EQ(t, id, 1 << 20);
	KTEST_EXPECT_EQ(t, idr_find(&idr, 1 << 20), ptr(1));
	// Without a pool the same allocation fails and changes nothing.
	radix_tree_cpu_dead(cpu);
	lib_fault_arm(LIB_FAULT_XA_NODE, 0);
	KTEST_EXPECT_EQ(t, idr_alloc(&idr, ptr(2), 1 << 28, 0, GFP_NOWAIT), -ENOMEM);
	lib_fault_disarm(LIB_FAULT_XA_NODE);
	KTEST_EXPECT_EQ(t, idr_find(&idr, 1 << 28), nullptr);
	KTEST_EXPECT_EQ(t, idr_find(&idr, 1 << 20), ptr(1));
	idr_destroy(&idr);
	KTEST_EXPECT_EQ(t, live_nodes(), base);
}

// ---------------------------------------------------------------------------------------
// IDA

KTEST(idr, ida_value_entry_then_bitmap)
{
	DEFINE_IDA(ida);
	long base = live_nodes();

	// max 2^32 - 1 counts as INT_MAX; IDs 0 to 62 fit one value entry in the head.
	for (int i = 0; i < 63; i++)
		KTEST_EXPECT_EQ(t, ida_alloc_range(&ida, 0, UINT_MAX, GFP_KERNEL), i);
	KTEST_ASSERT_TRUE(t, xa_is_value(ida.xa.xa_head));
	KTEST_EXPECT_EQ(t, xa_to_value(ida.xa.xa_head), (1UL << 63) - 1);
	// ID 63 turns the chunk into a bitmap holding all 64.
	KTEST_EXPECT_EQ(t, ida_alloc(&ida, GFP_KERNEL), 63);
	void *head = ida.xa.xa_head;
	KTEST_ASSERT_TRUE(t, head && !xa_is_internal(head) && !xa_is_value(head));
	KTEST_EXPECT_EQ(t, ((struct ida_bitmap *)head)->bitmap[0], ~0UL);
	KTEST_EXPECT_EQ(t, live_nodes(), base);

	// A second chunk, beyond the first 1024 IDs, needs a node.
	KTEST_EXPECT_EQ(t, ida_alloc_min(&ida, 1500, GFP_KERNEL), 1500);
	KTEST_EXPECT_EQ(t, ida_alloc_min(&ida, 1000, GFP_KERNEL), 1000);
	KTEST_EXPECT_TRUE(t, xa_check(t, &ida.xa, IDA));
	ida_destroy(&ida);
	KTEST_EXPECT_TRUE(t, ida_is_empty(&ida));
	KTEST_EXPECT_EQ(t, live_nodes(), base);
}

KTEST(idr, ida_misuse_and_full_ranges)
{
	DEFINE_IDA(ida);
	log_watch log;

	xa_test_setup();
	for (int i = 0; i < 3; i++)
		ida_alloc(&ida, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, ida_alloc_range(&ida, 1, 1, GFP_KERNEL), -ENOSPC);
	KTEST_EXPECT_EQ(t, ida_alloc_range(&ida, 0x80000000u, UINT_MAX, GFP_KERNEL), -ENOSPC);
	KTEST_EXPECT_EQ(t, ida_alloc_max(&ida, 2, GFP_KERNEL), -ENOSPC);

	// Freeing twice warns the second time, with the ID, and changes nothing.
	static const unsigned int ids[] = { 1, 100, 5000 };
	for (unsigned int id : ids) {
		char text[64];
		snprintf(text, sizeof(text), "ida_free called for id=%u which is not allocated.", id);
		if (id != 1)
			KTEST_EXPECT_EQ(t, ida_alloc_min(&ida, id, GFP_KERNEL), (int)id);
		log.reset();
		ida_free(&ida, id);
		KTEST_EXPECT_EQ(t, log.count(text), 0);
		ida_free(&ida, id);
		KTEST_EXPECT_EQ(t, log.count(text), 1);
		KTEST_EXPECT_EQ(t, ida_alloc_min(&ida, id, GFP_KERNEL), (int)id);
	}
	KTEST_EXPECT_EQ(t, ida_alloc(&ida, GFP_KERNEL), 3);
	KTEST_EXPECT_TRUE(t, xa_check(t, &ida.xa, IDA));
	ida_destroy(&ida);
}

// Random allocations from random minimums and random frees, against a bitmap.
KTEST(idr, ida_random_against_reference)
{
	constexpr unsigned int SPAN = 3 * IDA_BITMAP_BITS;
	static unsigned long used[SPAN / BITS_PER_LONG];
	test_prng rng(0x1da);
	DEFINE_IDA(ida);
	long base = live_nodes();

	for (unsigned int step = 0; step < 6000 && !t->failed; step++) {
		unsigned int id = (unsigned int)rng.below(SPAN);
		if (rng.below(3)) {
			unsigned int want = (unsigned int)find_next_zero_bit(used, SPAN, id);
			if (want == SPAN)
				continue;
			KTEST_EXPECT_EQ(t, ida_alloc_range(&ida, id, SPAN - 1, GFP_KERNEL), (int)want);
			__set_bit(want, used);
		} else if (test_bit(id, used)) {
			ida_free(&ida, id);
			__clear_bit(id, used);
		}
		if (step % 50 == 0 && !xa_check(t, &ida.xa, IDA))
			break;
	}
	ida_destroy(&ida);
	KTEST_EXPECT_EQ(t, live_nodes(), base);
}

KTEST(idr, ida_allocation_failure)
{
	DEFINE_IDA(ida);
	long base = live_nodes();

	KTEST_EXPECT_EQ(t, ida_alloc(&ida, GFP_KERNEL), 0);
	// A second chunk needs the first node: the store fails and nothing is allocated.
	lib_fault_arm(LIB_FAULT_XA_NODE, 0);
	KTEST_EXPECT_EQ(t, ida_alloc_min(&ida, 2000, GFP_KERNEL), -ENOMEM);
	lib_fault_disarm(LIB_FAULT_XA_NODE);
	KTEST_EXPECT_EQ(t, ida_alloc_min(&ida, 2000, GFP_KERNEL), 2000);
	KTEST_EXPECT_EQ(t, ida_alloc(&ida, GFP_KERNEL), 1);
	KTEST_EXPECT_TRUE(t, xa_check(t, &ida.xa, IDA));
	ida_destroy(&ida);
	KTEST_EXPECT_EQ(t, live_nodes(), base);
}
