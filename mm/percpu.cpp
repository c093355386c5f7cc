// The per-CPU allocator.
//
// Memory is managed in chunks of one unit per possible processor; all units of a chunk are
// laid out alike, so one allocation map (one bit per 4 bytes, with a boundary map that marks
// where each allocation starts and ends) serves them all. Each page of a unit has a block of
// hints (largest free area, free bits at both ends, first free bit) and the chunk has one
// for the whole map, so that a search rarely has to scan bits. Chunks sit on slot lists
// ordered by their largest free area.
//
// The first chunk is built at boot from boot memory: each unit holds a copy of the static
// per-CPU section, then the reserved region (its own chunk, for module static data), then the
// dynamic region that serves alloc_percpu. Chunks beyond the first are backed by virtual
// areas whose pages are populated on demand (percpu_vm.cpp); the balance work keeps one
// spare free chunk, reclaims mostly empty ones and a small reserve of populated pages for
// atomic requests.
#define pr_fmt(fmt) "percpu: " fmt

#include "internal.h"
#include "percpu_internal.h"

#include <orvex/bitmap.h>
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/find.h>
#include <orvex/gfp.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/memblock.h>
#include <orvex/mutex.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>
#include <orvex/mm.h>
#include <orvex/sprintf.h>
#include <orvex/sched.h>
#include <asm/head64.h>
#include <asm/page.h>
#include <asm/stacktrace.h>
#include <asm/tlbflush.h>

// Makes the kernel tables reach a last-level table at addr (the architecture's, from boot
// memory).
extern "C" void pcpu_populate_pte(unsigned long addr);

template <typename T> static constexpr T pcpu_roundup(T x, T y) { return (x + y - 1) / y * y; }

extern "C" {

// Slots below this are not searched again after a failed fit: their chunks move to slot 0.
constexpr int PCPU_SLOT_FAIL_THRESHOLD = 3;
// The reserve of populated empty pages: below LOW an allocation asks for balancing; more
// than HIGH elsewhere lets a mostly empty chunk be reclaimed.
constexpr int PCPU_EMPTY_POP_PAGES_LOW = 2;
constexpr int PCPU_EMPTY_POP_PAGES_HIGH = 4;
// Length of the vmalloc range: embedded groups must lie closer together than three
// quarters of it, so that later chunks can repeat their layout there.
constexpr unsigned long PCPU_VMALLOC_TOTAL = 32UL << 40;
// Embedded units stay above the low 16 MiB of physical memory.
constexpr phys_addr_t PCPU_MIN_ADDR = 16UL << 20;

static DEFINE_MUTEX(pcpu_alloc_mutex);
// Failure reports left before they are switched off.
static int pcpu_warn_limit = 10;

static constexpr bool pcpu_is_pow2(size_t n) { return n && !(n & (n - 1)); }
static constexpr int pcpu_align(int x, int a) { return (x + a - 1) & ~(a - 1); }
static constexpr bool pcpu_offset_in_page(unsigned long x) { return x & ~PAGE_MASK; }

static int pcpu_fls(unsigned long x) { return (int)fls_long(x); }

// Per-CPU pointers and addresses: a pointer names the chunk address of unit 0 less the
// first chunk's base, so that adding a processor's offset gives its copy.
static void *pcpu_ptr_to_addr(void *ptr)
{
	return (void *)((unsigned long)ptr + (unsigned long)pcpu_base_addr -
			(unsigned long)__per_cpu_start);
}
static void *pcpu_addr_to_ptr(void *addr)
{
	return (void *)((unsigned long)addr - (unsigned long)pcpu_base_addr +
			(unsigned long)__per_cpu_start);
}

static unsigned long pcpu_unit_page_offset(unsigned int cpu, int page_idx)
{
	return pcpu_unit_offsets[cpu] + ((unsigned long)page_idx << PAGE_SHIFT);
}

static unsigned long pcpu_chunk_addr(const struct pcpu_chunk *chunk, unsigned int cpu, int page_idx)
{
	return (unsigned long)chunk->base_addr + pcpu_unit_page_offset(cpu, page_idx);
}

static unsigned long *pcpu_index_alloc_map(const struct pcpu_chunk *chunk, int index)
{
	return chunk->alloc_map + index * PCPU_BITMAP_BLOCK_BITS / BITS_PER_LONG;
}

static constexpr int pcpu_off_to_block_index(int off) { return off / PCPU_BITMAP_BLOCK_BITS; }
static constexpr int pcpu_off_to_block_off(int off) { return off & (PCPU_BITMAP_BLOCK_BITS - 1); }
static constexpr int pcpu_block_off_to_off(int index, int off)
{
	return index * PCPU_BITMAP_BLOCK_BITS + off;
}

static constexpr bool pcpu_region_overlap(int a, int b, int x, int y) { return a < y && x < b; }

static int __pcpu_size_to_slot(int size) { return max(pcpu_fls((unsigned long)size) - 3, 1); }

static int pcpu_size_to_slot(int size)
{
	if (size == pcpu_unit_size)
		return pcpu_free_slot;
	return __pcpu_size_to_slot(size);
}

static void pcpu_chunk_move(struct pcpu_chunk *chunk, int slot) { __pcpu_chunk_move(chunk, slot, true); }

// Populated empty pages: the chunk's count, and the global reserve unless the chunk is the
// reserved one or isolated.
static void pcpu_update_empty_pages(struct pcpu_chunk *chunk, int nr)
{
	chunk->nr_empty_pop_pages += nr;
	if (chunk != pcpu_reserved_chunk && !chunk->isolated)
		pcpu_nr_empty_pop_pages += nr;
}

static void pcpu_isolate_chunk(struct pcpu_chunk *chunk)
{
	if (!chunk->isolated) {
		chunk->isolated = true;
		pcpu_nr_empty_pop_pages -= chunk->nr_empty_pop_pages;
	}
	list_move(&chunk->list, &pcpu_chunk_lists[pcpu_to_depopulate_slot]);
}

static void pcpu_reintegrate_chunk(struct pcpu_chunk *chunk)
{
	if (chunk->isolated) {
		chunk->isolated = false;
		pcpu_nr_empty_pop_pages += chunk->nr_empty_pop_pages;
		pcpu_chunk_relocate(chunk, -1);
	}
}

static void pcpu_init_md_block(struct pcpu_block_md *block, int nr_bits)
{
	block->scan_hint = 0;
	block->scan_hint_start = 0;
	block->contig_hint = nr_bits;
	block->contig_hint_start = 0;
	block->left_free = nr_bits;
	block->right_free = nr_bits;
	block->first_free = 0;
	block->nr_bits = nr_bits;
}

// The next free region of the chunk at or after *bit_off, reading the blocks' hints: a
// region that crosses block boundaries is carried from one block's free end through entirely
// free blocks into the next block's free start. Past the last block *bit_off is the map size.
static void pcpu_next_md_free_region(const struct pcpu_chunk *chunk, int *bit_off, int *bits)
{
	int i = pcpu_off_to_block_index(*bit_off);
	int block_off = pcpu_off_to_block_off(*bit_off);
	const struct pcpu_block_md *block;

	*bits = 0;
	for (block = chunk->md_blocks + i; i < chunk->nr_pages; block++, i++) {
		if (*bits) {
			*bits += block->left_free;
			if (block->left_free == PCPU_BITMAP_BLOCK_BITS)
				continue;
			return;
		}
		*bits = block->contig_hint;
		if (*bits && block->contig_hint_start >= block_off &&
		    *bits + block->contig_hint_start < PCPU_BITMAP_BLOCK_BITS) {
			*bit_off = pcpu_block_off_to_off(i, block->contig_hint_start);
			return;
		}
		block_off = 0;
		*bits = block->right_free;
		*bit_off = (i + 1) * PCPU_BITMAP_BLOCK_BITS - block->right_free;
	}
}

// Where inside a block a search for alloc_bits should start: past the scan hint when that
// lies before the contig hint and is too small anyway, else at the first free bit.
static int pcpu_next_hint(const struct pcpu_block_md *block, int alloc_bits)
{
	if (block->scan_hint && block->contig_hint_start > block->scan_hint_start &&
	    alloc_bits > block->scan_hint)
		return block->scan_hint_start + block->scan_hint;
	return block->first_free;
}

// The next region at or after *bit_off that can hold alloc_bits at the alignment, read from
// the hints; nothing found: *bit_off is the map size.
static void pcpu_next_fit_region(const struct pcpu_chunk *chunk, int alloc_bits, int align,
			  int *bit_off, int *bits)
{
	int i = pcpu_off_to_block_index(*bit_off);
	int block_off = pcpu_off_to_block_off(*bit_off);
	const struct pcpu_block_md *block;

	*bits = 0;
	for (block = chunk->md_blocks + i; i < chunk->nr_pages; block++, i++) {
		if (*bits) {
			*bits += block->left_free;
			if (*bits >= alloc_bits)
				return;
			if (block->left_free == PCPU_BITMAP_BLOCK_BITS)
				continue;
		}

		*bits = pcpu_align(block->contig_hint_start, align) - block->contig_hint_start;
		if (block->contig_hint && block->contig_hint_start >= block_off &&
		    block->contig_hint >= *bits + alloc_bits) {
			int start = pcpu_next_hint(block, alloc_bits);

			*bits += alloc_bits + block->contig_hint_start - start;
			*bit_off = pcpu_block_off_to_off(i, start);
			return;
		}
		block_off = 0;

		*bit_off = pcpu_align(PCPU_BITMAP_BLOCK_BITS - block->right_free, align);
		*bits = PCPU_BITMAP_BLOCK_BITS - *bit_off;
		*bit_off = pcpu_block_off_to_off(i, *bit_off);
		if (*bits >= alloc_bits)
			return;
	}
	*bit_off = pcpu_chunk_map_bits(chunk);
}

#define pcpu_for_each_md_free_region(chunk, bit_off, bits)                                   \
	for (pcpu_next_md_free_region((chunk), &(bit_off), &(bits));                         \
	     (bit_off) < pcpu_chunk_map_bits((chunk));                                        \
	     (bit_off) += (bits) + 1, pcpu_next_md_free_region((chunk), &(bit_off), &(bits)))

#define pcpu_for_each_fit_region(chunk, alloc_bits, align, bit_off, bits)                    \
	for (pcpu_next_fit_region((chunk), (alloc_bits), (align), &(bit_off), &(bits));      \
	     (bit_off) < pcpu_chunk_map_bits((chunk));                                        \
	     (bit_off) += (bits),                                                             \
	     pcpu_next_fit_region((chunk), (alloc_bits), (align), &(bit_off), &(bits)))

// Runs of clear bits [rs, re) of a map of size bits, from start on.
#define pcpu_for_each_clear_range(rs, re, map, start, size)                                  \
	for ((rs) = (int)find_next_zero_bit((map), (size), (start)),                         \
	    (re) = (int)find_next_bit((map), (size), (rs) + 1);                                  \
	     (rs) < (int)(size);                                                              \
	     (rs) = (int)find_next_zero_bit((map), (size), (re) + 1),                         \
	    (re) = (int)find_next_bit((map), (size), (rs) + 1))

// Runs of set bits [rs, re) of a map of size bits, from start on.
#define pcpu_for_each_set_range(rs, re, map, start, size)                                    \
	for ((rs) = (int)find_next_bit((map), (size), (start)),                              \
	    (re) = (int)find_next_zero_bit((map), (size), (rs) + 1);                             \
	     (rs) < (int)(size);                                                              \
	     (rs) = (int)find_next_bit((map), (size), (re) + 1),                              \
	    (re) = (int)find_next_zero_bit((map), (size), (rs) + 1))

// A free area found while searching: record it in the hints of its block when it lies in
// one, extended back to just after the block's last allocated bit before it.
static void pcpu_block_update_scan(struct pcpu_chunk *chunk, int bit_off, int bits)
{
	int s_off = pcpu_off_to_block_off(bit_off);
	int e_off = s_off + bits;

	if (e_off > PCPU_BITMAP_BLOCK_BITS)
		return;
	int s_index = pcpu_off_to_block_index(bit_off);
	struct pcpu_block_md *block = chunk->md_blocks + s_index;

	int l_bit = (int)find_last_bit(pcpu_index_alloc_map(chunk, s_index), s_off);
	s_off = (s_off == l_bit) ? 0 : l_bit + 1;
	pcpu_block_update(block, s_off, e_off);
}

// Whether every page that [bit_off, bit_off + bits) touches is populated; if not, *next_off
// is where the first populated page after the first unpopulated one starts.
static bool pcpu_is_populated(const struct pcpu_chunk *chunk, int bit_off, int bits, int *next_off)
{
	unsigned int start = (unsigned int)PFN_DOWN((unsigned long)bit_off * PCPU_MIN_ALLOC_SIZE);
	unsigned int end =
		(unsigned int)PFN_UP((unsigned long)(bit_off + bits) * PCPU_MIN_ALLOC_SIZE);

	start = (unsigned int)find_next_zero_bit(chunk->populated, end, start);
	if (start >= end)
		return true;
	end = (unsigned int)find_next_bit(chunk->populated, end, start + 1);
	*next_off = (int)(end * PAGE_SIZE / PCPU_MIN_ALLOC_SIZE);
	return false;
}

// nr clear bits at an offset aligned by align_mask, from start, below size. A free area cut
// short by a set bit is remembered in *largest_off/*largest_bits when it is the largest so
// far, or as large and better aligned. Returns the offset, or a value past size on failure.
static unsigned long pcpu_find_zero_area(unsigned long *map, unsigned long size, unsigned long start,
				  unsigned long nr, unsigned long align_mask,
				  unsigned long *largest_off, unsigned long *largest_bits)
{
	for (;;) {
		unsigned long index = find_next_zero_bit(map, size, start);
		index = (index + align_mask) & ~align_mask;
		unsigned long area_off = index;
		unsigned long end = index + nr;
		if (end > size)
			return end;
		unsigned long i = find_next_bit(map, end, index);
		if (i >= end)
			return index;

		unsigned long area_bits = i - area_off;
		if (area_bits > *largest_bits ||
		    (area_bits == *largest_bits && *largest_off &&
		     (!area_off || __ffs(area_off) > __ffs(*largest_off)))) {
			*largest_off = area_off;
			*largest_bits = area_bits;
		}
		start = i + 1;
	}
}

static bool pcpu_addr_in_chunk(const struct pcpu_chunk *chunk, void *addr)
{
	if (!chunk)
		return false;
	unsigned long a = (unsigned long)addr;
	unsigned long start = (unsigned long)chunk->base_addr + chunk->start_offset;
	unsigned long end = (unsigned long)chunk->base_addr +
			    ((unsigned long)chunk->nr_pages << PAGE_SHIFT) - chunk->end_offset;
	return a >= start && a < end;
}

// The chunk an allocation's address belongs to. Chunks made at run time are found through
// the page descriptors of the executing processor's copy.
static struct pcpu_chunk *pcpu_chunk_addr_search(void *addr)
{
	if (pcpu_addr_in_chunk(pcpu_first_chunk, addr))
		return pcpu_first_chunk;
	if (pcpu_addr_in_chunk(pcpu_reserved_chunk, addr))
		return pcpu_reserved_chunk;
	return pcpu_get_page_chunk((char *)addr + pcpu_unit_offsets[smp_processor_id()]);
}

static bool pcpu_should_reclaim_chunk(const struct pcpu_chunk *chunk)
{
	if (chunk == pcpu_first_chunk || chunk == pcpu_reserved_chunk)
		return false;
	return (chunk->isolated && chunk->nr_empty_pop_pages) ||
	       (pcpu_nr_empty_pop_pages > PCPU_EMPTY_POP_PAGES_HIGH + chunk->nr_empty_pop_pages &&
		chunk->nr_empty_pop_pages >= chunk->nr_pages / 4);
}

// Callers may hold pcpu_lock, so the work is only marked here: the workqueue stand-in would
// run it at once, in the caller's locked context. It runs when pcpu_balance_workfn is
// called (the tests do) until worker threads exist.
static void pcpu_schedule_balance_work(void)
{
	if (pcpu_async_enabled)
		WRITE_ONCE(pcpu_balance_pending, true);
}

static void pcpu_stats_area_alloc(struct pcpu_chunk *chunk, size_t size)
{
	pcpu_stats.nr_alloc++;
	pcpu_stats.nr_cur_alloc++;
	pcpu_stats.nr_max_alloc = max(pcpu_stats.nr_max_alloc, pcpu_stats.nr_cur_alloc);
	pcpu_stats.min_alloc_size = min(pcpu_stats.min_alloc_size, size);
	pcpu_stats.max_alloc_size = max(pcpu_stats.max_alloc_size, size);
	chunk->nr_alloc++;
	chunk->max_alloc_size = max(chunk->max_alloc_size, size);
}

static void pcpu_stats_area_dealloc(struct pcpu_chunk *chunk)
{
	pcpu_stats.nr_dealloc++;
	pcpu_stats.nr_cur_alloc--;
	chunk->nr_alloc--;
}

void pcpu_stats_chunk_alloc(void)
{
	spin_irqsave_guard guard(&pcpu_lock);
	pcpu_stats.nr_chunks++;
	pcpu_stats.nr_max_chunks = max(pcpu_stats.nr_max_chunks, pcpu_stats.nr_chunks);
}

static void *pcpu_boot_alloc(size_t size, const char *func)
{
	void *p = memblock_alloc(size, SMP_CACHE_BYTES);
	if (!p)
		panic("%s: Failed to allocate %zu bytes\n", func, size);
	return p;
}

// Bytes of a chunk's maps, from its page count: the allocation map (a bit per allocation
// unit), the boundary map (one bit more, for the end of the last area) and a metadata block
// per page.
struct pcpu_map_sizes {
	size_t alloc_map, bound_map, md_blocks;
};

static struct pcpu_map_sizes pcpu_chunk_map_sizes(const struct pcpu_chunk *chunk)
{
	int region_bits = pcpu_chunk_map_bits(chunk);
	return { BITS_TO_LONGS(region_bits) * sizeof(unsigned long),
		 BITS_TO_LONGS(region_bits + 1) * sizeof(unsigned long),
		 chunk->nr_pages * sizeof(struct pcpu_block_md) };
}

// A chunk descriptor for a region that is already mapped: the reserved or the dynamic region
// of the first chunk. The bytes before tmp_addr in its first page and after the region in
// its last page are hidden by allocating them in the map.
static struct pcpu_chunk *pcpu_alloc_first_chunk(unsigned long tmp_addr, int map_size)
{
	int start_offset = (int)(tmp_addr & ~PAGE_MASK);
	unsigned long aligned_addr = tmp_addr & PAGE_MASK;
	int region_size = (int)ALIGN((unsigned long)(start_offset + map_size), PAGE_SIZE);
	int nr_pages = region_size >> PAGE_SHIFT;

	struct pcpu_chunk *chunk =
		(struct pcpu_chunk *)pcpu_boot_alloc(pcpu_chunk_size_for(nr_pages), __func__);
	INIT_LIST_HEAD(&chunk->list);
	chunk->base_addr = (void *)aligned_addr;
	chunk->start_offset = start_offset;
	chunk->end_offset = region_size - start_offset - map_size;
	chunk->nr_pages = nr_pages;

	int region_bits = pcpu_chunk_map_bits(chunk);
	const struct pcpu_map_sizes sizes = pcpu_chunk_map_sizes(chunk);
	chunk->alloc_map = (unsigned long *)pcpu_boot_alloc(sizes.alloc_map, __func__);
	chunk->bound_map = (unsigned long *)pcpu_boot_alloc(sizes.bound_map, __func__);
	chunk->md_blocks = (struct pcpu_block_md *)pcpu_boot_alloc(sizes.md_blocks, __func__);
	chunk->obj_exts = nullptr;
	pcpu_init_md_blocks(chunk);

	chunk->immutable = true;
	bitmap_fill(chunk->populated, nr_pages);
	chunk->nr_populated = nr_pages;
	chunk->nr_empty_pop_pages = nr_pages;
	chunk->free_bytes = map_size;

	if (chunk->start_offset) {
		int offset_bits = chunk->start_offset / (int)PCPU_MIN_ALLOC_SIZE;
		bitmap_set(chunk->alloc_map, 0, offset_bits);
		__set_bit(0, chunk->bound_map);
		__set_bit(offset_bits, chunk->bound_map);
		chunk->chunk_md.first_free = offset_bits;
		pcpu_block_update_hint_alloc(chunk, 0, offset_bits);
	}
	if (chunk->end_offset) {
		int offset_bits = chunk->end_offset / (int)PCPU_MIN_ALLOC_SIZE;
		bitmap_set(chunk->alloc_map, region_bits - offset_bits, offset_bits);
		__set_bit((chunk->start_offset + map_size) / (int)PCPU_MIN_ALLOC_SIZE,
			  chunk->bound_map);
		__set_bit(region_bits, chunk->bound_map);
		pcpu_block_update_hint_alloc(chunk, region_bits - offset_bits, offset_bits);
	}
	return chunk;
}

static int pcpu_dec_width(int v)
{
	int w = 1;
	while (v /= 10)
		w++;
	return w;
}

static unsigned int pcpu_rounddown_pow2(unsigned int v) { return v ? 1U << (fls(v) - 1) : 0; }

// Boot-memory allocation of the embedded units, above the low 16 MiB.
static void *pcpu_fc_alloc(size_t size, size_t align)
{
	return memblock_alloc_try_nid(size, align, PCPU_MIN_ADDR, MEMBLOCK_ALLOC_ACCESSIBLE,
				      NUMA_NO_NODE);
}

static void pcpu_fc_free(void *ptr, size_t size)
{
	memblock_free(ptr, size);
}

} // extern "C"

extern "C" {

DEFINE_SPINLOCK(pcpu_lock);

bool pcpu_async_enabled;
bool pcpu_balance_pending;
bool pcpu_atomic_alloc_failed;

int pcpu_unit_pages;
int pcpu_unit_size;
int pcpu_nr_units;
size_t pcpu_atom_size;
int pcpu_nr_groups;
const unsigned long *pcpu_group_offsets;
const size_t *pcpu_group_sizes;
const int *pcpu_unit_map;
const unsigned long *pcpu_unit_offsets;
unsigned int pcpu_low_unit_cpu;
unsigned int pcpu_high_unit_cpu;
size_t pcpu_chunk_struct_size;
void *pcpu_base_addr;

struct list_head *pcpu_chunk_lists;
int pcpu_nr_slots;
int pcpu_free_slot;
int pcpu_sidelined_slot;
int pcpu_to_depopulate_slot;
int pcpu_nr_empty_pop_pages;
int pcpu_nr_populated;

struct pcpu_chunk *pcpu_first_chunk;
struct pcpu_chunk *pcpu_reserved_chunk;

struct percpu_stats pcpu_stats;
struct pcpu_alloc_info pcpu_stats_ai;

const char *const pcpu_fc_names[PCPU_FC_NR] = { "auto", "embed", "page" };
enum pcpu_fc pcpu_chosen_fc = PCPU_FC_AUTO;

// ---------------------------------------------------------------------------------------
// Chunk slots

int pcpu_chunk_slot(const struct pcpu_chunk *chunk)
{
	const struct pcpu_block_md *chunk_md = &chunk->chunk_md;

	if (chunk->free_bytes < (int)PCPU_MIN_ALLOC_SIZE || chunk_md->contig_hint == 0)
		return 0;
	return pcpu_size_to_slot(chunk_md->contig_hint * (int)PCPU_MIN_ALLOC_SIZE);
}

void __pcpu_chunk_move(struct pcpu_chunk *chunk, int slot, bool move_front)
{
	if (chunk == pcpu_reserved_chunk)
		return;
	if (move_front)
		list_move(&chunk->list, &pcpu_chunk_lists[slot]);
	else
		list_move_tail(&chunk->list, &pcpu_chunk_lists[slot]);
}

void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot)
{
	int nslot = pcpu_chunk_slot(chunk);

	if (chunk->isolated)
		return;
	if (oslot != nslot)
		__pcpu_chunk_move(chunk, nslot, oslot < nslot);
}

// ---------------------------------------------------------------------------------------
// Hints

void pcpu_init_md_blocks(struct pcpu_chunk *chunk)
{
	pcpu_init_md_block(&chunk->chunk_md, pcpu_chunk_map_bits(chunk));
	for (int i = 0; i < chunk->nr_pages; i++)
		pcpu_init_md_block(&chunk->md_blocks[i], PCPU_BITMAP_BLOCK_BITS);
}

void pcpu_block_update(struct pcpu_block_md *block, int start, int end)
{
	int contig = end - start;

	block->first_free = min(block->first_free, start);
	if (start == 0)
		block->left_free = contig;
	if (end == block->nr_bits)
		block->right_free = contig;

	if (contig > block->contig_hint) {
		// The old contig hint may still be the best area before the new one.
		if (start > block->contig_hint_start) {
			if (block->contig_hint > block->scan_hint) {
				block->scan_hint_start = block->contig_hint_start;
				block->scan_hint = block->contig_hint;
			} else if (start < block->scan_hint_start) {
				block->scan_hint = 0;
			}
		} else {
			block->scan_hint = 0;
		}
		block->contig_hint_start = start;
		block->contig_hint = contig;
	} else if (contig == block->contig_hint) {
		// Of two areas of the same size the better-aligned start is kept.
		if (block->contig_hint_start &&
		    (!start || __ffs((unsigned long)start) >
				       __ffs((unsigned long)block->contig_hint_start))) {
			block->contig_hint_start = start;
			if (start < block->scan_hint_start && block->contig_hint > block->scan_hint)
				block->scan_hint = 0;
		} else if (start > block->scan_hint_start || block->contig_hint > block->scan_hint) {
			block->scan_hint_start = start;
			block->scan_hint = contig;
		}
	} else {
		if (start < block->contig_hint_start &&
		    (contig > block->scan_hint ||
		     (contig == block->scan_hint && start > block->scan_hint_start))) {
			block->scan_hint_start = start;
			block->scan_hint = contig;
		}
	}
}

void pcpu_block_refresh_hint(struct pcpu_chunk *chunk, int index)
{
	struct pcpu_block_md *block = chunk->md_blocks + index;
	unsigned long *alloc_map = pcpu_index_alloc_map(chunk, index);
	int start;

	if (block->scan_hint) {
		start = block->scan_hint_start + block->scan_hint;
		block->contig_hint_start = block->scan_hint_start;
		block->contig_hint = block->scan_hint;
		block->scan_hint = 0;
	} else {
		start = block->first_free;
		block->contig_hint = 0;
	}
	block->right_free = 0;

	int rs, re;
	pcpu_for_each_clear_range(rs, re, alloc_map, (unsigned long)start, PCPU_BITMAP_BLOCK_BITS)
		pcpu_block_update(block, rs, re);
}

void pcpu_chunk_refresh_hint(struct pcpu_chunk *chunk, bool full_scan)
{
	struct pcpu_block_md *chunk_md = &chunk->chunk_md;
	int bit_off, bits;

	if (!full_scan && chunk_md->scan_hint) {
		bit_off = chunk_md->scan_hint_start + chunk_md->scan_hint;
		chunk_md->contig_hint_start = chunk_md->scan_hint_start;
		chunk_md->contig_hint = chunk_md->scan_hint;
		chunk_md->scan_hint = 0;
	} else {
		bit_off = chunk_md->first_free;
		chunk_md->contig_hint = 0;
	}

	bits = 0;
	pcpu_for_each_md_free_region(chunk, bit_off, bits)
		pcpu_block_update(chunk_md, bit_off, bit_off + bits);
}

void pcpu_block_update_hint_alloc(struct pcpu_chunk *chunk, int bit_off, int bits)
{
	struct pcpu_block_md *chunk_md = &chunk->chunk_md;
	int nr_empty_pages = 0;

	int s_index = pcpu_off_to_block_index(bit_off);
	int e_index = pcpu_off_to_block_index(bit_off + bits - 1);
	int s_off = pcpu_off_to_block_off(bit_off);
	int e_off = pcpu_off_to_block_off(bit_off + bits - 1) + 1;
	struct pcpu_block_md *s_block = chunk->md_blocks + s_index;
	struct pcpu_block_md *e_block = chunk->md_blocks + e_index;

	if (s_block->contig_hint == PCPU_BITMAP_BLOCK_BITS)
		nr_empty_pages++;
	if (s_off == s_block->first_free)
		s_block->first_free = (int)find_next_zero_bit(pcpu_index_alloc_map(chunk, s_index),
							      PCPU_BITMAP_BLOCK_BITS,
							      (unsigned long)(s_off + bits));

	if (pcpu_region_overlap(s_block->scan_hint_start,
				s_block->scan_hint_start + s_block->scan_hint, s_off, s_off + bits))
		s_block->scan_hint = 0;

	if (pcpu_region_overlap(s_block->contig_hint_start,
				s_block->contig_hint_start + s_block->contig_hint, s_off,
				s_off + bits)) {
		// The largest area is broken: scan the block again.
		if (!s_off)
			s_block->left_free = 0;
		pcpu_block_refresh_hint(chunk, s_index);
	} else {
		s_block->left_free = min(s_block->left_free, s_off);
		if (s_index == e_index)
			s_block->right_free =
				min(s_block->right_free, PCPU_BITMAP_BLOCK_BITS - e_off);
		else
			s_block->right_free = 0;
	}

	if (s_index != e_index) {
		if (e_block->contig_hint == PCPU_BITMAP_BLOCK_BITS)
			nr_empty_pages++;
		e_block->first_free = (int)find_next_zero_bit(pcpu_index_alloc_map(chunk, e_index),
							      PCPU_BITMAP_BLOCK_BITS,
							      (unsigned long)e_off);
		if (e_off == PCPU_BITMAP_BLOCK_BITS) {
			// The last block is full: clear it with the middle ones.
			e_block++;
		} else {
			if (e_off > e_block->scan_hint_start)
				e_block->scan_hint = 0;
			e_block->left_free = 0;
			if (e_off > e_block->contig_hint_start)
				pcpu_block_refresh_hint(chunk, e_index);
			else
				e_block->right_free =
					min(e_block->right_free, PCPU_BITMAP_BLOCK_BITS - e_off);
		}

		// The blocks in between were entirely free and are now full.
		nr_empty_pages += e_index - s_index - 1;
		for (struct pcpu_block_md *block = s_block + 1; block < e_block; block++) {
			block->scan_hint = 0;
			block->contig_hint = 0;
			block->left_free = 0;
			block->right_free = 0;
		}
	}

	if (nr_empty_pages)
		pcpu_update_empty_pages(chunk, -nr_empty_pages);

	if (pcpu_region_overlap(chunk_md->scan_hint_start,
				chunk_md->scan_hint_start + chunk_md->scan_hint, bit_off,
				bit_off + bits))
		chunk_md->scan_hint = 0;

	if (pcpu_region_overlap(chunk_md->contig_hint_start,
				chunk_md->contig_hint_start + chunk_md->contig_hint, bit_off,
				bit_off + bits))
		pcpu_chunk_refresh_hint(chunk, false);
}

void pcpu_block_update_hint_free(struct pcpu_chunk *chunk, int bit_off, int bits)
{
	int nr_empty_pages = 0;

	int s_index = pcpu_off_to_block_index(bit_off);
	int e_index = pcpu_off_to_block_index(bit_off + bits - 1);
	int s_off = pcpu_off_to_block_off(bit_off);
	int e_off = pcpu_off_to_block_off(bit_off + bits - 1) + 1;
	struct pcpu_block_md *s_block = chunk->md_blocks + s_index;
	struct pcpu_block_md *e_block = chunk->md_blocks + e_index;

	// The freed area joins the free bits before it and after it in its blocks.
	int start = s_off;
	if (s_off == s_block->contig_hint + s_block->contig_hint_start) {
		start = s_block->contig_hint_start;
	} else {
		int l_bit = (int)find_last_bit(pcpu_index_alloc_map(chunk, s_index),
					       (unsigned long)start);
		start = (start == l_bit) ? 0 : l_bit + 1;
	}

	int end = e_off;
	if (e_off == e_block->contig_hint_start)
		end = e_block->contig_hint_start + e_block->contig_hint;
	else
		end = (int)find_next_bit(pcpu_index_alloc_map(chunk, e_index),
					 PCPU_BITMAP_BLOCK_BITS, (unsigned long)end);

	int s_end = (s_index == e_index) ? end : PCPU_BITMAP_BLOCK_BITS;
	if (!start && s_end == PCPU_BITMAP_BLOCK_BITS)
		nr_empty_pages++;
	pcpu_block_update(s_block, start, s_end);

	if (s_index != e_index) {
		if (end == PCPU_BITMAP_BLOCK_BITS)
			nr_empty_pages++;
		pcpu_block_update(e_block, 0, end);

		nr_empty_pages += e_index - s_index - 1;
		for (struct pcpu_block_md *block = s_block + 1; block < e_block; block++) {
			block->first_free = 0;
			block->scan_hint = 0;
			block->contig_hint_start = 0;
			block->contig_hint = PCPU_BITMAP_BLOCK_BITS;
			block->left_free = PCPU_BITMAP_BLOCK_BITS;
			block->right_free = PCPU_BITMAP_BLOCK_BITS;
		}
	}

	if (nr_empty_pages)
		pcpu_update_empty_pages(chunk, nr_empty_pages);

	if (end - start >= PCPU_BITMAP_BLOCK_BITS || s_index != e_index)
		pcpu_chunk_refresh_hint(chunk, true);
	else
		pcpu_block_update(&chunk->chunk_md, pcpu_block_off_to_off(s_index, start),
				  pcpu_block_off_to_off(s_index, end));
}

// ---------------------------------------------------------------------------------------
// Area search, allocation and free

int pcpu_find_block_fit(struct pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only)
{
	struct pcpu_block_md *chunk_md = &chunk->chunk_md;
	int bit_off, bits, next_off;

	// Quick refusal: the largest free area cannot hold the aligned request.
	bit_off = pcpu_align(chunk_md->contig_hint_start, (int)align) - chunk_md->contig_hint_start;
	if (bit_off + alloc_bits > chunk_md->contig_hint)
		return -1;

	bit_off = pcpu_next_hint(chunk_md, alloc_bits);
	bits = 0;
	pcpu_for_each_fit_region(chunk, alloc_bits, (int)align, bit_off, bits) {
		if (!pop_only || pcpu_is_populated(chunk, bit_off, bits, &next_off))
			break;
		bit_off = next_off;
		bits = 0;
	}

	if (bit_off >= pcpu_chunk_map_bits(chunk))
		return -1;
	return bit_off;
}

int pcpu_alloc_area(struct pcpu_chunk *chunk, int alloc_bits, size_t align, int start)
{
	struct pcpu_block_md *chunk_md = &chunk->chunk_md;
	int map_bits = pcpu_chunk_map_bits(chunk);
	int oslot = pcpu_chunk_slot(chunk);
	unsigned long area_off = 0, area_bits = 0;

	// Search at most one block beyond start: the hints promised a fit there.
	int end = min(start + alloc_bits + PCPU_BITMAP_BLOCK_BITS, map_bits);
	unsigned long bit = pcpu_find_zero_area(chunk->alloc_map, (unsigned long)end,
						(unsigned long)start, (unsigned long)alloc_bits,
						align - 1, &area_off, &area_bits);
	if (bit >= (unsigned long)end)
		return -1;
	int bit_off = (int)bit;

	if (area_bits)
		pcpu_block_update_scan(chunk, (int)area_off, (int)area_bits);

	bitmap_set(chunk->alloc_map, (unsigned int)bit_off, (unsigned int)alloc_bits);
	__set_bit((unsigned long)bit_off, chunk->bound_map);
	if (alloc_bits > 1)
		bitmap_clear(chunk->bound_map, (unsigned int)bit_off + 1,
			     (unsigned int)alloc_bits - 1);
	__set_bit((unsigned long)(bit_off + alloc_bits), chunk->bound_map);

	chunk->free_bytes -= alloc_bits * (int)PCPU_MIN_ALLOC_SIZE;
	if (bit_off == chunk_md->first_free)
		chunk_md->first_free = (int)find_next_zero_bit(
			chunk->alloc_map, (unsigned long)map_bits, (unsigned long)(bit_off + alloc_bits));

	pcpu_block_update_hint_alloc(chunk, bit_off, alloc_bits);
	pcpu_chunk_relocate(chunk, oslot);
	return bit_off * (int)PCPU_MIN_ALLOC_SIZE;
}

int pcpu_free_area(struct pcpu_chunk *chunk, int off)
{
	struct pcpu_block_md *chunk_md = &chunk->chunk_md;
	int map_bits = pcpu_chunk_map_bits(chunk);

	pcpu_stats_area_dealloc(chunk);
	int oslot = pcpu_chunk_slot(chunk);

	int bit_off = off / (int)PCPU_MIN_ALLOC_SIZE;
	int end = (int)find_next_bit(chunk->bound_map, (unsigned long)map_bits,
				     (unsigned long)bit_off + 1);
	int bits = end - bit_off;
	bitmap_clear(chunk->alloc_map, (unsigned int)bit_off, (unsigned int)bits);

	int freed = bits * (int)PCPU_MIN_ALLOC_SIZE;
	chunk->free_bytes += freed;
	chunk_md->first_free = min(chunk_md->first_free, bit_off);

	pcpu_block_update_hint_free(chunk, bit_off, bits);
	pcpu_chunk_relocate(chunk, oslot);
	return freed;
}

void pcpu_chunk_populated(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	int nr = page_end - page_start;

	bitmap_set(chunk->populated, (unsigned int)page_start, (unsigned int)nr);
	chunk->nr_populated += nr;
	pcpu_nr_populated += nr;
	pcpu_update_empty_pages(chunk, nr);
}

void pcpu_chunk_depopulated(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	int nr = page_end - page_start;

	bitmap_clear(chunk->populated, (unsigned int)page_start, (unsigned int)nr);
	chunk->nr_populated -= nr;
	pcpu_nr_populated -= nr;
	pcpu_update_empty_pages(chunk, -nr);
}

void *pcpu_mem_zalloc(size_t size, gfp_t gfp)
{
	if (WARN_ON_ONCE(!slab_is_available()))
		return nullptr;
	if (size <= PAGE_SIZE)
		return __kmalloc_noprof(size, gfp | __GFP_ZERO);
	return __vmalloc_noprof(size, gfp | __GFP_ZERO);
}

struct pcpu_chunk *pcpu_alloc_chunk(gfp_t gfp)
{
	struct pcpu_chunk *chunk = (struct pcpu_chunk *)pcpu_mem_zalloc(pcpu_chunk_struct_size, gfp);
	if (!chunk)
		return nullptr;

	INIT_LIST_HEAD(&chunk->list);
	chunk->nr_pages = pcpu_unit_pages;
	const struct pcpu_map_sizes sizes = pcpu_chunk_map_sizes(chunk);

	chunk->alloc_map = (unsigned long *)pcpu_mem_zalloc(sizes.alloc_map, gfp);
	chunk->bound_map = (unsigned long *)pcpu_mem_zalloc(sizes.bound_map, gfp);
	chunk->md_blocks = (struct pcpu_block_md *)pcpu_mem_zalloc(sizes.md_blocks, gfp);
	if (!chunk->alloc_map || !chunk->bound_map || !chunk->md_blocks) {
		pcpu_free_chunk(chunk);
		return nullptr;
	}

	pcpu_init_md_blocks(chunk);
	chunk->free_bytes = chunk->nr_pages * (int)PAGE_SIZE;
	return chunk;
}

void pcpu_free_chunk(struct pcpu_chunk *chunk)
{
	if (!chunk)
		return;
	kvfree(chunk->md_blocks);
	kvfree(chunk->bound_map);
	kvfree(chunk->alloc_map);
	kvfree(chunk->obj_exts);
	kvfree(chunk);
}

// ---------------------------------------------------------------------------------------
// The front end

// Takes pcpu_alloc_mutex only for requests that may sleep: beyond the lock analysis.
void *pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp) __no_lock_analysis
{
	gfp_t pcpu_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
	bool is_atomic = !gfpflags_allow_blocking(gfp);
	bool do_warn = !(gfp & __GFP_NOWARN);
	const char *err;
	struct pcpu_chunk *chunk, *next;
	unsigned long flags;
	int slot, off;

	if (unlikely(align < PCPU_MIN_ALLOC_SIZE))
		align = PCPU_MIN_ALLOC_SIZE;
	size = ALIGN(size, PCPU_MIN_ALLOC_SIZE);
	int bits = (int)(size >> PCPU_MIN_ALLOC_SHIFT);
	size_t bit_align = align >> PCPU_MIN_ALLOC_SHIFT;

	if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE ||
		     !pcpu_is_pow2(align))) {
		WARN(do_warn, "illegal size (%zu) or align (%zu) for percpu allocation\n", size,
		     align);
		return nullptr;
	}

	if (!is_atomic)
		mutex_lock(&pcpu_alloc_mutex);

	spin_lock_irqsave(&pcpu_lock, flags);

	if (reserved && pcpu_reserved_chunk) {
		chunk = pcpu_reserved_chunk;
		off = pcpu_find_block_fit(chunk, bits, bit_align, is_atomic);
		if (off >= 0)
			off = pcpu_alloc_area(chunk, bits, bit_align, off);
		if (off >= 0)
			goto area_found;
		err = "alloc from reserved chunk failed";
		goto fail_unlock;
	}

restart:
	for (slot = pcpu_size_to_slot((int)size); slot <= pcpu_free_slot; slot++) {
		list_for_each_entry_safe(chunk, next, &pcpu_chunk_lists[slot], list) {
			off = pcpu_find_block_fit(chunk, bits, bit_align, is_atomic);
			if (off < 0) {
				// Fragmented small chunks are not searched again until a free
				// moves them.
				if (slot < PCPU_SLOT_FAIL_THRESHOLD)
					pcpu_chunk_move(chunk, 0);
				continue;
			}
			off = pcpu_alloc_area(chunk, bits, bit_align, off);
			if (off >= 0) {
				pcpu_reintegrate_chunk(chunk);
				goto area_found;
			}
		}
	}

	spin_unlock_irqrestore(&pcpu_lock, flags);

	if (is_atomic) {
		err = "atomic alloc failed, no space left";
		goto fail;
	}

	if (list_empty(&pcpu_chunk_lists[pcpu_free_slot])) {
		chunk = pcpu_create_chunk(pcpu_gfp);
		if (!chunk) {
			err = "failed to allocate new chunk";
			goto fail;
		}
		spin_lock_irqsave(&pcpu_lock, flags);
		pcpu_chunk_relocate(chunk, -1);
	} else {
		spin_lock_irqsave(&pcpu_lock, flags);
	}
	goto restart;

area_found:
	pcpu_stats_area_alloc(chunk, size);
	if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_LOW)
		pcpu_schedule_balance_work();
	spin_unlock_irqrestore(&pcpu_lock, flags);

	if (!is_atomic) {
		int page_start = (int)PFN_DOWN((unsigned long)off);
		int page_end = (int)PFN_UP((unsigned long)off + size);
		int rs, re;

		pcpu_for_each_clear_range(rs, re, chunk->populated, (unsigned long)page_start,
					  (unsigned long)page_end) {
			WARN_ON(chunk->immutable);
			int ret = pcpu_populate_chunk(chunk, rs, re, pcpu_gfp);
			spin_lock_irqsave(&pcpu_lock, flags);
			if (ret) {
				pcpu_free_area(chunk, off);
				err = "failed to populate";
				goto fail_unlock;
			}
			pcpu_chunk_populated(chunk, rs, re);
			spin_unlock_irqrestore(&pcpu_lock, flags);
		}
		mutex_unlock(&pcpu_alloc_mutex);
	}

	{
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			memset((void *)(pcpu_chunk_addr(chunk, cpu, 0) + (unsigned long)off), 0,
			       size);
	}
	return pcpu_addr_to_ptr((char *)chunk->base_addr + off);

fail_unlock:
	spin_unlock_irqrestore(&pcpu_lock, flags);
fail:
	if (do_warn && pcpu_warn_limit) {
		pr_warn("allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align,
			is_atomic, err);
		if (!is_atomic)
			dump_stack();
		if (!--pcpu_warn_limit)
			pr_info("limit reached, disable warning\n");
	}
	if (is_atomic) {
		pcpu_atomic_alloc_failed = true;
		pcpu_schedule_balance_work();
	} else {
		mutex_unlock(&pcpu_alloc_mutex);
	}
	return nullptr;
}

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
	return pcpu_alloc_noprof(size, align, false, gfp);
}

void *__alloc_percpu(size_t size, size_t align)
{
	return pcpu_alloc_noprof(size, align, false, GFP_KERNEL);
}

void *__alloc_reserved_percpu(size_t size, size_t align)
{
	return pcpu_alloc_noprof(size, align, true, GFP_KERNEL);
}

void free_percpu(void *ptr)
{
	if (!ptr)
		return;

	void *addr = pcpu_ptr_to_addr(ptr);
	struct pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
	// Not an area of this allocator: reported and left alone.
	if (WARN_ON_ONCE(!chunk))
		return;
	int off = (int)((unsigned long)addr - (unsigned long)chunk->base_addr);
	bool need_balance = false;

	{
		spin_irqsave_guard guard(&pcpu_lock);
		pcpu_free_area(chunk, off);

		if (!chunk->isolated && chunk->free_bytes == pcpu_unit_size) {
			struct pcpu_chunk *pos;
			list_for_each_entry(pos, &pcpu_chunk_lists[pcpu_free_slot], list) {
				if (pos != chunk) {
					need_balance = true;
					break;
				}
			}
		} else if (pcpu_should_reclaim_chunk(chunk)) {
			pcpu_isolate_chunk(chunk);
			need_balance = true;
		}
	}

	if (need_balance)
		pcpu_schedule_balance_work();
}


// ---------------------------------------------------------------------------------------
// Balancing

// Keeps the first chunk of the free slot; the others go (all of them, or only those without
// populated empty pages).
__no_lock_analysis static void pcpu_balance_free(bool empty_only)
{
	LIST_HEAD(to_free);
	struct list_head *free_head = &pcpu_chunk_lists[pcpu_free_slot];
	struct pcpu_chunk *chunk, *next;

	list_for_each_entry_safe(chunk, next, free_head, list) {
		WARN_ON(chunk->immutable);
		if (chunk == list_first_entry(free_head, struct pcpu_chunk, list))
			continue;
		if (!empty_only || chunk->nr_empty_pop_pages == 0)
			list_move(&chunk->list, &to_free);
	}
	if (list_empty(&to_free))
		return;

	spin_unlock_irq(&pcpu_lock);
	list_for_each_entry_safe(chunk, next, &to_free, list) {
		int rs, re;
		pcpu_for_each_set_range(rs, re, chunk->populated, 0, chunk->nr_pages) {
			pcpu_depopulate_chunk(chunk, rs, re);
			spin_lock_irq(&pcpu_lock);
			pcpu_chunk_depopulated(chunk, rs, re);
			spin_unlock_irq(&pcpu_lock);
		}
		pcpu_destroy_chunk(chunk);
	}
	spin_lock_irq(&pcpu_lock);
}

// Fills the reserve of populated empty pages, from the fullest slots first.
__no_lock_analysis static void pcpu_balance_populated(void)
{
	const gfp_t gfp = GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN;
	struct pcpu_chunk *chunk;
	int slot, nr_to_pop;

retry_pop:
	if (pcpu_atomic_alloc_failed) {
		nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
		pcpu_atomic_alloc_failed = false;
	} else {
		nr_to_pop = clamp(PCPU_EMPTY_POP_PAGES_HIGH - pcpu_nr_empty_pop_pages, 0,
				  PCPU_EMPTY_POP_PAGES_HIGH);
	}

	for (slot = pcpu_size_to_slot(PAGE_SIZE); slot <= pcpu_free_slot; slot++) {
		unsigned int nr_unpop = 0;
		int rs, re;

		if (!nr_to_pop)
			break;

		list_for_each_entry(chunk, &pcpu_chunk_lists[slot], list) {
			nr_unpop = (unsigned int)(chunk->nr_pages - chunk->nr_populated);
			if (nr_unpop)
				break;
		}
		if (!nr_unpop)
			continue;

		pcpu_for_each_clear_range(rs, re, chunk->populated, 0, chunk->nr_pages) {
			int nr = min(re - rs, nr_to_pop);

			spin_unlock_irq(&pcpu_lock);
			int ret = pcpu_populate_chunk(chunk, rs, rs + nr, gfp);
			spin_lock_irq(&pcpu_lock);
			if (!ret) {
				nr_to_pop -= nr;
				pcpu_chunk_populated(chunk, rs, rs + nr);
			} else {
				nr_to_pop = 0;
			}
			if (!nr_to_pop)
				break;
		}
	}

	if (nr_to_pop) {
		// No chunk has pages left to populate: make one.
		spin_unlock_irq(&pcpu_lock);
		chunk = pcpu_create_chunk(gfp);
		spin_lock_irq(&pcpu_lock);
		if (chunk) {
			pcpu_chunk_relocate(chunk, -1);
			goto retry_pop;
		}
	}
}

// Depopulates the empty pages of isolated chunks from their end while the reserve allows.
__no_lock_analysis static void pcpu_reclaim_populated(void)
{
	struct pcpu_chunk *chunk;
	struct pcpu_block_md *block;
	int freed_page_start, freed_page_end;
	int i, end;
	bool reintegrate;

	while ((chunk = list_first_entry_or_null(&pcpu_chunk_lists[pcpu_to_depopulate_slot],
						 struct pcpu_chunk, list))) {
		WARN_ON(chunk->immutable);

		freed_page_start = chunk->nr_pages;
		freed_page_end = 0;
		reintegrate = false;
		for (i = chunk->nr_pages - 1, end = -1; i >= 0; i--) {
			if (chunk->nr_empty_pop_pages == 0)
				break;
			// Atomic requests need a reserve: keep this chunk's pages.
			if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_HIGH) {
				reintegrate = true;
				break;
			}

			block = chunk->md_blocks + i;
			if (block->contig_hint == PCPU_BITMAP_BLOCK_BITS &&
			    test_bit((unsigned long)i, chunk->populated)) {
				if (end == -1)
					end = i;
				if (i > 0)
					continue;
				i--;
			}

			if (end == -1)
				continue;

			spin_unlock_irq(&pcpu_lock);
			pcpu_depopulate_chunk(chunk, i + 1, end + 1);
			spin_lock_irq(&pcpu_lock);

			pcpu_chunk_depopulated(chunk, i + 1, end + 1);
			freed_page_start = min(freed_page_start, i + 1);
			freed_page_end = max(freed_page_end, end + 1);
			end = -1;
		}

		if (freed_page_start < freed_page_end) {
			spin_unlock_irq(&pcpu_lock);
			pcpu_post_unmap_tlb_flush(chunk, freed_page_start, freed_page_end);
			spin_lock_irq(&pcpu_lock);
		}

		if (reintegrate || chunk->free_bytes == pcpu_unit_size)
			pcpu_reintegrate_chunk(chunk);
		else
			list_move_tail(&chunk->list, &pcpu_chunk_lists[pcpu_sidelined_slot]);
	}
}

void pcpu_balance_workfn(struct work_struct *)
{
	struct task_struct *tsk = get_current();
	unsigned int old_flags = tsk->flags;

	// Callers of the allocator may hold locks of I/O paths: no allocation here starts I/O.
	tsk->flags |= PF_MEMALLOC_NOIO;
	WRITE_ONCE(pcpu_balance_pending, false);
	mutex_lock(&pcpu_alloc_mutex);
	spin_lock_irq(&pcpu_lock);

	pcpu_balance_free(false);
	pcpu_reclaim_populated();
	pcpu_balance_populated();
	pcpu_balance_free(true);

	spin_unlock_irq(&pcpu_lock);
	mutex_unlock(&pcpu_alloc_mutex);
	tsk->flags = (tsk->flags & ~PF_MEMALLOC_NOIO) | (old_flags & PF_MEMALLOC_NOIO);
}

int percpu_enable_async(void)
{
	pcpu_async_enabled = true;
	return 0;
}

bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr)
{
	unsigned long static_size = (unsigned long)__per_cpu_end - (unsigned long)__per_cpu_start;
	void *base = pcpu_addr_to_ptr(pcpu_base_addr);
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		unsigned long start = (unsigned long)per_cpu_ptr(base, cpu);
		if (addr >= start && addr < start + static_size) {
			if (can_addr)
				*can_addr = addr - start + (unsigned long)per_cpu_ptr(base, 0);
			return true;
		}
	}
	return false;
}

bool is_kernel_percpu_address(unsigned long addr)
{
	return __is_kernel_percpu_address(addr, nullptr);
}

// The first chunk is embedded in the direct map or, built page by page, mapped in vmalloc
// space; chunks made at run time are always in vmalloc space.
phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
	unsigned long a = (unsigned long)addr;
	unsigned long first_low =
		(unsigned long)pcpu_base_addr + pcpu_unit_page_offset(pcpu_low_unit_cpu, 0);
	unsigned long first_high = (unsigned long)pcpu_base_addr +
				   pcpu_unit_page_offset(pcpu_high_unit_cpu, pcpu_unit_pages);

	if (a >= first_low && a < first_high) {
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			unsigned long start = (unsigned long)pcpu_base_addr + pcpu_unit_offsets[cpu];
			if (a >= start && a < start + (unsigned long)pcpu_unit_size) {
				if (!is_vmalloc_addr(addr))
					return __pa(a);
				return page_to_phys(vmalloc_to_page(addr)) + (a & ~PAGE_MASK);
			}
		}
	}
	return page_to_phys(vmalloc_to_page(addr)) + (a & ~PAGE_MASK);
}

unsigned long pcpu_nr_pages(void)
{
	return (unsigned long)pcpu_nr_populated * (unsigned long)pcpu_nr_units;
}

// ---------------------------------------------------------------------------------------
// The first chunk

struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
	size_t base_size =
		ALIGN(sizeof(struct pcpu_alloc_info) + nr_groups * sizeof(struct pcpu_group_info),
		      __alignof__(unsigned int));
	size_t ai_size = base_size + nr_units * sizeof(unsigned int);

	char *ptr = (char *)memblock_alloc(PFN_ALIGN(ai_size), PAGE_SIZE);
	if (!ptr)
		return nullptr;
	struct pcpu_alloc_info *ai = (struct pcpu_alloc_info *)ptr;
	ai->groups[0].cpu_map = (unsigned int *)(ptr + base_size);
	for (int unit = 0; unit < nr_units; unit++)
		ai->groups[0].cpu_map[unit] = NR_CPUS;
	ai->nr_groups = nr_groups;
	ai->__ai_size = PFN_ALIGN(ai_size);
	return ai;
}

void pcpu_free_alloc_info(struct pcpu_alloc_info *ai)
{
	memblock_free(ai, ai->__ai_size);
}

void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai)
{
	char empty_str[] = "--------";
	int group_width = pcpu_dec_width(ai->nr_groups);
	int cpu_width = pcpu_dec_width((int)num_possible_cpus());
	int alloc = 0, alloc_end = 0;

	empty_str[min(cpu_width, (int)sizeof(empty_str) - 1)] = '\0';

	int upa = (int)(ai->alloc_size / ai->unit_size);
	int width = upa * (cpu_width + 1) + group_width + 3;
	int apl = (int)pcpu_rounddown_pow2((unsigned int)max(60 / width, 1));

	printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size,
	       ai->reserved_size, ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size,
	       ai->atom_size);

	for (int group = 0; group < ai->nr_groups; group++) {
		const struct pcpu_group_info *gi = &ai->groups[group];
		int unit = 0, unit_end = 0;

		BUG_ON(gi->nr_units % upa);
		for (alloc_end += gi->nr_units / upa; alloc < alloc_end; alloc++) {
			if (!(alloc % apl)) {
				pr_cont("\n");
				printk("%spcpu-alloc: ", lvl);
			}
			pr_cont("[%0*d] ", group_width, group);

			for (unit_end += upa; unit < unit_end; unit++)
				if (gi->cpu_map[unit] != NR_CPUS)
					pr_cont("%0*u ", cpu_width, gi->cpu_map[unit]);
				else
					pr_cont("%s ", empty_str);
		}
	}
	pr_cont("\n");
}

// Inconsistent set-up input stops the boot after printing the condition and the layout.
#define PCPU_SETUP_BUG_ON(cond)                                                              \
	do {                                                                                 \
		if (unlikely(cond)) {                                                        \
			pr_emerg("failed to initialize, %s\n", #cond);                       \
			pr_emerg("cpu_possible_mask=%*pb\n", (int)nr_cpu_ids,                \
				 cpumask_bits(cpu_possible_mask));                           \
			pcpu_dump_alloc_info(KERN_EMERG, ai);                                \
			BUG();                                                               \
		}                                                                            \
	} while (0)

void pcpu_setup_first_chunk(struct pcpu_alloc_info *ai, void *base_addr)
{
	size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	size_t static_size, dyn_size;
	unsigned long *group_offsets;
	size_t *group_sizes;
	unsigned long *unit_off;
	unsigned int cpu;
	int *unit_map;
	int group, unit, i;

	PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
	PCPU_SETUP_BUG_ON(!ai->static_size);
	PCPU_SETUP_BUG_ON(pcpu_offset_in_page((unsigned long)__per_cpu_start));
	PCPU_SETUP_BUG_ON(!base_addr);
	PCPU_SETUP_BUG_ON(pcpu_offset_in_page((unsigned long)base_addr));
	PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
	PCPU_SETUP_BUG_ON(pcpu_offset_in_page(ai->unit_size));
	PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
	PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);
	PCPU_SETUP_BUG_ON(!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE));

	group_offsets = (unsigned long *)pcpu_boot_alloc(ai->nr_groups * sizeof(group_offsets[0]),
							 __func__);
	group_sizes = (size_t *)pcpu_boot_alloc(ai->nr_groups * sizeof(group_sizes[0]), __func__);
	unit_map = (int *)pcpu_boot_alloc(nr_cpu_ids * sizeof(unit_map[0]), __func__);
	unit_off = (unsigned long *)pcpu_boot_alloc(nr_cpu_ids * sizeof(unit_off[0]), __func__);

	for (cpu = 0; cpu < nr_cpu_ids; cpu++)
		unit_map[cpu] = (int)UINT_MAX;

	pcpu_low_unit_cpu = NR_CPUS;
	pcpu_high_unit_cpu = NR_CPUS;

	for (group = 0, unit = 0; group < ai->nr_groups; group++, unit += i) {
		const struct pcpu_group_info *gi = &ai->groups[group];

		group_offsets[group] = gi->base_offset;
		group_sizes[group] = gi->nr_units * ai->unit_size;

		for (i = 0; i < gi->nr_units; i++) {
			cpu = gi->cpu_map[i];
			if (cpu == NR_CPUS)
				continue;

			PCPU_SETUP_BUG_ON(cpu >= nr_cpu_ids);
			PCPU_SETUP_BUG_ON(!cpu_possible(cpu));
			PCPU_SETUP_BUG_ON(unit_map[cpu] != (int)UINT_MAX);

			unit_map[cpu] = unit + i;
			unit_off[cpu] = gi->base_offset + i * ai->unit_size;

			if (pcpu_low_unit_cpu == NR_CPUS ||
			    unit_off[cpu] < unit_off[pcpu_low_unit_cpu])
				pcpu_low_unit_cpu = cpu;
			if (pcpu_high_unit_cpu == NR_CPUS ||
			    unit_off[cpu] > unit_off[pcpu_high_unit_cpu])
				pcpu_high_unit_cpu = cpu;
		}
	}
	pcpu_nr_units = unit;

	for_each_possible_cpu(cpu)
		PCPU_SETUP_BUG_ON(unit_map[cpu] == (int)UINT_MAX);

	pcpu_dump_alloc_info(KERN_DEBUG, ai);

	pcpu_nr_groups = ai->nr_groups;
	pcpu_group_offsets = group_offsets;
	pcpu_group_sizes = group_sizes;
	pcpu_unit_map = unit_map;
	pcpu_unit_offsets = unit_off;

	pcpu_unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);
	pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
	pcpu_atom_size = ai->atom_size;
	pcpu_chunk_struct_size = pcpu_chunk_size_for(pcpu_unit_pages);

	// The statistics keep the layout's header; the group table is in the globals above.
	pcpu_stats_ai = *ai;
	pcpu_stats_ai.__ai_size = 0;
	pcpu_stats.min_alloc_size = (size_t)pcpu_unit_size;

	// The size slots, then the slots for sidelined, free and to-be-depopulated chunks.
	pcpu_sidelined_slot = __pcpu_size_to_slot(pcpu_unit_size) + 1;
	pcpu_free_slot = pcpu_sidelined_slot + 1;
	pcpu_to_depopulate_slot = pcpu_free_slot + 1;
	pcpu_nr_slots = pcpu_to_depopulate_slot + 1;
	pcpu_chunk_lists = (struct list_head *)pcpu_boot_alloc(
		pcpu_nr_slots * sizeof(pcpu_chunk_lists[0]), __func__);
	for (i = 0; i < pcpu_nr_slots; i++)
		INIT_LIST_HEAD(&pcpu_chunk_lists[i]);

	static_size = ALIGN(ai->static_size, PCPU_MIN_ALLOC_SIZE);
	dyn_size = ai->dyn_size - (static_size - ai->static_size);

	unsigned long tmp_addr = (unsigned long)base_addr + static_size;
	if (ai->reserved_size)
		pcpu_reserved_chunk = pcpu_alloc_first_chunk(tmp_addr, (int)ai->reserved_size);
	tmp_addr = (unsigned long)base_addr + static_size + ai->reserved_size;
	pcpu_first_chunk = pcpu_alloc_first_chunk(tmp_addr, (int)dyn_size);

	pcpu_nr_empty_pop_pages = pcpu_first_chunk->nr_empty_pop_pages;
	pcpu_chunk_relocate(pcpu_first_chunk, -1);

	pcpu_nr_populated += (int)PFN_DOWN(size_sum);
	pcpu_stats_chunk_alloc();

	pcpu_base_addr = base_addr;
}

void pcpu_calc_unit_sizes(size_t static_size, size_t reserved_size, size_t dyn_size,
			  size_t atom_size, struct pcpu_unit_sizes *out)
{
	// The dynamic region absorbs the rounding to whole pages.
	size_t size_sum =
		PFN_ALIGN(static_size + reserved_size + max(dyn_size, PERCPU_DYNAMIC_EARLY_SIZE));
	out->size_sum = size_sum;
	out->dyn_size = size_sum - static_size - reserved_size;

	// Units per allocation: as many as fit, then fewer until they divide the allocation
	// into whole pages.
	size_t min_unit_size = max(size_sum, PCPU_MIN_UNIT_SIZE);
	out->alloc_size = pcpu_roundup(min_unit_size, atom_size);
	int upa = (int)(out->alloc_size / min_unit_size);
	while (out->alloc_size % upa || pcpu_offset_in_page(out->alloc_size / upa))
		upa--;
	out->max_upa = upa;
}

int pcpu_choose_upa(size_t alloc_size, int max_upa, const int *group_cnt, int nr_groups,
		    unsigned int nr_possible)
{
	// The smallest number of units per allocation that needs no more allocations than a
	// larger one, and wastes no more than a third of the processors' worth of units.
	int last_allocs = INT_MAX, best_upa = 0;

	for (int upa = max_upa; upa; upa--) {
		int allocs = 0, wasted = 0;

		if (alloc_size % upa || pcpu_offset_in_page(alloc_size / upa))
			continue;
		for (int group = 0; group < nr_groups; group++) {
			int this_allocs = DIV_ROUND_UP(group_cnt[group], upa);
			allocs += this_allocs;
			wasted += this_allocs * upa - group_cnt[group];
		}
		if (wasted > (int)nr_possible / 3)
			continue;
		if (allocs > last_allocs)
			break;
		last_allocs = allocs;
		best_upa = upa;
	}
	return best_upa;
}

struct pcpu_alloc_info *pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size,
					      size_t atom_size,
					      pcpu_fc_cpu_distance_fn_t *cpu_distance_fn)
{
	static int group_map[NR_CPUS] __initdata;
	static int group_cnt[NR_CPUS] __initdata;
	size_t static_size = (size_t)(__per_cpu_end - __per_cpu_start);
	int nr_groups = 1, nr_units = 0;
	size_t alloc_size;
	int upa, group, unit;
	unsigned int cpu, tcpu;
	struct cpumask mask;

	memset(group_map, 0, sizeof(group_map));
	memset(group_cnt, 0, sizeof(group_cnt));

	struct pcpu_unit_sizes sizes;
	pcpu_calc_unit_sizes(static_size, reserved_size, dyn_size, atom_size, &sizes);
	dyn_size = sizes.dyn_size;
	alloc_size = sizes.alloc_size;

	// Processors close to each other in both directions form a group.
	cpumask_copy(&mask, cpu_possible_mask);
	for (group = 0; !cpumask_empty(&mask); group++) {
		cpu = cpumask_first(&mask);
		group_map[cpu] = group;
		group_cnt[group]++;
		cpumask_clear_cpu(cpu, &mask);

		for_each_cpu(tcpu, &mask) {
			if (!cpu_distance_fn || (cpu_distance_fn(cpu, tcpu) == LOCAL_DISTANCE &&
						 cpu_distance_fn(tcpu, cpu) == LOCAL_DISTANCE)) {
				group_map[tcpu] = group;
				group_cnt[group]++;
				cpumask_clear_cpu(tcpu, &mask);
			}
		}
	}
	nr_groups = group;

	upa = pcpu_choose_upa(alloc_size, sizes.max_upa, group_cnt, nr_groups, num_possible_cpus());
	BUG_ON(!upa);

	for (group = 0; group < nr_groups; group++)
		nr_units += pcpu_roundup(group_cnt[group], upa);

	struct pcpu_alloc_info *ai = pcpu_alloc_alloc_info(nr_groups, nr_units);
	if (!ai)
		return (struct pcpu_alloc_info *)ERR_PTR(-ENOMEM);
	unsigned int *cpu_map = ai->groups[0].cpu_map;

	for (group = 0; group < nr_groups; group++) {
		ai->groups[group].cpu_map = cpu_map;
		cpu_map += pcpu_roundup(group_cnt[group], upa);
	}

	ai->static_size = static_size;
	ai->reserved_size = reserved_size;
	ai->dyn_size = dyn_size;
	ai->unit_size = alloc_size / upa;
	ai->atom_size = atom_size;
	ai->alloc_size = alloc_size;

	for (group = 0, unit = 0; group < nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];

		// Back to back for now; the caller puts the groups where their memory is.
		gi->base_offset = unit * ai->unit_size;
		for_each_possible_cpu(cpu)
			if (group_map[cpu] == group)
				gi->cpu_map[gi->nr_units++] = cpu;
		gi->nr_units = pcpu_roundup(gi->nr_units, upa);
		unit += gi->nr_units;
	}
	BUG_ON(unit != nr_units);
	return ai;
}

int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
			   pcpu_fc_cpu_distance_fn_t *cpu_distance_fn, pcpu_fc_cpu_to_node_fn_t *)
{
	void *base = (void *)ULONG_MAX;
	void **areas = nullptr;
	size_t size_sum, areas_size;
	unsigned long max_distance;
	int group, i, highest_group, rc = 0;

	struct pcpu_alloc_info *ai =
		pcpu_build_alloc_info(reserved_size, dyn_size, atom_size, cpu_distance_fn);
	if (IS_ERR(ai))
		return (int)PTR_ERR(ai);

	size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	areas_size = PFN_ALIGN(ai->nr_groups * sizeof(void *));

	areas = (void **)memblock_alloc(areas_size, SMP_CACHE_BYTES);
	if (!areas) {
		rc = -ENOMEM;
		goto out_free;
	}

	highest_group = 0;
	for (group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		unsigned int cpu = NR_CPUS;

		for (i = 0; i < gi->nr_units && cpu == NR_CPUS; i++)
			cpu = gi->cpu_map[i];
		BUG_ON(cpu == NR_CPUS);

		void *ptr = pcpu_fc_alloc(gi->nr_units * ai->unit_size, atom_size);
		if (!ptr) {
			rc = -ENOMEM;
			goto out_free_areas;
		}
		areas[group] = ptr;
		base = min(ptr, base);
		if (ptr > areas[highest_group])
			highest_group = group;
	}
	max_distance = (unsigned long)areas[highest_group] - (unsigned long)base;
	max_distance += ai->unit_size * ai->groups[highest_group].nr_units;

	if (max_distance > PCPU_VMALLOC_TOTAL * 3 / 4) {
		pr_warn("max_distance=0x%lx too large for vmalloc space 0x%lx\n", max_distance,
			PCPU_VMALLOC_TOTAL);
		rc = -EINVAL;
		goto out_free_areas;
	}

	// Each used unit gets the static image; what the unit does not use goes back.
	for (group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		char *ptr = (char *)areas[group];

		for (i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
			if (gi->cpu_map[i] == NR_CPUS) {
				pcpu_fc_free(ptr, ai->unit_size);
				continue;
			}
			memcpy(ptr, __per_cpu_load, ai->static_size);
			pcpu_fc_free(ptr + size_sum, ai->unit_size - size_sum);
		}
	}

	for (group = 0; group < ai->nr_groups; group++)
		ai->groups[group].base_offset = (unsigned long)areas[group] - (unsigned long)base;

	pr_info("Embedded %zu pages/cpu s%zu r%zu d%zu u%zu\n", (size_t)PFN_DOWN(size_sum),
		ai->static_size, ai->reserved_size, ai->dyn_size, ai->unit_size);

	pcpu_setup_first_chunk(ai, base);
	goto out_free;

out_free_areas:
	for (group = 0; group < ai->nr_groups; group++)
		if (areas[group])
			pcpu_fc_free(areas[group], ai->groups[group].nr_units * ai->unit_size);
out_free:
	pcpu_free_alloc_info(ai);
	if (areas)
		memblock_free(areas, areas_size);
	return rc;
}

// The first chunk built page by page: every unit's pages come from boot memory and are
// mapped into an early vmalloc area, for machines where embedded groups would lie too far
// apart (or when the boot parameter asks for it).
int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_cpu_to_node_fn_t *)
{
	static struct vm_struct vm;
	char psize_str[16];
	int unit_pages, i, j, rc = 0;
	size_t pages_size;
	struct page **pages;
	unsigned int cpu;

	snprintf(psize_str, sizeof(psize_str), "%luK", PAGE_SIZE >> 10);

	struct pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved_size, 0, PAGE_SIZE, nullptr);
	if (IS_ERR(ai))
		return (int)PTR_ERR(ai);
	BUG_ON(ai->nr_groups != 1);
	int upa = (int)(ai->alloc_size / ai->unit_size);
	int nr_g0_units = pcpu_roundup((int)num_possible_cpus(), upa);
	if (WARN_ON(ai->groups[0].nr_units != nr_g0_units)) {
		pcpu_free_alloc_info(ai);
		return -EINVAL;
	}

	unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);

	pages_size = PFN_ALIGN((size_t)unit_pages * num_possible_cpus() * sizeof(pages[0]));
	pages = (struct page **)memblock_alloc(pages_size, SMP_CACHE_BYTES);
	if (!pages)
		panic("%s: Failed to allocate %zu bytes\n", __func__, pages_size);

	j = 0;
	for (unsigned int unit = 0; unit < num_possible_cpus(); unit++) {
		cpu = ai->groups[0].cpu_map[unit];
		for (i = 0; i < unit_pages; i++) {
			void *ptr = pcpu_fc_alloc(PAGE_SIZE, PAGE_SIZE);
			if (!ptr) {
				pr_warn("failed to allocate %s page for cpu%u\n", psize_str, cpu);
				goto enomem;
			}
			pages[j++] = virt_to_page(ptr);
		}
	}

	vm.flags = VM_VMALLOC;
	vm.size = num_possible_cpus() * ai->unit_size;
	vm_area_register_early(&vm, PAGE_SIZE);

	for (unsigned int unit = 0; unit < num_possible_cpus(); unit++) {
		unsigned long unit_addr = (unsigned long)vm.addr + unit * ai->unit_size;

		// The tables down to the last level exist before the mapping, which then needs
		// no allocation.
		for (i = 0; i < unit_pages; i++)
			pcpu_populate_pte(unit_addr + ((unsigned long)i << PAGE_SHIFT));

		rc = vmap_pages_range_noflush(unit_addr,
					      unit_addr + ((unsigned long)unit_pages << PAGE_SHIFT),
					      PAGE_KERNEL, &pages[unit * unit_pages], PAGE_SHIFT);
		if (rc < 0)
			panic("failed to map percpu area, err=%d\n", rc);
		flush_tlb_kernel_range(unit_addr, unit_addr + ai->unit_size);

		memcpy((void *)unit_addr, __per_cpu_load, ai->static_size);
	}

	pr_info("%d %s pages/cpu s%zu r%zu d%zu\n", unit_pages, psize_str, ai->static_size,
		ai->reserved_size, ai->dyn_size);

	pcpu_setup_first_chunk(ai, vm.addr);
	goto out_free_ar;

enomem:
	while (--j >= 0)
		pcpu_fc_free(page_address(pages[j]), PAGE_SIZE);
	rc = -ENOMEM;
out_free_ar:
	memblock_free(pages, pages_size);
	pcpu_free_alloc_info(ai);
	return rc;
}

int percpu_alloc_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "embed"))
		pcpu_chosen_fc = PCPU_FC_EMBED;
	else if (!strcmp(str, "page"))
		pcpu_chosen_fc = PCPU_FC_PAGE;
	else
		pr_warn("unknown allocator %s specified\n", str);
	return 0;
}

} // extern "C"

early_param("percpu_alloc", percpu_alloc_setup);
subsys_initcall(percpu_enable_async);
