// Maple tree figures for later comparison: lookups in trees of 100, 10,000 and 1,000,000
// ranges beside a red-black tree holding the same keys, appends with and without a bulk
// reservation, a store and erase mix, free-range search in a fragmented allocation tree,
// duplication per node, and a bare 256-byte slab allocation and free as the floor of node
// supply. The time-stamp counter is the clock (one tick per virtual nanosecond under the
// benchmark machine's instruction-count clock).
#include <orvex/kernel.h>
#include <orvex/maple_tree.h>
#include <orvex/rbtree.h>
#include <orvex/slab.h>
#include <testing/ktest/ktest.h>
#include "lib/maple_tree_internal.h"
#include "lib/tests/test_prng.h"

KBENCH_SUITE(maple_tree_bench, KTEST_LATE);

namespace
{

void *val(unsigned long n) { return (void *)((n + 1) << 3); }

struct bnode {
	struct rb_node rb;
	unsigned long key;
};

constexpr unsigned int CHUNK = 2048;
constexpr unsigned int MAX_CHUNKS = 1000000 / CHUNK + 1;
bnode *chunks[MAX_CHUNKS];

bnode *rb_node_at(unsigned long i) { return &chunks[i / CHUNK][i % CHUNK]; }

void rb_insert_key(struct rb_root *root, bnode *n)
{
	struct rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = n->key < rb_entry(parent, bnode, rb)->key ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&n->rb, parent, link);
	rb_insert_color(&n->rb, root);
}

bnode *rb_lookup(struct rb_root *root, unsigned long key)
{
	struct rb_node *n = root->rb_node;
	while (n) {
		bnode *b = rb_entry(n, bnode, rb);
		if (key < b->key)
			n = n->rb_left;
		else if (key > b->key)
			n = n->rb_right;
		else
			return b;
	}
	return nullptr;
}

// Ranges [4i, 4i + 2] for i < n, appended in one bulk load.
bool build(struct maple_tree *mt, unsigned long n)
{
	MA_STATE(mas, mt, 0, 0);
	mtree_lock(mt);
	if (mas_expected_entries(&mas, n)) {
		mtree_unlock(mt);
		return false;
	}
	for (unsigned long i = 0; i < n; i++) {
		mas_set_range(&mas, 4 * i, 4 * i + 2);
		mas_store(&mas, val(i));
	}
	mas_destroy(&mas);
	mtree_unlock(mt);
	return true;
}

void bench_load(struct ktest *t, unsigned long n, const char *maple_name, const char *rb_name)
{
	constexpr unsigned int LOOKUPS = 100000;
	DEFINE_MTREE(mt);
	struct rb_root root = RB_ROOT;
	test_prng rng(0x6d74 + n);
	unsigned long chunks_used = (n + CHUNK - 1) / CHUNK, i;

	KTEST_ASSERT_TRUE(t, build(&mt, n));
	for (i = 0; i < chunks_used; i++) {
		chunks[i] = (bnode *)kmalloc(CHUNK * sizeof(bnode), GFP_KERNEL);
		if (!chunks[i])
			break;
	}
	KTEST_ASSERT_EQ(t, i, chunks_used);
	for (i = 0; i < n; i++) {
		rb_node_at(i)->key = 4 * i + 1;
		rb_insert_key(&root, rb_node_at(i));
	}

	unsigned long hits = 0;
	u64 start = ktest_cycles();
	for (unsigned int k = 0; k < LOOKUPS; k++)
		hits += mtree_load(&mt, 4 * (rng.below(n)) + 1) != nullptr;
	u64 maple = ktest_cycles() - start;
	start = ktest_cycles();
	for (unsigned int k = 0; k < LOOKUPS; k++)
		hits += rb_lookup(&root, 4 * (rng.below(n)) + 1) != nullptr;
	u64 rb = ktest_cycles() - start;

	KTEST_EXPECT_EQ(t, hits, 2ul * LOOKUPS);
	ktest_bench_report(t, maple_name, maple / LOOKUPS, "ns/op");
	ktest_bench_report(t, rb_name, rb / LOOKUPS, "ns/op");
	for (i = 0; i < chunks_used; i++)
		kfree(chunks[i]);
	mtree_destroy(&mt);
}

unsigned long count_nodes(struct maple_enode *enode, unsigned long max)
{
	using namespace maple_impl;
	struct maple_node *node = mte_to_node(enode);
	enum maple_type type = mte_node_type(enode);
	if (ma_is_leaf(type))
		return 1;
	unsigned long *pivots = ma_pivots(node, type);
	unsigned char end = ma_data_end(node, type, pivots, max);
	unsigned long n = 1;
	for (unsigned char i = 0; i <= end; i++)
		n += count_nodes((struct maple_enode *)ma_slots(node, type)[i], i < end ? pivots[i] : max);
	return n;
}

} // namespace

KTEST(maple_tree_bench, load)
{
	bench_load(t, 100, "load_100", "rbtree_lookup_100");
	bench_load(t, 10000, "load_10k", "rbtree_lookup_10k");
	bench_load(t, 1000000, "load_1m", "rbtree_lookup_1m");
}

KTEST(maple_tree_bench, append)
{
	constexpr unsigned long N = 100000;
	DEFINE_MTREE(mt);
	u64 start = ktest_cycles();
	KTEST_ASSERT_TRUE(t, build(&mt, N));
	u64 bulk = ktest_cycles() - start;
	mtree_destroy(&mt);

	start = ktest_cycles();
	for (unsigned long i = 0; i < N; i++)
		mtree_store_range(&mt, 4 * i, 4 * i + 2, val(i), GFP_KERNEL);
	u64 plain = ktest_cycles() - start;
	KTEST_EXPECT_TRUE(t, mtree_load(&mt, 4 * (N - 1)) == val(N - 1));
	mtree_destroy(&mt);
	ktest_bench_report(t, "append_expected_entries", bulk / N, "ns/op");
	ktest_bench_report(t, "append_store", plain / N, "ns/op");
}

KTEST(maple_tree_bench, store_erase_mix)
{
	constexpr unsigned long N = 10000, OPS = 100000;
	DEFINE_MTREE(mt);
	test_prng rng(0x5e);
	KTEST_ASSERT_TRUE(t, build(&mt, N));
	u64 start = ktest_cycles();
	for (unsigned long k = 0; k < OPS; k++) {
		unsigned long i = rng.below(N);
		if (k & 1)
			mtree_erase(&mt, 4 * i);
		else
			mtree_store_range(&mt, 4 * i, 4 * i + rng.below(6), val(k), GFP_KERNEL);
	}
	u64 mix = ktest_cycles() - start;
	mtree_destroy(&mt);
	ktest_bench_report(t, "store_erase_mix_10k", mix / OPS, "ns/op");
}

KTEST(maple_tree_bench, empty_area)
{
	constexpr unsigned long N = 10000, SEARCHES = 10000;
	struct maple_tree mt;
	test_prng rng(0xea);
	mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
	// Fragmented: short entries with free runs of 1 to 64 indices between them.
	unsigned long at = 0;
	for (unsigned long i = 0; i < N; i++) {
		mtree_store_range(&mt, at, at + 3, val(i), GFP_KERNEL);
		at += 4 + 1 + rng.below(64);
	}
	unsigned long found = 0;
	u64 start = ktest_cycles();
	for (unsigned long k = 0; k < SEARCHES; k++) {
		MA_STATE(mas, &mt, 0, 0);
		found += !mas_empty_area(&mas, rng.below(at), ULONG_MAX - 1, 1 + rng.below(64));
	}
	u64 spent = ktest_cycles() - start;
	KTEST_EXPECT_EQ(t, found, SEARCHES);
	mtree_destroy(&mt);
	ktest_bench_report(t, "empty_area_fragmented_10k", spent / SEARCHES, "ns/op");
}

KTEST(maple_tree_bench, dup)
{
	constexpr unsigned long N = 100000;
	DEFINE_MTREE(mt);
	DEFINE_MTREE(copy);
	KTEST_ASSERT_TRUE(t, build(&mt, N));
	unsigned long nodes = count_nodes(maple_impl::mte_safe_root(mt.ma_root), ULONG_MAX);
	u64 start = ktest_cycles();
	mtree_lock(&copy);
	mtree_lock(&mt);
	int ret = __mt_dup(&mt, &copy, GFP_NOWAIT);
	mtree_unlock(&mt);
	mtree_unlock(&copy);
	u64 spent = ktest_cycles() - start;
	KTEST_EXPECT_EQ(t, ret, 0);
	mtree_destroy(&copy);
	mtree_destroy(&mt);
	ktest_bench_report(t, "dup_per_node", nodes ? spent / nodes : 0, "ns/node");
}

KTEST(maple_tree_bench, slab_floor)
{
	constexpr unsigned long N = 100000;
	struct kmem_cache *s = kmem_cache_create("maple_bench_node", 256, 256, 0, nullptr);
	KTEST_ASSERT_TRUE(t, s != nullptr);
	u64 start = ktest_cycles();
	for (unsigned long i = 0; i < N; i++) {
		void *p = kmem_cache_alloc(s, GFP_KERNEL);
		kmem_cache_free(s, p);
	}
	u64 spent = ktest_cycles() - start;
	kmem_cache_destroy(s);
	ktest_bench_report(t, "kmem_cache_256_alloc_free", spent / N, "ns/op");
}
