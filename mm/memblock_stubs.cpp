// Stubs standing in until the boot memory allocator is built. Allocation is a bump allocator
// over a static 1 MiB buffer in the zero-initialised data: it honours the alignment, returns
// NULL when the buffer is exhausted and never reuses memory, so what it returns is zeroed.
// Freeing does nothing. The memory limits stay 0: no RAM is known.
#include <orvex/memblock.h>
#include <orvex/types.h>

namespace {

constexpr size_t BOOT_POOL_SIZE = 1024 * 1024;
alignas(4096) unsigned char boot_pool[BOOT_POOL_SIZE];
size_t boot_pool_used;

} // namespace

extern "C" {

unsigned long max_pfn;
unsigned long max_low_pfn;
unsigned long min_low_pfn;
unsigned long max_possible_pfn;

void *memblock_alloc(size_t size, size_t align)
{
	if (align == 0)
		align = 8;
	if (align & (align - 1))
		return nullptr;

	unsigned long base = (unsigned long)boot_pool;
	unsigned long start = (base + boot_pool_used + align - 1) & ~(unsigned long)(align - 1);
	if (start < base + boot_pool_used || start - base > BOOT_POOL_SIZE ||
	    size > BOOT_POOL_SIZE - (start - base))
		return nullptr;
	boot_pool_used = start - base + size;
	return (void *)start;
}

void memblock_free(void *, size_t) {}
void memblock_set_bottom_up(bool) {}
void memblock_set_current_limit(phys_addr_t) {}

} // extern "C"
