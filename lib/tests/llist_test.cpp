// Lock-less lists and light-weight queues: push and removal results, chain reversal, and the
// queue's FIFO order over random mixes of pushes, single dequeues and dequeue-all.
#include <orvex/kernel.h>
#include <orvex/llist.h>
#include <orvex/lwq.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/test_prng.h"

KTEST_SUITE(llist, KTEST_BOOT);

namespace
{

struct item {
	unsigned long id;
	struct llist_node ll;
	struct lwq_node q;
};

item items[256];

} // namespace

KTEST(llist, push_and_take)
{
	LLIST_HEAD(head);
	for (unsigned int i = 0; i < 4; i++)
		items[i].id = i;

	KTEST_EXPECT_TRUE(t, llist_empty(&head));
	KTEST_EXPECT_TRUE(t, llist_add(&items[0].ll, &head)); // was empty
	KTEST_EXPECT_FALSE(t, llist_add(&items[1].ll, &head));
	KTEST_EXPECT_FALSE(t, llist_empty(&head));

	// A batch goes in front whole.
	items[2].ll.next = &items[3].ll;
	KTEST_EXPECT_FALSE(t, llist_add_batch(&items[2].ll, &items[3].ll, &head));
	unsigned long want[] = {2, 3, 1, 0}, i = 0;
	struct item *pos;
	llist_for_each_entry(pos, head.first, ll)
	    KTEST_EXPECT_TRUE(t, i < 4 && pos->id == want[i++]);
	KTEST_EXPECT_EQ(t, i, 4UL);

	// The first entry only if it is the one named.
	KTEST_EXPECT_FALSE(t, llist_del_first_this(&head, &items[1].ll));
	KTEST_EXPECT_TRUE(t, llist_del_first_this(&head, &items[2].ll));
	KTEST_EXPECT_TRUE(t, llist_del_first(&head) == &items[3].ll);

	struct llist_node *all = llist_del_all(&head);
	KTEST_EXPECT_TRUE(t, llist_empty(&head));
	KTEST_EXPECT_TRUE(t, llist_del_first(&head) == nullptr);
	KTEST_EXPECT_FALSE(t, llist_del_first_this(&head, &items[1].ll));

	// Reversal: the oldest first.
	all = llist_reverse_order(all);
	KTEST_EXPECT_TRUE(t, all == &items[0].ll && all->next == &items[1].ll &&
				 all->next->next == nullptr);
	KTEST_EXPECT_TRUE(t, llist_reverse_order(nullptr) == nullptr);
	items[0].ll.next = nullptr;
	KTEST_EXPECT_TRUE(t, llist_reverse_order(&items[0].ll) == &items[0].ll);
	KTEST_EXPECT_TRUE(t, items[0].ll.next == nullptr);

	// The off-list mark.
	init_llist_node(&items[0].ll);
	KTEST_EXPECT_FALSE(t, llist_on_list(&items[0].ll));
	llist_add(&items[0].ll, &head);
	KTEST_EXPECT_TRUE(t, llist_on_list(&items[0].ll));
	KTEST_EXPECT_TRUE(t, llist_del_first_init(&head) == &items[0].ll);
	KTEST_EXPECT_FALSE(t, llist_on_list(&items[0].ll));

	// The safe walk lets the body unlink the entry it is given.
	for (unsigned int k = 0; k < 8; k++)
		llist_add(&items[k].ll, &head);
	struct llist_node *n, *tmp;
	unsigned int walked = 0;
	llist_for_each_safe(n, tmp, llist_del_all(&head))
	{
		n->next = nullptr;
		walked++;
	}
	KTEST_EXPECT_EQ(t, walked, 8U);
}

KTEST(llist, queue_order)
{
	struct lwq q;
	lwq_init(&q);
	for (unsigned int i = 0; i < 3; i++)
		items[i].id = i;

	KTEST_EXPECT_TRUE(t, lwq_empty(&q));
	KTEST_EXPECT_TRUE(t, __lwq_dequeue(&q) == nullptr);
	KTEST_EXPECT_TRUE(t, lwq_dequeue_all(&q) == nullptr);

	KTEST_EXPECT_TRUE(t, lwq_enqueue(&items[0].q, &q)); // was empty: wake a consumer
	KTEST_EXPECT_FALSE(t, lwq_enqueue(&items[1].q, &q));
	KTEST_EXPECT_FALSE(t, lwq_enqueue(&items[2].q, &q));
	KTEST_EXPECT_FALSE(t, lwq_empty(&q));
	for (unsigned long i = 0; i < 3; i++) {
		struct item *it = lwq_dequeue(&q, struct item, q);
		KTEST_ASSERT_TRUE(t, it != nullptr);
		KTEST_EXPECT_EQ(t, it->id, i);
	}
	KTEST_EXPECT_TRUE(t, lwq_empty(&q));

	// After one dequeue, dequeue_all gives the ready entries, then the ones pushed since.
	for (unsigned int i = 0; i < 5; i++) {
		items[i].id = i;
		lwq_enqueue(&items[i].q, &q);
	}
	KTEST_EXPECT_TRUE(t, lwq_dequeue(&q, struct item, q) == &items[0]);
	for (unsigned int i = 5; i < 7; i++) {
		items[i].id = i;
		lwq_enqueue(&items[i].q, &q);
	}
	struct llist_node *all = lwq_dequeue_all(&q);
	unsigned long want = 1;
	for (struct llist_node *p = all; p; p = p->next, want++)
		KTEST_EXPECT_EQ(t, container_of(p, struct item, q.node)->id, want);
	KTEST_EXPECT_EQ(t, want, 7UL);
	KTEST_EXPECT_TRUE(t, lwq_empty(&q));

	// A batch given oldest first keeps that order.
	for (unsigned int i = 0; i < 3; i++)
		items[i].q.node.next = i < 2 ? &items[i + 1].q.node : nullptr;
	KTEST_EXPECT_TRUE(t, lwq_enqueue_batch(&items[0].q.node, &q));
	KTEST_EXPECT_TRUE(t, lwq_dequeue(&q, struct item, q) == &items[0]);
	KTEST_EXPECT_TRUE(t, lwq_dequeue(&q, struct item, q) == &items[1]);
	KTEST_EXPECT_TRUE(t, lwq_dequeue(&q, struct item, q) == &items[2]);
	KTEST_EXPECT_FALSE(t, lwq_enqueue_batch(nullptr, &q));
}

// An empty queue answers without the lock: with the lock held here, a dequeue that took it
// would never return.
KTEST(llist, empty_queue_skips_lock)
{
	struct lwq q;
	lwq_init(&q);
	raw_spin_lock(&q.lock);
	KTEST_EXPECT_TRUE(t, __lwq_dequeue(&q) == nullptr);
	KTEST_EXPECT_TRUE(t, lwq_dequeue_all(&q) == nullptr);
	raw_spin_unlock(&q.lock);
}

KTEST(llist, queue_random_fifo)
{
	test_prng rng(0x11570001);
	struct lwq q;
	lwq_init(&q);
	unsigned long next_id = 0, expect = 0;
	bool queued[ARRAY_SIZE(items)] = {};
	unsigned int free_slot = 0;

	for (unsigned int step = 0; step < 5000; step++) {
		unsigned int op = (unsigned int)rng.below(10);
		if (op < 5) {
			// Push onto a free item.
			unsigned int k;
			for (k = 0;
			     k < ARRAY_SIZE(items) && queued[(free_slot + k) % ARRAY_SIZE(items)];
			     k++)
				;
			if (k == ARRAY_SIZE(items))
				continue;
			unsigned int slot = (free_slot + k) % ARRAY_SIZE(items);
			free_slot = slot + 1;
			items[slot].id = next_id++;
			queued[slot] = true;
			bool was_empty = lwq_empty(&q);
			KTEST_EXPECT_EQ(t, lwq_enqueue(&items[slot].q, &q), was_empty);
		} else if (op < 9) {
			struct item *it = lwq_dequeue(&q, struct item, q);
			if (expect == next_id) {
				KTEST_EXPECT_TRUE(t, it == nullptr);
				continue;
			}
			KTEST_ASSERT_TRUE(t, it != nullptr);
			if (it->id != expect) {
				ktest_fail(t, __FILE__, __LINE__, "dequeued %lu, want %lu", it->id,
					   expect);
				return;
			}
			expect++;
			queued[it - items] = false;
		} else {
			for (struct llist_node *p = lwq_dequeue_all(&q), *nx; p; p = nx) {
				nx = p->next;
				struct item *it = container_of(p, struct item, q.node);
				if (it->id != expect) {
					ktest_fail(t, __FILE__, __LINE__,
						   "dequeue_all gave %lu, want %lu", it->id,
						   expect);
					return;
				}
				expect++;
				queued[it - items] = false;
			}
			KTEST_EXPECT_EQ(t, expect, next_id);
		}
		KTEST_EXPECT_EQ(t, lwq_empty(&q), expect == next_id);
	}
}
