// Red-black trees: the colour rules, black heights, parent links and in-order sequence are
// checked after every step of fixed-seed random insert and erase sequences, for the plain,
// cached and augmented forms; plus navigation, replacement and the spelled-out shapes.
#include <orvex/kernel.h>
#include <orvex/rbtree_augmented.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/test_prng.h"

KTEST_SUITE(rbtree, KTEST_BOOT);

namespace
{

struct tnode {
	struct rb_node rb;
	u32 key;
	u32 val;
	u32 max_val; // the largest val of the subtree (augmented form)
	bool in_tree;
};

constexpr unsigned int NNODES = 600;
tnode nodes[NNODES];

#define TNODE_VAL(n) ((n)->val)
RB_DECLARE_CALLBACKS_MAX(static, max_cb, struct tnode, rb, u32, max_val, TNODE_VAL)

// The augmented callbacks, counting rotations.
unsigned int rotations;
void count_rotate(struct rb_node *old, struct rb_node *new_)
{
	rotations++;
	max_cb_rotate(old, new_);
}
const struct rb_augment_callbacks counting_cb = {max_cb_propagate, max_cb_copy, count_rotate};

struct tnode *entry(struct rb_node *rb)
{
	return rb_entry(rb, struct tnode, rb);
}

// Links n below the last node whose key is not greater (equal keys go right).
void insert(struct tnode *n, struct rb_root *root, bool augmented)
{
	struct rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		struct tnode *p = entry(parent);
		if (augmented && p->max_val < n->val)
			p->max_val = n->val;
		link = n->key < p->key ? &parent->rb_left : &parent->rb_right;
	}
	n->max_val = n->val;
	rb_link_node(&n->rb, parent, link);
	if (augmented)
		rb_insert_augmented(&n->rb, root, &counting_cb);
	else
		rb_insert_color(&n->rb, root);
	n->in_tree = true;
}

void insert_cached(struct tnode *n, struct rb_root_cached *root)
{
	struct rb_node **link = &root->rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		if (n->key < entry(parent)->key) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&n->rb, parent, link);
	rb_insert_color_cached(&n->rb, root, leftmost);
	n->in_tree = true;
}

struct checker {
	struct ktest *t;
	bool augmented;
	unsigned int count = 0;
	bool ok = true;

	void fail(const char *what, const struct tnode *n)
	{
		if (ok)
			ktest_fail(t, __FILE__, __LINE__, "%s at key %u", what, n ? n->key : 0);
		ok = false;
	}

	// Returns the black height of the subtree (missing children count 1).
	int walk(struct rb_node *rb, struct rb_node *parent)
	{
		if (!rb)
			return 1;
		struct tnode *n = entry(rb);
		count++;
		if (rb_parent(rb) != parent)
			fail("wrong parent link", n);
		if (rb_is_red(rb) && parent && rb_is_red(parent))
			fail("red node with a red parent", n);
		if (rb->rb_left && entry(rb->rb_left)->key > n->key)
			fail("left child orders after its parent", n);
		if (rb->rb_right && entry(rb->rb_right)->key < n->key)
			fail("right child orders before its parent", n);
		int lh = walk(rb->rb_left, rb);
		int rh = walk(rb->rb_right, rb);
		if (lh != rh)
			fail("black heights differ", n);
		if (augmented) {
			u32 m = n->val;
			if (rb->rb_left)
				m = max(m, entry(rb->rb_left)->max_val);
			if (rb->rb_right)
				m = max(m, entry(rb->rb_right)->max_val);
			if (m != n->max_val)
				fail("stale subtree maximum", n);
		}
		return lh + (rb_is_black(rb) ? 1 : 0);
	}

	// The whole tree: the rules, the node count, and the in-order walk both ways.
	void check(const struct rb_root *root, unsigned int expected)
	{
		if (root->rb_node && !rb_is_black(root->rb_node))
			fail("red root", entry(root->rb_node));
		walk(root->rb_node, nullptr);
		if (count != expected)
			fail("node count", nullptr);

		unsigned int fwd = 0, back = 0;
		struct rb_node *prev = nullptr;
		for (struct rb_node *rb = rb_first(root); rb; rb = rb_next(rb)) {
			if (prev && entry(prev)->key > entry(rb)->key)
				fail("in-order walk out of order", entry(rb));
			if (rb_prev(rb) != prev)
				fail("rb_prev does not mirror rb_next", entry(rb));
			prev = rb;
			fwd++;
		}
		if (prev != rb_last(root))
			fail("rb_last is not the end of the walk", nullptr);
		for (struct rb_node *rb = rb_last(root); rb; rb = rb_prev(rb))
			back++;
		if (fwd != expected || back != expected)
			fail("walk length", nullptr);
	}
};

void reset_nodes(test_prng &rng, u32 key_range)
{
	for (unsigned int i = 0; i < NNODES; i++) {
		nodes[i] = {};
		nodes[i].key = (u32)rng.below(key_range);
		nodes[i].val = (u32)rng.below(100000);
	}
}

// Random inserts and erases, with the whole tree checked after each step.
void random_sequence(struct ktest *t, u64 seed, bool augmented, u32 key_range)
{
	test_prng rng(seed);
	struct rb_root root = RB_ROOT;
	unsigned int in_tree = 0;

	reset_nodes(rng, key_range);
	for (unsigned int step = 0; step < 3 * NNODES; step++) {
		struct tnode *n = &nodes[rng.below(NNODES)];
		// Grow for the first half, then lean towards shrinking.
		bool want_insert = step < NNODES ? rng.below(4) != 0 : rng.below(3) == 0;
		if (!n->in_tree && want_insert) {
			rotations = 0;
			insert(n, &root, augmented);
			in_tree++;
			if (augmented && rotations > 2)
				ktest_fail(t, __FILE__, __LINE__, "insertion rotated %u times",
					   rotations);
		} else if (n->in_tree && !want_insert) {
			rotations = 0;
			if (augmented)
				rb_erase_augmented(&n->rb, &root, &counting_cb);
			else
				rb_erase(&n->rb, &root);
			n->in_tree = false;
			in_tree--;
			if (augmented && rotations > 3)
				ktest_fail(t, __FILE__, __LINE__, "removal rotated %u times",
					   rotations);
		} else {
			continue;
		}
		checker c{t, augmented};
		c.check(&root, in_tree);
		if (!c.ok)
			return;
	}
	// Empty it completely.
	for (auto &n : nodes) {
		if (!n.in_tree)
			continue;
		if (augmented)
			rb_erase_augmented(&n.rb, &root, &counting_cb);
		else
			rb_erase(&n.rb, &root);
		n.in_tree = false;
	}
	KTEST_EXPECT_TRUE(t, RB_EMPTY_ROOT(&root));
}

} // namespace

KTEST(rbtree, random_insert_erase)
{
	random_sequence(t, 0x7ee00001, false, 1000000);
	// Many equal keys.
	random_sequence(t, 0x7ee00002, false, 8);
}

KTEST(rbtree, random_augmented_maximum)
{
	random_sequence(t, 0x7ee00003, true, 1000000);
	random_sequence(t, 0x7ee00004, true, 16);
}

KTEST(rbtree, shapes)
{
	struct rb_root root = RB_ROOT;
	tnode n[3] = {};
	for (int i = 0; i < 3; i++)
		n[i].key = (u32)i + 1;

	insert(&n[0], &root, false);
	KTEST_EXPECT_TRUE(t, root.rb_node == &n[0].rb);
	KTEST_EXPECT_TRUE(t, rb_is_black(&n[0].rb));
	KTEST_EXPECT_TRUE(t, rb_parent(&n[0].rb) == nullptr);

	// 1, 2, 3 in order: 2 becomes the black root with red children.
	insert(&n[1], &root, false);
	insert(&n[2], &root, false);
	KTEST_EXPECT_TRUE(t, root.rb_node == &n[1].rb);
	KTEST_EXPECT_TRUE(t, rb_is_black(&n[1].rb));
	KTEST_EXPECT_TRUE(t, n[1].rb.rb_left == &n[0].rb && rb_is_red(&n[0].rb));
	KTEST_EXPECT_TRUE(t, n[1].rb.rb_right == &n[2].rb && rb_is_red(&n[2].rb));

	KTEST_EXPECT_TRUE(t, rb_next(&n[2].rb) == nullptr);
	KTEST_EXPECT_TRUE(t, rb_prev(&n[0].rb) == nullptr);
	KTEST_EXPECT_TRUE(t, rb_next(&n[0].rb) == &n[1].rb);

	// Post-order: left child, right child, root.
	struct rb_node *p = rb_first_postorder(&root);
	KTEST_EXPECT_TRUE(t, p == &n[0].rb);
	p = rb_next_postorder(p);
	KTEST_EXPECT_TRUE(t, p == &n[2].rb);
	p = rb_next_postorder(p);
	KTEST_EXPECT_TRUE(t, p == &n[1].rb);
	KTEST_EXPECT_TRUE(t, rb_next_postorder(p) == nullptr);
	KTEST_EXPECT_TRUE(t, rb_next_postorder(nullptr) == nullptr);

	// An empty-marked node has no neighbours.
	rb_erase(&n[0].rb, &root);
	RB_CLEAR_NODE(&n[0].rb);
	KTEST_EXPECT_TRUE(t, RB_EMPTY_NODE(&n[0].rb));
	KTEST_EXPECT_TRUE(t, rb_next(&n[0].rb) == nullptr);
	KTEST_EXPECT_TRUE(t, rb_prev(&n[0].rb) == nullptr);

	// Erasing the root of a one-node tree leaves it empty.
	struct rb_root one = RB_ROOT;
	tnode solo = {};
	insert(&solo, &one, false);
	rb_erase(&solo.rb, &one);
	KTEST_EXPECT_TRUE(t, RB_EMPTY_ROOT(&one));
	KTEST_EXPECT_TRUE(t, rb_first(&one) == nullptr && rb_last(&one) == nullptr);
	KTEST_EXPECT_TRUE(t, rb_first_postorder(&one) == nullptr);
}

KTEST(rbtree, postorder_walk_frees_safely)
{
	test_prng rng(0x7ee00005);
	struct rb_root root = RB_ROOT;
	reset_nodes(rng, 1000);
	for (unsigned int i = 0; i < 100; i++)
		insert(&nodes[i], &root, false);

	// Each node comes after both of its children; the body may trash the node it is given.
	struct tnode *pos, *n;
	unsigned int visited = 0;
	bool order_ok = true;
	rbtree_postorder_for_each_entry_safe(pos, n, &root, rb)
	{
		if (pos->rb.rb_left && entry(pos->rb.rb_left)->in_tree)
			order_ok = false;
		if (pos->rb.rb_right && entry(pos->rb.rb_right)->in_tree)
			order_ok = false;
		pos->in_tree = false;
		visited++;
	}
	KTEST_EXPECT_TRUE(t, order_ok);
	KTEST_EXPECT_EQ(t, visited, 100U);
}

KTEST(rbtree, replace_node)
{
	test_prng rng(0x7ee00006);
	struct rb_root root = RB_ROOT;
	reset_nodes(rng, 100000);
	for (unsigned int i = 0; i < 200; i++)
		insert(&nodes[i], &root, false);

	// Replace 50 nodes (the root among them) with spare nodes of the same key, half of them
	// through the RCU form.
	for (unsigned int i = 0; i < 50; i++) {
		struct tnode *victim = i == 0 ? entry(root.rb_node) : &nodes[i * 3];
		struct tnode *spare = &nodes[300 + i];
		spare->key = victim->key;
		bool was_red = rb_is_red(&victim->rb);
		if (i % 2)
			rb_replace_node(&victim->rb, &spare->rb, &root);
		else
			rb_replace_node_rcu(&victim->rb, &spare->rb, &root);
		victim->in_tree = false;
		spare->in_tree = true;
		KTEST_EXPECT_EQ(t, (bool)rb_is_red(&spare->rb), was_red);
	}
	checker c{t, false};
	c.check(&root, 200);
	KTEST_EXPECT_TRUE(t, c.ok);
	for (struct rb_node *rb = rb_first(&root); rb; rb = rb_next(rb))
		KTEST_EXPECT_TRUE(t, entry(rb)->in_tree);
}

KTEST(rbtree, cached_leftmost_and_helpers)
{
	test_prng rng(0x7ee00007);
	struct rb_root_cached root = RB_ROOT_CACHED;
	reset_nodes(rng, 500);

	auto less = [](struct rb_node *a, const struct rb_node *b) {
		return rb_entry(a, struct tnode, rb)->key < rb_entry(b, struct tnode, rb)->key;
	};
	auto cmp_key = [](const u32 *key, const struct rb_node *b) {
		u32 k = rb_entry(b, struct tnode, rb)->key;
		return *key < k ? -1 : *key > k ? 1 : 0;
	};

	unsigned int count = 0;
	for (unsigned int step = 0; step < 2000; step++) {
		struct tnode *n = &nodes[rng.below(NNODES)];
		if (!n->in_tree) {
			if (step % 2)
				insert_cached(n, &root);
			else
				rb_add_cached(&n->rb, &root, less);
			n->in_tree = true;
			count++;
		} else {
			rb_erase_cached(&n->rb, &root);
			n->in_tree = false;
			count--;
		}
		if (rb_first_cached(&root) != rb_first(&root.rb_root)) {
			ktest_fail(t, __FILE__, __LINE__, "stale leftmost after step %u", step);
			break;
		}
	}
	checker c{t, false};
	c.check(&root.rb_root, count);
	KTEST_EXPECT_TRUE(t, c.ok);

	// Lookups: every in-tree key is found, and rb_for_each visits exactly the nodes with
	// that key, leftmost first.
	for (unsigned int i = 0; i < NNODES; i += 7) {
		u32 key = nodes[i].key;
		unsigned int want = 0;
		for (auto &n : nodes)
			want += n.in_tree && n.key == key;
		struct rb_node *found = rb_find(&key, &root.rb_root, cmp_key);
		KTEST_EXPECT_EQ(t, found != nullptr, want != 0);
		unsigned int seen = 0;
		struct rb_node *rb;
		rb_for_each(rb, &key, &root.rb_root, cmp_key)
		{
			if (!seen && rb_prev(rb) && entry(rb_prev(rb))->key == key)
				ktest_fail(t, __FILE__, __LINE__, "rb_find_first is not leftmost");
			seen++;
		}
		KTEST_EXPECT_EQ(t, seen, want);
	}

	// rb_find_add refuses a duplicate and returns the one present.
	struct rb_root uniq = RB_ROOT;
	tnode a = {}, b = {}, c2 = {};
	a.key = 5;
	b.key = 5;
	c2.key = 6;
	auto cmp_nodes = [](struct rb_node *x, const struct rb_node *y) {
		u32 kx = rb_entry(x, struct tnode, rb)->key,
		    ky = rb_entry(y, struct tnode, rb)->key;
		return kx < ky ? -1 : kx > ky ? 1 : 0;
	};
	KTEST_EXPECT_TRUE(t, rb_find_add(&a.rb, &uniq, cmp_nodes) == nullptr);
	KTEST_EXPECT_TRUE(t, rb_find_add(&b.rb, &uniq, cmp_nodes) == &a.rb);
	KTEST_EXPECT_TRUE(t, rb_find_add(&c2.rb, &uniq, cmp_nodes) == nullptr);
	rb_add(&b.rb, &uniq, less);
	KTEST_EXPECT_TRUE(t, rb_next(&a.rb) == &b.rb); // equal keys after those present
}
