// The page-fault core: the descent through the page-table levels of a faulting address, and
// the last-level handlers: the shared zero page or a fresh zeroed page for anonymous memory,
// the pages a file mapping's fault operation supplies (with fault-around), and the
// write-protect fault that reuses a page or copies it. Also the page behind an entry and the
// shared zero page itself.
#define pr_fmt(fmt) "mm: " fmt
#include <asm/page.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <asm/uaccess_64.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/mmap_lock.h>
#include <orvex/mmu_gather.h>
#include <orvex/mmu_notifier.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/rmap.h>
#include <orvex/string.h>
#include <orvex/sched.h>
#include <orvex/swap.h>
#include <orvex/uaccess.h>
#include <orvex/vmstat.h>
#include "mm/memory_internal.h"
#include "mm/internal.h"

extern "C" void perf_sw_event(unsigned int event_id, u64 nr, struct pt_regs *regs, u64 addr);

namespace {

constexpr unsigned int PERF_COUNT_SW_PAGE_FAULTS_MIN = 5;
constexpr unsigned int PERF_COUNT_SW_PAGE_FAULTS_MAJ = 6;
constexpr vm_fault_t VM_FAULT_BAIL = VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY;

alignas(4096) constinit unsigned char empty_zero_page[4096] = {};

constinit unsigned long fault_around_pages = 16;

inline bool mm_unstable(const struct mm_struct *mm) { return mm->flags & (1UL << MMF_UNSTABLE); }

// Whether the entry at vmf->pte is still the one the fault started from.
bool vmf_pte_changed(struct vm_fault *vmf)
{
	if (vmf->flags & FAULT_FLAG_ORIG_PTE_VALID)
		return pte_val(ptep_get(vmf->pte)) != pte_val(vmf->orig_pte);
	return !pte_none(ptep_get(vmf->pte));
}

struct folio *alloc_user_folio(bool zero)
{
	gfp_t gfp = GFP_HIGHUSER_MOVABLE | (zero ? __GFP_ZERO : 0);
	return __folio_alloc_noprof(gfp, 0, 0, nullptr);
}

inline void update_mmu_tlb(struct vm_area_struct *, unsigned long, pte_t *) {}

vm_fault_t do_anonymous_page(struct vm_fault *vmf) __no_lock_analysis
{
	struct vm_area_struct *vma = vmf->vma;
	unsigned long addr = vmf->address;
	struct folio *folio;
	vm_fault_t ret;
	pte_t entry;

	if (vma->vm_flags & VM_SHARED)
		return VM_FAULT_SIGBUS;
	if (pte_alloc(vma->vm_mm, vmf->pmd))
		return VM_FAULT_OOM;

	if (!(vmf->flags & FAULT_FLAG_WRITE)) {
		entry = pte_mkspecial(pfn_pte(my_zero_pfn(addr), vma->vm_page_prot));
		vmf->pte = __pte_offset_map_lock(vma->vm_mm, vmf->pmd, addr, &vmf->ptl);
		if (!vmf->pte)
			return 0;
		if (vmf_pte_changed(vmf)) {
			update_mmu_tlb(vma, addr, vmf->pte);
			pte_unmap_unlock(vmf->pte, vmf->ptl);
			return 0;
		}
		if (mm_unstable(vma->vm_mm)) {
			pte_unmap_unlock(vmf->pte, vmf->ptl);
			return VM_FAULT_SIGBUS;
		}
		set_pte(vmf->pte, entry);
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		return 0;
	}

	ret = __vmf_anon_prepare(vmf);
	if (ret)
		return ret;
	// Every anonymous fault is of one page: large anonymous folios are off.
	folio = alloc_user_folio(true);
	if (!folio)
		return VM_FAULT_OOM;
	// The zeroed contents must be visible before the entry.
	__folio_mark_uptodate(folio);
	entry = mk_pte(&folio->page, vma->vm_page_prot);
	if (vma->vm_flags & VM_WRITE)
		entry = pte_mkwrite(pte_mkdirty(entry), vma);

	vmf->pte = __pte_offset_map_lock(vma->vm_mm, vmf->pmd, addr, &vmf->ptl);
	if (!vmf->pte) {
		folio_put(folio);
		return 0;
	}
	if (vmf_pte_changed(vmf)) {
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		folio_put(folio);
		return 0;
	}
	if (mm_unstable(vma->vm_mm)) {
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		folio_put(folio);
		return VM_FAULT_SIGBUS;
	}
	add_mm_counter(vma->vm_mm, MM_ANONPAGES, 1);
	folio_add_new_anon_rmap(folio, vma, addr, RMAP_EXCLUSIVE);
	folio_add_lru_vma(folio, vma);
	set_pte(vmf->pte, entry);
	pte_unmap_unlock(vmf->pte, vmf->ptl);
	return 0;
}

// A fault operation may not be called under the mapping's own lock without map_pages.
vm_fault_t vmf_can_call_fault(const struct vm_fault *vmf)
{
	if (vmf->vma->vm_ops->map_pages || !(vmf->flags & FAULT_FLAG_VMA_LOCK))
		return 0;
	vma_end_read(vmf->vma);
	return VM_FAULT_RETRY;
}

vm_fault_t __do_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	// Table before any page lock: reclaim under a page lock could wait on writeback of a
	// page this task locked.
	if (pmd_none(*vmf->pmd) && !vmf->prealloc_pte) {
		vmf->prealloc_pte = pte_alloc_one(vma->vm_mm);
		if (!vmf->prealloc_pte)
			return VM_FAULT_OOM;
	}
	vm_fault_t ret = vma->vm_ops->fault(vmf);
	if (unlikely(ret & (VM_FAULT_BAIL | VM_FAULT_DONE_COW)))
		return ret;
	if (!(ret & VM_FAULT_LOCKED))
		folio_lock(page_folio(vmf->page));
	return ret;
}

vm_fault_t do_fault_around(struct vm_fault *vmf)
{
	unsigned long nr_pages = READ_ONCE(fault_around_pages);
	unsigned long pte_off = pte_index(vmf->address);
	unsigned long vma_off = vmf->pgoff - vmf->vma->vm_pgoff;
	unsigned long from_pte = max(ALIGN_DOWN(pte_off, nr_pages), pte_off - min(pte_off, vma_off));
	unsigned long to_pte = min(min(from_pte + nr_pages, (unsigned long)PTRS_PER_PTE),
				   pte_off + vma_pages(vmf->vma) - vma_off) - 1;
	if (pmd_none(*vmf->pmd)) {
		vmf->prealloc_pte = pte_alloc_one(vmf->vma->vm_mm);
		if (!vmf->prealloc_pte)
			return VM_FAULT_OOM;
	}
	rcu_read_lock();
	vm_fault_t ret = vmf->vma->vm_ops->map_pages(vmf, vmf->pgoff + from_pte - pte_off,
						     vmf->pgoff + to_pte - pte_off);
	rcu_read_unlock();
	return ret;
}

vm_fault_t do_read_fault(struct vm_fault *vmf)
{
	vm_fault_t ret;
	if (vmf->vma->vm_ops->map_pages && fault_around_pages > 1) {
		ret = do_fault_around(vmf);
		if (ret)
			return ret;
	}
	ret = vmf_can_call_fault(vmf);
	if (ret)
		return ret;
	ret = __do_fault(vmf);
	if (unlikely(ret & VM_FAULT_BAIL))
		return ret;
	ret |= finish_fault(vmf);
	struct folio *folio = page_folio(vmf->page);
	folio_unlock(folio);
	if (unlikely(ret & VM_FAULT_BAIL))
		folio_put(folio);
	return ret;
}

vm_fault_t do_cow_fault(struct vm_fault *vmf)
{
	vm_fault_t ret = vmf_can_call_fault(vmf);
	if (!ret)
		ret = __vmf_anon_prepare(vmf);
	if (ret)
		return ret;
	struct folio *folio = alloc_user_folio(false);
	if (!folio)
		return VM_FAULT_OOM;
	vmf->cow_page = &folio->page;
	ret = __do_fault(vmf);
	if (unlikely(ret & VM_FAULT_BAIL))
		goto uncharge_out;
	if (ret & VM_FAULT_DONE_COW)
		return ret;
	if (copy_mc_to_kernel(page_address(vmf->cow_page), page_address(vmf->page), PAGE_SIZE))
		ret = VM_FAULT_HWPOISON;
	else {
		__folio_mark_uptodate(folio);
		ret |= finish_fault(vmf);
	}
	folio_unlock(page_folio(vmf->page));
	folio_put(page_folio(vmf->page));
	if (unlikely(ret & VM_FAULT_BAIL))
		goto uncharge_out;
	return ret;
uncharge_out:
	folio_put(folio);
	return ret;
}

vm_fault_t do_page_mkwrite(struct vm_fault *vmf, struct folio *folio)
{
	unsigned int old_flags = vmf->flags;
	vmf->flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
	vm_fault_t ret = vmf->vma->vm_ops->page_mkwrite(vmf);
	vmf->flags = old_flags;
	if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)))
		return ret;
	if (unlikely(!(ret & VM_FAULT_LOCKED))) {
		folio_lock(folio);
		if (!folio->mapping) {
			folio_unlock(folio);
			return 0;
		}
		ret |= VM_FAULT_LOCKED;
	}
	return ret;
}

// A shared page just made writable: its folio is dirtied, the file's times move when the
// file system did not see the write itself (no page_mkwrite), and the writer is throttled
// against the dirty limits, outside the fault's lock when the fault may be retried.
vm_fault_t fault_dirty_shared_page(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct folio *folio = page_folio(vmf->page);
	bool page_mkwrite = vma->vm_ops && vma->vm_ops->page_mkwrite;
	bool dirtied = folio_mark_dirty(folio);
	struct address_space *mapping = folio->mapping;
	folio_unlock(folio);
	// A driver's shared mapping may have no file: no times to move.
	if (!page_mkwrite && vma->vm_file)
		file_update_time(vma->vm_file);
	if ((dirtied || page_mkwrite) && mapping) {
		struct file *fpin = maybe_unlock_mmap_for_io(vmf, nullptr);
		balance_dirty_pages_ratelimited(mapping);
		if (fpin) {
			fput(fpin);
			return VM_FAULT_COMPLETED;
		}
	}
	return 0;
}

vm_fault_t do_shared_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	vm_fault_t ret = vmf_can_call_fault(vmf), tmp;
	if (ret)
		return ret;
	ret = __do_fault(vmf);
	if (unlikely(ret & VM_FAULT_BAIL))
		return ret;
	struct folio *folio = page_folio(vmf->page);
	if (vma->vm_ops->page_mkwrite) {
		folio_unlock(folio);
		tmp = do_page_mkwrite(vmf, folio);
		if (unlikely(!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)))) {
			folio_put(folio);
			return tmp;
		}
	}
	ret |= finish_fault(vmf);
	if (unlikely(ret & VM_FAULT_BAIL)) {
		folio_unlock(folio);
		folio_put(folio);
		return ret;
	}
	ret |= fault_dirty_shared_page(vmf);
	return ret;
}

vm_fault_t do_fault(struct vm_fault *vmf) __no_lock_analysis
{
	struct vm_area_struct *vma = vmf->vma;
	vm_fault_t ret;
	if (!vma->vm_ops->fault) {
		vmf->pte = __pte_offset_map_lock(vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
		if (unlikely(!vmf->pte))
			ret = VM_FAULT_SIGBUS;
		else {
			ret = pte_none(ptep_get(vmf->pte)) ? VM_FAULT_SIGBUS : VM_FAULT_NOPAGE;
			pte_unmap_unlock(vmf->pte, vmf->ptl);
		}
	} else if (!(vmf->flags & FAULT_FLAG_WRITE)) {
		ret = do_read_fault(vmf);
	} else if (!(vma->vm_flags & VM_SHARED)) {
		ret = do_cow_fault(vmf);
	} else {
		ret = do_shared_fault(vmf);
	}
	if (vmf->prealloc_pte) {
		pte_free(vma->vm_mm, vmf->prealloc_pte);
		vmf->prealloc_pte = nullptr;
	}
	return ret;
}

vm_fault_t do_pte_missing(struct vm_fault *vmf)
{
	if (vma_is_anonymous(vmf->vma))
		return do_anonymous_page(vmf);
	return do_fault(vmf);
}

// Makes the entry writable again for the page it maps; called with the PTE lock held, which
// it drops.
void wp_page_reuse(struct vm_fault *vmf) __no_lock_analysis
{
	struct vm_area_struct *vma = vmf->vma;
	pte_t entry = pte_mkdirty(pte_mkyoung(vmf->orig_pte));
	if (vma->vm_flags & VM_WRITE)
		entry = pte_mkwrite(entry, vma);
	ptep_set_access_flags(vma, vmf->address, vmf->pte, entry, 1);
	pte_unmap_unlock(vmf->pte, vmf->ptl);
	count_vm_event(PGREUSE);
}

vm_fault_t finish_mkwrite_fault(struct vm_fault *vmf) __no_lock_analysis
{
	WARN_ON_ONCE(!(vmf->vma->vm_flags & VM_SHARED));
	vmf->pte = __pte_offset_map_lock(vmf->vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
	if (!vmf->pte)
		return VM_FAULT_NOPAGE;
	if (pte_val(ptep_get(vmf->pte)) != pte_val(vmf->orig_pte)) {
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		return VM_FAULT_NOPAGE;
	}
	wp_page_reuse(vmf);
	return 0;
}

bool wp_can_reuse_anon_folio(struct folio *folio, struct vm_area_struct *vma)
{
	if (folio_test_large(folio))
		return false;
	if (folio_ref_count(folio) > 3)
		return false;
	if (!folio_test_lru(folio))
		lru_add_drain();
	if (folio_ref_count(folio) > 1)
		return false;
	if (!folio_trylock(folio))
		return false;
	if (folio_ref_count(folio) != 1) {
		folio_unlock(folio);
		return false;
	}
	folio_move_anon_rmap(folio, vma);
	folio_unlock(folio);
	return true;
}

vm_fault_t do_wp_page(struct vm_fault *vmf) __no_lock_analysis
{
	struct vm_area_struct *vma = vmf->vma;
	bool unshare = vmf->flags & FAULT_FLAG_UNSHARE;
	struct folio *folio = nullptr;
	vm_fault_t ret;

	vmf->page = vm_normal_page(vma, vmf->address, vmf->orig_pte);
	if (vmf->page)
		folio = page_folio(vmf->page);

	if (vma->vm_flags & (VM_SHARED | VM_MAYSHARE)) {
		if (!vmf->page) {
			if (vma->vm_ops && vma->vm_ops->pfn_mkwrite) {
				pte_unmap_unlock(vmf->pte, vmf->ptl);
				ret = vmf_can_call_fault(vmf);
				if (ret)
					return ret;
				vmf->flags |= FAULT_FLAG_MKWRITE;
				ret = vma->vm_ops->pfn_mkwrite(vmf);
				if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))
					return ret;
				return finish_mkwrite_fault(vmf);
			}
			wp_page_reuse(vmf);
			return 0;
		}
		folio_get(folio);
		if (vma->vm_ops && vma->vm_ops->page_mkwrite) {
			pte_unmap_unlock(vmf->pte, vmf->ptl);
			ret = vmf_can_call_fault(vmf);
			if (ret) {
				folio_put(folio);
				return ret;
			}
			vm_fault_t tmp = do_page_mkwrite(vmf, folio);
			if (unlikely(!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)))) {
				folio_put(folio);
				return tmp;
			}
			tmp = finish_mkwrite_fault(vmf);
			if (unlikely(tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
				folio_unlock(folio);
				folio_put(folio);
				return tmp;
			}
		} else {
			wp_page_reuse(vmf);
			folio_lock(folio);
		}
		ret = fault_dirty_shared_page(vmf);
		folio_put(folio);
		return ret;
	}

	if (folio && folio_test_anon(folio) &&
	    (PageAnonExclusive(vmf->page) || wp_can_reuse_anon_folio(folio, vma))) {
		if (!PageAnonExclusive(vmf->page))
			SetPageAnonExclusive(vmf->page);
		if (unlikely(unshare)) {
			pte_unmap_unlock(vmf->pte, vmf->ptl);
			return 0;
		}
		wp_page_reuse(vmf);
		return 0;
	}
	if (folio)
		folio_get(folio);
	pte_unmap_unlock(vmf->pte, vmf->ptl);
	return wp_page_copy(vmf);
}

vm_fault_t handle_pte_fault(struct vm_fault *vmf) __no_lock_analysis
{
	pte_t entry;

	if (unlikely(pmd_none(*vmf->pmd))) {
		vmf->pte = nullptr;
		vmf->flags &= ~FAULT_FLAG_ORIG_PTE_VALID;
	} else {
		pmd_t dummy;
		vmf->pte = __pte_offset_map(vmf->pmd, vmf->address, &dummy);
		if (unlikely(!vmf->pte))
			return 0;
		vmf->ptl = pte_lockptr(vmf->vma->vm_mm, &dummy);
		vmf->orig_pte = ptep_get(vmf->pte);
		vmf->flags |= FAULT_FLAG_ORIG_PTE_VALID;
		if (pte_none(vmf->orig_pte)) {
			pte_unmap(vmf->pte);
			vmf->pte = nullptr;
		}
	}
	if (!vmf->pte)
		return do_pte_missing(vmf);
	if (!pte_present(vmf->orig_pte)) {
		// No swap or migration entries are made here: nothing to bring back.
		pte_unmap(vmf->pte);
		return VM_FAULT_SIGBUS;
	}

	spin_lock(vmf->ptl);
	entry = vmf->orig_pte;
	if (unlikely(pte_val(ptep_get(vmf->pte)) != pte_val(entry))) {
		update_mmu_tlb(vmf->vma, vmf->address, vmf->pte);
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		return 0;
	}
	if (vmf->flags & (FAULT_FLAG_WRITE | FAULT_FLAG_UNSHARE)) {
		if (!pte_write(entry))
			return do_wp_page(vmf);
		if (vmf->flags & FAULT_FLAG_WRITE)
			entry = pte_mkdirty(entry);
	}
	entry = pte_mkyoung(entry);
	ptep_set_access_flags(vmf->vma, vmf->address, vmf->pte, entry,
			      vmf->flags & FAULT_FLAG_WRITE);
	pte_unmap_unlock(vmf->pte, vmf->ptl);
	return 0;
}

vm_fault_t __handle_mm_fault(struct vm_area_struct *vma, unsigned long address,
			     unsigned int flags)
{
	struct mm_struct *mm = vma->vm_mm;
	struct vm_fault vmf = {};
	vmf.vma = vma;
	vmf.address = address & PAGE_MASK;
	vmf.real_address = address;
	vmf.flags = flags;
	vmf.pgoff = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	vmf.gfp_mask = GFP_KERNEL;
	if (vma->vm_file && vma->vm_file->f_mapping)
		vmf.gfp_mask = vma->vm_file->f_mapping->gfp_mask | __GFP_FS | __GFP_IO;

	pgd_t *pgd = pgd_offset(mm, address);
	p4d_t *p4d = p4d_offset(pgd, address);
	// Huge pages are off: every level below is a table.
retry_pud:
	vmf.pud = pud_alloc(mm, p4d, address);
	if (!vmf.pud)
		return VM_FAULT_OOM;
	vmf.pmd = pmd_alloc(mm, vmf.pud, address);
	if (!vmf.pmd)
		return VM_FAULT_OOM;
	pud_t pudval = *vmf.pud;
	if (unlikely(pud_none(pudval) || pud_leaf(pudval)))
		goto retry_pud;
	if (unlikely(pud_bad(pudval))) {
		pud_clear(vmf.pud);
		goto retry_pud;
	}
	vmf.orig_pmd = pmdp_get(vmf.pmd);
	if (unlikely(!pmd_none(vmf.orig_pmd) && (pmd_leaf(vmf.orig_pmd) || !pmd_present(vmf.orig_pmd))))
		return 0;
	return handle_pte_fault(&vmf);
}

void mm_account_fault(struct mm_struct *mm, struct pt_regs *regs, unsigned long address,
		      unsigned int flags, vm_fault_t ret)
{
	(void)mm;
	if (ret & VM_FAULT_RETRY)
		return;
	count_vm_event(PGFAULT);
	if (ret & VM_FAULT_ERROR)
		return;
	bool major = (ret & VM_FAULT_MAJOR) || (flags & FAULT_FLAG_TRIED);
	if (major)
		get_current()->maj_flt++;
	else
		get_current()->min_flt++;
	if (!regs)
		return;
	perf_sw_event(major ? PERF_COUNT_SW_PAGE_FAULTS_MAJ : PERF_COUNT_SW_PAGE_FAULTS_MIN, 1, regs,
		      address);
}

bool sanitize_fault_flags(struct vm_area_struct *vma, unsigned int *flags)
{
	if (*flags & FAULT_FLAG_UNSHARE) {
		if (WARN_ON_ONCE(*flags & FAULT_FLAG_WRITE))
			return false;
		if (!is_cow_mapping(vma->vm_flags))
			*flags &= ~FAULT_FLAG_UNSHARE;
	} else if (*flags & FAULT_FLAG_WRITE) {
		if (WARN_ON_ONCE(!(vma->vm_flags & VM_MAYWRITE)))
			return false;
		if (WARN_ON_ONCE(!(vma->vm_flags & VM_WRITE) && !is_cow_mapping(vma->vm_flags)))
			return false;
	}
	if (WARN_ON_ONCE((*flags & (FAULT_FLAG_VMA_LOCK | FAULT_FLAG_RETRY_NOWAIT)) ==
			 (FAULT_FLAG_VMA_LOCK | FAULT_FLAG_RETRY_NOWAIT)))
		return false;
	return true;
}

} // namespace

extern "C" {

unsigned long zero_pfn;

vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
			   struct pt_regs *regs)
{
	struct mm_struct *mm = vma->vm_mm;
	vm_fault_t ret;

	__set_current_state(TASK_RUNNING);
	if (!sanitize_fault_flags(vma, &flags)) {
		ret = VM_FAULT_SIGSEGV;
		goto out;
	}
	{
		bool droppable = vma->vm_flags & VM_DROPPABLE;
		// HugeTLB mappings are never made: every mapping takes the ordinary path.
		ret = __handle_mm_fault(vma, address, flags);
		if (droppable)
			ret &= ~VM_FAULT_OOM;
	}
out:
	mm_account_fault(mm, regs, address, flags, ret);
	return ret;
}

vm_fault_t __vmf_anon_prepare(struct vm_fault *vmf) __no_lock_analysis
{
	struct vm_area_struct *vma = vmf->vma;
	vm_fault_t ret = 0;

	if (likely(vma->anon_vma))
		return 0;
	if (vmf->flags & FAULT_FLAG_VMA_LOCK) {
		if (!mmap_read_trylock(vma->vm_mm)) {
			vma_end_read(vma);
			return VM_FAULT_RETRY;
		}
	}
	if (__anon_vma_prepare(vma))
		ret = VM_FAULT_OOM;
	if (vmf->flags & FAULT_FLAG_VMA_LOCK)
		mmap_read_unlock(vma->vm_mm);
	return ret;
}

struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	unsigned long pfn = pte_pfn(pte);

	if (unlikely(pte_special(pte))) {
		if (vma->vm_ops && vma->vm_ops->find_special_page)
			return vma->vm_ops->find_special_page(vma, addr);
		if (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))
			return nullptr;
		if (is_zero_pfn(pfn) || pte_devmap(pte))
			return nullptr;
		print_bad_pte(vma, addr, pte, nullptr);
		return nullptr;
	}
	if (unlikely(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))) {
		// A raw frame of a frame mapping, unless it is a private copy.
		if (vma->vm_flags & VM_MIXEDMAP) {
			if (!pfn_valid(pfn))
				return nullptr;
		} else {
			unsigned long off = (addr - vma->vm_start) >> PAGE_SHIFT;
			if (pfn == vma->vm_pgoff + off || !is_cow_mapping(vma->vm_flags))
				return nullptr;
		}
	}
	if (is_zero_pfn(pfn))
		return nullptr;
	if (unlikely(pfn > highest_memmap_pfn)) {
		print_bad_pte(vma, addr, pte, nullptr);
		return nullptr;
	}
	return pfn_to_page(pfn);
}

struct folio *vm_normal_folio(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	struct page *page = vm_normal_page(vma, addr, pte);
	return page ? page_folio(page) : nullptr;
}

pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	pte_t pte = ptep_get_and_clear(vma->vm_mm, address, ptep);
	if (pte_val(pte) & _PAGE_ACCESSED || pte_present(pte))
		flush_tlb_mm_range(vma->vm_mm, address, address + PAGE_SIZE, PAGE_SHIFT, false);
	return pte;
}

void set_pte_range(struct vm_fault *vmf, struct folio *folio, struct page *page, unsigned int nr,
		   unsigned long addr)
{
	struct vm_area_struct *vma = vmf->vma;
	bool write = vmf->flags & FAULT_FLAG_WRITE;
	bool prefault = !folio_contains(folio, vmf->pgoff) && nr == 1 && addr != vmf->address;
	(void)prefault;
	pte_t entry = mk_pte(page, vma->vm_page_prot);
	WARN_ON_ONCE((pgprot_val(vma->vm_page_prot) & (_PAGE_DIRTY | _PAGE_RW)) == _PAGE_DIRTY);
	if (write) {
		entry = pte_mkdirty(entry);
		if (vma->vm_flags & VM_WRITE)
			entry = pte_mkwrite(entry, vma);
		else if (boot_cpu_has(X86_FEATURE_SHSTK))
			// Dirty without the writable bit would be a shadow-stack entry.
			entry = __pte(mksaveddirty_shift(pte_val(entry)));
	}
	if (write && !(vma->vm_flags & VM_SHARED)) {
		BUG_ON(nr != 1);
		folio_add_new_anon_rmap(folio, vma, addr, RMAP_EXCLUSIVE);
		folio_add_lru_vma(folio, vma);
	} else {
		folio_add_file_rmap_ptes(folio, page, (int)nr, vma);
	}
	pte_t *pte = vmf->pte;
	for (unsigned int i = 0; i < nr; i++)
		set_pte(pte + i, __pte(pte_val(entry) + ((pteval_t)i << PAGE_SHIFT)));
}

vm_fault_t finish_fault(struct vm_fault *vmf) __no_lock_analysis
{
	struct vm_area_struct *vma = vmf->vma;
	bool is_cow = (vmf->flags & FAULT_FLAG_WRITE) && !(vma->vm_flags & VM_SHARED);
	struct page *page = is_cow ? vmf->cow_page : vmf->page;

	if (!(vma->vm_flags & VM_SHARED) && mm_unstable(vma->vm_mm))
		return VM_FAULT_SIGBUS;
	if (pmd_none(*vmf->pmd)) {
		if (vmf->prealloc_pte)
			pmd_install(vma->vm_mm, vmf->pmd, &vmf->prealloc_pte);
		else if (unlikely(pte_alloc(vma->vm_mm, vmf->pmd)))
			return VM_FAULT_OOM;
	}
	struct folio *folio = page_folio(page);
	vmf->pte = __pte_offset_map_lock(vma->vm_mm, vmf->pmd, vmf->address, &vmf->ptl);
	if (!vmf->pte)
		return VM_FAULT_NOPAGE;
	if (vmf_pte_changed(vmf)) {
		update_mmu_tlb(vma, vmf->address, vmf->pte);
		pte_unmap_unlock(vmf->pte, vmf->ptl);
		return VM_FAULT_NOPAGE;
	}
	// Only one page is mapped: large shared-memory folios are not made here.
	set_pte_range(vmf, folio, page, 1, vmf->address);
	add_mm_counter(vma->vm_mm, is_cow ? MM_ANONPAGES : mm_counter_file(folio), 1);
	pte_unmap_unlock(vmf->pte, vmf->ptl);
	return 0;
}

vm_fault_t wp_page_copy(struct vm_fault *vmf) __no_lock_analysis
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	bool unshare = vmf->flags & FAULT_FLAG_UNSHARE;
	struct folio *old_folio = vmf->page ? page_folio(vmf->page) : nullptr;
	struct folio *new_folio;
	bool pfn_is_zero;
	vm_fault_t ret;

	ret = __vmf_anon_prepare(vmf);
	if (unlikely(ret))
		goto out;
	pfn_is_zero = is_zero_pfn(pte_pfn(vmf->orig_pte));
	new_folio = alloc_user_folio(pfn_is_zero);
	if (!new_folio) {
		ret = VM_FAULT_OOM;
		goto out;
	}
	if (!pfn_is_zero) {
		int err = 0;
		if (vmf->page) {
			if (copy_mc_to_kernel(folio_address(new_folio), page_address(vmf->page),
					      PAGE_SIZE))
				err = -EHWPOISON;
		} else {
			// A raw frame: copy it through the user mapping, without faulting.
			const void *uaddr = (const void *)(vmf->address & PAGE_MASK);
			pagefault_disable();
			if (__copy_from_user_inatomic(folio_address(new_folio), uaddr, PAGE_SIZE)) {
				spinlock_t *ptl;
				pte_t *pte = __pte_offset_map_lock(mm, vmf->pmd, vmf->address, &ptl);
				if (!pte || pte_val(ptep_get(pte)) != pte_val(vmf->orig_pte)) {
					err = -EAGAIN;
				} else if (__copy_from_user_inatomic(folio_address(new_folio),
								     uaddr, PAGE_SIZE)) {
					WARN_ON_ONCE(1);
					memset(folio_address(new_folio), 0, PAGE_SIZE);
				}
				if (pte)
					pte_unmap_unlock(pte, ptl);
			}
			pagefault_enable();
		}
		if (err) {
			folio_put(new_folio);
			if (old_folio)
				folio_put(old_folio);
			return err == -EHWPOISON ? (vm_fault_t)VM_FAULT_HWPOISON : 0u;
		}
	}
	__folio_mark_uptodate(new_folio);

	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, vmf->address & PAGE_MASK,
				(vmf->address & PAGE_MASK) + PAGE_SIZE);
	mmu_notifier_invalidate_range_start(&range);
	vmf->pte = __pte_offset_map_lock(mm, vmf->pmd, vmf->address, &vmf->ptl);
	if (likely(vmf->pte && pte_val(ptep_get(vmf->pte)) == pte_val(vmf->orig_pte))) {
		if (old_folio) {
			if (!folio_test_anon(old_folio)) {
				dec_mm_counter(mm, mm_counter_file(old_folio));
				inc_mm_counter(mm, MM_ANONPAGES);
			}
		} else {
			inc_mm_counter(mm, MM_ANONPAGES);
		}
		pte_t entry = mk_pte(&new_folio->page, vma->vm_page_prot);
		if (!unshare) {
			entry = pte_mkdirty(entry);
			if (vma->vm_flags & VM_WRITE)
				entry = pte_mkwrite(entry, vma);
		}
		// No processor may hold the new entry while another still holds the old one.
		ptep_clear_flush(vma, vmf->address, vmf->pte);
		folio_add_new_anon_rmap(new_folio, vma, vmf->address, RMAP_EXCLUSIVE);
		folio_add_lru_vma(new_folio, vma);
		BUG_ON(unshare && pte_write(entry));
		set_pte(vmf->pte, entry);
		// The flush above: the old page is unreachable before its map count drops.
		if (old_folio)
			folio_remove_rmap_ptes(old_folio, vmf->page, 1, vma);
		new_folio = old_folio;
	}
	if (vmf->pte)
		pte_unmap_unlock(vmf->pte, vmf->ptl);
	mmu_notifier_invalidate_range_end(&range);
	// The copy's reference if it went unused, else the old mapping's; then ours.
	if (new_folio)
		folio_put(new_folio);
	if (old_folio)
		folio_put(old_folio);
	return 0;
out:
	if (old_folio)
		folio_put(old_folio);
	return ret;
}

unsigned long fault_around_bytes_get(void) { return fault_around_pages << PAGE_SHIFT; }

// Byte counts above 512 pages are refused; others give at least one page, rounded down to a
// power of two.
int fault_around_bytes_set(unsigned long val)
{
	if (val / PAGE_SIZE > PTRS_PER_PTE)
		return -EINVAL;
	unsigned long pages = max(val, PAGE_SIZE) / PAGE_SIZE;
	WRITE_ONCE(fault_around_pages, 1UL << (63 - __builtin_clzl(pages)));
	return 0;
}

// Address-space layout randomisation: 2 is full, 0 (the boot option "norandmaps") off.
int randomize_va_space = 2;

int __init init_zero_pfn(void)
{
	zero_pfn = page_to_pfn(virt_to_page(empty_zero_page));
	return 0;
}
early_initcall(init_zero_pfn);

} // extern "C"

static int __init disable_randmaps(char *)
{
	randomize_va_space = 0;
	return 1;
}
__setup("norandmaps", disable_randmaps);
