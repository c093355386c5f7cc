// Lock-less lists and the light-weight queue built on them.
#include <orvex/llist.h>
#include <orvex/lwq.h>

extern "C" {

bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
		     struct llist_head *head)
{
	struct llist_node *first = READ_ONCE(head->first);
	do {
		new_last->next = first;
	} while (!try_cmpxchg(&head->first, &first, new_first));
	return !first;
}

// Reading the first entry with acquire ordering makes its next link, written by the
// producer before the push, visible here.
struct llist_node *llist_del_first(struct llist_head *head)
{
	struct llist_node *entry = smp_load_acquire(&head->first);
	struct llist_node *next;
	do {
		if (!entry)
			return nullptr;
		next = READ_ONCE(entry->next);
	} while (!try_cmpxchg(&head->first, &entry, next));
	return entry;
}

bool llist_del_first_this(struct llist_head *head, struct llist_node *this_)
{
	struct llist_node *entry = READ_ONCE(head->first);
	struct llist_node *next;
	do {
		if (entry != this_)
			return false;
		next = READ_ONCE(entry->next);
	} while (!try_cmpxchg(&head->first, &entry, next));
	return true;
}

struct llist_node *llist_reverse_order(struct llist_node *head)
{
	struct llist_node *new_head = nullptr;
	while (head) {
		struct llist_node *tmp = head;
		head = head->next;
		tmp->next = new_head;
		new_head = tmp;
	}
	return new_head;
}

struct llist_node *__lwq_dequeue(struct lwq *q)
{
	if (lwq_empty(q))
		return nullptr;

	raw_spin_guard guard(&q->lock);
	struct llist_node *this_ = q->ready;
	if (!this_ && !llist_empty(&q->new_)) {
		// Keep ready non-NULL while the pushed entries move over, so that lock-free
		// emptiness tests never see an empty queue meanwhile.
		smp_store_release(&q->ready, (struct llist_node *)1);
		this_ = llist_reverse_order(llist_del_all(&q->new_));
		if (!this_)
			q->ready = nullptr;
	}
	if (this_)
		q->ready = llist_next(this_);
	return this_;
}

struct llist_node *lwq_dequeue_all(struct lwq *q)
{
	if (lwq_empty(q))
		return nullptr;

	struct llist_node *ready, *pushed;
	{
		raw_spin_guard guard(&q->lock);
		ready = q->ready;
		q->ready = nullptr;
		pushed = llist_del_all(&q->new_);
	}

	// The ready chain (older) first, then the pushed entries in arrival order.
	pushed = llist_reverse_order(pushed);
	if (!ready)
		return pushed;
	struct llist_node *tail = ready;
	while (tail->next)
		tail = tail->next;
	tail->next = pushed;
	return ready;
}

} // extern "C"
