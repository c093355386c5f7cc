// Memory hot-plug on x86-64: the direct map grows and shrinks with the memory, the limits
// follow it, the page-descriptor array's part for the memory is torn down on removal (a
// shared 2 MiB array page only when every part of it is unused), and the memory block size
// exposed to the device model is chosen once.
#include <asm/cpufeature.h>
#include <asm/kaslr.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>
#include <asm/tlbflush.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/memblock.h>
#include <orvex/memory_hotplug.h>
#include <orvex/mm.h>
#include <orvex/mm_struct.h>
#include <orvex/page-flags.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include "arch/x86/mm/mm_internal.h"

extern "C" {
extern void *high_memory;
// The block size set at boot (0: none), and the size chosen (0: not yet).
unsigned long set_memory_block_size;
unsigned long memory_block_size_probed;
}

namespace {

constexpr unsigned long MIN_MEMORY_BLOCK_SIZE = 128UL << 20; // one section
constexpr unsigned long MAX_BLOCK_SIZE = 64UL << 30;
constexpr unsigned long MAX_PROBED_BLOCK_SIZE = 2UL << 30;
constexpr unsigned long BLOCK_PROBE_THRESHOLD = 64UL << 30;


void update_end_of_memory_vars(u64 start, u64 size)
{
	unsigned long end_pfn = PFN_UP(start + size);
	if (end_pfn > max_pfn) {
		max_pfn = end_pfn;
		max_low_pfn = end_pfn;
		high_memory = __va(end_pfn << PAGE_SHIFT);
	}
}

// A page of tables or of the array: boot memory goes back as reserved pages, the rest to
// the page allocator.
void free_pagetable(struct page *page, unsigned int order)
{
	if (PageReserved(page)) {
		for (unsigned long i = 0; i < (1UL << order); i++)
			free_reserved_page(page + i);
		return;
	}
	__free_pages(page, order);
}

void free_hugepage_table(struct page *page, struct vmem_altmap *altmap)
{
	if (altmap)
		altmap->alloc -= PMD_SIZE >> PAGE_SHIFT;
	else
		free_pagetable(page, get_order(PMD_SIZE));
}

bool table_empty(const pteval_t *t)
{
	for (unsigned int i = 0; i < PTRS_PER_PTE; i++)
		if (t[i])
			return false;
	return true;
}

void free_pte_table(pte_t *pte_start, pmd_t *pmd)
{
	if (!table_empty((pteval_t *)pte_start))
		return;
	free_pagetable(virt_to_page(pte_start), 0);
	spin_guard guard(&init_mm.page_table_lock);
	pmd_clear(pmd);
}

void free_pmd_table(pmd_t *pmd_start, pud_t *pud)
{
	if (!table_empty((pteval_t *)pmd_start))
		return;
	free_pagetable(virt_to_page(pmd_start), 0);
	spin_guard guard(&init_mm.page_table_lock);
	pud_clear(pud);
}

void remove_pte_table(pte_t *pte_start, unsigned long addr, unsigned long end, bool direct)
{
	unsigned long pages = 0;

	for (pte_t *pte = pte_start + pte_index(addr); addr < end; addr = (addr + PAGE_SIZE) & PAGE_MASK, pte++) {
		if (!pte_present(*pte))
			continue;
		if (!direct)
			free_pagetable(pfn_to_page(pte_pfn(*pte)), 0);
		spin_guard guard(&init_mm.page_table_lock);
		pte_clear(&init_mm, addr, pte);
		pages++;
	}
	if (direct && pages)
		update_page_count(PG_LEVEL_4K, -pages);
}

void remove_pmd_table(pmd_t *pmd_start, unsigned long addr, unsigned long end, bool direct,
		      struct vmem_altmap *altmap)
{
	unsigned long pages = 0, next;

	for (pmd_t *pmd = pmd_start + pmd_index(addr); addr < end; addr = next, pmd++) {
		next = pmd_addr_end(addr, end);
		if (!pmd_present(*pmd))
			continue;
		if (pmd_leaf(*pmd)) {
			if (IS_ALIGNED(addr, PMD_SIZE) && IS_ALIGNED(next, PMD_SIZE)) {
				if (!direct)
					free_hugepage_table(pfn_to_page(pmd_pfn(*pmd)), altmap);
				spin_guard guard(&init_mm.page_table_lock);
				pmd_clear(pmd);
				pages++;
			} else if (!direct) {
				// Part of a shared array page: it goes once all of it is unused.
				vmemmap_flush_unused_pmd();
				memset((void *)addr, PAGE_UNUSED, next - addr);
				if (!memchr_inv((void *)ALIGN_DOWN(addr, PMD_SIZE), PAGE_UNUSED, PMD_SIZE)) {
					free_hugepage_table(pfn_to_page(pmd_pfn(*pmd)), altmap);
					spin_guard guard(&init_mm.page_table_lock);
					pmd_clear(pmd);
				}
			}
			continue;
		}
		pte_t *pte_base = pmd_page_vaddr(*pmd);
		remove_pte_table(pte_base, addr, next, direct);
		free_pte_table(pte_base, pmd);
	}
	if (direct && pages)
		update_page_count(PG_LEVEL_2M, -pages);
}

// A 1 GiB leaf of which only a part goes: 2 MiB leaves with the same frames and protection
// first, so that the part removed can be cleared and nothing of it stays mapped.
bool split_pud_leaf(pud_t *pud)
{
	pmd_t *pmd = (pmd_t *)get_zeroed_page(GFP_KERNEL);
	if (!pmd)
		return false;
	unsigned long pfn = pud_pfn(*pud);
	pgprot_t prot = __pgprot(pud_flags(*pud));
	for (unsigned int i = 0; i < PTRS_PER_PMD; i++)
		pmd[i] = pfn_pmd(pfn + i * (PMD_SIZE >> PAGE_SHIFT), prot);
	{
		spin_guard guard(&init_mm.page_table_lock);
		set_pud(pud, __pud(__pa(pmd) | _KERNPG_TABLE_NOENC | sme_me_mask));
	}
	update_page_count(PG_LEVEL_1G, -1UL);
	update_page_count(PG_LEVEL_2M, PTRS_PER_PMD);
	flush_tlb_all();
	return true;
}

void remove_pud_table(pud_t *pud_start, unsigned long addr, unsigned long end, bool direct,
		      struct vmem_altmap *altmap)
{
	unsigned long pages = 0, next;

	for (pud_t *pud = pud_start + pud_index(addr); addr < end; addr = next, pud++) {
		next = pud_addr_end(addr, end);
		if (!pud_present(*pud))
			continue;
		if (pud_leaf(*pud)) {
			if (IS_ALIGNED(addr, PUD_SIZE) && IS_ALIGNED(next, PUD_SIZE)) {
				spin_guard guard(&init_mm.page_table_lock);
				pud_clear(pud);
				pages++;
				continue;
			}
			if (!split_pud_leaf(pud)) {
				WARN_ONCE(1, "x86/mm: cannot split the 1 GiB page at %#lx for removal\n", addr);
				continue;
			}
		}
		pmd_t *pmd_base = pud_pgtable(*pud);
		remove_pmd_table(pmd_base, addr, next, direct, altmap);
		free_pmd_table(pmd_base, pud);
	}
	if (direct && pages)
		update_page_count(PG_LEVEL_1G, -pages);
}

void remove_pagetable(unsigned long start, unsigned long end, bool direct, struct vmem_altmap *altmap)
{
	unsigned long next;

	for (unsigned long addr = start; addr < end; addr = next) {
		next = pgd_addr_end(addr, end);
		pgd_t *pgd = pgd_offset_k(addr);
		if (!pgd_present(*pgd))
			continue;
		// The fourth level is folded into the top level.
		p4d_t *p4d = p4d_offset(pgd, addr);
		remove_pud_table(p4d_pgtable(*p4d), addr, next, direct, altmap);
	}
	flush_tlb_all();
}

} // namespace

extern "C" {

unsigned long probe_memory_block_size_for(unsigned long end_of_ram, bool hypervisor,
					  unsigned long set_size)
{
	if (set_size)
		return set_size;
	if (end_of_ram < BLOCK_PROBE_THRESHOLD)
		return MIN_MEMORY_BLOCK_SIZE;
	if (!hypervisor)
		return MAX_PROBED_BLOCK_SIZE;
	// Under a hypervisor memory comes in smaller steps: the largest block that divides
	// the end of RAM.
	unsigned long bz;
	for (bz = MAX_PROBED_BLOCK_SIZE; bz > MIN_MEMORY_BLOCK_SIZE; bz >>= 1)
		if (IS_ALIGNED(end_of_ram, bz))
			break;
	return bz;
}

unsigned long memory_block_size_bytes(void)
{
	if (!memory_block_size_probed) {
		memory_block_size_probed = probe_memory_block_size_for(
			max_pfn << PAGE_SHIFT, boot_cpu_has(X86_FEATURE_HYPERVISOR), set_memory_block_size);
		pr_info("x86/mm: Memory block size: %ldMB\n", (long)(memory_block_size_probed >> 20));
	}
	return memory_block_size_probed;
}

int set_memory_block_size_order(unsigned int order)
{
	unsigned long size = order < 64 ? 1UL << order : 0;
	if (size > MAX_BLOCK_SIZE || size < MIN_MEMORY_BLOCK_SIZE)
		return -EINVAL;
	set_memory_block_size = size;
	return 0;
}

int add_pages(int nid, unsigned long start_pfn, unsigned long nr_pages, struct mhp_params *params)
{
	u64 last = ((u64)(start_pfn + nr_pages) << PAGE_SHIFT) - 1;

	// Nothing is mapped beyond the direct map's reach.
	if (WARN_ON_ONCE(last > physmem_end))
		return -ERANGE;
	int ret = __add_pages(nid, start_pfn, nr_pages, params);
	WARN_ON_ONCE(ret);
	// Device memory does not raise the limits, which would make DMA look address-limited.
	if (!params->pgmap)
		update_end_of_memory_vars((u64)start_pfn << PAGE_SHIFT, (u64)nr_pages << PAGE_SHIFT);
	return ret;
}

int arch_add_memory(int nid, u64 start, u64 size, struct mhp_params *params)
{
	init_memory_mapping(start, start + size, params->pgprot);
	return add_pages(nid, start >> PAGE_SHIFT, size >> PAGE_SHIFT, params);
}

void arch_remove_memory(u64 start, u64 size, struct vmem_altmap *altmap)
{
	__remove_pages(start >> PAGE_SHIFT, size >> PAGE_SHIFT, altmap);
	remove_pagetable((unsigned long)__va(start), (unsigned long)__va(start + size), true, nullptr);
}

void vmemmap_free(unsigned long start, unsigned long end, struct vmem_altmap *altmap)
{
	remove_pagetable(start, end, false, altmap);
}

} // extern "C"
