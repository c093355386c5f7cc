// What the page allocator's files share among themselves: the internal allocation and
// free-path flags, the allocation context, and the routines one file calls in another.
#pragma once
#include <orvex/memcontrol.h>
#include <orvex/mm.h>
#include <orvex/sched.h>
#include <orvex/vmstat.h>

// Allocation flags (internal to the allocator).
constexpr unsigned int ALLOCF_WMARK_MIN = WMARK_MIN;
constexpr unsigned int ALLOCF_WMARK_LOW = WMARK_LOW;
constexpr unsigned int ALLOCF_WMARK_HIGH = WMARK_HIGH;
constexpr unsigned int ALLOCF_WMARK_MASK = 0x3;
constexpr unsigned int ALLOCF_NO_WATERMARKS = 0x4;
constexpr unsigned int ALLOCF_OOM = 0x8;
constexpr unsigned int ALLOCF_NON_BLOCK = 0x10;
constexpr unsigned int ALLOCF_MIN_RESERVE = 0x20;
constexpr unsigned int ALLOCF_CPUSET = 0x40;
constexpr unsigned int ALLOCF_NOFRAGMENT = 0x100;
constexpr unsigned int ALLOCF_HIGHATOMIC = 0x200;
constexpr unsigned int ALLOCF_KSWAPD = 0x800;
static_assert(ALLOCF_KSWAPD == __GFP_KSWAPD_RECLAIM);
constexpr unsigned int ALLOCF_RESERVES =
	ALLOCF_NON_BLOCK | ALLOCF_MIN_RESERVE | ALLOCF_HIGHATOMIC | ALLOCF_OOM;
static_assert(ALLOCF_RESERVES == 0x238);

// Free-path flags.
typedef unsigned int fpi_t;
constexpr fpi_t FPIF_NONE = 0;
constexpr fpi_t FPIF_SKIP_REPORT_NOTIFY = 0x1;
constexpr fpi_t FPIF_TO_TAIL = 0x2;

// Task flags the allocator reads.
constexpr unsigned int PF_DUMPCORE = 0x00000200;
constexpr unsigned int PF_MEMALLOC = 0x00000800;
constexpr unsigned int PF_MEMALLOC_NOFS = 0x00040000;
constexpr unsigned int PF_MEMALLOC_PIN = 0x10000000;

// One allocation request, passed through the fast and the slow path.
struct alloc_context {
	struct zonelist *zonelist;
	nodemask_t *nodemask;
	struct zoneref *preferred_zoneref;
	int migratetype;
	enum zone_type highest_zoneidx;
	bool spread_dirty_pages;
};

// The per-CPU page-list scale limit: batch << 5 is the largest refill or drain.
constexpr int CONFIG_PCP_BATCH_SCALE_MAX = 5;

// Compaction results and priorities (the compaction code is not built: its entry reports
// that it skipped).
enum compact_priority {
	COMPACT_PRIO_SYNC_FULL = 0,
	COMPACT_PRIO_SYNC_LIGHT = 1,
	COMPACT_PRIO_ASYNC = 2,
};
constexpr int MIN_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_FULL;
constexpr int MIN_COMPACT_COSTLY_PRIORITY = COMPACT_PRIO_SYNC_LIGHT;
constexpr int DEF_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_LIGHT;
constexpr int INIT_COMPACT_PRIORITY = COMPACT_PRIO_ASYNC;

enum compact_result {
	COMPACT_NOT_SUITABLE_ZONE = 0,
	COMPACT_SKIPPED = 1,
	COMPACT_DEFERRED = 2,
	COMPACT_NO_SUITABLE_PAGE = 3,
	COMPACT_CONTINUE = 4,
	COMPACT_COMPLETE = 5,
	COMPACT_PARTIAL_SKIPPED = 6,
	COMPACT_CONTENDED = 7,
	COMPACT_SUCCESS = 8,
};

struct mutex;
struct task_struct;
struct oom_control;

__BEGIN_DECLS
// Tunables (watermarks and per-CPU lists).
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int watermark_scale_factor;
extern int watermark_boost_factor;
extern int percpu_pagelist_high_fraction;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES];
extern struct mutex pcp_batch_high_lock;
extern struct per_cpu_pages boot_pageset;      // per-CPU
extern struct per_cpu_zonestat boot_zonestats; // per-CPU
extern struct per_cpu_nodestat boot_nodestats;
extern bool mirrored_kernelcore;
extern int movable_zone;

// Page descriptors and blocks (page_alloc.cpp).
void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags,
		   unsigned int alloc_flags);
void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp_flags);
bool check_new_page(struct page *page);
void prep_compound_page(struct page *page, unsigned int order);
void bad_page(struct page *page, const char *reason);
void set_pageblock_migratetype(struct page *page, int migratetype);
void change_pageblock_range(struct page *pageblock_page, int start_order, int migratetype);
struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn,
				     struct zone *zone);
void __build_all_zonelists(void *data);
// Unaccepted memory: parking a top-order block that the host has not handed over (true when
// parked), whether blocks wait rather than being accepted at once, and the platform's two
// operations on physical ranges.
bool __free_unaccepted(struct page *page);
extern bool lazy_accept;
bool range_contains_unaccepted_memory(phys_addr_t start, unsigned long size);
void accept_memory(phys_addr_t start, unsigned long size);
void build_all_zonelists_init(void);
// The committed-memory counter's batch, sized from the memory per processor.
extern int vm_committed_as_batch;
void mm_compute_batch(int overcommit_policy);
void build_zonelists(pg_data_t *pgdat);

// Freeing (page_alloc.cpp).
void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
		     int migratetype, fpi_t fpi_flags);
void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order,
		   fpi_t fpi_flags);
void split_large_buddy(struct zone *zone, struct page *page, unsigned long pfn,
		       unsigned int order, fpi_t fpi);
void __free_pages_ok(struct page *page, unsigned int order, fpi_t fpi_flags);
bool free_pages_prepare(struct page *page, unsigned int order);
int free_tail_page_prepare(struct page *head_page, struct page *page);
void free_unref_page_commit(struct zone *zone, struct per_cpu_pages *pcp, struct page *page,
			    int migratetype, unsigned int order);
void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp, int pindex);

// Allocation (page_alloc.cpp).
struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
				    const struct alloc_context *ac);
struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac);
struct page *rmqueue(struct zone *zone, unsigned int order, unsigned int alloc_flags,
		     int migratetype);
struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype);
int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype,
			   bool only_stealable, bool *can_steal);
struct page *try_to_steal_block(struct zone *zone, struct page *page, int current_order,
				int order, int start_type, int block_type,
				unsigned int alloc_flags);
bool prep_move_freepages_block(struct zone *zone, struct page *page, unsigned long *start_pfn,
			       int *num_free, int *num_movable);
int __move_freepages_block(struct zone *zone, unsigned long start_pfn, int old_mt, int new_mt);
int move_freepages_block(struct zone *zone, struct page *page, int old_mt, int new_mt);
bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
			 int highest_zoneidx, unsigned int alloc_flags, long free_pages);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
		       int highest_zoneidx, unsigned int alloc_flags);
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark,
			    int highest_zoneidx);
bool unreserve_highatomic_pageblock(const struct alloc_context *ac, bool force);
bool should_reclaim_retry(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac,
			  int alloc_flags, bool did_some_progress, int *no_progress_loops);
struct page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned int order,
					  unsigned int alloc_flags,
					  const struct alloc_context *ac,
					  enum compact_priority prio,
					  enum compact_result *compact_result);
void wake_all_kswapds(unsigned int order, gfp_t gfp_mask, const struct alloc_context *ac);
void make_alloc_exact(unsigned long addr, unsigned int order, size_t size);
void *__page_frag_alloc_align(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask,
			      unsigned int align_mask);
void page_frag_free(void *addr);
void page_frag_cache_drain(struct page_frag_cache *nc);
void __page_frag_cache_drain(struct page *page, unsigned int count);

// Per-CPU lists (page_alloc.cpp).
struct page *__rmqueue_pcplist(struct zone *zone, unsigned int order, int migratetype,
			       unsigned int alloc_flags, struct per_cpu_pages *pcp,
			       struct list_head *list);
int rmqueue_bulk(struct zone *zone, unsigned int order, unsigned long count,
		 struct list_head *list, int migratetype, unsigned int alloc_flags);
int decay_pcp_high(struct zone *zone, struct per_cpu_pages *pcp);
void drain_pages_zone(unsigned int cpu, struct zone *zone);
void __drain_all_pages(struct zone *zone, bool force_all_cpus);
int zone_batchsize(struct zone *zone);
int zone_highsize(struct zone *zone, int batch, int cpu_online, int high_fraction);
void zone_set_pageset_high_and_batch(struct zone *zone, int cpu_online);
void __zone_set_pageset_high_and_batch(struct zone *zone, unsigned long high_min,
				       unsigned long high_max, unsigned long batch);
void per_cpu_pages_init(struct per_cpu_pages *pcp, struct per_cpu_zonestat *pzstats);
void zone_pcp_init(struct zone *zone);
void setup_zone_pageset(struct zone *zone);
void setup_pcp_cacheinfo(unsigned int cpu);
void zone_pcp_disable(struct zone *zone);
void zone_pcp_enable(struct zone *zone);
void zone_pcp_reset(struct zone *zone);
int page_alloc_cpu_online(unsigned int cpu);
int page_alloc_cpu_dead(unsigned int cpu);

// Watermarks (page_alloc.cpp).
void setup_per_zone_lowmem_reserve(void);
void calculate_totalreserve_pages(void);

// Watermark arithmetic of one node (page_alloc.cpp), also used on node descriptions that
// tests prepare.
void setup_pgdat_wmarks(pg_data_t *pgdat, int min_kbytes);
void setup_pgdat_lowmem_reserve(pg_data_t *pgdat);
unsigned long pgdat_free_zone_pages(pg_data_t *pgdat, int offset);
int compute_min_free_kbytes(unsigned long lowmem_pages);

// Memory-map initialisation (mm_init.cpp).
void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone, int nid);
void init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn,
			       unsigned long size);
void pgdat_init_internals(struct pglist_data *pgdat);

// Memory sections (sparse.cpp, sparse_vmemmap.cpp).
void subsection_map_init(unsigned long pfn, unsigned long nr_pages);
void *sparse_buffer_alloc(unsigned long size);
void sparse_buffer_fini(void);
int sparse_add_section(int nid, unsigned long start_pfn, unsigned long nr_pages,
		       struct vmem_altmap *altmap, struct dev_pagemap *pgmap);
void sparse_remove_section(unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap);
void section_deactivate(unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap);
int vmemmap_populate_compound_pages(unsigned long start_pfn, unsigned long start, unsigned long end,
				    int node, struct dev_pagemap *pgmap);
struct page *__populate_section_memmap(unsigned long pfn, unsigned long nr_pages, int nid,
				       struct vmem_altmap *altmap, struct dev_pagemap *pgmap);

// Neighbours not built yet (stubs): reclaim, compaction, the out-of-memory killer,
// memory control groups and cpusets.
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
				nodemask_t *nodemask);
void wakeup_kswapd(struct zone *zone, gfp_t gfp_flags, int order,
		   enum zone_type highest_zoneidx);
unsigned long zone_reclaimable_pages(struct zone *zone);
enum compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order,
					 unsigned int alloc_flags, const struct alloc_context *ac,
					 enum compact_priority prio, struct page **capture);
bool compaction_zonelist_suitable(struct alloc_context *ac, int order, int alloc_flags);
// What the out-of-memory killer is told of a failing request.
struct oom_control {
	struct zonelist *zonelist;
	nodemask_t *nodemask;
	struct mem_cgroup *memcg; // the group over its limit; none for a system-wide shortage
	gfp_t gfp_mask;
	int order;
};
// True when it acted (a victim was chosen or is already exiting).
bool out_of_memory(struct oom_control *oc);
extern struct mutex oom_lock;
bool memcg_kmem_online(void);
int __memcg_kmem_charge_page(struct page *page, gfp_t gfp, int order);
void __memcg_kmem_uncharge_page(struct page *page, int order);
bool cpuset_node_allowed(int node, gfp_t gfp);
bool cpusets_enabled(void);
bool node_dirty_ok(struct pglist_data *pgdat);
void cpuset_print_current_mems_allowed(void);
void __show_mem(unsigned int filter, nodemask_t *nodemask, int max_zone_idx);
void lru_add_drain_cpu(int cpu);
struct folio;
// Working-set detection: an inactive folio's promotion, a refault through a shadow entry.
void workingset_activation(struct folio *folio);
void workingset_refault(struct folio *folio, void *shadow);
// Locked folios (mlock.cpp): the per-processor batch of lock and unlock requests, and the
// lock a folio gains or loses as a locked mapping maps or unmaps it.
void mlock_folio(struct folio *folio);
void mlock_new_folio(struct folio *folio);
void munlock_folio(struct folio *folio);
void mlock_drain_local(void);
void mlock_drain_remote(int cpu);
bool need_mlock_drain(int cpu);
struct vm_area_struct;
void folio_add_lru_vma(struct folio *folio, struct vm_area_struct *vma);
void mlock_vma_folio(struct folio *folio, struct vm_area_struct *vma);
struct vm_fault;
// The fault's own lock (the mapping's or the address space's) given up.
void release_fault_lock(struct vm_fault *vmf);
// On a first try that may be retried: the file pinned and the fault's lock given up, before
// a step that may sleep. The pinned file, or NULL when the lock is kept.
struct file *maybe_unlock_mmap_for_io(struct vm_fault *vmf, struct file *fpin);
void munlock_vma_folio(struct folio *folio, struct vm_area_struct *vma);
long schedule_timeout_uninterruptible(long timeout);
bool tsk_is_oom_victim(struct task_struct *tsk);
struct task_struct *get_current(void);
__END_DECLS

struct shrink_control;
struct shrinker;
// One shrinker call at a reclaim priority (12 down to 0): the objects freed.
unsigned long do_shrink_slab(struct shrink_control *sc, struct shrinker *shrinker, int priority);
