// Light-weight queues: a FIFO built on a lock-less list. Producers push onto new without
// locks; consumers, serialised by the lock, turn the pushed stack into the ordered ready
// list and take from there. FIFO order holds per producer, and between entries separated by
// a refill.
#pragma once
#include <orvex/llist.h>
#include <orvex/spinlock.h>

struct lwq_node {
	struct llist_node node;
};

struct lwq {
	raw_spinlock_t lock;	  // taken by consumers only
	struct llist_node *ready; // oldest first; the value 1 while consumers refill it
	struct llist_head new_;	  // pushed entries, newest first ("new" is a C++ keyword)
};

__BEGIN_DECLS
// The oldest entry, or NULL.
struct llist_node *__lwq_dequeue(struct lwq *q);
// Every entry, oldest first, or NULL.
struct llist_node *lwq_dequeue_all(struct lwq *q);
__END_DECLS

#ifdef __cplusplus

static __always_inline void lwq_init(struct lwq *q)
{
	raw_spin_lock_init(&q->lock);
	q->ready = nullptr;
	init_llist_head(&q->new_);
}

// True when nothing is queued. A consumer that is refilling the ready list keeps it
// non-NULL meanwhile, so a queued entry is never missed.
static __always_inline bool lwq_empty(struct lwq *q)
{
	return !smp_load_acquire(&q->ready) && llist_empty(&q->new_);
}

// Pushes n; true when the queue was empty, so that the caller should wake a consumer.
static __always_inline bool lwq_enqueue(struct lwq_node *n, struct lwq *q)
{
	return llist_add(&n->node, &q->new_) && !READ_ONCE(q->ready);
}

// Pushes a chain given oldest first; true when the queue was empty.
static __always_inline bool lwq_enqueue_batch(struct llist_node *n, struct lwq *q)
{
	struct llist_node *e = n;
	if (!n)
		return false;
	return llist_add_batch(llist_reverse_order(n), e, &q->new_) && !READ_ONCE(q->ready);
}

#define lwq_entry(n, type, member) container_of(n, type, member.node)

// The oldest object, or NULL.
#define lwq_dequeue(q, type, member)                                                               \
	({                                                                                         \
		struct llist_node *_n = __lwq_dequeue(q);                                          \
		_n ? lwq_entry(_n, type, member) : nullptr;                                        \
	})

#endif // __cplusplus
