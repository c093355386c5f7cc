// The general kernel heap: slab caches of fixed-size objects, kmalloc with its size classes,
// and the duplication and kvmalloc helpers built on them.
#pragma once
#include <orvex/gfp.h>
#include <orvex/types.h>

// Cache flags. Bit numbers come from the enumeration; each flag is 1 << bit.
typedef unsigned int slab_flags_t;

enum _slab_flag_bits {
	_SLAB_CONSISTENCY_CHECKS = 0,
	_SLAB_RED_ZONE = 1,
	_SLAB_POISON = 2,
	_SLAB_KMALLOC = 3,
	_SLAB_HWCACHE_ALIGN = 4,
	_SLAB_CACHE_DMA = 5,
	_SLAB_CACHE_DMA32 = 6,
	_SLAB_STORE_USER = 7,
	_SLAB_PANIC = 8,
	_SLAB_TYPESAFE_BY_RCU = 9,
	_SLAB_TRACE = 10,
	_SLAB_NOLEAKTRACE = 11,
	_SLAB_NO_MERGE = 12,
	_SLAB_ACCOUNT = 13,
	_SLAB_NO_USER_FLAGS = 14,
	_SLAB_RECLAIM_ACCOUNT = 15,
	_SLAB_OBJECT_POISON = 16,
	_SLAB_CMPXCHG_DOUBLE = 17,
	_SLAB_NO_OBJ_EXT = 18,
	_SLAB_FLAGS_LAST_BIT
};

// Debug: check free chains, counters and pointers on every slow-path operation.
constexpr slab_flags_t SLAB_CONSISTENCY_CHECKS = 1u << _SLAB_CONSISTENCY_CHECKS;
// Debug: guard bytes before and after each object.
constexpr slab_flags_t SLAB_RED_ZONE = 1u << _SLAB_RED_ZONE;
// Debug: fill free objects and new slabs with poison bytes.
constexpr slab_flags_t SLAB_POISON = 1u << _SLAB_POISON;
// The cache is a kmalloc size class.
constexpr slab_flags_t SLAB_KMALLOC = 1u << _SLAB_KMALLOC;
// Objects aligned to the cache line.
constexpr slab_flags_t SLAB_HWCACHE_ALIGN = 1u << _SLAB_HWCACHE_ALIGN;
constexpr slab_flags_t SLAB_CACHE_DMA = 1u << _SLAB_CACHE_DMA;
constexpr slab_flags_t SLAB_CACHE_DMA32 = 1u << _SLAB_CACHE_DMA32;
// Debug: record the allocating and freeing caller of each object.
constexpr slab_flags_t SLAB_STORE_USER = 1u << _SLAB_STORE_USER;
// A failure to create the cache stops the system.
constexpr slab_flags_t SLAB_PANIC = 1u << _SLAB_PANIC;
// Slab pages go back to the page allocator only after an RCU grace period; objects may be
// reused at once.
constexpr slab_flags_t SLAB_TYPESAFE_BY_RCU = 1u << _SLAB_TYPESAFE_BY_RCU;
// Debug: log every allocation and free.
constexpr slab_flags_t SLAB_TRACE = 1u << _SLAB_TRACE;
constexpr slab_flags_t SLAB_NOLEAKTRACE = 1u << _SLAB_NOLEAKTRACE;
constexpr slab_flags_t SLAB_NO_MERGE = 1u << _SLAB_NO_MERGE;
// Charge every object to the allocating task's memory control group.
constexpr slab_flags_t SLAB_ACCOUNT = 1u << _SLAB_ACCOUNT;
constexpr slab_flags_t SLAB_NO_USER_FLAGS = 1u << _SLAB_NO_USER_FLAGS;
constexpr slab_flags_t SLAB_RECLAIM_ACCOUNT = 1u << _SLAB_RECLAIM_ACCOUNT;
// Internal: the object bytes themselves are poisoned.
constexpr slab_flags_t __OBJECT_POISON = 1u << _SLAB_OBJECT_POISON;
// Internal: slab free-chain updates use the 16-byte compare-and-exchange.
constexpr slab_flags_t __CMPXCHG_DOUBLE = 1u << _SLAB_CMPXCHG_DOUBLE;
// Never attach an object-extension vector.
constexpr slab_flags_t SLAB_NO_OBJ_EXT = 1u << _SLAB_NO_OBJ_EXT;

// The result of a zero-byte request: not an object, accepted by every free and size query.
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

// Size classes: index i >= 3 is 2^i bytes, index 1 is 96 and index 2 is 192 bytes.
constexpr int KMALLOC_SHIFT_LOW = 3;
constexpr int KMALLOC_SHIFT_HIGH = 13;
constexpr int KMALLOC_SHIFT_MAX = 22;
constexpr size_t KMALLOC_MIN_SIZE = 1UL << KMALLOC_SHIFT_LOW;
constexpr size_t KMALLOC_MAX_CACHE_SIZE = 1UL << KMALLOC_SHIFT_HIGH;
// The largest block the page allocator hands out (order 10).
constexpr size_t KMALLOC_MAX_SIZE = 1UL << KMALLOC_SHIFT_MAX;

enum kmalloc_cache_type {
	KMALLOC_NORMAL = 0,
	KMALLOC_RECLAIM = 1,
	KMALLOC_CGROUP = 2,
	NR_KMALLOC_TYPES = 3,
	KMALLOC_DMA = KMALLOC_NORMAL,
	KMALLOC_RANDOM_START = KMALLOC_NORMAL,
	KMALLOC_RANDOM_END = KMALLOC_NORMAL,
};

struct kmem_cache;
struct list_lru;
typedef struct kmem_cache *kmem_buckets[KMALLOC_SHIFT_HIGH + 1];

// Creation arguments, filled by the caller and adjusted in place.
struct kmem_cache_args {
	unsigned int align;	     // requested alignment, 0 for none
	unsigned int useroffset;     // the window that may be copied to or from user space
	unsigned int usersize;
	unsigned int freeptr_offset; // where to keep the free pointer (SLAB_TYPESAFE_BY_RCU)
	bool use_freeptr_offset;
	void (*ctor)(void *);
};

__BEGIN_DECLS

extern struct kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];

// True once kmalloc and the caches work.
bool slab_is_available(void);
void kmem_cache_init(void);
void kmem_cache_init_late(void);

// Caches. A creation returns the cache (new, or an existing one that is merged with) or NULL.
struct kmem_cache *__kmem_cache_create_args(const char *name, unsigned int object_size,
					     struct kmem_cache_args *args, slab_flags_t flags);
void kmem_cache_destroy(struct kmem_cache *s);
int kmem_cache_shrink(struct kmem_cache *s);
unsigned int kmem_cache_size(struct kmem_cache *s);

void *kmem_cache_alloc_noprof(struct kmem_cache *s, gfp_t flags);
void *kmem_cache_alloc_lru_noprof(struct kmem_cache *s, struct list_lru *lru, gfp_t flags);
void *kmem_cache_alloc_node_noprof(struct kmem_cache *s, gfp_t flags, int node);
void kmem_cache_free(struct kmem_cache *s, void *x);
// Prints what is known of a slab address, continuing the current log line; false when the
// address is not in a slab.
bool kmem_dump_obj(void *object);
// size objects into p, or 0 with nothing allocated.
int kmem_cache_alloc_bulk_noprof(struct kmem_cache *s, gfp_t flags, size_t size, void **p);
// s may be NULL: each object's cache is then found from its slab.
void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p);
bool kmem_cache_charge(void *objp, gfp_t gfpflags);

// kmalloc. Each returns the memory, ZERO_SIZE_PTR for size 0, or NULL.
void *__kmalloc_noprof(size_t size, gfp_t flags);
void *__kmalloc_node_noprof(size_t size, gfp_t flags, int node);
void *__kmalloc_node_track_caller_noprof(size_t size, gfp_t flags, int node,
					 unsigned long caller);
void *__kmalloc_cache_noprof(struct kmem_cache *s, gfp_t flags, size_t size);
void *__kmalloc_cache_node_noprof(struct kmem_cache *s, gfp_t flags, int node, size_t size);
void *__kmalloc_large_noprof(size_t size, gfp_t flags);
void *__kmalloc_large_node_noprof(size_t size, gfp_t flags, int node);
// Addresses up to ZERO_SIZE_PTR (NULL included) are ignored.
void kfree(const void *objp);
void *krealloc_noprof(const void *p, size_t new_size, gfp_t flags);
size_t ksize(const void *objp);
size_t __ksize(const void *objp);
void kfree_sensitive(const void *objp);
size_t kmalloc_size_roundup(size_t size);
kmem_buckets *kmem_buckets_create(const char *name, slab_flags_t flags, unsigned int useroffset,
				  unsigned int usersize, void (*ctor)(void *));

// Duplication of kernel memory and strings.
void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp);
void *kmemdup_array(const void *src, size_t count, size_t element_size, gfp_t gfp);
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp);
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
// s itself when it lies in the kernel's read-only data, else a copy.
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *x);
void *kvmemdup(const void *src, size_t len, gfp_t gfp);

// Memory that may be virtually contiguous.
void *__kvmalloc_node_noprof(size_t size, gfp_t flags, int node);
void kvfree(const void *addr);
void kvfree_sensitive(const void *addr, size_t len);
void *kvrealloc_noprof(const void *p, size_t size, gfp_t flags);

__END_DECLS

// ---------------------------------------------------------------------------------------
// Size classes

// The kind of class cache a request is served from.
static constexpr enum kmalloc_cache_type kmalloc_type(gfp_t flags)
{
	if (!(flags & (__GFP_RECLAIMABLE | __GFP_ACCOUNT)))
		return KMALLOC_NORMAL;
	return (flags & __GFP_RECLAIMABLE) ? KMALLOC_RECLAIM : KMALLOC_CGROUP;
}

// The class index of a size from 1 to KMALLOC_MAX_CACHE_SIZE (0 for size 0).
static constexpr unsigned int kmalloc_index(size_t size)
{
	if (!size)
		return 0;
	if (size <= 64)
		return size <= 8 ? 3 : size <= 16 ? 4 : size <= 32 ? 5 : 6;
	if (size <= 96)
		return 1;
	if (size <= 128)
		return 7;
	if (size <= 192)
		return 2;
	return 64 - (unsigned int)__builtin_clzl(size - 1);
}

static constexpr size_t kmalloc_size(unsigned int index)
{
	return index == 1 ? 96 : index == 2 ? 192 : index ? 1UL << index : 0;
}

// ---------------------------------------------------------------------------------------
// Entry points

static inline void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags)
{
	return kmem_cache_alloc_noprof(s, flags);
}
static inline void *kmem_cache_alloc_node(struct kmem_cache *s, gfp_t flags, int node)
{
	return kmem_cache_alloc_node_noprof(s, flags, node);
}
static inline void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags)
{
	return kmem_cache_alloc_noprof(s, flags | __GFP_ZERO);
}
static inline int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t size, void **p)
{
	return kmem_cache_alloc_bulk_noprof(s, flags, size, p);
}

static inline struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size,
							    unsigned int align,
							    slab_flags_t flags,
							    unsigned int useroffset,
							    unsigned int usersize,
							    void (*ctor)(void *))
{
	struct kmem_cache_args args = {};
	args.align = align;
	args.useroffset = useroffset;
	args.usersize = usersize;
	args.ctor = ctor;
	return __kmem_cache_create_args(name, size, &args, flags);
}
static inline struct kmem_cache *kmem_cache_create(const char *name, unsigned int size,
						   unsigned int align, slab_flags_t flags,
						   void (*ctor)(void *))
{
	return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

// At least size bytes, or NULL. A size known at compile time goes straight to its class.
static __always_inline void *kmalloc(size_t size, gfp_t flags)
{
	if (__builtin_constant_p(size) && size && size <= KMALLOC_MAX_CACHE_SIZE)
		return __kmalloc_cache_noprof(kmalloc_caches[kmalloc_type(flags)][kmalloc_index(size)],
					      flags, size);
	return __kmalloc_noprof(size, flags);
}
static __always_inline void *kmalloc_node(size_t size, gfp_t flags, int node)
{
	return __kmalloc_node_noprof(size, flags, node);
}
static __always_inline void *kzalloc(size_t size, gfp_t flags)
{
	return kmalloc(size, flags | __GFP_ZERO);
}
static __always_inline void *kzalloc_node(size_t size, gfp_t flags, int node)
{
	return kmalloc_node(size, flags | __GFP_ZERO, node);
}
// n elements of size bytes; NULL when the product overflows.
static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return __kmalloc_noprof(bytes, flags);
}
static inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	return kmalloc_array(n, size, flags | __GFP_ZERO);
}
static inline void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	return krealloc_noprof(p, new_size, flags);
}
static inline void *krealloc_array(void *p, size_t new_n, size_t new_size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(new_n, new_size, &bytes))
		return nullptr;
	return krealloc_noprof(p, bytes, flags);
}
static inline void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	return kmemdup_noprof(src, len, gfp);
}

static inline void *kvmalloc_node(size_t size, gfp_t flags, int node)
{
	return __kvmalloc_node_noprof(size, flags, node);
}
static inline void *kvmalloc(size_t size, gfp_t flags)
{
	return __kvmalloc_node_noprof(size, flags, -1);
}
static inline void *kvzalloc(size_t size, gfp_t flags)
{
	return __kvmalloc_node_noprof(size, flags | __GFP_ZERO, -1);
}
static inline void *kvmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return __kvmalloc_node_noprof(bytes, flags, -1);
}
static inline void *kvcalloc(size_t n, size_t size, gfp_t flags)
{
	return kvmalloc_array(n, size, flags | __GFP_ZERO);
}
static inline void *kvrealloc(const void *p, size_t size, gfp_t flags)
{
	return kvrealloc_noprof(p, size, flags);
}
