// Priority-sorted lists: after every step of random adds, deletes and requeues the node list
// is sorted by priority and FIFO within a priority, and exactly the first node of each
// priority is on the leader ring, in order.
#include <orvex/kernel.h>
#include <orvex/plist.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/log_watch.h"
#include "lib/tests/test_prng.h"

KTEST_SUITE(plist, KTEST_BOOT);

namespace
{

struct pnode {
	struct plist_node pl;
	unsigned long seq; // order of arrival at its place among equals
	bool on;
};

constexpr unsigned int NNODES = 200;
pnode nodes[NNODES];

pnode *of(struct plist_node *n)
{
	return container_of(n, pnode, pl);
}

// Checks the invariants; count is the expected number of nodes.
bool check(struct ktest *t, struct plist_head *head, unsigned int count)
{
	unsigned int n = 0;
	struct plist_node *prev = nullptr, *pos;
	// The leaders in node-list order, to compare with the ring.
	struct plist_node *leaders[NNODES];
	unsigned int nleaders = 0;

	plist_for_each(pos, head)
	{
		bool first_of_prio = !prev || prev->prio != pos->prio;
		if (prev && (prev->prio > pos->prio ||
			     (prev->prio == pos->prio && of(prev)->seq > of(pos)->seq))) {
			ktest_fail(t, __FILE__, __LINE__, "node list out of order at prio %d",
				   pos->prio);
			return false;
		}
		// Only leaders are on the ring (a ring of one leader links to itself).
		if (!first_of_prio && !list_empty(&pos->prio_list)) {
			ktest_fail(t, __FILE__, __LINE__, "prio %d: a follower is on the ring",
				   pos->prio);
			return false;
		}
		if (first_of_prio)
			leaders[nleaders++] = pos;
		prev = pos;
		n++;
	}
	if (n != count) {
		ktest_fail(t, __FILE__, __LINE__, "%u nodes, want %u", n, count);
		return false;
	}
	// The ring, reached through the first node, visits the leaders in the same order.
	if (nleaders) {
		struct list_head *ring = &leaders[0]->prio_list;
		struct list_head *p = ring;
		for (unsigned int i = 0; i < nleaders; i++, p = p->next) {
			if (p != &leaders[i]->prio_list || p->next->prev != p) {
				ktest_fail(t, __FILE__, __LINE__, "leader ring broken at %u", i);
				return false;
			}
		}
		if (p != ring) {
			ktest_fail(t, __FILE__, __LINE__, "leader ring longer than the leaders");
			return false;
		}
	}
	return true;
}

} // namespace

KTEST(plist, random_operations)
{
	test_prng rng(0x9115e001);
	PLIST_HEAD(head);
	unsigned long seq = 0;
	unsigned int count = 0;

	for (auto &n : nodes) {
		n = {};
		plist_node_init(&n.pl, (int)rng.below(12) - 4);
	}

	for (unsigned int step = 0; step < 4000; step++) {
		pnode *n = &nodes[rng.below(NNODES)];
		unsigned int op = (unsigned int)rng.below(3);
		if (!n->on) {
			n->seq = seq++;
			plist_add(&n->pl, &head);
			n->on = true;
			count++;
		} else if (op == 0) {
			plist_del(&n->pl, &head);
			KTEST_EXPECT_TRUE(t, plist_node_empty(&n->pl));
			KTEST_EXPECT_TRUE(t, list_empty(&n->pl.prio_list));
			n->on = false;
			count--;
		} else {
			// Requeue moves it behind the others of its priority, if any.
			bool alone = true;
			for (auto &o : nodes)
				if (&o != n && o.on && o.pl.prio == n->pl.prio)
					alone = false;
			unsigned long old_seq = n->seq;
			plist_requeue(&n->pl, &head);
			n->seq = alone ? old_seq : seq++;
		}
		if (!check(t, &head, count)) {
			ktest_fail(t, __FILE__, __LINE__, "after step %u", step);
			return;
		}
	}
}

KTEST(plist, cases)
{
	PLIST_HEAD(head);
	struct plist_node a, b, c, d;
	plist_node_init(&a, 5);
	plist_node_init(&b, 1);
	plist_node_init(&c, 5);
	plist_node_init(&d, 3);
	plist_add(&a, &head);
	plist_add(&b, &head);
	plist_add(&c, &head);
	plist_add(&d, &head);

	// 1, 3, 5 (first), 5 (second); leaders 1, 3 and the first 5.
	struct plist_node *order[] = {&b, &d, &a, &c}, *pos;
	unsigned int i = 0;
	plist_for_each(pos, &head) KTEST_EXPECT_TRUE(t, i < 4 && pos == order[i++]);
	KTEST_EXPECT_FALSE(t, list_empty(&b.prio_list));
	KTEST_EXPECT_FALSE(t, list_empty(&d.prio_list));
	KTEST_EXPECT_FALSE(t, list_empty(&a.prio_list));
	KTEST_EXPECT_TRUE(t, list_empty(&c.prio_list));
	KTEST_EXPECT_TRUE(t, plist_first(&head) == &b);
	KTEST_EXPECT_TRUE(t, plist_last(&head) == &c);

	// Deleting the first 5 makes the second one the leader.
	plist_del(&a, &head);
	KTEST_EXPECT_FALSE(t, list_empty(&c.prio_list));
	KTEST_EXPECT_TRUE(t, d.prio_list.next == &c.prio_list);

	// Requeuing the only node of its priority changes nothing.
	plist_requeue(&d, &head);
	KTEST_EXPECT_TRUE(t, plist_next(&b) == &d && plist_next(&d) == &c);

	// Requeuing the first of three equal nodes makes it the third.
	struct plist_node e, f;
	plist_node_init(&e, 5);
	plist_node_init(&f, 5);
	plist_add(&e, &head);
	plist_add(&f, &head);
	plist_requeue(&c, &head);
	KTEST_EXPECT_TRUE(t, plist_next(&d) == &e);
	KTEST_EXPECT_TRUE(t, plist_next(&e) == &f);
	KTEST_EXPECT_TRUE(t, plist_next(&f) == &c);
	KTEST_EXPECT_TRUE(t, plist_last(&head) == &c);
	KTEST_EXPECT_FALSE(t, list_empty(&e.prio_list));
	KTEST_EXPECT_TRUE(t, list_empty(&c.prio_list));

	// A node still on a list is refused with a warning per linked list head.
	log_watch log;
	plist_add(&e, &head);
	KTEST_EXPECT_EQ(t, log.count("plist.cpp"), 2);
	i = 0;
	plist_for_each(pos, &head) i++;
	KTEST_EXPECT_EQ(t, i, 5U);
	KTEST_EXPECT_TRUE(t, plist_next(&d) == &e && plist_next(&e) == &f);
}
