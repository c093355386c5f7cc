// Maple tree internals shared by the tree's source files and its tests: node accessors, the
// tagged-pointer encodings, the staging node of multi-node writes, and the hooks through
// which tests count live nodes, fail allocations and watch retired nodes.
#pragma once
#include <orvex/maple_tree.h>
#include <orvex/bug.h>
#include <orvex/errno.h>

struct kmem_cache;

namespace maple_debug
{
// Nodes taken from the node cache and not yet given back.
extern long live_nodes;
// When positive, counts node allocation calls (single or bulk) down; the call that brings it
// to zero fails.
extern int fail_nth;
// Called for every node taken out of an RCU-mode tree, after it was marked dead.
extern void (*retire_hook)(struct maple_node *node);
} // namespace maple_debug

namespace maple_impl
{

constexpr unsigned long MAPLE_NODE_MASK = 0xFF;
constexpr unsigned long MAPLE_ROOT_NODE = 0x02;
constexpr unsigned long MA_ROOT_PARENT = 0x1;
constexpr unsigned long MAPLE_PARENT_RANGE64 = 0x6;
constexpr unsigned char MAPLE_NO_OFFSET = 31;
constexpr gfp_t MAPLE_NOWAIT = __GFP_KSWAPD_RECLAIM | __GFP_NOWARN; // 0x2800

// A value the tree keeps for itself: encoded nodes and errors.
static inline bool xa_is_internal(const void *entry) { return ((unsigned long)entry & 3) == 2; }
static inline bool xa_is_node(const void *entry)
{
	return xa_is_internal(entry) && (unsigned long)entry > 4096;
}
static inline bool xa_is_zero(const void *entry) { return entry == MT_ZERO_ENTRY; }
static inline struct maple_enode *mte_safe_root(const void *root)
{
	return (struct maple_enode *)((unsigned long)root & ~MAPLE_ROOT_NODE);
}
static inline void *mte_mk_root(const struct maple_enode *node)
{
	return (void *)((unsigned long)node | MAPLE_ROOT_NODE);
}
static inline struct maple_enode *ma_err(int err)
{
	return (struct maple_enode *)(((unsigned long)(long)err << 2) | 2UL);
}
static inline void mas_set_err(struct ma_state *mas, int err)
{
	mas->node = ma_err(err);
	mas->status = ma_error;
}

static inline struct maple_node *mas_mn(const struct ma_state *mas) { return mte_to_node(mas->node); }

static inline unsigned long *ma_pivots(struct maple_node *node, enum maple_type type)
{
	switch (type) {
	case maple_arange_64:
		return node->ma64.pivot;
	case maple_range_64:
	case maple_leaf_64:
		return node->mr64.pivot;
	default:
		return nullptr;
	}
}
static inline void **ma_slots(struct maple_node *node, enum maple_type type)
{
	switch (type) {
	case maple_arange_64:
		return node->ma64.slot;
	case maple_range_64:
	case maple_leaf_64:
		return node->mr64.slot;
	default:
		return node->slot;
	}
}
static inline unsigned long *ma_gaps(struct maple_node *node, enum maple_type type)
{
	return type == maple_arange_64 ? node->ma64.gap : nullptr;
}
static inline struct maple_metadata *ma_meta(struct maple_node *node, enum maple_type type)
{
	return type == maple_arange_64 ? &node->ma64.meta : &node->mr64.meta;
}
static inline void ma_set_meta(struct maple_node *node, enum maple_type type, unsigned char end,
			       unsigned char gap)
{
	struct maple_metadata *meta = ma_meta(node, type);
	meta->end = end;
	meta->gap = gap;
}

// The upper bound of slot offset: its pivot, or the node's maximum past the pivot array.
static inline unsigned long mas_safe_pivot(const struct ma_state *mas, unsigned long *pivots,
					   unsigned char offset, enum maple_type type)
{
	if (offset >= mt_pivots[type])
		return mas->max;
	return pivots[offset];
}
// The lower bound of slot offset.
static inline unsigned long mas_safe_min(const struct ma_state *mas, unsigned long *pivots,
					 unsigned char offset)
{
	return offset ? pivots[offset - 1] + 1 : mas->min;
}

// Parent pointers.
static inline bool ma_is_root(const struct maple_node *node)
{
	return (unsigned long)node->parent & MA_ROOT_PARENT;
}
static inline bool mte_is_root(const struct maple_enode *node) { return ma_is_root(mte_to_node(node)); }
static inline struct maple_node *mte_parent(const struct maple_enode *enode)
{
	return (struct maple_node *)((unsigned long)READ_ONCE(mte_to_node(enode)->parent) &
				     ~MAPLE_NODE_MASK);
}
static inline unsigned int mte_parent_slot(const struct maple_enode *enode)
{
	unsigned long val = (unsigned long)READ_ONCE(mte_to_node(enode)->parent);
	if (val & MA_ROOT_PARENT)
		return 0;
	if (val & 2)
		return (val >> 3) & 0x1F;
	return (val >> 2) & 0x3F;
}
static inline struct maple_pnode *ma_parent_ptr(const struct maple_node *parent, unsigned int slot)
{
	return (struct maple_pnode *)((unsigned long)parent | ((unsigned long)slot << 3) |
				      MAPLE_PARENT_RANGE64);
}
static inline struct maple_pnode *mt_root_parent(const struct maple_tree *mt)
{
	return (struct maple_pnode *)((unsigned long)mt | MA_ROOT_PARENT);
}
static inline enum maple_type mas_parent_type(const struct ma_state *mas, const struct maple_enode *enode)
{
	unsigned long val = (unsigned long)READ_ONCE(mte_to_node(enode)->parent);
	if (WARN_ON_ONCE(val & MA_ROOT_PARENT))
		return maple_dense;
	if (!(val & 2))
		return maple_dense;
	return mt_is_alloc(mas->tree) ? maple_arange_64 : maple_range_64;
}
static inline enum maple_type mt_internal_type(const struct maple_tree *mt)
{
	return mt_is_alloc(mt) ? maple_arange_64 : maple_range_64;
}

static inline void mas_set_height(struct ma_state *mas)
{
	unsigned int new_flags = mas->tree->ma_flags;
	BUG_ON(mas->depth > MAPLE_HEIGHT_MAX);
	new_flags &= ~MT_FLAGS_HEIGHT_MASK;
	new_flags |= (unsigned int)mas->depth << MT_FLAGS_HEIGHT_OFFSET;
	mas->tree->ma_flags = new_flags;
}

static inline void mte_set_node_dead(struct maple_enode *enode)
{
	struct maple_node *node = mte_to_node(enode);
	WRITE_ONCE(node->parent, (struct maple_pnode *)node);
	smp_wmb();
}

static inline unsigned char mas_data_end(struct ma_state *mas)
{
	struct maple_node *node = mas_mn(mas);
	enum maple_type type = mte_node_type(mas->node);
	return ma_data_end(node, type, ma_pivots(node, type), mas->max);
}

// The staging node of multi-node writes: up to 34 entries of one level with their pivots
// (the last one's pivot is the level's maximum) and, for allocation-tree internal levels,
// the largest gap below each entry. count is the number of entries.
struct maple_big_node {
	unsigned long pivot[MAPLE_BIG_NODE_SLOTS];
	void *slot[MAPLE_BIG_NODE_SLOTS];
	unsigned long gap[MAPLE_BIG_NODE_SLOTS];
	unsigned char count;
	enum maple_type type;
};

// Shared between the source files of the tree.
struct maple_node *mas_pop_node_internal(struct ma_state *mas);
void mas_free(struct ma_state *mas, struct maple_enode *used);
void mte_destroy_walk(struct maple_enode *enode, struct maple_tree *mt);
void mas_update_gap(struct ma_state *mas);
unsigned long ma_leaf_max_gap(struct maple_node *node, enum maple_type type, unsigned long min,
			      unsigned long max);
unsigned long mas_node_max_gap(struct maple_node *node, enum maple_type type, unsigned long min,
			       unsigned long max);
void *mas_state_walk(struct ma_state *mas);
void mas_walk_to_leaf(struct ma_state *mas);
void mas_descend_child(struct ma_state *mas);
int mas_ascend(struct ma_state *mas);
void mas_adopt_children(struct maple_enode *enode, unsigned long max);
void mas_put_in_tree(struct ma_state *mas, struct maple_enode *new_enode, struct maple_enode *old);

void mab_stage_node(struct maple_big_node *bn, struct maple_node *node, enum maple_type type,
		    unsigned long max, unsigned char start, unsigned char end);
void mab_stage_one(struct maple_big_node *bn, void *entry, unsigned long pivot, unsigned long gap);
void mab_to_node(const struct maple_big_node *bn, unsigned char start, unsigned char end,
		 struct maple_node *node, enum maple_type type);
void mas_bulk_rebalance(struct ma_state *mas, unsigned char end, enum maple_type type);
void mas_new_root(struct ma_state *mas, void *entry);
unsigned char ma_max_gap_offset(struct maple_node *node, unsigned char end);

// Multi-node writes (maple_tree_write.cpp).
void mas_wr_bnode(struct ma_wr_state *wr_mas);
void mas_wr_spanning_store(struct ma_wr_state *wr_mas);
void mas_destroy_rebalance(struct ma_state *mas, unsigned char end);
void mas_stage_leaf(struct ma_wr_state *wr_mas, struct maple_big_node *bn);

} // namespace maple_impl
