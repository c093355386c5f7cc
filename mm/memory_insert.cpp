// Driver insertion into user mappings: kernel pages (reference-counted and reverse-mapped),
// raw page frames without descriptors, and mixed mappings of both.
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/mm.h>
#include <orvex/mm_insert.h>
#include <orvex/mmap_lock.h>
#include <orvex/mmu_gather.h>
#include <orvex/pagemap.h>
#include <orvex/rmap.h>
#include "mm/memory_internal.h"

namespace {

// A page type sits in the top byte of page_type (0xf0 and above); a map count never
// reaches there.
bool page_has_any_type(const struct page *page)
{
	unsigned int top = READ_ONCE(page->page_type) >> 24;
	return top >= 0xf0 && READ_ONCE(page->page_type) != PAGE_TYPE_NONE;
}

bool pfn_t_devmap(pfn_t pfn) { return (pfn.val & (PFN_DEV | PFN_MAP)) == (PFN_DEV | PFN_MAP); }
bool pfn_t_special(pfn_t pfn) { return pfn.val & PFN_SPECIAL; }
unsigned long pfn_t_to_pfn(pfn_t pfn) { return pfn.val & ~PFN_FLAGS_MASK; }

int validate_page_before_insert(struct vm_area_struct *vma, struct page *page)
{
	struct folio *folio = page_folio(page);
	if (!folio_ref_count(folio))
		return -EINVAL;
	if (unlikely(is_zero_pfn(page_to_pfn(page))))
		return vm_mixed_zeropage_allowed(vma) ? 0 : -EINVAL;
	// Slab pages carry their type too.
	if (folio_test_anon(folio) || page_has_any_type(page))
		return -EINVAL;
	return 0;
}

int insert_page_into_pte_locked(struct vm_area_struct *vma, pte_t *pte, unsigned long addr,
				struct page *page, pgprot_t prot)
{
	if (!pte_none(ptep_get(pte)))
		return -EBUSY;
	WARN_ON_ONCE((pgprot_val(prot) & (_PAGE_DIRTY | _PAGE_RW)) == _PAGE_DIRTY);
	pte_t entry = mk_pte(page, prot);
	if (is_zero_pfn(page_to_pfn(page))) {
		entry = pte_mkspecial(entry);
	} else {
		struct folio *folio = page_folio(page);
		folio_get(folio);
		inc_mm_counter(vma->vm_mm, mm_counter_file(folio));
		folio_add_file_rmap_ptes(folio, page, 1, vma);
	}
	set_pte(pte, entry);
	(void)addr;
	return 0;
}

int insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page,
		pgprot_t prot) __no_lock_analysis
{
	int retval = validate_page_before_insert(vma, page);
	if (retval)
		return retval;
	spinlock_t *ptl;
	pte_t *pte = __get_locked_pte(vma->vm_mm, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	retval = insert_page_into_pte_locked(vma, pte, addr, page, prot);
	pte_unmap_unlock(pte, ptl);
	return retval;
}

// The first page insertion turns the mapping into a mixed one; it may never be a raw-frame
// mapping.
bool vma_make_mixedmap(struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_MIXEDMAP)
		return true;
	if (WARN_ON_ONCE(vma->vm_flags & VM_PFNMAP))
		return false;
	vma_start_write(vma);
	vma->vm_flags |= VM_MIXEDMAP;
	return true;
}

int remap_pte_range(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, unsigned long end,
		    unsigned long pfn, pgprot_t prot) __no_lock_analysis
{
	spinlock_t *ptl;
	int err = 0;
	if (pte_alloc(mm, pmd))
		return -ENOMEM;
	pte_t *start = __pte_offset_map_lock(mm, pmd, addr, &ptl);
	if (!start)
		return -ENOMEM;
	pte_t *pte = start;
	do {
		BUG_ON(!pte_none(ptep_get(pte)));
		if (!pfn_modify_allowed(pfn, prot)) {
			err = -EACCES;
			break;
		}
		set_pte(pte, pte_mkspecial(pfn_pte(pfn, prot)));
		pfn++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	pte_unmap_unlock(start, ptl);
	return err;
}

int remap_pmd_range(struct mm_struct *mm, pud_t *pud, unsigned long addr, unsigned long end,
		    unsigned long pfn, pgprot_t prot)
{
	pmd_t *pmd = pmd_alloc(mm, pud, addr);
	if (!pmd)
		return -ENOMEM;
	pfn -= addr >> PAGE_SHIFT;
	unsigned long next;
	do {
		next = pmd_addr_end(addr, end);
		int err = remap_pte_range(mm, pmd, addr, next, pfn + (addr >> PAGE_SHIFT), prot);
		if (err)
			return err;
	} while (pmd++, addr = next, addr != end);
	return 0;
}

int remap_pud_range(struct mm_struct *mm, p4d_t *p4d, unsigned long addr, unsigned long end,
		    unsigned long pfn, pgprot_t prot)
{
	pud_t *pud = pud_alloc(mm, p4d, addr);
	if (!pud)
		return -ENOMEM;
	pfn -= addr >> PAGE_SHIFT;
	unsigned long next;
	do {
		next = pud_addr_end(addr, end);
		int err = remap_pmd_range(mm, pud, addr, next, pfn + (addr >> PAGE_SHIFT), prot);
		if (err)
			return err;
	} while (pud++, addr = next, addr != end);
	return 0;
}

int remap_pfn_range_internal(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
			     unsigned long size, pgprot_t prot)
{
	struct mm_struct *mm = vma->vm_mm;
	if (WARN_ON_ONCE(addr & ~PAGE_MASK))
		return -EINVAL;
	unsigned long end = addr + PAGE_ALIGN(size);
	if (is_cow_mapping(vma->vm_flags)) {
		if (addr != vma->vm_start || end != vma->vm_end)
			return -EINVAL;
		vma->vm_pgoff = pfn;
	}
	vma_start_write(vma);
	vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
	pfn -= addr >> PAGE_SHIFT;
	pgd_t *pgd = pgd_offset(mm, addr);
	unsigned long next;
	do {
		next = pgd_addr_end(addr, end);
		int err = remap_pud_range(mm, (p4d_t *)pgd, addr, next, pfn + (addr >> PAGE_SHIFT),
					  prot);
		if (err)
			return err;
	} while (pgd++, addr = next, addr != end);
	return 0;
}

vm_fault_t __vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn,
			     bool mkwrite)
{
	unsigned long frame = pfn_t_to_pfn(pfn);
	pgprot_t pgprot = vma->vm_page_prot;
	if (is_zero_pfn(frame) && (mkwrite || !vm_mixed_zeropage_allowed(vma)))
		return VM_FAULT_SIGBUS;
	if (!(vma->vm_flags & VM_MIXEDMAP) && !pfn_t_devmap(pfn) && !pfn_t_special(pfn) &&
	    !is_zero_pfn(frame))
		return VM_FAULT_SIGBUS;
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return VM_FAULT_SIGBUS;
	track_pfn_insert(vma, &pgprot, pfn);
	if (!pfn_modify_allowed(frame, pgprot))
		return VM_FAULT_SIGBUS;
	return insert_pfn(vma, addr, pfn, pgprot, mkwrite);
}

} // namespace

extern "C" {

bool vm_mixed_zeropage_allowed(struct vm_area_struct *vma)
{
	if (is_cow_mapping(vma->vm_flags))
		return true;
	if (!(vma->vm_flags & (VM_WRITE | VM_MAYWRITE)))
		return true;
	// No DAX files exist: only I/O mappings that take write notification qualify.
	return vma->vm_ops && vma->vm_ops->pfn_mkwrite && (vma->vm_flags & VM_IO);
}

vm_fault_t insert_pfn(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn, pgprot_t prot,
		      bool mkwrite) __no_lock_analysis
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	pte_t *pte = __get_locked_pte(mm, addr, &ptl);
	if (!pte)
		return VM_FAULT_OOM;
	pte_t entry = ptep_get(pte);
	if (!pte_none(entry)) {
		if (mkwrite) {
			if (pte_pfn(entry) != pfn_t_to_pfn(pfn)) {
				WARN_ON_ONCE(!is_zero_pfn(pte_pfn(entry)));
				goto out_unlock;
			}
			entry = pte_mkdirty(pte_mkyoung(entry));
			if (vma->vm_flags & VM_WRITE)
				entry = pte_mkwrite(entry, vma);
			ptep_set_access_flags(vma, addr, pte, entry, 1);
		}
		goto out_unlock;
	}
	entry = pte_mkspecial(pfn_pte(pfn_t_to_pfn(pfn), prot));
	if (pfn_t_devmap(pfn))
		entry = __pte(pte_val(entry) | _PAGE_DEVMAP);
	if (mkwrite) {
		entry = pte_mkdirty(pte_mkyoung(entry));
		if (vma->vm_flags & VM_WRITE)
			entry = pte_mkwrite(entry, vma);
	}
	set_pte(pte, entry);
out_unlock:
	pte_unmap_unlock(pte, ptl);
	return VM_FAULT_NOPAGE;
}

int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	if (!vma_make_mixedmap(vma))
		return -EINVAL;
	return insert_page(vma, addr, page, vma->vm_page_prot);
}

int vm_insert_pages(struct vm_area_struct *vma, unsigned long addr, struct page **pages,
		    unsigned long *num) __no_lock_analysis
{
	const unsigned long end_addr = addr + (*num * PAGE_SIZE) - 1;
	unsigned long remaining = *num;
	int ret = 0;

	if (addr < vma->vm_start || end_addr >= vma->vm_end)
		return -EFAULT;
	if (!vma_make_mixedmap(vma))
		return -EINVAL;
	while (remaining) {
		pmd_t *pmd = walk_to_pmd(vma->vm_mm, addr);
		if (!pmd) {
			ret = -EFAULT;
			break;
		}
		unsigned long pages_to_write_in_pmd =
			min(remaining, (unsigned long)(PTRS_PER_PTE - pte_index(addr)));
		if (pte_alloc(vma->vm_mm, pmd)) {
			ret = -ENOMEM;
			break;
		}
		while (pages_to_write_in_pmd) {
			const unsigned long batch_size = min(pages_to_write_in_pmd, 8UL);
			spinlock_t *ptl;
			pte_t *start_pte = __pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
			if (!start_pte) {
				ret = -EFAULT;
				goto out;
			}
			pte_t *pte = start_pte;
			for (unsigned long pte_idx = 0; pte_idx < batch_size; ++pte_idx) {
				int err = validate_page_before_insert(vma, *pages);
				if (!err)
					err = insert_page_into_pte_locked(vma, pte, addr, *pages,
									  vma->vm_page_prot);
				if (unlikely(err)) {
					pte_unmap_unlock(start_pte, ptl);
					ret = err;
					remaining -= pte_idx;
					goto out;
				}
				addr += PAGE_SIZE;
				++pte;
				++pages;
			}
			pte_unmap_unlock(start_pte, ptl);
			pages_to_write_in_pmd -= batch_size;
			remaining -= batch_size;
		}
	}
out:
	*num = remaining;
	return ret;
}

int __vm_map_pages(struct vm_area_struct *vma, struct page **pages, unsigned long num,
		   unsigned long offset)
{
	unsigned long count = vma_pages(vma);
	if (offset >= num)
		return -ENXIO;
	if (count > num - offset)
		return -ENXIO;
	unsigned long uaddr = vma->vm_start;
	for (unsigned long i = 0; i < count; i++) {
		int ret = vm_insert_page(vma, uaddr, pages[offset + i]);
		if (ret < 0)
			return ret;
		uaddr += PAGE_SIZE;
	}
	return 0;
}

int vm_map_pages(struct vm_area_struct *vma, struct page **pages, unsigned long num)
{
	return __vm_map_pages(vma, pages, num, vma->vm_pgoff);
}

int vm_map_pages_zero(struct vm_area_struct *vma, struct page **pages, unsigned long num)
{
	return __vm_map_pages(vma, pages, num, 0);
}

vm_fault_t vmf_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
			       pgprot_t pgprot)
{
	BUG_ON(!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)));
	BUG_ON((vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) == (VM_PFNMAP | VM_MIXEDMAP));
	BUG_ON((vma->vm_flags & VM_PFNMAP) && is_cow_mapping(vma->vm_flags));
	BUG_ON((vma->vm_flags & VM_MIXEDMAP) && pfn_valid(pfn));
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return VM_FAULT_SIGBUS;
	pfn_t t = { pfn | PFN_DEV };
	track_pfn_insert(vma, &pgprot, t);
	if (!pfn_modify_allowed(pfn, pgprot))
		return VM_FAULT_SIGBUS;
	return insert_pfn(vma, addr, t, pgprot, false);
}

vm_fault_t vmf_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	return vmf_insert_pfn_prot(vma, addr, pfn, vma->vm_page_prot);
}

vm_fault_t vmf_insert_mixed(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn)
{
	return __vm_insert_mixed(vma, addr, pfn, false);
}

vm_fault_t vmf_insert_mixed_mkwrite(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn)
{
	return __vm_insert_mixed(vma, addr, pfn, true);
}

int remap_pfn_range_notrack(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
			    unsigned long size, pgprot_t prot)
{
	int error = remap_pfn_range_internal(vma, addr, pfn, size, prot);
	if (!error)
		return 0;
	// A partly mapped range is neither what was asked nor restartable.
	zap_page_range_single(vma, addr, size, nullptr);
	return error;
}

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
		    unsigned long size, pgprot_t prot)
{
	if (track_pfn_remap(vma, &prot, pfn, addr, PAGE_ALIGN(size)))
		return -EINVAL;
	int err = remap_pfn_range_notrack(vma, addr, pfn, size, prot);
	if (err)
		untrack_pfn(vma, pfn, PAGE_ALIGN(size), true);
	return err;
}

int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len)
{
	if (start + len < start)
		return -EINVAL;
	len += start & ~PAGE_MASK;
	unsigned long pfn = start >> PAGE_SHIFT;
	unsigned long pages = (len + ~PAGE_MASK) >> PAGE_SHIFT;
	if (pfn + pages < pfn)
		return -EINVAL;
	if (vma->vm_pgoff > pages)
		return -EINVAL;
	pfn += vma->vm_pgoff;
	pages -= vma->vm_pgoff;
	unsigned long vm_len = vma->vm_end - vma->vm_start;
	if (vm_len >> PAGE_SHIFT > pages)
		return -EINVAL;
	return remap_pfn_range(vma, vma->vm_start, pfn, vm_len,
			       __pgprot(pgprot_val(vma->vm_page_prot) & ~sme_me_mask));
}

} // extern "C"
