// Changing the access rights of mappings and sealing them: mprotect walks the mappings of a
// range and gives each its new flags, rewriting the page-table entries to the new
// protection (an exclusive private page, or a dirty shared one, may become writable at once);
// mseal freezes mappings, which the other mapping calls then refuse to change.
#define pr_fmt(fmt) "mprotect: " fmt
#include "mm/vma.h"
#include "mm/memory_internal.h"
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <orvex/mmu_notifier.h>
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/mm.h>
#include <orvex/mman.h>
#include <orvex/mmap_lock.h>
#include <orvex/mmu_gather.h>
#include <orvex/rmap.h>
#include <orvex/sched.h>
#include <orvex/security.h>
#include <orvex/syscalls.h>
#include <uapi/mman.h>

namespace {

constexpr unsigned long PROT_SEM = 0x8;
constexpr unsigned long PROT_GROWSDOWN = 0x01000000;
constexpr unsigned long PROT_GROWSUP = 0x02000000;

// The entry mapping addr, or an empty one; no table is made.
pte_t lookup_pte(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (!pgd_present(*pgd))
		return __pte(0);
	pud_t *pud = pud_offset((p4d_t *)pgd, addr);
	if (!pud_present(*pud) || pud_leaf(*pud))
		return __pte(0);
	pmd_t pmd = pmdp_get(pmd_offset(pud, addr));
	if (!pmd_present(pmd) || pmd_leaf(pmd))
		return __pte(0);
	return ptep_get(pte_offset_kernel(pmd_offset(pud, addr), addr));
}

// Bits an entry keeps when its protection changes: the frame, the caching index, accessed,
// dirty, special, bit 57 and saved-dirty; the rest comes from the new protection.
constexpr pteval_t PTE_KEEP_FLAGS = _PAGE_CACHE_MASK | _PAGE_ACCESSED | _PAGE_DIRTY |
				    _PAGE_SPECIAL | (1UL << 57) | _PAGE_SAVED_DIRTY;

pte_t pte_modify(pte_t pte, pgprot_t newprot)
{
	pteval_t oldval = pte_val(pte);
	pteval_t keep = pte_pfn_mask() | sme_me_mask | PTE_KEEP_FLAGS;
	pteval_t val = (oldval & keep) | (massage_pgprot(newprot) & ~keep);
	return __pte(flip_protnone_guard(oldval, val, pte_pfn_mask()));
}

// Whether the processors may still hold the old entry in a way the new one forbids.
bool pte_needs_flush(pte_t oldpte, pte_t newpte)
{
	pteval_t oldf = pte_flags(oldpte), newf = pte_flags(newpte);
	if (!(oldf & _PAGE_PRESENT))
		return false;
	if (pte_pfn(oldpte) != pte_pfn(newpte))
		return true;
	constexpr pteval_t significant = _PAGE_RW | _PAGE_USER | _PAGE_PWT | _PAGE_PCD | _PAGE_PSE |
					 _PAGE_GLOBAL | _PAGE_NX | _PAGE_PAT;
	if ((oldf ^ newf) & significant)
		return true;
	return (oldf & ~newf) & (_PAGE_PRESENT | _PAGE_DIRTY);
}

long change_pte_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd,
		      unsigned long addr, unsigned long end, pgprot_t newprot,
		      unsigned long cp_flags) __no_lock_analysis
{
	spinlock_t *ptl;
	long pages = 0;
	pte_t *start_pte = __pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
	if (!start_pte)
		return -EAGAIN;
	pte_t *pte = start_pte;
	do {
		pte_t oldpte = ptep_get(pte);
		if (!pte_present(oldpte))
			continue; // no swap or migration entries are ever made here
		pte_t old = ptep_get_and_clear(vma->vm_mm, addr, pte);
		pte_t ptent = pte_modify(old, newprot);
		if ((cp_flags & MM_CP_TRY_CHANGE_WRITABLE) && !pte_write(ptent) &&
		    can_change_pte_writable(vma, addr, ptent))
			ptent = pte_mkwrite(ptent, vma);
		set_pte(pte, ptent);
		if (pte_needs_flush(old, ptent))
			tlb_flush_pte_range(tlb, addr, PAGE_SIZE);
		pages++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	pte_unmap_unlock(start_pte, ptl);
	return pages;
}

long change_pmd_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pud_t *pud,
		      unsigned long addr, unsigned long end, pgprot_t newprot,
		      unsigned long cp_flags)
{
	long pages = 0;
	pmd_t *pmd = pmd_offset(pud, addr);
	unsigned long next;
	do {
		next = pmd_addr_end(addr, end);
		pmd_t val = pmdp_get(pmd);
		// Huge entries are never made in user mappings here.
		if (pmd_none(val) || pmd_leaf(val))
			continue;
		long ret;
		while ((ret = change_pte_range(tlb, vma, pmd, addr, next, newprot, cp_flags)) ==
		       -EAGAIN) {
			if (pmd_none(pmdp_get(pmd)))
				break;
		}
		if (ret > 0)
			pages += ret;
		cond_resched();
	} while (pmd++, addr = next, addr != end);
	return pages;
}

long change_protection_range(struct mmu_gather *tlb, struct vm_area_struct *vma,
			     unsigned long addr, unsigned long end, pgprot_t newprot,
			     unsigned long cp_flags)
{
	long pages = 0;
	BUG_ON(addr >= end);
	pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
	unsigned long next;
	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none(*pgd) || !pgd_present(*pgd))
			continue;
		pud_t *pud = pud_offset((p4d_t *)pgd, addr);
		unsigned long pud_next, a = addr;
		// Secondary MMUs hear of the change from the first table that has entries on.
		struct mmu_notifier_range range;
		range.start = 0;
		do {
			pud_next = pud_addr_end(a, next);
			if (pud_none(*pud) || pud_leaf(*pud))
				continue;
			if (!range.start) {
				mmu_notifier_range_init(&range, MMU_NOTIFY_PROTECTION_VMA, 0,
							vma->vm_mm, a, next);
				mmu_notifier_invalidate_range_start(&range);
			}
			pages += change_pmd_range(tlb, vma, pud, a, pud_next, newprot, cp_flags);
		} while (pud++, a = pud_next, a != next);
		if (range.start)
			mmu_notifier_invalidate_range_end(&range);
	} while (pgd++, addr = next, addr != end);
	return pages;
}

} // namespace

extern "C" {

bool can_change_pte_writable(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	if (WARN_ON_ONCE(!(vma->vm_flags & VM_WRITE)))
		return false;
	if (pte_protnone(pte))
		return false;
	if (!(vma->vm_flags & VM_SHARED)) {
		// A private page only this mapping owns needs no copy on write.
		struct page *page = vm_normal_page(vma, addr, pte);
		return page && folio_test_anon(page_folio(page)) && PageAnonExclusive(page);
	}
	// A clean shared page still has to tell its file it is being written.
	return pte_dirty(pte);
}

long change_protection(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
		       unsigned long end, unsigned long cp_flags)
{
	WARN_ON_ONCE(cp_flags & MM_CP_PROT_NUMA);
	BUG_ON((cp_flags & (MM_CP_UFFD_WP | MM_CP_UFFD_WP_RESOLVE)) ==
	       (MM_CP_UFFD_WP | MM_CP_UFFD_WP_RESOLVE));
	long pages = change_protection_range(tlb, vma, start, end, vma->vm_page_prot, cp_flags);
	// Frames without page descriptors are flushed at once: nothing in the gather holds
	// them.
	if ((vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) && !tlb->fullmm && tlb->cleared_ptes &&
	    tlb->end > tlb->start) {
		flush_tlb_mm_range(vma->vm_mm, tlb->start, tlb->end, PAGE_SHIFT, false);
		tlb->start = ULONG_MAX;
		tlb->end = 0;
	}
	return pages;
}

int mprotect_fixup(struct vma_iterator *vmi, struct mmu_gather *tlb, struct vm_area_struct *vma,
		   struct vm_area_struct **pprev, unsigned long start, unsigned long end,
		   unsigned long newflags)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long oldflags = vma->vm_flags;
	long nrpages = (long)((end - start) >> PAGE_SHIFT);
	unsigned long charged = 0;

	if (vma->vm_flags & VM_SEALED)
		return -EPERM;
	if (newflags == oldflags) {
		*pprev = vma;
		return 0;
	}
	// Inaccessible frame mappings would only need a check on processors with the L1TF
	// weakness; pfn_modify_allowed answers for each frame.
	if ((vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) && !(newflags & VM_ACCESS_FLAGS)) {
		pgprot_t prot = vm_get_page_prot(newflags);
		for (unsigned long a = start; a < end; a += PAGE_SIZE) {
			pte_t e = lookup_pte(mm, a);
			if (pte_present(e) && !pfn_modify_allowed(pte_pfn(e), prot))
				return -EACCES;
		}
	}
	if (newflags & VM_WRITE) {
		if (!may_expand_vm(mm, newflags, (unsigned long)nrpages) &&
		    may_expand_vm(mm, oldflags, (unsigned long)nrpages))
			return -ENOMEM;
		if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
			charged = (unsigned long)nrpages;
			if (security_vm_enough_memory_mm(mm, (long)charged))
				return -ENOMEM;
			newflags |= VM_ACCOUNT;
		}
	} else if ((newflags & VM_ACCOUNT) && !vma->vm_ops && !vma->anon_vma) {
		// A never-written private mapping loses write: nothing of it needs a charge.
		newflags &= ~VM_ACCOUNT;
	}

	struct vm_area_struct *nvma = vma_modify_flags(vmi, *pprev, vma, start, end, newflags);
	if (IS_ERR(nvma)) {
		vm_unacct_memory((long)charged);
		return (int)PTR_ERR(nvma);
	}
	vma = nvma;
	*pprev = vma;
	vma_start_write(vma);
	WRITE_ONCE(vma->vm_flags, newflags);
	bool dirty_accountable = (vma->vm_flags & VM_SHARED)
					 ? vma_wants_writenotify(vma, vma->vm_page_prot)
					 : (newflags & VM_WRITE) != 0;
	vma_set_page_prot(vma);
	change_protection(tlb, vma, start, end, dirty_accountable ? MM_CP_TRY_CHANGE_WRITABLE : 0);

	if ((oldflags & VM_ACCOUNT) && !(newflags & VM_ACCOUNT))
		vm_unacct_memory(nrpages);
	// A locked private mapping made writable gets its copies now, not at the first write.
	if ((oldflags & (VM_WRITE | VM_SHARED | VM_LOCKED)) == VM_LOCKED && (newflags & VM_WRITE))
		populate_vma_page_range(vma, start, end, nullptr);
	vm_stat_account(mm, oldflags, -nrpages);
	vm_stat_account(mm, newflags, nrpages);
	return 0;
}

int do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot, int pkey)
	__no_lock_analysis
{
	struct mm_struct *mm = get_current()->mm;
	const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
	const bool rier = (get_current()->personality & READ_IMPLIES_EXEC) && (prot & PROT_READ);
	int error;
	(void)pkey;

	prot &= ~(PROT_GROWSDOWN | PROT_GROWSUP);
	if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!len)
		return 0;
	len = PAGE_ALIGN(len);
	unsigned long end = start + len;
	if (end <= start)
		return -ENOMEM;
	if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM))
		return -EINVAL;
	unsigned long reqprot = prot;

	if (mmap_write_lock_killable(mm))
		return -EINTR;

	struct vm_area_struct *vma = find_vma(mm, start), *prev;
	struct mmu_gather tlb;
	unsigned long nstart, tmp;
	error = -ENOMEM;
	if (!vma || vma->vm_start >= end)
		goto out;
	if (grows & PROT_GROWSDOWN) {
		error = -EINVAL;
		if (!(vma->vm_flags & VM_GROWSDOWN))
			goto out;
		start = vma->vm_start;
	} else if (grows & PROT_GROWSUP) {
		// No mapping grows upwards here.
		error = -EINVAL;
		goto out;
	} else if (vma->vm_start > start) {
		goto out;
	}
	prev = start > vma->vm_start ? vma
				     : (struct vm_area_struct *)mt_prev(&mm->mm_mt, vma->vm_start, 0);

	tlb_gather_mmu(&tlb, mm);
	nstart = start;
	tmp = vma->vm_start;
	error = 0;
	for (;;) {
		if (vma->vm_start != tmp) {
			error = -ENOMEM; // a hole
			break;
		}
		unsigned long p = prot;
		if (rier && (vma->vm_flags & VM_MAYEXEC))
			p |= PROT_EXEC;
		unsigned long newflags = (vma->vm_flags & ~VM_ACCESS_FLAGS) |
					 (p & VM_ACCESS_FLAGS);
		// Each access bit needs its may-bit, four places higher.
		if ((newflags & ~(newflags >> 4)) & VM_ACCESS_FLAGS) {
			error = -EACCES;
			break;
		}
		if (mm_flag(mm, MMF_HAS_MDWE) && (newflags & VM_EXEC) &&
		    ((newflags & VM_WRITE) || !(vma->vm_flags & VM_EXEC))) {
			error = -EACCES;
			break;
		}
		error = security_file_mprotect(vma, reqprot, p);
		if (error)
			break;
		tmp = vma->vm_end < end ? vma->vm_end : end;
		if (vma->vm_ops && vma->vm_ops->mprotect) {
			error = vma->vm_ops->mprotect(vma, nstart, tmp, newflags);
			if (error)
				break;
		}
		VMA_ITERATOR(vmi, mm, nstart);
		error = mprotect_fixup(&vmi, &tlb, vma, &prev, nstart, tmp, newflags);
		if (error)
			break;
		tmp = prev->vm_end;
		nstart = tmp;
		if (nstart >= end)
			break;
		vma = find_vma(mm, nstart);
		if (!vma || vma->vm_start >= end)
			break;
	}
	tlb_finish_mmu(&tlb);
	if (!error && tmp < end)
		error = -ENOMEM;
out:
	mmap_write_unlock(mm);
	return error;
}

bool can_modify_vma_madv(struct vm_area_struct *vma, int behavior)
{
	switch (behavior) {
	case MADV_DONTNEED:
	case MADV_FREE:
	case MADV_REMOVE:
	case MADV_DONTFORK:
	case MADV_WIPEONFORK:
	case MADV_DONTNEED_LOCKED:
		break;
	default:
		return true;
	}
	if (!(vma->vm_flags & VM_SEALED))
		return true;
	// Discarding a sealed read-only private anonymous page would change what it reads.
	return vma->vm_file || (vma->vm_flags & (VM_SHARED | VM_WRITE));
}

int do_mseal(unsigned long start, size_t len_in, unsigned long flags) __no_lock_analysis
{
	struct mm_struct *mm = get_current()->mm;
	if (flags)
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	size_t len = PAGE_ALIGN(len_in);
	if (len_in && !len)
		return -EINVAL;
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	if (mmap_write_lock_killable(mm))
		return -EINTR;

	int error = 0;
	// The whole range must be mapped before anything is sealed.
	unsigned long covered = start;
	for (struct vm_area_struct *vma = find_vma(mm, start); vma && vma->vm_start < end;
	     vma = find_vma(mm, vma->vm_end)) {
		if (vma->vm_start > covered)
			break;
		covered = vma->vm_end;
		if (covered >= end)
			break;
	}
	if (covered < end) {
		error = -ENOMEM;
		goto out;
	}
	{
		struct vm_area_struct *vma = find_vma(mm, start);
		struct vm_area_struct *prev =
			start > vma->vm_start
				? vma
				: (struct vm_area_struct *)mt_prev(&mm->mm_mt, vma->vm_start, 0);
		unsigned long nstart = start;
		while (vma && nstart < end) {
			unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
			if (!(vma->vm_flags & VM_SEALED)) {
				VMA_ITERATOR(vmi, mm, nstart);
				struct vm_area_struct *nvma = vma_modify_flags(
					&vmi, prev, vma, nstart, tmp, vma->vm_flags | VM_SEALED);
				if (IS_ERR(nvma)) {
					error = (int)PTR_ERR(nvma);
					break;
				}
				vma = nvma;
				vma_start_write(vma);
				WRITE_ONCE(vma->vm_flags, vma->vm_flags | VM_SEALED);
			}
			prev = vma;
			nstart = vma->vm_end;
			vma = find_vma(mm, nstart);
		}
	}
out:
	mmap_write_unlock(mm);
	return error;
}

} // extern "C"

SYSCALL_DEFINE3(mprotect, unsigned long, start, size_t, len, unsigned long, prot)
{
	return do_mprotect_pkey(start, len, prot, -1);
}

SYSCALL_DEFINE3(mseal, unsigned long, start, size_t, len, unsigned long, flags)
{
	return do_mseal(start, len, flags);
}
