// Inside the slab allocator: the cache, its per-CPU and per-node state, the slab descriptor
// overlaid on the page descriptor of the slab's head page, and what the allocator's files
// (slub, slab_common) and tests share.
#pragma once
#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/math.h>
#include <orvex/mm.h>
#include <orvex/mutex.h>
#include <orvex/workqueue.h>
#include <orvex/percpu.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>

// Flag sets.
constexpr slab_flags_t SLAB_DEBUG_FLAGS =
	SLAB_CONSISTENCY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_TRACE;
constexpr slab_flags_t DEBUG_METADATA_FLAGS = SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER;
constexpr slab_flags_t SLAB_NO_CMPXCHG = SLAB_CONSISTENCY_CHECKS | SLAB_STORE_USER | SLAB_TRACE;
constexpr slab_flags_t SLAB_NEVER_MERGE = SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER |
					  SLAB_TRACE | SLAB_TYPESAFE_BY_RCU | SLAB_NOLEAKTRACE |
					  SLAB_NO_MERGE;
constexpr slab_flags_t SLAB_MERGE_SAME =
	SLAB_RECLAIM_ACCOUNT | SLAB_CACHE_DMA | SLAB_CACHE_DMA32 | SLAB_ACCOUNT;
// What a caller may ask for at creation.
constexpr slab_flags_t SLAB_FLAGS_PERMITTED = 0xffff;
static_assert(SLAB_DEBUG_FLAGS == 0x487 && DEBUG_METADATA_FLAGS == 0x86 &&
	      SLAB_NO_CMPXCHG == 0x481 && SLAB_NEVER_MERGE == 0x1e86 && SLAB_MERGE_SAME == 0xa060);

// Request flags that a slab page request must not carry: DMA32, highmem and every bit above
// the last flag.
constexpr gfp_t GFP_SLAB_BUG_MASK = 0xfe000006u;
// The reclaim and placement bits a slab page request keeps.
constexpr gfp_t GFP_SLAB_PASS_MASK = 0x3bece0u;

// A slab holds at most this many objects (15-bit objects).
constexpr unsigned int MAX_OBJS_PER_PAGE = 32767;

// Debug byte patterns.
constexpr u8 POISON_INUSE = 0x5a;      // new slabs before objects are set up; padding
constexpr u8 POISON_FREE = 0x6b;       // the bytes of a free object
constexpr u8 POISON_END = 0xa5;	       // the last byte of a poisoned free object
constexpr u8 SLUB_RED_INACTIVE = 0xbb; // red zones of a free object
constexpr u8 SLUB_RED_ACTIVE = 0xcc;   // red zones of an allocated object

// The slab page type (type byte 0xf5 of page_type).
constexpr unsigned int PGTY_SLAB_BYTE = 0xf5;
constexpr unsigned int SLAB_PAGE_TYPE = PGTY_SLAB_BYTE << 24;

// Partial-list placement.
enum stat_item {
	DEACTIVATE_TO_HEAD = 15,
	DEACTIVATE_TO_TAIL = 16,
};

enum slab_state {
	DOWN = 0,    // nothing works
	PARTIAL = 1, // the node cache exists
	UP = 2,	     // the kmalloc caches exist
	FULL = 3,    // the sysfs directories exist
};

// Slab order in the upper 16 bits, objects per slab in the lower 16.
struct kmem_cache_order_objects {
	unsigned int x;
};

static constexpr unsigned int oo_order(struct kmem_cache_order_objects x) { return x.x >> 16; }
static constexpr unsigned int oo_objects(struct kmem_cache_order_objects x)
{
	return x.x & 0xffff;
}
static constexpr struct kmem_cache_order_objects oo_make(unsigned int order, unsigned int size)
{
	return { (order << 16) + (unsigned int)((PAGE_SIZE << order) / size) };
}

// The per-CPU pair that the fast paths replace with one 16-byte compare-and-exchange.
struct __aligned(16) freelist_tid {
	void *freelist;
	unsigned long tid;
};

// A local lock on this build is interrupts off on the processor: it holds no data.
struct local_lock {};

struct kmem_cache_cpu {
	union {
		struct {
			void **freelist;   // next free object of the CPU slab
			unsigned long tid; // changes with every change of the pair
		};
		struct freelist_tid freelist_tid;
	};
	struct slab *slab;	// the CPU slab (frozen)
	struct slab *partial;	// this CPU's partial slabs, linked through next
	[[no_unique_address]] struct local_lock lock;
} __aligned(16);
static_assert(sizeof(struct kmem_cache_cpu) == 32);

struct kmem_cache_node {
	spinlock_t list_lock;
	unsigned long nr_partial __guarded_by(list_lock);
	struct list_head partial __guarded_by(list_lock);
	atomic_long_t nr_slabs;
	atomic_long_t total_objects;
	struct list_head full __guarded_by(list_lock);
};
static_assert(sizeof(struct kmem_cache_node) == 64);

// The partial-list length read without the lock: a hint, possibly stale at once.
static inline unsigned long node_nr_partial_hint(const struct kmem_cache_node *n) __no_lock_analysis
{
	return READ_ONCE(n->nr_partial);
}

// The cache's sysfs object; its type comes with sysfs.
struct slab_kobj {
	void *words[8];
};

struct kmem_cache {
	struct kmem_cache_cpu *cpu_slab; // per-CPU
	slab_flags_t flags;
	unsigned long min_partial;
	unsigned int size;	  // slot stride with all metadata
	unsigned int object_size; // what the user asked for
	struct reciprocal_value reciprocal_size;
	unsigned int offset;	  // free pointer's place in a free object
	unsigned int cpu_partial; // objects the CPU partial slabs may hold (nominal)
	unsigned int cpu_partial_slabs;
	struct kmem_cache_order_objects oo;
	struct kmem_cache_order_objects min;
	gfp_t allocflags;
	int refcount;		  // names of the cache; -1: a boot cache, not mergeable
	void (*ctor)(void *);
	unsigned int inuse;	  // end of the object bytes in use
	unsigned int align;
	unsigned int red_left_pad;
	const char *name;
	struct list_head list;	  // in slab_caches
	struct slab_kobj kobj;
	unsigned int useroffset;
	unsigned int usersize;
	struct kmem_cache_node *node[MAX_NUMNODES];
};
// The "kmem_cache" cache holds the structure up to its node array plus one node pointer.
static_assert(__builtin_offsetof(struct kmem_cache, node) + sizeof(void *) == 200);

// The slab descriptor: the head page's descriptor read through another view.
// A slab's counters word: objects in use, objects in the slab, frozen on a CPU. One layout
// for the word in a slab and for a copy being composed (struct slab_counters).
#define SLAB_COUNTERS_WORD                                                                   \
	union {                                                                              \
		unsigned long counters;                                                      \
		struct {                                                                     \
			unsigned inuse : 16;                                                 \
			unsigned objects : 15;                                               \
			unsigned frozen : 1;                                                 \
		};                                                                           \
	}

struct slab {
	unsigned long __page_flags;
	struct kmem_cache *slab_cache;
	union {
		struct {
			union {
				struct list_head slab_list;
				struct {
					struct slab *next; // next slab on a CPU partial list
					int slabs;	   // length of that list, in its first slab
				};
			};
			union {
				struct {
					void *freelist;
					SLAB_COUNTERS_WORD;
				};
				struct freelist_tid freelist_counters;
			};
		};
		struct {
			void *next;
			void (*func)(void *head);
		} callback_head;
	};
	unsigned int __page_type;
	atomic_t __page_refcount;
	unsigned long obj_exts;
};
static_assert(sizeof(struct slab) == sizeof(struct page));
static_assert(__builtin_offsetof(struct slab, __page_flags) == __builtin_offsetof(struct page, flags));
static_assert(__builtin_offsetof(struct slab, slab_cache) == __builtin_offsetof(struct page, lru));
static_assert(__builtin_offsetof(struct slab, __page_type) == __builtin_offsetof(struct page, page_type));
static_assert(__builtin_offsetof(struct slab, __page_refcount) ==
	      __builtin_offsetof(struct page, _refcount));
static_assert(__builtin_offsetof(struct slab, obj_exts) == __builtin_offsetof(struct page, memcg_data));
static_assert(__builtin_offsetof(struct slab, freelist) % 16 == 0);

// Debug record of an object's allocating or freeing caller.
struct track {
	unsigned long addr;
	u32 handle;
	int cpu;
	int pid;
	unsigned long when;
};
static_assert(sizeof(struct track) == 32);

enum track_item { TRACK_ALLOC = 0, TRACK_FREE = 1 };

// What is known of a slab address (kmem_dump_obj).
struct kmem_obj_info {
	void *kp_ptr;
	struct slab *kp_slab;
	void *kp_objp;
	unsigned long kp_data_offset;
	struct kmem_cache *kp_slab_cache;
	void *kp_ret;
	void *kp_stack[16];
	void *kp_free_stack[16];
};

// Partial-search context.
struct partial_context {
	gfp_t flags;
	unsigned int orig_size;
	void *object;
};

// Bulk-free list of objects of one slab.
struct detached_freelist {
	struct slab *slab;
	void *tail;
	void *freelist;
	int cnt;
	struct kmem_cache *s;
};

// A processor's share of a cache-wide flush.
struct slub_flush_work {
	struct work_struct work;
	struct kmem_cache *s;
	bool skip; // nothing to flush on that processor
};

struct kmalloc_info_struct {
	const char *name[NR_KMALLOC_TYPES];
	unsigned int size;
};

__BEGIN_DECLS

extern enum slab_state slab_state;
extern struct mutex slab_mutex;
extern struct list_head slab_caches;
extern struct kmem_cache *kmem_cache;
extern struct kmem_cache *kmem_cache_node;
extern nodemask_t slab_nodes;
extern unsigned int slub_min_order;
extern unsigned int slub_max_order;
extern unsigned int slub_min_objects;
extern bool slab_nomerge;
// A counter: debug flags take effect while it is positive.
extern int slub_debug_enabled;
extern const struct kmalloc_info_struct kmalloc_info[22];
extern const u8 kmalloc_size_index[24];
DECLARE_PER_CPU(struct slub_flush_work, slub_flush);

// Layout and slabs.
bool calculate_sizes(struct kmem_cache_args *args, struct kmem_cache *s);
int calculate_order(unsigned int size);
int do_kmem_cache_create(struct kmem_cache *s, const char *name, unsigned int size,
			 struct kmem_cache_args *args, slab_flags_t flags);
int init_kmem_cache_nodes(struct kmem_cache *s);
void __kmem_cache_release(struct kmem_cache *s);
struct slab *new_slab(struct kmem_cache *s, gfp_t flags, int node);
struct slab *allocate_slab(struct kmem_cache *s, gfp_t flags, int node);
void discard_slab(struct kmem_cache *s, struct slab *slab);
void free_slab(struct kmem_cache *s, struct slab *slab);
void __free_slab(struct kmem_cache *s, struct slab *slab);
void rcu_free_slab(void *head);
int alloc_slab_obj_exts(struct slab *slab, struct kmem_cache *s, gfp_t gfp, bool new_slab);
slab_flags_t kmem_cache_flags(slab_flags_t flags, const char *name);
unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size);

// Allocation and free.
void *___slab_alloc(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr,
		    struct kmem_cache_cpu *c, unsigned int orig_size);
struct slab *get_partial(struct kmem_cache *s, int node, struct partial_context *pc);
void deactivate_slab(struct kmem_cache *s, struct slab *slab, void *freelist);
void __slab_free(struct kmem_cache *s, struct slab *slab, void *head, void *tail, int cnt,
		 unsigned long addr);
void put_cpu_partial(struct kmem_cache *s, struct slab *slab, int drain);
void __put_partials(struct kmem_cache *s, struct slab *partial_slab);
void __add_partial(struct kmem_cache_node *n, struct slab *slab, int tail)
	__requires_lock(n->list_lock);
void remove_partial(struct kmem_cache_node *n, struct slab *slab) __requires_lock(n->list_lock);
void slab_out_of_memory(struct kmem_cache *s, gfp_t gfpflags, int nid);
unsigned long count_partial_free_approx(struct kmem_cache_node *n) __requires_lock(n->list_lock);
gfp_t kmalloc_fix_flags(gfp_t flags);

// Debug caches: options, patterns, checks and reports.
extern slab_flags_t slub_debug;
extern char *slub_debug_string;
extern int disable_higher_order_debug;
int setup_slub_debug(char *str);
const char *parse_slub_debug_flags(const char *str, slab_flags_t *flags, const char **slabs,
				   bool init);
void init_object(struct kmem_cache *s, void *object, u8 val);
void init_tracking(struct kmem_cache *s, void *object);
u32 set_track_prepare(gfp_t gfp_flags);
void set_track_update(struct kmem_cache *s, void *object, enum track_item alloc,
		      unsigned long addr, u32 handle);
void set_track(struct kmem_cache *s, void *object, enum track_item alloc, unsigned long addr,
	       gfp_t flags);
// 1 when intact; 0 after reporting and repairing.
int check_object(struct kmem_cache *s, struct slab *slab, void *object, u8 val);
int check_bytes_and_report(struct kmem_cache *s, struct slab *slab, u8 *object, const char *what,
			   u8 *start, unsigned int value, unsigned int bytes, bool print_object);
int check_slab(struct kmem_cache *s, struct slab *slab);
int on_freelist(struct kmem_cache *s, struct slab *slab, void *search);
long validate_slab_cache(struct kmem_cache *s);
int slab_pad_check(struct kmem_cache *s, struct slab *slab);
bool alloc_debug_processing(struct kmem_cache *s, struct slab *slab, void *object,
			    int orig_size);
bool free_debug_processing(struct kmem_cache *s, struct slab *slab, void *head, void *tail,
			   int *bulk_cnt, unsigned long addr, u32 handle);
void free_to_partial_list(struct kmem_cache *s, struct slab *slab, void *head, void *tail,
			  int bulk_cnt, unsigned long addr);
void *alloc_single_from_partial(struct kmem_cache *s, struct kmem_cache_node *n,
				struct slab *slab, unsigned int orig_size)
	__requires_lock(n->list_lock);
void *alloc_single_from_new_slab(struct kmem_cache *s, struct slab *slab, unsigned int orig_size);
void free_slab_debug_checks(struct kmem_cache *s, struct slab *slab);
// True when a next pointer of a chain being counted is invalid: the chain is cut before the
// object holding it, which is reported.
bool freelist_corrupted(struct kmem_cache *s, struct slab *slab, void **freelist, void *nextfree);
struct kmem_cache *cache_from_obj(struct kmem_cache *s, void *x);
void skip_orig_size_check(struct kmem_cache *s, const void *object);
void slab_bug(struct kmem_cache *s, const char *fmt, ...) __printf(2, 3);
void __slab_bug(struct kmem_cache *s, const char *fmt, va_list args) __printf(2, 0);
void slab_err(struct kmem_cache *s, struct slab *slab, const char *fmt, ...) __printf(3, 4);
void object_err(struct kmem_cache *s, struct slab *slab, void *object, const char *reason);
void slab_fix(struct kmem_cache *s, const char *fmt, ...) __printf(2, 3);
void print_trailer(struct kmem_cache *s, struct slab *slab, void *p);
void print_tracking(struct kmem_cache *s, void *object);
void __kmem_obj_info(struct kmem_obj_info *kpp, void *object, struct slab *slab);

// Caches.
struct kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags,
				  const char *name, void (*ctor)(void *));
int slab_unmergeable(struct kmem_cache *s);
struct kmem_cache *__kmem_cache_alias(const char *name, unsigned int size, unsigned int align,
				      slab_flags_t flags, void (*ctor)(void *));
int __kmem_cache_shrink(struct kmem_cache *s);
int __kmem_cache_do_shrink(struct kmem_cache *s);
int __kmem_cache_shutdown(struct kmem_cache *s);
bool __kmem_cache_empty(struct kmem_cache *s);
void slab_kmem_cache_release(struct kmem_cache *s);
void create_boot_cache(struct kmem_cache *s, const char *name, unsigned int size,
		       slab_flags_t flags, unsigned int useroffset, unsigned int usersize);
void create_kmalloc_caches(void);
void setup_kmalloc_cache_index_table(void);
void new_kmalloc_cache(int idx, enum kmalloc_cache_type type);

// Boot parameters ("slab_min_order=", "slab_max_order=", "slab_min_objects=").
int setup_slub_min_order(char *str);
int setup_slub_max_order(char *str);
int setup_slub_min_objects(char *str);
int setup_slab_merge(char *str);
int setup_slab_nomerge(char *str);

// Flushing.
void flush_all_cpus_locked(struct kmem_cache *s);
int slub_cpu_dead(unsigned int cpu);
int __kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t size, void **p);

__END_DECLS

// ---------------------------------------------------------------------------------------
// Small helpers

static __always_inline bool slub_debug_on(void) { return __atomic_load_n(&slub_debug_enabled, __ATOMIC_RELAXED) > 0; }

// Whether the cache has any of the debug flags in flags, counting them only while
// debugging is on.
static __always_inline bool kmem_cache_debug_flags(const struct kmem_cache *s, slab_flags_t flags)
{
	return slub_debug_on() && (s->flags & flags);
}
static __always_inline bool kmem_cache_debug(const struct kmem_cache *s)
{
	return kmem_cache_debug_flags(s, SLAB_DEBUG_FLAGS);
}

static __always_inline struct folio *slab_folio(const struct slab *slab)
{
	return (struct folio *)slab;
}
static __always_inline struct page *slab_page(const struct slab *slab)
{
	return (struct page *)slab;
}
static __always_inline struct slab *folio_slab(const struct folio *folio)
{
	return (struct slab *)folio;
}
static __always_inline bool folio_test_slab(const struct folio *folio)
{
	return (READ_ONCE(folio->page.page_type) >> 24) == PGTY_SLAB_BYTE;
}
static __always_inline void *slab_address(const struct slab *slab)
{
	return page_address(slab_page(slab));
}
static __always_inline unsigned int slab_order(const struct slab *slab)
{
	return folio_order(slab_folio(slab));
}
static __always_inline size_t slab_size(const struct slab *slab)
{
	return PAGE_SIZE << slab_order(slab);
}
static __always_inline int slab_nid(const struct slab *) { return 0; }

// The slab of an address, or NULL when its page is not a slab page.
static __always_inline struct slab *virt_to_slab(const void *addr)
{
	struct folio *folio = virt_to_folio(addr);
	if (!folio_test_slab(folio))
		return nullptr;
	return folio_slab(folio);
}

static __always_inline struct kmem_cache_node *get_node(const struct kmem_cache *s, int node)
{
	return s->node[node < 0 ? 0 : node];
}

static __always_inline void *get_freepointer(const struct kmem_cache *s, void *object)
{
	return *(void **)((char *)object + s->offset);
}
static __always_inline void set_freepointer(const struct kmem_cache *s, void *object, void *fp)
{
	*(void **)((char *)object + s->offset) = fp;
}
static __always_inline bool freeptr_outside_object(const struct kmem_cache *s)
{
	return s->offset >= s->inuse;
}
// End of the object's own bytes and its free pointer: debug metadata follows.
static __always_inline unsigned int get_info_end(const struct kmem_cache *s)
{
	return freeptr_outside_object(s) ? s->inuse + (unsigned int)sizeof(void *) : s->inuse;
}
static __always_inline void *fixup_red_left(const struct kmem_cache *s, void *p)
{
	if (kmem_cache_debug_flags(s, SLAB_RED_ZONE))
		p = (char *)p + s->red_left_pad;
	return p;
}

static __always_inline bool kmem_cache_has_cpu_partial(const struct kmem_cache *s)
{
	return !kmem_cache_debug(s);
}

// The class cache of a size from 1 to KMALLOC_MAX_CACHE_SIZE.
static __always_inline struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags)
{
	unsigned int index = size <= 192 ? kmalloc_size_index[(size - 1) / 8]
					 : (unsigned int)fls_long(size - 1);
	return kmalloc_caches[kmalloc_type(flags)][index];
}

// Whether the cache records what kmalloc callers asked for, and where.
static __always_inline bool slub_debug_orig_size(const struct kmem_cache *s)
{
	return kmem_cache_debug_flags(s, SLAB_STORE_USER) && (s->flags & SLAB_KMALLOC);
}
static __always_inline unsigned int *orig_size_ptr(const struct kmem_cache *s, void *object)
{
	return (unsigned int *)((char *)object + get_info_end(s) + 2 * sizeof(struct track));
}

// The index of an object in its slab.
static __always_inline unsigned int obj_to_index(const struct kmem_cache *s,
						 const struct slab *slab, const void *obj)
{
	return reciprocal_divide((u32)((const char *)obj - (const char *)slab_address(slab)),
				 s->reciprocal_size);
}

static __always_inline void inc_slabs_node(struct kmem_cache *s, int node, int objects)
{
	struct kmem_cache_node *n = get_node(s, node);
	if (likely(n)) {
		atomic_long_inc(&n->nr_slabs);
		atomic_long_add(objects, &n->total_objects);
	}
}

static __always_inline void dec_slabs_node(struct kmem_cache *s, int node, int objects)
{
	struct kmem_cache_node *n = get_node(s, node);
	atomic_long_dec(&n->nr_slabs);
	atomic_long_sub(objects, &n->total_objects);
}

#define for_each_kmem_cache_node(s, node_, n)                                                 \
	for ((node_) = 0; (node_) < MAX_NUMNODES; (node_)++)                                   \
		if (((n) = get_node((s), (node_))) == nullptr) {                               \
		} else
