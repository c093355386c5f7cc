// Temporary mappings of physical memory before the kernel's page tables are complete: 8
// boot-time windows of up to 64 pages each in the fixmap area.
#pragma once
#include <orvex/memremap.h>
#include <orvex/types.h>

__BEGIN_DECLS
void early_ioremap_setup(void);
void early_ioremap_reset(void);

// Device memory: kernel read-write, no execute, never encrypted.
void *early_ioremap(resource_size_t phys_addr, unsigned long size);
// RAM: kernel read-write (read-only for the _ro form), encrypted as the platform decides.
void *early_memremap(resource_size_t phys_addr, unsigned long size);
void *early_memremap_ro(resource_size_t phys_addr, unsigned long size);
// The caller's page protection, unchanged.
void *early_memremap_prot(resource_size_t phys_addr, unsigned long size, unsigned long prot_val);
// With or without the memory-encryption bit; the _wp forms are NULL without a WP slot.
void *early_memremap_encrypted(resource_size_t phys_addr, unsigned long size);
void *early_memremap_decrypted(resource_size_t phys_addr, unsigned long size);
void *early_memremap_encrypted_wp(resource_size_t phys_addr, unsigned long size);
void *early_memremap_decrypted_wp(resource_size_t phys_addr, unsigned long size);
// Whether RAM may be reached through the direct map rather than a decrypted mapping.
bool arch_memremap_can_ram_remap(resource_size_t phys_addr, size_t size, unsigned long flags);
bool phys_mem_access_encrypted(resource_size_t phys_addr, size_t size);
void early_iounmap(void *addr, unsigned long size);
void early_memunmap(void *addr, unsigned long size);

// Copies size bytes from physical address src to dest through temporary windows.
void copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size);

int check_early_ioremap_leak(void);

// Slot bookkeeping, visible for the tests: the address handed out per slot (NULL when free).
extern void *prev_map[];
__END_DECLS
