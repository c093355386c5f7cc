// The maple tree: node formats, lock-free lookups and iteration, the writer's node stash,
// in-node stores and their classification, gap tracking and free-range search, duplication,
// destruction and the locked calls. Writes that change more than one node live in
// maple_tree_write.cpp.
#define pr_fmt(fmt) "maple_tree: " fmt

#include "maple_tree_internal.h"
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

using namespace maple_impl;

namespace maple_debug
{
long live_nodes;
int fail_nth;
void (*retire_hook)(struct maple_node *node);
} // namespace maple_debug

extern "C" {

const unsigned char mt_slots[] = { MAPLE_NODE_SLOTS, MAPLE_RANGE64_SLOTS, MAPLE_RANGE64_SLOTS,
				   MAPLE_ARANGE64_SLOTS };
const unsigned char mt_pivots[] = { 0, MAPLE_RANGE64_SLOTS - 1, MAPLE_RANGE64_SLOTS - 1,
				    MAPLE_ARANGE64_SLOTS - 1 };
const unsigned char mt_min_slots[] = { MAPLE_NODE_SLOTS / 2, MAPLE_RANGE64_SLOTS / 2 - 2,
				       MAPLE_RANGE64_SLOTS / 2 - 2, MAPLE_ARANGE64_SLOTS / 2 - 1 };

} // extern "C"

namespace
{

struct kmem_cache *maple_node_cache;

// ---------------------------------------------------------------------------------------
// The node cache

bool mt_alloc_should_fail()
{
	if (maple_debug::fail_nth <= 0)
		return false;
	return --maple_debug::fail_nth == 0;
}

struct maple_node *mt_alloc_one(gfp_t gfp)
{
	if (mt_alloc_should_fail())
		return nullptr;
	auto *node = (struct maple_node *)kmem_cache_alloc(maple_node_cache, gfp | __GFP_ZERO);
	if (node)
		__atomic_add_fetch(&maple_debug::live_nodes, 1, __ATOMIC_RELAXED);
	return node;
}

int mt_alloc_bulk(gfp_t gfp, size_t size, void **nodes)
{
	if (mt_alloc_should_fail())
		return 0;
	int got = kmem_cache_alloc_bulk(maple_node_cache, gfp | __GFP_ZERO, size, nodes);
	__atomic_add_fetch(&maple_debug::live_nodes, got, __ATOMIC_RELAXED);
	return got;
}

void mt_free_one(struct maple_node *node)
{
	__atomic_sub_fetch(&maple_debug::live_nodes, 1, __ATOMIC_RELAXED);
	kmem_cache_free(maple_node_cache, node);
}

void mt_free_bulk(size_t size, void **nodes)
{
	__atomic_sub_fetch(&maple_debug::live_nodes, (long)size, __ATOMIC_RELAXED);
	kmem_cache_free_bulk(maple_node_cache, size, nodes);
}

// ---------------------------------------------------------------------------------------
// Read side

void *mas_slot(void **slots, unsigned char offset) { return rcu_dereference(slots[offset]); }

void *mas_root(const struct ma_state *mas) { return rcu_dereference(mas->tree->ma_root); }

// Starts a walk from the root: the root node, or the single root entry.
void *mas_start(struct ma_state *mas)
{
	mas->min = 0;
	mas->max = ULONG_MAX;
retry:
	mas->depth = 0;
	void *root = mas_root(mas);
	if (likely(xa_is_node(root))) {
		mas->depth = 1;
		mas->status = ma_active;
		mas->node = mte_safe_root(root);
		mas->offset = 0;
		if (ma_dead_node(mas_mn(mas)))
			goto retry;
		return nullptr;
	}
	mas->node = nullptr;
	mas->offset = MAPLE_NO_OFFSET;
	if (!root) {
		mas->status = ma_none;
		return nullptr;
	}
	mas->status = ma_root;
	return mas->index ? nullptr : root;
}

// Walks from the cursor's node down to the leaf that holds index.
void *mtree_range_walk(struct ma_state *mas)
{
	struct maple_enode *next = mas->node;
	unsigned long min = mas->min, max = mas->max;
	struct maple_node *node;
	enum maple_type type;
	unsigned long *pivots;
	unsigned char offset, end;
	void *entry;

	for (;;) {
		node = mte_to_node(next);
		type = mte_node_type(next);
		pivots = ma_pivots(node, type);
		end = ma_data_end(node, type, pivots, max);
		unsigned long prev_min = min, prev_max = max;
		if (pivots[0] >= mas->index) {
			offset = 0;
			max = pivots[0];
		} else {
			offset = 1;
			while (offset < end && pivots[offset] < mas->index)
				offset++;
			min = pivots[offset - 1] + 1;
			if (offset < end)
				max = pivots[offset];
		}
		entry = mas_slot(ma_slots(node, type), offset);
		if (unlikely(ma_dead_node(node))) {
			mas_reset(mas);
			return nullptr;
		}
		if (ma_is_leaf(type)) {
			mas->offset = offset;
			mas->end = end;
			mas->index = min;
			mas->last = max;
			mas->min = prev_min;
			mas->max = prev_max;
			mas->node = next;
			return entry;
		}
		next = (struct maple_enode *)entry;
		mas->depth++;
	}
}

void *mas_rewalk_entry(struct ma_state *mas, unsigned long index)
{
	void *entry;
	mas_set(mas, index);
	do {
		entry = mas_state_walk(mas);
	} while (mas->status == ma_start);
	return entry;
}

void mas_rewalk(struct ma_state *mas, unsigned long index) { mas_rewalk_entry(mas, index); }

// The next leaf after the cursor's; 1 when a dead node was met.
int mas_next_node(struct ma_state *mas, unsigned long max)
{
	unsigned long min;
	int level = 0;
	struct maple_node *node;
	enum maple_type type;
	unsigned long *pivots;
	unsigned char node_end;

	if (mas->max >= max)
		goto overflow;
	min = mas->max + 1;
	do {
		if (mte_is_root(mas->node))
			goto overflow;
		if (mas_ascend(mas))
			return 1;
		level++;
		node = mas_mn(mas);
		type = mte_node_type(mas->node);
		pivots = ma_pivots(node, type);
		node_end = ma_data_end(node, type, pivots, mas->max);
		if (unlikely(ma_dead_node(node)))
			return 1;
	} while (mas->offset == node_end);

	mas->offset++;
	for (;;) {
		void **slots = ma_slots(node, type);
		struct maple_enode *enode = (struct maple_enode *)mas_slot(slots, mas->offset);
		unsigned long cmax = mas_safe_pivot(mas, pivots, mas->offset, type);
		if (unlikely(ma_dead_node(node)))
			return 1;
		mas->node = enode;
		mas->max = cmax;
		mas->offset = 0;
		node = mte_to_node(enode);
		type = mte_node_type(enode);
		pivots = ma_pivots(node, type);
		if (--level == 0)
			break;
	}
	mas->min = min;
	mas->end = ma_data_end(node, type, pivots, mas->max);
	if (unlikely(ma_dead_node(node)))
		return 1;
	return 0;

overflow:
	if (unlikely(ma_dead_node(mas_mn(mas))))
		return 1;
	mas->status = ma_overflow;
	return 0;
}

// The previous leaf before the cursor's; 1 when a dead node was met.
int mas_prev_node(struct ma_state *mas, unsigned long min)
{
	unsigned long max;
	int level = 0;
	struct maple_node *node;
	enum maple_type type;
	unsigned long *pivots;

	if (mas->min == 0 || mas->min - 1 < min)
		goto underflow;
	max = mas->min - 1;
	do {
		if (mte_is_root(mas->node))
			goto underflow;
		if (mas_ascend(mas))
			return 1;
		level++;
		if (unlikely(ma_dead_node(mas_mn(mas))))
			return 1;
	} while (!mas->offset);

	mas->offset--;
	node = mas_mn(mas);
	type = mte_node_type(mas->node);
	pivots = ma_pivots(node, type);
	for (;;) {
		void **slots = ma_slots(node, type);
		struct maple_enode *enode = (struct maple_enode *)mas_slot(slots, mas->offset);
		unsigned long cmin = mas_safe_min(mas, pivots, mas->offset);
		unsigned long cmax = mas_safe_pivot(mas, pivots, mas->offset, type);
		if (unlikely(ma_dead_node(node)))
			return 1;
		mas->node = enode;
		mas->min = cmin;
		mas->max = cmax;
		node = mte_to_node(enode);
		type = mte_node_type(enode);
		pivots = ma_pivots(node, type);
		mas->offset = ma_data_end(node, type, pivots, mas->max);
		if (--level == 0)
			break;
	}
	mas->max = max;
	mas->end = mas->offset;
	if (unlikely(ma_dead_node(node)))
		return 1;
	return 0;

underflow:
	if (unlikely(ma_dead_node(mas_mn(mas))))
		return 1;
	mas->status = ma_underflow;
	return 0;
}

// One step forward; with empty, NULL ranges count as steps.
void *mas_next_slot(struct ma_state *mas, unsigned long max, bool empty)
{
	for (;;) {
		unsigned long save_point = mas->last;
		struct maple_node *node = mas_mn(mas);
		enum maple_type type = mte_node_type(mas->node);
		unsigned long *pivots = ma_pivots(node, type);
		unsigned char data_end = ma_data_end(node, type, pivots, mas->max);
		void *entry;

		if (mas->max >= max) {
			unsigned long pivot = mas->offset < data_end ? pivots[mas->offset] : mas->max;
			if (unlikely(ma_dead_node(node))) {
				mas_rewalk(mas, save_point);
				continue;
			}
			if (pivot >= max) {
				mas->status = ma_overflow;
				return nullptr;
			}
		}

		if (mas->offset < data_end) {
			mas->index = pivots[mas->offset] + 1;
			mas->offset++;
			mas->last = mas->offset < data_end ? pivots[mas->offset] : mas->max;
		} else {
			if (mas->last >= max) {
				mas->status = ma_overflow;
				return nullptr;
			}
			if (mas_next_node(mas, max)) {
				mas_rewalk(mas, save_point);
				continue;
			}
			if (WARN_ON_ONCE(mas->status == ma_overflow))
				return nullptr;
			node = mas_mn(mas);
			type = mte_node_type(mas->node);
			pivots = ma_pivots(node, type);
			mas->offset = 0;
			mas->index = mas->min;
			mas->last = mas->end ? pivots[0] : mas->max;
		}

		entry = mas_slot(ma_slots(node, type), mas->offset);
		if (unlikely(ma_dead_node(node))) {
			mas_rewalk(mas, save_point);
			continue;
		}
		if (entry || empty)
			return entry;
		if (mas->last >= max) {
			mas->status = ma_overflow;
			return nullptr;
		}
	}
}

// One step backward; with empty, NULL ranges count as steps.
void *mas_prev_slot(struct ma_state *mas, unsigned long min, bool empty)
{
	for (;;) {
		unsigned long save_point = mas->index;
		struct maple_node *node = mas_mn(mas);
		enum maple_type type = mte_node_type(mas->node);
		unsigned long *pivots = ma_pivots(node, type);
		void *entry;

		if (mas->min <= min) {
			unsigned long pivot = mas_safe_min(mas, pivots, mas->offset);
			if (unlikely(ma_dead_node(node))) {
				mas_rewalk(mas, save_point);
				continue;
			}
			if (pivot <= min) {
				mas->status = ma_underflow;
				return nullptr;
			}
		}

		if (mas->offset) {
			mas->offset--;
			mas->last = mas->index - 1;
			mas->index = mas_safe_min(mas, pivots, mas->offset);
		} else {
			if (mas->index <= min) {
				mas->status = ma_underflow;
				return nullptr;
			}
			if (mas_prev_node(mas, min)) {
				mas_rewalk(mas, save_point);
				continue;
			}
			if (WARN_ON_ONCE(mas->status == ma_underflow))
				return nullptr;
			node = mas_mn(mas);
			type = mte_node_type(mas->node);
			pivots = ma_pivots(node, type);
			mas->last = mas->max;
			mas->index = mas_safe_min(mas, pivots, mas->offset);
		}

		entry = mas_slot(ma_slots(node, type), mas->offset);
		if (unlikely(ma_dead_node(node))) {
			mas_rewalk(mas, save_point);
			continue;
		}
		if (entry || empty)
			return entry;
		if (mas->index <= min) {
			mas->status = ma_underflow;
			return nullptr;
		}
	}
}

// mas_walk's handling of the root and empty cases, from a walk already done.
void *mas_walk_finish(struct ma_state *mas, void *entry)
{
	if (mas->status == ma_none) {
		mas->index = 0;
		mas->last = ULONG_MAX;
		return nullptr;
	}
	if (mas->status == ma_root) {
		if (mas->index == 0) {
			mas->last = 0;
			return entry;
		}
		mas->index = 1;
		mas->last = ULONG_MAX;
		mas->status = ma_none;
		return nullptr;
	}
	return entry;
}

void *mas_walk_locked(struct ma_state *mas)
{
	void *entry;
	mas->status = ma_start;
	do {
		entry = mas_state_walk(mas);
	} while (mas->status == ma_start);
	return mas_walk_finish(mas, entry);
}

// Iteration forward: the set-up table, the post-walk rules and the step.
void *mas_next_common(struct ma_state *mas, unsigned long max, bool empty)
{
	bool entered_none = false;
	void *entry;

	if (mas->last >= max) {
		mas->status = ma_overflow;
		return nullptr;
	}
	switch (mas->status) {
	case ma_active:
		return mas_next_slot(mas, max, empty);
	case ma_none:
		entered_none = true;
		[[fallthrough]];
	case ma_start:
	case ma_pause:
		break;
	case ma_root:
		mas->index = 1;
		mas->last = ULONG_MAX;
		mas->status = ma_none;
		return nullptr;
	case ma_overflow:
		mas->status = ma_active;
		return mas_next_slot(mas, max, empty);
	case ma_underflow:
		entry = mas_walk_locked(mas);
		if (entry)
			return entry;
		goto post_walk;
	case ma_error:
	default:
		return nullptr;
	}
	mas_walk_locked(mas);
post_walk:
	switch (mas->status) {
	case ma_active:
		return mas_next_slot(mas, max, empty);
	case ma_root:
		if (entered_none && mas->index == 0) {
			mas->last = 0;
			return nullptr;
		}
		mas->index = 1;
		mas->last = ULONG_MAX;
		mas->status = ma_none;
		return nullptr;
	default:
		return nullptr;
	}
}

void *mas_prev_common(struct ma_state *mas, unsigned long min, bool empty)
{
	void *entry;

	if (min >= mas->index) {
		mas->status = ma_underflow;
		return nullptr;
	}
	switch (mas->status) {
	case ma_active:
		return mas_prev_slot(mas, min, empty);
	case ma_start:
	case ma_pause:
	case ma_none:
		break;
	case ma_root:
		if (mas->index > 0) {
			mas->index = mas->last = 0;
			return mas_root(mas);
		}
		mas->status = ma_none;
		return nullptr;
	case ma_overflow:
		entry = mas_walk_locked(mas);
		if (entry)
			return entry;
		goto post_walk;
	case ma_underflow:
		mas->status = ma_active;
		return mas_prev_slot(mas, min, empty);
	case ma_error:
	default:
		return nullptr;
	}
	mas_walk_locked(mas);
post_walk:
	switch (mas->status) {
	case ma_active:
		return mas_prev_slot(mas, min, empty);
	case ma_none:
		if (mas->index == 0)
			return nullptr;
		mas->index = mas->last = 0;
		mas->status = ma_root;
		return mas_root(mas);
	case ma_root:
		mas->status = ma_none;
		return nullptr;
	default:
		return nullptr;
	}
}

void *mas_find_common(struct ma_state *mas, unsigned long max, bool empty)
{
	void *entry;

	switch (mas->status) {
	case ma_active:
		if (mas->last >= max)
			return nullptr;
		break;
	case ma_start:
		if (mas->index > max)
			return nullptr;
		entry = mas_walk_locked(mas);
		if (entry)
			return entry;
		goto post_walk;
	case ma_pause:
		if (mas->last >= max)
			return nullptr;
		mas->index = mas->last = mas->last + 1;
		entry = mas_walk_locked(mas);
		if (entry)
			return entry;
		goto post_walk;
	case ma_none:
		if (mas->last >= max)
			return nullptr;
		mas->index = mas->last;
		entry = mas_walk_locked(mas);
		if (entry)
			return entry;
		goto post_walk;
	case ma_root:
		mas->status = ma_none;
		mas->index = 1;
		mas->last = ULONG_MAX;
		return nullptr;
	case ma_overflow:
		if (mas->last >= max)
			return nullptr;
		entry = mas_walk_locked(mas);
		if (entry)
			return entry;
		goto post_walk;
	case ma_underflow:
		if (mas->index >= max) {
			mas->status = ma_overflow;
			return nullptr;
		}
		entry = mas_walk_locked(mas);
		if (entry)
			return entry;
		goto post_walk;
	case ma_error:
	default:
		return nullptr;
	}
	goto step;

post_walk:
	switch (mas->status) {
	case ma_active:
		if (mas->index == max)
			return nullptr;
		break;
	case ma_root:
		mas->index = 1;
		mas->last = ULONG_MAX;
		mas->status = ma_none;
		return nullptr;
	default:
		return nullptr;
	}
step:
	entry = mas_next_slot(mas, max, empty);
	if (!empty)
		mas->status = ma_active;
	return entry;
}

void *mas_find_rev_common(struct ma_state *mas, unsigned long min, bool empty)
{
	void *entry;

	switch (mas->status) {
	case ma_active:
		if (mas->index < min)
			return nullptr;
		goto step;
	case ma_start:
		if (mas->index < min)
			return nullptr;
		break;
	case ma_pause:
		if (min >= mas->index) {
			mas->status = ma_underflow;
			return nullptr;
		}
		mas->index = mas->last = mas->index - 1;
		break;
	case ma_none:
		if (min >= mas->index)
			return nullptr;
		mas->last = mas->index;
		break;
	case ma_root:
		mas->status = ma_none;
		return nullptr;
	case ma_overflow:
		if (min >= mas->index) {
			mas->status = ma_underflow;
			return nullptr;
		}
		mas->status = ma_active;
		goto step;
	case ma_underflow:
		if (min >= mas->index)
			return nullptr;
		mas->status = ma_active;
		goto step;
	case ma_error:
	default:
		return nullptr;
	}

	entry = mas_walk_locked(mas);
	if (entry)
		return entry;
	switch (mas->status) {
	case ma_active:
		if (mas->index < min)
			return nullptr;
		break;
	case ma_none:
		mas->index = mas->last = 0;
		mas->status = ma_root;
		return mas_root(mas);
	case ma_root:
		mas->status = ma_none;
		return nullptr;
	default:
		return nullptr;
	}
step:
	return mas_prev_slot(mas, min, empty);
}

} // namespace

namespace maple_impl
{

void *mas_state_walk(struct ma_state *mas)
{
	void *entry = mas_start(mas);
	if (mas->status == ma_none || mas->status == ma_root)
		return entry;
	return mtree_range_walk(mas);
}

// Moves to the parent node; 1 when a dead node was met.
int mas_ascend(struct ma_state *mas)
{
	struct maple_node *a_node = mas_mn(mas);
	if (ma_is_root(a_node)) {
		mas->offset = 0;
		return 0;
	}
	struct maple_node *p_node = mte_parent(mas->node);
	if (unlikely(a_node == p_node))
		return 1;
	enum maple_type a_type = mas_parent_type(mas, mas->node);
	unsigned char offset = (unsigned char)mte_parent_slot(mas->node);
	struct maple_enode *a_enode = mt_mk_node(p_node, a_type);
	if (unlikely(p_node != mte_parent(mas->node)))
		return 1;

	bool need_min = offset != 0, need_max = mas->max != ULONG_MAX;
	unsigned long min = mas->min, max = mas->max;
	struct maple_enode *tmp = a_enode;
	while (need_min || need_max) {
		struct maple_node *tnode = mte_to_node(tmp);
		if (ma_is_root(tnode)) {
			if (need_min)
				min = 0;
			if (need_max)
				max = ULONG_MAX;
			break;
		}
		struct maple_node *gp = mte_parent(tmp);
		enum maple_type gp_type = mas_parent_type(mas, tmp);
		unsigned char slot = (unsigned char)mte_parent_slot(tmp);
		unsigned long *pivots = ma_pivots(gp, gp_type);
		if (unlikely(ma_dead_node(tnode) || gp == tnode))
			return 1;
		if (need_min && slot) {
			min = pivots[slot - 1] + 1;
			need_min = false;
		}
		if (need_max && slot < mt_pivots[gp_type]) {
			max = pivots[slot];
			need_max = false;
		}
		if (unlikely(ma_dead_node(gp)))
			return 1;
		tmp = mt_mk_node(gp, gp_type);
	}
	if (unlikely(ma_dead_node(a_node)))
		return 1;
	mas->node = a_enode;
	mas->offset = offset;
	mas->min = min;
	mas->max = max;
	if (mas->depth)
		mas->depth--;
	return 0;
}

// Walks the cursor from the root to the leaf holding index, keeping index and last.
void mas_walk_to_leaf(struct ma_state *mas)
{
	unsigned long index = mas->index, last = mas->last;
	mas_rewalk(mas, index);
	mas->index = index;
	mas->last = last;
}

// Descends from the cursor's internal node into the child at its offset.
void mas_descend_child(struct ma_state *mas)
{
	struct maple_node *node = mas_mn(mas);
	enum maple_type type = mte_node_type(mas->node);
	unsigned long *pivots = ma_pivots(node, type);
	unsigned long min = mas_safe_min(mas, pivots, mas->offset);
	unsigned long max = mas_safe_pivot(mas, pivots, mas->offset, type);
	mas->node = (struct maple_enode *)mas_slot(ma_slots(node, type), mas->offset);
	mas->min = min;
	mas->max = max;
	mas->depth++;
}

} // namespace maple_impl

extern "C" {

unsigned char ma_data_end(struct maple_node *node, enum maple_type type, unsigned long *pivots,
			  unsigned long max)
{
	if (type == maple_arange_64)
		return ma_meta(node, type)->end;
	unsigned char offset = mt_pivots[type] - 1;
	if (likely(!pivots[offset]))
		return ma_meta(node, type)->end;
	if (likely(pivots[offset] == max))
		return offset;
	return mt_pivots[type];
}

void *mtree_load(struct maple_tree *mt, unsigned long index)
{
	rcu_read_guard guard;
	void *entry;
retry:
	void *root = rcu_dereference(mt->ma_root);
	if (!xa_is_node(root)) {
		entry = index ? nullptr : root;
		return xa_is_zero(entry) ? nullptr : entry;
	}
	struct maple_enode *next = mte_safe_root(root);
	if (ma_dead_node(mte_to_node(next)))
		goto retry;
	for (;;) {
		struct maple_node *node = mte_to_node(next);
		enum maple_type type = mte_node_type(next);
		unsigned long *pivots = ma_pivots(node, type);
		unsigned char end = mt_pivots[type], offset = 0;
		while (offset < end && pivots[offset] < index)
			offset++;
		entry = mas_slot(ma_slots(node, type), offset);
		if (unlikely(ma_dead_node(node)))
			goto retry;
		if (ma_is_leaf(type))
			return xa_is_zero(entry) ? nullptr : entry;
		next = (struct maple_enode *)entry;
	}
}

void *mas_walk(struct ma_state *mas) { return mas_walk_locked(mas); }

void *mas_find(struct ma_state *mas, unsigned long max) { return mas_find_common(mas, max, false); }
void *mas_find_range(struct ma_state *mas, unsigned long max)
{
	return mas_find_common(mas, max, true);
}
void *mas_find_rev(struct ma_state *mas, unsigned long min)
{
	return mas_find_rev_common(mas, min, false);
}
void *mas_find_range_rev(struct ma_state *mas, unsigned long min)
{
	return mas_find_rev_common(mas, min, true);
}
void *mas_next(struct ma_state *mas, unsigned long max) { return mas_next_common(mas, max, false); }
void *mas_next_range(struct ma_state *mas, unsigned long max)
{
	return mas_next_common(mas, max, true);
}
void *mas_prev(struct ma_state *mas, unsigned long min) { return mas_prev_common(mas, min, false); }
void *mas_prev_range(struct ma_state *mas, unsigned long min)
{
	return mas_prev_common(mas, min, true);
}

void mas_pause(struct ma_state *mas)
{
	mas->status = ma_pause;
	mas->node = nullptr;
}

void *mt_find(struct maple_tree *mt, unsigned long *index, unsigned long max)
{
	MA_STATE(mas, mt, *index, *index);
	void *entry;

	if (*index > max)
		return nullptr;
	{
		rcu_read_guard guard;
		do {
			entry = mas_state_walk(&mas);
		} while (mas.status == ma_start);
		if (xa_is_zero(entry))
			entry = nullptr;
		if (!entry) {
			while (mas.status == ma_active && mas.last < max) {
				entry = mas_next_slot(&mas, max, false);
				if (likely(entry && !xa_is_zero(entry)))
					break;
			}
			if (xa_is_zero(entry))
				entry = nullptr;
		}
	}
	if (likely(entry))
		*index = mas.last + 1;
	return entry;
}

void *mt_find_after(struct maple_tree *mt, unsigned long *index, unsigned long max)
{
	if (!*index)
		return nullptr;
	return mt_find(mt, index, max);
}

void *mt_next(struct maple_tree *mt, unsigned long index, unsigned long max)
{
	MA_STATE(mas, mt, index, index);
	rcu_read_guard guard;
	return mas_next(&mas, max);
}

void *mt_prev(struct maple_tree *mt, unsigned long index, unsigned long min)
{
	MA_STATE(mas, mt, index, index);
	rcu_read_guard guard;
	return mas_prev(&mas, min);
}

// ---------------------------------------------------------------------------------------
// Node supply

unsigned long mas_allocated(const struct ma_state *mas)
{
	if (!mas->alloc || ((unsigned long)mas->alloc & 0x1))
		return 0;
	return mas->alloc->total;
}

} // extern "C"

namespace
{

unsigned int mas_alloc_req(const struct ma_state *mas)
{
	if ((unsigned long)mas->alloc & 0x1)
		return (unsigned int)((unsigned long)mas->alloc >> 1);
	if (mas->alloc)
		return mas->alloc->request_count;
	return 0;
}

void mas_set_alloc_req(struct ma_state *mas, unsigned long count)
{
	if (!mas->alloc || ((unsigned long)mas->alloc & 0x1)) {
		mas->alloc = count ? (struct maple_alloc *)((count << 1) | 1) : nullptr;
		return;
	}
	mas->alloc->request_count = (unsigned int)count;
}

void mas_alloc_nodes(struct ma_state *mas, gfp_t gfp)
{
	unsigned long requested = mas_alloc_req(mas);
	unsigned long allocated = mas_allocated(mas);
	struct maple_alloc *node;
	void **slots = nullptr;
	unsigned long max_req = 0;

	if (!requested)
		return;
	if (mas->mas_flags & MA_STATE_PREALLOC) {
		BUG_ON(!allocated);
		mas_set_alloc_req(mas, 0);
		return;
	}
	mas_set_alloc_req(mas, 0);
	if (!allocated || mas->alloc->node_count == MAPLE_ALLOC_SLOTS) {
		node = (struct maple_alloc *)mt_alloc_one(gfp);
		if (!node)
			goto nomem;
		if (allocated) {
			node->slot[0] = mas->alloc;
			node->node_count = 1;
		} else {
			node->node_count = 0;
		}
		mas->alloc = node;
		node->total = ++allocated;
		node->request_count = 0;
		requested--;
	}

	node = mas->alloc;
	while (requested) {
		if (node->node_count == MAPLE_ALLOC_SLOTS) {
			// The array this chain continues in is full: start a new head.
			struct maple_alloc *head = (struct maple_alloc *)mt_alloc_one(gfp);
			if (!head)
				goto nomem;
			head->slot[0] = mas->alloc;
			head->node_count = 1;
			head->request_count = 0;
			mas->alloc = head;
			node = head;
			allocated++;
			requested--;
			continue;
		}
		bool had_entries = node->node_count != 0;
		max_req = MAPLE_ALLOC_SLOTS - node->node_count;
		slots = (void **)&node->slot[node->node_count];
		max_req = min(requested, max_req);
		int count = mt_alloc_bulk(gfp, max_req, slots);
		if (!count) {
			memset(slots, 0, max_req * sizeof(void *));
			goto nomem;
		}
		if (!had_entries) {
			node->slot[0]->node_count = 0;
			node->slot[0]->request_count = 0;
		}
		node->node_count += (unsigned char)count;
		allocated += (unsigned long)count;
		requested -= (unsigned long)count;
		node = node->slot[0];
	}
	mas->alloc->total = allocated;
	return;

nomem:
	if (mas->alloc && !((unsigned long)mas->alloc & 1))
		mas->alloc->total = allocated;
	mas_set_alloc_req(mas, requested);
	mas_set_err(mas, -ENOMEM);
}

void mas_push_node(struct ma_state *mas, struct maple_node *used)
{
	struct maple_alloc *reuse = (struct maple_alloc *)used;
	struct maple_alloc *head = mas->alloc;
	unsigned long count = mas_allocated(mas);
	unsigned int requested = mas_alloc_req(mas);

	reuse->request_count = 0;
	reuse->node_count = 0;
	if (count && head->node_count < MAPLE_ALLOC_SLOTS) {
		head->slot[head->node_count++] = reuse;
		head->total++;
		goto done;
	}
	reuse->total = 1;
	if (count) {
		reuse->slot[0] = head;
		reuse->node_count = 1;
		reuse->total += head->total;
	}
	mas->alloc = reuse;
done:
	if (requested > 1)
		mas_set_alloc_req(mas, requested - 1);
}

// Frees every spare node the cursor holds.
void mas_free_stash(struct ma_state *mas)
{
	unsigned long total = mas_allocated(mas);
	while (total) {
		struct maple_alloc *node = mas->alloc;
		mas->alloc = node->slot[0];
		if (node->node_count > 1) {
			size_t count = node->node_count - 1;
			mt_free_bulk(count, (void **)&node->slot[1]);
			total -= count;
		}
		mt_free_one((struct maple_node *)node);
		total--;
	}
	mas->alloc = nullptr;
}

} // namespace

namespace maple_impl
{

struct maple_node *mas_pop_node_internal(struct ma_state *mas)
{
	struct maple_alloc *ret, *node = mas->alloc;
	unsigned long total = mas_allocated(mas);
	unsigned int req = mas_alloc_req(mas);

	if (WARN_ON_ONCE(!total))
		return nullptr;
	if (total == 1) {
		mas->alloc = nullptr;
		ret = node;
		goto single;
	}
	if (node->node_count == 1) {
		mas->alloc = node->slot[0];
		mas->alloc->total = node->total - 1;
		ret = node;
		goto new_head;
	}
	node->total--;
	ret = node->slot[--node->node_count];
	node->slot[node->node_count] = nullptr;
new_head:
single:
	if (req) {
		req++;
		mas_set_alloc_req(mas, req);
	}
	memset(ret, 0, sizeof(*ret));
	return (struct maple_node *)ret;
}

// Retires one dead node: after a grace period in RCU mode, else into the writer's stash.
void mas_free(struct ma_state *mas, struct maple_enode *used)
{
	struct maple_node *tmp = mte_to_node(used);
	if (mt_in_rcu(mas->tree)) {
		if (maple_debug::retire_hook)
			maple_debug::retire_hook(tmp);
		call_rcu(&tmp->rcu, mt_free_rcu);
	} else {
		mas_push_node(mas, tmp);
	}
}

// Marks dead and frees a whole subtree cut out of the tree: at once in ordinary trees,
// after a grace period in RCU mode.
static void mt_destroy_walk(struct maple_enode *enode, struct maple_tree *mt, unsigned long max,
			    bool rcu)
{
	struct maple_node *node = mte_to_node(enode);
	enum maple_type type = mte_node_type(enode);
	if (!ma_is_leaf(type)) {
		unsigned long *pivots = ma_pivots(node, type);
		void **slots = ma_slots(node, type);
		unsigned char end = ma_data_end(node, type, pivots, max);
		for (unsigned char i = 0; i <= end; i++) {
			struct maple_enode *child = (struct maple_enode *)slots[i];
			if (!child)
				continue;
			unsigned long cmax = i < mt_pivots[type] ? pivots[i] : max;
			mt_destroy_walk(child, mt, cmax, rcu);
		}
	}
	if (rcu) {
		mte_set_node_dead(enode);
		if (maple_debug::retire_hook)
			maple_debug::retire_hook(node);
		call_rcu(&node->rcu, mt_free_rcu);
	} else {
		mt_free_one(node);
	}
}

void mte_destroy_walk(struct maple_enode *enode, struct maple_tree *mt)
{
	mt_destroy_walk(enode, mt, ULONG_MAX, mt_in_rcu(mt));
}

} // namespace maple_impl

extern "C" {

struct maple_node *mas_pop_node(struct ma_state *mas) { return mas_pop_node_internal(mas); }

void mt_free_rcu(struct rcu_head *head)
{
	struct maple_node *node = container_of(head, struct maple_node, rcu);
	mt_free_one(node);
}

void mas_node_count_gfp(struct ma_state *mas, int count, gfp_t gfp)
{
	unsigned long allocated = mas_allocated(mas);
	if (allocated < (unsigned long)count) {
		mas_set_alloc_req(mas, (unsigned long)count - allocated);
		mas_alloc_nodes(mas, gfp);
	}
}

bool mas_nomem(struct ma_state *mas, gfp_t gfp)
{
	if (likely(mas->status != ma_error || mas->node != ma_err(-ENOMEM)))
		return false;
	if (gfpflags_allow_blocking(gfp) && !mt_external_lock(mas->tree)) {
		mtree_unlock(mas->tree);
		mas_alloc_nodes(mas, gfp);
		mtree_lock(mas->tree);
	} else {
		mas_alloc_nodes(mas, gfp);
	}
	if (!mas_allocated(mas))
		return false;
	mas->status = ma_start;
	mas->node = nullptr;
	return true;
}

void mas_destroy(struct ma_state *mas)
{
	if (mas->mas_flags & MA_STATE_REBALANCE) {
		mas->mas_flags &= ~MA_STATE_REBALANCE;
		if (mas->status == ma_error)
			mas_reset(mas);
		mas_walk_to_leaf(mas);
		if (mas->status == ma_active) {
			unsigned char end = mas->end + 1;
			if (end < mt_min_slots[mte_node_type(mas->node)] - 1)
				mas_destroy_rebalance(mas, end);
		}
	}
	mas->mas_flags &= ~(MA_STATE_BULK | MA_STATE_PREALLOC);
	mas_free_stash(mas);
}

int mas_expected_entries(struct ma_state *mas, unsigned long nr_entries)
{
	int nonleaf_cap = mt_is_alloc(mas->tree) ? MAPLE_ARANGE64_SLOTS - 2 : MAPLE_RANGE64_SLOTS - 2;
	struct maple_enode *enode = mas->node;
	int nr_nodes, ret;

	nr_entries = 2 * nr_entries + 1 < nr_entries ? nr_entries : 2 * nr_entries + 1;
	nr_nodes = (int)DIV_ROUND_UP((int)nr_entries, MAPLE_RANGE64_SLOTS - 2);
	nr_nodes += DIV_ROUND_UP(nr_nodes, nonleaf_cap);
	mas->mas_flags |= MA_STATE_BULK;
	mas_node_count_gfp(mas, nr_nodes + 3, GFP_KERNEL);
	mas->mas_flags |= MA_STATE_PREALLOC;
	if (!mas_is_err(mas))
		return 0;
	ret = mas_error(mas);
	mas->node = enode;
	mas->status = ma_start;
	mas_destroy(mas);
	return ret;
}

} // extern "C"

// ---------------------------------------------------------------------------------------
// Gaps

namespace maple_impl
{

unsigned long ma_leaf_max_gap(struct maple_node *node, enum maple_type type, unsigned long min,
			      unsigned long max)
{
	unsigned long *pivots = ma_pivots(node, type);
	void **slots = ma_slots(node, type);
	unsigned char end = ma_data_end(node, type, pivots, max);
	unsigned long best = 0, start = min;

	for (unsigned char i = 0; i <= end; i++) {
		unsigned long last = i < end && i < mt_pivots[type] ? pivots[i] : max;
		if (!slots[i]) {
			unsigned long gap = last == ULONG_MAX ? ULONG_MAX - start : last - start + 1;
			if (gap > best)
				best = gap;
		}
		start = last + 1;
	}
	return best;
}

// The largest gap below a node: its leaf gap, or the gap at its meta gap offset.
unsigned long mas_node_max_gap(struct maple_node *node, enum maple_type type, unsigned long min,
			       unsigned long max)
{
	if (ma_is_leaf(type))
		return ma_leaf_max_gap(node, type, min, max);
	BUG_ON(type != maple_arange_64);
	return node->ma64.gap[node->ma64.meta.gap];
}

// The offset of the largest gap of an internal node; ties go to the highest offset.
unsigned char ma_max_gap_offset(struct maple_node *node, unsigned char end)
{
	unsigned char off = end;
	for (int i = end - 1; i >= 0; i--)
		if (node->ma64.gap[i] > node->ma64.gap[off])
			off = (unsigned char)i;
	return off;
}

void mas_update_gap(struct ma_state *mas)
{
	if (!mt_is_alloc(mas->tree) || mas->status != ma_active)
		return;
	struct maple_enode *enode = mas->node;
	if (mte_is_root(enode))
		return;
	struct maple_node *node = mte_to_node(enode);
	unsigned long gap = mas_node_max_gap(node, mte_node_type(enode), mas->min, mas->max);

	while (!ma_is_root(node)) {
		struct maple_node *parent = mte_parent(enode);
		unsigned char slot = (unsigned char)mte_parent_slot(enode);
		if (parent->ma64.gap[slot] == gap)
			return;
		unsigned long old_max = parent->ma64.gap[parent->ma64.meta.gap];
		parent->ma64.gap[slot] = gap;
		parent->ma64.meta.gap = ma_max_gap_offset(parent, parent->ma64.meta.end);
		unsigned long new_max = parent->ma64.gap[parent->ma64.meta.gap];
		if (new_max == old_max)
			return;
		gap = new_max;
		node = parent;
		enode = mt_mk_node(parent, maple_arange_64);
	}
}

} // namespace maple_impl

// ---------------------------------------------------------------------------------------
// Write path: walk, classification and the in-node stores

namespace
{

void mas_wr_node_walk(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	wr_mas->node = mas_mn(mas);
	wr_mas->type = mte_node_type(mas->node);
	wr_mas->pivots = ma_pivots(wr_mas->node, wr_mas->type);
	wr_mas->slots = ma_slots(wr_mas->node, wr_mas->type);
	mas->end = ma_data_end(wr_mas->node, wr_mas->type, wr_mas->pivots, mas->max);
	unsigned char offset = 0;
	while (offset < mas->end && wr_mas->pivots[offset] < mas->index)
		offset++;
	wr_mas->r_max = offset < mas->end ? wr_mas->pivots[offset] : mas->max;
	wr_mas->r_min = mas_safe_min(mas, wr_mas->pivots, offset);
	wr_mas->offset_end = offset;
	mas->offset = offset;
}

bool mas_is_span_wr(struct ma_wr_state *wr_mas)
{
	unsigned long max = wr_mas->r_max;
	unsigned long last = wr_mas->mas->last;
	if (last < max)
		return false;
	if (ma_is_leaf(wr_mas->type)) {
		max = wr_mas->mas->max;
		if (last < max)
			return false;
	}
	if (last == max) {
		if (wr_mas->entry || last == ULONG_MAX)
			return false;
	}
	return true;
}

void mas_wr_walk_traverse(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	mas->max = wr_mas->r_max;
	mas->min = wr_mas->r_min;
	mas->node = (struct maple_enode *)wr_mas->content;
	mas->offset = 0;
	mas->depth++;
}

// Walks to the leaf of index; false when the store spans beyond a node.
bool mas_wr_walk(struct ma_wr_state *wr_mas)
{
	for (;;) {
		mas_wr_node_walk(wr_mas);
		if (mas_is_span_wr(wr_mas))
			return false;
		wr_mas->content = mas_slot(wr_mas->slots, wr_mas->mas->offset);
		if (ma_is_leaf(wr_mas->type))
			return true;
		mas_wr_walk_traverse(wr_mas);
	}
}

void mas_wr_end_piv(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	while (wr_mas->offset_end < mas->end && mas->last > wr_mas->pivots[wr_mas->offset_end])
		wr_mas->offset_end++;
	wr_mas->end_piv = wr_mas->offset_end < mas->end ? wr_mas->pivots[wr_mas->offset_end] : mas->max;
}

void mas_wr_extend_null(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	if (!wr_mas->slots[wr_mas->offset_end]) {
		mas->last = wr_mas->end_piv;
	} else if (mas->last == wr_mas->end_piv && mas->end != wr_mas->offset_end &&
		   !wr_mas->slots[wr_mas->offset_end + 1]) {
		wr_mas->offset_end++;
		wr_mas->end_piv = wr_mas->offset_end == mas->end ? mas->max
								 : wr_mas->pivots[wr_mas->offset_end];
		mas->last = wr_mas->end_piv;
	}
	if (!wr_mas->content) {
		mas->index = wr_mas->r_min;
	} else if (mas->index == wr_mas->r_min && mas->offset && !wr_mas->slots[mas->offset - 1]) {
		mas->offset--;
		wr_mas->r_max = wr_mas->pivots[mas->offset];
		wr_mas->r_min = mas->index = mas_safe_min(mas, wr_mas->pivots, mas->offset);
	}
}

unsigned char mas_wr_new_end(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	int new_end = mas->end + 2;
	new_end -= wr_mas->offset_end - mas->offset;
	if (wr_mas->r_min == mas->index)
		new_end--;
	if (wr_mas->end_piv == mas->last)
		new_end--;
	return (unsigned char)new_end;
}

void mas_wr_prealloc_setup(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	if (mas->status == ma_active) {
		if (mas->last > mas->max || mas->index < mas->min)
			goto reset;
		if (wr_mas->entry)
			goto set_content;
		if (mte_is_leaf(mas->node) && mas->last == mas->max)
			goto reset;
		goto set_content;
	}
	if (mas->status == ma_start)
		goto set_content;
reset:
	mas_reset(mas);
set_content:
	wr_mas->content = nullptr;
	if (mas->status == ma_start)
		wr_mas->content = mas_start(mas);
}

void mas_wr_store_type(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	unsigned char new_end;

	if (unlikely(mas->status == ma_none || mas->status == ma_root)) {
		mas->store_type = wr_store_root;
		return;
	}
	if (unlikely(!mas_wr_walk(wr_mas))) {
		mas->store_type = wr_spanning_store;
		return;
	}
	mas_wr_end_piv(wr_mas);
	if (!wr_mas->entry)
		mas_wr_extend_null(wr_mas);
	if (wr_mas->r_min == mas->index && wr_mas->r_max == mas->last) {
		mas->store_type = wr_exact_fit;
		return;
	}
	if (unlikely(!mas->index && mas->last == ULONG_MAX)) {
		mas->store_type = wr_new_root;
		return;
	}
	new_end = mas_wr_new_end(wr_mas);
	if (new_end < mt_min_slots[wr_mas->type]) {
		if (!mte_is_root(mas->node) && !(mas->mas_flags & MA_STATE_BULK)) {
			mas->store_type = wr_rebalance;
			return;
		}
		mas->store_type = wr_node_store;
		return;
	}
	if (new_end >= mt_slots[wr_mas->type]) {
		mas->store_type = wr_split_store;
		return;
	}
	if (!mt_in_rcu(mas->tree)) {
		if (mas->offset == mas->end)
			mas->store_type = wr_append;
		else if (new_end == mas->end)
			mas->store_type = wr_slot_store;
		else
			mas->store_type = wr_node_store;
		return;
	}
	if (new_end == mas->end && wr_mas->offset_end - mas->offset == 1)
		mas->store_type = wr_slot_store;
	else
		mas->store_type = wr_node_store;
}

int mas_prealloc_calc(struct ma_wr_state *wr_mas, void *entry)
{
	struct ma_state *mas = wr_mas->mas;
	int height = (int)mt_height(mas->tree);
	switch (mas->store_type) {
	case wr_invalid:
		WARN_ON_ONCE(1);
		return height * 3 + 1;
	case wr_new_root:
		return 1;
	case wr_store_root:
		if (likely(mas->last || mas->index))
			return 1;
		return xa_is_internal(entry) ? 1 : 0;
	case wr_exact_fit:
	case wr_append:
	case wr_slot_store:
		return 0;
	case wr_spanning_store:
		return height * 3 + 1;
	case wr_split_store:
		return height * 2 + 1;
	case wr_rebalance:
		return height * 2 - 1;
	case wr_node_store:
		return mt_in_rcu(mas->tree) ? 1 : 0;
	}
	return 0;
}

void mas_root_expand(struct ma_state *mas, void *entry)
{
	void *contents = rcu_dereference_protected(mas->tree->ma_root, 1);
	enum maple_type type = maple_leaf_64;
	struct maple_node *node = mas_pop_node_internal(mas);
	unsigned long *pivots = ma_pivots(node, type);
	void **slots = ma_slots(node, type);
	unsigned char slot = 0;

	node->parent = mt_root_parent(mas->tree);
	mas->node = mt_mk_node(node, type);
	mas->status = ma_active;
	mas->min = 0;
	mas->max = ULONG_MAX;
	if (mas->index) {
		if (contents) {
			slots[slot] = contents;
			pivots[slot] = 0;
			slot++;
		}
		if (mas->index > 1 || !contents) {
			pivots[slot] = mas->index - 1;
			slot++;
		}
	}
	mas->offset = slot;
	slots[slot] = entry;
	pivots[slot] = mas->last;
	if (mas->last != ULONG_MAX) {
		slot++;
		pivots[slot] = ULONG_MAX;
	}
	mas->depth = 1;
	mas->end = slot;
	mas_set_height(mas);
	ma_set_meta(node, type, slot, 0);
	rcu_assign_pointer(mas->tree->ma_root, mte_mk_root(mas->node));
}

void mas_store_root(struct ma_state *mas, void *entry)
{
	if (!entry) {
		if (!mas->index)
			rcu_assign_pointer(mas->tree->ma_root, nullptr);
	} else if (likely(mas->last || mas->index)) {
		mas_root_expand(mas, entry);
	} else if (xa_is_internal(entry)) {
		mas_root_expand(mas, entry);
	} else {
		rcu_assign_pointer(mas->tree->ma_root, entry);
		mas->status = ma_start;
	}
}

// Replaces the cursor's leaf by a copy with the store applied: a new node in RCU mode, an
// in-place rewrite otherwise (readers then hold the lock).
void mas_wr_node_store(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	maple_big_node bn;
	struct maple_node reuse, *newnode;
	enum maple_type type = wr_mas->type;

	mas_stage_leaf(wr_mas, &bn);
	unsigned char new_offset = mas->offset;
	if (mt_in_rcu(mas->tree)) {
		newnode = mas_pop_node_internal(mas);
	} else {
		memset(&reuse, 0, sizeof(reuse));
		newnode = &reuse;
	}
	mab_to_node(&bn, 0, bn.count - 1, newnode, type);
	newnode->parent = wr_mas->node->parent;
	if (mt_in_rcu(mas->tree)) {
		struct maple_enode *old = mas->node;
		mas->depth = (unsigned char)mt_height(mas->tree);
		mas->node = mt_mk_node(newnode, type);
		mas_put_in_tree(mas, mas->node, old);
		mas_free(mas, old);
	} else {
		memcpy(wr_mas->node, newnode, sizeof(struct maple_node));
	}
	mas->offset = new_offset;
	mas->end = bn.count - 1;
	mas_update_gap(mas);
}

// Moves one boundary, or rewrites the middle of three slots; the entry is written before the
// pivot that exposes it.
void mas_wr_slot_store(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	unsigned char offset = mas->offset;
	void **slots = wr_mas->slots;

	if (wr_mas->offset_end - offset == 1) {
		if (mas->index == wr_mas->r_min) {
			rcu_assign_pointer(slots[offset], wr_mas->entry);
			wr_mas->pivots[offset] = mas->last;
		} else {
			rcu_assign_pointer(slots[offset + 1], wr_mas->entry);
			wr_mas->pivots[offset] = mas->index - 1;
			mas->offset++;
		}
	} else {
		if (mt_in_rcu(mas->tree))
			return;
		rcu_assign_pointer(slots[offset + 1], wr_mas->entry);
		wr_mas->pivots[offset] = mas->index - 1;
		wr_mas->pivots[offset + 1] = mas->last;
		mas->offset++;
	}
	mas_update_gap(mas);
}

// Stores inside the last slot of a leaf of an ordinary tree, in place: readers hold the lock.
void mas_wr_append(struct ma_wr_state *wr_mas, unsigned char new_end)
{
	struct ma_state *mas = wr_mas->mas;
	unsigned char end = mas->end;
	unsigned long *pivots = wr_mas->pivots;
	void **slots = wr_mas->slots;

	if (new_end < mt_pivots[wr_mas->type]) {
		pivots[new_end] = pivots[end];
		ma_set_meta(wr_mas->node, wr_mas->type, new_end, 0);
	}
	if (new_end == end + 2) {
		slots[new_end] = wr_mas->content;
		pivots[end + 1] = mas->last;
		slots[end + 1] = wr_mas->entry;
		pivots[end] = mas->index - 1;
		mas->offset = end + 1;
	} else if (wr_mas->r_max == mas->last) {
		slots[new_end] = wr_mas->entry;
		pivots[end] = mas->index - 1;
		mas->offset = new_end;
	} else {
		slots[new_end] = wr_mas->content;
		pivots[end] = mas->last;
		slots[end] = wr_mas->entry;
	}
	mas->end = new_end;
	mas_update_gap(mas);
}

} // namespace

namespace maple_impl
{

// A store over the whole index space: a single leaf, or an empty tree for NULL. The old
// nodes are destroyed.
void mas_new_root(struct ma_state *mas, void *entry)
{
	void *root = rcu_dereference_protected(mas->tree->ma_root, 1);
	if (!entry && !mas->index && mas->last == ULONG_MAX) {
		mas->depth = 0;
		mas_set_height(mas);
		rcu_assign_pointer(mas->tree->ma_root, nullptr);
		mas->status = ma_start;
	} else {
		enum maple_type type = maple_leaf_64;
		struct maple_node *node = mas_pop_node_internal(mas);
		node->parent = mt_root_parent(mas->tree);
		ma_slots(node, type)[0] = entry;
		ma_pivots(node, type)[0] = mas->last;
		mas->node = mt_mk_node(node, type);
		mas->status = ma_active;
		mas->min = 0;
		mas->max = ULONG_MAX;
		mas->offset = 0;
		mas->end = 0;
		mas->depth = 1;
		mas_set_height(mas);
		rcu_assign_pointer(mas->tree->ma_root, mte_mk_root(mas->node));
	}
	if (xa_is_node(root))
		mte_destroy_walk(mte_safe_root(root), mas->tree);
}

void mas_bulk_rebalance(struct ma_state *mas, unsigned char end, enum maple_type type)
{
	if (!(mas->mas_flags & MA_STATE_BULK))
		return;
	if (mte_is_root(mas->node))
		return;
	if (end > mt_min_slots[type])
		mas->mas_flags &= ~MA_STATE_REBALANCE;
}

// Links new_enode in place of old: as the root (the height follows the cursor's depth) or in
// the parent slot that old's parent pointer names. The new node's parent is set from old's,
// and old is marked dead.
void mas_put_in_tree(struct ma_state *mas, struct maple_enode *new_enode, struct maple_enode *old)
{
	struct maple_node *node = mte_to_node(new_enode);
	if (!old || mte_is_root(old) || ma_is_root(node)) {
		node->parent = mt_root_parent(mas->tree);
		mas_set_height(mas);
		rcu_assign_pointer(mas->tree->ma_root, mte_mk_root(new_enode));
	} else {
		struct maple_node *parent = mte_parent(old);
		unsigned char slot = (unsigned char)mte_parent_slot(old);
		enum maple_type ptype = mas_parent_type(mas, old);
		node->parent = mte_to_node(old)->parent;
		rcu_assign_pointer(ma_slots(parent, ptype)[slot], new_enode);
	}
	if (old)
		mte_set_node_dead(old);
}

void mas_adopt_children(struct maple_enode *enode, unsigned long max)
{
	struct maple_node *node = mte_to_node(enode);
	enum maple_type type = mte_node_type(enode);
	BUG_ON(ma_is_leaf(type));
	unsigned long *pivots = ma_pivots(node, type);
	void **slots = ma_slots(node, type);
	unsigned char end = ma_data_end(node, type, pivots, max);
	for (unsigned char i = 0; i <= end; i++) {
		struct maple_node *child = mte_to_node((struct maple_enode *)slots[i]);
		WRITE_ONCE(child->parent, ma_parent_ptr(node, i));
	}
}

} // namespace maple_impl

namespace
{

void mas_wr_store_entry(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	switch (mas->store_type) {
	case wr_invalid:
		BUG();
		break;
	case wr_exact_fit:
		rcu_assign_pointer(wr_mas->slots[mas->offset], wr_mas->entry);
		if (!!wr_mas->entry != !!wr_mas->content)
			mas_update_gap(mas);
		break;
	case wr_append:
		mas_wr_append(wr_mas, mas_wr_new_end(wr_mas));
		break;
	case wr_node_store:
		mas_wr_node_store(wr_mas);
		break;
	case wr_slot_store:
		mas_wr_slot_store(wr_mas);
		break;
	case wr_split_store:
	case wr_rebalance:
		mas_wr_bnode(wr_mas);
		break;
	case wr_spanning_store:
		mas_wr_spanning_store(wr_mas);
		break;
	case wr_new_root:
		mas_new_root(mas, wr_mas->entry);
		break;
	case wr_store_root:
		mas_store_root(mas, wr_mas->entry);
		break;
	}
}

} // namespace

extern "C" {

int mas_preallocate(struct ma_state *mas, void *entry, gfp_t gfp)
{
	MA_WR_STATE(wr_mas, mas, entry);
	mas_wr_prealloc_setup(&wr_mas);
	mas_wr_store_type(&wr_mas);
	int request = mas_prealloc_calc(&wr_mas, entry);
	if (!request) {
		mas->mas_flags |= MA_STATE_PREALLOC;
		return 0;
	}
	mas->mas_flags &= ~MA_STATE_PREALLOC;
	mas_node_count_gfp(mas, request, gfp);
	if (likely(!mas_is_err(mas))) {
		mas->mas_flags |= MA_STATE_PREALLOC;
		return 0;
	}
	mas_set_alloc_req(mas, 0);
	int ret = mas_error(mas);
	mas_destroy(mas);
	mas_reset(mas);
	return ret;
}

void *mas_store(struct ma_state *mas, void *entry)
{
	MA_WR_STATE(wr_mas, mas, entry);
	mas_wr_prealloc_setup(&wr_mas);
	mas_wr_store_type(&wr_mas);
	if (mas->mas_flags & MA_STATE_PREALLOC) {
		mas_wr_store_entry(&wr_mas);
		BUG_ON(mas_is_err(mas));
		return wr_mas.content;
	}
	int request = mas_prealloc_calc(&wr_mas, entry);
	if (request) {
		mas_node_count_gfp(mas, request, MAPLE_NOWAIT);
		if (mas_is_err(mas))
			return nullptr;
	}
	mas_wr_store_entry(&wr_mas);
	mas_destroy(mas);
	return wr_mas.content;
}

int mas_store_gfp(struct ma_state *mas, void *entry, gfp_t gfp)
{
	unsigned long index = mas->index, last = mas->last;
	MA_WR_STATE(wr_mas, mas, entry);
	int ret = 0;
retry:
	mas_wr_prealloc_setup(&wr_mas);
	mas_wr_store_type(&wr_mas);
	mas_node_count_gfp(mas, mas_prealloc_calc(&wr_mas, entry), MAPLE_NOWAIT);
	if (mas_nomem(mas, gfp)) {
		mas->index = index;
		mas->last = last;
		goto retry;
	}
	if (mas_is_err(mas)) {
		ret = mas_error(mas);
		goto out;
	}
	mas_wr_store_entry(&wr_mas);
out:
	mas_destroy(mas);
	return ret;
}

void mas_store_prealloc(struct ma_state *mas, void *entry)
{
	MA_WR_STATE(wr_mas, mas, entry);
	if (mas->store_type == wr_store_root) {
		mas_wr_prealloc_setup(&wr_mas);
	} else if (mas->status == ma_active) {
		mas_wr_node_walk(&wr_mas);
		if (mas->store_type != wr_spanning_store) {
			wr_mas.content = mas_slot(wr_mas.slots, mas->offset);
			mas_wr_end_piv(&wr_mas);
		}
	}
	mas_wr_store_entry(&wr_mas);
	BUG_ON(mas_is_err(mas));
	mas_destroy(mas);
}

void *mas_erase(struct ma_state *mas)
{
	unsigned long index = mas->index;
	void *entry;

	for (;;) {
		mas_set(mas, index);
		entry = mas_walk_locked(mas);
		if (!entry)
			return nullptr;
		mas_reset(mas);
		MA_WR_STATE(wr_mas, mas, nullptr);
		mas_wr_prealloc_setup(&wr_mas);
		mas_wr_store_type(&wr_mas);
		mas_node_count_gfp(mas, mas_prealloc_calc(&wr_mas, nullptr), MAPLE_NOWAIT);
		if (mas_nomem(mas, GFP_KERNEL))
			continue;
		if (!mas_is_err(mas))
			mas_wr_store_entry(&wr_mas);
		mas_destroy(mas);
		return entry;
	}
}

void *mas_insert(struct ma_state *mas, void *entry)
{
	MA_WR_STATE(wr_mas, mas, entry);

	mas_reset(mas);
	wr_mas.content = mas_start(mas);
	if (wr_mas.content)
		goto exists;
	mas_wr_prealloc_setup(&wr_mas);
	mas_wr_store_type(&wr_mas);
	{
		int request = mas_prealloc_calc(&wr_mas, entry);
		if (request) {
			mas_node_count_gfp(mas, request, MAPLE_NOWAIT);
			if (mas_is_err(mas))
				return nullptr;
		}
	}
	if (mas->store_type == wr_spanning_store || mas->store_type == wr_new_root)
		goto exists;
	if (mas->store_type != wr_store_root) {
		if (wr_mas.content || mas->last > wr_mas.r_max)
			goto exists;
		wr_mas.offset_end = mas->offset;
		wr_mas.end_piv = wr_mas.r_max;
	}
	mas_wr_store_entry(&wr_mas);
	return wr_mas.content;
exists:
	mas_set_err(mas, -EEXIST);
	return wr_mas.content;
}

} // extern "C"

// ---------------------------------------------------------------------------------------
// Free-range search

namespace
{

int mas_sparse_area(struct ma_state *mas, unsigned long min, unsigned long max,
		    unsigned long size, bool fwd)
{
	if (mas->status == ma_root && !min) {
		if (fwd) {
			min = 1;
			if (min > max || max - min + 1 < size)
				return -EBUSY;
		} else if (max < size || !max) {
			return -EBUSY;
		}
	}
	if (fwd) {
		mas->index = min;
		mas->last = min + size - 1;
	} else {
		mas->last = max;
		mas->index = max - size + 1;
	}
	return 0;
}

int mas_empty_area_common(struct ma_state *mas, unsigned long min, unsigned long max,
			  unsigned long size, bool fwd)
{
	if (min > max || size == 0 || max - min < size - 1)
		return -EINVAL;
restart:
	mas_reset(mas);
	mas_start(mas);
	if (mas->status == ma_none || mas->status == ma_root)
		return mas_sparse_area(mas, min, max, size, fwd);
	if (!mt_is_alloc(mas->tree) && !mte_is_leaf(mas->node))
		goto busy;

	mas->offset = fwd ? 0 : mas_data_end(mas);
	for (;;) {
		struct maple_node *node = mas_mn(mas);
		enum maple_type type = mte_node_type(mas->node);
		unsigned long *pivots = ma_pivots(node, type);
		void **slots = ma_slots(node, type);
		unsigned long *gaps = ma_gaps(node, type);
		unsigned char end = ma_data_end(node, type, pivots, mas->max);
		bool descended = false;
		int off = mas->offset;

		for (; fwd ? off <= end : off >= 0; off += fwd ? 1 : -1) {
			unsigned long lo = mas_safe_min(mas, pivots, (unsigned char)off);
			unsigned long hi = off < end ? pivots[off] : mas->max;
			if (fwd ? hi < min : lo > max)
				continue;
			if (fwd ? lo > max : hi < min)
				goto busy;
			if (ma_is_leaf(type)) {
				if (slots[off])
					continue;
				unsigned long s = lo > min ? lo : min;
				unsigned long e = hi < max ? hi : max;
				if (e - s < size - 1)
					continue;
				if (unlikely(ma_dead_node(node)))
					goto restart;
				mas->offset = (unsigned char)off;
				mas->end = end;
				mas->status = ma_active;
				if (fwd) {
					mas->index = s;
					mas->last = s + size - 1;
				} else {
					mas->last = e;
					mas->index = e - size + 1;
				}
				return 0;
			}
			if (gaps[off] < size)
				continue;
			mas->offset = (unsigned char)off;
			mas_descend_child(mas);
			if (unlikely(ma_dead_node(node)))
				goto restart;
			mas->offset = fwd ? 0 : mas_data_end(mas);
			descended = true;
			break;
		}
		if (descended)
			continue;
		// This node is done: continue beside it in the parent.
		for (;;) {
			if (mte_is_root(mas->node))
				goto busy;
			if (mas_ascend(mas))
				goto restart;
			if (fwd) {
				if (mas->offset < mas_data_end(mas)) {
					mas->offset++;
					break;
				}
			} else if (mas->offset) {
				mas->offset--;
				break;
			}
		}
	}
busy:
	mas_set_err(mas, -EBUSY);
	return -EBUSY;
}

} // namespace

extern "C" {

int mas_empty_area(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size)
{
	return mas_empty_area_common(mas, min, max, size, true);
}

int mas_empty_area_rev(struct ma_state *mas, unsigned long min, unsigned long max,
		       unsigned long size)
{
	return mas_empty_area_common(mas, min, max, size, false);
}

int mas_alloc_cyclic(struct ma_state *mas, unsigned long *startp, void *entry,
		     unsigned long range_lo, unsigned long range_hi, unsigned long *next, gfp_t gfp)
{
	unsigned long min = range_lo;
	int ret = 0;

	range_lo = max(min, *next);
	ret = mas_empty_area(mas, range_lo, range_hi, 1);
	if ((mas->tree->ma_flags & MT_FLAGS_ALLOC_WRAPPED) && ret == 0) {
		mas->tree->ma_flags &= ~MT_FLAGS_ALLOC_WRAPPED;
		ret = 1;
	}
	if (ret < 0 && range_lo > min) {
		mas_reset(mas);
		ret = mas_empty_area(mas, min, range_hi, 1);
		if (ret == 0)
			ret = 1;
	}
	if (ret < 0)
		return ret;

	unsigned long index = mas->index;
	do {
		mas_insert(mas, entry);
		if (mas_is_err(mas) && mas_error(mas) == -ENOMEM) {
			if (!mas_nomem(mas, gfp))
				break;
			mas_set(mas, index);
			continue;
		}
		break;
	} while (true);
	if (mas_is_err(mas)) {
		int err = mas_error(mas);
		mas_destroy(mas);
		return err;
	}
	*startp = index;
	*next = index + 1;
	if (*next == 0)
		mas->tree->ma_flags |= MT_FLAGS_ALLOC_WRAPPED;
	mas_destroy(mas);
	return ret;
}

} // extern "C"

// ---------------------------------------------------------------------------------------
// Duplication and destruction

namespace
{

// Copies the node src of the given kind into dst and, below an internal node, every child
// into nodes allocated in one bulk request. On failure everything allocated below dst has
// been freed again (dst itself is the caller's).
int mas_copy_node(struct maple_node *src, enum maple_type type, struct maple_node *dst,
		  struct maple_pnode *parent, unsigned long max, gfp_t gfp)
{
	memcpy(dst, src, sizeof(*dst));
	dst->parent = (struct maple_pnode *)((unsigned long)parent |
					     ((unsigned long)src->parent & MAPLE_NODE_MASK));
	if (ma_is_leaf(type))
		return 0;

	unsigned long *pivots = ma_pivots(src, type);
	void **src_slots = ma_slots(src, type);
	void **slots = ma_slots(dst, type);
	unsigned char end = ma_data_end(src, type, pivots, max);
	size_t count = end + 1;
	if (mt_alloc_bulk(gfp, count, slots) != (int)count) {
		memset(slots, 0, count * sizeof(void *));
		return -ENOMEM;
	}
	for (unsigned char i = 0; i <= end; i++)
		slots[i] = (void *)((unsigned long)slots[i] |
				    ((unsigned long)src_slots[i] & MAPLE_NODE_MASK));
	for (unsigned char i = 0; i <= end; i++) {
		struct maple_enode *sc = (struct maple_enode *)src_slots[i];
		struct maple_node *dc = mte_to_node((struct maple_enode *)slots[i]);
		unsigned long cmax = i < mt_pivots[type] ? pivots[i] : max;
		int ret = mas_copy_node(mte_to_node(sc), mte_node_type(sc), dc,
					(struct maple_pnode *)dst, cmax, gfp);
		if (!ret)
			continue;
		for (unsigned char j = 0; j < i; j++) {
			struct maple_enode *done = (struct maple_enode *)slots[j];
			unsigned long jmax = j < mt_pivots[type] ? pivots[j] : max;
			mt_destroy_walk(done, nullptr, jmax, false);
		}
		for (unsigned char j = i; j <= end; j++)
			slots[j] = mte_to_node((struct maple_enode *)slots[j]);
		mt_free_bulk(count - i, &slots[i]);
		memset(slots, 0, count * sizeof(void *));
		return ret;
	}
	return 0;
}

} // namespace

extern "C" {

int __mt_dup(struct maple_tree *mt, struct maple_tree *new_mt, gfp_t gfp)
{
	if ((mt->ma_flags ^ new_mt->ma_flags) & ~MT_FLAGS_HEIGHT_MASK)
		return -EINVAL;
	if (!mtree_empty(new_mt))
		return -EINVAL;
	void *root = rcu_dereference_protected(mt->ma_root, 1);
	if (!xa_is_node(root)) {
		new_mt->ma_flags = mt->ma_flags;
		rcu_assign_pointer(new_mt->ma_root, root);
		return 0;
	}
	struct maple_enode *src = mte_safe_root(root);
	struct maple_node *dst = mt_alloc_one(gfp);
	if (!dst)
		return -ENOMEM;
	int ret = mas_copy_node(mte_to_node(src), mte_node_type(src), dst,
				(struct maple_pnode *)nullptr, ULONG_MAX, gfp);
	if (ret) {
		mt_free_one(dst);
		return ret;
	}
	dst->parent = mt_root_parent(new_mt);
	new_mt->ma_flags = mt->ma_flags;
	rcu_assign_pointer(new_mt->ma_root, mte_mk_root(mt_mk_node(dst, mte_node_type(src))));
	return 0;
}

int mtree_dup(struct maple_tree *mt, struct maple_tree *new_mt, gfp_t gfp)
{
	bool lock_new = !mt_external_lock(new_mt), lock_old = !mt_external_lock(mt);
	if (lock_new)
		mtree_lock(new_mt);
	if (lock_old)
		mtree_lock(mt);
	int ret = __mt_dup(mt, new_mt, gfp);
	if (lock_old)
		mtree_unlock(mt);
	if (lock_new)
		mtree_unlock(new_mt);
	return ret;
}

void __mt_destroy(struct maple_tree *mt)
{
	void *root = rcu_dereference_protected(mt->ma_root, 1);
	rcu_assign_pointer(mt->ma_root, nullptr);
	if (xa_is_node(root))
		mte_destroy_walk(mte_safe_root(root), mt);
	mt->ma_flags &= ~MT_FLAGS_HEIGHT_MASK;
}

void mtree_destroy(struct maple_tree *mt)
{
	if (mt_external_lock(mt)) {
		__mt_destroy(mt);
		return;
	}
	mtree_lock(mt);
	__mt_destroy(mt);
	mtree_unlock(mt);
}

// ---------------------------------------------------------------------------------------
// Locked calls

} // extern "C"

namespace
{

// The tree's own lock around a locked call; trees under an external lock take none (the
// owner holds its lock, and the lock word is not a spin lock).
struct mtree_guard {
	explicit mtree_guard(struct maple_tree *mt) : mt_(mt)
	{
		if (!mt_external_lock(mt_))
			mtree_lock(mt_);
	}
	~mtree_guard()
	{
		if (!mt_external_lock(mt_))
			mtree_unlock(mt_);
	}
	mtree_guard(const mtree_guard &) = delete;
	mtree_guard &operator=(const mtree_guard &) = delete;

      private:
	struct maple_tree *mt_;
};

// Reserved values up to 0x402 may not be stored; the zero entry may.
bool mt_reserved_entry(const void *entry)
{
	return xa_is_internal(entry) && (unsigned long)entry <= 0x402;
}

int mtree_alloc_common(struct maple_tree *mt, unsigned long *startp, void *entry,
		       unsigned long size, unsigned long min, unsigned long max, gfp_t gfp, bool fwd)
{
	MA_STATE(mas, mt, 0, 0);
	int ret;

	if (!mt_is_alloc(mt))
		return -EINVAL;
	if (WARN_ON_ONCE(xa_is_internal(entry) && (unsigned long)entry < 4096))
		return -EINVAL;
	{
		mtree_guard guard(mt);
		for (;;) {
			ret = fwd ? mas_empty_area(&mas, min, max, size)
				  : mas_empty_area_rev(&mas, min, max, size);
			if (ret)
				break;
			mas_insert(&mas, entry);
			if (mas_nomem(&mas, gfp))
				continue;
			if (mas_is_err(&mas))
				ret = mas_error(&mas);
			else
				*startp = mas.index;
			break;
		}
	}
	mas_destroy(&mas);
	return ret;
}

} // namespace

extern "C" {

int mtree_store_range(struct maple_tree *mt, unsigned long index, unsigned long last,
		      void *entry, gfp_t gfp)
{
	MA_STATE(mas, mt, index, last);
	if (WARN_ON_ONCE(mt_reserved_entry(entry)))
		return -EINVAL;
	if (index > last)
		return -EINVAL;
	mtree_guard guard(mt);
	return mas_store_gfp(&mas, entry, gfp);
}

int mtree_store(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
	return mtree_store_range(mt, index, index, entry, gfp);
}

int mtree_insert_range(struct maple_tree *mt, unsigned long first, unsigned long last,
		       void *entry, gfp_t gfp)
{
	MA_STATE(ms, mt, first, last);
	int ret = 0;
	if (WARN_ON_ONCE(mt_reserved_entry(entry)))
		return -EINVAL;
	if (first > last)
		return -EINVAL;
	{
		mtree_guard guard(mt);
		do {
			mas_insert(&ms, entry);
		} while (mas_nomem(&ms, gfp) && (mas_set_range(&ms, first, last), true));
	}
	if (mas_is_err(&ms))
		ret = mas_error(&ms);
	mas_destroy(&ms);
	return ret;
}

int mtree_insert(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
	return mtree_insert_range(mt, index, index, entry, gfp);
}

void *mtree_erase(struct maple_tree *mt, unsigned long index)
{
	MA_STATE(mas, mt, index, index);
	mtree_guard guard(mt);
	return mas_erase(&mas);
}

int mtree_alloc_range(struct maple_tree *mt, unsigned long *startp, void *entry,
		      unsigned long size, unsigned long min, unsigned long max, gfp_t gfp)
{
	return mtree_alloc_common(mt, startp, entry, size, min, max, gfp, true);
}

int mtree_alloc_rrange(struct maple_tree *mt, unsigned long *startp, void *entry,
		       unsigned long size, unsigned long min, unsigned long max, gfp_t gfp)
{
	return mtree_alloc_common(mt, startp, entry, size, min, max, gfp, false);
}

int mtree_alloc_cyclic(struct maple_tree *mt, unsigned long *startp, void *entry,
		       unsigned long range_lo, unsigned long range_hi, unsigned long *next,
		       gfp_t gfp)
{
	MA_STATE(mas, mt, 0, 0);
	if (!mt_is_alloc(mt))
		return -EINVAL;
	if (WARN_ON_ONCE(xa_is_internal(entry) && (unsigned long)entry < 4096))
		return -EINVAL;
	mtree_guard guard(mt);
	return mas_alloc_cyclic(&mas, startp, entry, range_lo, range_hi, next, gfp);
}

// ---------------------------------------------------------------------------------------
// Start-up

void maple_tree_init(void)
{
	maple_node_cache = kmem_cache_create("maple_node", sizeof(struct maple_node),
					     sizeof(struct maple_node), SLAB_PANIC, nullptr);
}

} // extern "C"
