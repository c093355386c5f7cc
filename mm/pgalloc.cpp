// Page-table levels of an address space on demand: installing a missing upper, middle or
// last-level table (losing a race to another installer is not an error), mapping a
// last-level table with or without its lock, and applying a callback to every entry of a
// range (creating the missing tables or only visiting existing entries).
#include <asm/pgalloc.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/mm_struct.h>
#include <orvex/printk.h>

extern "C" {

int __pud_alloc(struct mm_struct *mm, p4d_t *p4d, unsigned long address)
{
	pud_t *new_pud = pud_alloc_one(mm, address);
	if (!new_pud)
		return -ENOMEM;

	{
		spin_guard guard(&mm->page_table_lock);
		if (!p4d_present(*p4d)) {
			mm_inc_nr_puds(mm);
			// The zeroed table is visible before the entry that links it.
			smp_wmb();
			p4d_populate(mm, p4d, new_pud);
			new_pud = nullptr;
		}
	}
	if (new_pud)
		pud_free(mm, new_pud);
	return 0;
}

int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address)
{
	pmd_t *new_pmd = pmd_alloc_one(mm, address);
	if (!new_pmd)
		return -ENOMEM;

	{
		spin_guard guard(&mm->page_table_lock);
		if (!pud_present(*pud)) {
			mm_inc_nr_pmds(mm);
			smp_wmb();
			pud_populate(mm, pud, new_pmd);
			new_pmd = nullptr;
		}
	}
	if (new_pmd)
		pmd_free(mm, new_pmd);
	return 0;
}

void pmd_install(struct mm_struct *mm, pmd_t *pmd, struct page **pte)
{
	spin_guard guard(pmd_lockptr(mm, pmd));
	if (likely(pmd_none(*pmd))) {
		mm_inc_nr_ptes(mm);
		smp_wmb();
		pmd_populate(mm, pmd, *pte);
		*pte = nullptr;
	}
}

int __pte_alloc(struct mm_struct *mm, pmd_t *pmd)
{
	struct page *new_pte = pte_alloc_one(mm);
	if (!new_pte)
		return -ENOMEM;
	pmd_install(mm, pmd, &new_pte);
	if (new_pte)
		pte_free(mm, new_pte);
	return 0;
}

int __pte_alloc_kernel(pmd_t *pmd)
{
	pte_t *new_pte = pte_alloc_one_kernel(&init_mm);
	if (!new_pte)
		return -ENOMEM;

	{
		spin_guard guard(&init_mm.page_table_lock);
		if (likely(pmd_none(*pmd))) {
			smp_wmb();
			pmd_populate_kernel(&init_mm, pmd, new_pte);
			new_pte = nullptr;
		}
	}
	if (new_pte)
		pte_free_kernel(&init_mm, new_pte);
	return 0;
}

pmd_t *walk_to_pmd(struct mm_struct *mm, unsigned long addr)
{
	p4d_t *p4d = p4d_offset(pgd_offset(mm, addr), addr);
	pud_t *pud = pud_alloc(mm, p4d, addr);
	if (!pud)
		return nullptr;
	pmd_t *pmd = pmd_alloc(mm, pud, addr);
	if (!pmd)
		return nullptr;
	BUG_ON(pmd_leaf(*pmd));
	return pmd;
}

pte_t *__pte_offset_map(pmd_t *pmd, unsigned long addr, pmd_t *pmdvalp)
{
	pmd_t pmdval = pmdp_get(pmd);

	if (pmdvalp)
		*pmdvalp = pmdval;
	if (pmd_none(pmdval))
		return nullptr;
	// A migration entry (swap types 28 to 30), a huge leaf or a device mapping has no
	// table below it.
	if (!pmd_present(pmdval)) {
		unsigned int type = swp_type(pte_to_swp_entry(__pte(pmd_val(pmdval))));
		if (type >= MAX_SWAPFILES && type <= MAX_SWAPFILES + 2)
			return nullptr;
	}
	if (pmd_leaf(pmdval) || pmd_devmap(pmdval))
		return nullptr;
	if (unlikely(pmd_bad(pmdval))) {
		pr_err("%s:%d: bad pmd %p(%016lx)\n", __FILE__, __LINE__, (void *)pmd,
		       (unsigned long)pmd_val(pmdval));
		pmd_clear(pmd);
		return nullptr;
	}
	return pmd_page_vaddr(pmdval) + pte_index(addr);
}

// Returns with *ptlp held, which the lock analysis cannot follow through the pointer.
pte_t *__pte_offset_map_lock(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, spinlock_t **ptlp)
	__no_lock_analysis
{
	for (;;) {
		pmd_t pmdval;
		pte_t *pte = __pte_offset_map(pmd, addr, &pmdval);
		if (!pte)
			return nullptr;
		spinlock_t *ptl = pte_lockptr(mm, &pmdval);
		spin_lock(ptl);
		// A collapse or split in between changes the middle entry: map again.
		if (likely(pmd_val(pmdval) == pmd_val(pmdp_get(pmd)))) {
			*ptlp = ptl;
			return pte;
		}
		pte_unmap_unlock(pte, ptl);
	}
}

pte_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
	pmd_t *pmd = walk_to_pmd(mm, addr);
	if (!pmd)
		return nullptr;
	if (pte_alloc(mm, pmd))
		return nullptr;
	return __pte_offset_map_lock(mm, pmd, addr, ptl);
}

} // extern "C"

namespace {

// Takes the table lock only for user page tables, through __pte_offset_map_lock's pointer:
// beyond the lock analysis.
int apply_to_pte_range(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, unsigned long end,
		       pte_fn_t fn, void *data, bool create, pgtbl_mod_mask *mask) __no_lock_analysis
{
	spinlock_t *ptl = nullptr;
	pte_t *pte, *mapped;
	int err = 0;

	if (mm == &init_mm) {
		if (create && pmd_none(*pmd)) {
			if (__pte_alloc_kernel(pmd))
				return -ENOMEM;
			*mask |= PGTBL_PMD_MODIFIED;
		}
		mapped = pte = pte_offset_kernel(pmd, addr);
	} else {
		if (create && pte_alloc(mm, pmd))
			return -ENOMEM;
		mapped = pte = __pte_offset_map_lock(mm, pmd, addr, &ptl);
		if (!pte)
			return create ? -ENOMEM : -EINVAL;
	}

	do {
		if (create || !pte_none(ptep_get(pte))) {
			err = fn(pte, addr, data);
			if (err)
				break;
		}
		pte++;
		addr += PAGE_SIZE;
	} while (addr != end);
	*mask |= PGTBL_PTE_MODIFIED;

	if (ptl)
		pte_unmap_unlock(mapped, ptl);
	return err;
}

int apply_to_pmd_range(struct mm_struct *mm, pud_t *pud, unsigned long addr, unsigned long end,
		       pte_fn_t fn, void *data, bool create, pgtbl_mod_mask *mask)
{
	pmd_t *pmd;
	int err = 0;

	if (create && pud_none(*pud)) {
		if (__pmd_alloc(mm, pud, addr))
			return -ENOMEM;
		*mask |= PGTBL_PUD_MODIFIED;
	}
	pmd = pmd_offset(pud, addr);
	do {
		unsigned long next = pmd_addr_end(addr, end);
		if (pmd_none(*pmd) && !create)
			continue;
		if (WARN_ON_ONCE(pmd_leaf(*pmd)))
			return -EINVAL;
		if (!pmd_none(*pmd) && WARN_ON_ONCE(pmd_bad(*pmd))) {
			if (!create)
				continue;
			pmd_clear(pmd);
		}
		err = apply_to_pte_range(mm, pmd, addr, next, fn, data, create, mask);
		if (err)
			break;
	} while (pmd++, addr = pmd_addr_end(addr, end), addr != end);
	return err;
}

int apply_to_pud_range(struct mm_struct *mm, p4d_t *p4d, unsigned long addr, unsigned long end,
		       pte_fn_t fn, void *data, bool create, pgtbl_mod_mask *mask)
{
	int err = 0;

	if (create && p4d_none(*p4d)) {
		if (__pud_alloc(mm, p4d, addr))
			return -ENOMEM;
		*mask |= PGTBL_P4D_MODIFIED;
	}
	pud_t *pud = pud_offset(p4d, addr);
	do {
		unsigned long next = pud_addr_end(addr, end);
		if (pud_none(*pud) && !create)
			continue;
		if (WARN_ON_ONCE(pud_leaf(*pud)))
			return -EINVAL;
		if (!pud_none(*pud) && WARN_ON_ONCE(pud_bad(*pud))) {
			if (!create)
				continue;
			pud_clear(pud);
		}
		err = apply_to_pmd_range(mm, pud, addr, next, fn, data, create, mask);
		if (err)
			break;
	} while (pud++, addr = pud_addr_end(addr, end), addr != end);
	return err;
}

int __apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size,
			  pte_fn_t fn, void *data, bool create)
{
	unsigned long start = addr, end = addr + size;
	pgtbl_mod_mask mask = 0;
	int err = 0;

	if (WARN_ON(addr >= end))
		return -EINVAL;

	pgd_t *pgd = pgd_offset(mm, addr);
	unsigned long next;
	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none(*pgd) && !create)
			continue;
		// The fourth level is folded: the top-level entry is the p4d entry.
		p4d_t *p4d = p4d_offset(pgd, addr);
		if (!p4d_none(*p4d) && WARN_ON_ONCE(p4d_bad(*p4d))) {
			if (!create)
				continue;
			p4d_clear(p4d);
		}
		err = apply_to_pud_range(mm, p4d, addr, next, fn, data, create, &mask);
		if (err)
			break;
	} while (pgd++, addr = next, addr != end);

	if (mask & PGTBL_P4D_MODIFIED)
		arch_sync_kernel_mappings(start, start + size);
	return err;
}

} // namespace

extern "C" {

int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
			void *data)
{
	return __apply_to_page_range(mm, addr, size, fn, data, true);
}

int apply_to_existing_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size,
				 pte_fn_t fn, void *data)
{
	return __apply_to_page_range(mm, addr, size, fn, data, false);
}

} // extern "C"
