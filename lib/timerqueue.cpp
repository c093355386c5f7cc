// Timer queues on a cached red-black tree ordered by expiry time.
#include <orvex/timerqueue.h>
#include <orvex/bug.h>

extern "C" {

// Smaller times go left, equal or larger right (so equal times come out in insertion
// order). A node that is already queued is left where it is, with a one-time warning:
// linking it a second time would cut its subtrees out of the tree.
bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node)
{
	if (WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node)))
		return head->rb_root.rb_leftmost == &node->node;

	struct rb_node **link = &head->rb_root.rb_root.rb_node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;

	while (*link) {
		parent = *link;
		struct timerqueue_node *ptr = rb_entry(parent, struct timerqueue_node, node);
		if (node->expires < ptr->expires) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&node->node, parent, link);
	rb_insert_color_cached(&node->node, &head->rb_root, leftmost);
	return leftmost;
}

// A node that is not queued draws a one-time warning and is left alone: its links may be
// stale pointers into the tree, which an erase would follow and corrupt.
bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node)
{
	if (!WARN_ON_ONCE(RB_EMPTY_NODE(&node->node))) {
		rb_erase_cached(&node->node, &head->rb_root);
		RB_CLEAR_NODE(&node->node);
	}
	return !RB_EMPTY_ROOT(&head->rb_root.rb_root);
}

struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node)
{
	if (!node)
		return nullptr;
	struct rb_node *next = rb_next(&node->node);
	return next ? rb_entry(next, struct timerqueue_node, node) : nullptr;
}

} // extern "C"
