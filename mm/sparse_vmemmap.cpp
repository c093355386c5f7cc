// Populating the virtual memory map: the page descriptors form one virtually contiguous
// array at vmemmap_base, and only the parts that describe present memory are backed. This
// builds the kernel page tables and the backing pages for a range of that array; at boot
// the backing comes from the per-node buffer that sparse set-up reserved, so that each
// section maps with one 2 MiB page.
#include <orvex/memremap.h>
#include "mm/internal.h"
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/memblock.h>
#include <orvex/mm_struct.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <asm/pgtable.h>

__BEGIN_DECLS
bool slab_is_available(void);
int vmemmap_populate(unsigned long start, unsigned long end, int node, struct vmem_altmap *altmap);
void vmemmap_set_pmd(pmd_t *pmd, void *p, int node, unsigned long addr, unsigned long next);
int vmemmap_check_pmd(pmd_t *pmd, int node, unsigned long addr, unsigned long next);
__END_DECLS

namespace {

void *__earlyonly_bootmem_alloc(int node, unsigned long size, unsigned long align,
				unsigned long goal)
{
	return memblock_alloc_try_nid_raw(size, align, goal, MEMBLOCK_ALLOC_ACCESSIBLE, node);
}

unsigned long vmem_altmap_next_pfn(struct vmem_altmap *altmap)
{
	return altmap->base_pfn + altmap->reserve + altmap->alloc + altmap->align;
}

unsigned long vmem_altmap_nr_free(struct vmem_altmap *altmap)
{
	unsigned long allocated = altmap->alloc + altmap->align;
	if (altmap->free > allocated)
		return altmap->free - allocated;
	return 0;
}

void *altmap_alloc_block_buf(unsigned long size, struct vmem_altmap *altmap)
{
	if (size & ~PAGE_MASK) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("%s: allocations must be multiple of PAGE_SIZE (%ld)\n", __func__,
				(long)size);
		}
		return nullptr;
	}

	unsigned long nr_pfns = size >> PAGE_SHIFT;
	unsigned long nr_align = 1UL << __ffs(nr_pfns);
	unsigned long pfn = vmem_altmap_next_pfn(altmap);
	nr_align = ALIGN(pfn, nr_align) - pfn;
	if (nr_pfns + nr_align > vmem_altmap_nr_free(altmap))
		return nullptr;

	altmap->alloc += nr_pfns;
	altmap->align += nr_align;
	pfn += nr_align;
	pr_debug("%s: pfn: %#lx alloc: %ld align: %ld nr: %#lx\n", __func__, pfn,
		 (long)altmap->alloc, (long)altmap->align, nr_pfns);
	return __va(pfn << PAGE_SHIFT);
}

void *vmemmap_alloc_block_zero(unsigned long size, int node)
{
	void *p = vmemmap_alloc_block(size, node);
	if (!p)
		return nullptr;
	memset(p, 0, size);
	return p;
}

} // namespace

extern "C" {

void *vmemmap_alloc_block(unsigned long size, int node)
{
	if (slab_is_available()) {
		gfp_t gfp_mask = GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN;
		unsigned int order = get_order(size);
		static bool warned;
		struct page *page = alloc_pages_node(node, gfp_mask, order);
		if (page)
			return page_address(page);
		if (!warned) {
			warn_alloc(gfp_mask & ~__GFP_NOWARN, nullptr, "vmemmap alloc failure: order:%u",
				   order);
			warned = true;
		}
		return nullptr;
	}
	return __earlyonly_bootmem_alloc(node, size, size, 16UL << 20);
}

void *vmemmap_alloc_block_buf(unsigned long size, int node, struct vmem_altmap *altmap)
{
	if (altmap)
		return altmap_alloc_block_buf(size, altmap);
	void *ptr = sparse_buffer_alloc(size);
	if (!ptr)
		ptr = vmemmap_alloc_block(size, node);
	return ptr;
}

void vmemmap_verify(pte_t *pte, int node, unsigned long start, unsigned long end)
{
	(void)pte;
	// One node: only a request for another node can be off-node.
	if (node != 0 && node != NUMA_NO_NODE) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("[%lx-%lx] potential offnode page_structs\n", start, end - 1);
		}
	}
}

void pud_init(void *) {}
void pmd_init(void *) {}
void kernel_pte_init(void *) {}

pte_t *vmemmap_pte_populate(pmd_t *pmd, unsigned long addr, int node,
			    struct vmem_altmap *altmap, struct page *reuse)
{
	pte_t *pte = pte_offset_kernel(pmd, addr);
	if (pte_none(ptep_get(pte))) {
		void *p;
		if (!reuse) {
			p = vmemmap_alloc_block_buf(PAGE_SIZE, node, altmap);
			if (!p)
				return nullptr;
		} else {
			get_page(reuse);
			p = page_address(reuse);
		}
		set_pte(pte, pfn_pte(__pa(p) >> PAGE_SHIFT, PAGE_KERNEL));
	}
	return pte;
}

pmd_t *vmemmap_pmd_populate(pud_t *pud, unsigned long addr, int node)
{
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd)) {
		void *p = vmemmap_alloc_block_zero(PAGE_SIZE, node);
		if (!p)
			return nullptr;
		kernel_pte_init(p);
		pmd_populate_kernel(&init_mm, pmd, (pte_t *)p);
	}
	return pmd;
}

pud_t *vmemmap_pud_populate(p4d_t *p4d, unsigned long addr, int node)
{
	pud_t *pud = pud_offset(p4d, addr);
	if (pud_none(*pud)) {
		void *p = vmemmap_alloc_block_zero(PAGE_SIZE, node);
		if (!p)
			return nullptr;
		pmd_init(p);
		pud_populate(&init_mm, pud, (pmd_t *)p);
	}
	return pud;
}

p4d_t *vmemmap_p4d_populate(pgd_t *pgd, unsigned long addr, int node)
{
	p4d_t *p4d = p4d_offset(pgd, addr);
	if (p4d_none(*p4d)) {
		void *p = vmemmap_alloc_block_zero(PAGE_SIZE, node);
		if (!p)
			return nullptr;
		pud_init(p);
		p4d_populate(&init_mm, p4d, (pud_t *)p);
	}
	return p4d;
}

// With four-level paging the P4D level is the top-level table itself.
pgd_t *vmemmap_pgd_populate(unsigned long addr, int)
{
	return pgd_offset_k(addr);
}

pte_t *vmemmap_populate_address(unsigned long addr, int node, struct vmem_altmap *altmap,
				struct page *reuse)
{
	pgd_t *pgd = vmemmap_pgd_populate(addr, node);
	if (!pgd)
		return nullptr;
	p4d_t *p4d = vmemmap_p4d_populate(pgd, addr, node);
	if (!p4d)
		return nullptr;
	pud_t *pud = vmemmap_pud_populate(p4d, addr, node);
	if (!pud)
		return nullptr;
	pmd_t *pmd = vmemmap_pmd_populate(pud, addr, node);
	if (!pmd)
		return nullptr;
	pte_t *pte = vmemmap_pte_populate(pmd, addr, node, altmap, reuse);
	if (!pte)
		return nullptr;
	vmemmap_verify(pte, node, addr, addr + PAGE_SIZE);
	return pte;
}

int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node,
			       struct vmem_altmap *altmap)
{
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		if (!vmemmap_populate_address(addr, node, altmap, nullptr))
			return -ENOMEM;
	}
	return 0;
}

int vmemmap_populate_hugepages(unsigned long start, unsigned long end, int node,
			       struct vmem_altmap *altmap)
{
	unsigned long next;

	for (unsigned long addr = start; addr < end; addr = next) {
		next = pmd_addr_end(addr, end);

		pgd_t *pgd = vmemmap_pgd_populate(addr, node);
		if (!pgd)
			return -ENOMEM;
		p4d_t *p4d = vmemmap_p4d_populate(pgd, addr, node);
		if (!p4d)
			return -ENOMEM;
		pud_t *pud = vmemmap_pud_populate(p4d, addr, node);
		if (!pud)
			return -ENOMEM;

		pmd_t *pmd = pmd_offset(pud, addr);
		if (pmd_none(pmdp_get(pmd))) {
			void *p = vmemmap_alloc_block_buf(PMD_SIZE, node, altmap);
			if (p) {
				vmemmap_set_pmd(pmd, p, node, addr, next);
				continue;
			}
			// An altmap must not fall back to pages from elsewhere.
			if (altmap)
				return -ENOMEM;
		} else if (vmemmap_check_pmd(pmd, node, addr, next)) {
			continue;
		}
		if (vmemmap_populate_basepages(addr, next, node, altmap))
			return -ENOMEM;
	}
	return 0;
}

} // extern "C"

namespace {

int vmemmap_populate_range(unsigned long start, unsigned long end, int node,
			   struct vmem_altmap *altmap, struct page *reuse)
{
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE)
		if (!vmemmap_populate_address(addr, node, altmap, reuse))
			return -ENOMEM;
	return 0;
}

// The last-level entry of a descriptor-array address populated before, or NULL.
pte_t *populated_pte(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (!pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(p4d_offset(pgd, addr), addr);
	if (!pud_present(*pud) || pud_leaf(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (!pmd_present(*pmd) || pmd_leaf(*pmd))
		return nullptr;
	pte_t *pte = pte_offset_kernel(pmd, addr);
	return pte_present(*pte) ? pte : nullptr;
}

// A compound page continued from the previous section: its start is not compound-aligned
// within the page map's range.
bool reuse_compound_section(unsigned long start_pfn, struct dev_pagemap *pgmap)
{
	unsigned long nr_pages = pgmap_vmemmap_nr(pgmap);
	unsigned long offset = start_pfn - (pgmap->ranges[pgmap->nr_range].start >> PAGE_SHIFT);
	return !IS_ALIGNED(offset, nr_pages) && nr_pages > PAGES_PER_SUBSECTION;
}

// Descriptors beyond what fits in more than two pages can share tail pages.
bool vmemmap_can_optimize(struct vmem_altmap *altmap, struct dev_pagemap *pgmap)
{
	return pgmap && !altmap && pgmap_vmemmap_nr(pgmap) * sizeof(struct page) > 2 * PAGE_SIZE;
}

} // namespace

extern "C" {

int vmemmap_populate_compound_pages(unsigned long start_pfn, unsigned long start, unsigned long end,
				    int node, struct dev_pagemap *pgmap)
{
	if (reuse_compound_section(start_pfn, pgmap)) {
		// Every descriptor page of this part maps the previous section's last one.
		pte_t *pte = populated_pte(start - PAGE_SIZE);
		if (!pte)
			return -ENOMEM;
		return vmemmap_populate_range(start, end, node, nullptr, pfn_to_page(pte_pfn(*pte)));
	}

	unsigned long size = min(end - start, pgmap_vmemmap_nr(pgmap) * sizeof(struct page));
	for (unsigned long addr = start; addr < end; addr += size) {
		// The head's descriptor page and the first tails' get pages of their own.
		unsigned long next = addr + 2 * PAGE_SIZE;
		if (vmemmap_populate_range(addr, next, node, nullptr, nullptr))
			return -ENOMEM;
		pte_t *pte = populated_pte(next - PAGE_SIZE);
		if (!pte)
			return -ENOMEM;
		// The rest of the compound page's descriptors share the first tails' page.
		if (vmemmap_populate_range(next, addr + size, node, nullptr, pfn_to_page(pte_pfn(*pte))))
			return -ENOMEM;
	}
	return 0;
}

struct page *__populate_section_memmap(unsigned long pfn, unsigned long nr_pages, int nid,
				       struct vmem_altmap *altmap, struct dev_pagemap *pgmap)
{
	unsigned long start = (unsigned long)pfn_to_page(pfn);
	unsigned long end = start + nr_pages * sizeof(struct page);

	if (!IS_ALIGNED(pfn, PAGES_PER_SUBSECTION) || !IS_ALIGNED(nr_pages, PAGES_PER_SUBSECTION)) {
		static bool warned;
		if (!warned) {
			warned = true;
			WARN_ON(1);
		}
		return nullptr;
	}
	int r = vmemmap_can_optimize(altmap, pgmap)
			? vmemmap_populate_compound_pages(pfn, start, end, nid, pgmap)
			: vmemmap_populate(start, end, nid, altmap);
	if (r)
		return nullptr;
	return pfn_to_page(pfn);
}

} // extern "C"
