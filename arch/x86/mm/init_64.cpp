// The 64-bit direct-map builder: the level-by-level walk that writes 1 GiB, 2 MiB and
// 4 KiB entries of the kernel table for a physical range, the kernel-half synchronisation
// of all top-level tables, kernel-image protection at the end of boot, and the 2 MiB pages
// of the page-descriptor array.
#define pr_fmt(fmt) fmt
#include <asm/cpufeature.h>
#include <asm/e820.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>
#include <asm/tlbflush.h>
#include <orvex/bug.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/list.h>
#include <orvex/mm.h>
#include <orvex/mm_struct.h>
#include <orvex/printk.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include "mm_internal.h"

extern "C" {
extern unsigned long _brk_end;

// The memory-map code's placement check of a descriptor-array page (declared here until
// its header has it).
void vmemmap_verify(pte_t *pte, int node, unsigned long start, unsigned long end);

int direct_gbpages = 1;
int after_bootmem;
int kernel_set_to_readonly;

// Every process's top-level table, linked through its page descriptor's lru; the kernel's
// own table is the reference copy and not on the list.
DEFINE_SPINLOCK(pgd_lock);
LIST_HEAD(pgd_list);

int __init parse_direct_gbpages_on(char *)
{
	direct_gbpages = 1;
	return 0;
}
early_param("gbpages", parse_direct_gbpages_on);

int __init parse_direct_gbpages_off(char *)
{
	direct_gbpages = 0;
	return 0;
}
early_param("nogbpages", parse_direct_gbpages_off);

} // extern "C"

namespace {

constexpr unsigned int MASK_2M = 1U << PG_LEVEL_2M;
constexpr unsigned int MASK_1G = 1U << PG_LEVEL_1G;

// Boot mode checks that a store does not overwrite a different present entry.
inline void set_pte_init(pte_t *ptep, pte_t pte, bool init)
{
	if (init)
		WARN_ON_ONCE(pte_present(*ptep) && pte_val(*ptep) != pte_val(pte));
	set_pte(ptep, pte);
}
inline void set_pmd_init(pmd_t *pmdp, pmd_t pmd, bool init)
{
	if (init)
		WARN_ON_ONCE(pmd_present(*pmdp) && pmd_val(*pmdp) != pmd_val(pmd));
	set_pmd(pmdp, pmd);
}
inline void set_pud_init(pud_t *pudp, pud_t pud, bool init)
{
	if (init)
		WARN_ON_ONCE(pud_present(*pudp) && pud_val(*pudp) != pud_val(pud));
	set_pud(pudp, pud);
}
inline void set_p4d_init(p4d_t *p4dp, p4d_t p4d, bool init)
{
	if (init)
		WARN_ON_ONCE(p4d_present(*p4dp) && p4d_val(*p4dp) != p4d_val(p4d));
	set_p4d(p4dp, p4d);
}

// Before the page allocator runs, an entry whose whole span holds no RAM, kernel-reserved
// or ACPI-data region of the firmware map is cleared beyond the end of the range.
bool span_has_memory(unsigned long start, unsigned long end)
{
	return e820__mapped_any(start, end, E820_TYPE_RAM) ||
	       e820__mapped_any(start, end, E820_TYPE_RESERVED_KERN) ||
	       e820__mapped_any(start, end, E820_TYPE_ACPI);
}

// The protection of a leaf as a 4 KiB protection: page size off, PAT bit at its 4 KiB place.
inline pgprot_t leaf_prot_4k(pteval_t flags)
{
	return __pgprot(protval_large_2_4k(flags) & ~_PAGE_PSE);
}
inline pgprot_t prot_sethuge(pgprot_t prot) { return __pgprot(pgprot_val(prot) | _PAGE_PSE); }

unsigned long phys_pte_init(pte_t *pte_page, unsigned long paddr, unsigned long paddr_end,
			    pgprot_t prot, bool init)
{
	unsigned long pages = 0, paddr_next, paddr_last = paddr_end;
	unsigned long vaddr = (unsigned long)__va(paddr);
	unsigned long i = pte_index(vaddr);
	pte_t *pte = pte_page + i;

	for (; i < PTRS_PER_PTE; i++, paddr = paddr_next, pte++) {
		paddr_next = (paddr & PAGE_MASK) + PAGE_SIZE;
		if (paddr >= paddr_end) {
			if (!after_bootmem && !span_has_memory(paddr & PAGE_MASK, paddr_next))
				set_pte_init(pte, __pte(0), init);
			continue;
		}
		// An existing entry stays; it was counted when it was written.
		if (!pte_none(*pte))
			continue;
		pages++;
		set_pte_init(pte, pfn_pte(paddr >> PAGE_SHIFT, prot), init);
		paddr_last = (paddr & PAGE_MASK) + PAGE_SIZE;
	}
	update_page_count(PG_LEVEL_4K, pages);
	return paddr_last;
}

unsigned long phys_pmd_init(pmd_t *pmd_page, unsigned long paddr, unsigned long paddr_end,
			    unsigned long size_mask, pgprot_t prot, bool init)
{
	unsigned long pages = 0, paddr_next, paddr_last = paddr_end;
	unsigned long i = pmd_index((unsigned long)__va(paddr));

	for (; i < PTRS_PER_PMD; i++, paddr = paddr_next) {
		pmd_t *pmd = pmd_page + pmd_index((unsigned long)__va(paddr));
		pgprot_t new_prot = prot;

		paddr_next = (paddr & PMD_MASK) + PMD_SIZE;
		if (paddr >= paddr_end) {
			if (!after_bootmem && !span_has_memory(paddr & PMD_MASK, paddr_next))
				set_pmd_init(pmd, __pmd(0), init);
			continue;
		}

		if (!pmd_none(*pmd)) {
			if (!pmd_leaf(*pmd)) {
				spin_lock(&init_mm.page_table_lock);
				paddr_last = phys_pte_init(pmd_page_vaddr(*pmd), paddr, paddr_end, prot, init);
				spin_unlock(&init_mm.page_table_lock);
				continue;
			}
			if (size_mask & MASK_2M) {
				paddr_last = paddr_next;
				continue;
			}
			// Split: the new table keeps the leaf's frame and attributes.
			new_prot = leaf_prot_4k(pmd_flags(*pmd));
		}

		if (size_mask & MASK_2M) {
			pages++;
			spin_lock(&init_mm.page_table_lock);
			set_pmd_init(pmd, pfn_pmd(paddr >> PAGE_SHIFT, prot_sethuge(prot)), init);
			spin_unlock(&init_mm.page_table_lock);
			paddr_last = paddr_next;
			continue;
		}

		pte_t *pte = (pte_t *)alloc_low_page();
		paddr_last = phys_pte_init(pte, paddr, paddr_end, new_prot, init);
		spin_lock(&init_mm.page_table_lock);
		set_pmd_init(pmd, __pmd(__pa(pte) | _KERNPG_TABLE_ENC()), init);
		spin_unlock(&init_mm.page_table_lock);
	}
	update_page_count(PG_LEVEL_2M, pages);
	return paddr_last;
}

unsigned long phys_pud_init(pud_t *pud_page, unsigned long paddr, unsigned long paddr_end,
			    unsigned long size_mask, pgprot_t prot, bool init)
{
	unsigned long pages = 0, paddr_next, paddr_last = paddr_end;
	unsigned long i = pud_index((unsigned long)__va(paddr));

	for (; i < PTRS_PER_PUD; i++, paddr = paddr_next) {
		pud_t *pud = pud_page + pud_index((unsigned long)__va(paddr));
		pgprot_t new_prot = prot;

		paddr_next = (paddr & PUD_MASK) + PUD_SIZE;
		if (paddr >= paddr_end) {
			if (!after_bootmem && !span_has_memory(paddr & PUD_MASK, paddr_next))
				set_pud_init(pud, __pud(0), init);
			continue;
		}

		if (!pud_none(*pud)) {
			if (!pud_leaf(*pud)) {
				paddr_last = phys_pmd_init(pud_pgtable(*pud), paddr, paddr_end, size_mask,
							   prot, init);
				continue;
			}
			if (size_mask & MASK_1G) {
				paddr_last = paddr_next;
				continue;
			}
			new_prot = leaf_prot_4k(pud_flags(*pud));
		}

		if (size_mask & MASK_1G) {
			pages++;
			spin_lock(&init_mm.page_table_lock);
			set_pud_init(pud, pfn_pud(paddr >> PAGE_SHIFT, prot_sethuge(prot)), init);
			spin_unlock(&init_mm.page_table_lock);
			paddr_last = paddr_next;
			continue;
		}

		pmd_t *pmd = (pmd_t *)alloc_low_page();
		paddr_last = phys_pmd_init(pmd, paddr, paddr_end, size_mask, new_prot, init);
		spin_lock(&init_mm.page_table_lock);
		set_pud_init(pud, __pud(__pa(pmd) | _PAGE_TABLE_ENC()), init);
		spin_unlock(&init_mm.page_table_lock);
	}
	update_page_count(PG_LEVEL_1G, pages);
	return paddr_last;
}

unsigned long __kernel_physical_mapping_init(unsigned long paddr_start, unsigned long paddr_end,
					     unsigned long size_mask, pgprot_t prot, bool init)
{
	bool pgd_changed = false;
	unsigned long paddr_last = paddr_end;
	unsigned long vaddr_start = (unsigned long)__va(paddr_start);
	unsigned long vaddr_end = (unsigned long)__va(paddr_end);
	unsigned long vaddr_next;

	for (unsigned long vaddr = vaddr_start; vaddr < vaddr_end; vaddr = vaddr_next) {
		pgd_t *pgd = pgd_offset_k(vaddr);
		vaddr_next = (vaddr & PGDIR_MASK) + PGDIR_SIZE;

		// The fourth level is folded: the top-level entry links the upper table.
		if (pgd_val(*pgd)) {
			paddr_last = phys_pud_init(p4d_pgtable(*p4d_offset(pgd, vaddr)), __pa(vaddr),
						   __pa(vaddr_end), size_mask, prot, init);
			continue;
		}

		pud_t *pud = (pud_t *)alloc_low_page();
		paddr_last = phys_pud_init(pud, __pa(vaddr), __pa(vaddr_end), size_mask, prot, init);
		p4d_t link = __p4d(__pa(pud) | _PAGE_TABLE_ENC());
		// Under isolation every top-level store passes the hook that keeps the user copy.
		if (boot_cpu_has(X86_FEATURE_PTI))
			link = __p4d(pgd_val(__pti_set_user_pgtbl(pgd, __pgd(p4d_val(link)))));
		spin_lock(&init_mm.page_table_lock);
		set_p4d_init(p4d_offset(pgd, vaddr), link, init);
		spin_unlock(&init_mm.page_table_lock);
		pgd_changed = true;
	}

	if (pgd_changed)
		sync_global_pgds(vaddr_start, vaddr_end - 1);
	return paddr_last;
}

} // namespace

// ---------------------------------------------------------------------------------------
// The descriptor array's partly used 2 MiB pages: the parts describing no memory are filled
// with PAGE_UNUSED.

namespace {

// The current run of consecutive array pages on one node, for the debug log.
void *p_start, *p_end;
unsigned long addr_start, addr_end;
int node_start;

} // namespace

extern "C" {

unsigned long unused_pmd_start;

void vmemmap_flush_unused_pmd(void)
{
	if (!unused_pmd_start)
		return;
	memset((void *)unused_pmd_start, PAGE_UNUSED, ALIGN(unused_pmd_start, PMD_SIZE) - unused_pmd_start);
	unused_pmd_start = 0;
}

// One descriptor cleared at the start, so that the page can no longer read as all-unused.
void __vmemmap_use_sub_pmd(unsigned long start) { memset((void *)start, 0, PAGE_DESC_SIZE); }

} // extern "C"

namespace {

void vmemmap_use_sub_pmd(unsigned long start, unsigned long end)
{
	// The next section continues exactly where the remembered tail starts.
	if (unused_pmd_start == start) {
		unused_pmd_start = IS_ALIGNED(end, PMD_SIZE) ? 0 : end;
		return;
	}
	vmemmap_flush_unused_pmd();
	__vmemmap_use_sub_pmd(start);
}

void vmemmap_use_new_sub_pmd(unsigned long start, unsigned long end)
{
	unsigned long page = ALIGN_DOWN(start, PMD_SIZE);

	vmemmap_flush_unused_pmd();
	__vmemmap_use_sub_pmd(start);
	if (!IS_ALIGNED(start, PMD_SIZE))
		memset((void *)page, PAGE_UNUSED, start - page);
	// The tail is remembered rather than filled: the next section may use it.
	if (!IS_ALIGNED(end, PMD_SIZE))
		unused_pmd_start = end;
}

} // namespace

extern "C" {

unsigned long kernel_physical_mapping_init(unsigned long paddr_start, unsigned long paddr_end,
					   unsigned long size_mask, pgprot_t prot)
{
	return __kernel_physical_mapping_init(paddr_start, paddr_end, size_mask, prot, true);
}

unsigned long kernel_physical_mapping_change(unsigned long paddr_start, unsigned long paddr_end,
					     unsigned long size_mask)
{
	return __kernel_physical_mapping_init(paddr_start, paddr_end, size_mask, PAGE_KERNEL, false);
}

void sync_global_pgds_l4(unsigned long start, unsigned long end)
{
	for (unsigned long addr = start; addr <= end; addr = ALIGN(addr + 1, PGDIR_SIZE)) {
		pgd_t *pgd_ref = pgd_offset_k(addr);

		if (pgd_none(*pgd_ref))
			continue;

		spin_lock(&pgd_lock);
		struct page *page;
		list_for_each_entry(page, &pgd_list, lru) {
			pgd_t *pgd = (pgd_t *)page_address(page) + pgd_index(addr);
			struct mm_struct *mm = (struct mm_struct *)page->index;

			spin_lock(&mm->page_table_lock);
			if (!pgd_none(*pgd))
				BUG_ON(p4d_pfn(*(p4d_t *)pgd) != p4d_pfn(*(p4d_t *)pgd_ref));
			else
				set_pgd(pgd, *pgd_ref);
			spin_unlock(&mm->page_table_lock);
		}
		spin_unlock(&pgd_lock);
		// The step wraps to 0 past the top of the address space.
		if (ALIGN(addr + 1, PGDIR_SIZE) == 0)
			break;
	}
}

void sync_global_pgds(unsigned long start, unsigned long end) { sync_global_pgds_l4(start, end); }
void arch_sync_kernel_mappings(unsigned long start, unsigned long end) { sync_global_pgds(start, end); }

void protect_kernel_image(void)
{
	unsigned long start = PFN_ALIGN(_text);
	unsigned long end = (unsigned long)__end_rodata_hpage_align;
	unsigned long text_end = PFN_ALIGN(_etext);

	set_memory_ro(start, (int)((end - start) >> PAGE_SHIFT));
	kernel_set_to_readonly = 1;

	// Everything after the text is data: not executable, up to the end of the image's
	// last 2 MiB page, which is never split.
	unsigned long all_end = round_up(_brk_end, PMD_SIZE);
	set_memory_nx(text_end, (int)((all_end - text_end) >> PAGE_SHIFT));
}

void mark_rodata_ro(void)
{
	unsigned long start = PFN_ALIGN(_text);
	unsigned long end = (unsigned long)__end_rodata_hpage_align;

	printk(KERN_INFO "Write protecting the kernel read-only data: %luk\n", (end - start) >> 10);
	protect_kernel_image();

	free_kernel_image_pages("unused kernel image (text/rodata gap)", (void *)PFN_ALIGN(_etext),
				(void *)PFN_ALIGN(__start_rodata));
	// Read-only data ends on a 2 MiB boundary; what lies between its last page and that
	// boundary is padding.
	free_kernel_image_pages("unused kernel image (rodata/data gap)", (void *)PFN_ALIGN(__end_rodata),
				(void *)end);
}

// ---------------------------------------------------------------------------------------
// The page-descriptor array

void vmemmap_set_pmd(pmd_t *pmd, void *p, int node, unsigned long addr, unsigned long next)
{
	set_pmd(pmd, pfn_pmd(__pa(p) >> PAGE_SHIFT, PAGE_KERNEL_LARGE));

	if (p_end != p || node_start != node) {
		if (p_start)
			pr_debug(" [%lx-%lx] PMD -> [%p-%p] on node %d\n", addr_start, addr_end - 1,
				 p_start, (char *)p_end - 1, node_start);
		addr_start = addr;
		node_start = node;
		p_start = p;
	}
	addr_end = addr + PMD_SIZE;
	p_end = (char *)p + PMD_SIZE;

	if (!IS_ALIGNED(addr, PMD_SIZE) || !IS_ALIGNED(next, PMD_SIZE))
		vmemmap_use_new_sub_pmd(addr, next);
}

int vmemmap_check_pmd(pmd_t *pmd, int node, unsigned long addr, unsigned long next)
{
	if (!pmd_leaf(*pmd))
		return 0;
	vmemmap_verify((pte_t *)pmd, node, addr, next);
	vmemmap_use_sub_pmd(addr, next);
	return 1;
}

int vmemmap_populate(unsigned long start, unsigned long end, int node, struct vmem_altmap *altmap)
{
	int err;

	// A range smaller than one section's descriptors (2 MiB) gets 4 KiB pages.
	if (end - start < PMD_SIZE)
		err = vmemmap_populate_basepages(start, end, node, nullptr);
	else
		err = vmemmap_populate_hugepages(start, end, node, altmap);
	if (!err)
		sync_global_pgds(start, end - 1);
	return err;
}

void vmemmap_populate_print_last(void)
{
	if (p_start) {
		pr_debug(" [%lx-%lx] PMD -> [%p-%p] on node %d\n", addr_start, addr_end - 1, p_start,
			 (char *)p_end - 1, node_start);
		p_start = nullptr;
		p_end = nullptr;
		node_start = 0;
	}
}

} // extern "C"
