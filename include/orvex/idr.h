// Identifier allocators. The IDR maps each allocated ID to a caller pointer, in a radix tree
// in ID-tree mode whose tag 0 marks free slots; callers serialise its writers. The IDA only
// hands out and takes back IDs, 1024 per XArray entry, and takes its own lock.
#pragma once
#include <orvex/radix_tree.h>

// Tag 0 of an ID tree: a free slot lies below.
constexpr unsigned int IDR_FREE = 0;
// The ID-tree bit with the root free bit: the flags of a fresh IDR.
constexpr gfp_t IDR_RT_MARKER = ROOT_IS_IDR | XA_FLAGS_MARK(IDR_FREE);
static_assert(IDR_RT_MARKER == 0x2000004);

struct idr {
	struct radix_tree_root idr_rt;
	unsigned int idr_base; // the lowest ID: ID n lives at index n - base
	unsigned int idr_next; // where the next cyclic allocation starts
};

#define IDR_INIT_BASE(name, base) { RADIX_TREE_INIT(name.idr_rt, IDR_RT_MARKER), base, 0 }
#define IDR_INIT(name) IDR_INIT_BASE(name, 0)
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)

static inline void idr_init_base(struct idr *idr, int base)
{
	INIT_RADIX_TREE(&idr->idr_rt, IDR_RT_MARKER);
	idr->idr_base = (unsigned int)base;
	idr->idr_next = 0;
}
static inline void idr_init(struct idr *idr) { idr_init_base(idr, 0); }
static inline bool idr_is_empty(const struct idr *idr)
{
	return radix_tree_empty(&idr->idr_rt) && radix_tree_tagged(&idr->idr_rt, IDR_FREE);
}

// 1024 IDs per chunk; a chunk whose IDs are all below 63 lives in a value entry.
constexpr unsigned int IDA_CHUNK_SIZE = 128;
constexpr unsigned int IDA_BITMAP_LONGS = IDA_CHUNK_SIZE / sizeof(long);
constexpr unsigned int IDA_BITMAP_BITS = IDA_BITMAP_LONGS * BITS_PER_LONG;
constexpr unsigned int BITS_PER_XA_VALUE = BITS_PER_LONG - 1;

struct ida_bitmap {
	unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(struct ida_bitmap) == IDA_CHUNK_SIZE);

struct ida {
	struct xarray xa;
};

constexpr gfp_t IDA_INIT_FLAGS = XA_FLAGS_LOCK_IRQ | XA_FLAGS_ALLOC;
#define IDA_INIT(name) { XARRAY_INIT(name.xa, IDA_INIT_FLAGS) }
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)

static inline void ida_init(struct ida *ida) { xa_init_flags(&ida->xa, IDA_INIT_FLAGS); }
static inline bool ida_is_empty(const struct ida *ida) { return xa_empty(&ida->xa); }

__BEGIN_DECLS

// 0 with the ID in *nextid (the lowest free one from *nextid to max), -ENOSPC or -ENOMEM.
int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp);
// The lowest free ID in [start, end - 1] (end <= 0: up to INT_MAX), or a negative error.
int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
// The same, starting at the cursor and wrapping once to start.
int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
void *idr_find(const struct idr *idr, unsigned long id);
void *idr_remove(struct idr *idr, unsigned long id);
// The old pointer, or ERR_PTR(-ENOENT) if id is not allocated.
void *idr_replace(struct idr *idr, void *ptr, unsigned long id);
int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next_ul(struct idr *idr, unsigned long *nextid);
void *idr_get_next(struct idr *idr, int *nextid);
void idr_destroy(struct idr *idr);
void **idr_get_free(struct radix_tree_root *root, struct radix_tree_iter *iter, gfp_t gfp,
		    unsigned long max);

// The ID, -ENOSPC or -ENOMEM.
int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp);
void ida_free(struct ida *ida, unsigned int id);
void ida_destroy(struct ida *ida);

__END_DECLS

static inline int ida_alloc(struct ida *ida, gfp_t gfp) { return ida_alloc_range(ida, 0, ~0u, gfp); }
static inline int ida_alloc_min(struct ida *ida, unsigned int min, gfp_t gfp)
{
	return ida_alloc_range(ida, min, ~0u, gfp);
}
static inline int ida_alloc_max(struct ida *ida, unsigned int max, gfp_t gfp)
{
	return ida_alloc_range(ida, 0, max, gfp);
}

#define idr_for_each_entry(idr, entry, id) \
	for (id = 0; ((entry) = idr_get_next(idr, &(id))) != nullptr; id += 1U)
#define idr_for_each_entry_ul(idr, entry, tmp, id)                                          \
	for (tmp = 0, id = 0; ((entry) = tmp <= id ? idr_get_next_ul(idr, &(id)) : nullptr) != nullptr; \
	     tmp = id, ++id)
