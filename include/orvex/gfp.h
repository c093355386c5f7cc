// Allocation request flags and the page allocator's entry points.
#pragma once
#include <orvex/types.h>

// Request flags (gfp_t): bit 0 to 24.
constexpr gfp_t __GFP_DMA = 0x01u;	 // zone selector (there is no DMA zone: Normal)
constexpr gfp_t __GFP_HIGHMEM = 0x02u;	 // zone selector
constexpr gfp_t __GFP_DMA32 = 0x04u;	 // zone selector: DMA32
constexpr gfp_t __GFP_MOVABLE = 0x08u;	 // zone selector and migrate type bit
constexpr gfp_t __GFP_RECLAIMABLE = 0x10u; // migrate type bit
constexpr gfp_t __GFP_HIGH = 0x20u;	 // may dip into the min reserve
constexpr gfp_t __GFP_IO = 0x40u;	 // may start I/O
constexpr gfp_t __GFP_FS = 0x80u;	 // may call into file systems
constexpr gfp_t __GFP_ZERO = 0x100u;	 // return zeroed memory
constexpr gfp_t __GFP_DIRECT_RECLAIM = 0x400u; // caller may sleep and reclaim
constexpr gfp_t __GFP_KSWAPD_RECLAIM = 0x800u; // wake the reclaim daemon
constexpr gfp_t __GFP_WRITE = 0x1000u;	 // spread dirty pages over zones
constexpr gfp_t __GFP_NOWARN = 0x2000u;	 // no failure report
constexpr gfp_t __GFP_RETRY_MAYFAIL = 0x4000u; // retry hard, may fail
constexpr gfp_t __GFP_NOFAIL = 0x8000u;	 // must not fail
constexpr gfp_t __GFP_NORETRY = 0x10000u;	 // give up early
constexpr gfp_t __GFP_MEMALLOC = 0x20000u;	 // may use all reserves
constexpr gfp_t __GFP_COMP = 0x40000u;	 // build a compound page
constexpr gfp_t __GFP_NOMEMALLOC = 0x80000u;	 // never use the emergency reserves
constexpr gfp_t __GFP_HARDWALL = 0x100000u;	 // confine to the cpuset
constexpr gfp_t __GFP_THISNODE = 0x200000u;	 // only the preferred node
constexpr gfp_t __GFP_ACCOUNT = 0x400000u;	 // charge to the memory control group
constexpr gfp_t __GFP_ZEROTAGS = 0x800000u;	 // memory-tag zeroing
constexpr gfp_t __GFP_NO_OBJ_EXT = 0x1000000u; // slab only: no object extension
constexpr int ___GFP_LAST_BIT = 25;
constexpr gfp_t __GFP_BITS_MASK = (1u << ___GFP_LAST_BIT) - 1;

constexpr gfp_t GFP_DMA = __GFP_DMA;
constexpr gfp_t GFP_DMA32 = __GFP_DMA32;
constexpr gfp_t __GFP_RECLAIM = __GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM;

// Ordinary allocation: may sleep, do I/O and filesystem calls, and reclaim memory.
constexpr gfp_t GFP_KERNEL = __GFP_RECLAIM | __GFP_IO | __GFP_FS;
constexpr gfp_t GFP_KERNEL_ACCOUNT = GFP_KERNEL | __GFP_ACCOUNT;
// Never sleeps; may use the emergency reserves.
constexpr gfp_t GFP_ATOMIC = __GFP_HIGH | __GFP_KSWAPD_RECLAIM;
// Never sleeps and takes no reserves; may only wake background reclaim.
constexpr gfp_t GFP_NOWAIT = __GFP_KSWAPD_RECLAIM;
constexpr gfp_t GFP_NOIO = __GFP_RECLAIM;
constexpr gfp_t GFP_NOFS = __GFP_RECLAIM | __GFP_IO;
constexpr gfp_t GFP_USER = __GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HARDWALL;
constexpr gfp_t GFP_HIGHUSER = GFP_USER | __GFP_HIGHMEM;
constexpr gfp_t GFP_HIGHUSER_MOVABLE = GFP_HIGHUSER | __GFP_MOVABLE;

constexpr gfp_t GFP_ZONEMASK = __GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE;
constexpr gfp_t GFP_MOVABLE_MASK = __GFP_RECLAIMABLE | __GFP_MOVABLE;
constexpr int GFP_MOVABLE_SHIFT = 3;

// What start-up allows until the first kernel thread widens gfp_allowed_mask to every
// flag: nothing that sleeps or recurses into I/O or file systems.
constexpr gfp_t GFP_BOOT_MASK = __GFP_BITS_MASK & ~(__GFP_IO | __GFP_FS | __GFP_DIRECT_RECLAIM);

// The zone of a request: the four zone bits index a table of 2-bit zone numbers.
constexpr unsigned int GFP_ZONE_TABLE = 0x250015;

static constexpr int gfp_zone(gfp_t flags)
{
	return (int)((GFP_ZONE_TABLE >> ((flags & GFP_ZONEMASK) * 2)) & 3);
}

static constexpr bool gfpflags_allow_blocking(gfp_t flags)
{
	return flags & __GFP_DIRECT_RECLAIM;
}

struct page;
struct folio;
typedef struct nodemask nodemask_t;
struct list_head;
struct zone;

__BEGIN_DECLS
extern gfp_t gfp_allowed_mask;

struct page *__alloc_pages_noprof(gfp_t gfp, unsigned int order, int preferred_nid,
				  nodemask_t *nodemask);
struct folio *__folio_alloc_noprof(gfp_t gfp, unsigned int order, int preferred_nid,
				   nodemask_t *nodemask);
unsigned long get_free_pages_noprof(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page_noprof(gfp_t gfp_mask);
void *alloc_pages_exact_noprof(size_t size, gfp_t gfp_mask);
void *alloc_pages_exact_nid_noprof(int nid, size_t size, gfp_t gfp_mask);
void free_pages_exact(void *virt, size_t size);
unsigned long alloc_pages_bulk_noprof(gfp_t gfp, int preferred_nid, nodemask_t *nodemask,
				      int nr_pages, struct list_head *page_list,
				      struct page **page_array);
void __free_pages(struct page *page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);
void warn_alloc(gfp_t gfp_mask, nodemask_t *nodemask, const char *fmt, ...) __printf(3, 4);
void drain_all_pages(struct zone *zone);
void drain_local_pages(struct zone *zone);
__END_DECLS

// The one node: requests name node 0 or any node (-1).
static inline struct page *alloc_pages(gfp_t gfp, unsigned int order)
{
	return __alloc_pages_noprof(gfp, order, 0, nullptr);
}
static inline struct page *alloc_page(gfp_t gfp) { return alloc_pages(gfp, 0); }
static inline struct page *alloc_pages_node(int, gfp_t gfp, unsigned int order)
{
	return __alloc_pages_noprof(gfp, order, 0, nullptr);
}
static inline unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	return get_free_pages_noprof(gfp, order);
}
static inline unsigned long __get_free_page(gfp_t gfp) { return get_free_pages_noprof(gfp, 0); }
static inline unsigned long get_zeroed_page(gfp_t gfp) { return get_zeroed_page_noprof(gfp); }
static inline void *alloc_pages_exact(size_t size, gfp_t gfp)
{
	return alloc_pages_exact_noprof(size, gfp);
}
static inline void __free_page(struct page *page) { __free_pages(page, 0); }
static inline void free_page(unsigned long addr) { free_pages(addr, 0); }
static inline unsigned long alloc_pages_bulk_array(gfp_t gfp, unsigned long nr_pages,
						   struct page **page_array)
{
	return alloc_pages_bulk_noprof(gfp, 0, nullptr, (int)nr_pages, nullptr, page_array);
}
static inline unsigned long alloc_pages_bulk_list(gfp_t gfp, unsigned long nr_pages,
						  struct list_head *list)
{
	return alloc_pages_bulk_noprof(gfp, 0, nullptr, (int)nr_pages, list, nullptr);
}
