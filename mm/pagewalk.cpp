// The generic page-table walker: the VMA iteration of a range, the four-level descent with
// its per-level callbacks and hole reports, the walk over the mappings of a file range,
// the single-address folio lookup, and the write-protect and clean walks that let drivers
// track writes to shared file mappings page by page.
#define pr_fmt(fmt) "pagewalk: " fmt
#include "mm/memory_internal.h"
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/mmap_lock.h>
#include <orvex/mmu_notifier.h>
#include <orvex/pagewalk.h>
#include <orvex/printk.h>
#include <orvex/rmap.h>
#include <orvex/rwsem.h>

namespace {

bool mmap_lock_held(struct mm_struct *mm)
{
	return atomic_long_read(&mm->mmap_lock.count) & RWSEM_LOCK_MASK;
}
bool mmap_lock_write_held(struct mm_struct *mm)
{
	return atomic_long_read(&mm->mmap_lock.count) & RWSEM_WRITER_LOCKED;
}

// Warns once when the address-space lock is not held as the walk asks.
void check_lock(struct mm_struct *mm, enum page_walk_lock mode)
{
	if (mode == PGWALK_RDLOCK)
		WARN_ON_ONCE(!mmap_lock_held(mm));
	else
		WARN_ON_ONCE(!mmap_lock_write_held(mm));
}

void process_vma_walk_lock(struct vm_area_struct *vma, enum page_walk_lock mode)
{
	if (mode == PGWALK_WRLOCK)
		vma_start_write(vma);
	else if (mode == PGWALK_WRLOCK_VERIFY)
		WARN_ON_ONCE(vma->vm_lock_seq != vma->vm_mm->mm_lock_seq);
}

// A malformed top-level entry: a bit set outside the frame, the encryption bit and the
// flags a table entry may carry.
bool pgd_malformed(pgd_t pgd)
{
	constexpr pgdval_t allowed = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED |
				     _PAGE_DIRTY | _PAGE_NX;
	return (pgd_val(pgd) & ~(PTE_PFN_MASK | allowed)) != 0;
}

int walk_pte_range_inner(pte_t *pte, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	const struct mm_walk_ops *ops = walk->ops;
	for (;;) {
		int err = ops->pte_entry(pte, addr, addr + PAGE_SIZE, walk);
		if (err)
			return err;
		if (addr >= end - PAGE_SIZE)
			return 0;
		addr += PAGE_SIZE;
		pte++;
	}
}

int walk_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
	__no_lock_analysis
{
	int err;
	if (walk->no_vma) {
		// Kernel tables (and tables above the user range) through the direct map.
		pte_t *pte = pte_offset_kernel(pmd, addr);
		if (!pte) {
			walk->action = ACTION_AGAIN;
			return 0;
		}
		return walk_pte_range_inner(pte, addr, end, walk);
	}
	spinlock_t *ptl;
	pte_t *pte = __pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	if (!pte) {
		walk->action = ACTION_AGAIN;
		return 0;
	}
	err = walk_pte_range_inner(pte, addr, end, walk);
	pte_unmap_unlock(pte, ptl);
	return err;
}

int walk_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	const struct mm_walk_ops *ops = walk->ops;
	int depth = 3;
	pmd_t *pmd = pmd_offset(pud, addr);
	unsigned long next;
	int err = 0;
	do {
	again:
		next = pmd_addr_end(addr, end);
		pmd_t val = pmdp_get(pmd);
		if (pmd_none(val)) {
			if (ops->pte_hole)
				err = ops->pte_hole(addr, next, depth, walk);
			if (err)
				break;
			continue;
		}
		walk->action = ACTION_SUBTREE;
		if (ops->pmd_entry)
			err = ops->pmd_entry(pmd, addr, next, walk);
		if (err)
			break;
		if (walk->action == ACTION_AGAIN)
			goto again;
		if (walk->action == ACTION_CONTINUE || !ops->pte_entry)
			continue;
		// Leaf entries (frame maps of 2 MiB) have no table to descend into; without
		// huge pages nothing here splits them.
		val = pmdp_get(pmd);
		if (pmd_leaf(val) || !pmd_present(val))
			continue;
		err = walk_pte_range(pmd, addr, next, walk);
		if (err)
			break;
		if (walk->action == ACTION_AGAIN)
			goto again;
	} while (pmd++, addr = next, addr != end);
	return err;
}

int walk_pud_range(p4d_t *p4d, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	const struct mm_walk_ops *ops = walk->ops;
	int depth = 2;
	pud_t *pud = pud_offset(p4d, addr);
	unsigned long next;
	int err = 0;
	do {
	again:
		next = pud_addr_end(addr, end);
		pud_t val = __pud(READ_ONCE(pud->pud));
		if (pud_none(val)) {
			if (ops->pte_hole)
				err = ops->pte_hole(addr, next, depth, walk);
			if (err)
				break;
			continue;
		}
		walk->action = ACTION_SUBTREE;
		if (ops->pud_entry)
			err = ops->pud_entry(pud, addr, next, walk);
		if (err)
			break;
		if (walk->action == ACTION_AGAIN)
			goto again;
		if (walk->action == ACTION_CONTINUE || (!ops->pmd_entry && !ops->pte_entry))
			continue;
		val = __pud(READ_ONCE(pud->pud));
		if (pud_leaf(val) || !pud_present(val))
			continue;
		err = walk_pmd_range(pud, addr, next, walk);
		if (err)
			break;
	} while (pud++, addr = next, addr != end);
	return err;
}

int walk_pgd_range(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	const struct mm_walk_ops *ops = walk->ops;
	pgd_t *pgd = walk->pgd ? pgd_offset_pgd(walk->pgd, addr) : pgd_offset(walk->mm, addr);
	bool lower = ops->p4d_entry || ops->pud_entry || ops->pmd_entry || ops->pte_entry;
	unsigned long next;
	int err = 0;
	do {
		next = pgd_addr_end(addr, end);
		if (ops->pgd_entry) {
			err = ops->pgd_entry(pgd, addr, next, walk);
			if (err)
				break;
		}
		if (!lower)
			continue;
		pgd_t val = *pgd;
		if (pgd_none(val) || pgd_malformed(val)) {
			if (ops->pte_hole)
				err = ops->pte_hole(addr, next, 0, walk);
			if (err)
				break;
			continue;
		}
		p4d_t *p4d = (p4d_t *)pgd;
		if (ops->p4d_entry) {
			err = ops->p4d_entry(p4d, addr, next, walk);
			if (err)
				break;
		}
		if (ops->pud_entry || ops->pmd_entry || ops->pte_entry)
			err = walk_pud_range(p4d, addr, next, walk);
		if (err)
			break;
	} while (pgd++, addr = next, addr != end);
	return err;
}

// Whether to walk the VMA: 0 walk, positive skip, negative fail. A raw frame mapping has
// no pages to report and is seen as a hole unless the walk decides for itself.
int walk_page_test(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;
	const struct mm_walk_ops *ops = walk->ops;
	if (ops->test_walk)
		return ops->test_walk(start, end, walk);
	if (vma->vm_flags & VM_PFNMAP) {
		int err = 1;
		if (ops->pte_hole)
			err = ops->pte_hole(start, end, -1, walk);
		return err ? err : 1;
	}
	return 0;
}

} // namespace

extern "C" {

void pgd_clear_bad(pgd_t *pgd)
{
	// The top level carries the folded P4D level: reported, never cleared.
	pr_err("%s:%d: bad pgd %p(%016lx)\n", __FILE__, __LINE__, pgd,
	       (unsigned long)pgd_val(*pgd));
}

void pud_clear_bad(pud_t *pud)
{
	pr_err("%s:%d: bad pud %p(%016lx)\n", __FILE__, __LINE__, pud,
	       (unsigned long)pud->pud);
	pud_clear(pud);
}

void pmd_clear_bad(pmd_t *pmd)
{
	pr_err("%s:%d: bad pmd %p(%016lx)\n", __FILE__, __LINE__, pmd,
	       (unsigned long)pmd->pmd);
	pmd_clear(pmd);
}

int __walk_page_range(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;
	const struct mm_walk_ops *ops = walk->ops;
	int err = 0;

	if (ops->pre_vma) {
		err = ops->pre_vma(start, end, walk);
		if (err)
			return err;
	}
	// HugeTLB mappings are not built: a HugeTLB VMA has no entries to visit.
	if (!(vma->vm_flags & VM_HUGETLB))
		err = walk_pgd_range(start, end, walk);
	if (ops->post_vma)
		ops->post_vma(walk);
	return err;
}

int walk_page_range(struct mm_struct *mm, unsigned long start, unsigned long end,
		    const struct mm_walk_ops *ops, void *private_)
{
	if (start >= end || !mm)
		return -EINVAL;
	struct mm_walk walk = {};
	walk.ops = ops;
	walk.mm = mm;
	walk.private_ = private_;
	check_lock(mm, ops->walk_lock);

	struct vm_area_struct *vma = find_vma(mm, start);
	int err = 0;
	unsigned long next;
	do {
		if (!vma) {
			walk.vma = nullptr;
			next = end;
			if (ops->pte_hole)
				err = ops->pte_hole(start, next, -1, &walk);
		} else if (start < vma->vm_start) {
			walk.vma = nullptr;
			next = min(end, vma->vm_start);
			if (ops->pte_hole)
				err = ops->pte_hole(start, next, -1, &walk);
		} else {
			process_vma_walk_lock(vma, ops->walk_lock);
			walk.vma = vma;
			next = min(end, vma->vm_end);
			// The callbacks may change the tree: find the next VMA first.
			vma = find_vma(mm, vma->vm_end);
			err = walk_page_test(start, next, &walk);
			if (err > 0) {
				err = 0;
				continue;
			}
			if (err < 0)
				break;
			err = __walk_page_range(start, next, &walk);
		}
		if (err)
			break;
	} while (start = next, start < end);
	return err;
}

int walk_page_range_novma(struct mm_struct *mm, unsigned long start, unsigned long end,
			  const struct mm_walk_ops *ops, pgd_t *pgd, void *private_)
{
	if (start >= end || !mm)
		return -EINVAL;
	struct mm_walk walk = {};
	walk.ops = ops;
	walk.mm = mm;
	walk.pgd = pgd;
	walk.private_ = private_;
	walk.no_vma = true;
	// Without VMAs nothing else keeps user tables in place: only the write lock does.
	if (mm == &init_mm)
		WARN_ON_ONCE(!mmap_lock_held(mm));
	else
		WARN_ON_ONCE(!mmap_lock_write_held(mm));
	return walk_pgd_range(start, end, &walk);
}

int walk_page_range_vma(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			const struct mm_walk_ops *ops, void *private_)
{
	if (start >= end || !vma->vm_mm)
		return -EINVAL;
	if (start < vma->vm_start || end > vma->vm_end)
		return -EINVAL;
	struct mm_walk walk = {};
	walk.ops = ops;
	walk.mm = vma->vm_mm;
	walk.vma = vma;
	walk.private_ = private_;
	check_lock(walk.mm, ops->walk_lock);
	process_vma_walk_lock(vma, ops->walk_lock);
	return __walk_page_range(start, end, &walk);
}

int walk_page_vma(struct vm_area_struct *vma, const struct mm_walk_ops *ops, void *private_)
{
	if (!vma->vm_mm)
		return -EINVAL;
	struct mm_walk walk = {};
	walk.ops = ops;
	walk.mm = vma->vm_mm;
	walk.vma = vma;
	walk.private_ = private_;
	check_lock(walk.mm, ops->walk_lock);
	process_vma_walk_lock(vma, ops->walk_lock);
	return __walk_page_range(vma->vm_start, vma->vm_end, &walk);
}

int walk_page_mapping(struct address_space *mapping, unsigned long first_index,
		      unsigned long nr, const struct mm_walk_ops *ops, void *private_)
{
	struct mm_walk walk = {};
	walk.ops = ops;
	walk.private_ = private_;
	unsigned long last = first_index + nr - 1;
	int err = 0;

	for (struct vm_area_struct *vma = vma_interval_tree_iter_first(&mapping->i_mmap, first_index, last);
	     vma; vma = vma_interval_tree_iter_next(vma, first_index, last)) {
		unsigned long vba = vma->vm_pgoff;
		unsigned long vea = vba + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT);
		unsigned long cba = max(first_index, vba);
		unsigned long cea = min(first_index + nr, vea);
		if (cba >= cea)
			continue;
		unsigned long start = ((cba - vba) << PAGE_SHIFT) + vma->vm_start;
		unsigned long end = ((cea - vba) << PAGE_SHIFT) + vma->vm_start;
		walk.vma = vma;
		walk.mm = vma->vm_mm;
		err = walk_page_test(vma->vm_start, vma->vm_end, &walk);
		if (err > 0)
			return 0;
		if (err < 0)
			break;
		err = __walk_page_range(start, end, &walk);
		if (err)
			break;
	}
	return err;
}

} // extern "C"

// ---- Single-address lookup ----

namespace {

// Migration entries are the swap types just past the real swap files.
bool is_migration_pte(pte_t pte)
{
	unsigned int type = swp_type(pte_to_swp_entry(pte));
	return type >= MAX_SWAPFILES && type < MAX_SWAPFILES + 3;
}

} // namespace

extern "C" struct folio *folio_walk_start(struct folio_walk *fw, struct vm_area_struct *vma,
					  unsigned long addr, folio_walk_flags_t flags)
	__no_lock_analysis
{
	struct mm_struct *mm = vma->vm_mm;
	struct page *page = nullptr;
	spinlock_t *ptl;

	WARN_ON(!mmap_lock_held(mm));
	if (WARN_ON_ONCE(addr < vma->vm_start || addr >= vma->vm_end))
		return nullptr;

	pgd_t *pgdp = pgd_offset(mm, addr);
	if (pgd_none(*pgdp) || pgd_malformed(*pgdp))
		return nullptr;
	pud_t *pudp = pud_offset((p4d_t *)pgdp, addr);
	pud_t pud = __pud(READ_ONCE(pudp->pud));
	if (pud_none(pud))
		return nullptr;
	if (pud_leaf(pud) || !pud_present(pud)) {
		ptl = &mm->page_table_lock;
		spin_lock(ptl);
		pud = __pud(READ_ONCE(pudp->pud));
		fw->level = FW_LEVEL_PUD;
		fw->pudp = pudp;
		fw->pud = pud;
		if (!pud_present(pud) || pud_devmap(pud) || (pud_flags(pud) & _PAGE_SPECIAL)) {
			spin_unlock(ptl);
			return nullptr;
		}
		if (pud_leaf(pud)) {
			page = pfn_to_page(pud_pfn(pud)) + ((addr >> PAGE_SHIFT) & 0x3ffff);
			goto found;
		}
		spin_unlock(ptl);
	}

	{
		pmd_t *pmdp = pmd_offset(pudp, addr);
		pmd_t pmd = pmdp_get(pmdp);
		if (pmd_none(pmd))
			return nullptr;
		if (pmd_leaf(pmd) || !pmd_present(pmd)) {
			ptl = pmd_lockptr(mm, pmdp);
			spin_lock(ptl);
			pmd = pmdp_get(pmdp);
			fw->level = FW_LEVEL_PMD;
			fw->pmdp = pmdp;
			fw->pmd = pmd;
			if (pmd_none(pmd)) {
				spin_unlock(ptl);
				return nullptr;
			}
			if (pmd_present(pmd) && pmd_leaf(pmd)) {
				// Only frame maps make 2 MiB leaves here: no page behind them.
				if (pmd_devmap(pmd) || (pmd_flags(pmd) & _PAGE_SPECIAL) ||
				    !pfn_valid(pmd_pfn(pmd))) {
					spin_unlock(ptl);
					return nullptr;
				}
				page = pfn_to_page(pmd_pfn(pmd)) + ((addr >> PAGE_SHIFT) & 0x1ff);
				goto found;
			}
			if (!pmd_present(pmd)) {
				spin_unlock(ptl);
				return nullptr;
			}
			spin_unlock(ptl);
		}

		pte_t *ptep = __pte_offset_map_lock(mm, pmdp, addr, &ptl);
		if (!ptep)
			return nullptr;
		pte_t pte = ptep_get(ptep);
		fw->level = FW_LEVEL_PTE;
		fw->ptep = ptep;
		fw->pte = pte;
		if (pte_present(pte)) {
			page = vm_normal_page(vma, addr, pte);
			if (page)
				goto found;
			if ((flags & FW_ZEROPAGE) && is_zero_pfn(pte_pfn(pte))) {
				page = pfn_to_page(pte_pfn(pte));
				fw->page = nullptr;
				fw->ptl = ptl;
				fw->vma = vma;
				return page_folio(page);
			}
		} else if (!pte_none(pte) && (flags & FW_MIGRATION) && is_migration_pte(pte)) {
			page = pfn_to_page(swp_offset(pte_to_swp_entry(pte)));
			fw->page = nullptr;
			fw->ptl = ptl;
			fw->vma = vma;
			return page_folio(page);
		}
		pte_unmap_unlock(ptep, ptl);
		return nullptr;
	}
found:
	fw->page = page;
	fw->ptl = ptl;
	fw->vma = vma;
	return page_folio(page);
}

// ---- Dirty tracking of shared file mappings ----

namespace {

struct wp_walk {
	struct mmu_notifier_range range;
	unsigned long tlbflush_start;
	unsigned long tlbflush_end;
	unsigned long total;
};

struct clean_walk {
	struct wp_walk base;
	unsigned long bitmap_pgoff;
	unsigned long *bitmap;
	unsigned long start;
	unsigned long end;
};

int wp_clean_test_walk(unsigned long, unsigned long, struct mm_walk *walk)
{
	unsigned long vm_flags = READ_ONCE(walk->vma->vm_flags);
	// Only shared writable mappings have entries to track.
	if ((vm_flags & (VM_SHARED | VM_MAYWRITE | VM_HUGETLB)) != (VM_SHARED | VM_MAYWRITE))
		return 1;
	return 0;
}

int wp_clean_pre_vma(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	auto *wpwalk = static_cast<struct wp_walk *>(walk->private_);
	wpwalk->tlbflush_start = end;
	wpwalk->tlbflush_end = start;
	mmu_notifier_range_init(&wpwalk->range, MMU_NOTIFY_PROTECTION_PAGE, 0, walk->mm, start,
				end);
	mmu_notifier_invalidate_range_start(&wpwalk->range);
	// Counted as an open flush batch, so that a concurrent unmap widens its own flush.
	atomic_inc(&walk->mm->tlb_flush_pending);
	return 0;
}

void wp_clean_post_vma(struct mm_walk *walk)
{
	auto *wpwalk = static_cast<struct wp_walk *>(walk->private_);
	if (atomic_read(&walk->mm->tlb_flush_pending) > 1)
		flush_tlb_mm_range(walk->mm, wpwalk->range.start, wpwalk->range.end, PAGE_SHIFT,
				   true);
	else if (wpwalk->tlbflush_end > wpwalk->tlbflush_start)
		flush_tlb_mm_range(walk->mm, wpwalk->tlbflush_start, wpwalk->tlbflush_end,
				   PAGE_SHIFT, true);
	mmu_notifier_invalidate_range_end(&wpwalk->range);
	atomic_dec(&walk->mm->tlb_flush_pending);
}

// Huge and device entries are never split here: that would lose their dirty state.
int wp_clean_pmd_entry(pmd_t *pmd, unsigned long, unsigned long, struct mm_walk *walk)
{
	pmd_t val = pmdp_get(pmd);
	if (pmd_leaf(val) || pmd_devmap(val)) {
		WARN_ON(pmd_write(val) || pmd_dirty(val));
		walk->action = ACTION_CONTINUE;
	}
	return 0;
}

int wp_clean_pud_entry(pud_t *pud, unsigned long, unsigned long, struct mm_walk *walk)
{
	pud_t val = __pud(READ_ONCE(pud->pud));
	if (pud_leaf(val) || pud_devmap(val)) {
		WARN_ON(pud_write(val) || (pud_flags(val) & _PAGE_DIRTY));
		walk->action = ACTION_CONTINUE;
	}
	return 0;
}

void widen_flush(struct wp_walk *wpwalk, unsigned long addr)
{
	wpwalk->total++;
	wpwalk->tlbflush_start = min(wpwalk->tlbflush_start, addr);
	wpwalk->tlbflush_end = max(wpwalk->tlbflush_end, addr + PAGE_SIZE);
}

int wp_pte(pte_t *pte, unsigned long addr, unsigned long, struct mm_walk *walk)
{
	auto *wpwalk = static_cast<struct wp_walk *>(walk->private_);
	pte_t old = ptep_get(pte);
	if (pte_write(old)) {
		// Exchanged, so that a dirty bit the processor sets meanwhile is kept.
		pte_t taken = __pte(xchg(&pte->pte, 0));
		set_pte(pte, pte_wrprotect(taken));
		widen_flush(wpwalk, addr);
	}
	return 0;
}

constexpr pteval_t PTE_DIRTY_BITS = _PAGE_DIRTY | _PAGE_SAVED_DIRTY;

} // namespace

extern "C" int clean_record_pte(pte_t *pte, unsigned long addr, unsigned long, struct mm_walk *walk)
{
	auto *wpwalk = static_cast<struct wp_walk *>(walk->private_);
	auto *cwalk = container_of(wpwalk, struct clean_walk, base);
	pte_t old = ptep_get(pte);
	if (!(pte_val(old) & PTE_DIRTY_BITS))
		return 0;
	unsigned long pgoff = ((addr - walk->vma->vm_start) >> PAGE_SHIFT) + walk->vma->vm_pgoff -
			      cwalk->bitmap_pgoff;
	pte_t taken = __pte(xchg(&pte->pte, 0));
	set_pte(pte, pte_clear_flags(taken, PTE_DIRTY_BITS));
	widen_flush(wpwalk, addr);
	__set_bit(pgoff, cwalk->bitmap);
	cwalk->start = min(cwalk->start, pgoff);
	cwalk->end = max(cwalk->end, pgoff + 1);
	return 0;
}

namespace {

constexpr struct mm_walk_ops clean_walk_ops = {
	.pgd_entry = nullptr,
	.p4d_entry = nullptr,
	.pud_entry = wp_clean_pud_entry,
	.pmd_entry = wp_clean_pmd_entry,
	.pte_entry = clean_record_pte,
	.pte_hole = nullptr,
	.hugetlb_entry = nullptr,
	.test_walk = wp_clean_test_walk,
	.pre_vma = wp_clean_pre_vma,
	.post_vma = wp_clean_post_vma,
	.walk_lock = PGWALK_RDLOCK,
};

constexpr struct mm_walk_ops wp_walk_ops = {
	.pgd_entry = nullptr,
	.p4d_entry = nullptr,
	.pud_entry = wp_clean_pud_entry,
	.pmd_entry = wp_clean_pmd_entry,
	.pte_entry = wp_pte,
	.pte_hole = nullptr,
	.hugetlb_entry = nullptr,
	.test_walk = wp_clean_test_walk,
	.pre_vma = wp_clean_pre_vma,
	.post_vma = wp_clean_post_vma,
	.walk_lock = PGWALK_RDLOCK,
};

} // namespace

extern "C" {

unsigned long wp_shared_mapping_range(struct address_space *mapping, unsigned long first_index,
				      unsigned long nr)
{
	struct wp_walk wpwalk = {};
	down_read(&mapping->i_mmap_rwsem);
	WARN_ON(walk_page_mapping(mapping, first_index, nr, &wp_walk_ops, &wpwalk));
	up_read(&mapping->i_mmap_rwsem);
	return wpwalk.total;
}

unsigned long clean_record_shared_mapping_range(struct address_space *mapping,
						unsigned long first_index, unsigned long nr,
						unsigned long bitmap_pgoff, unsigned long *bitmap,
						unsigned long *start, unsigned long *end)
{
	bool none_set = *start >= *end;
	struct clean_walk cwalk = {};
	cwalk.bitmap_pgoff = bitmap_pgoff;
	cwalk.bitmap = bitmap;
	cwalk.start = none_set ? nr : *start;
	cwalk.end = none_set ? 0 : *end;

	down_read(&mapping->i_mmap_rwsem);
	WARN_ON(walk_page_mapping(mapping, first_index, nr, &clean_walk_ops, &cwalk.base));
	up_read(&mapping->i_mmap_rwsem);

	// Nothing recorded leaves the caller's range as it was.
	if (!none_set || cwalk.base.total) {
		*start = cwalk.start;
		*end = cwalk.end;
	}
	return cwalk.base.total;
}

} // extern "C"
