// Inside the per-CPU allocator: chunks, their allocation maps with per-page hint blocks, the
// slot lists and the allocator's geometry. Shared by the allocator and its tests.
#pragma once
#include <orvex/bitops.h>
#include <orvex/list.h>
#include <orvex/percpu.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>

// Hints of one metadata block (one page of a unit, 1024 map bits) or, with nr_bits the
// chunk's total, of a whole chunk. All counts are in map bits.
struct pcpu_block_md {
	int scan_hint;	       // a free area before the contig hint (a place to skip); 0: none
	int scan_hint_start;
	int contig_hint;       // the largest known free area
	int contig_hint_start;
	int left_free;	       // free bits at the start of the block
	int right_free;	       // free bits at its end
	int first_free;	       // first free bit
	int nr_bits;	       // size of the block
};

struct obj_cgroup;
struct pcpuobj_ext {
	struct obj_cgroup *cgroup;
};

// A chunk: one unit per possible processor, all laid out alike, so that one map describes
// them all.
struct pcpu_chunk {
	int nr_alloc;		// live allocations
	size_t max_alloc_size;	// largest ever made
	struct list_head list;	// link in its slot list
	int free_bytes;		// free bytes in one unit
	struct pcpu_block_md chunk_md;
	unsigned long *bound_map; // start of every allocation and the bit after its end

	void *base_addr __aligned(64); // per-CPU pointers of the chunk are relative to this
	unsigned long *alloc_map;      // set: allocated
	struct pcpu_block_md *md_blocks; // one per page
	void *data;		       // the virtual areas of a chunk made at run time
	bool immutable;		       // pages may not be populated or depopulated
	bool isolated;		       // off the allocation lists while its pages are reclaimed
	int start_offset;	       // hidden bytes at the start and the end of the region
	int end_offset;
	struct pcpuobj_ext *obj_exts;  // control-group charge per map bit
	int nr_pages;		       // pages per unit
	int nr_populated;
	int nr_empty_pop_pages;	       // populated pages that hold no allocation at all
	unsigned long populated[];     // one bit per page: populated in every unit
};

// Allocator statistics kept under pcpu_lock.
struct percpu_stats {
	u64 nr_alloc;
	u64 nr_dealloc;
	u64 nr_cur_alloc;
	u64 nr_max_alloc;
	u32 nr_chunks;
	u32 nr_max_chunks;
	size_t min_alloc_size;
	size_t max_alloc_size;
};

struct work_struct;

__BEGIN_DECLS

extern spinlock_t pcpu_lock;

extern int pcpu_unit_pages;
extern int pcpu_unit_size;
extern int pcpu_nr_units;
extern size_t pcpu_atom_size;
extern int pcpu_nr_groups;
extern const unsigned long *pcpu_group_offsets;
extern const size_t *pcpu_group_sizes;
extern const int *pcpu_unit_map;
extern unsigned int pcpu_low_unit_cpu;
extern unsigned int pcpu_high_unit_cpu;
extern size_t pcpu_chunk_struct_size;

extern struct list_head *pcpu_chunk_lists;
extern int pcpu_nr_slots;
extern int pcpu_free_slot;
extern int pcpu_sidelined_slot;
extern int pcpu_to_depopulate_slot;
extern int pcpu_nr_empty_pop_pages;
extern int pcpu_nr_populated;

extern struct pcpu_chunk *pcpu_first_chunk;
extern struct pcpu_chunk *pcpu_reserved_chunk;

extern struct percpu_stats pcpu_stats;
extern struct pcpu_alloc_info pcpu_stats_ai;

// The allocation map; all of these run under pcpu_lock.
int pcpu_chunk_slot(const struct pcpu_chunk *chunk);
void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot);
void __pcpu_chunk_move(struct pcpu_chunk *chunk, int slot, bool move_front);
void pcpu_init_md_blocks(struct pcpu_chunk *chunk);
void pcpu_block_update(struct pcpu_block_md *block, int start, int end);
void pcpu_block_refresh_hint(struct pcpu_chunk *chunk, int index);
void pcpu_chunk_refresh_hint(struct pcpu_chunk *chunk, bool full_scan);
void pcpu_block_update_hint_alloc(struct pcpu_chunk *chunk, int bit_off, int bits);
void pcpu_block_update_hint_free(struct pcpu_chunk *chunk, int bit_off, int bits);
int pcpu_find_block_fit(struct pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only);
int pcpu_alloc_area(struct pcpu_chunk *chunk, int alloc_bits, size_t align, int start);
int pcpu_free_area(struct pcpu_chunk *chunk, int off);
void pcpu_chunk_populated(struct pcpu_chunk *chunk, int page_start, int page_end);
void pcpu_chunk_depopulated(struct pcpu_chunk *chunk, int page_start, int page_end);
struct pcpu_chunk *pcpu_alloc_chunk(gfp_t gfp);
void pcpu_free_chunk(struct pcpu_chunk *chunk);
void *pcpu_mem_zalloc(size_t size, gfp_t gfp);
void pcpu_stats_chunk_alloc(void);

// The page back end of chunks made at run time.
int pcpu_populate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp);
void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end);
void pcpu_post_unmap_tlb_flush(struct pcpu_chunk *chunk, int page_start, int page_end);
struct pcpu_chunk *pcpu_create_chunk(gfp_t gfp);
void pcpu_destroy_chunk(struct pcpu_chunk *chunk);
struct pcpu_chunk *pcpu_get_page_chunk(void *addr);

// The balance work: the surplus of free chunks, reclaim of mostly empty ones and the
// reserve of populated pages for atomic requests. Requests for it are recorded in
// pcpu_balance_pending (set while asynchronous work is enabled); pcpu_balance_workfn
// runs it.
extern bool pcpu_async_enabled;
extern bool pcpu_balance_pending;
extern bool pcpu_atomic_alloc_failed;
void pcpu_balance_workfn(struct work_struct *work);
int percpu_enable_async(void);

// Layout of the first chunk: the unit sizes for the static section's size, the units per
// allocation for the groups' processor counts (0 when no choice is acceptable), and the
// whole description.
struct pcpu_unit_sizes {
	size_t size_sum;   // static, reserved and dynamic regions
	size_t dyn_size;   // the dynamic region, grown to whole pages
	size_t alloc_size; // one allocation of units
	int max_upa;	   // most units one allocation can hold
};
void pcpu_calc_unit_sizes(size_t static_size, size_t reserved_size, size_t dyn_size,
			  size_t atom_size, struct pcpu_unit_sizes *out);
int pcpu_choose_upa(size_t alloc_size, int max_upa, const int *group_cnt, int nr_groups,
		    unsigned int nr_possible);
struct pcpu_alloc_info *pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size,
					      size_t atom_size,
					      pcpu_fc_cpu_distance_fn_t *cpu_distance_fn);
void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai);
int percpu_alloc_setup(char *str);

__END_DECLS

static inline int pcpu_chunk_map_bits(const struct pcpu_chunk *chunk)
{
	return chunk->nr_pages * PCPU_BITMAP_BLOCK_BITS;
}

// Size of a chunk descriptor whose units have nr_pages pages.
static inline size_t pcpu_chunk_size_for(int nr_pages)
{
	return sizeof(struct pcpu_chunk) + BITS_TO_LONGS(nr_pages) * sizeof(unsigned long);
}
