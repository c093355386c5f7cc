// The direct map's cache mode for a range that is also mapped elsewhere, so that both
// mappings of the physical pages agree.
#include <asm/memtype.h>
#include <orvex/mm.h>

extern "C" int ioremap_change_attr(unsigned long vaddr, unsigned long size, enum page_cache_mode pcm)
{
	unsigned long nrpages = PAGE_ALIGN(size) >> PAGE_SHIFT;
	return memtype_set_direct_map_cache(vaddr, nrpages, pcm);
}
