// The page table behind the boot-time mapping slots: one static last-level table (bm_pte)
// linked into the kernel's page tables at the 2 MiB region that holds fixmap slots
// 1024..1535, and the setter that writes its entries.
#include <asm/coco.h>
#include <asm/fixmap.h>
#include <asm/head64.h>
#include <asm/special_insns.h>
#include <orvex/early_ioremap.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/string.h>

namespace {

// Present, writable, user, accessed, dirty: the flags of a table entry.
constexpr u64 _PAGE_TABLE = 0x67;

u64 bm_pte[PTRS_PER_TABLE] __page_aligned_bss;

inline u64 *table_of(u64 entry) { return (u64 *)__va(entry & PTE_PFN_MASK & ~sme_me_mask); }

// The middle-level entry covering addr, walked from the page table in CR3.
u64 *early_ioremap_pmd(unsigned long addr)
{
	u64 *pgd = (u64 *)__va(__native_read_cr3() & PTE_PFN_MASK & ~sme_me_mask);
	u64 *pgd_e = &pgd[(addr >> PGDIR_SHIFT) % PTRS_PER_TABLE];
	if (!(*pgd_e & _PAGE_PRESENT))
		panic("early_ioremap: no upper table for %#lx\n", addr);
	u64 *pud_e = &table_of(*pgd_e)[(addr >> PUD_SHIFT) % PTRS_PER_TABLE];
	if (!(*pud_e & _PAGE_PRESENT))
		panic("early_ioremap: no middle table for %#lx\n", addr);
	return &table_of(*pud_e)[(addr >> PMD_SHIFT) % PTRS_PER_TABLE];
}

inline u64 *early_ioremap_pte(unsigned long addr)
{
	return &bm_pte[(addr >> PAGE_SHIFT) % PTRS_PER_TABLE];
}

inline void flush_tlb_one_kernel(unsigned long addr)
{
	asm volatile("invlpg (%0)" ::"r"(addr) : "memory");
}

} // namespace

extern "C" {

bool is_early_ioremap_ptep(const u64 *ptep)
{
	return ptep >= &bm_pte[0] && ptep < &bm_pte[PTRS_PER_TABLE];
}

void __init early_ioremap_init(void)
{
	early_ioremap_setup();

	u64 *pmd = early_ioremap_pmd(__fix_to_virt(FIX_BTMAP_BEGIN));
	memset(bm_pte, 0, sizeof(bm_pte));
	*pmd = __pa_symbol(bm_pte) + _PAGE_TABLE + sme_me_mask;
	// The kernel-window tables are shared by every top-level table, but the processor may
	// hold the old (empty) entry in its paging-structure caches.
	for (unsigned int idx = FIX_BTMAP_END; idx <= FIX_BTMAP_BEGIN; idx++)
		flush_tlb_one_kernel(__fix_to_virt(idx));
}

void __early_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprotval_t flags)
{
	if (idx < FIX_BTMAP_END || idx >= __end_of_fixed_addresses)
		panic("__early_set_fixmap: slot %u outside the boot-time slots\n", idx);

	unsigned long addr = __fix_to_virt(idx);
	u64 *pte = early_ioremap_pte(addr);
	flags &= __supported_pte_mask;
	if (flags)
		*pte = (phys & PTE_PFN_MASK) | flags;
	else
		*pte = 0;
	flush_tlb_one_kernel(addr);
}

} // extern "C"
