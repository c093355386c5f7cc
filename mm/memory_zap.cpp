// Unmapping: the walk that clears user page-table entries into an unmap batch, the file-side
// unmapping of a range from every process, the rate-limited report of a corrupt entry, and
// the freeing of the page tables under mappings that went away.
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <orvex/mm_insert.h>
#include <orvex/mmu_notifier.h>
#include <orvex/bug.h>
#include <orvex/fs.h>
#include <orvex/jiffies.h>
#include <orvex/kallsyms.h>
#include <orvex/mm.h>
#include <orvex/mmap_lock.h>
#include <orvex/mmu_gather.h>
#include <orvex/pagemap.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/rmap.h>
#include <orvex/sched.h>
#include <orvex/swap.h>
#include "mm/memory_internal.h"
#include "mm/page_alloc_internal.h"

extern "C" void dump_stack(void);

namespace {

// The burst of bad-entry reports allowed, and how long the silence after it lasts.
constinit struct {
	unsigned long resume;
	unsigned long nr_shown;
	unsigned long nr_unshown;
} bad_pte_limit = {};

int zap_present_ptes(struct mmu_gather *tlb, struct vm_area_struct *vma, pte_t *pte, pte_t ptent,
		     int max_nr, unsigned long addr, struct zap_details *details, int *rss,
		     bool *force_flush, bool *force_break)
{
	struct mm_struct *mm = tlb->mm;
	struct page *page = vm_normal_page(vma, addr, ptent);

	if (!page) {
		ptep_get_and_clear(mm, addr, pte);
		arch_check_zapped_pte(vma, ptent);
		tlb_flush_pte_range(tlb, addr, PAGE_SIZE);
		return 1;
	}
	struct folio *folio = page_folio(page);
	if (details && !details->even_cows && folio_test_anon(folio))
		return 1;

	int nr = 1;
	if (folio_test_large(folio) && max_nr != 1) {
		long left = folio_nr_pages(folio) - folio_page_idx(folio, page);
		pteval_t mask = _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_SAVED_DIRTY;
		while (nr < max_nr && nr < left) {
			pte_t next = ptep_get(pte + nr);
			if (!pte_present(next) || pte_pfn(next) != pte_pfn(ptent) + (unsigned long)nr ||
			    (pte_flags(next) & ~mask) != (pte_flags(ptent) & ~mask))
				break;
			nr++;
		}
	}

	bool delay_rmap = false;
	if (folio_test_anon(folio)) {
		for (int i = 0; i < nr; i++)
			ptep_get_and_clear(mm, addr + i * PAGE_SIZE, pte + i);
		rss[MM_ANONPAGES] -= nr;
	} else {
		bool dirty = false, young = false;
		for (int i = 0; i < nr; i++) {
			pte_t old = ptep_get_and_clear(mm, addr + i * PAGE_SIZE, pte + i);
			dirty |= pte_dirty(old);
			young |= pte_young(old);
		}
		if (dirty) {
			folio_mark_dirty(folio);
			// The page must not be written back while another processor may still
			// write to it: the reverse map goes after the flush.
			tlb->delayed_rmap = 1;
			*force_flush = true;
			delay_rmap = true;
		}
		if (young && !(vma->vm_flags & (VM_SEQ_READ | VM_RAND_READ)))
			folio_mark_accessed(folio);
		rss[mm_counter_file(folio)] -= nr;
	}
	arch_check_zapped_pte(vma, ptent);
	tlb_flush_pte_range(tlb, addr, (unsigned long)nr * PAGE_SIZE);
	if (!delay_rmap) {
		folio_remove_rmap_ptes(folio, page, nr, vma);
		if (unlikely(folio_mapcount(folio) < 0))
			print_bad_pte(vma, addr, ptent, page);
	}
	if (unlikely(__tlb_remove_folio_pages(tlb, page, (unsigned int)nr, delay_rmap))) {
		*force_flush = true;
		*force_break = true;
	}
	return nr;
}

unsigned long zap_pte_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd,
			    unsigned long addr, unsigned long end, struct zap_details *details)
	__no_lock_analysis
{
	struct mm_struct *mm = tlb->mm;
	bool force_flush = false, force_break = false;
	int rss[NR_MM_COUNTERS] = {};
	spinlock_t *ptl;

	pte_t *start_pte = __pte_offset_map_lock(mm, pmd, addr, &ptl);
	if (!start_pte)
		return addr;
	pte_t *pte = start_pte;
	flush_tlb_batched_pending(mm);
	do {
		pte_t ptent = ptep_get(pte);
		if (pte_none(ptent)) {
			pte++;
			addr += PAGE_SIZE;
			continue;
		}
		if (need_resched())
			break;
		int nr = 1;
		if (pte_present(ptent)) {
			int max_nr = (int)((end - addr) / PAGE_SIZE);
			nr = zap_present_ptes(tlb, vma, pte, ptent, max_nr, addr, details, rss,
					      &force_flush, &force_break);
			if (unlikely(force_break)) {
				addr += (unsigned long)nr * PAGE_SIZE;
				break;
			}
		} else {
			// No swap or migration entries exist here: anything else is reported.
			swp_entry_t entry = pte_to_swp_entry(ptent);
			pr_alert("unrecognized swap entry 0x%lx\n", entry.val);
			WARN_ON_ONCE(1);
			pte_clear(mm, addr, pte);
		}
		pte += nr;
		addr += (unsigned long)nr * PAGE_SIZE;
	} while (addr != end);

	add_mm_rss_vec(mm, rss);
	if (force_flush) {
		tlb_flush_mmu_tlbonly(tlb);
		tlb_flush_rmaps(tlb, vma);
	}
	pte_unmap_unlock(start_pte, ptl);
	if (force_flush)
		tlb_flush_mmu(tlb);
	return addr;
}

void zap_pmd_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pud_t *pud,
		   unsigned long addr, unsigned long end, struct zap_details *details)
{
	pmd_t *pmd = pmd_offset(pud, addr);
	unsigned long next;
	do {
		next = pmd_addr_end(addr, end);
		pmd_t val = pmdp_get(pmd);
		// No huge entries are made here; a leaf is a corruption.
		if (pmd_leaf(val) || pmd_devmap(val)) {
			pr_err("%s:%d: bad pmd %p(%016lx)\n", __FILE__, __LINE__, (void *)pmd,
			       pmd_val(val));
			pmd_clear(pmd);
		} else if (!pmd_none(val)) {
			addr = zap_pte_range(tlb, vma, pmd, addr, next, details);
			if (addr != next) {
				cond_resched();
				continue;
			}
		}
		pmd++;
		addr = next;
		cond_resched();
	} while (addr != end);
}

void zap_pud_range(struct mmu_gather *tlb, struct vm_area_struct *vma, p4d_t *p4d,
		   unsigned long addr, unsigned long end, struct zap_details *details)
{
	pud_t *pud = pud_offset(p4d, addr);
	unsigned long next;
	do {
		next = pud_addr_end(addr, end);
		pud_t val = *pud;
		if (!pud_none(val)) {
			if (pud_bad(val) || pud_leaf(val))
				pud_clear(pud);
			else
				zap_pmd_range(tlb, vma, pud, addr, next, details);
		}
		cond_resched();
	} while (pud++, addr = next, addr != end);
}

void unmap_single_vma(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr,
		      unsigned long end_addr, struct zap_details *details)
{
	unsigned long start = max(vma->vm_start, start_addr);
	if (start >= vma->vm_end)
		return;
	unsigned long end = min(vma->vm_end, end_addr);
	if (end <= vma->vm_start)
		return;
	if (start != end)
		unmap_page_range(tlb, vma, start, end, details);
}

// Frees the page tables of one range; pmd and pud tables only when no other mapping may
// still use them.
void free_pte_range(struct mmu_gather *tlb, pmd_t *pmd, unsigned long addr)
{
	struct page *token = pmd_page(*pmd);
	pmd_clear(pmd);
	tlb_flush_pmd_range(tlb, addr, PAGE_SIZE);
	tlb->freed_tables = 1;
	___pte_free_tlb(tlb, token);
	mm_dec_nr_ptes(tlb->mm);
}

void free_pmd_range(struct mmu_gather *tlb, pud_t *pud, unsigned long addr, unsigned long end,
		    unsigned long floor, unsigned long ceiling)
{
	unsigned long start = addr, next;
	pmd_t *pmd = pmd_offset(pud, addr);
	do {
		next = pmd_addr_end(addr, end);
		if (pmd_none(*pmd))
			continue;
		if (pmd_bad(*pmd)) {
			pmd_clear(pmd);
			continue;
		}
		free_pte_range(tlb, pmd, addr);
	} while (pmd++, addr = next, addr != end);

	start &= PUD_MASK;
	if (start < floor)
		return;
	if (ceiling) {
		ceiling &= PUD_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		return;
	pmd = pmd_offset(pud, start);
	pud_clear(pud);
	tlb_flush_pud_range(tlb, start, PAGE_SIZE);
	tlb->freed_tables = 1;
	___pmd_free_tlb(tlb, pmd);
	mm_dec_nr_pmds(tlb->mm);
}

void free_pud_range(struct mmu_gather *tlb, p4d_t *p4d, unsigned long addr, unsigned long end,
		    unsigned long floor, unsigned long ceiling)
{
	unsigned long start = addr, next;
	pud_t *pud = pud_offset(p4d, addr);
	do {
		next = pud_addr_end(addr, end);
		if (pud_none(*pud))
			continue;
		if (pud_bad(*pud) || pud_leaf(*pud)) {
			pud_clear(pud);
			continue;
		}
		free_pmd_range(tlb, pud, addr, next, floor, ceiling);
	} while (pud++, addr = next, addr != end);

	start &= PGDIR_MASK;
	if (start < floor)
		return;
	if (ceiling) {
		ceiling &= PGDIR_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		return;
	pud = pud_offset(p4d, start);
	pgd_t *pgd = (pgd_t *)p4d;
	pgd_clear(pgd);
	if (boot_cpu_has(X86_FEATURE_PTI))
		__pti_set_user_pgtbl(pgd, __pgd(0));
	tlb_flush_p4d_range(tlb, start, PAGE_SIZE);
	tlb->freed_tables = 1;
	___pud_free_tlb(tlb, pud);
	mm_dec_nr_puds(tlb->mm);
}

void unmap_mapping_range_tree(struct rb_root_cached *root, unsigned long first_index,
			      unsigned long last_index, struct zap_details *details)
{
	struct vm_area_struct *vma;
	for (vma = vma_interval_tree_iter_first(root, first_index, last_index); vma;
	     vma = vma_interval_tree_iter_next(vma, first_index, last_index)) {
		unsigned long vba = vma->vm_pgoff;
		unsigned long vea = vba + vma_pages(vma) - 1;
		unsigned long zba = max(first_index, vba);
		unsigned long zea = min(last_index, vea);
		zap_page_range_single(vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start,
				      (zea - zba + 1) << PAGE_SHIFT, details);
	}
}

} // namespace

extern "C" {

void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
		      unsigned long end, struct zap_details *details)
{
	BUG_ON(addr >= end);
	if (!tlb->fullmm) {
		tlb->vma_exec = !!(vma->vm_flags & VM_EXEC);
		tlb->vma_huge = !!(vma->vm_flags & VM_HUGETLB);
		tlb->vma_pfn = !!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP));
	}
	pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
	unsigned long next;
	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none(*pgd))
			continue;
		if (pgd_flags(*pgd) & ~(pgdval_t)(_PAGE_TABLE_NOENC | _PAGE_NX | sme_me_mask)) {
			pgd_clear(pgd);
			continue;
		}
		zap_pud_range(tlb, vma, (p4d_t *)pgd, addr, next, details);
	} while (pgd++, addr = next, addr != end);
	// A concurrent file-side unmap of a raw-frame mapping must not leave stale entries
	// once this returns.
	if (!tlb->fullmm && tlb->vma_pfn)
		tlb_flush_mmu_tlbonly(tlb);
}

void unmap_vmas(struct mmu_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma,
		unsigned long start_addr, unsigned long end_addr, unsigned long tree_end,
		bool mm_wr_locked)
{
	struct zap_details details = {
		nullptr,
		true,
		ZAP_FLAG_DROP_MARKER | ZAP_FLAG_UNMAP,
	};
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_UNMAP, 0, vma->vm_mm, start_addr, end_addr);
	mmu_notifier_invalidate_range_start(&range);
	do {
		// A frame mapping going away gives its memory-type reservation back.
		if (vma->vm_flags & VM_PFNMAP)
			untrack_pfn(vma, 0, 0, mm_wr_locked);
		unmap_single_vma(tlb, vma, start_addr, end_addr, &details);
		vma = (struct vm_area_struct *)mas_find(mas, tree_end - 1);
	} while (vma && !xa_is_zero(vma));
	mmu_notifier_invalidate_range_end(&range);
}

void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size,
			   struct zap_details *details)
{
	struct mmu_gather tlb;
	struct mm_struct *mm = vma->vm_mm;

	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, mm, address, address + size);
	lru_add_drain();
	tlb_gather_mmu(&tlb, mm);
	update_hiwater_rss(mm);
	mmu_notifier_invalidate_range_start(&range);
	unmap_single_vma(&tlb, vma, address, address + size, details);
	mmu_notifier_invalidate_range_end(&range);
	tlb_finish_mmu(&tlb);
}

void zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size)
{
	if (!vma || !(vma->vm_flags & VM_PFNMAP) || address < vma->vm_start ||
	    address + size > vma->vm_end)
		return;
	zap_page_range_single(vma, address, size, nullptr);
}

void unmap_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long nr,
			 bool even_cows)
{
	struct zap_details details = { nullptr, even_cows, 0 };
	unsigned long first_index = start, last_index = start + nr - 1;
	if (!nr || last_index < first_index)
		last_index = ULONG_MAX;
	down_read(&mapping->i_mmap_rwsem);
	if (mapping->i_mmap.rb_root.rb_node)
		unmap_mapping_range_tree(&mapping->i_mmap, first_index, last_index, &details);
	up_read(&mapping->i_mmap_rwsem);
}

void unmap_mapping_range(struct address_space *mapping, loff_t const holebegin,
			 loff_t const holelen, int even_cows)
{
	unsigned long hba = (unsigned long)holebegin >> PAGE_SHIFT;
	unsigned long hlen = ((unsigned long)holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
	// A length past the highest index reaches to the end of the file.
	if (sizeof(holelen) > sizeof(hlen)) {
		long long holeend = (holebegin + holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
		if (holeend & ~(long long)ULONG_MAX)
			hlen = ULONG_MAX - hba + 1;
	}
	unmap_mapping_pages(mapping, hba, hlen, even_cows);
}

void unmap_mapping_folio(struct folio *folio)
{
	struct address_space *mapping = folio->mapping;
	struct zap_details details = { folio, false, ZAP_FLAG_DROP_MARKER };
	BUG_ON(!folio_test_locked(folio));
	unsigned long first_index = folio->index;
	unsigned long last_index = folio_next_index(folio) - 1;
	down_read(&mapping->i_mmap_rwsem);
	if (mapping->i_mmap.rb_root.rb_node)
		unmap_mapping_range_tree(&mapping->i_mmap, first_index, last_index, &details);
	up_read(&mapping->i_mmap_rwsem);
}

void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page)
{
	pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
	pmd_t *pmd = nullptr;
	if (pgd_present(*pgd)) {
		pud_t *pud = pud_offset((p4d_t *)pgd, addr);
		if (pud_present(*pud) && !pud_leaf(*pud))
			pmd = pmd_offset(pud, addr);
	}
	struct address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
	unsigned long index = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;

	// A burst of 60 reports, then silence until a minute after the burst began.
	if (bad_pte_limit.nr_shown == 60) {
		if (time_before(jiffies, bad_pte_limit.resume)) {
			bad_pte_limit.nr_unshown++;
			return;
		}
		if (bad_pte_limit.nr_unshown) {
			pr_alert("BUG: Bad page map: %lu messages suppressed\n",
				 bad_pte_limit.nr_unshown);
			bad_pte_limit.nr_unshown = 0;
		}
		bad_pte_limit.nr_shown = 0;
	}
	if (bad_pte_limit.nr_shown++ == 0)
		bad_pte_limit.resume = jiffies + 60 * HZ;

	pr_alert("BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", get_current()->comm,
		 (unsigned long long)pte_val(pte),
		 (unsigned long long)(pmd ? pmd_val(*pmd) : 0));
	if (page)
		dump_bad_page(page, "bad pte");
	pr_alert("addr:%px vm_flags:%08lx anon_vma:%px mapping:%px index:%lx\n", (void *)addr,
		 vma->vm_flags, (void *)vma->anon_vma, (void *)mapping, index);
	pr_alert("file:%pD fault:%ps mmap:%ps read_folio:%ps\n", vma->vm_file,
		 vma->vm_ops ? (void *)vma->vm_ops->fault : nullptr,
		 vma->vm_file && vma->vm_file->f_op ? (void *)vma->vm_file->f_op->mmap : nullptr,
		 mapping && mapping->a_ops ? (void *)mapping->a_ops->read_folio : nullptr);
	dump_stack();
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// Lets a test move the start of the current burst back, to reach the end of the silence.
void print_bad_pte_age_limit(unsigned long ticks) { bad_pte_limit.resume -= ticks; }

void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end,
		    unsigned long floor, unsigned long ceiling)
{
	addr &= PMD_MASK;
	if (addr < floor) {
		addr += PMD_SIZE;
		if (!addr)
			return;
	}
	if (ceiling) {
		ceiling &= PMD_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		end -= PMD_SIZE;
	if (addr > end - 1)
		return;
	pgd_t *pgd = pgd_offset(tlb->mm, addr);
	unsigned long next;
	do {
		next = pgd_addr_end(addr, end);
		if (pgd_none(*pgd))
			continue;
		if (!pgd_present(*pgd) || (pgd_flags(*pgd) & _PAGE_PSE)) {
			pgd_clear(pgd);
			continue;
		}
		free_pud_range(tlb, (p4d_t *)pgd, addr, next, floor, ceiling);
	} while (pgd++, addr = next, addr != end);
}

void free_pgtables(struct mmu_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma,
		   unsigned long floor, unsigned long ceiling, bool mm_wr_locked)
{
	do {
		unsigned long addr = vma->vm_start;
		struct vm_area_struct *next = (struct vm_area_struct *)mas_find(mas, ceiling - 1);
		if (next && xa_is_zero(next))
			next = nullptr;
		if (mm_wr_locked)
			vma_start_write(vma);
		unlink_anon_vmas(vma);
		// Neighbours within 2 MiB share the walk.
		while (next && next->vm_start <= vma->vm_end + PMD_SIZE) {
			vma = next;
			next = (struct vm_area_struct *)mas_find(mas, ceiling - 1);
			if (next && xa_is_zero(next))
				next = nullptr;
			if (mm_wr_locked)
				vma_start_write(vma);
			unlink_anon_vmas(vma);
		}
		free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
		vma = next;
	} while (vma);
}

} // extern "C"
