// VM statistics: zone and node counters kept as per-CPU deltas folded into atomic totals at
// a threshold, and per-CPU event counters summed on demand.
#pragma once
#include <orvex/mmzone.h>

enum vm_event_item {
	PGPGIN,
	PGPGOUT,
	PSWPIN,
	PSWPOUT,
	PGALLOC_DMA32,
	PGALLOC_NORMAL,
	PGALLOC_MOVABLE,
	PGALLOC_DEVICE,
	ALLOCSTALL_DMA32,
	ALLOCSTALL_NORMAL,
	ALLOCSTALL_MOVABLE,
	ALLOCSTALL_DEVICE,
	PGSCAN_SKIP_DMA32,
	PGSCAN_SKIP_NORMAL,
	PGSCAN_SKIP_MOVABLE,
	PGSCAN_SKIP_DEVICE,
	PGFREE,
	PGACTIVATE,
	PGDEACTIVATE,
	PGLAZYFREE,
	PGFAULT,
	PGMAJFAULT,
	PGLAZYFREED,
	PGREFILL,
	PGREUSE,
	PGSTEAL_KSWAPD,
	PGSTEAL_DIRECT,
	PGSTEAL_KHUGEPAGED,
	PGSCAN_KSWAPD,
	PGSCAN_DIRECT,
	PGSCAN_KHUGEPAGED,
	PGSCAN_DIRECT_THROTTLE,
	PGSCAN_ANON,
	PGSCAN_FILE,
	PGSTEAL_ANON,
	PGSTEAL_FILE,
	PGINODESTEAL,
	SLABS_SCANNED,
	KSWAPD_INODESTEAL,
	KSWAPD_LOW_WMARK_HIT_QUICKLY,
	KSWAPD_HIGH_WMARK_HIT_QUICKLY,
	PAGEOUTRUN,
	PGROTATED,
	DROP_PAGECACHE,
	DROP_SLAB,
	OOM_KILL,
	PGMIGRATE_SUCCESS,
	PGMIGRATE_FAIL,
	THP_MIGRATION_SUCCESS,
	THP_MIGRATION_FAIL,
	THP_MIGRATION_SPLIT,
	COMPACTMIGRATE_SCANNED,
	COMPACTFREE_SCANNED,
	COMPACTISOLATED,
	COMPACTSTALL,
	COMPACTFAIL,
	COMPACTSUCCESS,
	KCOMPACTD_WAKE,
	KCOMPACTD_MIGRATE_SCANNED,
	KCOMPACTD_FREE_SCANNED,
	HTLB_BUDDY_ALLOC_SUCCESS,
	HTLB_BUDDY_ALLOC_FAIL,
	UNEVICTABLE_PGCULLED,
	UNEVICTABLE_PGSCANNED,
	UNEVICTABLE_PGRESCUED,
	UNEVICTABLE_PGMLOCKED,
	UNEVICTABLE_PGMUNLOCKED,
	UNEVICTABLE_PGCLEARED,
	UNEVICTABLE_PGSTRANDED,
	THP_FAULT_ALLOC,
	THP_FAULT_FALLBACK,
	THP_FAULT_FALLBACK_CHARGE,
	THP_COLLAPSE_ALLOC,
	THP_COLLAPSE_ALLOC_FAILED,
	THP_FILE_ALLOC,
	THP_FILE_FALLBACK,
	THP_FILE_FALLBACK_CHARGE,
	THP_FILE_MAPPED,
	THP_SPLIT_PAGE,
	THP_SPLIT_PAGE_FAILED,
	THP_DEFERRED_SPLIT_PAGE,
	THP_UNDERUSED_SPLIT_PAGE,
	THP_SPLIT_PMD,
	THP_SCAN_EXCEED_NONE_PTE,
	THP_SCAN_EXCEED_SWAP_PTE,
	THP_SCAN_EXCEED_SHARE_PTE,
	THP_SPLIT_PUD,
	THP_ZERO_PAGE_ALLOC,
	THP_ZERO_PAGE_ALLOC_FAILED,
	THP_SWPOUT,
	THP_SWPOUT_FALLBACK,
	BALLOON_INFLATE,
	BALLOON_DEFLATE,
	BALLOON_MIGRATE,
	SWAP_RA,
	SWAP_RA_HIT,
	SWPIN_ZERO,
	SWPOUT_ZERO,
	KSM_SWPIN_COPY,
	COW_KSM,
	DIRECT_MAP_LEVEL2_SPLIT,
	DIRECT_MAP_LEVEL3_SPLIT,
	NR_VM_EVENT_ITEMS
};
static_assert(NR_VM_EVENT_ITEMS == 102 && PGALLOC_DMA32 == 4 && PGFREE == 16);

struct vm_event_state {
	unsigned long event[NR_VM_EVENT_ITEMS];
};

__BEGIN_DECLS
extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
extern atomic_long_t nr_memmap_pages;
extern atomic_long_t nr_memmap_boot_pages;
extern struct vm_event_state vm_event_states; // per-CPU
extern int sysctl_stat_interval;
extern struct workqueue_struct *mm_percpu_wq;
extern struct delayed_work vmstat_work; // per-CPU
extern struct delayed_work shepherd;
struct work_struct;
void vmstat_update(struct work_struct *w);
void vmstat_shepherd(struct work_struct *w);

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
void __inc_node_page_state(struct page *page, enum node_stat_item item);
void __dec_node_page_state(struct page *page, enum node_stat_item item);
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);
void inc_node_page_state(struct page *page, enum node_stat_item item);
void dec_node_page_state(struct page *page, enum node_stat_item item);
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void memmap_pages_add(long delta);
void memmap_boot_pages_add(long delta);

void all_vm_events(unsigned long *ret);
void sum_vm_events(unsigned long *ret);
void vm_events_fold_cpu(int cpu);

int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);
void refresh_zone_stat_thresholds(void);
void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate)(struct zone *));

int refresh_cpu_vm_stats(bool do_pagesets);
void fold_diff(int *zone_diff, int *node_diff);
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(struct zone *zone, struct per_cpu_zonestat *pzstats);
bool need_update(int cpu);
void quiet_vmstat(void);
void init_mm_internals(void);
int vmstat_cpu_online(unsigned int cpu);
int vmstat_cpu_down_prep(unsigned int cpu);
int vmstat_cpu_dead(unsigned int cpu);

unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item);
unsigned long node_page_state(struct pglist_data *pgdat, enum node_stat_item item);
unsigned long node_page_state_pages(struct pglist_data *pgdat, enum node_stat_item item);
__END_DECLS

// ---------------------------------------------------------------------------------------
// Events: plain per-CPU counters of the running processor.

static __always_inline unsigned long *__vm_event_slot(enum vm_event_item item)
{
	return &this_cpu_ptr(&vm_event_states)->event[item];
}
static __always_inline void __count_vm_event(enum vm_event_item item) { (*__vm_event_slot(item))++; }
static __always_inline void count_vm_event(enum vm_event_item item) { (*__vm_event_slot(item))++; }
static __always_inline void __count_vm_events(enum vm_event_item item, long delta)
{
	*__vm_event_slot(item) += (unsigned long)delta;
}
static __always_inline void count_vm_events(enum vm_event_item item, long delta)
{
	*__vm_event_slot(item) += (unsigned long)delta;
}
// A per-zone event: the base item plus the zone index.
static __always_inline void __count_zid_vm_events(enum vm_event_item base, int zid, long delta)
{
	__count_vm_events((enum vm_event_item)(base + zid), delta);
}

// ---------------------------------------------------------------------------------------
// Counter reads: ordinary reads clamp negative shared values to 0.

static inline unsigned long global_zone_page_state(enum zone_stat_item item)
{
	long x = __atomic_load_n(&vm_zone_stat[item].counter, __ATOMIC_RELAXED);
	return x < 0 ? 0 : (unsigned long)x;
}
static inline unsigned long global_node_page_state_pages(enum node_stat_item item)
{
	long x = __atomic_load_n(&vm_node_stat[item].counter, __ATOMIC_RELAXED);
	return x < 0 ? 0 : (unsigned long)x;
}
static inline unsigned long global_node_page_state(enum node_stat_item item)
{
	return global_node_page_state_pages(item);
}
static inline unsigned long zone_page_state(const struct zone *zone, enum zone_stat_item item)
{
	long x = __atomic_load_n(&zone->vm_stat[item].counter, __ATOMIC_RELAXED);
	return x < 0 ? 0 : (unsigned long)x;
}
// The shared value as it is, possibly negative.
static inline long zone_page_state_raw(const struct zone *zone, enum zone_stat_item item)
{
	return __atomic_load_n(&zone->vm_stat[item].counter, __ATOMIC_RELAXED);
}

static inline unsigned long global_memmap_pages(void)
{
	return (unsigned long)__atomic_load_n(&nr_memmap_pages.counter, __ATOMIC_RELAXED);
}

