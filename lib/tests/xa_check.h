// Test helper: a consistency check of an XArray (or radix tree) after a write. Every node's
// count and nr_values match its slots, parent and offset links are right, shifts step by one
// level, marks propagate exactly to the ancestors of marked entries, siblings carry no marks
// and name an earlier slot, and a head that is not a node is at most the entry of index 0.
#pragma once
#include <orvex/bitops.h>
#include <orvex/radix_tree.h>
#include <orvex/xarray.h>
#include <testing/ktest/ktest.h>

struct xa_check_opts {
	bool allow_empty; // nodes left empty by a failed store
	bool id_tree;	  // an IDR's tree: tag 0 marks free slots, which may hold NULL once allocated
	bool ida;	  // an IDA's array: mark 0 marks chunks with a free ID
};

namespace xa_check_detail {

inline bool fail(struct ktest *t, const struct xa_node *node, const char *what, unsigned int slot)
{
	ktest_fail(t, __FILE__, __LINE__, "node %p (shift %u offset %u): %s at slot %u", node,
		   node->shift, node->offset, what, slot);
	return false;
}

inline bool node_ok(struct ktest *t, const struct xarray *xa, const struct xa_node *node,
		    const struct xa_node *parent, const xa_check_opts &o)
{
	unsigned int count = 0, values = 0;
	bool track_free = xa->xa_flags & XA_FLAGS_TRACK_FREE;

	if (node->parent != parent)
		return fail(t, node, "wrong parent", 0);
	if (node->array != xa)
		return fail(t, node, "wrong array", 0);
	if (parent && (parent->shift != node->shift + XA_CHUNK_SHIFT))
		return fail(t, node, "shift does not step by one level", 0);

	for (unsigned int i = 0; i < XA_CHUNK_SIZE; i++) {
		void *entry = node->slots[i];
		void *resolved = entry;

		// In an ID tree an allocated slot counts even while it holds NULL.
		if (entry || (o.id_tree && !node->shift && !test_bit(i, node->marks[XA_FREE_MARK])))
			count++;
		if (xa_is_sibling(entry)) {
			unsigned long canon = xa_to_sibling(entry);
			if (canon >= i)
				return fail(t, node, "sibling names a later slot", i);
			resolved = node->slots[canon];
			for (xa_mark_t m = 0; m <= XA_MARK_MAX; m++)
				if (test_bit(i, node->marks[m]))
					return fail(t, node, "marked sibling", i);
		}
		if (xa_is_value(resolved))
			values++;

		if (node->shift && xa_is_node(entry)) {
			const struct xa_node *child = xa_to_node(entry);
			if (child->offset != i)
				return fail(t, child, "wrong offset", i);
			// Marks propagate exactly: set in the parent iff set somewhere in the child.
			for (xa_mark_t m = 0; m <= XA_MARK_MAX; m++)
				if (test_bit(i, node->marks[m]) != (child->marks[m][0] != 0))
					return fail(t, node, "mark not propagated exactly", i);
			if (!node_ok(t, xa, child, node, o))
				return false;
			continue;
		}
		if (xa_is_node(entry) || xa_is_retry(entry))
			return fail(t, node, "node or retry entry in a leaf slot", i);
		for (xa_mark_t m = 0; m <= XA_MARK_MAX; m++) {
			bool marked = test_bit(i, node->marks[m]);
			if (m == XA_FREE_MARK && (o.id_tree || o.ida))
				continue;
			if (m == XA_FREE_MARK && track_free) {
				if (node->shift == 0 && marked != !entry)
					return fail(t, node, "free mark differs from emptiness", i);
				continue;
			}
			if (marked && (!entry || xa_is_sibling(entry)))
				return fail(t, node, "mark on an empty slot", i);
		}
	}
	if (node->count != count)
		return fail(t, node, "count differs from the slots", count);
	if (node->nr_values != values)
		return fail(t, node, "nr_values differs from the slots", values);
	if (!count && !o.allow_empty)
		return fail(t, node, "empty node left in the tree", 0);
	return true;
}

} // namespace xa_check_detail

// The early test stage runs before start-up creates the node cache.
inline void xa_test_setup(void)
{
	radix_tree_init();
}

// True if the array is consistent; reports the first fault found.
inline bool xa_check(struct ktest *t, struct xarray *xa, xa_check_opts o = {})
{
	void *head = xa->xa_head;

	if (!xa_is_node(head))
		return !xa_is_internal(head) || xa_is_zero(head) ||
		       (ktest_fail(t, __FILE__, __LINE__, "internal entry %p in the head", head), false);

	const struct xa_node *top = xa_to_node(head);
	if (!xa_check_detail::node_ok(t, xa, top, nullptr, o))
		return false;
	// The array's mark bits summarise the top node.
	for (xa_mark_t m = 0; m <= XA_MARK_MAX; m++)
		if (xa_marked(xa, m) != (top->marks[m][0] != 0))
			return xa_check_detail::fail(t, top, "array mark differs from the top node", m);
	// A tree that could shrink to a head entry must have done so.
	void *slot0 = top->slots[0];
	if (!o.allow_empty && top->count == 1 && slot0 && (xa_is_node(slot0) || (!top->shift && !o.id_tree)))
		return xa_check_detail::fail(t, top, "tree not shrunk", 0);
	return true;
}
