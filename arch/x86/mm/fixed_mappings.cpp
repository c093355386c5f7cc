// Single-page kernel mappings at fixed virtual addresses (the fixed-address slots and the CPU
// entry area), the tables behind per-processor areas, 2 MiB extra mappings of physical
// ranges, and the identity page tables built into caller-supplied memory.
#include <asm/fixmap.h>
#include <asm/page.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/memblock.h>
#include <orvex/mm.h>
#include <orvex/mm_struct.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <asm/init.h>
#include <asm/cpufeature.h>

extern "C" {

// Writes made to fixed-address slots.
int fixmaps_set;

} // extern "C"

namespace {

// Table links of these mappings: present, writable, user, accessed, dirty.
inline pteval_t fill_link(void *table) { return __pa(table) | _PAGE_TABLE_NOENC | sme_me_mask; }

void __set_pte_vaddr(pud_t *pud, unsigned long vaddr, pte_t new_pte)
{
	pmd_t *pmd = fill_pmd(pud, vaddr);
	pte_t *pte = fill_pte(pmd, vaddr);
	set_pte(pte, new_pte);
	// Other processors' stale entries are their owner's business.
	flush_tlb_one_kernel(vaddr);
}

} // namespace

extern "C" {

void *spp_getpage(void)
{
	void *ptr;

	if (after_bootmem)
		ptr = (void *)get_zeroed_page(GFP_ATOMIC);
	else
		ptr = memblock_alloc(PAGE_SIZE, PAGE_SIZE);
	if (!ptr || ((unsigned long)ptr & ~PAGE_MASK))
		panic("set_pte_phys: cannot allocate page data %s\n", after_bootmem ? "after bootmem" : "");
	pr_debug("spp_getpage %p\n", ptr);
	return ptr;
}

pud_t *fill_pud(p4d_t *p4d, unsigned long vaddr)
{
	if (p4d_none(*p4d))
		set_p4d(p4d, __p4d(fill_link(spp_getpage())));
	return pud_offset(p4d, vaddr);
}

pmd_t *fill_pmd(pud_t *pud, unsigned long vaddr)
{
	if (pud_none(*pud))
		set_pud(pud, __pud(fill_link(spp_getpage())));
	return pmd_offset(pud, vaddr);
}

pte_t *fill_pte(pmd_t *pmd, unsigned long vaddr)
{
	if (pmd_none(*pmd))
		set_pmd(pmd, __pmd(fill_link(spp_getpage())));
	return pte_offset_kernel(pmd, vaddr);
}

void set_pte_vaddr_p4d(p4d_t *p4d_page, unsigned long vaddr, pte_t new_pte)
{
	// The fourth level is folded: the top-level entry is the only one of its table.
	pud_t *pud = fill_pud(p4d_page, vaddr);
	__set_pte_vaddr(pud, vaddr, new_pte);
}

void set_pte_vaddr_pud(pud_t *pud_page, unsigned long vaddr, pte_t new_pte)
{
	__set_pte_vaddr(pud_page + pud_index(vaddr), vaddr, new_pte);
}

void set_pte_vaddr(unsigned long vaddr, pte_t pte)
{
	pr_debug("set_pte_vaddr %lx to %lx\n", vaddr, pte_val(pte));
	set_pte_vaddr_p4d(p4d_offset(pgd_offset_k(vaddr), vaddr), vaddr, pte);
}

pmd_t *populate_extra_pmd(unsigned long vaddr)
{
	pud_t *pud = fill_pud(p4d_offset(pgd_offset_k(vaddr), vaddr), vaddr);
	return fill_pmd(pud, vaddr);
}

pte_t *populate_extra_pte(unsigned long vaddr)
{
	return fill_pte(populate_extra_pmd(vaddr), vaddr);
}

void __native_set_fixmap(unsigned int idx, pte_t pte)
{
	BUG_ON(idx >= __end_of_fixed_addresses);
	set_pte_vaddr(__fix_to_virt(idx), pte);
	fixmaps_set++;
}

void native_set_fixmap(unsigned int idx, phys_addr_t phys, pgprotval_t flags)
{
	// Slot clears (empty flags) leave an empty entry, not a frame without flags.
	pgprot_t prot = __pgprot(flags & __default_kernel_pte_mask);
	__native_set_fixmap(idx, pgprot_val(prot) ? pfn_pte(phys >> PAGE_SHIFT, prot) : __pte(0));
}

} // extern "C"

namespace {

// 2 MiB leaves of [phys, phys + size) at their direct-map addresses.
void __init_extra_mapping(unsigned long phys, unsigned long size, enum page_cache_mode cache)
{
	BUG_ON((phys & ~PMD_MASK) || (size & ~PMD_MASK));
	pgprot_t prot = __pgprot(((__PAGE_KERNEL_LARGE | sme_me_mask) & __default_kernel_pte_mask) |
				 protval_4k_2_large(cachemode2protval(cache)));

	for (; size; phys += PMD_SIZE, size -= PMD_SIZE) {
		unsigned long vaddr = (unsigned long)__va(phys);
		pmd_t *pmd = populate_extra_pmd(vaddr);
		BUG_ON(!pmd_none(*pmd));
		set_pmd(pmd, __pmd(phys | pgprot_val(prot)));
	}
}

} // namespace

extern "C" {

void init_extra_mapping_wb(unsigned long phys, unsigned long size)
{
	__init_extra_mapping(phys, size, _PAGE_CACHE_MODE_WB);
}

void init_extra_mapping_uc(unsigned long phys, unsigned long size)
{
	__init_extra_mapping(phys, size, _PAGE_CACHE_MODE_UC);
}

} // extern "C"

// ---------------------------------------------------------------------------------------
// Identity page tables

namespace {

inline void *table_va(pteval_t e) { return __va(e & PTE_PFN_MASK & ~sme_me_mask); }

void ident_pmd_init(struct x86_mapping_info *info, pmd_t *pmd_page, unsigned long addr,
		    unsigned long end)
{
	for (addr &= PMD_MASK; addr < end; addr += PMD_SIZE) {
		pmd_t *pmd = pmd_page + pmd_index(addr);
		// Mappings already there are never overwritten.
		if (pmd_present(*pmd))
			continue;
		set_pmd(pmd, __pmd((addr - info->offset) | info->page_flag));
	}
}

int ident_pud_init(struct x86_mapping_info *info, pud_t *pud_page, unsigned long addr,
		   unsigned long end)
{
	for (unsigned long next; addr < end; addr = next) {
		pud_t *pud = pud_page + pud_index(addr);
		next = (addr & PUD_MASK) + PUD_SIZE;
		if (next > end)
			next = end;

		if (pud_present(*pud) && pud_leaf(*pud))
			continue;
		if (info->direct_gbpages && !pud_present(*pud) && !(addr & ~PUD_MASK) &&
		    !(next & ~PUD_MASK)) {
			set_pud(pud, __pud((addr - info->offset) | info->page_flag));
			continue;
		}
		if (pud_present(*pud)) {
			ident_pmd_init(info, (pmd_t *)table_va(pud_val(*pud)), addr, next);
			continue;
		}
		pmd_t *pmd = (pmd_t *)info->alloc_pgt_page(info->context);
		if (!pmd)
			return -ENOMEM;
		ident_pmd_init(info, pmd, addr, next);
		set_pud(pud, __pud(__pa(pmd) | info->kernpg_flag));
	}
	return 0;
}

} // namespace

extern "C" {

int kernel_ident_mapping_init(struct x86_mapping_info *info, pgd_t *pgd_page, unsigned long pstart,
			      unsigned long pend)
{
	unsigned long addr = pstart + info->offset;
	unsigned long end = pend + info->offset;

	if (!info->kernpg_flag)
		info->kernpg_flag = _KERNPG_TABLE_NOENC | sme_me_mask;
	info->kernpg_flag &= __default_kernel_pte_mask;

	for (unsigned long next; addr < end; addr = next) {
		pgd_t *pgd = pgd_page + pgd_index(addr);
		next = (addr & PGDIR_MASK) + PGDIR_SIZE;
		if (next > end || !next)
			next = end;

		if (pgd_present(*pgd)) {
			int r = ident_pud_init(info, (pud_t *)table_va(pgd_val(*pgd)), addr, next);
			if (r)
				return r;
			continue;
		}
		pud_t *pud = (pud_t *)info->alloc_pgt_page(info->context);
		if (!pud)
			return -ENOMEM;
		int r = ident_pud_init(info, pud, addr, next);
		// The table is linked even when it is incomplete, so that the caller can free it.
		pgd_t v = __pgd(__pa(pud) | info->kernpg_flag | _PAGE_NOPTISHADOW);
		if (boot_cpu_has(X86_FEATURE_PTI))
			v = __pti_set_user_pgtbl(pgd, v);
		set_pgd(pgd, v);
		if (r)
			return r;
	}
	return 0;
}

void kernel_ident_mapping_free(struct x86_mapping_info *info, pgd_t *pgd)
{
	for (unsigned int i = 0; i < PTRS_PER_PGD; i++) {
		if (!pgd_present(pgd[i]))
			continue;
		pud_t *pud = (pud_t *)table_va(pgd_val(pgd[i]));
		for (unsigned int j = 0; j < PTRS_PER_PUD; j++) {
			if (!pud_present(pud[j]) || pud_leaf(pud[j]))
				continue;
			pmd_t *pmd = (pmd_t *)table_va(pud_val(pud[j]));
			for (unsigned int k = 0; k < PTRS_PER_PMD; k++) {
				if (!pmd_present(pmd[k]) || pmd_leaf(pmd[k]))
					continue;
				info->free_pgt_page(table_va(pmd_val(pmd[k])), info->context);
			}
			info->free_pgt_page(pmd, info->context);
		}
		info->free_pgt_page(pud, info->context);
	}
	info->free_pgt_page(pgd, info->context);
}

} // extern "C"
