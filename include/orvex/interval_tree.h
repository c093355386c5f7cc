// The interval tree of unsigned long closed ranges [start, last].
#pragma once
#include <orvex/rbtree.h>

struct interval_tree_node {
	struct rb_node rb;
	unsigned long start;	      // first value of the range
	unsigned long last;	      // last value of the range (inclusive)
	unsigned long __subtree_last; // largest last in this node's subtree
};

__BEGIN_DECLS
// Inserts a node whose start and last are set.
void interval_tree_insert(struct interval_tree_node *node, struct rb_root_cached *root);
void interval_tree_remove(struct interval_tree_node *node, struct rb_root_cached *root);
// The overlapping node with the smallest start, or NULL.
struct interval_tree_node *interval_tree_iter_first(struct rb_root_cached *root,
						    unsigned long start, unsigned long last);
// The next overlapping node in start order after node, or NULL.
struct interval_tree_node *interval_tree_iter_next(struct interval_tree_node *node,
						   unsigned long start, unsigned long last);
// Rotation callback: new_ gets old's subtree maximum, old's is recomputed.
void interval_tree_augment_rotate(struct rb_node *old, struct rb_node *new_);
__END_DECLS
