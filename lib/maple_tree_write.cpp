// Maple tree writes that change more than one node: splits (with the shortcut of pushing
// entries into a sibling), rebalancing with a neighbour, spanning stores, and the repair of
// the last leaf of a bulk load. Each builds a level of new nodes at a time from a staging
// node on the stack, links the new subtree with one pointer store, then points kept children
// at their new parents and retires everything it replaced.
#include "maple_tree_internal.h"
#include <orvex/kernel.h>
#include <orvex/string.h>

using namespace maple_impl;

namespace maple_impl
{

void mab_stage_one(struct maple_big_node *bn, void *entry, unsigned long pivot, unsigned long gap)
{
	BUG_ON(bn->count >= MAPLE_BIG_NODE_SLOTS);
	bn->slot[bn->count] = entry;
	bn->pivot[bn->count] = pivot;
	bn->gap[bn->count] = gap;
	bn->count++;
}

// Appends entries start .. end of a node with maximum max to the staging node.
void mab_stage_node(struct maple_big_node *bn, struct maple_node *node, enum maple_type type,
		    unsigned long max, unsigned char start, unsigned char end)
{
	unsigned long *pivots = ma_pivots(node, type);
	void **slots = ma_slots(node, type);
	unsigned long *gaps = ma_gaps(node, type);
	unsigned char node_end = ma_data_end(node, type, pivots, max);
	for (unsigned char i = start; i <= end && i <= node_end; i++)
		mab_stage_one(bn, slots[i], i < node_end ? pivots[i] : max, gaps ? gaps[i] : 0);
}

// Writes staged entries start .. end into an empty node.
void mab_to_node(const struct maple_big_node *bn, unsigned char start, unsigned char end,
		 struct maple_node *node, enum maple_type type)
{
	unsigned char count = end - start + 1;
	unsigned long *pivots = ma_pivots(node, type);
	void **slots = ma_slots(node, type);
	unsigned long *gaps = ma_gaps(node, type);

	BUG_ON(end < start || count > mt_slots[type]);
	for (unsigned char i = 0; i < count; i++) {
		slots[i] = bn->slot[start + i];
		if (i < mt_pivots[type])
			pivots[i] = bn->pivot[start + i];
		if (gaps)
			gaps[i] = bn->gap[start + i];
	}
	if (gaps) {
		ma_set_meta(node, type, count - 1, ma_max_gap_offset(node, count - 1));
	} else if (count < mt_slots[type]) {
		ma_set_meta(node, type, count - 1, 0);
	}
}

// Stages the cursor's leaf with the store of the write state applied; the cursor's offset
// becomes the staged entry's.
void mas_stage_leaf(struct ma_wr_state *wr_mas, struct maple_big_node *bn)
{
	struct ma_state *mas = wr_mas->mas;
	struct maple_node *node = wr_mas->node;
	enum maple_type type = wr_mas->type;
	unsigned char offset = mas->offset;

	bn->count = 0;
	bn->type = type;
	if (offset)
		mab_stage_node(bn, node, type, mas->max, 0, offset - 1);
	if (wr_mas->r_min < mas->index)
		mab_stage_one(bn, wr_mas->content, mas->index - 1, 0);
	unsigned char new_offset = bn->count;
	mab_stage_one(bn, wr_mas->entry, mas->last, 0);
	if (mas->last < mas->max) {
		if (wr_mas->end_piv > mas->last) {
			mab_stage_one(bn, wr_mas->slots[wr_mas->offset_end], wr_mas->end_piv, 0);
			if (wr_mas->end_piv == ULONG_MAX)
				mas_bulk_rebalance(mas, mas->end, type);
		}
		if (wr_mas->offset_end < mas->end)
			mab_stage_node(bn, node, type, mas->max, wr_mas->offset_end + 1,
				       mas->end);
	}
	mas->offset = new_offset;
}

} // namespace maple_impl

namespace
{

enum rebuild_mode {
	REBUILD_SPLIT,
	REBUILD_REBALANCE,
	REBUILD_SPANNING,
};

// The largest free run below a new node (allocation trees only).
unsigned long mt_new_node_gap(struct maple_tree *mt, struct maple_node *node, enum maple_type type,
			      unsigned long min, unsigned long max)
{
	if (!mt_is_alloc(mt))
		return 0;
	return mas_node_max_gap(node, type, min, max);
}

// Moves a split point off a NULL entry, so that no new node ends with NULL.
unsigned char mab_no_null_split(const struct maple_big_node *bn, unsigned char split)
{
	unsigned char b = bn->count - 1;
	if (!bn->slot[split]) {
		if (split < mt_slots[bn->type] - 1 && b - split > mt_min_slots[bn->type])
			split++;
		else
			split--;
	}
	return split;
}

// The last entry of the left node; *mid_split the last of the middle one (0: two nodes).
unsigned char mab_calc_split(struct ma_state *mas, struct maple_big_node *bn,
			     unsigned char *mid_split)
{
	unsigned char b = bn->count - 1, split;
	unsigned char slots = mt_slots[bn->type], min = mt_min_slots[bn->type];

	*mid_split = 0;
	if ((mas->mas_flags & MA_STATE_BULK) && b - min + 1 <= slots && b - min > 0) {
		split = b - min;
		if (ma_is_leaf(bn->type))
			mas->mas_flags |= MA_STATE_REBALANCE;
		if (!bn->slot[split])
			split--;
		return split;
	}
	split = b / 2;
	if (b >= 2 * slots || (!bn->slot[split] && b >= 2 * slots - 1)) {
		split = b / 3;
		*mid_split = split * 2;
	}
	split = mab_no_null_split(bn, split);
	if (*mid_split)
		*mid_split = mab_no_null_split(bn, *mid_split);
	return split;
}

// Moves the staged entries up by shift places.
void mab_shift_right(struct maple_big_node *bn, unsigned char shift)
{
	BUG_ON(bn->count + shift > MAPLE_BIG_NODE_SLOTS);
	memmove(&bn->slot[shift], &bn->slot[0], bn->count * sizeof(bn->slot[0]));
	memmove(&bn->pivot[shift], &bn->pivot[0], bn->count * sizeof(bn->pivot[0]));
	memmove(&bn->gap[shift], &bn->gap[0], bn->count * sizeof(bn->gap[0]));
	bn->count += shift;
}

// Puts all entries of the node under cur in front of the staged ones.
void mab_prepend_node(struct maple_big_node *bn, struct ma_state *cur)
{
	struct maple_node *node = mas_mn(cur);
	enum maple_type type = mte_node_type(cur->node);
	unsigned char n = mas_data_end(cur) + 1;
	unsigned char count = bn->count;
	mab_shift_right(bn, n);
	bn->count = 0;
	mab_stage_node(bn, node, type, cur->max, 0, n - 1);
	bn->count = count + n;
}

// Pulls the nearest neighbour of the level [l, r] into the staged level: the next node to the
// right under the closest common ancestor first, else the previous one to the left. False
// when the level has no other node.
bool mas_pull_neighbour(struct ma_state *l, struct ma_state *r, struct maple_big_node *bn)
{
	struct ma_state tl = *l, tr = *r;
	for (int k = 1;; k++) {
		if (mte_is_root(tr.node) || mte_is_root(tl.node))
			return false;
		mas_ascend(&tl);
		mas_ascend(&tr);
		if (tr.offset < mas_data_end(&tr)) {
			tr.offset++;
			mas_descend_child(&tr);
			for (int j = 1; j < k; j++) {
				tr.offset = 0;
				mas_descend_child(&tr);
			}
			mab_stage_node(bn, mas_mn(&tr), mte_node_type(tr.node), tr.max, 0,
				       mas_data_end(&tr));
			*r = tr;
			return true;
		}
		if (tl.offset) {
			tl.offset--;
			mas_descend_child(&tl);
			for (int j = 1; j < k; j++) {
				tl.offset = mas_data_end(&tl);
				mas_descend_child(&tl);
			}
			mab_prepend_node(bn, &tl);
			*l = tl;
			return true;
		}
	}
}

// A split's shortcut: when a sibling under the same parent has room, share the overflow with
// it, so that the parent keeps its number of children. Sets the split point.
bool mas_push_data(struct ma_state *l, struct ma_state *r, struct maple_big_node *bn,
		   unsigned char *split)
{
	struct ma_state parent = *l;
	unsigned char slots = mt_slots[bn->type];
	unsigned char b_end = bn->count - 1;
	int limit = 2 * slots - 2;

	if (ma_is_leaf(bn->type))
		limit--;
	if (l->max == ULONG_MAX)
		limit--;
	mas_ascend(&parent);
	unsigned char slot = parent.offset, p_end = mas_data_end(&parent);

	if (slot) {
		struct ma_state sib = parent;
		sib.offset = slot - 1;
		mas_descend_child(&sib);
		unsigned char e = mas_data_end(&sib);
		if (b_end + e < limit) {
			mab_prepend_node(bn, &sib);
			*l = sib;
			*split = mab_no_null_split(bn, slots - 2);
			return true;
		}
	}
	if (slot < p_end) {
		struct ma_state sib = parent;
		sib.offset = slot + 1;
		mas_descend_child(&sib);
		unsigned char e = mas_data_end(&sib);
		if (b_end + e < limit) {
			mab_stage_node(bn, mas_mn(&sib), mte_node_type(sib.node), sib.max, 0, e);
			*r = sib;
			*split = mab_no_null_split(bn, (unsigned char)(b_end + e - (slots - 2)));
			return true;
		}
	}
	return false;
}

// After the link: points every child of every new node at it, level by level from the new
// top; the new nodes are those whose parent already names the node scanned.
void mas_adopt_subtree(struct maple_enode *top, unsigned long top_max)
{
	struct maple_enode *cur[4], *next[4];
	unsigned long cur_max[4], next_max[4];
	int ncur = 1;

	cur[0] = top;
	cur_max[0] = top_max;
	while (ncur) {
		int nnext = 0;
		for (int i = 0; i < ncur; i++) {
			if (mte_is_leaf(cur[i]))
				continue;
			struct maple_node *node = mte_to_node(cur[i]);
			enum maple_type type = mte_node_type(cur[i]);
			unsigned long *pivots = ma_pivots(node, type);
			void **slots = ma_slots(node, type);
			unsigned char end = ma_data_end(node, type, pivots, cur_max[i]);
			for (unsigned char j = 0; j <= end; j++) {
				auto *child = (struct maple_enode *)slots[j];
				if (mte_parent(child) == node && nnext < 4) {
					next[nnext] = child;
					next_max[nnext] = j < end ? pivots[j] : cur_max[i];
					nnext++;
				}
			}
			mas_adopt_children(cur[i], cur_max[i]);
		}
		for (int i = 0; i < nnext; i++) {
			cur[i] = next[i];
			cur_max[i] = next_max[i];
		}
		ncur = nnext;
	}
}

// Retires an old node and every old node below it that was not kept by the new subtree
// (kept children were re-parented before this runs).
void mas_retire_subtree(struct ma_state *mas, struct maple_enode *enode, unsigned long max)
{
	struct maple_node *node = mte_to_node(enode);
	enum maple_type type = mte_node_type(enode);
	if (!ma_is_leaf(type)) {
		unsigned long *pivots = ma_pivots(node, type);
		void **slots = ma_slots(node, type);
		unsigned char end = ma_data_end(node, type, pivots, max);
		for (unsigned char i = 0; i <= end; i++) {
			auto *child = (struct maple_enode *)slots[i];
			if (mte_parent(child) == node)
				mas_retire_subtree(mas, child, i < end ? pivots[i] : max);
		}
	}
	mte_set_node_dead(enode);
	mas_free(mas, enode);
}

// Links the new top in place of the old one, repairs parents, retires the old nodes, updates
// the gaps above and walks the cursor back down to index.
void mas_rebuild_finish(struct ma_state *mas, struct maple_enode *new_top, unsigned long top_min,
			unsigned long top_max, struct maple_enode *old_top, unsigned long old_max)
{
	mas_put_in_tree(mas, new_top, old_top);
	mas_adopt_subtree(new_top, top_max);
	mas_retire_subtree(mas, old_top, old_max);
	if (mt_is_alloc(mas->tree) && !mte_is_root(new_top)) {
		struct ma_state top = *mas;
		top.node = new_top;
		top.min = top_min;
		top.max = top_max;
		top.status = ma_active;
		mas_update_gap(&top);
	}
	mas_walk_to_leaf(mas);
}

// Rebuilds the levels above a staged level whose existing nodes run from l to r.
void mas_rebuild(struct ma_state *mas, struct ma_state *l, struct ma_state *r,
		 struct maple_big_node *bn, enum rebuild_mode mode)
{
	struct maple_tree *mt = mas->tree;
	struct maple_enode *prev_new[3] = {};
	int nprev = 0;
	unsigned char level = 1;

	for (;;) {
		bool leaf = level == 1;
		enum maple_type type = leaf ? maple_leaf_64 : mt_internal_type(mt);
		bool is_root = mte_is_root(l->node);
		unsigned char split = 0, mid = 0;
		bool pushed = false;
		int k;

		bn->type = type;
		// A split leaves sparse levels above it as they are.
		if (!is_root && mode != REBUILD_SPLIT && bn->count <= mt_min_slots[type])
			mas_pull_neighbour(l, r, bn);
		else if (!is_root && mode == REBUILD_SPLIT && bn->count > mt_slots[type] &&
			 l->node == r->node)
			pushed = mas_push_data(l, r, bn, &split);

		if (pushed) {
			k = 2;
		} else if (bn->count <= mt_slots[type]) {
			k = 1;
		} else {
			split = mab_calc_split(mas, bn, &mid);
			k = mid ? 3 : 2;
		}

		unsigned char starts[3], ends[3];
		if (k == 1) {
			starts[0] = 0;
			ends[0] = bn->count - 1;
		} else if (k == 2) {
			starts[0] = 0;
			ends[0] = split;
			starts[1] = split + 1;
			ends[1] = bn->count - 1;
		} else {
			starts[0] = 0;
			ends[0] = split;
			starts[1] = split + 1;
			ends[1] = mid;
			starts[2] = mid + 1;
			ends[2] = bn->count - 1;
		}

		struct maple_enode *nn[3];
		unsigned long nmin[3], nmax[3], ngap[3];
		unsigned long min = l->min;
		for (int j = 0; j < k; j++) {
			struct maple_node *node = mas_pop_node_internal(mas);
			BUG_ON(!node);
			mab_to_node(bn, starts[j], ends[j], node, type);
			nn[j] = mt_mk_node(node, type);
			nmin[j] = min;
			nmax[j] = bn->pivot[ends[j]];
			min = nmax[j] + 1;
			if (!leaf) {
				void **slots = ma_slots(node, type);
				for (unsigned char i = 0; i <= ends[j] - starts[j]; i++)
					for (int p = 0; p < nprev; p++)
						if (slots[i] == prev_new[p])
							mte_to_node(prev_new[p])->parent =
								ma_parent_ptr(node, i);
			}
			ngap[j] = mt_new_node_gap(mt, node, type, nmin[j], nmax[j]);
		}

		if (k == 1 && nmin[0] == 0 && nmax[0] == ULONG_MAX) {
			// The level is the whole tree: its node is the new root.
			mas->depth = level;
			mte_to_node(nn[0])->parent = mt_root_parent(mt);
			mas_rebuild_finish(mas, nn[0], 0, ULONG_MAX,
					   mte_safe_root(rcu_dereference_protected(mt->ma_root, 1)),
					   ULONG_MAX);
			return;
		}
		if (is_root) {
			// The root was split: the tree grows by one level.
			enum maple_type rtype = mt_internal_type(mt);
			struct maple_node *root = mas_pop_node_internal(mas);
			BUG_ON(!root);
			bn->count = 0;
			bn->type = rtype;
			for (int j = 0; j < k; j++) {
				mab_stage_one(bn, nn[j], nmax[j], ngap[j]);
				mte_to_node(nn[j])->parent = ma_parent_ptr(root, (unsigned int)j);
			}
			mab_to_node(bn, 0, bn->count - 1, root, rtype);
			root->parent = mt_root_parent(mt);
			mas->depth = level + 1;
			mas_rebuild_finish(mas, mt_mk_node(root, rtype), 0, ULONG_MAX, l->node, ULONG_MAX);
			return;
		}
		if (k == 1 && l->node == r->node) {
			mas_rebuild_finish(mas, nn[0], nmin[0], nmax[0], l->node, l->max);
			return;
		}

		// Stage the parent level: the parents' other children around the new nodes.
		unsigned char l_slot = (unsigned char)mte_parent_slot(l->node);
		unsigned char r_slot = (unsigned char)mte_parent_slot(r->node);
		mas_ascend(l);
		mas_ascend(r);
		enum maple_type ptype = mte_node_type(l->node);
		bn->count = 0;
		bn->type = ptype;
		if (l_slot)
			mab_stage_node(bn, mas_mn(l), ptype, l->max, 0, l_slot - 1);
		for (int j = 0; j < k; j++)
			mab_stage_one(bn, nn[j], nmax[j], ngap[j]);
		unsigned char r_end = mas_data_end(r);
		if (r_slot < r_end)
			mab_stage_node(bn, mas_mn(r), ptype, r->max, r_slot + 1, r_end);
		for (int j = 0; j < k; j++)
			prev_new[j] = nn[j];
		nprev = k;
		level++;
	}
}

} // namespace

namespace maple_impl
{

// Walks a cursor from its node down to the leaf slot holding its index.
void mas_descend_to_slot(struct ma_state *mas)
{
	for (;;) {
		unsigned char end = mas_data_end(mas);
		unsigned long *pivots = ma_pivots(mas_mn(mas), mte_node_type(mas->node));
		mas->offset = 0;
		while (mas->offset < end && pivots[mas->offset] < mas->index)
			mas->offset++;
		if (mte_is_leaf(mas->node))
			return;
		mas_descend_child(mas);
	}
}

void mas_wr_bnode(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	maple_big_node bn;
	enum rebuild_mode mode = REBUILD_SPLIT;

	if (mas->store_type == wr_rebalance)
		mode = REBUILD_REBALANCE;
	else
		WARN_ON_ONCE(mas->store_type != wr_split_store);
	mas_stage_leaf(wr_mas, &bn);
	struct ma_state l = *mas, r = *mas;
	mas_rebuild(mas, &l, &r, &bn, mode);
}

void mas_wr_spanning_store(struct ma_wr_state *wr_mas)
{
	struct ma_state *mas = wr_mas->mas;
	void *entry = wr_mas->entry;
	unsigned long index = mas->index, last = mas->last;
	maple_big_node bn;

	if (!index && last == ULONG_MAX)
		goto new_root;
	{
		// Both edges walk down from the node where the store was found to span.
		struct ma_state l = *mas, r = *mas;
		r.index = r.last = last == ULONG_MAX ? last : last + 1;
		mas_descend_to_slot(&r);
		mas_descend_to_slot(&l);
		struct maple_node *ln = mas_mn(&l), *rn = mas_mn(&r);
		enum maple_type type = maple_leaf_64;
		unsigned long *lpiv = ma_pivots(ln, type), *rpiv = ma_pivots(rn, type);
		void **lslots = ma_slots(ln, type), **rslots = ma_slots(rn, type);
		unsigned char r_end = mas_data_end(&r);
		unsigned long r_slot_end = r.offset < r_end ? rpiv[r.offset] : r.max;

		if (!entry) {
			// Absorb the NULL ranges next to both edges.
			unsigned long l_start = mas_safe_min(&l, lpiv, l.offset);
			if (!lslots[l.offset])
				index = l_start;
			else if (index == l_start && l.offset && !lslots[l.offset - 1]) {
				l.offset--;
				index = mas_safe_min(&l, lpiv, l.offset);
			}
			if (last != ULONG_MAX && !rslots[r.offset]) {
				last = r_slot_end;
				r.offset++;
			}
		}
		mas->index = index;
		mas->last = last;
		if (!index && last == ULONG_MAX)
			goto new_root;

		bn.count = 0;
		bn.type = type;
		if (l.offset)
			mab_stage_node(&bn, ln, type, l.max, 0, l.offset - 1);
		if (mas_safe_min(&l, lpiv, l.offset) < index)
			mab_stage_one(&bn, lslots[l.offset], index - 1, 0);
		mab_stage_one(&bn, entry, last, 0);
		if (r.max > last && r.offset <= r_end)
			mab_stage_node(&bn, rn, type, r.max, r.offset, r_end);
		l.index = l.last = index;
		mas_rebuild(mas, &l, &r, &bn, REBUILD_SPANNING);
		return;
	}
new_root:
	mas_new_root(mas, entry);
}

// Moves the entries of the left sibling past its halfway point into the under-filled last
// leaf of a bulk load (end entries).
void mas_destroy_rebalance(struct ma_state *mas, unsigned char end)
{
	struct maple_tree *mt = mas->tree;
	enum maple_type type = maple_leaf_64;
	bool rcu = mt_in_rcu(mt);

	if (mte_is_root(mas->node))
		return;
	struct ma_state parent = *mas;
	mas_ascend(&parent);
	unsigned char slot = parent.offset;
	if (!slot)
		return;
	struct ma_state left = parent;
	left.offset = slot - 1;
	mas_descend_child(&left);

	struct maple_node *ln = mas_mn(&left), *leaf = mas_mn(mas), *pn = mas_mn(&parent);
	enum maple_type ptype = mte_node_type(parent.node);
	unsigned long *lpiv = ma_pivots(ln, type);
	void **lslots = ma_slots(ln, type);
	unsigned char l_end = mas_data_end(&left);
	unsigned char split = mt_slots[type] / 2;
	if (!lslots[split])
		split++;
	if (split >= l_end)
		return;
	if (rcu && mas_allocated(mas) < 3)
		return;

	maple_big_node bn, lbn;
	bn.count = 0;
	bn.type = type;
	mab_stage_node(&bn, ln, type, left.max, split + 1, l_end);
	mab_stage_node(&bn, leaf, type, mas->max, 0, end - 1);
	unsigned long l_max = lpiv[split];
	unsigned long leaf_min = l_max + 1;

	if (!rcu) {
		struct maple_node buf;
		memset(&buf, 0, sizeof(buf));
		mab_to_node(&bn, 0, bn.count - 1, &buf, type);
		buf.parent = leaf->parent;
		memcpy(leaf, &buf, sizeof(buf));
		lbn.count = 0;
		lbn.type = type;
		mab_stage_node(&lbn, ln, type, left.max, 0, split);
		lbn.pivot[lbn.count - 1] = l_max;
		memset(&buf, 0, sizeof(buf));
		mab_to_node(&lbn, 0, lbn.count - 1, &buf, type);
		buf.parent = ln->parent;
		memcpy(ln, &buf, sizeof(buf));
		ma_pivots(pn, ptype)[slot - 1] = l_max;
		if (mt_is_alloc(mt)) {
			unsigned long *gaps = ma_gaps(pn, ptype);
			gaps[slot - 1] = ma_leaf_max_gap(ln, type, left.min, l_max);
			gaps[slot] = ma_leaf_max_gap(leaf, type, leaf_min, mas->max);
			pn->ma64.meta.gap = ma_max_gap_offset(pn, pn->ma64.meta.end);
		}
	} else {
		struct maple_node *new_leaf = mas_pop_node_internal(mas);
		struct maple_node *new_left = mas_pop_node_internal(mas);
		struct maple_node *new_parent = mas_pop_node_internal(mas);
		mab_to_node(&bn, 0, bn.count - 1, new_leaf, type);
		lbn.count = 0;
		lbn.type = type;
		mab_stage_node(&lbn, ln, type, left.max, 0, split);
		lbn.pivot[lbn.count - 1] = l_max;
		mab_to_node(&lbn, 0, lbn.count - 1, new_left, type);
		memcpy(new_parent, pn, sizeof(*new_parent));
		ma_slots(new_parent, ptype)[slot - 1] = mt_mk_node(new_left, type);
		ma_slots(new_parent, ptype)[slot] = mt_mk_node(new_leaf, type);
		ma_pivots(new_parent, ptype)[slot - 1] = l_max;
		new_left->parent = ma_parent_ptr(new_parent, slot - 1);
		new_leaf->parent = ma_parent_ptr(new_parent, slot);
		if (mt_is_alloc(mt)) {
			unsigned long *gaps = ma_gaps(new_parent, ptype);
			gaps[slot - 1] = ma_leaf_max_gap(new_left, type, left.min, l_max);
			gaps[slot] = ma_leaf_max_gap(new_leaf, type, leaf_min, mas->max);
			new_parent->ma64.meta.gap = ma_max_gap_offset(new_parent, new_parent->ma64.meta.end);
		}
		struct maple_enode *new_penode = mt_mk_node(new_parent, ptype);
		parent.depth = (unsigned char)mt_height(mt);
		mas_put_in_tree(&parent, new_penode, parent.node);
		mas_adopt_children(new_penode, parent.max);
		mte_set_node_dead(left.node);
		mte_set_node_dead(mas->node);
		mas_free(mas, left.node);
		mas_free(mas, mas->node);
		mas_free(mas, parent.node);
		parent.node = new_penode;
	}
	if (mt_is_alloc(mt)) {
		parent.status = ma_active;
		mas_update_gap(&parent);
	}
	mas_walk_to_leaf(mas);
}

} // namespace maple_impl
