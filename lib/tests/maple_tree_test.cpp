// Maple tree: a structural checker run after every write (pivots, data ends, NULL rules,
// parent links, height, gaps, dead retired nodes), a fixed-seed differential test against a
// brute-force range map in ordinary and allocation trees with and without RCU mode, and the
// shapes, node counts, failure paths and argument checks spelled out for the tree.
#include <orvex/kernel.h>
#include <orvex/maple_tree.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <testing/ktest/ktest.h>
#include "lib/maple_tree_internal.h"
#include "lib/tests/log_watch.h"
#include "lib/tests/test_prng.h"

// The node cache is created after the memory core, past the early test stage.
KTEST_SUITE(maple_tree, KTEST_LATE);

using namespace maple_impl;

namespace
{

void *val(unsigned long n) { return (void *)((n + 1) << 3); }

// ---------------------------------------------------------------------------------------
// Retired nodes of RCU-mode trees, recorded as they are taken out

constexpr unsigned int MAX_RETIRED = 8192;
struct maple_node *retired[MAX_RETIRED];
unsigned int nr_retired;
bool retired_overflow;

void record_retired(struct maple_node *node)
{
	if (nr_retired < MAX_RETIRED)
		retired[nr_retired++] = node;
	else
		retired_overflow = true;
}

struct retire_watch {
	retire_watch()
	{
		nr_retired = 0;
		retired_overflow = false;
		maple_debug::retire_hook = record_retired;
	}
	~retire_watch()
	{
		maple_debug::retire_hook = nullptr;
		nr_retired = 0;
	}
};

// ---------------------------------------------------------------------------------------
// Structural checker

struct checker {
	struct ktest *t;
	struct maple_tree *mt;
	unsigned int height;
	bool ok = true;
	unsigned long nodes = 0;

	void fail(const char *what, const struct maple_node *node, unsigned long a, unsigned long b)
	{
		if (ok)
			ktest_fail(t, __FILE__, __LINE__, "tree check: %s (node %p, %#lx, %#lx)", what,
				   node, a, b);
		ok = false;
	}

	// Checks the subtree and returns its largest gap.
	unsigned long node(struct maple_enode *enode, unsigned long min, unsigned long max,
			   unsigned int depth, struct maple_node *parent, unsigned int slot)
	{
		struct maple_node *n = mte_to_node(enode);
		enum maple_type type = mte_node_type(enode);
		nodes++;
		if (ma_dead_node(n))
			fail("live node is dead", n, min, max);
		if (parent) {
			unsigned long p = (unsigned long)n->parent;
			if (mte_parent(enode) != parent || mte_parent_slot(enode) != slot ||
			    (p & 7) != MAPLE_PARENT_RANGE64)
				fail("parent pointer", n, p, slot);
		}
		if (depth > MAPLE_HEIGHT_MAX)
			fail("too deep", n, depth, 0);
		bool leaf = depth == height;
		if (leaf != ma_is_leaf(type))
			fail("node kind does not match its depth", n, type, depth);
		if (!leaf && type != mt_internal_type(mt))
			fail("internal node kind", n, type, 0);
		if (!ok)
			return 0;

		unsigned long *pivots = ma_pivots(n, type);
		void **slots = ma_slots(n, type);
		unsigned char end = ma_data_end(n, type, pivots, max);
		unsigned char npiv = mt_pivots[type];
		if (end >= mt_slots[type])
			fail("data end past the slots", n, end, 0);
		if (type == maple_arange_64 && n->ma64.meta.end != end)
			fail("metadata end", n, n->ma64.meta.end, end);
		if (type != maple_arange_64 && end < npiv - 1 && n->mr64.meta.end != end)
			fail("metadata end", n, n->mr64.meta.end, end);
		if (end < npiv && pivots[end] != max)
			fail("last pivot is not the node maximum", n, pivots[end], max);
		for (unsigned char i = end + 1; i < npiv; i++)
			if (pivots[i])
				fail("pivot past the data end", n, i, pivots[i]);
		if (!ma_is_leaf(type) && end < 1)
			fail("internal node with one child", n, end, 0);

		unsigned long lo = min, best = 0;
		unsigned char best_off = 0;
		for (unsigned char i = 0; i <= end && ok; i++) {
			unsigned long hi = i < end ? pivots[i] : max;
			if (hi < lo || hi > max)
				fail("pivots out of order", n, i, hi);
			void *entry = slots[i];
			if (leaf) {
				if (!entry && i && !slots[i - 1])
					fail("adjacent NULL ranges", n, i, lo);
				if (!entry) {
					unsigned long g = hi == ULONG_MAX ? ULONG_MAX - lo : hi - lo + 1;
					best = max_t(unsigned long, best, g);
				}
			} else {
				if (((unsigned long)entry & 7) != 4 || (unsigned long)entry < 4096)
					fail("missing child", n, i, (unsigned long)entry);
				unsigned long g =
					node((struct maple_enode *)entry, lo, hi, depth + 1, n, i);
				if (type == maple_arange_64) {
					if (n->ma64.gap[i] != g)
						fail("gap of a child", n, i, n->ma64.gap[i]);
					if (g > best || i == 0) {
						best = g;
						best_off = i;
					}
				}
			}
			lo = hi + 1;
		}
		if (leaf && end && !slots[end] && max != ULONG_MAX)
			fail("leaf ends with NULL", n, max, end);
		if (type == maple_arange_64 && ok) {
			unsigned char mg = n->ma64.meta.gap;
			if (mg > end || n->ma64.gap[mg] != n->ma64.gap[best_off])
				fail("metadata gap", n, mg, best_off);
		}
		return best;
	}

	void run()
	{
		void *root = mt->ma_root;
		height = mt_height(mt);
		if (!xa_is_node(root)) {
			if (height)
				fail("height of a tree without nodes", nullptr, height, 0);
			return;
		}
		struct maple_enode *enode = mte_safe_root(root);
		struct maple_node *n = mte_to_node(enode);
		if ((unsigned long)n->parent != ((unsigned long)mt | 1))
			fail("root parent", n, (unsigned long)n->parent, 0);
		if (!height)
			fail("height 0 with a root node", n, 0, 0);
		node(enode, 0, ULONG_MAX, 1, nullptr, 0);
		for (unsigned int i = 0; i < nr_retired; i++)
			if (!ma_dead_node(retired[i]))
				fail("retired node is not dead", retired[i], i, 0);
	}
};

bool check_tree(struct ktest *t, struct maple_tree *mt)
{
	checker c{t, mt, 0};
	c.run();
	return c.ok;
}

unsigned long count_nodes(struct maple_tree *mt)
{
	checker c{nullptr, mt, 0};
	if (!xa_is_node(mt->ma_root))
		return 0;
	c.height = mt_height(mt);
	c.t = nullptr;
	c.ok = true;
	c.node(mte_safe_root(mt->ma_root), 0, ULONG_MAX, 1, nullptr, 0);
	return c.nodes;
}

// ---------------------------------------------------------------------------------------
// Brute-force range map: sorted, non-overlapping non-NULL ranges

struct range {
	unsigned long first, last;
	void *entry;
};

constexpr unsigned int MODEL_MAX = 4096;

range scratch[MODEL_MAX];

struct model {
	range r[MODEL_MAX];
	unsigned int n;

	void store(unsigned long first, unsigned long last, void *entry)
	{
		range *out = scratch;
		unsigned int m = 0;
		bool placed = false;
		for (unsigned int i = 0; i < n; i++) {
			range x = r[i];
			if (x.last < first) {
				out[m++] = x;
				continue;
			}
			if (x.first > last) {
				if (!placed && entry)
					out[m++] = {first, last, entry};
				placed = true;
				out[m++] = x;
				continue;
			}
			if (x.first < first)
				out[m++] = {x.first, first - 1, x.entry};
			if (x.last > last) {
				if (!placed && entry)
					out[m++] = {first, last, entry};
				placed = true;
				out[m++] = {last + 1, x.last, x.entry};
			}
		}
		if (!placed && entry)
			out[m++] = {first, last, entry};
		memcpy(r, out, m * sizeof(range));
		n = m;
	}

	// The index of the range holding index, or -1; *lo and *hi get the covering range, or
	// the NULL gap around index.
	int find(unsigned long index, unsigned long *lo, unsigned long *hi) const
	{
		unsigned long start = 0;
		for (unsigned int i = 0; i < n; i++) {
			if (index < r[i].first) {
				*lo = start;
				*hi = r[i].first - 1;
				return -1;
			}
			if (index <= r[i].last) {
				*lo = r[i].first;
				*hi = r[i].last;
				return (int)i;
			}
			start = r[i].last + 1;
		}
		*lo = start;
		*hi = ULONG_MAX;
		return -1;
	}

	bool empty_range(unsigned long first, unsigned long last) const
	{
		for (unsigned int i = 0; i < n; i++)
			if (r[i].last >= first && r[i].first <= last)
				return false;
		return true;
	}

	// The lowest (or highest) free run of size indices in [min, max]; false if none.
	bool empty_area(unsigned long min, unsigned long max, unsigned long size, bool fwd,
			unsigned long *start) const
	{
		bool found = false;
		auto consider = [&](unsigned long glo, unsigned long ghi) {
			unsigned long s = max_t(unsigned long, glo, min);
			unsigned long e = min_t(unsigned long, ghi, max);
			if (s > e || e - s < size - 1)
				return false;
			*start = fwd ? s : e - size + 1;
			found = true;
			return fwd;
		};
		unsigned long gap_lo = 0;
		bool open = true;
		for (unsigned int i = 0; i < n; i++) {
			if (open && r[i].first > gap_lo && consider(gap_lo, r[i].first - 1))
				return true;
			open = r[i].last != ULONG_MAX;
			gap_lo = r[i].last + 1;
		}
		if (open)
			consider(gap_lo, ULONG_MAX);
		return found;
	}
};

// Compares lookups, walks and iterations of the tree with the model.
bool compare(struct ktest *t, struct maple_tree *mt, const model &m, test_prng &rng, bool full)
{
	unsigned long lo, hi;
	for (int k = 0; k < 24; k++) {
		unsigned long index = k < 20 ? rng.below(2600) : rng.next();
		int i = m.find(index, &lo, &hi);
		void *want = i < 0 ? nullptr : m.r[i].entry;
		void *got = mtree_load(mt, index);
		if (got != (want == MT_ZERO_ENTRY ? nullptr : want)) {
			ktest_fail(t, __FILE__, __LINE__, "load %#lx: %p, expected %p", index, got, want);
			return false;
		}
		MA_STATE(mas, mt, index, index);
		rcu_read_lock();
		got = mas_walk(&mas);
		rcu_read_unlock();
		if (got != want || mas.index != lo || mas.last != hi) {
			ktest_fail(t, __FILE__, __LINE__,
				   "walk %#lx: %p [%#lx, %#lx], expected %p [%#lx, %#lx]", index, got,
				   mas.index, mas.last, want, lo, hi);
			return false;
		}
	}

	// Forward over the entries, then over all ranges.
	{
		MA_STATE(mas, mt, 0, 0);
		unsigned int i = 0;
		void *entry;
		rcu_read_lock();
		mas_for_each(&mas, entry, ULONG_MAX) {
			if (i >= m.n || entry != m.r[i].entry || mas.index != m.r[i].first ||
			    mas.last != m.r[i].last) {
				rcu_read_unlock();
				ktest_fail(t, __FILE__, __LINE__, "find: entry %u is %p [%#lx, %#lx]", i,
					   entry, mas.index, mas.last);
				return false;
			}
			i++;
		}
		rcu_read_unlock();
		if (i != m.n) {
			ktest_fail(t, __FILE__, __LINE__, "find: %u entries, expected %u", i, m.n);
			return false;
		}
	}
	if (!full)
		return true;
	{
		MA_STATE(mas, mt, ULONG_MAX, ULONG_MAX);
		int i = (int)m.n - 1;
		void *entry;
		rcu_read_lock();
		mas_for_each_rev(&mas, entry, 0) {
			if (i < 0 || entry != m.r[i].entry || mas.index != m.r[i].first ||
			    mas.last != m.r[i].last) {
				rcu_read_unlock();
				ktest_fail(t, __FILE__, __LINE__, "find_rev: entry %d is %p [%#lx, %#lx]",
					   i, entry, mas.index, mas.last);
				return false;
			}
			i--;
		}
		rcu_read_unlock();
		if (i != -1) {
			ktest_fail(t, __FILE__, __LINE__, "find_rev: %d entries left", i + 1);
			return false;
		}
	}
	{
		// Every range, NULL gaps included, forwards and backwards from a walk.
		MA_STATE(mas, mt, 0, 0);
		unsigned long expect_lo = 0;
		rcu_read_lock();
		void *entry = mas_walk(&mas);
		for (;;) {
			int i = m.find(expect_lo, &lo, &hi);
			void *want = i < 0 ? nullptr : m.r[i].entry;
			if (mas.index != lo || mas.last != hi || entry != want) {
				rcu_read_unlock();
				ktest_fail(t, __FILE__, __LINE__,
					   "find_range: %p [%#lx, %#lx], expected %p [%#lx, %#lx]", entry,
					   mas.index, mas.last, want, lo, hi);
				return false;
			}
			if (hi == ULONG_MAX)
				break;
			expect_lo = hi + 1;
			entry = mas_find_range(&mas, ULONG_MAX);
		}
		// Without nodes, a backward range search reports the root slot [0, 0].
		unsigned long expect_hi = ULONG_MAX;
		if (!xa_is_node(mt->ma_root)) {
			rcu_read_unlock();
			return true;
		}
		mas_set(&mas, ULONG_MAX);
		entry = mas_walk(&mas);
		for (;;) {
			int i = m.find(expect_hi, &lo, &hi);
			void *want = i < 0 ? nullptr : m.r[i].entry;
			if (mas.index != lo || mas.last != hi || entry != want) {
				rcu_read_unlock();
				ktest_fail(t, __FILE__, __LINE__,
					   "find_range_rev: %p [%#lx, %#lx], expected %p [%#lx, %#lx]",
					   entry, mas.index, mas.last, want, lo, hi);
				return false;
			}
			if (lo == 0)
				break;
			expect_hi = lo - 1;
			entry = mas_find_range_rev(&mas, 0);
		}
		rcu_read_unlock();
	}
	{
		// mas_next and mas_prev from a random point.
		unsigned long index = rng.below(2600);
		int i = m.find(index, &lo, &hi);
		unsigned int next = 0;
		while (next < m.n && m.r[next].first <= index)
			next++;
		MA_STATE(mas, mt, index, index);
		rcu_read_lock();
		void *entry = mas_next(&mas, ULONG_MAX);
		void *want = next < m.n ? m.r[next].entry : nullptr;
		bool bad = entry != want || (want && mas.index != m.r[next].first);
		int prev = i >= 0 ? i - 1 : (int)next - 1;
		mas_set(&mas, index);
		entry = mas_prev(&mas, 0);
		void *want_prev = prev >= 0 ? m.r[prev].entry : nullptr;
		bad |= entry != want_prev || (want_prev && mas.last != m.r[prev].last);
		rcu_read_unlock();
		if (bad) {
			ktest_fail(t, __FILE__, __LINE__, "next/prev around %#lx", index);
			return false;
		}
	}
	return true;
}

bool compare_area(struct ktest *t, struct maple_tree *mt, const model &m, test_prng &rng)
{
	for (int k = 0; k < 4; k++) {
		unsigned long min = rng.below(2600), max = min + rng.below(3000);
		unsigned long size = 1 + rng.below(k ? 40 : 400);
		if (max - min < size - 1)
			continue;
		for (int fwd = 0; fwd < 2; fwd++) {
			unsigned long want = 0;
			bool found = m.empty_area(min, max, size, fwd, &want);
			MA_STATE(mas, mt, 0, 0);
			int ret = fwd ? mas_empty_area(&mas, min, max, size)
				      : mas_empty_area_rev(&mas, min, max, size);
			if (found ? (ret != 0 || mas.index != want || mas.last != want + size - 1)
				  : ret != -EBUSY) {
				ktest_fail(t, __FILE__, __LINE__,
					   "%s area [%#lx, %#lx] size %lu: %d at %#lx, expected %s %#lx",
					   fwd ? "lowest" : "highest", min, max, size, ret, mas.index,
					   found ? "at" : "none", want);
				return false;
			}
		}
	}
	return true;
}

// One random write: a store, an erase or an insert, applied to both.
// A store through the cursor kept from the previous write (the way owners under their own
// lock store range after range), or through the locked call.
void store_range(struct ktest *t, struct maple_tree *mt, struct ma_state *cur, test_prng &rng,
		 unsigned long first, unsigned long last, void *entry)
{
	unsigned int how = (unsigned int)rng.below(3);
	if (how == 0) {
		mas_reset(cur);
		KTEST_EXPECT_EQ(t, mtree_store_range(mt, first, last, entry, GFP_KERNEL), 0);
		return;
	}
	cur->index = first;
	cur->last = last;
	mtree_lock(mt);
	if (how == 1) {
		KTEST_EXPECT_EQ(t, mas_preallocate(cur, entry, GFP_KERNEL), 0);
		mas_store_prealloc(cur, entry);
	} else {
		KTEST_EXPECT_EQ(t, mas_store_gfp(cur, entry, GFP_KERNEL), 0);
	}
	mtree_unlock(mt);
}

void random_write(struct ktest *t, struct maple_tree *mt, struct ma_state *cur, model &m,
		  test_prng &rng, unsigned long serial)
{
	unsigned int op = (unsigned int)rng.below(100);
	unsigned long first = rng.below(2500), len = rng.below(8) ? rng.below(12) : rng.below(400);
	if (rng.below(100) == 0) // near the top of the index space
		first = ULONG_MAX - rng.below(500);
	if (first + len < first)
		len = ULONG_MAX - first;
	unsigned long last = first + len;
	if (rng.below(200) == 0)
		last = ULONG_MAX;
	void *entry = rng.below(50) ? val(serial) : MT_ZERO_ENTRY;

	if (op < 55) {
		if (m.n >= MODEL_MAX - 4)
			entry = nullptr;
		store_range(t, mt, cur, rng, first, last, entry);
		m.store(first, last, entry);
	} else if (op < 75) {
		store_range(t, mt, cur, rng, first, last, nullptr);
		m.store(first, last, nullptr);
	} else if (op < 88) {
		mas_reset(cur);
		unsigned long lo, hi;
		int i = m.find(first, &lo, &hi);
		void *got = mtree_erase(mt, first);
		KTEST_EXPECT_TRUE(t, got == (i < 0 ? nullptr : m.r[i].entry));
		if (i >= 0)
			m.store(lo, hi, nullptr);
	} else {
		mas_reset(cur);
		bool free = m.empty_range(first, last);
		if (m.n >= MODEL_MAX - 4)
			return;
		int ret = mtree_insert_range(mt, first, last, entry, GFP_KERNEL);
		KTEST_EXPECT_EQ(t, ret, free ? 0 : -EEXIST);
		if (free)
			m.store(first, last, entry);
	}
}

model the_model;

void differential(struct ktest *t, unsigned int flags, u64 seed, unsigned int steps)
{
	struct maple_tree mt;
	test_prng rng(seed);
	model &m = the_model;
	// Nodes that earlier users freed through RCU go first, so that the count is this tree's.
	rcu_stub_quiescent();
	long base = maple_debug::live_nodes;
	bool rcu = flags & MT_FLAGS_USE_RCU;

	m.n = 0;
	mt_init_flags(&mt, flags);
	retire_watch watch;
	unsigned int tallest = 0;
	MA_STATE(cur, &mt, 0, 0);
	for (unsigned int step = 0; step < steps; step++) {
		random_write(t, &mt, &cur, m, rng, step);
		tallest = max(tallest, mt_height(&mt));
		if (t->failed || !check_tree(t, &mt) ||
		    !compare(t, &mt, m, rng, step % 16 == 0) ||
		    ((flags & MT_FLAGS_ALLOC_RANGE) && step % 4 == 0 && !compare_area(t, &mt, m, rng))) {
			ktest_fail(t, __FILE__, __LINE__, "after step %u (flags %#x)", step, flags);
			break;
		}
		if (rcu) {
			nr_retired = 0;
			rcu_stub_quiescent();
		}
	}
	KTEST_EXPECT_FALSE(t, retired_overflow);
	// The stream is long enough to need internal levels.
	KTEST_EXPECT_GE(t, tallest, 3u);
	mtree_destroy(&mt);
	rcu_stub_quiescent();
	KTEST_EXPECT_EQ(t, maple_debug::live_nodes, base);
}

} // namespace

KTEST(maple_tree, differential_ordinary) { differential(t, 0, 0x6d61706c65, 2500); }
KTEST(maple_tree, differential_ordinary_rcu) { differential(t, MT_FLAGS_USE_RCU, 0x52435531, 2500); }
KTEST(maple_tree, differential_alloc)
{
	differential(t, MT_FLAGS_ALLOC_RANGE, 0xfeedface, 2500);
}
KTEST(maple_tree, differential_alloc_rcu)
{
	differential(t, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU, 0xc0ffee, 2500);
}

// Dense appends, erases from the front and the back and a final wipe grow and shrink the
// tree through several levels.
KTEST(maple_tree, grow_and_shrink)
{
	static const unsigned int flag_rows[] = {0, MT_FLAGS_USE_RCU, MT_FLAGS_ALLOC_RANGE,
						 MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU};
	for (unsigned int flags : flag_rows) {
		struct maple_tree mt;
		long base = maple_debug::live_nodes;
		mt_init_flags(&mt, flags);
		unsigned int n = 3000;
		for (unsigned long i = 0; i < n; i++)
			KTEST_ASSERT_EQ(t, mtree_store_range(&mt, i * 10, i * 10 + 5, val(i), GFP_KERNEL), 0);
		KTEST_ASSERT_TRUE(t, check_tree(t, &mt));
		KTEST_EXPECT_GE(t, mt_height(&mt), 3u);
		for (unsigned long i = 0; i < n; i += 2)
			KTEST_ASSERT_TRUE(t, mtree_erase(&mt, i * 10 + 3) == val(i));
		KTEST_ASSERT_TRUE(t, check_tree(t, &mt));
		for (unsigned long i = n - 1; i > n / 2; i -= 2)
			KTEST_ASSERT_TRUE(t, mtree_erase(&mt, i * 10) == val(i));
		KTEST_ASSERT_TRUE(t, check_tree(t, &mt));
		for (unsigned long i = 1; i < n / 2; i += 2) {
			KTEST_ASSERT_TRUE(t, mtree_load(&mt, i * 10 + 5) == val(i));
			KTEST_ASSERT_TRUE(t, mtree_load(&mt, i * 10 + 6) == nullptr);
		}
		KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 1000, 20000, nullptr, GFP_KERNEL), 0);
		KTEST_ASSERT_TRUE(t, check_tree(t, &mt));
		KTEST_EXPECT_TRUE(t, mtree_load(&mt, 1015) == nullptr);
		KTEST_EXPECT_TRUE(t, mtree_load(&mt, 995) == val(99));
		KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 0, 999, nullptr, GFP_KERNEL), 0);
		KTEST_EXPECT_TRUE(t, mtree_empty(&mt));
		KTEST_EXPECT_EQ(t, mt_height(&mt), 0u);
		rcu_stub_quiescent();
		KTEST_EXPECT_EQ(t, maple_debug::live_nodes, base);
		mtree_destroy(&mt);
	}
}

// ---------------------------------------------------------------------------------------
// Spelled-out shapes

namespace
{

struct maple_node *root_node(struct maple_tree *mt) { return mte_to_node(mte_safe_root(mt->ma_root)); }
enum maple_type root_type(struct maple_tree *mt) { return mte_node_type(mte_safe_root(mt->ma_root)); }

// The data end of child i of the root.
unsigned char child_end(struct maple_tree *mt, unsigned char i)
{
	struct maple_node *root = root_node(mt);
	enum maple_type type = root_type(mt);
	unsigned long *pivots = ma_pivots(root, type);
	unsigned char end = ma_data_end(root, type, pivots, ULONG_MAX);
	auto *child = (struct maple_enode *)ma_slots(root, type)[i];
	unsigned long max = i < end ? pivots[i] : ULONG_MAX;
	struct maple_node *n = mte_to_node(child);
	return ma_data_end(n, mte_node_type(child), ma_pivots(n, mte_node_type(child)), max);
}

unsigned char root_end(struct maple_tree *mt)
{
	return ma_data_end(root_node(mt), root_type(mt), ma_pivots(root_node(mt), root_type(mt)),
			   ULONG_MAX);
}

// Stores n contiguous ranges [step*i, step*i + step - 1] from first.
void fill(struct ktest *t, struct maple_tree *mt, unsigned long first, unsigned long n,
	  unsigned long step)
{
	for (unsigned long i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, mtree_store_range(mt, first + step * i, first + step * i + step - 1,
						     val(i), GFP_KERNEL), 0);
}

} // namespace

KTEST(maple_tree, empty_and_root_entry)
{
	DEFINE_MTREE(mt);
	KTEST_EXPECT_TRUE(t, mtree_load(&mt, 0) == nullptr);
	KTEST_EXPECT_TRUE(t, mtree_load(&mt, ULONG_MAX) == nullptr);
	MA_STATE(mas, &mt, 7, 7);
	KTEST_EXPECT_TRUE(t, mas_walk(&mas) == nullptr);
	KTEST_EXPECT_EQ(t, mas.status, ma_none);
	KTEST_EXPECT_EQ(t, mas.index, 0ul);
	KTEST_EXPECT_EQ(t, mas.last, ULONG_MAX);

	// A single entry at [0, 0] is kept as the root itself.
	KTEST_ASSERT_EQ(t, mtree_store(&mt, 0, val(1), GFP_KERNEL), 0);
	KTEST_EXPECT_TRUE(t, mt.ma_root == val(1));
	KTEST_EXPECT_EQ(t, mt_height(&mt), 0u);
	mas_set(&mas, 0);
	KTEST_EXPECT_TRUE(t, mas_walk(&mas) == val(1));
	KTEST_EXPECT_EQ(t, mas.last, 0ul);
	mas_set(&mas, 5);
	KTEST_EXPECT_TRUE(t, mas_walk(&mas) == nullptr);
	KTEST_EXPECT_EQ(t, mas.index, 1ul);
	KTEST_EXPECT_EQ(t, mas.last, ULONG_MAX);
	KTEST_EXPECT_EQ(t, mas.status, ma_none);
	mas_set(&mas, 5);
	KTEST_EXPECT_TRUE(t, mas_prev(&mas, 0) == val(1));
	KTEST_EXPECT_EQ(t, mas.index, 0ul);
	KTEST_EXPECT_EQ(t, mas.last, 0ul);
	KTEST_EXPECT_TRUE(t, mtree_load(&mt, 1) == nullptr);
	mtree_destroy(&mt);
}

KTEST(maple_tree, zero_entry_and_find)
{
	DEFINE_MTREE(mt);
	KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 10, 20, MT_ZERO_ENTRY, GFP_KERNEL), 0);
	KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 30, 40, val(3), GFP_KERNEL), 0);
	KTEST_EXPECT_TRUE(t, mtree_load(&mt, 15) == nullptr);
	MA_STATE(mas, &mt, 15, 15);
	KTEST_EXPECT_TRUE(t, mas_walk(&mas) == MT_ZERO_ENTRY);
	KTEST_EXPECT_EQ(t, mas.index, 10ul);
	KTEST_EXPECT_EQ(t, mas.last, 20ul);
	unsigned long index = 0;
	KTEST_EXPECT_TRUE(t, mt_find(&mt, &index, ULONG_MAX) == val(3));
	KTEST_EXPECT_EQ(t, index, 41ul);

	// A range ending at the top of the index space wraps the next start to 0.
	KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 100, ULONG_MAX, val(4), GFP_KERNEL), 0);
	index = 50;
	KTEST_EXPECT_TRUE(t, mt_find(&mt, &index, ULONG_MAX) == val(4));
	KTEST_EXPECT_EQ(t, index, 0ul);
	KTEST_EXPECT_TRUE(t, mt_find_after(&mt, &index, ULONG_MAX) == nullptr);
	index = 50;
	KTEST_EXPECT_TRUE(t, mt_find(&mt, &index, 99) == nullptr);
	KTEST_EXPECT_EQ(t, index, 50ul);
	index = 60;
	KTEST_EXPECT_TRUE(t, mt_find(&mt, &index, 59) == nullptr);
	KTEST_EXPECT_TRUE(t, mt_next(&mt, 35, ULONG_MAX) == val(4));
	KTEST_EXPECT_TRUE(t, mt_prev(&mt, 100, 0) == val(3));
	KTEST_EXPECT_TRUE(t, check_tree(t, &mt));
	mtree_destroy(&mt);
}

KTEST(maple_tree, iteration_limits)
{
	DEFINE_MTREE(mt);
	KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 10, 19, val(1), GFP_KERNEL), 0);
	KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 30, 39, val(2), GFP_KERNEL), 0);
	KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 50, 59, val(3), GFP_KERNEL), 0);

	MA_STATE(mas, &mt, 10, 10);
	rcu_read_lock();
	KTEST_EXPECT_TRUE(t, mas_find(&mas, ULONG_MAX) == val(1));
	// A limit below the current range: nothing, and the cursor stays.
	KTEST_EXPECT_TRUE(t, mas_find(&mas, 15) == nullptr);
	KTEST_EXPECT_EQ(t, mas.index, 10ul);
	KTEST_EXPECT_TRUE(t, mas_next(&mas, 35) == val(2));
	KTEST_EXPECT_TRUE(t, mas_next(&mas, 45) == nullptr);
	KTEST_EXPECT_EQ(t, mas.status, ma_overflow);
	KTEST_EXPECT_TRUE(t, mas_next(&mas, 100) == val(3));
	KTEST_EXPECT_EQ(t, mas.index, 50ul);

	// The range forms stop at the NULL range between two entries.
	mas_set(&mas, 10);
	KTEST_EXPECT_TRUE(t, mas_walk(&mas) == val(1));
	KTEST_EXPECT_TRUE(t, mas_next_range(&mas, ULONG_MAX) == nullptr);
	KTEST_EXPECT_EQ(t, mas.index, 20ul);
	KTEST_EXPECT_EQ(t, mas.last, 29ul);
	KTEST_EXPECT_TRUE(t, mas_next(&mas, ULONG_MAX) == val(2));
	KTEST_EXPECT_TRUE(t, mas_prev_range(&mas, 0) == nullptr);
	KTEST_EXPECT_EQ(t, mas.last, 29ul);
	KTEST_EXPECT_TRUE(t, mas_prev(&mas, 0) == val(1));
	KTEST_EXPECT_TRUE(t, mas_prev(&mas, 0) == nullptr);
	KTEST_EXPECT_EQ(t, mas.status, ma_underflow);
	KTEST_EXPECT_TRUE(t, mas_next(&mas, ULONG_MAX) == val(1));

	// After a pause the iteration goes on from the range after the last one seen.
	mas_pause(&mas);
	KTEST_EXPECT_TRUE(t, mas_find(&mas, ULONG_MAX) == val(2));
	mas_pause(&mas);
	KTEST_EXPECT_TRUE(t, mas_find_rev(&mas, 0) == val(1));
	rcu_read_unlock();
	mtree_destroy(&mt);
}

// A full root leaf: its last slot has no stored pivot and runs to the top.
KTEST(maple_tree, full_leaf)
{
	DEFINE_MTREE(mt);
	fill(t, &mt, 0, 15, 10);
	KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 150, ULONG_MAX, val(15), GFP_KERNEL), 0);
	KTEST_ASSERT_EQ(t, mt_height(&mt), 1u);
	KTEST_EXPECT_EQ(t, root_end(&mt), 15);
	KTEST_EXPECT_EQ(t, root_node(&mt)->mr64.pivot[14], 149ul);
	MA_STATE(mas, &mt, 1000, 1000);
	KTEST_EXPECT_TRUE(t, mas_walk(&mas) == val(15));
	KTEST_EXPECT_EQ(t, mas.index, 150ul);
	KTEST_EXPECT_EQ(t, mas.last, ULONG_MAX);
	KTEST_EXPECT_TRUE(t, mtree_load(&mt, ULONG_MAX) == val(15));
	KTEST_EXPECT_TRUE(t, check_tree(t, &mt));
	mtree_destroy(&mt);
}

// The seventeenth slot splits a full root leaf; later overflows go to a sibling with room.
KTEST(maple_tree, split_and_push)
{
	static const unsigned int flag_rows[] = {0, MT_FLAGS_ALLOC_RANGE};
	for (unsigned int flags : flag_rows) {
		struct maple_tree mt;
		mt_init_flags(&mt, flags);
		fill(t, &mt, 0, 15, 10);
		KTEST_ASSERT_EQ(t, mt_height(&mt), 1u);
		KTEST_ASSERT_EQ(t, root_end(&mt), 15);
		KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 150, 159, val(15), GFP_KERNEL), 0);
		KTEST_EXPECT_EQ(t, mt_height(&mt), 2u);
		KTEST_EXPECT_EQ(t, root_type(&mt), flags ? maple_arange_64 : maple_range_64);
		KTEST_EXPECT_EQ(t, root_end(&mt), 1);
		KTEST_EXPECT_EQ(t, child_end(&mt, 0), 8);
		KTEST_EXPECT_EQ(t, child_end(&mt, 1), 7);
		if (flags) {
			KTEST_EXPECT_EQ(t, root_node(&mt)->ma64.gap[0], 0ul);
			KTEST_EXPECT_EQ(t, root_node(&mt)->ma64.gap[1], ULONG_MAX - 160);
			KTEST_EXPECT_EQ(t, root_node(&mt)->ma64.meta.gap, 1);
		}
		KTEST_ASSERT_TRUE(t, check_tree(t, &mt));

		// Fill the right leaf; its overflow is shared with the left one.
		for (unsigned long i = 16; i < 24; i++)
			KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 10 * i, 10 * i + 9, val(i), GFP_KERNEL), 0);
		KTEST_ASSERT_EQ(t, child_end(&mt, 1), 15);
		KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 240, 249, val(24), GFP_KERNEL), 0);
		KTEST_EXPECT_EQ(t, mt_height(&mt), 2u);
		KTEST_EXPECT_EQ(t, root_end(&mt), 1);
		KTEST_EXPECT_EQ(t, child_end(&mt, 0), 14);
		KTEST_EXPECT_EQ(t, child_end(&mt, 1), 10);
		KTEST_EXPECT_TRUE(t, check_tree(t, &mt));
		for (unsigned long i = 0; i < 25; i++)
			KTEST_EXPECT_TRUE(t, mtree_load(&mt, 10 * i + 4) == val(i));
		mtree_destroy(&mt);
	}
}

// Under-filled leaves merge with the next sibling, the last child with the previous one.
KTEST(maple_tree, rebalance)
{
	DEFINE_MTREE(mt);
	// Leaves of 9 and 9 slots: four erases in the left one leave 6, and the merged data fit
	// one node, so the tree shrinks to a root leaf.
	fill(t, &mt, 0, 17, 10);
	KTEST_ASSERT_EQ(t, root_end(&mt), 1);
	KTEST_ASSERT_EQ(t, child_end(&mt, 1), 8);
	for (unsigned long i = 0; i < 4; i++) {
		KTEST_ASSERT_TRUE(t, mtree_erase(&mt, 10 * i + 2) == val(i));
		KTEST_ASSERT_TRUE(t, check_tree(t, &mt));
	}
	KTEST_EXPECT_EQ(t, mt_height(&mt), 1u);
	KTEST_EXPECT_EQ(t, root_end(&mt), 14);
	mtree_destroy(&mt);

	// Three leaves of 15, 9 and 8 slots: emptying the start of the middle one merges it with
	// the last, and the root loses a child.
	fill(t, &mt, 0, 31, 10);
	KTEST_ASSERT_EQ(t, root_end(&mt), 2);
	KTEST_ASSERT_EQ(t, child_end(&mt, 0), 14);
	KTEST_ASSERT_EQ(t, child_end(&mt, 1), 8);
	KTEST_ASSERT_EQ(t, child_end(&mt, 2), 7);
	unsigned long mid = root_node(&mt)->mr64.pivot[0] + 1;
	for (unsigned long i = 0; i < 4; i++) {
		KTEST_ASSERT_TRUE(t, mtree_erase(&mt, mid + 10 * i) != nullptr);
		KTEST_ASSERT_TRUE(t, check_tree(t, &mt));
	}
	KTEST_EXPECT_EQ(t, root_end(&mt), 1);
	KTEST_EXPECT_EQ(t, child_end(&mt, 1), 13);

	// The last child has no next sibling: it takes entries of the previous one.
	unsigned long last_min = root_node(&mt)->mr64.pivot[0] + 1;
	unsigned long left_before = child_end(&mt, 0);
	for (unsigned long i = 4; i < 13 && root_node(&mt)->mr64.pivot[0] + 1 == last_min; i++) {
		mtree_erase(&mt, mid + 10 * i);
		KTEST_ASSERT_TRUE(t, check_tree(t, &mt));
	}
	KTEST_EXPECT_NE(t, root_node(&mt)->mr64.pivot[0] + 1, last_min);
	KTEST_EXPECT_LT(t, child_end(&mt, 0), left_before);
	KTEST_EXPECT_TRUE(t, mtree_load(&mt, 5) == val(0));
	mtree_destroy(&mt);
}

// NULL stores that reach the end of a leaf merge with the NULL ranges of the next one.
KTEST(maple_tree, spanning_null_stores)
{
	static const unsigned int flag_rows[] = {0, MT_FLAGS_USE_RCU, MT_FLAGS_ALLOC_RANGE};
	for (unsigned int flags : flag_rows) {
		struct maple_tree mt;
		long base = maple_debug::live_nodes;
		mt_init_flags(&mt, flags);
		fill(t, &mt, 0, 40, 100);
		KTEST_ASSERT_EQ(t, mt_height(&mt), 2u);
		// The first leaf holds 15 ranges of 100: its maximum is 1499.
		unsigned long edge = ma_pivots(root_node(&mt), root_type(&mt))[0];
		KTEST_ASSERT_EQ(t, edge, 1499ul);
		KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 1500, 1599, nullptr, GFP_KERNEL), 0);
		KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 1400, 1499, nullptr, GFP_KERNEL), 0);
		KTEST_ASSERT_TRUE(t, check_tree(t, &mt));
		MA_STATE(mas, &mt, 1450, 1450);
		KTEST_EXPECT_TRUE(t, mas_walk(&mas) == nullptr);
		KTEST_EXPECT_EQ(t, mas.index, 1400ul);
		KTEST_EXPECT_EQ(t, mas.last, 1599ul);
		// With a NULL range on the left as well.
		KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 1200, 1299, nullptr, GFP_KERNEL), 0);
		KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 1300, 1399, nullptr, GFP_KERNEL), 0);
		mas_set(&mas, 1300);
		KTEST_EXPECT_TRUE(t, mas_walk(&mas) == nullptr);
		KTEST_EXPECT_EQ(t, mas.index, 1200ul);
		KTEST_EXPECT_EQ(t, mas.last, 1599ul);
		KTEST_ASSERT_TRUE(t, check_tree(t, &mt));
		KTEST_EXPECT_TRUE(t, mtree_load(&mt, 1199) == val(11));
		KTEST_EXPECT_TRUE(t, mtree_load(&mt, 1600) == val(16));

		// A store over several whole leaves; then a NULL store whose widened range is the
		// whole index space empties the tree.
		KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 50, 3150, val(99), GFP_KERNEL), 0);
		KTEST_ASSERT_TRUE(t, check_tree(t, &mt));
		KTEST_EXPECT_TRUE(t, mtree_load(&mt, 49) == val(0));
		KTEST_EXPECT_TRUE(t, mtree_load(&mt, 2000) == val(99));
		KTEST_EXPECT_TRUE(t, mtree_load(&mt, 3151) == val(31));
		KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 0, 49, nullptr, GFP_KERNEL), 0);
		KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 3151, 3999, nullptr, GFP_KERNEL), 0);
		KTEST_ASSERT_TRUE(t, check_tree(t, &mt));
		KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 50, 3150, nullptr, GFP_KERNEL), 0);
		KTEST_EXPECT_TRUE(t, mtree_empty(&mt));
		KTEST_EXPECT_EQ(t, mt_height(&mt), 0u);
		rcu_stub_quiescent();
		KTEST_EXPECT_EQ(t, maple_debug::live_nodes, base);
	}
}

// A bulk load whose last leaf ends nearly empty: mas_destroy moves entries from the left
// sibling into it.
KTEST(maple_tree, bulk_last_leaf)
{
	static const unsigned int flag_rows[] = {0, MT_FLAGS_USE_RCU, MT_FLAGS_ALLOC_RANGE};
	for (unsigned int flags : flag_rows) {
		struct maple_tree mt;
		long base = maple_debug::live_nodes;
		mt_init_flags(&mt, flags);
		MA_STATE(mas, &mt, 0, 0);
		mtree_lock(&mt);
		// In RCU mode every store copies its leaf: reserve for more entries.
		KTEST_ASSERT_EQ(t, mas_expected_entries(&mas, flags & MT_FLAGS_USE_RCU ? 200 : 16), 0);
		KTEST_EXPECT_GT(t, mas_allocated(&mas), 3ul);
		for (unsigned long i = 0; i < 16; i++) {
			mas_set_range(&mas, 10 * i, 10 * i + 9);
			mas_store(&mas, val(i));
		}
		KTEST_EXPECT_EQ(t, mt_height(&mt), 2u);
		KTEST_EXPECT_EQ(t, root_node(&mt)->mr64.pivot[0], 109ul);
		mas_set_range(&mas, 120, 159);
		mas_store(&mas, nullptr);
		KTEST_EXPECT_EQ(t, child_end(&mt, 1), 1);
		mas_destroy(&mas);
		mtree_unlock(&mt);
		KTEST_EXPECT_EQ(t, child_end(&mt, 0), 8);
		KTEST_EXPECT_EQ(t, child_end(&mt, 1), 3);
		KTEST_EXPECT_EQ(t, ma_pivots(root_node(&mt), root_type(&mt))[0], 89ul);
		KTEST_EXPECT_TRUE(t, check_tree(t, &mt));
		for (unsigned long i = 0; i < 12; i++)
			KTEST_EXPECT_TRUE(t, mtree_load(&mt, 10 * i) == val(i));
		KTEST_EXPECT_TRUE(t, mtree_load(&mt, 120) == nullptr);
		mtree_destroy(&mt);
		rcu_stub_quiescent();
		KTEST_EXPECT_EQ(t, maple_debug::live_nodes, base);
	}
}

// ---------------------------------------------------------------------------------------
// Node supply

KTEST(maple_tree, preallocate_counts)
{
	struct row {
		const char *what;
		unsigned int flags;
		unsigned long ranges; // contiguous ranges of 10 stored first
		unsigned long index, last;
		unsigned long reserved;
	};
	static const row rows[] = {
		{"exact fit", 0, 4, 10, 19, 0},
		{"[0, 0] into an empty tree", 0, 0, 0, 0, 0},
		{"[0, 5] into an empty tree", 0, 0, 0, 5, 1},
		{"node store, RCU mode", MT_FLAGS_USE_RCU, 4, 12, 13, 1},
		{"node store", 0, 4, 12, 13, 0},
		{"slot store, RCU mode", MT_FLAGS_USE_RCU, 8, 15, 29, 0},
		{"split of a root leaf", 0, 15, 150, 159, 3},
	};
	for (const row &r : rows) {
		struct maple_tree mt;
		long base = maple_debug::live_nodes;
		mt_init_flags(&mt, r.flags);
		fill(t, &mt, 0, r.ranges, 10);
		MA_STATE(mas, &mt, r.index, r.last);
		mtree_lock(&mt);
		int ret = mas_preallocate(&mas, val(77), GFP_KERNEL);
		unsigned long got = mas_allocated(&mas);
		mas_store_prealloc(&mas, val(77));
		mtree_unlock(&mt);
		if (ret || got != r.reserved)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, %lu nodes reserved, expected %lu",
				   r.what, ret, got, r.reserved);
		KTEST_EXPECT_EQ(t, mas_allocated(&mas), 0ul);
		KTEST_EXPECT_TRUE(t, mtree_load(&mt, r.index) == val(77));
		KTEST_EXPECT_TRUE(t, mtree_load(&mt, r.last) == val(77));
		KTEST_EXPECT_TRUE(t, check_tree(t, &mt));
		mtree_destroy(&mt);
		rcu_stub_quiescent();
		KTEST_EXPECT_EQ(t, maple_debug::live_nodes, base);
	}

	// Requests beyond one array of spares continue in the arrays of the spares themselves.
	static const int requests[] = {1, 30, 31, 32, 61, 100};
	for (int n : requests) {
		DEFINE_MTREE(mt);
		long base = maple_debug::live_nodes;
		MA_STATE(mas, &mt, 0, 0);
		mas_node_count_gfp(&mas, n, GFP_KERNEL);
		KTEST_EXPECT_EQ(t, mas_allocated(&mas), (unsigned long)n);
		KTEST_EXPECT_EQ(t, maple_debug::live_nodes, base + n);
		// The head came singly, the rest in bulk into its array, then into the array of
		// the node in its first slot.
		if (n == 31 || n == 32) {
			KTEST_EXPECT_EQ(t, mas.alloc->node_count, 30);
			KTEST_EXPECT_EQ(t, mas.alloc->slot[0]->node_count, n == 32 ? 1 : 0);
		}
		mas_destroy(&mas);
		KTEST_EXPECT_TRUE(t, mas.alloc == nullptr);
		KTEST_EXPECT_EQ(t, maple_debug::live_nodes, base);
	}
}

KTEST(maple_tree, live_nodes_after_destroy)
{
	static const unsigned int flag_rows[] = {0, MT_FLAGS_USE_RCU, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU};
	for (unsigned int flags : flag_rows) {
		struct maple_tree mt;
		long base = maple_debug::live_nodes;
		mt_init_flags(&mt, flags);
		fill(t, &mt, 0, 1500, 3);
		KTEST_ASSERT_TRUE(t, mt_height(&mt) >= 3);
		unsigned long nodes = count_nodes(&mt);
		rcu_stub_quiescent();
		KTEST_EXPECT_EQ(t, maple_debug::live_nodes, base + (long)nodes);
		mtree_destroy(&mt);
		KTEST_EXPECT_TRUE(t, mtree_empty(&mt));
		KTEST_EXPECT_EQ(t, mt_height(&mt), 0u);
		KTEST_EXPECT_EQ(t, mt.ma_flags, flags);
		if (flags & MT_FLAGS_USE_RCU)
			KTEST_EXPECT_EQ(t, maple_debug::live_nodes, base + (long)nodes);
		rcu_stub_quiescent();
		KTEST_EXPECT_EQ(t, maple_debug::live_nodes, base);
	}
}

// A failing node allocation leaves the tree as it was; the retry then succeeds.
KTEST(maple_tree, allocation_failure)
{
	struct row {
		const char *what;
		unsigned long ranges;
		unsigned long index, last;
		int fail_nth; // which allocation call fails
		unsigned long held; // spares held after the failure
	};
	static const row rows[] = {
		{"single node: root leaf", 0, 0, 5, 1, 0},
		{"bulk request: spanning store", 200, 1003, 1503, 2, 1},
		{"single node: spanning store", 200, 1003, 1503, 1, 0},
	};
	for (const row &r : rows) {
		DEFINE_MTREE(mt);
		long base = maple_debug::live_nodes;
		for (unsigned long i = 0; i < r.ranges; i++)
			mtree_store_range(&mt, 10 * i, 10 * i + 5, val(i), GFP_KERNEL);
		unsigned long nodes = count_nodes(&mt);
		unsigned int height = mt_height(&mt);
		void *root = mt.ma_root;
		MA_STATE(mas, &mt, r.index, r.last);
		mtree_lock(&mt);
		maple_debug::fail_nth = r.fail_nth;
		void *old = mas_store(&mas, val(999));
		maple_debug::fail_nth = 0;
		KTEST_EXPECT_TRUE(t, old == nullptr);
		KTEST_EXPECT_EQ(t, mas.status, ma_error);
		KTEST_EXPECT_EQ(t, (long)mas.node, -46l);
		if (mas_allocated(&mas) != r.held)
			ktest_fail(t, __FILE__, __LINE__, "%s: %lu spares held", r.what, mas_allocated(&mas));
		KTEST_EXPECT_TRUE(t, mt.ma_root == root);
		KTEST_EXPECT_EQ(t, mt_height(&mt), height);
		KTEST_EXPECT_EQ(t, count_nodes(&mt), nodes);
		KTEST_EXPECT_TRUE(t, mtree_load(&mt, r.index) != val(999));
		KTEST_EXPECT_TRUE(t, mas_nomem(&mas, GFP_KERNEL));
		KTEST_EXPECT_EQ(t, mas.status, ma_start);
		mas_set_range(&mas, r.index, r.last);
		mas_store(&mas, val(999));
		mtree_unlock(&mt);
		KTEST_EXPECT_TRUE(t, mtree_load(&mt, r.index) == val(999));
		KTEST_EXPECT_TRUE(t, check_tree(t, &mt));
		mtree_destroy(&mt);
		KTEST_EXPECT_EQ(t, maple_debug::live_nodes, base);
	}

	// Reservations that fail free what they got and leave the cursor to walk afresh.
	{
		DEFINE_MTREE(mt);
		long base = maple_debug::live_nodes;
		fill(t, &mt, 0, 300, 10);
		long with_tree = maple_debug::live_nodes;
		MA_STATE(mas, &mt, 1005, 2505);
		mtree_lock(&mt);
		maple_debug::fail_nth = 2;
		KTEST_EXPECT_EQ(t, mas_preallocate(&mas, val(1), GFP_KERNEL), -ENOMEM);
		KTEST_EXPECT_EQ(t, mas.status, ma_start);
		KTEST_EXPECT_TRUE(t, mas.alloc == nullptr);
		KTEST_EXPECT_EQ(t, maple_debug::live_nodes, with_tree);
		MA_STATE(bulk, &mt, 0, 0);
		maple_debug::fail_nth = 1;
		KTEST_EXPECT_EQ(t, mas_expected_entries(&bulk, 1000), -ENOMEM);
		maple_debug::fail_nth = 0;
		KTEST_EXPECT_TRUE(t, bulk.alloc == nullptr);
		KTEST_EXPECT_EQ(t, bulk.mas_flags, 0);
		mtree_unlock(&mt);
		KTEST_EXPECT_EQ(t, maple_debug::live_nodes, with_tree);
		KTEST_EXPECT_TRUE(t, mtree_load(&mt, 1005) == val(100));
		mtree_destroy(&mt);
		KTEST_EXPECT_EQ(t, maple_debug::live_nodes, base);
	}

	// The locked store retries through the blocking allocation.
	DEFINE_MTREE(mt);
	maple_debug::fail_nth = 1;
	KTEST_EXPECT_EQ(t, mtree_store_range(&mt, 3, 9, val(1), GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, maple_debug::fail_nth, 0);
	KTEST_EXPECT_TRUE(t, mtree_load(&mt, 4) == val(1));
	// Without blocking the retry allocates under the lock.
	maple_debug::fail_nth = 1;
	KTEST_EXPECT_EQ(t, mtree_insert_range(&mt, 20, 29, val(2), GFP_NOWAIT), 0);
	maple_debug::fail_nth = 0;
	mtree_destroy(&mt);
}

// ---------------------------------------------------------------------------------------
// Duplication

namespace
{

// Node-for-node comparison of a tree and its copy.
bool same_node(struct ktest *t, struct maple_enode *a, struct maple_enode *b, unsigned long max,
	       struct maple_node *b_parent)
{
	if (mte_node_type(a) != mte_node_type(b)) {
		ktest_fail(t, __FILE__, __LINE__, "kinds differ");
		return false;
	}
	struct maple_node *na = mte_to_node(a), *nb = mte_to_node(b);
	enum maple_type type = mte_node_type(a);
	if (na == nb || (b_parent && (mte_parent(b) != b_parent ||
				      ((unsigned long)na->parent & 0xFF) !=
					      ((unsigned long)nb->parent & 0xFF)))) {
		ktest_fail(t, __FILE__, __LINE__, "parent of the copy");
		return false;
	}
	unsigned long *pa = ma_pivots(na, type), *pb = ma_pivots(nb, type);
	if (!ktest_detail::memeq(pa, pb, mt_pivots[type] * sizeof(unsigned long)) ||
	    !ktest_detail::memeq(ma_meta(na, type), ma_meta(nb, type), sizeof(maple_metadata)) ||
	    (type == maple_arange_64 &&
	     !ktest_detail::memeq(na->ma64.gap, nb->ma64.gap, sizeof(na->ma64.gap)))) {
		ktest_fail(t, __FILE__, __LINE__, "pivots, metadata or gaps differ");
		return false;
	}
	unsigned char end = ma_data_end(na, type, pa, max);
	void **sa = ma_slots(na, type), **sb = ma_slots(nb, type);
	for (unsigned char i = 0; i <= end; i++) {
		if (ma_is_leaf(type)) {
			if (sa[i] != sb[i]) {
				ktest_fail(t, __FILE__, __LINE__, "entries differ");
				return false;
			}
			continue;
		}
		if (!same_node(t, (struct maple_enode *)sa[i], (struct maple_enode *)sb[i],
			       i < end ? pa[i] : max, nb))
			return false;
	}
	return true;
}

} // namespace

KTEST(maple_tree, dup)
{
	static const unsigned int flag_rows[] = {0, MT_FLAGS_ALLOC_RANGE};
	static const unsigned long sizes[] = {0, 1, 5, 2000};
	for (unsigned int flags : flag_rows) {
		for (unsigned long n : sizes) {
			struct maple_tree src, dst;
			mt_init_flags(&src, flags);
			mt_init_flags(&dst, flags);
			for (unsigned long i = 0; i < n; i++)
				mtree_store_range(&src, 7 * i, 7 * i + (i % 5), val(i), GFP_KERNEL);
			KTEST_ASSERT_EQ(t, mtree_dup(&src, &dst, GFP_KERNEL), 0);
			KTEST_EXPECT_EQ(t, dst.ma_flags, src.ma_flags);
			if (xa_is_node(src.ma_root))
				KTEST_EXPECT_TRUE(t, same_node(t, mte_safe_root(src.ma_root),
							       mte_safe_root(dst.ma_root), ULONG_MAX,
							       nullptr));
			else
				KTEST_EXPECT_TRUE(t, src.ma_root == dst.ma_root);
			KTEST_EXPECT_TRUE(t, check_tree(t, &dst));
			// The copy is a tree of its own.
			KTEST_EXPECT_EQ(t, mtree_store_range(&dst, 0, 100, val(5000), GFP_KERNEL), 0);
			KTEST_EXPECT_TRUE(t, mtree_load(&src, 0) == (n ? val(0) : nullptr));
			mtree_destroy(&dst);
			mtree_destroy(&src);
		}
	}
}

KTEST(maple_tree, dup_failure)
{
	struct maple_tree src, dst;
	long base = maple_debug::live_nodes;
	mt_init_flags(&src, MT_FLAGS_ALLOC_RANGE);
	mt_init_flags(&dst, MT_FLAGS_ALLOC_RANGE);
	for (unsigned long i = 0; i < 1200; i++)
		mtree_store_range(&src, 5 * i, 5 * i + 2, val(i), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, mt_height(&src) >= 3);
	long with_src = maple_debug::live_nodes;
	int n;
	for (n = 1;; n++) {
		maple_debug::fail_nth = n;
		int ret = __mt_dup(&src, &dst, GFP_KERNEL);
		bool fired = maple_debug::fail_nth == 0;
		maple_debug::fail_nth = 0;
		if (!fired) {
			KTEST_EXPECT_EQ(t, ret, 0);
			break;
		}
		if (ret != -ENOMEM || !mtree_empty(&dst) || maple_debug::live_nodes != with_src) {
			ktest_fail(t, __FILE__, __LINE__, "failing allocation %d: %d, %ld nodes leaked", n,
				   ret, maple_debug::live_nodes - with_src);
			break;
		}
	}
	KTEST_EXPECT_GT(t, n, 3);
	KTEST_EXPECT_TRUE(t, same_node(t, mte_safe_root(src.ma_root), mte_safe_root(dst.ma_root),
				       ULONG_MAX, nullptr));
	mtree_destroy(&dst);
	mtree_destroy(&src);
	KTEST_EXPECT_EQ(t, maple_debug::live_nodes, base);
}

// ---------------------------------------------------------------------------------------
// Argument checks and the locked calls

KTEST(maple_tree, bad_input)
{
	DEFINE_MTREE(mt);
	log_watch log;
	KTEST_ASSERT_EQ(t, mtree_store_range(&mt, 10, 19, val(1), GFP_KERNEL), 0);

	// A reversed range is refused before the lock is taken (holding it here would hang).
	mtree_lock(&mt);
	KTEST_EXPECT_EQ(t, mtree_store_range(&mt, 10, 5, val(2), GFP_KERNEL), -EINVAL);
	KTEST_EXPECT_EQ(t, mtree_insert_range(&mt, 10, 5, val(2), GFP_KERNEL), -EINVAL);
	mtree_unlock(&mt);

	// Reserved values warn once; the zero entry is stored and reads as NULL.
	KTEST_EXPECT_EQ(t, mtree_store(&mt, 30, (void *)2, GFP_KERNEL), -EINVAL);
	KTEST_EXPECT_EQ(t, mtree_store(&mt, 30, (void *)0x402, GFP_KERNEL), -EINVAL);
	KTEST_EXPECT_EQ(t, log.count("maple_tree.cpp"), 1);
	KTEST_EXPECT_TRUE(t, mtree_load(&mt, 30) == nullptr);
	KTEST_EXPECT_EQ(t, mtree_store(&mt, 30, MT_ZERO_ENTRY, GFP_KERNEL), 0);
	KTEST_EXPECT_TRUE(t, mtree_load(&mt, 30) == nullptr);
	MA_STATE(mas, &mt, 30, 30);
	KTEST_EXPECT_TRUE(t, mas_walk(&mas) == MT_ZERO_ENTRY);

	// Inserts only into NULL ranges.
	KTEST_EXPECT_EQ(t, mtree_insert(&mt, 15, val(3), GFP_KERNEL), -EEXIST);
	KTEST_EXPECT_EQ(t, mtree_insert_range(&mt, 5, 25, val(3), GFP_KERNEL), -EEXIST);
	KTEST_EXPECT_TRUE(t, mtree_load(&mt, 5) == nullptr);
	KTEST_EXPECT_TRUE(t, mtree_load(&mt, 15) == val(1));
	KTEST_EXPECT_EQ(t, mtree_insert_range(&mt, 0, 9, val(3), GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, mtree_insert(&mt, 25, val(4), GFP_KERNEL), 0);
	KTEST_EXPECT_TRUE(t, mtree_erase(&mt, 27) == nullptr);
	KTEST_EXPECT_TRUE(t, mtree_erase(&mt, 12) == val(1));
	KTEST_EXPECT_TRUE(t, mtree_load(&mt, 10) == nullptr);
	KTEST_EXPECT_TRUE(t, check_tree(t, &mt));

	// Gap searches and allocations.
	struct row {
		unsigned long min, max, size;
		int ret;
	};
	static const row area_rows[] = {
		{0, 100, 0, -EINVAL},
		{50, 40, 1, -EINVAL},
		{10, 14, 6, -EINVAL},
		{0, 9, 1, -EBUSY},
		{0, 30, 3, 0},
	};
	for (const row &r : area_rows) {
		mas_reset(&mas);
		KTEST_EXPECT_EQ(t, mas_empty_area(&mas, r.min, r.max, r.size), r.ret);
		mas_reset(&mas);
		KTEST_EXPECT_EQ(t, mas_empty_area_rev(&mas, r.min, r.max, r.size), r.ret);
	}
	unsigned long start = 77;
	KTEST_EXPECT_EQ(t, mtree_alloc_range(&mt, &start, val(5), 1, 0, 100, GFP_KERNEL), -EINVAL);
	unsigned long next = 0;
	KTEST_EXPECT_EQ(t, mtree_alloc_cyclic(&mt, &start, val(5), 0, 100, &next, GFP_KERNEL), -EINVAL);
	KTEST_EXPECT_EQ(t, start, 77ul);

	// Duplication into a tree that is not empty, or of another kind.
	struct maple_tree other;
	mt_init_flags(&other, MT_FLAGS_ALLOC_RANGE);
	KTEST_EXPECT_EQ(t, mtree_dup(&mt, &other, GFP_KERNEL), -EINVAL);
	KTEST_EXPECT_TRUE(t, mtree_empty(&other));
	mt_init(&other);
	mtree_store(&other, 1, val(9), GFP_KERNEL);
	void *root = mt.ma_root;
	KTEST_EXPECT_EQ(t, mtree_dup(&mt, &other, GFP_KERNEL), -EINVAL);
	KTEST_EXPECT_TRUE(t, mtree_load(&other, 1) == val(9));
	KTEST_EXPECT_TRUE(t, mt.ma_root == root);
	mtree_destroy(&other);
	mtree_destroy(&mt);
}

KTEST(maple_tree, allocation_calls)
{
	struct maple_tree mt;
	mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
	MA_STATE(mas, &mt, 0, 0);
	KTEST_EXPECT_EQ(t, mas_empty_area(&mas, 0, 100, 10), 0);
	KTEST_EXPECT_EQ(t, mas.index, 0ul);
	KTEST_EXPECT_EQ(t, mas.last, 9ul);
	mas_reset(&mas);
	KTEST_EXPECT_EQ(t, mas_empty_area_rev(&mas, 0, 100, 10), 0);
	KTEST_EXPECT_EQ(t, mas.index, 91ul);
	KTEST_EXPECT_EQ(t, mas.last, 100ul);

	// A root entry at 0 only.
	KTEST_ASSERT_EQ(t, mtree_store(&mt, 0, val(0), GFP_KERNEL), 0);
	mas_reset(&mas);
	KTEST_EXPECT_EQ(t, mas_empty_area(&mas, 0, 10, 1), 0);
	KTEST_EXPECT_EQ(t, mas.index, 1ul);
	mas_reset(&mas);
	KTEST_EXPECT_EQ(t, mas_empty_area(&mas, 0, 0, 1), -EBUSY);

	unsigned long start;
	KTEST_EXPECT_EQ(t, mtree_alloc_range(&mt, &start, val(1), 10, 5, 1000, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, start, 5ul);
	KTEST_EXPECT_EQ(t, mtree_alloc_rrange(&mt, &start, val(2), 10, 5, 1000, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, start, 991ul);
	KTEST_EXPECT_EQ(t, mtree_alloc_range(&mt, &start, val(3), 990, 0, 1000, GFP_KERNEL), -EBUSY);
	KTEST_EXPECT_EQ(t, mtree_alloc_range(&mt, &start, (void *)0x12, 1, 0, 1000, GFP_KERNEL),
			-EINVAL);
	KTEST_EXPECT_TRUE(t, mtree_load(&mt, 14) == val(1));
	KTEST_EXPECT_TRUE(t, mtree_load(&mt, 1000) == val(2));
	KTEST_EXPECT_TRUE(t, check_tree(t, &mt));

	// Cyclic allocation: wraps to the start of the range and says so.
	unsigned long next = 0;
	for (unsigned long i = 0; i < 4; i++) {
		KTEST_EXPECT_EQ(t, mtree_alloc_cyclic(&mt, &start, val(10 + i), 2000, 2003, &next,
						      GFP_KERNEL), 0);
		KTEST_EXPECT_EQ(t, start, 2000 + i);
	}
	mtree_erase(&mt, 2001);
	KTEST_EXPECT_EQ(t, mtree_alloc_cyclic(&mt, &start, val(20), 2000, 2003, &next, GFP_KERNEL), 1);
	KTEST_EXPECT_EQ(t, start, 2001ul);
	KTEST_EXPECT_EQ(t, mtree_alloc_cyclic(&mt, &start, val(21), 2000, 2003, &next, GFP_KERNEL),
			-EBUSY);
	// Handing out the top index wraps next to 0: the next success reports it once.
	next = ULONG_MAX;
	KTEST_EXPECT_EQ(t, mtree_alloc_cyclic(&mt, &start, val(22), 3000, ULONG_MAX, &next, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, start, ULONG_MAX);
	KTEST_EXPECT_EQ(t, next, 0ul);
	KTEST_EXPECT_EQ(t, mtree_alloc_cyclic(&mt, &start, val(23), 3000, ULONG_MAX, &next, GFP_KERNEL), 1);
	KTEST_EXPECT_EQ(t, start, 3000ul);
	KTEST_EXPECT_EQ(t, mtree_alloc_cyclic(&mt, &start, val(24), 3000, ULONG_MAX, &next, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, start, 3001ul);
	KTEST_EXPECT_TRUE(t, check_tree(t, &mt));
	mtree_destroy(&mt);
}

// A tree under its owner's lock: the calls never touch the tree's own lock word, which holds
// the owner's lock description.
KTEST(maple_tree, external_lock)
{
	struct maple_tree mt;
	static int owner_lock;
	mt_init_flags(&mt, MT_FLAGS_LOCK_EXTERN | MT_FLAGS_ALLOC_RANGE);
	mt_set_external_lock(&mt, &owner_lock);
	for (unsigned long i = 0; i < 300; i++)
		KTEST_EXPECT_EQ(t, mtree_store_range(&mt, 4 * i, 4 * i + 1, val(i), GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, mtree_insert(&mt, 2, val(1), GFP_KERNEL), 0);
	KTEST_EXPECT_TRUE(t, mtree_erase(&mt, 4) == val(1));
	unsigned long start;
	KTEST_EXPECT_EQ(t, mtree_alloc_range(&mt, &start, val(2), 2, 0, ULONG_MAX, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, start, 3ul);
	maple_debug::fail_nth = 1;
	KTEST_EXPECT_EQ(t, mtree_store_range(&mt, 5000, 5100, val(3), GFP_KERNEL), 0);
	maple_debug::fail_nth = 0;
	struct maple_tree copy;
	mt_init_flags(&copy, MT_FLAGS_LOCK_EXTERN | MT_FLAGS_ALLOC_RANGE);
	mt_set_external_lock(&copy, &owner_lock);
	KTEST_EXPECT_EQ(t, mtree_dup(&mt, &copy, GFP_KERNEL), 0);
	KTEST_EXPECT_TRUE(t, check_tree(t, &mt));
	mtree_destroy(&mt);
	mtree_destroy(&copy);
	KTEST_EXPECT_TRUE(t, mt.ma_external_lock == &owner_lock);
	KTEST_EXPECT_TRUE(t, copy.ma_external_lock == &owner_lock);
	KTEST_EXPECT_EQ(t, owner_lock, 0);
}

// A reader in an RCU-mode tree keeps its place across writes that replace the nodes it
// stands on: it sees they are dead and re-walks from where it was. Writes of one slot are
// made in place, and the reader reads the new slot.
KTEST(maple_tree, reader_across_writes)
{
	enum write_kind { NODE_STORE, ERASE_NEXT, FILL_LEAF, SPANNING };
	struct row {
		const char *what;
		write_kind kind;
		bool leaf_dies;
	};
	static const row rows[] = {
		{"node store in the reader's range", NODE_STORE, true},
		{"erase of the next entry, in place", ERASE_NEXT, false},
		{"the reader's leaf filled until it splits", FILL_LEAF, true},
		{"spanning store over the reader's leaf", SPANNING, true},
	};
	for (const row &r : rows) {
		struct maple_tree mt;
		mt_init_flags(&mt, MT_FLAGS_USE_RCU);
		fill(t, &mt, 0, 1000, 4);
		retire_watch watch;
		MA_STATE(mas, &mt, 500, 500);
		rcu_read_lock();
		void *first = mas_walk(&mas);
		struct maple_node *leaf = mas_mn(&mas);
		unsigned long saved_last = mas.last, lo = mas.min, hi = mas.max;

		switch (r.kind) {
		case NODE_STORE:
			mtree_store_range(&mt, 501, 501, val(7000), GFP_KERNEL);
			break;
		case ERASE_NEXT:
			mtree_erase(&mt, 504);
			break;
		case FILL_LEAF:
			for (unsigned long k = lo; k <= hi; k += 2)
				mtree_store_range(&mt, k, k, val(5000 + k), GFP_KERNEL);
			break;
		case SPANNING:
			mtree_store_range(&mt, lo - 100, hi + 100, val(7000), GFP_KERNEL);
			break;
		}
		bool dead = ma_dead_node(leaf);

		// What the new tree holds after the range that contains the reader's last index.
		MA_STATE(probe, &mt, saved_last, saved_last);
		mas_walk(&probe);
		unsigned long after = probe.last + 1;
		void *want = mt_find(&mt, &after, ULONG_MAX);
		void *got = mas_next(&mas, ULONG_MAX);
		rcu_read_unlock();
		if (first != val(125) || dead != r.leaf_dies || got != want)
			ktest_fail(t, __FILE__, __LINE__, "%s: leaf %s, next %p, expected %p", r.what,
				   dead ? "dead" : "alive", got, want);
		KTEST_EXPECT_TRUE(t, check_tree(t, &mt));
		mtree_destroy(&mt);
		rcu_stub_quiescent();
	}
}
