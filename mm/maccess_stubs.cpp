// Stand-in for reads of kernel memory that must not fault, until the fault-tolerant copy is
// built. Reads are made only where a mapping is known: inside the kernel image, or of RAM
// mapped by the direct map; any other address is refused as unreadable.
#include <orvex/errno.h>
#include <orvex/string.h>
#include <orvex/types.h>
#include <asm/pgtable.h>

extern "C" char _text[], _end[];

namespace {

bool inside(unsigned long start, size_t size, unsigned long lo, unsigned long hi)
{
	return start >= lo && start <= hi && size <= hi - start;
}

bool direct_map_ram(unsigned long start, size_t size)
{
	unsigned long end_mapped = page_offset_base + (max_pfn_mapped << PAGE_SHIFT);
	if (!inside(start, size, page_offset_base, end_mapped))
		return false;
	unsigned long pfn = (start - page_offset_base) >> PAGE_SHIFT;
	unsigned long epfn = (start - page_offset_base + size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	return pfn_range_is_mapped(pfn, epfn);
}

} // namespace

extern "C" long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
	unsigned long start = (unsigned long)src;

	if (!inside(start, size, (unsigned long)_text, (unsigned long)_end) &&
	    !direct_map_ram(start, size))
		return -EFAULT;
	memcpy(dst, src, size);
	return 0;
}
