// The x86-64 steps of memory start-up around the page allocator: the memory model and the
// zone limits before it exists, and the hand-over of boot memory when it takes over.
#include <orvex/memblock.h>
#include <orvex/mm.h>
#include <asm/pgtable.h>

extern "C" {

void sparse_init(void);
void register_page_bootmem_info_node(struct pglist_data *pgdat);

void zone_sizes_init(void)
{
	unsigned long max_zone_pfns[MAX_NR_ZONES] = {};

	// DMA32 ends at 4 GiB at most; Movable and Device start empty.
	max_zone_pfns[ZONE_DMA32] = min(max_low_pfn, 0x100000UL);
	max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
	free_area_init(max_zone_pfns);
}

void paging_init(void)
{
	sparse_init();
	zone_sizes_init();
}

void mem_init(void)
{
	// No IOMMU or bounce buffer reserves early memory yet.
	memblock_free_all();
	after_bootmem = 1;
	// The pages of the boot memory map are tagged for a later hot-remove.
	register_page_bootmem_info_node(NODE_DATA(0));
	// The vmalloc area's pre-allocated tables come with the kernel's final page tables.
}

} // extern "C"
