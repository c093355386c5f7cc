// The direct map's cache mode for a range that is also mapped elsewhere, so that both
// mappings of the physical pages agree.
#include <asm/memtype.h>
#include <orvex/mm.h>
#include <asm/set_memory.h>

extern "C" int ioremap_change_attr(unsigned long vaddr, unsigned long size, enum page_cache_mode pcm)
{
	unsigned long nrpages = PAGE_ALIGN(size) >> PAGE_SHIFT;
	return memtype_set_direct_map_cache(vaddr, nrpages, pcm);
}

// The direct map of [vaddr, vaddr + numpages pages) takes the cache mode: write-combining,
// write-through and the uncached kinds through the attribute engine, anything else back to
// write-back.
extern "C" int memtype_set_direct_map_cache(unsigned long vaddr, unsigned long numpages,
					    enum page_cache_mode pcm)
{
	int n = (int)numpages;

	switch (pcm) {
	case _PAGE_CACHE_MODE_UC:
	case _PAGE_CACHE_MODE_UC_MINUS:
		return _set_memory_uc(vaddr, n);
	case _PAGE_CACHE_MODE_WC:
		return _set_memory_wc(vaddr, n);
	case _PAGE_CACHE_MODE_WT:
		return _set_memory_wt(vaddr, n);
	default:
		return _set_memory_wb(vaddr, n);
	}
}
