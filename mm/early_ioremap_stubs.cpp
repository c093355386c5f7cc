// Stubs standing in for the early remapping slots until boot memory management is built:
// the early page-fault path maps the direct map on demand, so a direct-map address serves.
#include <orvex/early_ioremap.h>
#include <asm/head64.h>

void *early_ioremap(resource_size_t phys_addr, unsigned long) { return __va(phys_addr); }
void early_iounmap(void *, unsigned long) {}
void *early_memremap(resource_size_t phys_addr, unsigned long) { return __va(phys_addr); }
void early_memunmap(void *, unsigned long) {}
