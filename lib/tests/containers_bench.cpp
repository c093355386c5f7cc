// Figures for later comparison: red-black tree insertion and removal of 100,000 nodes, and
// a walk over every set bit of a 1 MiB bitmap. The time-stamp counter is the clock; under
// the benchmark machine's instruction-count clock it advances once per virtual nanosecond.
#include <orvex/bitmap.h>
#include <orvex/rbtree.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/test_prng.h"

KBENCH_SUITE(containers_bench, KTEST_BOOT);

namespace
{

struct bnode {
	struct rb_node rb;
	u64 key;
};

constexpr unsigned int NNODES = 100000;
bnode bnodes[NNODES];

constexpr unsigned long MAP_BITS = 8UL << 20; // 1 MiB
unsigned long big_map[MAP_BITS / BITS_PER_LONG];

void insert(struct rb_root *root, bnode *n)
{
	struct rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = n->key < rb_entry(parent, bnode, rb)->key ? &parent->rb_left
								 : &parent->rb_right;
	}
	rb_link_node(&n->rb, parent, link);
	rb_insert_color(&n->rb, root);
}

} // namespace

KTEST(containers_bench, rbtree)
{
	test_prng rng(0xbe4c0001);
	struct rb_root root = RB_ROOT;
	for (auto &n : bnodes)
		n.key = rng.next();

	u64 start = ktest_cycles();
	for (auto &n : bnodes)
		insert(&root, &n);
	u64 mid = ktest_cycles();
	// Erase in an order unrelated to the insertion order.
	for (unsigned int i = 0, j = 0; i < NNODES; i++, j = (j + 7919) % NNODES)
		rb_erase(&bnodes[j].rb, &root);
	u64 end = ktest_cycles();

	KTEST_EXPECT_TRUE(t, RB_EMPTY_ROOT(&root));
	ktest_bench_report(t, "rbtree_insert_100k", (mid - start) / NNODES, "ns/op");
	ktest_bench_report(t, "rbtree_erase_100k", (end - mid) / NNODES, "ns/op");
}

KTEST(containers_bench, find_next_bit)
{
	test_prng rng(0xbe4c0002);
	// Sparse: about one bit in 256.
	for (unsigned long i = 0; i < MAP_BITS / 256; i++)
		__set_bit(rng.below(MAP_BITS), big_map);
	unsigned long size = MAP_BITS, bits = 0, bit;

	u64 start = ktest_cycles();
	for_each_set_bit(bit, big_map, size) bits++;
	u64 sparse = ktest_cycles() - start;

	// Dense: every other bit.
	for (unsigned long i = 0; i < MAP_BITS / BITS_PER_LONG; i++)
		big_map[i] = 0x5555555555555555UL;
	unsigned long dense_bits = 0;
	start = ktest_cycles();
	for_each_set_bit(bit, big_map, size) dense_bits++;
	u64 dense = ktest_cycles() - start;

	KTEST_EXPECT_EQ(t, dense_bits, MAP_BITS / 2);
	KTEST_EXPECT_GT(t, bits, 0UL);
	ktest_bench_report(t, "find_next_bit_1mib_sparse", sparse / 1000, "us");
	ktest_bench_report(t, "find_next_bit_1mib_dense", dense / 1000, "us");
}
