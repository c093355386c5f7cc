// Red-black tree rebalancing and navigation. The rules kept: the root is black, a red node
// has no red child, and every path from a node down to a missing child passes the same
// number of black nodes; so the tree height stays within twice the logarithm of its size.
// Insertion rotates at most twice and removal at most three times; each rotation reports
// (old, new) to the augmented callback so that subtree values follow the shape.
#include <orvex/rbtree_augmented.h>

namespace
{

void dummy_propagate(struct rb_node *, struct rb_node *) {}
void dummy_copy(struct rb_node *, struct rb_node *) {}
void dummy_rotate(struct rb_node *, struct rb_node *) {}

constexpr struct rb_augment_callbacks dummy_callbacks = {
    dummy_propagate,
    dummy_copy,
    dummy_rotate,
};

inline void set_black(struct rb_node *rb)
{
	rb->__rb_parent_color |= RB_BLACK;
}

inline void set_red(struct rb_node *rb)
{
	rb->__rb_parent_color &= ~1UL;
}

inline bool is_red_or_null(const struct rb_node *rb)
{
	return rb && rb_is_red(rb);
}

// child, a child of node, takes node's place; node becomes child's child on the other side
// and takes over child's inner subtree. Every node keeps its colour; the moved subtree's
// parent pointer and the link from above (or the root) follow.
void rotate_up(struct rb_node *node, struct rb_node *child, struct rb_root *root)
{
	struct rb_node *parent = rb_parent(node);
	struct rb_node *inner;

	if (child == node->rb_left) {
		inner = child->rb_right;
		WRITE_ONCE(node->rb_left, inner);
		WRITE_ONCE(child->rb_right, node);
	} else {
		inner = child->rb_left;
		WRITE_ONCE(node->rb_right, inner);
		WRITE_ONCE(child->rb_left, node);
	}
	if (inner)
		rb_set_parent(inner, node);
	rb_set_parent(child, parent);
	rb_set_parent(node, child);
	__rb_change_child(node, child, parent, root);
}

// Bottom-up from the new red node.
inline void rb_insert(struct rb_node *node, struct rb_root *root,
		      void (*augment_rotate)(struct rb_node *old, struct rb_node *new_))
{
	for (;;) {
		struct rb_node *parent = rb_parent(node);
		if (!parent) {
			// The root is black.
			set_black(node);
			return;
		}
		if (rb_is_black(parent))
			return;

		// A red parent is not the root, so the grandparent exists.
		struct rb_node *gparent = rb_parent(parent);
		bool parent_is_left = parent == gparent->rb_left;
		struct rb_node *uncle = parent_is_left ? gparent->rb_right : gparent->rb_left;

		if (is_red_or_null(uncle)) {
			// Recolour and carry the red grandparent upwards.
			set_black(parent);
			set_black(uncle);
			set_red(gparent);
			node = gparent;
			continue;
		}

		// A node on the inner side first rotates up into its parent's place.
		if (node == (parent_is_left ? parent->rb_right : parent->rb_left)) {
			rotate_up(parent, node, root);
			augment_rotate(parent, node);
			struct rb_node *t = parent;
			parent = node;
			node = t;
		}

		// The parent rotates up into the grandparent's place, towards the uncle.
		rotate_up(gparent, parent, root);
		augment_rotate(gparent, parent);
		set_black(parent);
		set_red(gparent);
		return;
	}
}

// Removal rebalancing: the side of parent that node is on (node may be NULL: the vacated
// place) has one black node too few.
inline void erase_color(struct rb_node *parent, struct rb_root *root,
			void (*augment_rotate)(struct rb_node *old, struct rb_node *new_))
{
	struct rb_node *node = nullptr;

	for (;;) {
		// The sibling exists: its side has at least one black node more.
		bool left = parent->rb_right != node;
		struct rb_node *sibling = left ? parent->rb_right : parent->rb_left;

		if (rb_is_red(sibling)) {
			// A red sibling moves up; the new sibling is one of its black children.
			rotate_up(parent, sibling, root);
			augment_rotate(parent, sibling);
			set_black(sibling);
			set_red(parent);
			sibling = left ? parent->rb_right : parent->rb_left;
		}

		struct rb_node *far = left ? sibling->rb_right : sibling->rb_left;
		struct rb_node *near = left ? sibling->rb_left : sibling->rb_right;

		if (!is_red_or_null(far) && !is_red_or_null(near)) {
			// Both nephews black: the sibling turns red, moving the deficit up.
			set_red(sibling);
			if (rb_is_red(parent)) {
				set_black(parent);
				return;
			}
			node = parent;
			parent = rb_parent(node);
			if (!parent)
				return;
			continue;
		}

		if (!is_red_or_null(far)) {
			// The red near nephew moves up to become the sibling; the old sibling is
			// now its far child.
			rotate_up(sibling, near, root);
			augment_rotate(sibling, near);
			far = sibling;
			sibling = near;
		}

		// The sibling moves up into the parent's place and takes its colour; the parent
		// and the far nephew turn black.
		rotate_up(parent, sibling, root);
		augment_rotate(parent, sibling);
		rb_set_parent_color(sibling, rb_parent(sibling), rb_color(parent));
		set_black(parent);
		set_black(far);
		return;
	}
}

struct rb_node *left_deepest(const struct rb_node *node)
{
	for (;;) {
		if (node->rb_left)
			node = node->rb_left;
		else if (node->rb_right)
			node = node->rb_right;
		else
			return const_cast<struct rb_node *>(node);
	}
}

} // namespace

extern "C" {

void rb_insert_color(struct rb_node *node, struct rb_root *root)
{
	rb_insert(node, root, dummy_rotate);
}

void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
			   void (*augment_rotate)(struct rb_node *old, struct rb_node *new_))
{
	rb_insert(node, root, augment_rotate);
}

void rb_erase(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *rebalance = __rb_erase_augmented(node, root, &dummy_callbacks);
	if (rebalance)
		erase_color(rebalance, root, dummy_rotate);
}

void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
		      void (*augment_rotate)(struct rb_node *old, struct rb_node *new_))
{
	erase_color(parent, root, augment_rotate);
}

struct rb_node *rb_first(const struct rb_root *root)
{
	struct rb_node *n = root->rb_node;
	if (!n)
		return nullptr;
	while (n->rb_left)
		n = n->rb_left;
	return n;
}

struct rb_node *rb_last(const struct rb_root *root)
{
	struct rb_node *n = root->rb_node;
	if (!n)
		return nullptr;
	while (n->rb_right)
		n = n->rb_right;
	return n;
}

struct rb_node *rb_next(const struct rb_node *node)
{
	if (RB_EMPTY_NODE(node))
		return nullptr;

	// The leftmost node of the right subtree.
	if (node->rb_right) {
		node = node->rb_right;
		while (node->rb_left)
			node = node->rb_left;
		return const_cast<struct rb_node *>(node);
	}

	// Otherwise the first ancestor reached from a left child.
	struct rb_node *parent;
	while ((parent = rb_parent(node)) && node == parent->rb_right)
		node = parent;
	return parent;
}

struct rb_node *rb_prev(const struct rb_node *node)
{
	if (RB_EMPTY_NODE(node))
		return nullptr;

	if (node->rb_left) {
		node = node->rb_left;
		while (node->rb_right)
			node = node->rb_right;
		return const_cast<struct rb_node *>(node);
	}

	struct rb_node *parent;
	while ((parent = rb_parent(node)) && node == parent->rb_left)
		node = parent;
	return parent;
}

struct rb_node *rb_first_postorder(const struct rb_root *root)
{
	if (!root->rb_node)
		return nullptr;
	return left_deepest(root->rb_node);
}

struct rb_node *rb_next_postorder(const struct rb_node *node)
{
	if (!node)
		return nullptr;
	struct rb_node *parent = rb_parent(node);
	// From a left child, the right sibling's subtree comes before the parent.
	if (parent && node == parent->rb_left && parent->rb_right)
		return left_deepest(parent->rb_right);
	return parent;
}

void rb_replace_node(struct rb_node *victim, struct rb_node *new_, struct rb_root *root)
{
	struct rb_node *parent = rb_parent(victim);

	*new_ = *victim;
	if (victim->rb_left)
		rb_set_parent(victim->rb_left, new_);
	if (victim->rb_right)
		rb_set_parent(victim->rb_right, new_);
	__rb_change_child(victim, new_, parent, root);
}

void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *new_, struct rb_root *root)
{
	struct rb_node *parent = rb_parent(victim);

	// new_ is complete, and its children point back to it, before it is published.
	*new_ = *victim;
	if (victim->rb_left)
		rb_set_parent(victim->rb_left, new_);
	if (victim->rb_right)
		rb_set_parent(victim->rb_right, new_);
	__rb_change_child_rcu(victim, new_, parent, root);
}

} // extern "C"
