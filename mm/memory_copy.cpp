// Copying a parent's page tables into its child at fork. Private pages end up mapped
// read-only in both, so that the first write on either side copies or reuses the page;
// shared pages stay shared; a page the parent may have pinned for DMA is copied at once, so
// that a later copy-on-write break can never move it away from the parent. Mappings with
// neither anonymous memory nor raw frames are not copied: their pages fault in from the
// file again.
#include <asm/pgalloc.h>
#include <asm/uaccess_64.h>
#include <orvex/mmu_notifier.h>
#include <orvex/bitops.h>
#include <orvex/gfp.h>
#include <orvex/mm.h>
#include <orvex/mm_insert.h>
#include <orvex/mm_struct.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/rmap.h>
#include <orvex/sched.h>
#include <orvex/seqlock.h>
#include <orvex/swap.h>
#include "mm/memory_internal.h"

namespace {

// Progress units after which a round looks for a pending reschedule.
constexpr int COPY_RESCHED_UNITS = 32;

bool folio_maybe_dma_pinned(struct folio *folio)
{
	if (folio_test_large(folio))
		return atomic_read(&folio->_pincount) > 0;
	return folio_ref_count(folio) >= GUP_PIN_COUNTING_BIAS;
}

// The parent has pinned pages at some point and this folio may be one of them.
bool folio_needs_cow_for_dma(struct vm_area_struct *vma, struct folio *folio)
{
	if (!test_bit(MMF_HAS_PINNED, &vma->vm_mm->flags))
		return false;
	return folio_maybe_dma_pinned(folio);
}

// Clears the writable bit in place, so that an accessed or dirty bit the processor sets at
// the same moment is not lost.
void ptep_set_wrprotect(pte_t *ptep)
{
	pteval_t old = __atomic_load_n(&ptep->pte, __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(&ptep->pte, &old, old & ~(pteval_t)_PAGE_RW, true,
					    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
	}
}

// Writes n child entries from pte (the first parent entry), write-protecting both sides of
// a private writable mapping.
void copy_ptes(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma, pte_t *dst_pte,
	       pte_t *src_pte, pte_t pte, unsigned long addr, int nr)
{
	bool writable = pte_write(pte);
	if (is_cow_mapping(src_vma->vm_flags) && writable) {
		for (int i = 0; i < nr; i++)
			ptep_set_wrprotect(src_pte + i);
		pte = pte_wrprotect(pte);
	}
	if (src_vma->vm_flags & VM_SHARED)
		pte = pte_mkclean(pte);
	pte = pte_mkold(pte);
	(void)dst_vma;
	(void)addr;
	for (int i = 0; i < nr; i++)
		set_pte(dst_pte + i, __pte(pte_val(pte) + ((pteval_t)i << PAGE_SHIFT)));
}

// Gives the child its own copy of a page the parent may have pinned: -EAGAIN until a page
// has been set aside for it, -EHWPOISON when the source is poisoned.
int copy_present_page(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma,
		      pte_t *dst_pte, pte_t *src_pte, unsigned long addr, int *rss,
		      struct folio **prealloc, struct page *page)
{
	struct folio *new_folio = *prealloc;
	if (!new_folio)
		return -EAGAIN;
	if (copy_mc_to_kernel(folio_address(new_folio), page_address(page), PAGE_SIZE))
		return -EHWPOISON;
	*prealloc = nullptr;
	__folio_mark_uptodate(new_folio);
	folio_add_new_anon_rmap(new_folio, dst_vma, addr, RMAP_EXCLUSIVE);
	folio_add_lru(new_folio);
	rss[MM_ANONPAGES]++;

	pte_t pte = mk_pte(&new_folio->page, dst_vma->vm_page_prot);
	pte = pte_mkdirty(pte);
	if (dst_vma->vm_flags & VM_WRITE)
		pte = pte_mkwrite(pte, dst_vma);
	set_pte(dst_pte, pte);
	(void)src_pte;
	(void)src_vma;
	return 0;
}

} // namespace

extern "C" {

int folio_pte_batch(struct folio *folio, unsigned long addr, pte_t *start_ptep, pte_t pte,
		    int max_nr, unsigned int flags, bool *any_writable)
{
	(void)addr;
	auto normalise = [flags](pte_t e) {
		e = pte_wrprotect(pte_mkold(e));
		if (flags & FPB_IGNORE_DIRTY)
			e = pte_mkclean(e);
		return e;
	};
	unsigned long folio_end_pfn = folio_pfn(folio) + (unsigned long)folio_nr_pages(folio);
	long left = (long)(folio_end_pfn - pte_pfn(pte));
	if (left < max_nr)
		max_nr = (int)left;

	pte_t expected = __pte(pte_val(normalise(pte)) + PAGE_SIZE);
	if (any_writable)
		*any_writable = pte_write(pte);
	int nr = 1;
	for (pte_t *ptep = start_ptep + 1; nr < max_nr; ptep++, nr++) {
		pte_t e = ptep_get(ptep);
		bool writable = pte_write(e);
		if (pte_val(normalise(e)) != pte_val(expected))
			break;
		if (any_writable)
			*any_writable |= writable;
		expected = __pte(pte_val(expected) + PAGE_SIZE);
	}
	return nr;
}

int folio_try_dup_anon_rmap_ptes(struct folio *folio, struct page *page, int nr,
				 struct vm_area_struct *src_vma)
{
	if (folio_needs_cow_for_dma(src_vma, folio))
		for (int i = 0; i < nr; i++)
			if (PageAnonExclusive(page + i))
				return -EBUSY;
	for (int i = 0; i < nr; i++)
		ClearPageAnonExclusive(page + i);
	folio_dup_rmap_ptes(folio, page, nr);
	return 0;
}

int copy_present_ptes(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma,
		      pte_t *dst_pte, pte_t *src_pte, pte_t pte, unsigned long addr, int max_nr,
		      int *rss, struct folio **prealloc)
{
	struct page *page = vm_normal_page(src_vma, addr, pte);
	if (unlikely(!page)) {
		copy_ptes(dst_vma, src_vma, dst_pte, src_pte, pte, addr, 1);
		return 1;
	}
	struct folio *folio = page_folio(page);

	// A run of entries over one large folio goes in one step.
	if (!*prealloc && folio_test_large(folio) && max_nr != 1) {
		unsigned int flags = FPB_IGNORE_SOFT_DIRTY;
		if (src_vma->vm_flags & VM_SHARED)
			flags |= FPB_IGNORE_DIRTY;
		bool any_writable = false;
		int nr = folio_pte_batch(folio, addr, src_pte, pte, max_nr, flags, &any_writable);
		folio_ref_add(folio, nr);
		if (folio_test_anon(folio)) {
			if (unlikely(folio_try_dup_anon_rmap_ptes(folio, page, nr, src_vma))) {
				folio_ref_sub(folio, nr);
				return -EAGAIN;
			}
			rss[MM_ANONPAGES] += nr;
		} else {
			folio_dup_rmap_ptes(folio, page, nr);
			rss[mm_counter_file(folio)] += nr;
		}
		if (any_writable)
			pte = pte_mkwrite_novma(pte);
		copy_ptes(dst_vma, src_vma, dst_pte, src_pte, pte, addr, nr);
		return nr;
	}

	folio_get(folio);
	if (folio_test_anon(folio)) {
		if (unlikely(folio_try_dup_anon_rmap_ptes(folio, page, 1, src_vma))) {
			// Possibly pinned and owned by the parent alone: the child gets a copy.
			folio_put(folio);
			int err = copy_present_page(dst_vma, src_vma, dst_pte, src_pte, addr, rss,
						    prealloc, page);
			return err ? err : 1;
		}
		rss[MM_ANONPAGES]++;
	} else {
		folio_dup_rmap_ptes(folio, page, 1);
		rss[mm_counter_file(folio)]++;
	}
	copy_ptes(dst_vma, src_vma, dst_pte, src_pte, pte, addr, 1);
	return 1;
}

int copy_nonpresent_pte(struct mm_struct *dst_mm, struct mm_struct *src_mm, pte_t *dst_pte,
			pte_t *src_pte, struct vm_area_struct *dst_vma,
			struct vm_area_struct *src_vma, unsigned long addr, int *rss)
{
	// Swap, migration and marker entries are never made here (there is no swap space and
	// no migration): an entry of any kind is a corruption, reported and not copied.
	swp_entry_t entry = pte_to_swp_entry(ptep_get(src_pte));
	pr_alert("unrecognized swap entry 0x%lx\n", entry.val);
	(void)dst_mm;
	(void)src_mm;
	(void)dst_pte;
	(void)dst_vma;
	(void)src_vma;
	(void)addr;
	(void)rss;
	return 0;
}

int copy_pte_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma,
		   pmd_t *dst_pmd, pmd_t *src_pmd, unsigned long addr, unsigned long end)
	__no_lock_analysis
{
	struct mm_struct *dst_mm = dst_vma->vm_mm, *src_mm = src_vma->vm_mm;
	struct folio *prealloc = nullptr;
	int ret = 0;

	for (;;) {
		int rss[NR_MM_COUNTERS] = {};
		int progress = 0;

		if (pte_alloc(dst_mm, dst_pmd)) {
			ret = -ENOMEM;
			break;
		}
		spinlock_t *dst_ptl;
		pte_t *dst_pte = __pte_offset_map_lock(dst_mm, dst_pmd, addr, &dst_ptl);
		if (!dst_pte) {
			ret = -ENOMEM;
			break;
		}
		pte_t *src_pte = pte_offset_map(src_pmd, addr);
		if (!src_pte) {
			// The parent's table went away under us: nothing left to copy.
			pte_unmap_unlock(dst_pte, dst_ptl);
			break;
		}
		spinlock_t *src_ptl = pte_lockptr(src_mm, src_pmd);
		spin_lock_nested(src_ptl, 1);
		pte_t *orig_src = src_pte, *orig_dst = dst_pte;

		do {
			int nr = 1;
			if (progress >= COPY_RESCHED_UNITS) {
				progress = 0;
				if (need_resched())
					break;
			}
			pte_t ptent = ptep_get(src_pte);
			if (pte_none(ptent)) {
				progress++;
			} else if (unlikely(!pte_present(ptent))) {
				ret = copy_nonpresent_pte(dst_mm, src_mm, dst_pte, src_pte, dst_vma,
							  src_vma, addr, rss);
				progress += 8;
			} else {
				int max_nr = (int)((end - addr) / PAGE_SIZE);
				ret = copy_present_ptes(dst_vma, src_vma, dst_pte, src_pte, ptent,
							addr, max_nr, rss, &prealloc);
				if (unlikely(ret == -EAGAIN || ret == -EHWPOISON))
					break;
				nr = ret;
				ret = 0;
				// A page set aside for one address is no use for the next.
				if (unlikely(prealloc)) {
					folio_put(prealloc);
					prealloc = nullptr;
				}
				progress += 8 * nr;
			}
			dst_pte += nr;
			src_pte += nr;
			addr += (unsigned long)nr * PAGE_SIZE;
		} while (addr != end);

		spin_unlock(src_ptl);
		pte_unmap(orig_src);
		add_mm_rss_vec(dst_mm, rss);
		pte_unmap_unlock(orig_dst, dst_ptl);
		cond_resched();

		if (ret == -EHWPOISON)
			break;
		if (ret == -EAGAIN) {
			prealloc = __folio_alloc_noprof(GFP_HIGHUSER_MOVABLE, 0, 0, nullptr);
			if (!prealloc) {
				ret = -ENOMEM;
				break;
			}
			ret = 0;
		}
		if (addr == end)
			break;
	}
	if (unlikely(prealloc))
		folio_put(prealloc);
	return ret;
}

int copy_pud_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma,
		   p4d_t *dst_p4d, p4d_t *src_p4d, unsigned long addr, unsigned long end)
{
	struct mm_struct *dst_mm = dst_vma->vm_mm;
	pud_t *dst_pud = pud_alloc(dst_mm, dst_p4d, addr);
	if (!dst_pud)
		return -ENOMEM;
	pud_t *src_pud = pud_offset(src_p4d, addr);
	unsigned long next;
	do {
		next = pud_addr_end(addr, end);
		pud_t val = *src_pud;
		if (pud_none(val))
			continue;
		// No huge entries are made here: a leaf is as bad as a bad entry.
		if (pud_bad(val) || pud_leaf(val)) {
			pud_clear(src_pud);
			continue;
		}
		pmd_t *dst_pmd = pmd_alloc(dst_mm, dst_pud, addr);
		if (!dst_pmd)
			return -ENOMEM;
		pmd_t *src_pmd = pmd_offset(src_pud, addr);
		unsigned long pmd_next;
		unsigned long a = addr;
		do {
			pmd_next = pmd_addr_end(a, next);
			pmd_t pval = pmdp_get(src_pmd);
			if (pmd_none(pval))
				continue;
			if (pmd_bad(pval) || pmd_leaf(pval) || pmd_devmap(pval)) {
				pmd_clear(src_pmd);
				continue;
			}
			if (copy_pte_range(dst_vma, src_vma, dst_pmd, src_pmd, a, pmd_next))
				return -ENOMEM;
		} while (dst_pmd++, src_pmd++, a = pmd_next, a != next);
	} while (dst_pud++, src_pud++, addr = next, addr != end);
	return 0;
}

int copy_page_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma)
{
	struct mm_struct *dst_mm = dst_vma->vm_mm, *src_mm = src_vma->vm_mm;
	unsigned long addr = src_vma->vm_start, end = src_vma->vm_end;

	// Pages of a mapping without anonymous memory or raw frames fault in from the file.
	if (!(src_vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) && !src_vma->anon_vma)
		return 0;
	// Huge-page pools are never set up, so no such mapping exists.
	if (WARN_ON_ONCE(src_vma->vm_flags & VM_HUGETLB))
		return -ENOMEM;

	unsigned long pfn = 0;
	if (unlikely(src_vma->vm_flags & VM_PFNMAP)) {
		int err = track_pfn_copy(dst_vma, src_vma, &pfn);
		if (err)
			return err;
	}

	bool is_cow = is_cow_mapping(src_vma->vm_flags);
	struct mmu_notifier_range range;
	if (is_cow) {
		// The parent's writable entries are about to be write-protected.
		mmu_notifier_range_init(&range, MMU_NOTIFY_PROTECTION_PAGE, 0, src_mm, addr, end);
		mmu_notifier_invalidate_range_start(&range);
	}
	// Odd while the parent's entries are being write-protected: the lock-free pinning
	// path must not pin a page then.
	if (is_cow)
		write_seqcount_begin(&src_mm->write_protect_seq);

	int ret = 0;
	pgd_t *src_pgd = pgd_offset(src_mm, addr), *dst_pgd = pgd_offset(dst_mm, addr);
	unsigned long next;
	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none(*src_pgd))
			continue;
		if (pgd_flags(*src_pgd) & ~(pgdval_t)(_PAGE_TABLE_NOENC | _PAGE_NX | sme_me_mask)) {
			pgd_clear(src_pgd);
			continue;
		}
		if (copy_pud_range(dst_vma, src_vma, (p4d_t *)dst_pgd, (p4d_t *)src_pgd, addr,
				   next)) {
			ret = -ENOMEM;
			break;
		}
	} while (dst_pgd++, src_pgd++, addr = next, addr != end);

	if (is_cow) {
		write_seqcount_end(&src_mm->write_protect_seq);
		mmu_notifier_invalidate_range_end(&range);
	}
	if (ret && (src_vma->vm_flags & VM_PFNMAP))
		untrack_pfn_copy(dst_vma, pfn);
	return ret;
}

} // extern "C"
