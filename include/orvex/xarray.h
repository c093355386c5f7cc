// The XArray: an index from unsigned long to a pointer-sized entry, a tree of 64-way nodes
// read under RCU and written under the array's own lock, with three marks per entry,
// multi-index entries and free-index allocation. The radix-tree and ID interfaces work on the
// same nodes (orvex/radix_tree.h, orvex/idr.h).
#pragma once
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/err.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/list.h>
#include <orvex/rcupdate.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>

// ---------------------------------------------------------------------------------------
// Entries. A slot holds a pointer (low bits 00), a value entry (x1) or an internal entry (10).

static inline void *xa_mk_value(unsigned long v)
{
	WARN_ON((long)v < 0);
	return (void *)((v << 1) | 1);
}
static inline unsigned long xa_to_value(const void *entry) { return (unsigned long)entry >> 1; }
static inline bool xa_is_value(const void *entry) { return (unsigned long)entry & 1; }

static inline void *xa_mk_internal(unsigned long v) { return (void *)((v << 2) | 2); }
static inline unsigned long xa_to_internal(const void *entry) { return (unsigned long)entry >> 2; }
static inline bool xa_is_internal(const void *entry) { return ((unsigned long)entry & 3) == 2; }

#define XA_RETRY_ENTRY xa_mk_internal(256)
#define XA_ZERO_ENTRY xa_mk_internal(257)
static inline bool xa_is_retry(const void *entry) { return entry == XA_RETRY_ENTRY; }
static inline bool xa_is_zero(const void *entry) { return entry == XA_ZERO_ENTRY; }
static inline void *xa_zero_to_null(void *entry) { return xa_is_zero(entry) ? nullptr : entry; }

// An errno as an entry: the internal encoding of -4095 to -1.
static inline bool xa_is_err(const void *entry)
{
	return xa_is_internal(entry) && (unsigned long)entry >= (unsigned long)xa_mk_internal(-MAX_ERRNO);
}
static inline int xa_err(void *entry)
{
	return xa_is_err(entry) ? (int)((long)entry >> 2) : 0;
}
#define XA_ERROR(errno) ((struct xa_node *)(((unsigned long)(errno) << 2) | 2UL))

struct xa_node;
static inline bool xa_is_node(const void *entry)
{
	return xa_is_internal(entry) && (unsigned long)entry > 4096;
}
static inline struct xa_node *xa_to_node(const void *entry)
{
	return (struct xa_node *)((unsigned long)entry - 2);
}
static inline void *xa_mk_node(const struct xa_node *node) { return (void *)((unsigned long)node | 2); }

// A slot of a multi-index entry beyond its first: names the canonical slot.
static inline void *xa_mk_sibling(unsigned int offset) { return xa_mk_internal(offset); }
static inline unsigned long xa_to_sibling(const void *entry) { return xa_to_internal(entry); }
static inline bool xa_is_sibling(const void *entry)
{
	return xa_is_internal(entry) && (unsigned long)entry < (unsigned long)xa_mk_sibling(63);
}
// Siblings and the retry entry: never stored through the normal interface.
static inline bool xa_is_advanced(const void *entry)
{
	return xa_is_internal(entry) && (unsigned long)entry <= (unsigned long)XA_RETRY_ENTRY;
}

// ---------------------------------------------------------------------------------------
// The array

typedef unsigned int xa_mark_t;
constexpr xa_mark_t XA_MARK_0 = 0;
constexpr xa_mark_t XA_MARK_1 = 1;
constexpr xa_mark_t XA_MARK_2 = 2;
constexpr xa_mark_t XA_PRESENT = 8; // a search filter: any present entry
constexpr xa_mark_t XA_MARK_MAX = XA_MARK_2;
constexpr xa_mark_t XA_FREE_MARK = XA_MARK_0;

enum xa_lock_type {
	XA_LOCK_IRQ = 1,
	XA_LOCK_BH = 2,
};

constexpr gfp_t XA_FLAGS_LOCK_IRQ = XA_LOCK_IRQ;
constexpr gfp_t XA_FLAGS_LOCK_BH = XA_LOCK_BH;
constexpr gfp_t XA_FLAGS_TRACK_FREE = 4;
constexpr gfp_t XA_FLAGS_ZERO_BUSY = 8;
constexpr gfp_t XA_FLAGS_ALLOC_WRAPPED = 16;
constexpr gfp_t XA_FLAGS_ACCOUNT = 32;
constexpr gfp_t XA_FLAGS_MARK(xa_mark_t mark) { return (1u << ___GFP_LAST_BIT) << mark; }
constexpr gfp_t XA_FLAGS_MARK_MASK = 7u << ___GFP_LAST_BIT;
// Allocating arrays: every index starts free; ALLOC1 keeps index 0 busy.
constexpr gfp_t XA_FLAGS_ALLOC = XA_FLAGS_TRACK_FREE | XA_FLAGS_MARK(XA_FREE_MARK);
constexpr gfp_t XA_FLAGS_ALLOC1 = XA_FLAGS_TRACK_FREE | XA_FLAGS_ZERO_BUSY;
static_assert(XA_FLAGS_MARK(0) == 0x2000000 && XA_FLAGS_ALLOC == 0x2000004);

struct xarray {
	spinlock_t xa_lock;
	gfp_t xa_flags;
	void *xa_head;
};

#define XARRAY_INIT(name, flags) { __SPIN_LOCK_UNLOCKED(name.xa_lock), flags, nullptr }
#define DEFINE_XARRAY_FLAGS(name, flags) struct xarray name = XARRAY_INIT(name, flags)
#define DEFINE_XARRAY(name) DEFINE_XARRAY_FLAGS(name, 0)
#define DEFINE_XARRAY_ALLOC(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC)
#define DEFINE_XARRAY_ALLOC1(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC1)

static inline void xa_init_flags(struct xarray *xa, gfp_t flags)
{
	spin_lock_init(&xa->xa_lock);
	xa->xa_flags = flags;
	xa->xa_head = nullptr;
}
static inline void xa_init(struct xarray *xa) { xa_init_flags(xa, 0); }
static inline bool xa_empty(const struct xarray *xa) { return READ_ONCE(xa->xa_head) == nullptr; }
static inline bool xa_marked(const struct xarray *xa, xa_mark_t mark)
{
	return xa->xa_flags & XA_FLAGS_MARK(mark);
}

// The range of a free-index allocation, both bounds included.
struct xa_limit {
	u32 max;
	u32 min;
};
#define XA_LIMIT(_min, _max) (struct xa_limit){ (u32)(_max), (u32)(_min) }
#define xa_limit_32b XA_LIMIT(0, UINT_MAX)
#define xa_limit_31b XA_LIMIT(0, INT_MAX)

// ---------------------------------------------------------------------------------------
// Nodes

constexpr unsigned int XA_CHUNK_SHIFT = 6;
constexpr unsigned long XA_CHUNK_SIZE = 1UL << XA_CHUNK_SHIFT;
constexpr unsigned long XA_CHUNK_MASK = XA_CHUNK_SIZE - 1;
constexpr unsigned int XA_MAX_MARKS = 3;
constexpr unsigned int XA_MARK_LONGS = (unsigned int)(XA_CHUNK_SIZE / BITS_PER_LONG);

struct xa_node {
	unsigned char shift;	 // bits of the index below this node's slots
	unsigned char offset;	 // slot in the parent
	unsigned char count;	 // non-NULL slots
	unsigned char nr_values; // value entries among them
	struct xa_node *parent;	 // NULL for the top node
	struct xarray *array;	 // the owner; XA_RCU_FREE once handed to RCU
	union {
		struct list_head private_list;
		struct rcu_head callback_head;
	};
	void *slots[XA_CHUNK_SIZE];
	union {
		unsigned long tags[XA_MAX_MARKS][XA_MARK_LONGS];
		unsigned long marks[XA_MAX_MARKS][XA_MARK_LONGS];
	};
};
static_assert(sizeof(struct xa_node) == 576);
static_assert(__builtin_offsetof(struct xa_node, slots) == 40);

#define XA_RCU_FREE ((struct xarray *)1)

typedef void (*xa_update_node_t)(struct xa_node *node);

// ---------------------------------------------------------------------------------------
// The cursor of the advanced interface

struct list_lru;

struct xa_state {
	struct xarray *xa;
	unsigned long xa_index;
	unsigned char xa_shift;
	unsigned char xa_sibs;
	unsigned char xa_offset;
	unsigned char xa_pad;
	struct xa_node *xa_node;
	struct xa_node *xa_alloc;
	xa_update_node_t xa_update;
	struct list_lru *xa_lru;
};

// States of xa_node besides a node and NULL (the head): an error entry, the bounds state
// (the index is beyond the tree or a walk ran off its end) and the restart state.
#define XAS_BOUNDS ((struct xa_node *)1UL)
#define XAS_RESTART ((struct xa_node *)3UL)

#define __XA_STATE(array, index, shift, sibs)                                             \
	{ (array), (index), (unsigned char)(shift), (unsigned char)(sibs), 0, 0, XAS_RESTART, \
	  nullptr, nullptr, nullptr }
#define XA_STATE(name, array, index) struct xa_state name = __XA_STATE(array, index, 0, 0)
#define XA_STATE_ORDER(name, array, index, order)                                          \
	struct xa_state name = __XA_STATE(array, (index) >> (order) << (order),            \
					  (order) - ((order) % XA_CHUNK_SHIFT),              \
					  (1U << ((order) % XA_CHUNK_SHIFT)) - 1)

static inline int xas_error(const struct xa_state *xas) { return xa_err(xas->xa_node); }
static inline void xas_set_err(struct xa_state *xas, long err) { xas->xa_node = XA_ERROR(err); }
static inline bool xas_invalid(const struct xa_state *xas) { return (unsigned long)xas->xa_node & 3; }
static inline bool xas_valid(const struct xa_state *xas) { return !xas_invalid(xas); }
static inline bool xas_is_node(const struct xa_state *xas)
{
	return xas_valid(xas) && xas->xa_node;
}
static inline bool xas_not_node(const struct xa_node *node)
{
	return ((unsigned long)node & 3) || !node;
}
static inline bool xas_frozen(const struct xa_node *node) { return (unsigned long)node & 2; }
static inline bool xas_top(const struct xa_node *node) { return node <= XAS_RESTART; }
static inline void xas_reset(struct xa_state *xas) { xas->xa_node = XAS_RESTART; }

// True when the entry read is to be skipped (a zero entry) or the walk restarted (a retry
// entry: the cursor is reset).
static inline bool xas_retry(struct xa_state *xas, const void *entry)
{
	if (xa_is_zero(entry))
		return true;
	if (!xa_is_retry(entry))
		return false;
	xas_reset(xas);
	return true;
}

static inline void xas_set(struct xa_state *xas, unsigned long index)
{
	xas->xa_index = index;
	xas->xa_node = XAS_RESTART;
}
static inline void xas_set_order(struct xa_state *xas, unsigned long index, unsigned int order)
{
	xas->xa_index = order < BITS_PER_LONG ? (index >> order) << order : 0;
	xas->xa_shift = (unsigned char)(order - (order % XA_CHUNK_SHIFT));
	xas->xa_sibs = (unsigned char)((1U << (order % XA_CHUNK_SHIFT)) - 1);
	xas->xa_node = XAS_RESTART;
}
static inline void xas_set_update(struct xa_state *xas, xa_update_node_t update)
{
	xas->xa_update = update;
}
static inline void xas_set_lru(struct xa_state *xas, struct list_lru *lru) { xas->xa_lru = lru; }

// Locks in the three forms; the flagged forms pick the one the array's flags name.
#define xa_lock(xa) spin_lock(&(xa)->xa_lock)
#define xa_unlock(xa) spin_unlock(&(xa)->xa_lock)
#define xa_lock_bh(xa) spin_lock_bh(&(xa)->xa_lock)
#define xa_unlock_bh(xa) spin_unlock_bh(&(xa)->xa_lock)
#define xa_lock_irq(xa) spin_lock_irq(&(xa)->xa_lock)
#define xa_unlock_irq(xa) spin_unlock_irq(&(xa)->xa_lock)
#define xa_lock_irqsave(xa, flags) spin_lock_irqsave(&(xa)->xa_lock, flags)
#define xa_unlock_irqrestore(xa, flags) spin_unlock_irqrestore(&(xa)->xa_lock, flags)
#define xas_lock(xas) xa_lock((xas)->xa)
#define xas_unlock(xas) xa_unlock((xas)->xa)
#define xas_lock_bh(xas) xa_lock_bh((xas)->xa)
#define xas_unlock_bh(xas) xa_unlock_bh((xas)->xa)
#define xas_lock_irq(xas) xa_lock_irq((xas)->xa)
#define xas_unlock_irq(xas) xa_unlock_irq((xas)->xa)
#define xas_lock_irqsave(xas, flags) xa_lock_irqsave((xas)->xa, flags)
#define xas_unlock_irqrestore(xas, flags) xa_unlock_irqrestore((xas)->xa, flags)

static inline void xa_lock_type(struct xarray *xa, unsigned int type) __no_lock_analysis
{
	if (type == XA_LOCK_IRQ)
		xa_lock_irq(xa);
	else if (type == XA_LOCK_BH)
		xa_lock_bh(xa);
	else
		xa_lock(xa);
}
static inline void xa_unlock_type(struct xarray *xa, unsigned int type) __no_lock_analysis
{
	if (type == XA_LOCK_IRQ)
		xa_unlock_irq(xa);
	else if (type == XA_LOCK_BH)
		xa_unlock_bh(xa);
	else
		xa_unlock(xa);
}

// The array's lock for one scope, in the form its flags name.
class xa_flags_lock_guard
{
      public:
	explicit xa_flags_lock_guard(struct xarray *xa) : xa_(xa), type_(xa->xa_flags & 3)
	{
		xa_lock_type(xa_, type_);
	}
	~xa_flags_lock_guard() { xa_unlock_type(xa_, type_); }
	xa_flags_lock_guard(const xa_flags_lock_guard &) = delete;
	xa_flags_lock_guard &operator=(const xa_flags_lock_guard &) = delete;

      private:
	struct xarray *xa_;
	unsigned int type_;
};

// ---------------------------------------------------------------------------------------
// Operations

__BEGIN_DECLS

// Normal interface: whole operations, taking the RCU read lock or xa_lock themselves.
void *xa_load(struct xarray *xa, unsigned long index);
void *xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *xa_erase(struct xarray *xa, unsigned long index);
void *xa_store_range(struct xarray *xa, unsigned long first, unsigned long last, void *entry,
		     gfp_t gfp);
bool xa_get_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void *xa_find(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter);
void *xa_find_after(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter);
unsigned int xa_extract(struct xarray *xa, void **dst, unsigned long start, unsigned long max,
			unsigned int n, xa_mark_t filter);
int xa_get_order(struct xarray *xa, unsigned long index);
void xa_destroy(struct xarray *xa);
void xa_delete_node(struct xa_node *node, xa_update_node_t update);

// The same with xa_lock held by the caller.
void *__xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *__xa_erase(struct xarray *xa, unsigned long index);
void *__xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp);
int __xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
int __xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp);
int __xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, u32 *next,
		      gfp_t gfp);
void __xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);

// Advanced interface: the caller holds the RCU read lock (reads) or xa_lock (writes).
void *xas_load(struct xa_state *xas);
void *xas_store(struct xa_state *xas, void *entry);
void *xas_find(struct xa_state *xas, unsigned long max);
void *xas_find_marked(struct xa_state *xas, unsigned long max, xa_mark_t mark);
void *xas_find_conflict(struct xa_state *xas);
void *__xas_next(struct xa_state *xas);
void *__xas_prev(struct xa_state *xas);
void xas_pause(struct xa_state *xas);
bool xas_get_mark(const struct xa_state *xas, xa_mark_t mark);
void xas_set_mark(const struct xa_state *xas, xa_mark_t mark);
void xas_clear_mark(const struct xa_state *xas, xa_mark_t mark);
void xas_init_marks(const struct xa_state *xas);
int xas_get_order(struct xa_state *xas);
void xas_create_range(struct xa_state *xas);
void xas_split_alloc(struct xa_state *xas, void *entry, unsigned int order, gfp_t gfp);
void xas_split(struct xa_state *xas, void *entry, unsigned int order);
bool xas_nomem(struct xa_state *xas, gfp_t gfp);
bool __xas_nomem(struct xa_state *xas, gfp_t gfp);
void xas_destroy(struct xa_state *xas);

__END_DECLS

// Convenience forms taking the lock in the form the array's flags name.
static inline int xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	xa_flags_lock_guard guard(xa);
	return __xa_insert(xa, index, entry, gfp);
}
static inline void *xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry,
			       gfp_t gfp)
{
	xa_flags_lock_guard guard(xa);
	return __xa_cmpxchg(xa, index, old, entry, gfp);
}
[[nodiscard]] static inline int xa_alloc(struct xarray *xa, u32 *id, void *entry,
					 struct xa_limit limit, gfp_t gfp)
{
	xa_flags_lock_guard guard(xa);
	return __xa_alloc(xa, id, entry, limit, gfp);
}
static inline int xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit,
				  u32 *next, gfp_t gfp)
{
	xa_flags_lock_guard guard(xa);
	return __xa_alloc_cyclic(xa, id, entry, limit, next, gfp);
}
// The current entry of the cursor, re-read from its slot.
static inline void *xas_reload(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;
	void *entry;
	unsigned int offset;

	if (!node)
		return READ_ONCE(xas->xa->xa_head);
	offset = (xas->xa_index >> node->shift) & XA_CHUNK_MASK;
	entry = READ_ONCE(node->slots[offset]);
	if (!xa_is_sibling(entry))
		return entry;
	offset = (unsigned int)xa_to_sibling(entry);
	return READ_ONCE(node->slots[offset]);
}

// The next entry within a leaf without a full search; NULL entries are stepped over.
static inline void *xas_next_entry(struct xa_state *xas, unsigned long max)
{
	struct xa_node *node = xas->xa_node;
	void *entry;

	if (unlikely(xas_not_node(node) || node->shift ||
		     xas->xa_offset != (xas->xa_index & XA_CHUNK_MASK)))
		return xas_find(xas, max);
	do {
		if (unlikely(xas->xa_index >= max))
			return xas_find(xas, max);
		if (unlikely(xas->xa_offset == XA_CHUNK_MASK))
			return xas_find(xas, max);
		entry = READ_ONCE(node->slots[xas->xa_offset + 1]);
		if (unlikely(xa_is_internal(entry)))
			return xas_find(xas, max);
		xas->xa_offset++;
		xas->xa_index++;
	} while (!entry);
	return entry;
}

// One step forward or back; the entry there (possibly NULL).
static inline void *xas_next(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;

	if (unlikely(xas_not_node(node) || node->shift || xas->xa_offset == XA_CHUNK_MASK))
		return __xas_next(xas);
	xas->xa_index++;
	xas->xa_offset++;
	return READ_ONCE(node->slots[xas->xa_offset]);
}
static inline void *xas_prev(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;

	if (unlikely(xas_not_node(node) || node->shift || xas->xa_offset == 0))
		return __xas_prev(xas);
	xas->xa_index--;
	xas->xa_offset--;
	return READ_ONCE(node->slots[xas->xa_offset]);
}

#define xas_for_each(xas, entry, max) \
	for (entry = xas_find(xas, max); entry; entry = xas_next_entry(xas, max))
#define xas_for_each_marked(xas, entry, max, mark) \
	for (entry = xas_find_marked(xas, max, mark); entry; entry = xas_find_marked(xas, max, mark))
#define xas_for_each_conflict(xas, entry) while ((entry = xas_find_conflict(xas)))

// Every present entry (or every entry with a mark) from start on; index follows the entry.
#define xa_for_each_range(xa, index, entry, start, last)                                  \
	for (index = start, entry = xa_find(xa, &index, last, XA_PRESENT); entry;         \
	     entry = xa_find_after(xa, &index, last, XA_PRESENT))
#define xa_for_each_start(xa, index, entry, start) \
	xa_for_each_range(xa, index, entry, start, ULONG_MAX)
#define xa_for_each(xa, index, entry) xa_for_each_start(xa, index, entry, 0)
#define xa_for_each_marked(xa, index, entry, filter)                                      \
	for (index = 0, entry = xa_find(xa, &index, ULONG_MAX, filter); entry;            \
	     entry = xa_find_after(xa, &index, ULONG_MAX, filter))
