// Stable bottom-up merge sort of a list_head list, in place and without allocation.
//
// While the input is consumed, the list is singly linked through next (NULL-terminated) and
// the pending sorted sublists form a stack linked through the prev field of each sublist's
// first element, newest first. count, the number of elements moved so far, decides the
// merges: its binary digits mirror the sizes of the pending sublists, and two sublists of
// equal size 2^k are merged as soon as a third one of that size is about to follow. That
// keeps every merge at most 2:1 unbalanced, which costs few comparisons while still
// merging runs that are warm in the cache.
#include <orvex/list_sort.h>

// The helpers keep C linkage, so that traces show them by name.
extern "C" {

// Merges two NULL-terminated runs; a is the older one, whose element wins ties.
static struct list_head *merge(void *priv, list_cmp_func_t cmp, struct list_head *a,
			       struct list_head *b)
{
	struct list_head *head = nullptr, **tail = &head;

	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			*tail = a;
			tail = &a->next;
			a = a->next;
			if (!a) {
				*tail = b;
				break;
			}
		} else {
			*tail = b;
			tail = &b->next;
			b = b->next;
			if (!b) {
				*tail = a;
				break;
			}
		}
	}
	return head;
}

// The last merge, which also rebuilds the prev links and closes the ring at head.
static void merge_final(void *priv, list_cmp_func_t cmp, struct list_head *head,
			struct list_head *a, struct list_head *b)
{
	struct list_head *tail = head;
	u8 count = 0;

	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			tail->next = a;
			a->prev = tail;
			tail = a;
			a = a->next;
			if (!a)
				break;
		} else {
			tail->next = b;
			b->prev = tail;
			tail = b;
			b = b->next;
			if (!b) {
				b = a;
				break;
			}
		}
	}

	// Link in the rest of the other run. A long, already sorted tail needs no
	// comparisons, so call cmp(b, b) every 256 elements: a comparison function that
	// yields the processor still gets its chance.
	tail->next = b;
	do {
		if (unlikely(!++count))
			cmp(priv, b, b);
		b->prev = tail;
		tail = b;
		b = b->next;
	} while (b);

	tail->next = head;
	head->prev = tail;
}

} // namespace

extern "C" void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp)
{
	struct list_head *list = head->next, *pending = nullptr;
	size_t count = 0;

	if (list == head->prev) // zero or one element
		return;

	head->prev->next = nullptr;

	do {
		// Step back over one pending sublist per trailing one bit of count; if a set
		// bit remains above them, merge the sublist reached with the older one.
		size_t bits;
		struct list_head **tail = &pending;

		for (bits = count; bits & 1; bits >>= 1)
			tail = &(*tail)->prev;
		if (likely(bits)) {
			struct list_head *a = *tail, *b = a->prev;
			a = merge(priv, cmp, b, a);
			a->prev = b->prev;
			*tail = a;
		}

		// Move one element onto the pending stack as a sublist of one.
		list->prev = pending;
		pending = list;
		list = list->next;
		pending->next = nullptr;
		count++;
	} while (list);

	// Merge what is pending, newest to oldest, keeping the last merge for merge_final.
	list = pending;
	pending = pending->prev;
	for (;;) {
		struct list_head *next = pending->prev;
		if (!next)
			break;
		list = merge(priv, cmp, pending, list);
		pending = next;
	}
	merge_final(priv, cmp, head, pending, list);
}
