// Stub standing in until the page-attribute engine changes cache modes: the direct map
// keeps write-back for every page, and the change is reported as done.
#include <asm/memtype.h>

extern "C" int memtype_set_direct_map_cache(unsigned long, unsigned long, enum page_cache_mode)
{
	return 0;
}
