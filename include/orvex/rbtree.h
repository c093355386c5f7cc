// Intrusive red-black trees. The caller embeds an rb_node in each object, searches for the
// place of a new node and links it there (rb_link_node), then asks the library to rebalance
// (rb_insert_color); the ordering is whatever the caller's search uses. The cached form
// remembers the leftmost node as well. The library takes no locks: callers serialise
// changes.
#pragma once
#include <orvex/kernel.h>
#include <orvex/link_check.h>

struct rb_node {
	// The parent's address with the colour in bit 0 (0 red, 1 black). A node whose word
	// holds its own address is in no tree.
	unsigned long __rb_parent_color;
	struct rb_node *rb_right;
	struct rb_node *rb_left;
} __aligned(sizeof(long));

struct rb_root {
	struct rb_node *rb_node;
};

// A tree that also keeps its smallest node.
struct rb_root_cached {
	struct rb_root rb_root;
	struct rb_node *rb_leftmost;
};

#define RB_ROOT                                                                                    \
	{                                                                                          \
		nullptr                                                                            \
	}
#define RB_ROOT_CACHED                                                                             \
	{                                                                                          \
		{nullptr}, nullptr                                                                 \
	}

#define rb_parent(r) ((struct rb_node *)((r)->__rb_parent_color & ~3UL))

#define RB_EMPTY_ROOT(root) (READ_ONCE((root)->rb_node) == nullptr)
// A node that is not in any tree: its parent word holds its own address.
#define RB_EMPTY_NODE(node) ((node)->__rb_parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node) ((node)->__rb_parent_color = (unsigned long)(node))

__BEGIN_DECLS
void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);

// In-order navigation; NULL at the ends and for a node marked empty.
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);

// Post-order navigation (children before their parent), so that nodes can be freed while
// walking.
struct rb_node *rb_first_postorder(const struct rb_root *root);
struct rb_node *rb_next_postorder(const struct rb_node *node);

// new_ takes victim's place, colour and children without rebalancing; the keys must order
// the same. The RCU form sets new_ up completely before publishing it.
void rb_replace_node(struct rb_node *victim, struct rb_node *new_, struct rb_root *root);
void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *new_, struct rb_root *root);
__END_DECLS

#ifdef __cplusplus

// Links node as a red leaf below parent at *rb_link (a child slot of parent, or the root).
static __always_inline void rb_link_node(struct rb_node *node, struct rb_node *parent,
					 struct rb_node **rb_link)
{
	node->__rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = nullptr;
	*rb_link = node;
}

// The same, publishing the node with release ordering for lock-free readers.
static __always_inline void rb_link_node_rcu(struct rb_node *node, struct rb_node *parent,
					     struct rb_node **rb_link)
{
	node->__rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = nullptr;
	__atomic_store_n(rb_link, node, __ATOMIC_RELEASE);
}

#define rb_entry(ptr, type, member) __link_container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                                                           \
	({                                                                                         \
		auto ____ptr = (ptr);                                                              \
		____ptr ? rb_entry(____ptr, type, member) : nullptr;                               \
	})

// Post-order walk over the objects of a tree that lets the body free pos.
#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                                  \
	for ((pos) = rb_entry_safe(rb_first_postorder(root), __typeof__(*(pos)), field);           \
	     (pos) && ({                                                                           \
		     (n) = rb_entry_safe(rb_next_postorder(&(pos)->field), __typeof__(*(pos)),     \
					 field);                                                   \
		     1;                                                                            \
	     });                                                                                   \
	     (pos) = (n))

// ---------------------------------------------------------------------------------------
// The cached form.

#define rb_first_cached(root) ((root)->rb_leftmost)

// Rebalances after linking node; leftmost says the search went left all the way.
static __always_inline void rb_insert_color_cached(struct rb_node *node,
						   struct rb_root_cached *root, bool leftmost)
{
	if (leftmost)
		root->rb_leftmost = node;
	rb_insert_color(node, &root->rb_root);
}

// Removes node; returns the new leftmost node when node was the leftmost, else NULL.
static __always_inline struct rb_node *rb_erase_cached(struct rb_node *node,
						       struct rb_root_cached *root)
{
	struct rb_node *leftmost = nullptr;
	if (root->rb_leftmost == node)
		leftmost = root->rb_leftmost = rb_next(node);
	rb_erase(node, &root->rb_root);
	return leftmost;
}

static __always_inline void rb_replace_node_cached(struct rb_node *victim, struct rb_node *new_,
						   struct rb_root_cached *root)
{
	if (root->rb_leftmost == victim)
		root->rb_leftmost = new_;
	rb_replace_node(victim, new_, &root->rb_root);
}

// ---------------------------------------------------------------------------------------
// Search and insertion helpers with a caller ordering: less(a, b) is true when node a sorts
// before node b; cmp(key, node) is negative, zero or positive as the key sorts before, at or
// after the node. Equal nodes are inserted after the ones already present.

template <typename Less>
static __always_inline struct rb_node *rb_add_cached(struct rb_node *node,
						     struct rb_root_cached *tree, Less less)
{
	struct rb_node **link = &tree->rb_root.rb_node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;

	while (*link) {
		parent = *link;
		if (less(node, parent)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(node, parent, link);
	rb_insert_color_cached(node, tree, leftmost);
	return leftmost ? node : nullptr;
}

template <typename Less>
static __always_inline void rb_add(struct rb_node *node, struct rb_root *tree, Less less)
{
	struct rb_node **link = &tree->rb_node;
	struct rb_node *parent = nullptr;

	while (*link) {
		parent = *link;
		link = less(node, parent) ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(node, parent, link);
	rb_insert_color(node, tree);
}

// Inserts node unless a node comparing equal exists; returns that node, or NULL when node
// was inserted. cmp(a, b) compares two nodes.
template <typename Cmp>
static __always_inline struct rb_node *rb_find_add(struct rb_node *node, struct rb_root *tree,
						   Cmp cmp)
{
	struct rb_node **link = &tree->rb_node;
	struct rb_node *parent = nullptr;

	while (*link) {
		parent = *link;
		int c = cmp(node, parent);
		if (c < 0)
			link = &parent->rb_left;
		else if (c > 0)
			link = &parent->rb_right;
		else
			return parent;
	}
	rb_link_node(node, parent, link);
	rb_insert_color(node, tree);
	return nullptr;
}

template <typename Key, typename Cmp>
static __always_inline struct rb_node *rb_find(const Key *key, const struct rb_root *tree, Cmp cmp)
{
	struct rb_node *node = tree->rb_node;
	while (node) {
		int c = cmp(key, node);
		if (c < 0)
			node = node->rb_left;
		else if (c > 0)
			node = node->rb_right;
		else
			return node;
	}
	return nullptr;
}

// The leftmost node matching the key.
template <typename Key, typename Cmp>
static __always_inline struct rb_node *rb_find_first(const Key *key, const struct rb_root *tree,
						     Cmp cmp)
{
	struct rb_node *node = tree->rb_node, *match = nullptr;
	while (node) {
		int c = cmp(key, node);
		if (c <= 0) {
			if (!c)
				match = node;
			node = node->rb_left;
		} else {
			node = node->rb_right;
		}
	}
	return match;
}

// The in-order successor of node if it still matches the key.
template <typename Key, typename Cmp>
static __always_inline struct rb_node *rb_next_match(const Key *key, struct rb_node *node, Cmp cmp)
{
	node = rb_next(node);
	if (node && cmp(key, node))
		node = nullptr;
	return node;
}

#define rb_for_each(node, key, tree, cmp)                                                          \
	for ((node) = rb_find_first((key), (tree), (cmp)); (node);                                 \
	     (node) = rb_next_match((key), (node), (cmp)))

#endif // __cplusplus
