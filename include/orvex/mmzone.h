// The memory node and its zones, the per-order free areas, the per-CPU page lists, the
// zonelists, and the memory sections that the page-frame validity test reads.
//
// The system has exactly one memory node (node 0) with four zones: DMA32, Normal, Movable
// and Device, in that index order.
#pragma once
#include <orvex/atomic.h>
#include <orvex/config.h>
#include <orvex/list.h>
#include <orvex/mm_types.h>
#include <orvex/pageblock-flags.h>
#include <orvex/panic.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>
#include <orvex/percpu.h>
#include <orvex/mutex.h>
#include <orvex/wait.h>

// ---------------------------------------------------------------------------------------
// Geometry

constexpr unsigned int MAX_PAGE_ORDER = 10;
constexpr unsigned int NR_PAGE_ORDERS = MAX_PAGE_ORDER + 1;
constexpr unsigned long MAX_ORDER_NR_PAGES = 1UL << MAX_PAGE_ORDER;
constexpr unsigned int PAGE_ALLOC_COSTLY_ORDER = 3;
constexpr int MAX_NUMNODES = 1;

enum migratetype {
	MIGRATE_UNMOVABLE = 0,
	MIGRATE_MOVABLE = 1,
	MIGRATE_RECLAIMABLE = 2,
	MIGRATE_PCPTYPES = 3, // types kept on the per-CPU lists
	MIGRATE_HIGHATOMIC = MIGRATE_PCPTYPES,
	MIGRATE_ISOLATE = 4,
	MIGRATE_TYPES = 5,
};

static constexpr bool is_migrate_movable(int mt) { return mt == MIGRATE_MOVABLE; }
// Types whose buddies may merge with each other at page-block order.
static constexpr bool migratetype_is_mergeable(int mt) { return mt < MIGRATE_PCPTYPES; }
static constexpr bool is_migrate_isolate(int mt) { return mt == MIGRATE_ISOLATE; }
static constexpr bool is_migrate_highatomic(int mt) { return mt == MIGRATE_HIGHATOMIC; }

enum zone_type {
	ZONE_DMA32 = 0,
	ZONE_NORMAL = 1,
	ZONE_MOVABLE = 2,
	ZONE_DEVICE = 3,
	__MAX_NR_ZONES = 4,
};
constexpr int MAX_NR_ZONES = __MAX_NR_ZONES;

enum zone_watermarks {
	WMARK_MIN = 0,
	WMARK_LOW = 1,
	WMARK_HIGH = 2,
	WMARK_PROMO = 3,
	NR_WMARK = 4,
};

enum zone_flags {
	ZONE_BOOSTED_WATERMARK = 0,
	ZONE_RECLAIM_ACTIVE = 1,
	ZONE_BELOW_HIGH = 2,
};

// ---------------------------------------------------------------------------------------
// Statistics items

enum zone_stat_item {
	NR_FREE_PAGES,
	NR_ZONE_LRU_BASE,
	NR_ZONE_INACTIVE_ANON = NR_ZONE_LRU_BASE,
	NR_ZONE_ACTIVE_ANON,
	NR_ZONE_INACTIVE_FILE,
	NR_ZONE_ACTIVE_FILE,
	NR_ZONE_UNEVICTABLE,
	NR_ZONE_WRITE_PENDING,
	NR_MLOCK,
	NR_BOUNCE,
	NR_FREE_CMA_PAGES,
	NR_UNACCEPTED,
	NR_VM_ZONE_STAT_ITEMS
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 11);

enum node_stat_item {
	NR_LRU_BASE,
	NR_INACTIVE_ANON = NR_LRU_BASE,
	NR_ACTIVE_ANON,
	NR_INACTIVE_FILE,
	NR_ACTIVE_FILE,
	NR_UNEVICTABLE,
	NR_SLAB_RECLAIMABLE_B,
	NR_SLAB_UNRECLAIMABLE_B,
	NR_ISOLATED_ANON,
	NR_ISOLATED_FILE,
	WORKINGSET_NODES,
	WORKINGSET_REFAULT_BASE,
	WORKINGSET_REFAULT_ANON = WORKINGSET_REFAULT_BASE,
	WORKINGSET_REFAULT_FILE,
	WORKINGSET_ACTIVATE_BASE,
	WORKINGSET_ACTIVATE_ANON = WORKINGSET_ACTIVATE_BASE,
	WORKINGSET_ACTIVATE_FILE,
	WORKINGSET_RESTORE_BASE,
	WORKINGSET_RESTORE_ANON = WORKINGSET_RESTORE_BASE,
	WORKINGSET_RESTORE_FILE,
	WORKINGSET_NODERECLAIM,
	NR_ANON_MAPPED,
	NR_FILE_MAPPED,
	NR_FILE_PAGES,
	NR_FILE_DIRTY,
	NR_WRITEBACK,
	NR_WRITEBACK_TEMP,
	NR_SHMEM,
	NR_SHMEM_THPS,
	NR_SHMEM_PMDMAPPED,
	NR_FILE_THPS,
	NR_FILE_PMDMAPPED,
	NR_ANON_THPS,
	NR_VMSCAN_WRITE,
	NR_VMSCAN_IMMEDIATE,
	NR_DIRTIED,
	NR_WRITTEN,
	NR_THROTTLED_WRITTEN,
	NR_KERNEL_MISC_RECLAIMABLE,
	NR_FOLL_PIN_ACQUIRED,
	NR_FOLL_PIN_RELEASED,
	NR_KERNEL_STACK_KB,
	NR_PAGETABLE,
	NR_SECONDARY_PAGETABLE,
	NR_IOMMU_PAGES,
	NR_SWAPCACHE,
	PGDEMOTE_KSWAPD,
	PGDEMOTE_DIRECT,
	PGDEMOTE_KHUGEPAGED,
	NR_VM_NODE_STAT_ITEMS
};
static_assert(NR_VM_NODE_STAT_ITEMS == 45 && PGDEMOTE_KHUGEPAGED == 44 && NR_SHMEM_THPS == 24 &&
	      NR_ANON_THPS == 28);

enum vm_stat_item {
	NR_DIRTY_THRESHOLD,
	NR_DIRTY_BG_THRESHOLD,
	NR_MEMMAP_PAGES,
	NR_MEMMAP_BOOT_PAGES,
	NR_VM_STAT_ITEMS,
};

// Node items updated in bytes but stored in pages.
static constexpr bool vmstat_item_in_bytes(int idx)
{
	return idx == NR_SLAB_RECLAIMABLE_B || idx == NR_SLAB_UNRECLAIMABLE_B;
}

// ---------------------------------------------------------------------------------------
// Per-CPU page lists and statistics deltas

constexpr int NR_LOWORDER_PCP_LISTS = MIGRATE_PCPTYPES * (PAGE_ALLOC_COSTLY_ORDER + 1);
constexpr int NR_PCP_LISTS = NR_LOWORDER_PCP_LISTS + 2; // plus order 9, non-movable and movable
constexpr int NR_PCP_THP = 2;

constexpr u8 PCPFL_PREV_FREE_HIGH_ORDER = 0x1;
constexpr u8 PCPFL_FREE_HIGH_BATCH = 0x2;

struct per_cpu_pages {
	spinlock_t lock; // only ever try-locked by the allocation and free paths
	int count;	 // pages on all lists
	int high;
	int high_min;
	int high_max;
	int batch;
	u8 flags;
	u8 alloc_factor; // refill batch shift for order 0, 0 to 5
	short free_count; // pages freed since the last allocation
	struct list_head lists[NR_PCP_LISTS];
};

struct per_cpu_zonestat {
	s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
	s8 stat_threshold;
};

struct per_cpu_nodestat {
	s8 stat_threshold;
	s8 vm_node_stat_diff[NR_VM_NODE_STAT_ITEMS];
};

// ---------------------------------------------------------------------------------------
// Zones

struct free_area {
	struct list_head free_list[MIGRATE_TYPES];
	unsigned long nr_free;
};

struct pglist_data;

struct zone {
	unsigned long _watermark[NR_WMARK];
	unsigned long watermark_boost;
	unsigned long nr_reserved_highatomic;
	unsigned long nr_free_highatomic;
	long lowmem_reserve[MAX_NR_ZONES];
	struct pglist_data *zone_pgdat;
	struct per_cpu_pages *per_cpu_pageset;	   // a per-CPU pointer
	struct per_cpu_zonestat *per_cpu_zonestats; // a per-CPU pointer
	int pageset_high_min;
	int pageset_high_max;
	int pageset_batch;
	unsigned long zone_start_pfn;
	atomic_long_t managed_pages;
	unsigned long spanned_pages;
	unsigned long present_pages;
	unsigned long present_early_pages;
	const char *name;
	unsigned long nr_isolate_pageblock;
	// Written only at set-up and memory hot-plug, which serialise among themselves.
	spinlock_t span_seqlock;
	int initialized;
	struct free_area free_area[NR_PAGE_ORDERS] __guarded_by(lock);
	struct list_head unaccepted_pages;
	unsigned long flags; // enum zone_flags bits
	spinlock_t lock;
	unsigned long percpu_drift_mark;
	// Compaction state.
	unsigned long compact_cached_free_pfn;
	unsigned long compact_cached_migrate_pfn[2];
	unsigned long compact_init_migrate_pfn;
	unsigned long compact_init_free_pfn;
	unsigned int compact_considered;
	unsigned int compact_defer_shift;
	int compact_order_failed;
	bool compact_blockskip_flush;
	bool contiguous;
	atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

struct zoneref {
	struct zone *zone;
	int zone_idx;
};

constexpr int MAX_ZONES_PER_ZONELIST = MAX_NUMNODES * MAX_NR_ZONES;
constexpr int ZONELIST_FALLBACK = 0;
constexpr int MAX_ZONELISTS = 1;

// From the highest zone index to the lowest, populated zones only, ended by an empty entry.
struct zonelist {
	struct zoneref _zonerefs[MAX_ZONES_PER_ZONELIST + 1];
};

constexpr int NR_LRU_LISTS = 5;
enum lru_list {
	LRU_INACTIVE_ANON = 0,
	LRU_ACTIVE_ANON = 1,
	LRU_INACTIVE_FILE = 2,
	LRU_ACTIVE_FILE = 3,
	LRU_UNEVICTABLE = 4,
};

struct lruvec {
	struct list_head lists[NR_LRU_LISTS];
	spinlock_t lru_lock;
	unsigned long anon_cost;
	unsigned long file_cost;
	struct pglist_data *pgdat;
};

struct deferred_split {
	spinlock_t split_queue_lock;
	struct list_head split_queue;
	unsigned long split_queue_len;
};

typedef struct pglist_data {
	struct zone node_zones[MAX_NR_ZONES];
	struct zonelist node_zonelists[MAX_ZONELISTS];
	int nr_zones;
	unsigned long node_start_pfn;
	unsigned long node_present_pages;
	unsigned long node_spanned_pages;
	int node_id;
	spinlock_t node_size_lock;
	// Reclaim and compaction daemons.
	wait_queue_head_t kswapd_wait;
	wait_queue_head_t pfmemalloc_wait;
	wait_queue_head_t reclaim_wait[4]; // reclaim throttling, one per reason
	struct mutex kswapd_lock;
	int kswapd_order;
	enum zone_type kswapd_highest_zoneidx;
	int kswapd_failures;
	int kcompactd_max_order;
	enum zone_type kcompactd_highest_zoneidx;
	wait_queue_head_t kcompactd_wait;
	struct deferred_split deferred_split_queue;
	unsigned long totalreserve_pages;
	struct lruvec __lruvec;
	unsigned long flags;
	struct per_cpu_nodestat *per_cpu_nodestats; // a per-CPU pointer
	atomic_long_t vm_stat[NR_VM_NODE_STAT_ITEMS];
} pg_data_t;

typedef struct nodemask {
	unsigned long bits[1];
} nodemask_t;

__BEGIN_DECLS
extern struct pglist_data contig_page_data;
extern const char *const zone_names[MAX_NR_ZONES];
extern const char *const migratetype_names[MIGRATE_TYPES];
extern int page_group_by_mobility_disabled;
extern unsigned long totalreserve_pages;

struct pglist_data *first_online_pgdat(void);
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat);
struct zone *next_zone(struct zone *zone);
struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
				      nodemask_t *nodes);
void build_all_zonelists(pg_data_t *pgdat);
void lruvec_init(struct lruvec *lruvec);
__END_DECLS

#define NODE_DATA(nid) (&contig_page_data)

static inline unsigned long zone_managed_pages(const struct zone *zone)
{
	return (unsigned long)__atomic_load_n(&zone->managed_pages.counter, __ATOMIC_RELAXED);
}
static inline bool populated_zone(const struct zone *zone) { return zone->present_pages; }
static inline bool managed_zone(const struct zone *zone) { return zone_managed_pages(zone); }
static inline int zone_idx(const struct zone *zone)
{
	return (int)(zone - zone->zone_pgdat->node_zones);
}
static inline int zone_to_nid(const struct zone *) { return 0; }
static inline unsigned long zone_end_pfn(const struct zone *zone)
{
	return zone->zone_start_pfn + zone->spanned_pages;
}
static inline bool zone_spans_pfn(const struct zone *zone, unsigned long pfn)
{
	return zone->zone_start_pfn <= pfn && pfn < zone_end_pfn(zone);
}
static inline bool zone_is_initialized(const struct zone *zone) { return zone->initialized; }
static inline bool zone_is_empty(const struct zone *zone) { return zone->spanned_pages == 0; }
static inline unsigned long pgdat_end_pfn(const pg_data_t *pgdat)
{
	return pgdat->node_start_pfn + pgdat->node_spanned_pages;
}

static inline unsigned long wmark_pages(const struct zone *z, enum zone_watermarks i)
{
	return z->_watermark[i] + z->watermark_boost;
}
static inline unsigned long min_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_MIN); }
static inline unsigned long low_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_LOW); }
static inline unsigned long high_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_HIGH); }

static inline struct zone *zonelist_zone(struct zoneref *z) { return z->zone; }
static inline int zonelist_zone_idx(struct zoneref *z) { return z->zone_idx; }
static inline int zonelist_node_idx(struct zoneref *) { return 0; }

static inline struct zoneref *next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
						  nodemask_t *nodes)
{
	if (likely(z->zone_idx <= (int)highest_zoneidx))
		return z;
	return __next_zones_zonelist(z, highest_zoneidx, nodes);
}

static inline struct zoneref *first_zones_zonelist(struct zonelist *zonelist,
						   enum zone_type highest_zoneidx, nodemask_t *nodes)
{
	return next_zones_zonelist(zonelist->_zonerefs, highest_zoneidx, nodes);
}

// Every zoneref of the zonelist at or below highest_zoneidx, from z on.
#define for_next_zone_zonelist_nodemask(zone, z, highidx, nodemask)                        \
	for (zone = zonelist_zone(z); zone;                                               \
	     z = next_zones_zonelist(++z, highidx, nodemask), zone = zonelist_zone(z))

#define for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nodemask)                 \
	for (z = first_zones_zonelist(zlist, highidx, nodemask), zone = zonelist_zone(z); \
	     zone; z = next_zones_zonelist(++z, highidx, nodemask), zone = zonelist_zone(z))

#define for_each_zone_zonelist(zone, z, zlist, highidx)                                    \
	for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nullptr)

#define for_each_online_pgdat(pgdat)                                                       \
	for (pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))

// Every zone of the node, populated or not.
#define for_each_zone(zone)                                                                \
	for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone))

#define for_each_populated_zone(zone)                                                      \
	for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone))      \
		if (!populated_zone(zone))                                                 \
			; /* skip */                                                       \
		else

// ---------------------------------------------------------------------------------------
// Memory sections

constexpr int SECTION_SIZE_BITS = 27;
constexpr int PFN_SECTION_SHIFT = SECTION_SIZE_BITS - PAGE_SHIFT;
constexpr unsigned long PAGES_PER_SECTION = 1UL << PFN_SECTION_SHIFT;
constexpr unsigned long PAGE_SECTION_MASK = ~(PAGES_PER_SECTION - 1);
constexpr int SECTIONS_SHIFT = MAX_PHYSMEM_BITS - SECTION_SIZE_BITS;
constexpr unsigned long NR_MEM_SECTIONS = 1UL << SECTIONS_SHIFT;
constexpr int SUBSECTION_SHIFT = 21;
constexpr int PFN_SUBSECTION_SHIFT = SUBSECTION_SHIFT - PAGE_SHIFT;
constexpr unsigned long PAGES_PER_SUBSECTION = 1UL << PFN_SUBSECTION_SHIFT;
constexpr unsigned long PAGE_SUBSECTION_MASK = ~(PAGES_PER_SUBSECTION - 1);
constexpr unsigned long SUBSECTIONS_PER_SECTION = 1UL << (SECTION_SIZE_BITS - SUBSECTION_SHIFT);
static_assert(PAGES_PER_SECTION == 32768 && SUBSECTIONS_PER_SECTION == 64 &&
	      NR_MEM_SECTIONS == 524288);
constexpr unsigned long PHYSMEM_END_PFN = 1UL << (MAX_PHYSMEM_BITS - PAGE_SHIFT);

constexpr unsigned long SECTION_MARKED_PRESENT = 1UL << 0;
constexpr unsigned long SECTION_HAS_MEM_MAP = 1UL << 1;
constexpr unsigned long SECTION_IS_ONLINE = 1UL << 2;
constexpr unsigned long SECTION_IS_EARLY = 1UL << 3;
constexpr unsigned long SECTION_TAINT_ZONE_DEVICE = 1UL << 4;
constexpr unsigned long SECTION_MAP_LAST_BIT = 1UL << 5;
constexpr unsigned long SECTION_MAP_MASK = ~(SECTION_MAP_LAST_BIT - 1);
constexpr int SECTION_NID_SHIFT = 5;

struct rcu_head;

struct mem_section_usage {
	struct {
		void *next;
		void (*func)(struct rcu_head *head);
	} rcu;
	unsigned long subsection_map[SUBSECTIONS_PER_SECTION / BITS_PER_LONG];
	// The page-block flags of the section's 64 page blocks, 4 bits each.
	unsigned long pageblock_flags[PAGES_PER_SECTION / pageblock_nr_pages * NR_PAGEBLOCK_BITS /
				      BITS_PER_LONG];
};

struct mem_section {
	unsigned long section_mem_map;
	struct mem_section_usage *usage;
};
static_assert(sizeof(struct mem_section) == 16);

constexpr unsigned long SECTIONS_PER_ROOT = PAGE_SIZE / sizeof(struct mem_section);
constexpr unsigned long NR_SECTION_ROOTS = NR_MEM_SECTIONS / SECTIONS_PER_ROOT;
constexpr unsigned long SECTION_ROOT_MASK = SECTIONS_PER_ROOT - 1;
static_assert(SECTIONS_PER_ROOT == 256 && NR_SECTION_ROOTS == 2048);

__BEGIN_DECLS
extern struct mem_section **mem_section;
extern unsigned long __highest_present_section_nr;
__END_DECLS

static inline unsigned long pfn_to_section_nr(unsigned long pfn) { return pfn >> PFN_SECTION_SHIFT; }
static inline unsigned long section_nr_to_pfn(unsigned long sec) { return sec << PFN_SECTION_SHIFT; }
static inline unsigned long SECTION_ALIGN_UP(unsigned long pfn)
{
	return (pfn + PAGES_PER_SECTION - 1) & PAGE_SECTION_MASK;
}
static inline unsigned long SECTION_ALIGN_DOWN(unsigned long pfn) { return pfn & PAGE_SECTION_MASK; }

static inline struct mem_section *__nr_to_section(unsigned long nr)
{
	if (nr >= NR_MEM_SECTIONS || !mem_section)
		return nullptr;
	struct mem_section *root = mem_section[nr / SECTIONS_PER_ROOT];
	if (!root)
		return nullptr;
	return &root[nr & SECTION_ROOT_MASK];
}

static inline struct mem_section *__pfn_to_section(unsigned long pfn)
{
	return __nr_to_section(pfn_to_section_nr(pfn));
}

static inline bool present_section(const struct mem_section *s)
{
	return s && (s->section_mem_map & SECTION_MARKED_PRESENT);
}
static inline bool valid_section(const struct mem_section *s)
{
	return s && (s->section_mem_map & SECTION_HAS_MEM_MAP);
}
static inline bool early_section(const struct mem_section *s)
{
	return s && (s->section_mem_map & SECTION_IS_EARLY);
}
static inline bool online_section(const struct mem_section *s)
{
	return s && (s->section_mem_map & SECTION_IS_ONLINE);
}
static inline bool present_section_nr(unsigned long nr) { return present_section(__nr_to_section(nr)); }
static inline bool valid_section_nr(unsigned long nr) { return valid_section(__nr_to_section(nr)); }
static inline struct mem_section_usage *section_usage(const struct mem_section *s)
{
	return s->usage;
}

static inline int subsection_map_index(unsigned long pfn)
{
	return (int)((pfn & ~PAGE_SECTION_MASK) / PAGES_PER_SUBSECTION);
}

static inline bool pfn_section_valid(const struct mem_section *ms, unsigned long pfn)
{
	int idx = subsection_map_index(pfn);
	struct mem_section_usage *usage = READ_ONCE(ms->usage);
	return usage && ((usage->subsection_map[idx / BITS_PER_LONG] >> (idx % BITS_PER_LONG)) & 1);
}

// A page frame with a page descriptor.
static inline bool pfn_valid(unsigned long pfn)
{
	if (pfn >= PHYSMEM_END_PFN)
		return false;
	const struct mem_section *ms = __pfn_to_section(pfn);
	if (!valid_section(ms))
		return false;
	return early_section(ms) || pfn_section_valid(ms, pfn);
}

// A valid page frame whose section is online.
static inline bool pfn_to_online_page_ok(unsigned long pfn)
{
	return pfn_valid(pfn) && online_section(__pfn_to_section(pfn));
}
