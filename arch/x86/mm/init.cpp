// The direct map at boot: which page sizes it may use, how a physical range is split into
// pieces of one page size, the walk that maps all RAM in growing steps while taking the
// page tables from memory already mapped, the record of mapped ranges, and the freeing of
// init memory at the end of boot.
#define pr_fmt(fmt) fmt
#include <asm/realmode.h>
#include <asm/cpufeature.h>
#include <asm/e820.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>
#include <asm/tlbflush.h>
#include <orvex/bug.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/memblock.h>
#include <orvex/mm.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <asm/page_64.h>
#include "mm_internal.h"
// Last: its flag macros collide with constants of the headers above.
#include <asm/processor-flags.h>

extern "C" {
extern unsigned long mmu_cr4_features;
extern unsigned long _brk_start, _brk_end;
void *extend_brk(size_t size, size_t align);
}

// The byte init memory is filled with when it is freed.
constexpr int POISON_FREE_INITMEM = 0xcc;

extern "C" {

// The page sizes the direct map may use: bit PG_LEVEL_2M, bit PG_LEVEL_1G.
unsigned int page_size_mask __ro_after_init;

__attribute__((section(".data"))) u64 __default_kernel_pte_mask = ~0ULL;

// The early page-table buffer in the boot heap (frame numbers).
unsigned long pgt_buf_start;
unsigned long pgt_buf_end;
unsigned long pgt_buf_top;
bool can_use_brk_pgt = true;

// The mapped physical ranges (frames), merged and sorted.
struct pfn_range pfn_mapped[E820_MAX_ENTRIES];
int nr_pfn_mapped;
unsigned long max_pfn_mapped;
unsigned long max_low_pfn_mapped;
// Lowest frame already mapped during the boot build: page tables come from above it.
unsigned long min_pfn_mapped;

// The top-level entry the real-mode trampoline uses for the direct map.
pgd_t trampoline_pgd_entry;

} // extern "C"

namespace {

constexpr unsigned int NR_RANGE_MR = 5;
constexpr unsigned int INIT_PGT_BUF_SIZE = 12 * PAGE_SIZE;
constexpr unsigned long PFN_PMD = PMD_SIZE >> PAGE_SHIFT;
constexpr unsigned long PFN_PUD = PUD_SIZE >> PAGE_SHIFT;
constexpr unsigned int MASK_2M = 1U << PG_LEVEL_2M;
constexpr unsigned int MASK_1G = 1U << PG_LEVEL_1G;

// Intel processors whose global-page flush misses entries with PCIDs before this
// microcode.
const struct x86_cpu_id invlpg_miss_ids[] = {
	x86_cpu_match(X86_VENDOR_INTEL, 6, 0x97, X86_STEPPING_ANY, X86_FEATURE_ANY, 0x2e),
	x86_cpu_match(X86_VENDOR_INTEL, 6, 0x9a, X86_STEPPING_ANY, X86_FEATURE_ANY, 0x42c),
	x86_cpu_match(X86_VENDOR_INTEL, 6, 0xbe, X86_STEPPING_ANY, X86_FEATURE_ANY, 0x11),
	x86_cpu_match(X86_VENDOR_INTEL, 6, 0xb7, X86_STEPPING_ANY, X86_FEATURE_ANY, 0x118),
	x86_cpu_match(X86_VENDOR_INTEL, 6, 0xba, X86_STEPPING_ANY, X86_FEATURE_ANY, 0x4117),
	x86_cpu_match(X86_VENDOR_INTEL, 6, 0xbf, X86_STEPPING_ANY, X86_FEATURE_ANY, 0x2e),
	{},
};

// CR4 bits set here are also what other processors start with.
void cr4_set_bits_and_update_boot(unsigned long mask)
{
	mmu_cr4_features |= mask;
	if (trampoline_cr4_features)
		*trampoline_cr4_features = (u32)mmu_cr4_features;
	cr4_set_bits(mask);
}

void __init setup_pcid(void)
{
	if (!boot_cpu_has(X86_FEATURE_PCID))
		return;

	const struct x86_cpu_id *m = x86_match_cpu(invlpg_miss_ids);
	if (m && boot_cpu_data.microcode < m->driver_data) {
		pr_info("Incomplete global flushes, disabling PCID");
		setup_clear_cpu_cap(X86_FEATURE_PCID);
		return;
	}
	// PCID without PGE is not supported: global kernel entries are what lets a PCID
	// switch keep the kernel's translations.
	if (boot_cpu_has(X86_FEATURE_PGE))
		cr4_set_bits(X86_CR4_PCIDE);
	else
		setup_clear_cpu_cap(X86_FEATURE_PCID);
}

int save_mr(struct map_range *mr, int nr_range, unsigned long start_pfn, unsigned long end_pfn,
	    unsigned int mask)
{
	if (start_pfn < end_pfn) {
		if (nr_range >= (int)NR_RANGE_MR)
			panic("run out of range for init_memory_mapping\n");
		mr[nr_range].start = start_pfn << PAGE_SHIFT;
		mr[nr_range].end = end_pfn << PAGE_SHIFT;
		mr[nr_range].page_size_mask = mask;
		nr_range++;
	}
	return nr_range;
}

// Before the page allocator runs, a piece gets a larger page size when the whole aligned
// span around it is RAM.
void adjust_range_page_size_mask(struct map_range *mr, int nr_range)
{
	for (int i = 0; i < nr_range; i++) {
		if ((page_size_mask & MASK_2M) && !(mr[i].page_size_mask & MASK_2M)) {
			unsigned long start = round_down(mr[i].start, PMD_SIZE);
			unsigned long end = round_up(mr[i].end, PMD_SIZE);
			if (memblock_is_region_memory(start, end - start))
				mr[i].page_size_mask |= MASK_2M;
		}
		if ((page_size_mask & MASK_1G) && !(mr[i].page_size_mask & MASK_1G)) {
			unsigned long start = round_down(mr[i].start, PUD_SIZE);
			unsigned long end = round_up(mr[i].end, PUD_SIZE);
			if (memblock_is_region_memory(start, end - start))
				mr[i].page_size_mask |= MASK_1G;
		}
	}
}

const char *page_size_string(const struct map_range *mr)
{
	if (mr->page_size_mask & MASK_1G)
		return "1G";
	if (mr->page_size_mask & MASK_2M)
		return "2M";
	return "4k";
}

// Adds [start_pfn, end_pfn) to the mapped-range record, merging overlapping or touching
// ranges and keeping the record sorted.
void add_pfn_range_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	if (start_pfn >= end_pfn)
		return;
	// Absorb every range that overlaps or touches the new one.
	int j = 0;
	for (int i = 0; i < nr_pfn_mapped; i++) {
		struct pfn_range r = pfn_mapped[i];
		if (r.end >= start_pfn && r.start <= end_pfn) {
			start_pfn = min(start_pfn, (unsigned long)r.start);
			end_pfn = max(end_pfn, (unsigned long)r.end);
			continue;
		}
		pfn_mapped[j++] = r;
	}
	if (j >= (int)E820_MAX_ENTRIES)
		panic("init_memory_mapping: the mapped-range record is full\n");
	int pos = j;
	while (pos > 0 && pfn_mapped[pos - 1].start > start_pfn) {
		pfn_mapped[pos] = pfn_mapped[pos - 1];
		pos--;
	}
	pfn_mapped[pos].start = start_pfn;
	pfn_mapped[pos].end = end_pfn;
	nr_pfn_mapped = j + 1;

	max_pfn_mapped = max(max_pfn_mapped, end_pfn);
	if (start_pfn < (1UL << (32 - PAGE_SHIFT)))
		max_low_pfn_mapped = max(max_low_pfn_mapped, min(end_pfn, 1UL << (32 - PAGE_SHIFT)));
}

// Maps the RAM of [r_start, r_end) and returns how much RAM that was.
unsigned long __init init_range_memory_mapping(unsigned long r_start, unsigned long r_end)
{
	unsigned long start_pfn, end_pfn, mapped_ram_size = 0;
	int i;

	for_each_mem_pfn_range(i, NUMA_NO_NODE, &start_pfn, &end_pfn, nullptr) {
		u64 start = clamp((u64)PFN_PHYS(start_pfn), (u64)r_start, (u64)r_end);
		u64 end = clamp((u64)PFN_PHYS(end_pfn), (u64)r_start, (u64)r_end);
		if (start >= end)
			continue;
		// Tables for a range that overlaps the free part of the early buffer must not
		// come from that buffer.
		can_use_brk_pgt = max(start, (u64)pgt_buf_end << PAGE_SHIFT) >=
				  min(end, (u64)pgt_buf_top << PAGE_SHIFT);
		init_memory_mapping(start, end, PAGE_KERNEL);
		mapped_ram_size += end - start;
		can_use_brk_pgt = true;
	}
	return mapped_ram_size;
}

// Steps grow by 256 once a step's worth of RAM is mapped, so that a large machine is mapped
// in few rounds while the first tables fit the early buffer.
inline unsigned long get_new_step_size(unsigned long step_size)
{
	return step_size << (PMD_SHIFT - PAGE_SHIFT - 1);
}

void __init memory_map_top_down(unsigned long map_start, unsigned long map_end)
{
	unsigned long real_end, last_start, step_size, mapped_ram_size = 0;

	// A free 2 MiB block near the top, so that the first chunk's tables come from RAM it
	// maps itself.
	phys_addr_t addr = memblock_phys_alloc_range(PMD_SIZE, PMD_SIZE, map_start, map_end);
	if (!addr) {
		pr_warn("Failed to release memory for alloc_low_pages()");
		real_end = max(map_start, ALIGN_DOWN(map_end, PMD_SIZE));
	} else {
		memblock_phys_free(addr, PMD_SIZE);
		real_end = addr + PMD_SIZE;
	}

	step_size = PMD_SIZE;
	min_pfn_mapped = real_end >> PAGE_SHIFT;
	last_start = real_end;

	while (last_start > map_start) {
		unsigned long start;
		if (last_start > step_size) {
			start = round_down(last_start - 1, step_size);
			if (start < map_start)
				start = map_start;
		} else {
			start = map_start;
		}
		mapped_ram_size += init_range_memory_mapping(start, last_start);
		last_start = start;
		min_pfn_mapped = last_start >> PAGE_SHIFT;
		if (mapped_ram_size >= step_size)
			step_size = get_new_step_size(step_size);
	}

	if (real_end < map_end)
		init_range_memory_mapping(real_end, map_end);
}

void __init memory_map_bottom_up(unsigned long map_start, unsigned long map_end)
{
	unsigned long next, start = map_start, mapped_ram_size = 0;
	unsigned long step_size = PMD_SIZE;

	min_pfn_mapped = start >> PAGE_SHIFT;
	while (start < map_end) {
		if (step_size && map_end - start > step_size) {
			next = round_up(start + 1, step_size);
			if (next > map_end)
				next = map_end;
		} else {
			next = map_end;
		}
		mapped_ram_size += init_range_memory_mapping(start, next);
		start = next;
		if (mapped_ram_size >= step_size)
			step_size = get_new_step_size(step_size);
	}
}

} // namespace

extern "C" {

int __init split_mem_range(struct map_range *mr, int nr_range, unsigned long start,
			   unsigned long end)
{
	unsigned long start_pfn, end_pfn, limit_pfn = PFN_DOWN(end);
	unsigned long pfn = PFN_DOWN(start);

	// Head: 4 KiB pages up to the first 2 MiB boundary.
	start_pfn = pfn;
	end_pfn = round_up(pfn, PFN_PMD);
	if (end_pfn > limit_pfn)
		end_pfn = limit_pfn;
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, 0);
		pfn = end_pfn;
	}

	// 2 MiB pages up to the first 1 GiB boundary.
	start_pfn = round_up(pfn, PFN_PMD);
	end_pfn = round_up(pfn, PFN_PUD);
	if (end_pfn > round_down(limit_pfn, PFN_PMD))
		end_pfn = round_down(limit_pfn, PFN_PMD);
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, page_size_mask & MASK_2M);
		pfn = end_pfn;
	}

	// Whole gigabytes.
	start_pfn = round_up(pfn, PFN_PUD);
	end_pfn = round_down(limit_pfn, PFN_PUD);
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, page_size_mask & (MASK_2M | MASK_1G));
		pfn = end_pfn;
	}

	// 2 MiB pages after the last gigabyte.
	start_pfn = round_up(pfn, PFN_PMD);
	end_pfn = round_down(limit_pfn, PFN_PMD);
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, page_size_mask & MASK_2M);
		pfn = end_pfn;
	}

	// Tail: 4 KiB pages.
	nr_range = save_mr(mr, nr_range, pfn, limit_pfn, 0);

	if (!after_bootmem)
		adjust_range_page_size_mask(mr, nr_range);

	// Merge neighbours of one page size.
	for (int i = 0; nr_range > 1 && i < nr_range - 1; i++) {
		if (mr[i].end != mr[i + 1].start || mr[i].page_size_mask != mr[i + 1].page_size_mask)
			continue;
		unsigned long old_start = mr[i].start;
		memmove(&mr[i], &mr[i + 1], (size_t)(nr_range - 1 - i) * sizeof(struct map_range));
		mr[i--].start = old_start;
		nr_range--;
	}

	for (int i = 0; i < nr_range; i++)
		pr_debug(" [mem %#010lx-%#010lx] page %s\n", mr[i].start, mr[i].end - 1,
			 page_size_string(&mr[i]));
	return nr_range;
}

void __init probe_page_size_mask(void)
{
	page_size_mask |= MASK_2M;
	cr4_set_bits_and_update_boot(X86_CR4_PSE);

	__supported_pte_mask &= ~_PAGE_GLOBAL;
	if (boot_cpu_has(X86_FEATURE_PGE)) {
		cr4_set_bits_and_update_boot(X86_CR4_PGE);
		__supported_pte_mask |= _PAGE_GLOBAL;
	}

	__default_kernel_pte_mask = __supported_pte_mask;
	// Under page-table isolation kernel mappings must not survive a switch to user space.
	if (boot_cpu_has(X86_FEATURE_PTI))
		__default_kernel_pte_mask &= ~_PAGE_GLOBAL;

	if (direct_gbpages && boot_cpu_has(X86_FEATURE_PDPE1GB)) {
		printk(KERN_INFO "Using GB pages for direct mapping\n");
		page_size_mask |= MASK_1G;
	} else {
		direct_gbpages = 0;
	}
}

unsigned long init_memory_mapping(unsigned long start, unsigned long end, pgprot_t prot)
{
	struct map_range mr[NR_RANGE_MR] = {};
	unsigned long ret = 0;

	pr_debug("init_memory_mapping: [mem %#010lx-%#010lx]\n", start, end - 1);
	int nr_range = split_mem_range(mr, 0, start, end);
	for (int i = 0; i < nr_range; i++)
		ret = kernel_physical_mapping_init(mr[i].start, mr[i].end, mr[i].page_size_mask, prot);

	add_pfn_range_mapped(start >> PAGE_SHIFT, ret >> PAGE_SHIFT);
	return ret >> PAGE_SHIFT;
}

bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	for (int i = 0; i < nr_pfn_mapped; i++)
		if (start_pfn >= pfn_mapped[i].start && end_pfn <= pfn_mapped[i].end)
			return true;
	return false;
}

unsigned long get_max_mapped(void) { return max_pfn_mapped << PAGE_SHIFT; }

void *alloc_low_pages(unsigned int num)
{
	unsigned long pfn;

	if (after_bootmem) {
		unsigned int order = 0;
		while ((1U << order) < num)
			order++;
		return (void *)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, order);
	}

	if (pgt_buf_end + num > pgt_buf_top || !can_use_brk_pgt) {
		phys_addr_t ret = 0;
		if (min_pfn_mapped < max_pfn_mapped)
			ret = memblock_phys_alloc_range(PAGE_SIZE * num, PAGE_SIZE,
							min_pfn_mapped << PAGE_SHIFT,
							max_pfn_mapped << PAGE_SHIFT);
		if (ret)
			pfn = ret >> PAGE_SHIFT;
		else if (can_use_brk_pgt && _brk_start)
			pfn = __pa(extend_brk(PAGE_SIZE * num, PAGE_SIZE)) >> PAGE_SHIFT;
		else
			panic("alloc_low_pages: can not alloc memory");
	} else {
		pfn = pgt_buf_end;
		pgt_buf_end += num;
	}

	for (unsigned int i = 0; i < num; i++)
		clear_page(__va((pfn + i) << PAGE_SHIFT));
	return __va(pfn << PAGE_SHIFT);
}

void *alloc_low_page(void) { return alloc_low_pages(1); }

void __init early_alloc_pgt_buf(void)
{
	unsigned long tables = INIT_PGT_BUF_SIZE;
	phys_addr_t base = __pa(extend_brk(tables, PAGE_SIZE));

	pgt_buf_start = base >> PAGE_SHIFT;
	pgt_buf_end = pgt_buf_start;
	pgt_buf_top = pgt_buf_start + (tables >> PAGE_SHIFT);
}

void __init init_mem_mapping(void)
{
	pti_check_boottime_disable();
	probe_page_size_mask();
	setup_pcid();

	unsigned long end = max_pfn << PAGE_SHIFT;

	// The ISA range is always mapped, whatever its holes.
	init_memory_mapping(0, ISA_END_ADDRESS, PAGE_KERNEL);

	// The trampoline reaches the direct map through the kernel table's entry.
	trampoline_pgd_entry = *pgd_offset_k(page_offset_base);

	if (memblock_bottom_up()) {
		unsigned long kernel_end = __pa_symbol(_end);
		memory_map_bottom_up(kernel_end, end);
		memory_map_bottom_up(ISA_END_ADDRESS, kernel_end);
	} else {
		memory_map_top_down(ISA_END_ADDRESS, end);
	}

	if (max_pfn > max_low_pfn)
		max_low_pfn = max_pfn;

	// From here on the early page-fault path no longer serves the direct map.
	pv_mmu_ops.write_cr3(__pa(swapper_pg_dir) | sme_me_mask);
	__flush_tlb_all();
}

// ---------------------------------------------------------------------------------------
// Freeing init memory

void free_init_pages(const char *what, unsigned long begin, unsigned long end)
{
	unsigned long begin_aligned = PFN_ALIGN(begin);
	unsigned long end_aligned = end & PAGE_MASK;

	if (WARN_ON(begin_aligned != begin || end_aligned != end)) {
		begin = begin_aligned;
		end = end_aligned;
	}
	if (end <= begin)
		return;

	int numpages = (int)((end - begin) >> PAGE_SHIFT);
	set_memory_nx(begin, numpages);
	set_memory_rw(begin, numpages);
	free_reserved_area((void *)begin, (void *)end, POISON_FREE_INITMEM, what);
}

void free_kernel_image_pages(const char *what, void *begin, void *end)
{
	free_init_pages(what, (unsigned long)begin, (unsigned long)end);
	// Under page-table isolation the kernel-image alias of freed pages would stay
	// visible in the user-mode tables: remove it, keeping the direct-map alias.
	if (boot_cpu_has(X86_FEATURE_PTI) && end > begin)
		set_memory_np_noalias((unsigned long)begin,
				      (int)(((unsigned long)end - (unsigned long)begin) >> PAGE_SHIFT));
}

void free_initmem(void)
{
	// The firmware memory map's tables live in init data.
	e820__reallocate_tables();
	free_kernel_image_pages("unused kernel image (initmem)", __init_begin, __init_end);
}

void free_initrd_mem(unsigned long start, unsigned long end)
{
	// The end is rounded up: the archive's partial last page is freed too.
	free_init_pages("initrd", start, PFN_ALIGN(end));
}

} // extern "C"
