// Pages that hold the memory core's own boot-time bookkeeping (the node structure, each
// section's memory map and usage record) are tagged with what they hold, so that removing
// boot memory later knows which reserved pages it may give back and when their last user
// is gone.
#include <orvex/atomic.h>
#include <orvex/mm.h>
#include <orvex/mmzone.h>
#include <orvex/page-flags.h>

// The kinds of information a tagged page holds (its index); the memory map's own pages
// (kind 12) are tagged by the architecture.
constexpr unsigned long MIX_SECTION_INFO = 13;
constexpr unsigned long NODE_INFO = 14;

extern "C" {

void register_page_bootmem_memmap(unsigned long section_nr, struct page *start_page,
				  unsigned long nr_pages);

void get_page_bootmem(unsigned long info, struct page *page, unsigned long type)
{
	page->index = type;
	SetPagePrivate(page);
	page->private_ = info;
	atomic_inc(&page->_refcount);
}

void put_page_bootmem(struct page *page)
{
	// A reserved page starts with one reference: the last tag leaves it at that.
	if (atomic_dec_return(&page->_refcount) == 1) {
		page->index = 0;
		ClearPagePrivate(page);
		page->private_ = 0;
		INIT_LIST_HEAD(&page->lru);
		free_reserved_page(page);
	}
}

static void register_page_bootmem_info_section(unsigned long start_pfn)
{
	unsigned long section_nr = pfn_to_section_nr(start_pfn);
	struct mem_section *ms = __nr_to_section(section_nr);

	register_page_bootmem_memmap(section_nr, pfn_to_page(start_pfn), PAGES_PER_SECTION);

	struct mem_section_usage *usage = ms->usage;
	struct page *page = virt_to_page(usage);
	unsigned long mapsize = PAGE_ALIGN(sizeof(*usage) + ((unsigned long)usage & ~PAGE_MASK)) >>
				PAGE_SHIFT;
	for (unsigned long i = 0; i < mapsize; i++, page++)
		get_page_bootmem(section_nr, page, MIX_SECTION_INFO);
}

void register_page_bootmem_info_node(struct pglist_data *pgdat)
{
	int node = pgdat->node_id;

	// The node structure itself (in the kernel image on this single-node system).
	struct page *page = virt_to_page(pgdat);
	unsigned long nr_pages = PAGE_ALIGN(sizeof(*pgdat) + ((unsigned long)pgdat & ~PAGE_MASK)) >>
				 PAGE_SHIFT;
	for (unsigned long i = 0; i < nr_pages; i++, page++)
		get_page_bootmem((unsigned long)node, page, NODE_INFO);

	unsigned long end_pfn = pgdat_end_pfn(pgdat);
	for (unsigned long pfn = pgdat->node_start_pfn & ~(PAGES_PER_SECTION - 1); pfn < end_pfn;
	     pfn += PAGES_PER_SECTION) {
		// Every valid section of this node's span belongs to it: there is one node.
		if (pfn_valid(pfn))
			register_page_bootmem_info_section(pfn);
	}
}

} // extern "C"
