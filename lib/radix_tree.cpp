// The radix-tree interface over the XArray's nodes: insertion, lookup, replacement and
// deletion with node accounting, tags (the XArray's marks), chunk iteration and gang lookups,
// the per-CPU pool of preloaded nodes, the ID-tree mode of the IDR, and the node cache that
// both interfaces share.
#include <orvex/bitops.h>
#include <orvex/cpuhotplug.h>
#include <orvex/idr.h>
#include <orvex/printk.h>
#include <orvex/radix_tree.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include "lib/alloc_fault.h"
#include "lib/xa_node.h"

extern "C" int preempt_count(void);

extern "C" {
constinit struct kmem_cache *radix_tree_node_cachep;
constinit atomic_long_t radix_tree_node_live = ATOMIC_LONG_INIT(0);
DEFINE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);
}

// ---------------------------------------------------------------------------------------
// The node cache

struct xa_node *xa_node_cache_alloc(gfp_t gfp, struct list_lru *lru)
{
	struct xa_node *node;

	if (lib_fault_hit(LIB_FAULT_XA_NODE))
		return nullptr;
	node = (struct xa_node *)(lru ? kmem_cache_alloc_lru_noprof(radix_tree_node_cachep, lru, gfp)
				      : kmem_cache_alloc_noprof(radix_tree_node_cachep, gfp));
	if (node)
		atomic_long_inc(&radix_tree_node_live);
	return node;
}

void xa_node_cache_free(struct xa_node *node)
{
	atomic_long_dec(&radix_tree_node_live);
	kmem_cache_free(radix_tree_node_cachep, node);
}

void xa_node_free_rcu(struct xa_node *node)
{
	node->array = XA_RCU_FREE;
	call_rcu(&node->callback_head, radix_tree_node_rcu_free);
}

extern "C" {

void radix_tree_node_ctor(void *arg)
{
	struct xa_node *node = (struct xa_node *)arg;

	memset(node, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
}

// The cache only ever holds nodes whose slots and marks are clear.
void radix_tree_node_rcu_free(struct rcu_head *head)
{
	struct xa_node *node = container_of(head, struct xa_node, callback_head);

	memset(node->slots, 0, sizeof(node->slots));
	memset(node->tags, 0, sizeof(node->tags));
	INIT_LIST_HEAD(&node->private_list);
	xa_node_cache_free(node);
}

} // extern "C"

namespace {

// ---------------------------------------------------------------------------------------
// Root flags and tags

inline gfp_t root_gfp_mask(const struct radix_tree_root *root)
{
	return root->xa_flags & (__GFP_BITS_MASK & ~GFP_ZONEMASK);
}

inline bool is_idr(const struct radix_tree_root *root) { return root->xa_flags & ROOT_IS_IDR; }

inline void tag_set(struct xa_node *node, unsigned int tag, unsigned int offset)
{
	__set_bit(offset, node->tags[tag]);
}
inline void tag_clear(struct xa_node *node, unsigned int tag, unsigned int offset)
{
	__clear_bit(offset, node->tags[tag]);
}
inline bool tag_get(const struct xa_node *node, unsigned int tag, unsigned int offset)
{
	return test_bit(offset, node->tags[tag]);
}
inline void root_tag_set(struct radix_tree_root *root, unsigned int tag)
{
	root->xa_flags |= 1u << (tag + ROOT_TAG_SHIFT);
}
inline void root_tag_clear(struct radix_tree_root *root, unsigned int tag)
{
	root->xa_flags &= ~(1u << (tag + ROOT_TAG_SHIFT));
}
inline void root_tag_clear_all(struct radix_tree_root *root)
{
	root->xa_flags &= (1u << ROOT_TAG_SHIFT) - 1;
}
inline bool root_tag_get(const struct radix_tree_root *root, unsigned int tag)
{
	return root->xa_flags & (1u << (tag + ROOT_TAG_SHIFT));
}
inline bool any_tag_set(const struct xa_node *node, unsigned int tag)
{
	return node->tags[tag][0] != 0;
}
inline void all_tag_set(struct xa_node *node, unsigned int tag) { node->tags[tag][0] = ~0UL; }

inline bool node_tag_get(const struct radix_tree_root *root, const struct xa_node *node,
			 unsigned int tag, unsigned int offset)
{
	return node ? tag_get(node, tag, offset) : root_tag_get(root, tag);
}

// The first slot at or after offset with the tag, or the map size.
inline unsigned int radix_tree_find_next_bit(const struct xa_node *node, unsigned int tag,
					     unsigned long offset)
{
	if (offset < RADIX_TREE_MAP_SIZE) {
		unsigned long tmp = node->tags[tag][0] >> offset;
		if (tmp)
			return (unsigned int)(offset + __builtin_ctzl(tmp));
	}
	return RADIX_TREE_MAP_SIZE;
}

inline unsigned int iter_offset(const struct radix_tree_iter *iter)
{
	return (unsigned int)((iter->index >> (iter->node ? iter->node->shift : 0)) &
			      RADIX_TREE_MAP_MASK);
}

inline unsigned long shift_maxindex(unsigned int shift)
{
	return (RADIX_TREE_MAP_SIZE << shift) - 1;
}
inline unsigned long node_maxindex(const struct xa_node *node) { return shift_maxindex(node->shift); }

// The index of slot offset of node, in the block of index.
inline unsigned long next_index(unsigned long index, const struct xa_node *node,
				unsigned long offset)
{
	return (index & ~node_maxindex(node)) + (offset << node->shift);
}

inline unsigned int get_slot_offset(const struct xa_node *parent, void **slot)
{
	return (unsigned int)(slot - parent->slots);
}

inline unsigned int radix_tree_descend(const struct xa_node *parent, void **nodep,
				       unsigned long index)
{
	unsigned int offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;

	*nodep = rcu_dereference_raw(parent->slots[offset]);
	return offset;
}

// The head and, for a node head, the largest index it covers; the result is the shift a
// node above the head would have (0 for no node).
inline unsigned int radix_tree_load_root(const struct radix_tree_root *root, void **nodep,
					 unsigned long *maxindex)
{
	void *node = rcu_dereference_raw(root->xa_head);

	*nodep = node;
	if (radix_tree_is_internal_node(node)) {
		struct xa_node *n = xa_to_node(node);
		*maxindex = node_maxindex(n);
		return n->shift + RADIX_TREE_MAP_SHIFT;
	}
	*maxindex = 0;
	return 0;
}

inline void set_iter_tags(struct radix_tree_iter *iter, const struct xa_node *node,
			  unsigned int offset, unsigned int tag)
{
	if (!node) {
		iter->tags = 1;
		return;
	}
	iter->tags = node->tags[tag][0] >> offset;
}

inline bool in_interrupt_context(void)
{
	// Soft-interrupt, hard-interrupt and NMI nesting counts.
	return (unsigned int)preempt_count() & 0xffff00u;
}

// ---------------------------------------------------------------------------------------
// Node supply

struct xa_node *radix_tree_node_alloc(gfp_t gfp, struct xa_node *parent,
				      struct radix_tree_root *root, unsigned int shift,
				      unsigned int offset, unsigned int count,
				      unsigned int nr_values)
{
	struct xa_node *ret;

	// A caller that cannot block may have preloaded; the pool is not interrupt-safe.
	if (!gfpflags_allow_blocking(gfp) && !in_interrupt_context()) {
		ret = xa_node_cache_alloc(gfp | __GFP_NOWARN, nullptr);
		if (!ret) {
			struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
			if (rtp->nr) {
				ret = rtp->nodes;
				rtp->nodes = ret->parent;
				rtp->nr--;
			}
		}
	} else {
		ret = xa_node_cache_alloc(gfp, nullptr);
	}
	if (ret) {
		ret->shift = (unsigned char)shift;
		ret->offset = (unsigned char)offset;
		ret->count = (unsigned char)count;
		ret->nr_values = (unsigned char)nr_values;
		ret->parent = parent;
		ret->array = root;
	}
	return ret;
}

// Fills this CPU's pool to nr nodes; 0 or -ENOMEM.
int __radix_tree_preload(gfp_t gfp, unsigned int nr)
{
	// Pool nodes may serve any control group.
	gfp &= ~__GFP_ACCOUNT;
	struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
	while (rtp->nr < nr) {
		struct xa_node *node = xa_node_cache_alloc(gfp, nullptr);
		if (!node)
			return -ENOMEM;
		rtp = this_cpu_ptr(&radix_tree_preloads);
		if (rtp->nr < nr) {
			node->parent = rtp->nodes;
			rtp->nodes = node;
			rtp->nr++;
		} else {
			xa_node_cache_free(node);
		}
	}
	return 0;
}

// ---------------------------------------------------------------------------------------
// Growing and shrinking

// Stacks new top nodes until the tree covers index; the shift below the new top plus one
// level, or -ENOMEM.
int radix_tree_extend(struct radix_tree_root *root, gfp_t gfp, unsigned long index,
		      unsigned int shift)
{
	unsigned int maxshift = shift;

	while (index > shift_maxindex(maxshift))
		maxshift += RADIX_TREE_MAP_SHIFT;

	void *entry = rcu_dereference_raw(root->xa_head);
	if (!entry && (!is_idr(root) || root_tag_get(root, IDR_FREE)))
		return (int)(maxshift + RADIX_TREE_MAP_SHIFT);

	do {
		struct xa_node *node = radix_tree_node_alloc(gfp, nullptr, root, shift, 0, 1, 0);
		if (!node)
			return -ENOMEM;
		if (is_idr(root)) {
			all_tag_set(node, IDR_FREE);
			if (!root_tag_get(root, IDR_FREE)) {
				tag_clear(node, IDR_FREE, 0);
				root_tag_set(root, IDR_FREE);
			}
		} else {
			for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
				if (root_tag_get(root, tag))
					tag_set(node, tag, 0);
		}
		if (radix_tree_is_internal_node(entry))
			xa_to_node(entry)->parent = node;
		else if (xa_is_value(entry))
			node->nr_values = 1;
		node->slots[0] = entry;
		entry = xa_mk_node(node);
		rcu_assign_pointer(root->xa_head, entry);
		shift += RADIX_TREE_MAP_SHIFT;
	} while (shift <= maxshift);
	return (int)(maxshift + RADIX_TREE_MAP_SHIFT);
}

// Replaces the top node by its slot-0 entry while it is the only one; true if it shrank.
bool radix_tree_shrink(struct radix_tree_root *root)
{
	bool shrunk = false;

	for (;;) {
		void *head = rcu_dereference_raw(root->xa_head);
		if (!radix_tree_is_internal_node(head))
			break;
		struct xa_node *node = xa_to_node(head);
		if (node->count != 1)
			break;
		void *child = rcu_dereference_raw(node->slots[0]);
		if (!child)
			break;
		// An ID tree never keeps entry 0 in its head.
		if (!node->shift && is_idr(root))
			break;
		if (radix_tree_is_internal_node(child))
			xa_to_node(child)->parent = nullptr;
		WRITE_ONCE(root->xa_head, child);
		if (is_idr(root) && !tag_get(node, IDR_FREE, 0))
			root_tag_clear(root, IDR_FREE);
		node->count = 0;
		// A reader that still walks the old top restarts from the head.
		if (!radix_tree_is_internal_node(child))
			WRITE_ONCE(node->slots[0], RADIX_TREE_RETRY);
		WARN_ON_ONCE(!list_empty(&node->private_list));
		xa_node_free_rcu(node);
		shrunk = true;
	}
	return shrunk;
}

// Frees node and its empty ancestors, then shrinks the tree; true if any node was freed.
bool delete_node(struct radix_tree_root *root, struct xa_node *node)
{
	bool deleted = false;

	do {
		if (node->count) {
			if (xa_mk_node(node) == rcu_dereference_raw(root->xa_head))
				deleted |= radix_tree_shrink(root);
			return deleted;
		}
		struct xa_node *parent = node->parent;
		if (parent) {
			parent->slots[node->offset] = nullptr;
			parent->count--;
		} else {
			if (!is_idr(root))
				root_tag_clear_all(root);
			root->xa_head = nullptr;
		}
		WARN_ON_ONCE(!list_empty(&node->private_list));
		xa_node_free_rcu(node);
		deleted = true;
		node = parent;
	} while (node);
	return deleted;
}

// Creates the path down to the leaf slot of index; 0 or -ENOMEM.
int __radix_tree_create(struct radix_tree_root *root, unsigned long index, struct xa_node **nodep,
			void ***slotp)
{
	struct xa_node *node = nullptr;
	void *child;
	void **slot = &root->xa_head;
	unsigned long maxindex;
	unsigned int offset = 0;
	gfp_t gfp = root_gfp_mask(root);
	unsigned int shift = radix_tree_load_root(root, &child, &maxindex);

	if (index > maxindex) {
		int error = radix_tree_extend(root, gfp, index, shift);
		if (error < 0)
			return error;
		shift = (unsigned int)error;
		child = rcu_dereference_raw(root->xa_head);
	}

	while (shift > 0) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (!child) {
			struct xa_node *n = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!n)
				return -ENOMEM;
			child = xa_mk_node(n);
			rcu_assign_pointer(*slot, child);
			if (node)
				node->count++;
		} else if (!radix_tree_is_internal_node(child)) {
			break;
		}
		node = xa_to_node(child);
		offset = radix_tree_descend(node, &child, index);
		slot = &node->slots[offset];
	}
	*nodep = node;
	*slotp = slot;
	return 0;
}

void replace_slot(void **slot, void *item, struct xa_node *node, int count, int values)
{
	if (node && (count || values)) {
		node->count = (unsigned char)(node->count + count);
		node->nr_values = (unsigned char)(node->nr_values + values);
	}
	rcu_assign_pointer(*slot, item);
}

// The change in the occupant count: in an ID tree a slot without the free tag is occupied
// whatever it holds.
int calculate_count(const struct radix_tree_root *root, const struct xa_node *node, void **slot,
		    void *item, void *old)
{
	if (is_idr(root)) {
		unsigned int offset = node ? get_slot_offset(node, slot) : 0;
		if (!node_tag_get(root, node, IDR_FREE, offset))
			return 0;
		if (!old)
			return 1;
	}
	return !!item - !!old;
}

void node_tag_set(struct radix_tree_root *root, struct xa_node *node, unsigned int tag,
		  unsigned int offset)
{
	while (node) {
		if (tag_get(node, tag, offset))
			return;
		tag_set(node, tag, offset);
		offset = node->offset;
		node = node->parent;
	}
	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
}

void node_tag_clear(struct radix_tree_root *root, struct xa_node *node, unsigned int tag,
		    unsigned int offset)
{
	while (node) {
		if (!tag_get(node, tag, offset))
			return;
		tag_clear(node, tag, offset);
		if (any_tag_set(node, tag))
			return;
		offset = node->offset;
		node = node->parent;
	}
	if (root_tag_get(root, tag))
		root_tag_clear(root, tag);
}

bool __radix_tree_delete(struct radix_tree_root *root, struct xa_node *node, void **slot)
{
	void *old = rcu_dereference_raw(*slot);
	int values = xa_is_value(old) ? -1 : 0;
	unsigned int offset = node ? get_slot_offset(node, slot) : 0;

	if (is_idr(root)) {
		node_tag_set(root, node, IDR_FREE, offset);
	} else {
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			node_tag_clear(root, node, tag, offset);
	}
	replace_slot(slot, nullptr, node, -1, values);
	return node && delete_node(root, node);
}

// Frees a whole tree below its top node; the entries are not touched.
void radix_tree_free_nodes(struct xa_node *top)
{
	unsigned int offset = 0;
	struct xa_node *child = top;

	for (;;) {
		void *entry = rcu_dereference_raw(child->slots[offset]);
		if (xa_is_node(entry) && child->shift) {
			child = xa_to_node(entry);
			offset = 0;
			continue;
		}
		offset++;
		while (offset == RADIX_TREE_MAP_SIZE) {
			struct xa_node *old = child;
			offset = child->offset + 1u;
			child = child->parent;
			WARN_ON_ONCE(!list_empty(&old->private_list));
			xa_node_free_rcu(old);
			if (old == top)
				return;
		}
	}
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------------------
// Preloading

int radix_tree_preload(gfp_t gfp)
{
	WARN_ON_ONCE(!gfpflags_allow_blocking(gfp));
	return __radix_tree_preload(gfp, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp)
{
	if (gfpflags_allow_blocking(gfp))
		return __radix_tree_preload(gfp, RADIX_TREE_PRELOAD_SIZE);
	return 0;
}

void idr_preload(gfp_t gfp)
{
	// Allocation under the caller's lock falls back on whatever the pool holds.
	(void)__radix_tree_preload(gfp, IDR_PRELOAD_SIZE);
}

int radix_tree_cpu_dead(unsigned int cpu)
{
	struct radix_tree_preload *rtp = per_cpu_ptr(&radix_tree_preloads, cpu);

	while (rtp->nr) {
		struct xa_node *node = rtp->nodes;
		rtp->nodes = node->parent;
		node->parent = nullptr;
		xa_node_cache_free(node);
		rtp->nr--;
	}
	return 0;
}

// ---------------------------------------------------------------------------------------
// Insertion, lookup, replacement, deletion

int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item)
{
	struct xa_node *node;
	void **slot;

	BUG_ON(radix_tree_is_internal_node(item));
	int error = __radix_tree_create(root, index, &node, &slot);
	if (error)
		return error;
	if (*slot)
		return -EEXIST;
	rcu_assign_pointer(*slot, item);
	if (node) {
		unsigned int offset = get_slot_offset(node, slot);
		node->count++;
		if (xa_is_value(item))
			node->nr_values++;
		BUG_ON(tag_get(node, 0, offset) && !is_idr(root));
		BUG_ON(tag_get(node, 1, offset) || tag_get(node, 2, offset));
	} else {
		BUG_ON(!is_idr(root) && (root->xa_flags & XA_FLAGS_MARK_MASK));
	}
	return 0;
}

void *__radix_tree_lookup(const struct radix_tree_root *root, unsigned long index,
			  struct xa_node **nodep, void ***slotp)
{
	struct xa_node *parent;
	unsigned long maxindex;
	void *node;
	void **slot;

restart:
	parent = nullptr;
	slot = (void **)&root->xa_head;
	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;

	while (radix_tree_is_internal_node(node)) {
		if (node == RADIX_TREE_RETRY)
			goto restart;
		parent = xa_to_node(node);
		unsigned int offset = radix_tree_descend(parent, &node, index);
		slot = parent->slots + offset;
		if (parent->shift == 0)
			break;
	}
	if (nodep)
		*nodep = parent;
	if (slotp)
		*slotp = slot;
	return node;
}

void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index)
{
	return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index)
{
	void **slot;

	if (!__radix_tree_lookup(root, index, nullptr, &slot))
		return nullptr;
	return slot;
}

void __radix_tree_replace(struct radix_tree_root *root, struct xa_node *node, void **slot,
			  void *item)
{
	void *old = rcu_dereference_raw(*slot);
	int values = !!xa_is_value(item) - !!xa_is_value(old);
	int count = calculate_count(root, node, slot, item, old);

	// The head has no node to keep a count in.
	WARN_ON_ONCE(!node && (count || values));
	replace_slot(slot, item, node, count, values);
	if (!node)
		return;
	delete_node(root, node);
}

void radix_tree_replace_slot(struct radix_tree_root *root, void **slot, void *item)
{
	__radix_tree_replace(root, nullptr, slot, item);
}

void radix_tree_iter_replace(struct radix_tree_root *root, const struct radix_tree_iter *iter,
			     void **slot, void *item)
{
	__radix_tree_replace(root, iter->node, slot, item);
}

void radix_tree_iter_delete(struct radix_tree_root *root, struct radix_tree_iter *iter,
			    void **slot)
{
	// Freed nodes must not be walked again: the walk moves past the chunk.
	if (__radix_tree_delete(root, iter->node, slot))
		iter->index = iter->next_index;
}

void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item)
{
	struct xa_node *node = nullptr;
	void **slot = nullptr;
	void *entry = __radix_tree_lookup(root, index, &node, &slot);

	if (!slot)
		return nullptr;
	if (!entry && (!is_idr(root) ||
		       node_tag_get(root, node, IDR_FREE, node ? get_slot_offset(node, slot) : 0)))
		return nullptr;
	if (item && entry != item)
		return nullptr;
	__radix_tree_delete(root, node, slot);
	return entry;
}

void *radix_tree_delete(struct radix_tree_root *root, unsigned long index)
{
	return radix_tree_delete_item(root, index, nullptr);
}

// ---------------------------------------------------------------------------------------
// Tags

void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	void *node;
	unsigned long maxindex;

	radix_tree_load_root(root, &node, &maxindex);
	BUG_ON(index > maxindex);
	while (radix_tree_is_internal_node(node)) {
		struct xa_node *parent = xa_to_node(node);
		unsigned int offset = radix_tree_descend(parent, &node, index);
		BUG_ON(!node);
		if (!tag_get(parent, tag, offset))
			tag_set(parent, tag, offset);
	}
	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
	return node;
}

void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct xa_node *parent = nullptr;
	unsigned long maxindex;
	unsigned int offset = 0;
	void *node;

	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;
	while (radix_tree_is_internal_node(node)) {
		parent = xa_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
	}
	if (node)
		node_tag_clear(root, parent, tag, offset);
	return node;
}

void radix_tree_iter_tag_clear(struct radix_tree_root *root, const struct radix_tree_iter *iter,
			       unsigned int tag)
{
	node_tag_clear(root, iter->node, tag, iter_offset(iter));
}

int radix_tree_tag_get(const struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	unsigned long maxindex;
	void *node;

	if (!root_tag_get(root, tag))
		return 0;
	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return 0;
	while (radix_tree_is_internal_node(node)) {
		struct xa_node *parent = xa_to_node(node);
		unsigned int offset = radix_tree_descend(parent, &node, index);
		if (!tag_get(parent, tag, offset))
			return 0;
		if (node == RADIX_TREE_RETRY)
			break;
	}
	return 1;
}

int radix_tree_tagged(const struct radix_tree_root *root, unsigned int tag)
{
	return root_tag_get(root, tag);
}

// ---------------------------------------------------------------------------------------
// Iteration

void **radix_tree_next_chunk(const struct radix_tree_root *root, struct radix_tree_iter *iter,
			     unsigned int flags)
{
	unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
	struct xa_node *node;
	void *child;
	unsigned long index, maxindex;
	unsigned int offset;

	if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
		return nullptr;

	// next_index 0 after the walk began: the last chunk ended at the largest index.
	index = iter->next_index;
	if (!index && iter->index)
		return nullptr;

restart:
	radix_tree_load_root(root, &child, &maxindex);
	if (index > maxindex)
		return nullptr;
	if (!child)
		return nullptr;

	if (!radix_tree_is_internal_node(child)) {
		// The head holds index 0 only.
		iter->index = index;
		iter->next_index = maxindex + 1;
		iter->tags = 1;
		iter->node = nullptr;
		return (void **)&root->xa_head;
	}

	do {
		node = xa_to_node(child);
		offset = radix_tree_descend(node, &child, index);

		if ((flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset) : !child) {
			if (flags & RADIX_TREE_ITER_CONTIG)
				return nullptr;
			if (flags & RADIX_TREE_ITER_TAGGED) {
				offset = radix_tree_find_next_bit(node, tag, offset + 1);
			} else {
				while (++offset < RADIX_TREE_MAP_SIZE)
					if (rcu_dereference_raw(node->slots[offset]))
						break;
			}
			index = next_index(index, node, offset);
			if (!index)
				return nullptr; // wrapped past the largest index
			if (offset == RADIX_TREE_MAP_SIZE)
				goto restart;
			child = rcu_dereference_raw(node->slots[offset]);
		}
		if (!child)
			goto restart;
		if (child == RADIX_TREE_RETRY)
			break;
	} while (node->shift && radix_tree_is_internal_node(child));

	iter->index = (index & ~node_maxindex(node)) | ((unsigned long)offset << node->shift);
	iter->next_index = (index | node_maxindex(node)) + 1;
	iter->node = node;
	if (flags & RADIX_TREE_ITER_TAGGED)
		set_iter_tags(iter, node, offset, tag);
	return node->slots + offset;
}

void **radix_tree_iter_resume(void **slot, struct radix_tree_iter *iter)
{
	(void)slot;
	iter->index++;
	iter->next_index = iter->index;
	iter->tags = 0;
	return nullptr;
}

unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items)
{
	struct radix_tree_iter iter;
	void **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;
	radix_tree_for_each_slot(slot, root, &iter, first_index) {
		results[ret] = rcu_dereference_raw(*slot);
		if (!results[ret])
			continue;
		if (radix_tree_is_internal_node(results[ret])) {
			slot = radix_tree_iter_retry(&iter);
			continue;
		}
		if (++ret == max_items)
			break;
	}
	return ret;
}

unsigned int radix_tree_gang_lookup_tag(const struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned int tag)
{
	struct radix_tree_iter iter;
	void **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;
	radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
		results[ret] = rcu_dereference_raw(*slot);
		if (!results[ret])
			continue;
		if (radix_tree_is_internal_node(results[ret])) {
			slot = radix_tree_iter_retry(&iter);
			continue;
		}
		if (++ret == max_items)
			break;
	}
	return ret;
}

unsigned int radix_tree_gang_lookup_tag_slot(const struct radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items,
					     unsigned int tag)
{
	struct radix_tree_iter iter;
	void **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;
	radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
		results[ret] = slot;
		if (++ret == max_items)
			break;
	}
	return ret;
}

// ---------------------------------------------------------------------------------------
// The ID tree of the IDR

// Finds the lowest free slot at or after iter->next_index up to limit, creating the path;
// the slot, or an error pointer (-ENOSPC, -ENOMEM).
void **idr_get_free(struct radix_tree_root *root, struct radix_tree_iter *iter, gfp_t gfp,
		    unsigned long limit)
{
	struct xa_node *node = nullptr;
	void *child;
	void **slot = &root->xa_head;
	unsigned long maxindex, start = iter->next_index;
	unsigned int shift, offset = 0;

grow:
	shift = radix_tree_load_root(root, &child, &maxindex);
	if (!root_tag_get(root, IDR_FREE))
		start = max(start, maxindex + 1);
	if (start > limit)
		return (void **)ERR_PTR(-ENOSPC);

	if (start > maxindex) {
		int error = radix_tree_extend(root, gfp, start, shift);
		if (error < 0)
			return (void **)ERR_PTR(error);
		shift = (unsigned int)error;
		child = rcu_dereference_raw(root->xa_head);
	}
	// ID 0 lives in a leaf, never in the head.
	if (start == 0 && shift == 0)
		shift = RADIX_TREE_MAP_SHIFT;

	while (shift) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (!child) {
			struct xa_node *n = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!n)
				return (void **)ERR_PTR(-ENOMEM);
			all_tag_set(n, IDR_FREE);
			child = xa_mk_node(n);
			rcu_assign_pointer(*slot, child);
			if (node)
				node->count++;
		} else if (!radix_tree_is_internal_node(child)) {
			break;
		}

		node = xa_to_node(child);
		offset = radix_tree_descend(node, &child, start);
		if (!tag_get(node, IDR_FREE, offset)) {
			offset = radix_tree_find_next_bit(node, IDR_FREE, offset + 1);
			start = next_index(start, node, offset);
			if (start > limit || start == 0)
				return (void **)ERR_PTR(-ENOSPC);
			while (offset == RADIX_TREE_MAP_SIZE) {
				offset = node->offset + 1u;
				node = node->parent;
				if (!node)
					goto grow;
				shift = node->shift;
			}
			child = rcu_dereference_raw(node->slots[offset]);
		}
		slot = &node->slots[offset];
	}

	iter->index = start;
	if (node)
		iter->next_index = 1 + min(limit, start | node_maxindex(node));
	else
		iter->next_index = 1;
	iter->node = node;
	set_iter_tags(iter, node, offset, IDR_FREE);
	return slot;
}

void idr_destroy(struct idr *idr)
{
	void *head = rcu_dereference_raw(idr->idr_rt.xa_head);

	if (radix_tree_is_internal_node(head))
		radix_tree_free_nodes(xa_to_node(head));
	idr->idr_rt.xa_head = nullptr;
	root_tag_set(&idr->idr_rt, IDR_FREE);
}

// ---------------------------------------------------------------------------------------
// Start-up

void radix_tree_init(void)
{
	static_assert(RADIX_TREE_MAX_TAGS + ___GFP_LAST_BIT <= 32);
	static_assert(!(ROOT_IS_IDR & ~GFP_ZONEMASK));
	static_assert(XA_CHUNK_SIZE <= 255);

	// The early in-kernel test stage runs before start-up gets here and sets the cache up
	// first.
	if (radix_tree_node_cachep)
		return;
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(struct xa_node), 0,
						   SLAB_PANIC | SLAB_RECLAIM_ACCOUNT,
						   radix_tree_node_ctor);
	int ret = cpuhp_setup_state_nocalls(CPUHP_RADIX_DEAD, "lib/radix:dead", nullptr,
					    radix_tree_cpu_dead);
	WARN_ON(ret < 0);
}

} // extern "C"
