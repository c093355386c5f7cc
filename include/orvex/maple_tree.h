// The maple tree: a B-tree of non-overlapping ranges over the 64-bit index space, each range
// holding one pointer-sized entry. Readers walk it under RCU without locks; one writer at a
// time changes it under the tree's lock (or the owner's own lock) and never changes a node
// in a way a reader could see half-done. Cursor calls (mas_*) work through an ma_state on the
// caller's stack; the locked calls (mtree_*) build one and take the tree's spin lock.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/gfp.h>
#include <orvex/rcupdate.h>
#include <orvex/spinlock.h>

// Node kinds.
enum maple_type {
	maple_dense = 0,
	maple_leaf_64 = 1,
	maple_range_64 = 2,
	maple_arange_64 = 3,
};

// Where a cursor stands.
enum maple_status {
	ma_active = 0,	  // node valid
	ma_start = 1,	  // the next operation walks from the root
	ma_root = 2,	  // the tree is a single root entry
	ma_none = 3,	  // nothing there
	ma_pause = 4,	  // the caller dropped the lock; re-walk
	ma_overflow = 5,  // iteration passed its upper limit
	ma_underflow = 6, // iteration passed its lower limit
	ma_error = 7,	  // node holds the error
};

// The ten ways a store is carried out.
enum store_type {
	wr_invalid = 0,
	wr_new_root = 1,
	wr_store_root = 2,
	wr_exact_fit = 3,
	wr_spanning_store = 4,
	wr_split_store = 5,
	wr_rebalance = 6,
	wr_append = 7,
	wr_node_store = 8,
	wr_slot_store = 9,
};

constexpr unsigned int MAPLE_NODE_SLOTS = 31;	// dense layout
constexpr unsigned int MAPLE_RANGE64_SLOTS = 16;
constexpr unsigned int MAPLE_ARANGE64_SLOTS = 10;
constexpr unsigned int MAPLE_ALLOC_SLOTS = MAPLE_NODE_SLOTS - 1;
constexpr unsigned int MAPLE_HEIGHT_MAX = 31;
constexpr unsigned int MAPLE_BIG_NODE_SLOTS = 34;
constexpr unsigned int MAPLE_BIG_NODE_GAPS = 21;

// Tree flags (ma_flags).
constexpr unsigned int MT_FLAGS_ALLOC_RANGE = 0x01;
constexpr unsigned int MT_FLAGS_USE_RCU = 0x02;
constexpr unsigned int MT_FLAGS_HEIGHT_OFFSET = 2;
constexpr unsigned int MT_FLAGS_HEIGHT_MASK = 0x7C;
constexpr unsigned int MT_FLAGS_LOCK_MASK = 0x300;
constexpr unsigned int MT_FLAGS_LOCK_EXTERN = 0x300;
constexpr unsigned int MT_FLAGS_ALLOC_WRAPPED = 0x800;

// Cursor flags (mas_flags).
constexpr unsigned char MA_STATE_BULK = 0x1;
constexpr unsigned char MA_STATE_REBALANCE = 0x2;
constexpr unsigned char MA_STATE_PREALLOC = 0x4;

// Tagged pointers: an encoded node (address | kind << 3 | 0x4) and a tagged parent.
struct maple_enode;
struct maple_pnode;

struct maple_metadata {
	unsigned char end; // offset of the last slot in use
	unsigned char gap; // offset of the child with the largest gap (allocation trees)
};

// Leaves and internal nodes of ordinary trees. The first two bytes of slot 15 are the
// metadata whenever slot 15 is not in use.
struct maple_range_64 {
	struct maple_pnode *parent;
	unsigned long pivot[MAPLE_RANGE64_SLOTS - 1];
	union {
		void *slot[MAPLE_RANGE64_SLOTS];
		struct {
			void *pad[MAPLE_RANGE64_SLOTS - 1];
			struct maple_metadata meta;
		};
	};
};

// Internal nodes of allocation trees: per child the largest free run below it.
struct maple_arange_64 {
	struct maple_pnode *parent;
	unsigned long pivot[MAPLE_ARANGE64_SLOTS - 1];
	void *slot[MAPLE_ARANGE64_SLOTS];
	unsigned long gap[MAPLE_ARANGE64_SLOTS];
	struct maple_metadata meta;
};

// A spare node held by a cursor, listing further spares.
struct maple_alloc {
	unsigned long total;
	unsigned char node_count;
	unsigned int request_count;
	struct maple_alloc *slot[MAPLE_ALLOC_SLOTS];
};

// A subtree queued for retirement.
struct maple_topiary {
	struct maple_pnode *parent;
	struct maple_enode *next;
};

struct maple_node {
	union {
		struct {
			struct maple_pnode *parent;
			void *slot[MAPLE_NODE_SLOTS];
		};
		// A dead node during destruction.
		struct {
			void *pad;
			struct rcu_head rcu;
			struct maple_enode *piv_parent;
			unsigned char parent_slot;
			enum maple_type type;
			unsigned char slot_len;
			unsigned int ma_flags;
		};
		struct maple_range_64 mr64;
		struct maple_arange_64 ma64;
		struct maple_alloc alloc;
	};
};

static_assert(sizeof(struct maple_node) == 256);
static_assert(sizeof(struct maple_alloc) == 256);
static_assert(sizeof(struct maple_range_64) == 256);
static_assert(sizeof(struct maple_arange_64) <= 256);
static_assert(__builtin_offsetof(struct maple_range_64, meta) == 8 + 15 * 8 + 15 * 8);
static_assert(__builtin_offsetof(struct maple_arange_64, gap) == 8 + 9 * 8 + 10 * 8);

struct maple_tree {
	union {
		spinlock_t ma_lock;
		void *ma_external_lock; // the owner's lock, when the lock kind is external
	};
	unsigned int ma_flags;
	void *ma_root;
};

#define MTREE_INIT(name, flags) { { __SPIN_LOCK_UNLOCKED(name.ma_lock) }, (flags), nullptr }
#define DEFINE_MTREE(name) struct maple_tree name = MTREE_INIT(name, 0)

struct ma_state {
	struct maple_tree *tree;
	unsigned long index;
	unsigned long last;
	struct maple_enode *node;
	unsigned long min;
	unsigned long max;
	struct maple_alloc *alloc;
	enum maple_status status;
	unsigned char depth;
	unsigned char offset;
	unsigned char mas_flags;
	unsigned char end;
	enum store_type store_type;
};

struct ma_wr_state {
	struct ma_state *mas;
	struct maple_node *node;
	unsigned long r_min;
	unsigned long r_max;
	enum maple_type type;
	unsigned char offset_end;
	unsigned long *pivots;
	unsigned long end_piv;
	void **slots;
	void *entry;
	void *content;
};

#define MA_STATE(name, mt, first, end)                                                       \
	struct ma_state name = { (mt), (first), (end), nullptr, 0, ULONG_MAX, nullptr,        \
				 ma_start, 0, 0, 0, 0, wr_invalid }

#define MA_WR_STATE(name, ma_state, wr_entry)                                                \
	struct ma_wr_state name = { (ma_state), nullptr, 0, 0, maple_dense, 0, nullptr, 0,    \
				    nullptr, (wr_entry), nullptr }

// The entry that occupies its range but reads as NULL through mtree_load and mt_find.
#define MT_ZERO_ENTRY ((void *)0x406UL)

// ---------------------------------------------------------------------------------------
// Tree set-up and flags

static inline void mt_init_flags(struct maple_tree *mt, unsigned int flags)
{
	mt->ma_flags = flags;
	if ((flags & MT_FLAGS_LOCK_MASK) != MT_FLAGS_LOCK_EXTERN)
		spin_lock_init(&mt->ma_lock);
	mt->ma_root = nullptr;
}
static inline void mt_init(struct maple_tree *mt) { mt_init_flags(mt, 0); }

// A tree protected by the owner's lock: the tree code never takes or drops its own.
static inline void mt_set_external_lock(struct maple_tree *mt, void *lock)
{
	mt->ma_external_lock = lock;
}

static inline bool mt_external_lock(const struct maple_tree *mt)
{
	return (mt->ma_flags & MT_FLAGS_LOCK_MASK) == MT_FLAGS_LOCK_EXTERN;
}
static inline bool mt_in_rcu(const struct maple_tree *mt) { return mt->ma_flags & MT_FLAGS_USE_RCU; }
static inline bool mt_is_alloc(const struct maple_tree *mt)
{
	return mt->ma_flags & MT_FLAGS_ALLOC_RANGE;
}
static inline unsigned int mt_height(const struct maple_tree *mt)
{
	return (mt->ma_flags & MT_FLAGS_HEIGHT_MASK) >> MT_FLAGS_HEIGHT_OFFSET;
}
static inline bool mtree_empty(const struct maple_tree *mt) { return mt->ma_root == nullptr; }

// Lock wrappers, outside the lock analysis: callers often lock and unlock under conditions.
static inline void mtree_lock(struct maple_tree *mt) __no_lock_analysis
{
	spin_lock(&mt->ma_lock);
}
static inline void mtree_unlock(struct maple_tree *mt) __no_lock_analysis
{
	spin_unlock(&mt->ma_lock);
}

// ---------------------------------------------------------------------------------------
// Cursor helpers

static inline void mas_lock(struct ma_state *mas) __no_lock_analysis
{
	spin_lock(&mas->tree->ma_lock);
}
static inline void mas_unlock(struct ma_state *mas) __no_lock_analysis
{
	spin_unlock(&mas->tree->ma_lock);
}

static inline void mas_reset(struct ma_state *mas)
{
	mas->status = ma_start;
	mas->node = nullptr;
}
static inline void mas_set_range(struct ma_state *mas, unsigned long start, unsigned long last)
{
	mas->index = start;
	mas->last = last;
	mas_reset(mas);
}
static inline void mas_set(struct ma_state *mas, unsigned long index)
{
	mas_set_range(mas, index, index);
}
static inline bool mas_is_err(const struct ma_state *mas) { return mas->status == ma_error; }

// The error held by a cursor in ma_error (negative errno), or 0.
static inline int mas_error(const struct ma_state *mas)
{
	if (mas->status != ma_error)
		return 0;
	return (int)((long)mas->node >> 2);
}

// Encoded-node helpers, shared with tests and debugging code.
static inline struct maple_node *mte_to_node(const struct maple_enode *entry)
{
	return (struct maple_node *)((unsigned long)entry & ~0xFFUL);
}
static inline enum maple_type mte_node_type(const struct maple_enode *entry)
{
	return (enum maple_type)(((unsigned long)entry >> 3) & 0xF);
}
static inline bool ma_is_leaf(enum maple_type type) { return type < maple_range_64; }
static inline bool mte_is_leaf(const struct maple_enode *entry)
{
	return ma_is_leaf(mte_node_type(entry));
}
static inline struct maple_enode *mt_mk_node(const struct maple_node *node, enum maple_type type)
{
	return (struct maple_enode *)((unsigned long)node | ((unsigned long)type << 3) | 0x4);
}
static inline bool ma_dead_node(const struct maple_node *node)
{
	return ((unsigned long)READ_ONCE(node->parent) & ~0xFFUL) == (unsigned long)node;
}

extern "C" {

// Byte tables by node kind.
extern const unsigned char mt_slots[];
extern const unsigned char mt_pivots[];
extern const unsigned char mt_min_slots[];

void maple_tree_init(void);

// Read side.
void *mtree_load(struct maple_tree *mt, unsigned long index);
void *mas_walk(struct ma_state *mas);
void *mas_find(struct ma_state *mas, unsigned long max);
void *mas_find_range(struct ma_state *mas, unsigned long max);
void *mas_find_rev(struct ma_state *mas, unsigned long min);
void *mas_find_range_rev(struct ma_state *mas, unsigned long min);
void *mas_next(struct ma_state *mas, unsigned long max);
void *mas_next_range(struct ma_state *mas, unsigned long max);
void *mas_prev(struct ma_state *mas, unsigned long min);
void *mas_prev_range(struct ma_state *mas, unsigned long min);
void mas_pause(struct ma_state *mas);
void *mt_find(struct maple_tree *mt, unsigned long *index, unsigned long max);
void *mt_find_after(struct maple_tree *mt, unsigned long *index, unsigned long max);
void *mt_next(struct maple_tree *mt, unsigned long index, unsigned long max);
void *mt_prev(struct maple_tree *mt, unsigned long index, unsigned long min);
unsigned char ma_data_end(struct maple_node *node, enum maple_type type, unsigned long *pivots,
			  unsigned long max);

// Node supply.
int mas_preallocate(struct ma_state *mas, void *entry, gfp_t gfp);
int mas_expected_entries(struct ma_state *mas, unsigned long nr_entries);
void mas_destroy(struct ma_state *mas);
bool mas_nomem(struct ma_state *mas, gfp_t gfp);
unsigned long mas_allocated(const struct ma_state *mas);
void mas_node_count_gfp(struct ma_state *mas, int count, gfp_t gfp);
struct maple_node *mas_pop_node(struct ma_state *mas);
void mt_free_rcu(struct rcu_head *head);

// Writes.
void *mas_store(struct ma_state *mas, void *entry);
int mas_store_gfp(struct ma_state *mas, void *entry, gfp_t gfp);
void mas_store_prealloc(struct ma_state *mas, void *entry);
void *mas_erase(struct ma_state *mas);
void *mas_insert(struct ma_state *mas, void *entry);

// Gaps and free-range search.
int mas_empty_area(struct ma_state *mas, unsigned long min, unsigned long max,
		   unsigned long size);
int mas_empty_area_rev(struct ma_state *mas, unsigned long min, unsigned long max,
		       unsigned long size);
int mas_alloc_cyclic(struct ma_state *mas, unsigned long *startp, void *entry,
		     unsigned long range_lo, unsigned long range_hi, unsigned long *next,
		     gfp_t gfp);

// Duplication and destruction.
int __mt_dup(struct maple_tree *mt, struct maple_tree *new_mt, gfp_t gfp);
int mtree_dup(struct maple_tree *mt, struct maple_tree *new_mt, gfp_t gfp);
void __mt_destroy(struct maple_tree *mt);
void mtree_destroy(struct maple_tree *mt);

// Locked calls.
int mtree_store_range(struct maple_tree *mt, unsigned long index, unsigned long last,
		      void *entry, gfp_t gfp);
int mtree_store(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
int mtree_insert_range(struct maple_tree *mt, unsigned long first, unsigned long last,
		       void *entry, gfp_t gfp);
int mtree_insert(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
void *mtree_erase(struct maple_tree *mt, unsigned long index);
int mtree_alloc_range(struct maple_tree *mt, unsigned long *startp, void *entry,
		      unsigned long size, unsigned long min, unsigned long max, gfp_t gfp);
int mtree_alloc_rrange(struct maple_tree *mt, unsigned long *startp, void *entry,
		       unsigned long size, unsigned long min, unsigned long max, gfp_t gfp);
int mtree_alloc_cyclic(struct maple_tree *mt, unsigned long *startp, void *entry,
		       unsigned long range_lo, unsigned long range_hi, unsigned long *next,
		       gfp_t gfp);

} // extern "C"

// Every entry from the cursor's index to max.
#define mas_for_each(__mas, __entry, __max) \
	while (((__entry) = mas_find((__mas), (__max))) != nullptr)
#define mas_for_each_rev(__mas, __entry, __min) \
	while (((__entry) = mas_find_rev((__mas), (__min))) != nullptr)
// Every non-NULL entry of a tree from *index to max, each under its own RCU section.
#define mt_for_each(__tree, __entry, __index, __max)                                        \
	for (__entry = mt_find(__tree, &(__index), __max); __entry;                         \
	     __entry = mt_find_after(__tree, &(__index), __max))
