// The radix-tree interface: the older index over the XArray's nodes, whose root carries the
// allocation flags of its nodes and whose callers may preload a per-CPU pool of nodes so
// that an insertion under a spinlock does not fail.
#pragma once
#include <orvex/percpu.h>
#include <orvex/xarray.h>

#define radix_tree_root xarray
#define radix_tree_node xa_node

// Root flags: the low bits are the node allocation flags, bit value 4 marks an ID tree, and
// the mark bits of the XArray are the root tags.
constexpr gfp_t ROOT_IS_IDR = 4;
constexpr unsigned int ROOT_TAG_SHIFT = ___GFP_LAST_BIT;
constexpr unsigned int RADIX_TREE_MAX_TAGS = XA_MAX_MARKS;
constexpr unsigned int RADIX_TREE_TAG_LONGS = XA_MARK_LONGS;
constexpr unsigned int RADIX_TREE_MAP_SHIFT = XA_CHUNK_SHIFT;
constexpr unsigned long RADIX_TREE_MAP_SIZE = XA_CHUNK_SIZE;
constexpr unsigned long RADIX_TREE_MAP_MASK = XA_CHUNK_MASK;
#define RADIX_TREE_RETRY XA_RETRY_ENTRY

// Levels that a 64-bit index can need, and the pool sizes that follow from it.
constexpr unsigned int RADIX_TREE_MAX_PATH = (BITS_PER_LONG + RADIX_TREE_MAP_SHIFT - 1) /
					     RADIX_TREE_MAP_SHIFT;
constexpr unsigned int RADIX_TREE_PRELOAD_SIZE = RADIX_TREE_MAX_PATH * 2 - 1;
constexpr unsigned int IDR_PRELOAD_SIZE = RADIX_TREE_MAX_PATH;
static_assert(RADIX_TREE_MAX_PATH == 11 && RADIX_TREE_PRELOAD_SIZE == 21);

#define RADIX_TREE_INIT(name, mask) XARRAY_INIT(name, mask)
#define RADIX_TREE(name, mask) struct radix_tree_root name = RADIX_TREE_INIT(name, mask)
#define INIT_RADIX_TREE(root, mask) xa_init_flags(root, mask)

static inline bool radix_tree_empty(const struct radix_tree_root *root)
{
	return root->xa_head == nullptr;
}

static inline bool radix_tree_is_internal_node(const void *ptr) { return xa_is_internal(ptr); }

// The per-CPU pool of preloaded nodes, chained through their parent field. The pool's lock
// is CPU-local: on this non-preemptible kernel holding it only means staying on the
// processor, which a task between preload and preload end always does.
struct radix_tree_preload_lock {};
struct radix_tree_preload {
	[[no_unique_address]] struct radix_tree_preload_lock lock;
	unsigned int nr;
	struct xa_node *nodes;
};

// The caller's iteration state.
struct radix_tree_iter {
	unsigned long index;	  // index of the current slot
	unsigned long next_index; // one past the last index of the chunk
	unsigned long tags;	  // tagged walks: the chunk's tag bits from the current slot on
	struct xa_node *node;	  // node of the current slot, NULL for the head
};

// Flags of radix_tree_next_chunk: a tag number, a tagged walk, a contiguous walk.
constexpr unsigned int RADIX_TREE_ITER_TAG_MASK = 0x0f;
constexpr unsigned int RADIX_TREE_ITER_TAGGED = 0x10;
constexpr unsigned int RADIX_TREE_ITER_CONTIG = 0x20;

__BEGIN_DECLS

DECLARE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);

void radix_tree_init(void);
void radix_tree_node_ctor(void *arg);
void radix_tree_node_rcu_free(struct rcu_head *head);
int radix_tree_cpu_dead(unsigned int cpu);

int radix_tree_preload(gfp_t gfp);
int radix_tree_maybe_preload(gfp_t gfp);
void idr_preload(gfp_t gfp);

int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item);
void *__radix_tree_lookup(const struct radix_tree_root *root, unsigned long index,
			  struct xa_node **nodep, void ***slotp);
void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index);
void __radix_tree_replace(struct radix_tree_root *root, struct xa_node *node, void **slot,
			  void *entry);
void radix_tree_iter_replace(struct radix_tree_root *root, const struct radix_tree_iter *iter,
			     void **slot, void *entry);
void radix_tree_replace_slot(struct radix_tree_root *root, void **slot, void *entry);
void radix_tree_iter_delete(struct radix_tree_root *root, struct radix_tree_iter *iter,
			    void **slot);
void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(struct radix_tree_root *root, unsigned long index);
unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const struct radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items,
					     unsigned int tag);
void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const struct radix_tree_root *root, unsigned long index, unsigned int tag);
void radix_tree_iter_tag_clear(struct radix_tree_root *root, const struct radix_tree_iter *iter,
			       unsigned int tag);
int radix_tree_tagged(const struct radix_tree_root *root, unsigned int tag);
void **radix_tree_next_chunk(const struct radix_tree_root *root, struct radix_tree_iter *iter,
			     unsigned int flags);
void **radix_tree_iter_resume(void **slot, struct radix_tree_iter *iter);

__END_DECLS

// Ends the section a successful preload opened (a no-op with the CPU-local lock as above).
static inline void radix_tree_preload_end(void) {}
static inline void idr_preload_end(void) {}

// ---------------------------------------------------------------------------------------
// Iteration: radix_tree_next_chunk finds a chunk, these step through it slot by slot.

static inline void **radix_tree_iter_init(struct radix_tree_iter *iter, unsigned long start)
{
	// index 0 with next_index start: the walk has not begun, so a start of 0 is no wrap.
	iter->index = 0;
	iter->next_index = start;
	return nullptr;
}

// Makes the next radix_tree_next_chunk re-scan from the current index.
static inline void **radix_tree_iter_retry(struct radix_tree_iter *iter)
{
	iter->next_index = iter->index;
	iter->tags = 0;
	return nullptr;
}

static inline unsigned long __radix_tree_iter_add(const struct radix_tree_iter *iter,
						  unsigned long slots)
{
	return iter->index + (slots << (iter->node ? iter->node->shift : 0));
}

static inline long radix_tree_chunk_size(const struct radix_tree_iter *iter)
{
	return (long)((iter->next_index - iter->index) >> (iter->node ? iter->node->shift : 0));
}

// The next slot of the current chunk, or NULL at its end.
static inline void **radix_tree_next_slot(void **slot, struct radix_tree_iter *iter,
					  unsigned int flags)
{
	if (flags & RADIX_TREE_ITER_TAGGED) {
		iter->tags >>= 1;
		if (unlikely(!iter->tags))
			return nullptr;
		if (likely(iter->tags & 1UL)) {
			iter->index = __radix_tree_iter_add(iter, 1);
			return slot + 1;
		}
		if (!(flags & RADIX_TREE_ITER_CONTIG)) {
			unsigned long offset = __builtin_ctzl(iter->tags);

			iter->tags >>= offset++;
			iter->index = __radix_tree_iter_add(iter, offset);
			return slot + offset;
		}
	} else {
		long count = radix_tree_chunk_size(iter);

		while (--count > 0) {
			slot++;
			iter->index = __radix_tree_iter_add(iter, 1);
			if (likely(*slot))
				return slot;
			if (flags & RADIX_TREE_ITER_CONTIG) {
				// A hole ends a contiguous walk for good.
				iter->next_index = 0;
				break;
			}
		}
	}
	return nullptr;
}

#define radix_tree_for_each_slot(slot, root, iter, start)                                \
	for (slot = radix_tree_iter_init(iter, start);                                    \
	     slot || (slot = radix_tree_next_chunk(root, iter, 0));                       \
	     slot = radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                         \
	for (slot = radix_tree_iter_init(iter, start);                                    \
	     slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag))); \
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED | (tag)))
