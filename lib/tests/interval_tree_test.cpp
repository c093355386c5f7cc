// Interval trees and timer queues: the subtree maxima and the cached leftmost node after
// every step of random insert and remove sequences, overlap queries against a brute-force
// scan, and the queue's earliest node and expiry order.
#include <orvex/interval_tree.h>
#include <orvex/kernel.h>
#include <orvex/rbtree_augmented.h>
#include <orvex/timerqueue.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/log_watch.h"
#include "lib/tests/test_prng.h"

KTEST_SUITE(interval_tree, KTEST_BOOT);

namespace
{

struct inode_ {
	struct interval_tree_node it;
	unsigned long seq; // insertion order
	bool in_tree;
};

constexpr unsigned int NNODES = 400;
inode_ nodes[NNODES];

inode_ *of(struct interval_tree_node *n)
{
	return container_of(n, inode_, it);
}

struct interval_tree_node *itn(struct rb_node *rb)
{
	return rb_entry(rb, struct interval_tree_node, rb);
}

// The subtree maxima and the black heights; returns the black height, -1 on a fault.
int check_subtree(struct ktest *t, struct rb_node *rb, bool &ok)
{
	if (!rb)
		return 1;
	struct interval_tree_node *n = itn(rb);
	unsigned long m = n->last;
	if (rb->rb_left)
		m = max(m, itn(rb->rb_left)->__subtree_last);
	if (rb->rb_right)
		m = max(m, itn(rb->rb_right)->__subtree_last);
	if (m != n->__subtree_last && ok) {
		ktest_fail(t, __FILE__, __LINE__, "subtree maximum %lu, want %lu at [%lu, %lu]",
			   n->__subtree_last, m, n->start, n->last);
		ok = false;
	}
	if (rb_is_red(rb) && rb_parent(rb) && rb_is_red(rb_parent(rb)))
		ok = false;
	int lh = check_subtree(t, rb->rb_left, ok), rh = check_subtree(t, rb->rb_right, ok);
	if (lh != rh)
		ok = false;
	return lh + (rb_is_black(rb) ? 1 : 0);
}

bool overlaps(const struct interval_tree_node *n, unsigned long start, unsigned long last)
{
	return n->start <= last && start <= n->last;
}

// The overlapping nodes in the tree's order (start, then insertion order) against the
// iteration's answers.
bool query_matches(struct ktest *t, struct rb_root_cached *root, unsigned long start,
		   unsigned long last)
{
	const inode_ *want[NNODES];
	unsigned int nwant = 0;
	for (auto &n : nodes)
		if (n.in_tree && overlaps(&n.it, start, last))
			want[nwant++] = &n;
	// Insertion sort by (start, seq).
	for (unsigned int i = 1; i < nwant; i++)
		for (unsigned int j = i; j > 0; j--) {
			const inode_ *a = want[j - 1], *b = want[j];
			if (a->it.start < b->it.start ||
			    (a->it.start == b->it.start && a->seq < b->seq))
				break;
			want[j - 1] = b;
			want[j] = a;
		}

	unsigned int got = 0;
	for (struct interval_tree_node *n = interval_tree_iter_first(root, start, last); n;
	     n = interval_tree_iter_next(n, start, last)) {
		if (got >= nwant || of(n) != want[got]) {
			ktest_fail(t, __FILE__, __LINE__,
				   "query [%lu, %lu]: answer %u is [%lu, %lu]", start, last, got,
				   n->start, n->last);
			return false;
		}
		got++;
	}
	if (got != nwant) {
		ktest_fail(t, __FILE__, __LINE__, "query [%lu, %lu]: %u answers, want %u", start,
			   last, got, nwant);
		return false;
	}
	return true;
}

} // namespace

KTEST(interval_tree, random_insert_remove_and_query)
{
	test_prng rng(0x17e40001);
	struct rb_root_cached root = RB_ROOT_CACHED;
	unsigned long seq = 0;

	for (auto &n : nodes) {
		n = {};
		n.it.start = rng.below(1000);
		n.it.last = n.it.start + rng.below(rng.below(4) ? 20 : 300);
	}

	for (unsigned int step = 0; step < 2500; step++) {
		inode_ *n = &nodes[rng.below(NNODES)];
		if (!n->in_tree) {
			n->seq = seq++;
			interval_tree_insert(&n->it, &root);
			n->in_tree = true;
		} else {
			interval_tree_remove(&n->it, &root);
			n->in_tree = false;
		}

		bool ok = true;
		if (root.rb_root.rb_node && !rb_is_black(root.rb_root.rb_node))
			ok = false;
		check_subtree(t, root.rb_root.rb_node, ok);
		if (root.rb_leftmost != rb_first(&root.rb_root)) {
			ktest_fail(t, __FILE__, __LINE__, "stale leftmost node");
			ok = false;
		}
		if (!ok) {
			ktest_fail(t, __FILE__, __LINE__, "tree broken after step %u", step);
			return;
		}
		if (step % 5 == 0) {
			unsigned long qs = rng.below(1400);
			unsigned long ql = qs + rng.below(rng.below(2) ? 5 : 200);
			if (!query_matches(t, &root, qs, ql))
				return;
		}
	}
	// Queries at the extremes.
	KTEST_EXPECT_TRUE(t, query_matches(t, &root, 0, ULONG_MAX));
	KTEST_EXPECT_TRUE(t, query_matches(t, &root, 5000, ULONG_MAX));
	KTEST_EXPECT_TRUE(t, query_matches(t, &root, 0, 0));
}

KTEST(interval_tree, overlap_cases)
{
	struct rb_root_cached root = RB_ROOT_CACHED;
	struct interval_tree_node a = {}, b = {}, c = {}, d = {};
	a.start = 1, a.last = 5;
	b.start = 10, b.last = 20;

	KTEST_EXPECT_TRUE(t, interval_tree_iter_first(&root, 0, ULONG_MAX) == nullptr);
	interval_tree_insert(&a, &root);
	interval_tree_insert(&b, &root);
	KTEST_EXPECT_TRUE(t, interval_tree_iter_first(&root, 6, 9) == nullptr);
	KTEST_EXPECT_TRUE(t, interval_tree_iter_first(&root, 5, 10) == &a);
	KTEST_EXPECT_TRUE(t, interval_tree_iter_next(&a, 5, 10) == &b);
	KTEST_EXPECT_TRUE(t, interval_tree_iter_next(&b, 5, 10) == nullptr);
	// A query starting above every end, or ending below every start.
	KTEST_EXPECT_TRUE(t, interval_tree_iter_first(&root, 21, 30) == nullptr);
	KTEST_EXPECT_TRUE(t, interval_tree_iter_first(&root, 0, 0) == nullptr);
	KTEST_EXPECT_EQ(t, itn(root.rb_root.rb_node)->__subtree_last, 20UL);

	// Equal starts: both found, in insertion order.
	c.start = 10, c.last = 12;
	d.start = 10, d.last = 11;
	interval_tree_insert(&c, &root);
	interval_tree_insert(&d, &root);
	struct interval_tree_node *n = interval_tree_iter_first(&root, 11, 11);
	KTEST_EXPECT_TRUE(t, n == &b);
	n = interval_tree_iter_next(n, 11, 11);
	KTEST_EXPECT_TRUE(t, n == &c);
	n = interval_tree_iter_next(n, 11, 11);
	KTEST_EXPECT_TRUE(t, n == &d);

	// Removing the widest interval lowers the maxima.
	interval_tree_remove(&b, &root);
	KTEST_EXPECT_EQ(t, itn(root.rb_root.rb_node)->__subtree_last, 12UL);
	KTEST_EXPECT_TRUE(t, interval_tree_iter_first(&root, 13, 100) == nullptr);
	interval_tree_remove(&a, &root);
	KTEST_EXPECT_TRUE(t, root.rb_leftmost == &c.rb);
}

// The augmented rotation callback on its own: new takes over the old maximum, old recomputes
// from its own end and its children.
KTEST(interval_tree, augment_rotate)
{
	struct interval_tree_node old_ = {}, new_ = {}, child = {};
	old_.last = 3;
	old_.__subtree_last = 50;
	child.__subtree_last = 7;
	old_.rb.rb_left = &child.rb;
	interval_tree_augment_rotate(&old_.rb, &new_.rb);
	KTEST_EXPECT_EQ(t, new_.__subtree_last, 50UL);
	KTEST_EXPECT_EQ(t, old_.__subtree_last, 7UL);
}

namespace
{

struct tq_node {
	struct timerqueue_node node;
	unsigned long seq;
	bool queued;
};

tq_node timers[300];

tq_node *of(struct timerqueue_node *n)
{
	return container_of(n, tq_node, node);
}

} // namespace

KTEST(interval_tree, timerqueue_random)
{
	test_prng rng(0x17e40002);
	struct timerqueue_head head;
	unsigned long seq = 0;
	unsigned int queued = 0;

	timerqueue_init_head(&head);
	for (auto &tm : timers) {
		tm = {};
		timerqueue_init(&tm.node);
		tm.node.expires = (s64)rng.below(60) - 30; // negative times and many equal ones
	}

	for (unsigned int step = 0; step < 3000; step++) {
		tq_node *tm = &timers[rng.below(ARRAY_SIZE(timers))];
		if (!tm->queued) {
			// The answer says whether it is now the earliest: strictly before all
			// others.
			bool earliest = true;
			for (auto &o : timers)
				if (o.queued && o.node.expires <= tm->node.expires)
					earliest = false;
			tm->seq = seq++;
			KTEST_EXPECT_EQ(t, timerqueue_add(&head, &tm->node), earliest);
			tm->queued = true;
			queued++;
		} else {
			queued--;
			KTEST_EXPECT_EQ(t, timerqueue_del(&head, &tm->node), queued != 0);
			tm->queued = false;
			KTEST_EXPECT_FALSE(t, timerqueue_node_queued(&tm->node));
		}

		// The leftmost is the earliest, first queued among equals; iteration follows
		// (expires, queueing order).
		struct timerqueue_node *first = timerqueue_getnext(&head);
		tq_node *want = nullptr;
		for (auto &o : timers)
			if (o.queued &&
			    (!want || o.node.expires < want->node.expires ||
			     (o.node.expires == want->node.expires && o.seq < want->seq)))
				want = &o;
		if ((first ? of(first) : nullptr) != want) {
			ktest_fail(t, __FILE__, __LINE__, "wrong earliest timer after step %u",
				   step);
			return;
		}
		if (step % 50 == 0) {
			unsigned int n = 0;
			for (struct timerqueue_node *p = first, *prev = nullptr; p;
			     prev = p, p = timerqueue_iterate_next(p), n++) {
				if (prev &&
				    (prev->expires > p->expires ||
				     (prev->expires == p->expires && of(prev)->seq > of(p)->seq)))
					ktest_fail(t, __FILE__, __LINE__, "queue out of order");
			}
			KTEST_EXPECT_EQ(t, n, queued);
		}
	}
	KTEST_EXPECT_TRUE(t, timerqueue_iterate_next(nullptr) == nullptr);
}

KTEST(interval_tree, timerqueue_cases)
{
	struct timerqueue_head head;
	struct timerqueue_node a, b, c;
	timerqueue_init_head(&head);
	timerqueue_init(&a);
	timerqueue_init(&b);
	timerqueue_init(&c);
	a.expires = 100;
	b.expires = 50;
	c.expires = 200;

	KTEST_EXPECT_TRUE(t, timerqueue_getnext(&head) == nullptr);
	KTEST_EXPECT_TRUE(t, timerqueue_add(&head, &a));
	KTEST_EXPECT_TRUE(t, timerqueue_add(&head, &b));  // earlier than all
	KTEST_EXPECT_FALSE(t, timerqueue_add(&head, &c)); // later
	KTEST_EXPECT_TRUE(t, timerqueue_getnext(&head) == &b);
	KTEST_EXPECT_TRUE(t, timerqueue_del(&head, &b));
	KTEST_EXPECT_TRUE(t, timerqueue_getnext(&head) == &a);

	// Adding a queued node again warns once and leaves the queue as it was.
	log_watch log;
	KTEST_EXPECT_TRUE(t, timerqueue_add(&head, &a));
	KTEST_EXPECT_FALSE(t, timerqueue_add(&head, &c));
	KTEST_EXPECT_EQ(t, log.count("timerqueue.cpp"), 1);
	KTEST_EXPECT_TRUE(t, timerqueue_iterate_next(&a) == &c);
	KTEST_EXPECT_TRUE(t, timerqueue_iterate_next(&c) == nullptr);

	// Removing a node that is not queued warns once and changes nothing.
	log.reset();
	KTEST_EXPECT_TRUE(t, timerqueue_del(&head, &b));
	KTEST_EXPECT_TRUE(t, timerqueue_del(&head, &b));
	KTEST_EXPECT_EQ(t, log.count("timerqueue.cpp"), 1);
	KTEST_EXPECT_TRUE(t, timerqueue_getnext(&head) == &a);

	KTEST_EXPECT_TRUE(t, timerqueue_del(&head, &a));
	KTEST_EXPECT_FALSE(t, timerqueue_del(&head, &c)); // the last one
	KTEST_EXPECT_TRUE(t, timerqueue_getnext(&head) == nullptr);
	KTEST_EXPECT_TRUE(t, head.rb_root.rb_leftmost == nullptr);
}
