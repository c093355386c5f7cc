// Intrusive lists and hash lists, list_sort (stability, the comparison count on sorted input
// and the periodic cmp(b, b) calls) and union-find against a brute-force labelling.
#include <orvex/bitops.h>
#include <orvex/kernel.h>
#include <orvex/list.h>
#include <orvex/list_sort.h>
#include <orvex/union_find.h>
#include <testing/ktest/ktest.h>
#include "lib/tests/test_prng.h"

KTEST_SUITE(lists, KTEST_BOOT);

namespace
{

struct elem {
	int id;
	unsigned int key;
	struct list_head link;
	struct hlist_node hnode;
};

elem e[8];

void init_elems()
{
	for (int i = 0; i < 8; i++) {
		e[i] = {};
		e[i].id = i;
	}
}

// The list holds exactly the ids given, in order, with consistent back links.
bool list_is(struct ktest *t, const struct list_head *head, const int *ids, unsigned int n,
	     int line)
{
	const struct list_head *p = head;
	for (unsigned int i = 0; i < n; i++) {
		if (p->next->prev != p || p->next == head) {
			ktest_fail(t, __FILE__, line, "list broken or short at %u", i);
			return false;
		}
		p = p->next;
		if (list_entry(p, const elem, link)->id != ids[i]) {
			ktest_fail(t, __FILE__, line, "item %u is %d, want %d", i,
				   list_entry(p, const elem, link)->id, ids[i]);
			return false;
		}
	}
	if (p->next != head || head->prev != p) {
		ktest_fail(t, __FILE__, line, "list longer than %u or ring not closed", n);
		return false;
	}
	return true;
}

#define EXPECT_LIST(head, ...)                                                                     \
	do {                                                                                       \
		static const int ids_[] = {__VA_ARGS__};                                           \
		list_is(t, head, ids_, ARRAY_SIZE(ids_), __LINE__);                                \
	} while (0)
#define EXPECT_EMPTY_LIST(head) list_is(t, head, nullptr, 0, __LINE__)

} // namespace

KTEST(lists, basic_operations)
{
	init_elems();
	LIST_HEAD(a);
	LIST_HEAD(b);

	KTEST_EXPECT_TRUE(t, list_empty(&a));
	list_add_tail(&e[1].link, &a);
	list_add_tail(&e[2].link, &a);
	list_add(&e[0].link, &a);
	EXPECT_LIST(&a, 0, 1, 2);
	KTEST_EXPECT_TRUE(t, list_is_first(&e[0].link, &a));
	KTEST_EXPECT_TRUE(t, list_is_last(&e[2].link, &a));
	KTEST_EXPECT_EQ(t, list_count_nodes(&a), 3UL);
	KTEST_EXPECT_TRUE(t, list_first_entry(&a, elem, link) == &e[0]);
	KTEST_EXPECT_TRUE(t, list_last_entry(&a, elem, link) == &e[2]);
	KTEST_EXPECT_TRUE(t, list_first_entry_or_null(&b, elem, link) == nullptr);
	KTEST_EXPECT_TRUE(t, list_next_entry_circular(&e[2], &a, link) == &e[0]);
	KTEST_EXPECT_TRUE(t, list_prev_entry_circular(&e[0], &a, link) == &e[2]);

	list_del(&e[1].link);
	EXPECT_LIST(&a, 0, 2);
	KTEST_EXPECT_TRUE(t, e[1].link.next == LIST_POISON1 && e[1].link.prev == LIST_POISON2);
	list_add_tail(&e[1].link, &a);
	list_del_init(&e[1].link);
	KTEST_EXPECT_TRUE(t, list_empty(&e[1].link));
	KTEST_EXPECT_TRUE(t, list_empty_careful(&e[1].link));

	list_move_tail(&e[0].link, &a);
	EXPECT_LIST(&a, 2, 0);
	list_move(&e[0].link, &b);
	EXPECT_LIST(&a, 2);
	EXPECT_LIST(&b, 0);
	KTEST_EXPECT_TRUE(t, list_is_singular(&a));

	list_add_tail(&e[3].link, &a);
	list_add_tail(&e[4].link, &a);
	list_replace_init(&e[3].link, &e[5].link);
	EXPECT_LIST(&a, 2, 5, 4);
	KTEST_EXPECT_TRUE(t, list_empty(&e[3].link));
	list_swap(&e[2].link, &e[4].link);
	EXPECT_LIST(&a, 4, 5, 2);
	list_swap(&e[5].link, &e[0].link); // across lists
	EXPECT_LIST(&a, 4, 0, 2);
	EXPECT_LIST(&b, 5);

	list_rotate_left(&a);
	EXPECT_LIST(&a, 0, 2, 4);
	list_rotate_to_front(&e[4].link, &a);
	EXPECT_LIST(&a, 4, 0, 2);

	list_splice_tail_init(&b, &a);
	EXPECT_LIST(&a, 4, 0, 2, 5);
	EXPECT_EMPTY_LIST(&b);
	list_splice_init(&a, &b);
	EXPECT_LIST(&b, 4, 0, 2, 5);
	EXPECT_EMPTY_LIST(&a);

	// Cuts: up to and including an entry, and before one.
	list_cut_position(&a, &b, &e[0].link);
	EXPECT_LIST(&a, 4, 0);
	EXPECT_LIST(&b, 2, 5);
	list_splice(&a, &b);
	EXPECT_LIST(&b, 4, 0, 2, 5);
	list_cut_before(&a, &b, &e[2].link);
	EXPECT_LIST(&a, 4, 0);
	EXPECT_LIST(&b, 2, 5);
	list_cut_before(&a, &b, &e[2].link); // nothing before: a becomes empty
	EXPECT_EMPTY_LIST(&a);
	list_cut_position(&a, &b, &b); // head itself: a becomes empty
	EXPECT_EMPTY_LIST(&a);

	list_add_tail(&e[6].link, &b);
	list_add_tail(&e[7].link, &b);
	list_bulk_move_tail(&a, &e[5].link, &e[6].link);
	EXPECT_LIST(&a, 5, 6);
	EXPECT_LIST(&b, 2, 7);
}

KTEST(lists, iteration)
{
	init_elems();
	LIST_HEAD(head);
	for (int i = 0; i < 6; i++)
		list_add_tail(&e[i].link, &head);

	elem *pos, *n;
	int sum = 0, order[6], k = 0;
	list_for_each_entry(pos, &head, link) order[k++] = pos->id;
	KTEST_EXPECT_EQ(t, k, 6);
	KTEST_EXPECT_EQ(t, order[0] * 10 + order[5], 5);

	k = 0;
	list_for_each_entry_reverse(pos, &head, link) order[k++] = pos->id;
	KTEST_EXPECT_EQ(t, order[0] * 10 + order[5], 50);

	// Continue after 2, and from 4.
	pos = &e[2];
	list_for_each_entry_continue(pos, &head, link) sum += pos->id; // 3 + 4 + 5
	KTEST_EXPECT_EQ(t, sum, 12);
	pos = &e[4];
	sum = 0;
	list_for_each_entry_from(pos, &head, link) sum += pos->id;
	KTEST_EXPECT_EQ(t, sum, 9);
	pos = nullptr;
	pos = list_prepare_entry(pos, &head, link);
	list_for_each_entry_continue(pos, &head, link) sum += pos->id;
	KTEST_EXPECT_EQ(t, sum, 24);

	// The safe forms let the body remove the current entry.
	list_for_each_entry_safe(pos, n, &head, link) if (pos->id % 2) list_del(&pos->link);
	EXPECT_LIST(&head, 0, 2, 4);
	list_for_each_entry_safe_reverse(pos, n, &head, link) if (pos->id == 4)
	    list_del(&pos->link);
	EXPECT_LIST(&head, 0, 2);

	struct list_head *p, *q;
	k = 0;
	list_for_each_safe(p, q, &head)
	{
		list_del_init(p);
		k++;
	}
	KTEST_EXPECT_EQ(t, k, 2);
	EXPECT_EMPTY_LIST(&head);
}

KTEST(lists, hash_lists)
{
	init_elems();
	HLIST_HEAD(h);
	HLIST_HEAD(h2);

	KTEST_EXPECT_TRUE(t, hlist_empty(&h));
	for (int i = 0; i < 8; i++)
		INIT_HLIST_NODE(&e[i].hnode);
	KTEST_EXPECT_TRUE(t, hlist_unhashed(&e[0].hnode));

	hlist_add_head(&e[2].hnode, &h);
	KTEST_EXPECT_TRUE(t, hlist_is_singular_node(&e[2].hnode, &h));
	hlist_add_head(&e[0].hnode, &h);
	hlist_add_behind(&e[3].hnode, &e[2].hnode);
	hlist_add_before(&e[1].hnode, &e[2].hnode);

	int want[] = {0, 1, 2, 3}, k = 0;
	elem *pos;
	hlist_for_each_entry(pos, &h, hnode) KTEST_EXPECT_TRUE(t, k < 4 && pos->id == want[k++]);
	KTEST_EXPECT_EQ(t, k, 4);
	KTEST_EXPECT_EQ(t, hlist_count_nodes(&h), 4UL);
	KTEST_EXPECT_FALSE(t, hlist_unhashed(&e[3].hnode));

	// Back links stay right through removals at the head, middle and tail.
	hlist_del_init(&e[0].hnode);
	hlist_del(&e[2].hnode);
	hlist_del_init(&e[3].hnode);
	KTEST_EXPECT_TRUE(t, hlist_unhashed(&e[0].hnode));
	KTEST_EXPECT_TRUE(t, e[2].hnode.next == HLIST_POISON1);
	KTEST_EXPECT_TRUE(t, h.first == &e[1].hnode && e[1].hnode.pprev == &h.first);
	KTEST_EXPECT_TRUE(t, e[1].hnode.next == nullptr);
	hlist_del_init(&e[3].hnode); // not hashed: nothing happens

	hlist_add_head(&e[4].hnode, &h);
	hlist_move_list(&h, &h2);
	KTEST_EXPECT_TRUE(t, hlist_empty(&h));
	KTEST_EXPECT_TRUE(t, h2.first == &e[4].hnode && e[4].hnode.pprev == &h2.first);

	struct hlist_node *tmp;
	k = 0;
	hlist_for_each_entry_safe(pos, tmp, &h2, hnode)
	{
		hlist_del_init(&pos->hnode);
		k++;
	}
	KTEST_EXPECT_EQ(t, k, 2);
	KTEST_EXPECT_TRUE(t, hlist_empty(&h2));

	hlist_add_fake(&e[5].hnode);
	KTEST_EXPECT_TRUE(t, hlist_fake(&e[5].hnode));
	KTEST_EXPECT_FALSE(t, hlist_unhashed(&e[5].hnode));
}

namespace
{

struct sitem {
	unsigned int key;
	unsigned int index; // input position
	struct list_head link;
};

constexpr unsigned int NSORT = 4096;
sitem sitems[NSORT];

struct sort_stats {
	unsigned long calls;
	unsigned long self_calls;
};

int cmp_items(void *priv, const struct list_head *a, const struct list_head *b)
{
	sort_stats *st = static_cast<sort_stats *>(priv);
	st->calls++;
	if (a == b)
		st->self_calls++;
	unsigned int ka = list_entry(a, const sitem, link)->key;
	unsigned int kb = list_entry(b, const sitem, link)->key;
	return ka > kb ? 1 : ka < kb ? -1 : 0;
}

// Sorted by key, input order within a key, every back link right.
bool sorted_stably(struct list_head *head, unsigned int n)
{
	unsigned int count = 0;
	const sitem *prev = nullptr;
	for (struct list_head *p = head->next; p != head; p = p->next) {
		if (p->next->prev != p)
			return false;
		const sitem *it = list_entry(p, const sitem, link);
		if (prev &&
		    (prev->key > it->key || (prev->key == it->key && prev->index > it->index)))
			return false;
		prev = it;
		count++;
	}
	return count == n && head->prev->next == head;
}

} // namespace

KTEST(lists, sort_stable)
{
	test_prng rng(0x50470001);
	static const unsigned int lengths[] = {2, 3, 7, 100, 257, 1000, NSORT};
	static const unsigned int key_ranges[] = {1, 4, 1000000};

	for (unsigned int n : lengths) {
		for (unsigned int range : key_ranges) {
			LIST_HEAD(head);
			for (unsigned int i = 0; i < n; i++) {
				sitems[i].key = (unsigned int)rng.below(range);
				sitems[i].index = i;
				list_add_tail(&sitems[i].link, &head);
			}
			sort_stats st = {};
			list_sort(&st, &head, cmp_items);
			KTEST_EXPECT_TRUE(t, sorted_stably(&head, n));
			// At most n log2 n comparisons, plus one self-comparison per 256 elements.
			unsigned long log2n = (unsigned long)fls(n);
			KTEST_EXPECT_LE(t, st.calls, n * log2n + n / 256);
		}
	}

	// Reverse-sorted input.
	LIST_HEAD(head);
	for (unsigned int i = 0; i < 1000; i++) {
		sitems[i].key = 1000 - i;
		sitems[i].index = i;
		list_add_tail(&sitems[i].link, &head);
	}
	sort_stats st = {};
	list_sort(&st, &head, cmp_items);
	KTEST_EXPECT_TRUE(t, sorted_stably(&head, 1000));
	KTEST_EXPECT_TRUE(t, list_first_entry(&head, sitem, link) == &sitems[999]);
}

KTEST(lists, sort_callback_counts)
{
	// Nothing to compare in an empty or one-element list.
	LIST_HEAD(head);
	sort_stats st = {};
	list_sort(&st, &head, cmp_items);
	KTEST_EXPECT_EQ(t, st.calls, 0UL);
	sitems[0].key = 1;
	list_add(&sitems[0].link, &head);
	list_sort(&st, &head, cmp_items);
	KTEST_EXPECT_EQ(t, st.calls, 0UL);
	KTEST_EXPECT_TRUE(t, head.next == &sitems[0].link && head.prev == &sitems[0].link);

	// Sorted input of 4096: every merge of two runs of s takes s comparisons, (n / 2) log2 n
	// in all; the final merge then links the second run of 2048 in without comparing,
	// calling cmp(b, b) once per 256 of them.
	INIT_LIST_HEAD(&head);
	for (unsigned int i = 0; i < NSORT; i++) {
		sitems[i].key = i / 3;
		sitems[i].index = i;
		list_add_tail(&sitems[i].link, &head);
	}
	st = {};
	list_sort(&st, &head, cmp_items);
	KTEST_EXPECT_TRUE(t, sorted_stably(&head, NSORT));
	struct list_head *p = head.next;
	for (unsigned int i = 0; i < NSORT; i++, p = p->next)
		if (p != &sitems[i].link) {
			ktest_fail(t, __FILE__, __LINE__, "sorted input moved at %u", i);
			break;
		}
	KTEST_EXPECT_EQ(t, st.self_calls, 2048UL / 256);
	KTEST_EXPECT_EQ(t, st.calls, (unsigned long)(NSORT / 2) * 12 + 2048 / 256);
}

KTEST(lists, union_find)
{
	struct uf_node a, b, c;
	uf_node_init(&a);
	uf_node_init(&b);
	uf_node_init(&c);
	uf_union(&a, &b);
	KTEST_EXPECT_TRUE(t, uf_find(&b) == &a);
	KTEST_EXPECT_EQ(t, a.rank, 1U);
	uf_union(&a, &a);
	KTEST_EXPECT_EQ(t, a.rank, 1U);
	KTEST_EXPECT_TRUE(t, a.parent == &a);
	// A lower-ranked root goes under the higher one.
	uf_union(&c, &b);
	KTEST_EXPECT_TRUE(t, uf_find(&c) == &a);
	KTEST_EXPECT_EQ(t, a.rank, 1U);

	constexpr unsigned int N = 300;
	static struct uf_node nodes[N];
	static unsigned int label[N];
	test_prng rng(0x0f1d0001);
	for (unsigned int i = 0; i < N; i++) {
		uf_node_init(&nodes[i]);
		label[i] = i;
	}
	for (unsigned int step = 0; step < 400; step++) {
		unsigned int x = (unsigned int)rng.below(N), y = (unsigned int)rng.below(N);
		uf_union(&nodes[x], &nodes[y]);
		unsigned int from = label[y], to = label[x];
		for (unsigned int i = 0; i < N; i++)
			if (label[i] == from)
				label[i] = to;

		if (step % 40 == 0 || step == 399) {
			bool ok = true;
			for (unsigned int i = 0; i < N && ok; i++)
				for (unsigned int j = 0; j < N && ok; j += 7)
					ok = (uf_find(&nodes[i]) == uf_find(&nodes[j])) ==
					     (label[i] == label[j]);
			KTEST_EXPECT_TRUE(t, ok);
		}
	}
	// Union by rank keeps every rank within log2 of the set size.
	for (unsigned int i = 0; i < N; i++) {
		struct uf_node *root = uf_find(&nodes[i]);
		unsigned int size = 0;
		for (unsigned int j = 0; j < N; j++)
			size += label[j] == label[i];
		KTEST_EXPECT_LE(t, root->rank, (unsigned int)fls(size) - 1);
	}
}
