// The x86 part of tagging the boot memory map: each page that backs a section's piece of
// the virtual memory map is tagged with the section, whatever leaf size maps it.
#include <orvex/mm.h>
#include <orvex/vmalloc.h>

extern "C" {

void get_page_bootmem(unsigned long info, struct page *page, unsigned long type);

void register_page_bootmem_memmap(unsigned long section_nr, struct page *start_page,
				  unsigned long nr_pages)
{
	constexpr unsigned long SECTION_INFO = 12;
	unsigned long addr = (unsigned long)start_page & PAGE_MASK;
	unsigned long end = PAGE_ALIGN((unsigned long)(start_page + nr_pages));

	for (; addr < end; addr += PAGE_SIZE) {
		// The table walk finds the backing page inside 4 KiB, 2 MiB and 1 GiB leaves.
		struct page *page = vmalloc_to_page((void *)addr);
		if (page)
			get_page_bootmem(section_nr, page, SECTION_INFO);
	}
}

} // extern "C"
