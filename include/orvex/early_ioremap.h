// Temporary mappings of physical memory before the kernel's page tables are complete.
#pragma once
#include <orvex/types.h>

__BEGIN_DECLS
void *early_ioremap(resource_size_t phys_addr, unsigned long size);
void early_iounmap(void *addr, unsigned long size);
void *early_memremap(resource_size_t phys_addr, unsigned long size);
void early_memunmap(void *addr, unsigned long size);
__END_DECLS
