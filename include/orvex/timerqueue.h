// Timer queues: nodes ordered by expiry time in a cached red-black tree, so that the next
// to expire is at hand. Equal times keep their insertion order.
#pragma once
#include <orvex/rbtree.h>

struct timerqueue_node {
	struct rb_node node;
	s64 expires; // expiry time; compared as a signed value
};

struct timerqueue_head {
	struct rb_root_cached rb_root;
};

__BEGIN_DECLS
// True when node is now the earliest.
bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node);
// True when the queue still holds nodes.
bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node);
// The next node in expiry order, or NULL (also for NULL).
struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node);
__END_DECLS

#ifdef __cplusplus

// The node that expires first, or NULL.
static __always_inline struct timerqueue_node *timerqueue_getnext(struct timerqueue_head *head)
{
	struct rb_node *leftmost = rb_first_cached(&head->rb_root);
	return rb_entry_safe(leftmost, struct timerqueue_node, node);
}

// A node that is not queued carries the empty-node mark.
static __always_inline void timerqueue_init(struct timerqueue_node *node)
{
	RB_CLEAR_NODE(&node->node);
}

static __always_inline bool timerqueue_node_queued(struct timerqueue_node *node)
{
	return !RB_EMPTY_NODE(&node->node);
}

static __always_inline s64 timerqueue_node_expires(struct timerqueue_node *node)
{
	return node->expires;
}

static __always_inline void timerqueue_init_head(struct timerqueue_head *head)
{
	head->rb_root = RB_ROOT_CACHED;
}

#endif // __cplusplus
