// Augmented red-black trees: every node carries a value derived from its subtree (for
// example the largest interval end below it), which three callbacks keep up to date while
// the tree is rebalanced. Also the colour and parent accessors and the inline unlinking half
// of removal, shared by the library and the augmented users.
#pragma once
#include <orvex/rbtree.h>

struct rb_augment_callbacks {
	// Recomputes the value from node up to, not including, stop.
	void (*propagate)(struct rb_node *node, struct rb_node *stop);
	// new_ takes old's place: copy the value.
	void (*copy)(struct rb_node *old, struct rb_node *new_);
	// After a rotation in which new_ took old's position: new_ gets old's value and old's
	// value is recomputed.
	void (*rotate)(struct rb_node *old, struct rb_node *new_);
};

__BEGIN_DECLS
void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
			   void (*augment_rotate)(struct rb_node *old, struct rb_node *new_));
// The removal rebalancing step, from the parent of a removed black node.
void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
		      void (*augment_rotate)(struct rb_node *old, struct rb_node *new_));
__END_DECLS

#ifdef __cplusplus

#define RB_RED 0
#define RB_BLACK 1

#define __rb_parent(pc) ((struct rb_node *)((pc) & ~3UL))
#define __rb_color(pc) ((pc)&1)
#define __rb_is_black(pc) __rb_color(pc)
#define __rb_is_red(pc) (!__rb_color(pc))
#define rb_color(rb) __rb_color((rb)->__rb_parent_color)
#define rb_is_red(rb) __rb_is_red((rb)->__rb_parent_color)
#define rb_is_black(rb) __rb_is_black((rb)->__rb_parent_color)

// Changes the parent and keeps the colour.
static __always_inline void rb_set_parent(struct rb_node *rb, struct rb_node *p)
{
	rb->__rb_parent_color = rb_color(rb) + (unsigned long)p;
}

static __always_inline void rb_set_parent_color(struct rb_node *rb, struct rb_node *p, int color)
{
	rb->__rb_parent_color = (unsigned long)p + (unsigned long)color;
}

// Points the link that led to old (parent's child slot, or the root) at new_.
static __always_inline void __rb_change_child(struct rb_node *old, struct rb_node *new_,
					      struct rb_node *parent, struct rb_root *root)
{
	if (parent) {
		if (parent->rb_left == old)
			WRITE_ONCE(parent->rb_left, new_);
		else
			WRITE_ONCE(parent->rb_right, new_);
	} else {
		WRITE_ONCE(root->rb_node, new_);
	}
}

// The same with a release store, so that RCU readers find new_ fully set up.
static __always_inline void __rb_change_child_rcu(struct rb_node *old, struct rb_node *new_,
						  struct rb_node *parent, struct rb_root *root)
{
	struct rb_node **link =
	    parent ? (parent->rb_left == old ? &parent->rb_left : &parent->rb_right)
		   : &root->rb_node;
	__atomic_store_n(link, new_, __ATOMIC_RELEASE);
}

static __always_inline void rb_insert_augmented(struct rb_node *node, struct rb_root *root,
						const struct rb_augment_callbacks *augment)
{
	__rb_insert_augmented(node, root, augment->rotate);
}

static __always_inline void rb_insert_augmented_cached(struct rb_node *node,
						       struct rb_root_cached *root, bool newleft,
						       const struct rb_augment_callbacks *augment)
{
	if (newleft)
		root->rb_leftmost = node;
	rb_insert_augmented(node, &root->rb_root, augment);
}

// Unlinks node. A node with at most one child is replaced by that child, which takes its
// parent link and colour; a node with two children is replaced by its in-order successor,
// which takes its colour and children, while the successor's right child (if any) moves up
// into the successor's old place and turns black. Returns the parent of the vacated place
// when a black node went without a red child to take its colour (the tree then needs
// rebalancing from there), else NULL. The augmented values are brought up to date.
static __always_inline struct rb_node *
__rb_erase_augmented(struct rb_node *node, struct rb_root *root,
		     const struct rb_augment_callbacks *augment)
{
	struct rb_node *child = node->rb_right;
	struct rb_node *tmp = node->rb_left;
	struct rb_node *parent, *rebalance;
	unsigned long pc;

	if (!tmp) {
		// No left child: the right child (or nothing) takes node's place.
		pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, child, parent, root);
		if (child) {
			child->__rb_parent_color = pc;
			rebalance = nullptr;
		} else {
			rebalance = __rb_is_black(pc) ? parent : nullptr;
		}
		tmp = parent;
	} else if (!child) {
		// Only a left child, which is red and takes node's place and colour.
		pc = node->__rb_parent_color;
		tmp->__rb_parent_color = pc;
		parent = __rb_parent(pc);
		__rb_change_child(node, tmp, parent, root);
		rebalance = nullptr;
		tmp = parent;
	} else {
		struct rb_node *successor = child, *child2;

		tmp = child->rb_left;
		if (!tmp) {
			// The right child is the successor: it moves up one level.
			parent = successor;
			child2 = successor->rb_right;
			augment->copy(node, successor);
		} else {
			// The successor is the leftmost node of the right subtree; its right
			// child takes its old place.
			do {
				parent = successor;
				successor = tmp;
				tmp = tmp->rb_left;
			} while (tmp);
			child2 = successor->rb_right;
			WRITE_ONCE(parent->rb_left, child2);
			WRITE_ONCE(successor->rb_right, child);
			rb_set_parent(child, successor);
			augment->copy(node, successor);
			augment->propagate(parent, successor);
		}

		tmp = node->rb_left;
		WRITE_ONCE(successor->rb_left, tmp);
		rb_set_parent(tmp, successor);

		pc = node->__rb_parent_color;
		tmp = __rb_parent(pc);
		__rb_change_child(node, successor, tmp, root);

		if (child2) {
			rb_set_parent_color(child2, parent, RB_BLACK);
			rebalance = nullptr;
		} else {
			rebalance = rb_is_black(successor) ? parent : nullptr;
		}
		successor->__rb_parent_color = pc;
		tmp = successor;
	}

	augment->propagate(tmp, nullptr);
	return rebalance;
}

static __always_inline void rb_erase_augmented(struct rb_node *node, struct rb_root *root,
					       const struct rb_augment_callbacks *augment)
{
	struct rb_node *rebalance = __rb_erase_augmented(node, root, augment);
	if (rebalance)
		__rb_erase_color(rebalance, root, augment->rotate);
}

static __always_inline void rb_erase_augmented_cached(struct rb_node *node,
						      struct rb_root_cached *root,
						      const struct rb_augment_callbacks *augment)
{
	if (root->rb_leftmost == node)
		root->rb_leftmost = rb_next(node);
	rb_erase_augmented(node, &root->rb_root, augment);
}

// Defines the three callbacks and the callback table RBNAME for an augmented value
// RBAUGMENTED in RBSTRUCT (linked through RBFIELD). RBCOMPUTE(node, exit) recomputes the
// value of node from its own data and its children's values and stores it; when exit is
// true and the value did not change it returns true, which stops propagation there.
// RBSTATIC is the storage class of the functions and the table (static, or empty for an
// exported table).
#define RB_DECLARE_CALLBACKS(RBSTATIC, RBNAME, RBSTRUCT, RBFIELD, RBAUGMENTED, RBCOMPUTE)          \
	RBSTATIC void RBNAME##_propagate(struct rb_node *rb, struct rb_node *stop)                 \
	{                                                                                          \
		while (rb != stop) {                                                               \
			RBSTRUCT *node = rb_entry(rb, RBSTRUCT, RBFIELD);                          \
			if (RBCOMPUTE(node, true))                                                 \
				break;                                                             \
			rb = rb_parent(&node->RBFIELD);                                            \
		}                                                                                  \
	}                                                                                          \
	RBSTATIC void RBNAME##_copy(struct rb_node *rb_old, struct rb_node *rb_new)                \
	{                                                                                          \
		RBSTRUCT *old_ = rb_entry(rb_old, RBSTRUCT, RBFIELD);                              \
		RBSTRUCT *new_ = rb_entry(rb_new, RBSTRUCT, RBFIELD);                              \
		new_->RBAUGMENTED = old_->RBAUGMENTED;                                             \
	}                                                                                          \
	RBSTATIC void RBNAME##_rotate(struct rb_node *rb_old, struct rb_node *rb_new)              \
	{                                                                                          \
		RBSTRUCT *old_ = rb_entry(rb_old, RBSTRUCT, RBFIELD);                              \
		RBSTRUCT *new_ = rb_entry(rb_new, RBSTRUCT, RBFIELD);                              \
		new_->RBAUGMENTED = old_->RBAUGMENTED;                                             \
		RBCOMPUTE(old_, false);                                                            \
	}                                                                                          \
	RBSTATIC const struct rb_augment_callbacks RBNAME __maybe_unused = {                       \
	    RBNAME##_propagate,                                                                    \
	    RBNAME##_copy,                                                                         \
	    RBNAME##_rotate,                                                                       \
	};

// Callbacks for a value that is the maximum of RBCOMPUTE(node) (of type RBTYPE) over the
// subtree.
#define RB_DECLARE_CALLBACKS_MAX(RBSTATIC, RBNAME, RBSTRUCT, RBFIELD, RBTYPE, RBAUGMENTED,         \
				 RBCOMPUTE)                                                        \
	static __always_inline bool RBNAME##_compute_max(RBSTRUCT *node, bool exit)                \
	{                                                                                          \
		RBTYPE max = RBCOMPUTE(node);                                                      \
		if (node->RBFIELD.rb_left) {                                                       \
			RBSTRUCT *child = rb_entry(node->RBFIELD.rb_left, RBSTRUCT, RBFIELD);      \
			if (child->RBAUGMENTED > max)                                              \
				max = child->RBAUGMENTED;                                          \
		}                                                                                  \
		if (node->RBFIELD.rb_right) {                                                      \
			RBSTRUCT *child = rb_entry(node->RBFIELD.rb_right, RBSTRUCT, RBFIELD);     \
			if (child->RBAUGMENTED > max)                                              \
				max = child->RBAUGMENTED;                                          \
		}                                                                                  \
		if (exit && node->RBAUGMENTED == max)                                              \
			return true;                                                               \
		node->RBAUGMENTED = max;                                                           \
		return false;                                                                      \
	}                                                                                          \
	RB_DECLARE_CALLBACKS(RBSTATIC, RBNAME, RBSTRUCT, RBFIELD, RBAUGMENTED, RBNAME##_compute_max)

#endif // __cplusplus
