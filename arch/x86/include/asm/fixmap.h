// Fixed-address mappings: page-sized slots at compile-time virtual addresses just below the
// top of the kernel window. Slot i maps at FIXADDR_TOP - i pages, so the slots grow downward.
// Indexes 0..1023 live in level1_fixmap_pgt (level2_fixmap_pgt entries 506 and 507, see
// head_64.S); the boot-time mapping slots 1024..1535 live in one 2 MiB region (level2 entry
// 505) whose last-level table is bm_pte.
#pragma once
#include <orvex/config.h>
#include <orvex/types.h>

constexpr unsigned long FIXADDR_TOP = 0xffffffffff7ff000UL;

// Boot-time mapping slots: 8 windows of 64 pages each.
constexpr unsigned int NR_FIX_BTMAPS = 64;
constexpr unsigned int FIX_BTMAPS_SLOTS = 8;
constexpr unsigned int TOTAL_FIX_BTMAPS = NR_FIX_BTMAPS * FIX_BTMAPS_SLOTS;

enum fixed_addresses : unsigned int {
	FIX_EARLYCON_MEM_BASE = 513, // one page of an early console's registers, uncached
	FIX_APIC_BASE = 514, // the local APIC's register page, uncached
	// One window per IO-APIC index, uncached.
	FIX_IO_APIC_BASE_0 = 515,
	FIX_IO_APIC_BASE_END = FIX_IO_APIC_BASE_0 + 127,
	FIX_BTMAP_END = 1024,
	FIX_BTMAP_BEGIN = FIX_BTMAP_END + TOTAL_FIX_BTMAPS - 1,
	__end_of_fixed_addresses,
};
static_assert(FIX_BTMAP_BEGIN == 1535 && __end_of_fixed_addresses == 1536);

constexpr unsigned long __fix_to_virt(unsigned int idx)
{
	return FIXADDR_TOP - ((unsigned long)idx << PAGE_SHIFT);
}
constexpr unsigned int __virt_to_fix(unsigned long addr)
{
	return (unsigned int)((FIXADDR_TOP - (addr & ~(PAGE_SIZE - 1))) >> PAGE_SHIFT);
}
static inline unsigned long fix_to_virt(unsigned int idx) { return __fix_to_virt(idx); }

// The boot-time slots must share one middle-level (2 MiB) entry: one table page serves them.
static_assert((__fix_to_virt(FIX_BTMAP_BEGIN) >> 21) == (__fix_to_virt(FIX_BTMAP_END) >> 21));

// Raw page-protection bits of a last-level entry.
typedef unsigned long pgprotval_t;

constexpr pgprotval_t FIXMAP_PAGE_CLEAR = 0;
// Present, writable, accessed, dirty, global, no-execute.
constexpr pgprotval_t __PAGE_KERNEL = 0x8000000000000163UL;
constexpr pgprotval_t __PAGE_KERNEL_RO = 0x8000000000000161UL;
constexpr pgprotval_t __PAGE_KERNEL_IO = __PAGE_KERNEL;
// Page-level cache disable and write-through: uncached with the default attribute table.
constexpr pgprotval_t _PAGE_CACHE_UC_BITS = 0x18;

__BEGIN_DECLS
// Sets (or, with empty flags, clears) the entry of one boot-time slot page.
void __early_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprotval_t flags);
// The fixmap setter for use once the kernel page tables are complete; flags 0 unmaps.
void native_set_fixmap(unsigned int idx, phys_addr_t phys, pgprotval_t flags);
bool is_early_ioremap_ptep(const u64 *ptep);
void early_ioremap_init(void);
pgprotval_t early_memremap_pgprot_adjust(resource_size_t phys_addr, unsigned long size,
					 pgprotval_t prot);
__END_DECLS
