// Interval trees over any structure: closed ranges [ITSTART(node), ITLAST(node)] in a cached
// red-black tree ordered by start (equal starts go to the right, so they come out in
// insertion order), augmented with the largest ITLAST of each subtree, which lets overlap
// queries skip every subtree that ends before the query starts.
//
// INTERVAL_TREE_DEFINE(ITSTRUCT, ITRB, ITTYPE, ITSUBTREE, ITSTART, ITLAST, ITSTATIC, ITPREFIX)
// defines ITPREFIX_insert, ITPREFIX_remove, ITPREFIX_iter_first and ITPREFIX_iter_next
// for ITSTRUCT, whose rb_node member is ITRB and whose ITTYPE member ITSUBTREE holds the
// subtree maximum; ITSTATIC is their storage class. An overlap means node.start <= last and
// start <= node.last.
#pragma once
#include <orvex/rbtree_augmented.h>

#define INTERVAL_TREE_DEFINE(ITSTRUCT, ITRB, ITTYPE, ITSUBTREE, ITSTART, ITLAST, ITSTATIC,         \
			     ITPREFIX)                                                             \
                                                                                                   \
	RB_DECLARE_CALLBACKS_MAX(ITSTATIC, ITPREFIX##_augment, ITSTRUCT, ITRB, ITTYPE, ITSUBTREE,  \
				 ITLAST)                                                           \
                                                                                                   \
	/* Every node passed on the way down may get a larger subtree maximum. */                  \
	ITSTATIC void ITPREFIX##_insert(ITSTRUCT *node, struct rb_root_cached *root)               \
	{                                                                                          \
		struct rb_node **link = &root->rb_root.rb_node, *rb_parent = nullptr;              \
		ITTYPE start = ITSTART(node), last = ITLAST(node);                                 \
		bool leftmost = true;                                                              \
                                                                                                   \
		while (*link) {                                                                    \
			rb_parent = *link;                                                         \
			ITSTRUCT *parent = rb_entry(rb_parent, ITSTRUCT, ITRB);                    \
			if (parent->ITSUBTREE < last)                                              \
				parent->ITSUBTREE = last;                                          \
			if (start < ITSTART(parent)) {                                             \
				link = &parent->ITRB.rb_left;                                      \
			} else {                                                                   \
				link = &parent->ITRB.rb_right;                                     \
				leftmost = false;                                                  \
			}                                                                          \
		}                                                                                  \
		node->ITSUBTREE = last;                                                            \
		rb_link_node(&node->ITRB, rb_parent, link);                                        \
		rb_insert_augmented_cached(&node->ITRB, root, leftmost, &ITPREFIX##_augment);      \
	}                                                                                          \
                                                                                                   \
	ITSTATIC void ITPREFIX##_remove(ITSTRUCT *node, struct rb_root_cached *root)               \
	{                                                                                          \
		rb_erase_augmented_cached(&node->ITRB, root, &ITPREFIX##_augment);                 \
	}                                                                                          \
                                                                                                   \
	/* The overlapping node with the smallest start in the subtree of node, or NULL.  */       \
	/* A left subtree that ends at or after start holds the answer if there is one.   */       \
	static inline ITSTRUCT *ITPREFIX##_subtree_search(ITSTRUCT *node, ITTYPE start,            \
							  ITTYPE last)                             \
	{                                                                                          \
		for (;;) {                                                                         \
			if (node->ITRB.rb_left) {                                                  \
				ITSTRUCT *left = rb_entry(node->ITRB.rb_left, ITSTRUCT, ITRB);     \
				if (start <= left->ITSUBTREE) {                                    \
					node = left;                                               \
					continue;                                                  \
				}                                                                  \
			}                                                                          \
			if (ITSTART(node) <= last) {                                               \
				if (start <= ITLAST(node))                                         \
					return node;                                               \
				if (node->ITRB.rb_right) {                                         \
					node = rb_entry(node->ITRB.rb_right, ITSTRUCT, ITRB);      \
					if (start <= node->ITSUBTREE)                              \
						continue;                                          \
				}                                                                  \
			}                                                                          \
			return nullptr;                                                            \
		}                                                                                  \
	}                                                                                          \
                                                                                                   \
	ITSTATIC ITSTRUCT *ITPREFIX##_iter_first(struct rb_root_cached *root, ITTYPE start,        \
						 ITTYPE last)                                      \
	{                                                                                          \
		if (!root->rb_root.rb_node)                                                        \
			return nullptr;                                                            \
		/* Nothing ends at or after start, or nothing begins at or before last. */         \
		ITSTRUCT *node = rb_entry(root->rb_root.rb_node, ITSTRUCT, ITRB);                  \
		if (node->ITSUBTREE < start)                                                       \
			return nullptr;                                                            \
		ITSTRUCT *leftmost = rb_entry(root->rb_leftmost, ITSTRUCT, ITRB);                  \
		if (ITSTART(leftmost) > last)                                                      \
			return nullptr;                                                            \
		return ITPREFIX##_subtree_search(node, start, last);                               \
	}                                                                                          \
                                                                                                   \
	/* The next overlapping node in start order: in the right subtree, or else at the  */      \
	/* first ancestor reached from a left child, or in that ancestor's right subtree.  */      \
	ITSTATIC ITSTRUCT *ITPREFIX##_iter_next(ITSTRUCT *node, ITTYPE start, ITTYPE last)         \
	{                                                                                          \
		struct rb_node *rb = node->ITRB.rb_right, *prev;                                   \
                                                                                                   \
		for (;;) {                                                                         \
			if (rb) {                                                                  \
				ITSTRUCT *right = rb_entry(rb, ITSTRUCT, ITRB);                    \
				if (start <= right->ITSUBTREE)                                     \
					return ITPREFIX##_subtree_search(right, start, last);      \
			}                                                                          \
			do {                                                                       \
				rb = rb_parent(&node->ITRB);                                       \
				if (!rb)                                                           \
					return nullptr;                                            \
				prev = &node->ITRB;                                                \
				node = rb_entry(rb, ITSTRUCT, ITRB);                               \
				rb = node->ITRB.rb_right;                                          \
			} while (prev == rb);                                                      \
			if (last < ITSTART(node))                                                  \
				return nullptr;                                                    \
			if (start <= ITLAST(node))                                                 \
				return node;                                                       \
		}                                                                                  \
	}
