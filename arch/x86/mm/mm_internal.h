// Shared between the direct-map builder files.
#pragma once
#include <orvex/types.h>
#include <asm/pgtable_types.h>

// One piece of a range to map: [start, end) physical, with the page sizes it may use.
struct map_range {
	unsigned long start;
	unsigned long end;
	unsigned int page_size_mask;
};

__BEGIN_DECLS
extern unsigned int page_size_mask;
extern unsigned long pgt_buf_start, pgt_buf_end, pgt_buf_top;
extern bool can_use_brk_pgt;
extern unsigned long min_pfn_mapped;

int split_mem_range(struct map_range *mr, int nr_range, unsigned long start, unsigned long end);
void *alloc_low_pages(unsigned int num);
void *alloc_low_page(void);
void probe_page_size_mask(void);
// The protection half of mark_rodata_ro: text and read-only data read-only, everything after
// the text non-executable. Repeating it changes nothing.
void protect_kernel_image(void);
// Where the attribute engine takes zeroed page-table pages when it builds a private table:
// the page allocator unless set (tests replace it to make allocations fail).
extern unsigned long (*cpa_pgt_page_alloc)(void);

// The page-descriptor array's partly used 2 MiB pages: the unused parts hold this byte; the
// unused tail of the last page populated is remembered instead of filled.
constexpr u8 PAGE_UNUSED = 0xfd;
constexpr size_t PAGE_DESC_SIZE = 64;
extern unsigned long unused_pmd_start;
void vmemmap_flush_unused_pmd(void);
void __vmemmap_use_sub_pmd(unsigned long start);

// The memory block size for an end of RAM: the size set at boot if any, else the probe's
// choice for bare metal or a hypervisor.
extern unsigned long set_memory_block_size;
unsigned long probe_memory_block_size_for(unsigned long end_of_ram, bool hypervisor,
					  unsigned long set_size);
__END_DECLS
