// Translation between kernel virtual addresses, physical addresses and frame numbers.
#pragma once
#include <orvex/config.h>
#include <orvex/types.h>
#include <asm/head64.h>
#include <asm/page_types.h>

// Physical address of a direct-map or kernel-image address.
static inline unsigned long __phys_addr(unsigned long x)
{
	if (x >= __START_KERNEL_map)
		return x - __START_KERNEL_map + phys_base;
	return x - page_offset_base;
}
#define __pa(x) __phys_addr((unsigned long)(x))
static inline unsigned long virt_to_phys(const volatile void *x) { return __pa(x); }
static inline void *phys_to_virt(unsigned long phys) { return __va(phys); }
static inline void *pfn_to_kaddr(unsigned long pfn) { return __va(pfn << PAGE_SHIFT); }
#define PFN_ALIGN(x) (((unsigned long)(x) + (PAGE_SIZE - 1)) & PAGE_MASK)

__BEGIN_DECLS
bool __virt_addr_valid(unsigned long x);
__END_DECLS
#define virt_addr_valid(kaddr) __virt_addr_valid((unsigned long)(kaddr))
