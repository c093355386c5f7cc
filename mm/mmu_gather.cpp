// The unmap batch: pages whose last mapping went are held, with their references, until the
// TLB flush that makes them unreachable on every processor; page-table pages likewise. Small
// unmaps use the embedded batch of 8 entries; larger ones chain page-sized batches allocated
// without sleeping, and run out of them only into an earlier flush.
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <orvex/bug.h>
#include <orvex/mm.h>
#include <orvex/mmu_gather.h>
#include <orvex/pagemap.h>
#include <orvex/rmap.h>
#include <orvex/sched.h>
#include <orvex/smp.h>

namespace {

constexpr unsigned int MAX_NR_FOLIOS_PER_FREE = 512;

void __tlb_reset_range(struct mmu_gather *tlb)
{
	if (tlb->fullmm) {
		tlb->start = tlb->end = ~0UL;
	} else {
		tlb->start = TASK_SIZE_MAX;
		tlb->end = 0;
	}
	tlb->freed_tables = 0;
	tlb->cleared_ptes = 0;
	tlb->cleared_pmds = 0;
	tlb->cleared_puds = 0;
	tlb->cleared_p4ds = 0;
}

unsigned int tlb_get_unmap_shift(const struct mmu_gather *tlb)
{
	if (tlb->cleared_ptes)
		return PAGE_SHIFT;
	if (tlb->cleared_pmds)
		return PMD_SHIFT;
	if (tlb->cleared_puds)
		return PUD_SHIFT;
	if (tlb->cleared_p4ds)
		return PGDIR_SHIFT;
	return PAGE_SHIFT;
}

bool tlb_next_batch(struct mmu_gather *tlb)
{
	// Delayed reverse-map removals are found only in the first and the active batch.
	if (tlb->delayed_rmap && tlb->active != &tlb->local)
		return false;
	struct mmu_gather_batch *batch = tlb->active;
	if (batch->next) {
		tlb->active = batch->next;
		return true;
	}
	if (tlb->batch_count == MAX_GATHER_BATCH_COUNT)
		return false;
	batch = (struct mmu_gather_batch *)__get_free_page(GFP_NOWAIT | __GFP_NOWARN);
	if (!batch)
		return false;
	tlb->batch_count++;
	batch->next = nullptr;
	batch->nr = 0;
	batch->max = MAX_GATHER_BATCH;
	tlb->active->next = batch;
	tlb->active = batch;
	return true;
}

void tlb_batch_pages_flush(struct mmu_gather *tlb)
{
	for (struct mmu_gather_batch *batch = &tlb->local; batch && batch->nr; batch = batch->next) {
		struct encoded_page **pages = batch->encoded_pages;
		while (batch->nr) {
			unsigned int nr;
			if (!init_on_free) {
				nr = min(MAX_NR_FOLIOS_PER_FREE, batch->nr);
				// A page and its count stay together.
				if ((unsigned long)pages[nr - 1] & ENCODED_PAGE_BIT_NR_PAGES_NEXT)
					nr++;
			} else {
				// Freeing time grows with the pages cleared: bound the pages.
				unsigned int nr_pages = 0;
				for (nr = 0; nr < batch->nr && nr_pages < MAX_NR_FOLIOS_PER_FREE; nr++) {
					if ((unsigned long)pages[nr] & ENCODED_PAGE_BIT_NR_PAGES_NEXT)
						nr_pages += (unsigned int)((unsigned long)pages[++nr] >> 2);
					else
						nr_pages++;
				}
			}
			release_pages(pages, (int)nr);
			pages += nr;
			batch->nr -= nr;
			cond_resched();
		}
	}
	tlb->active = &tlb->local;
}

void tlb_batch_list_free(struct mmu_gather *tlb)
{
	struct mmu_gather_batch *batch, *next;
	for (batch = tlb->local.next; batch; batch = next) {
		next = batch->next;
		free_page((unsigned long)batch);
	}
	tlb->local.next = nullptr;
}

// Page-table pages go only after the flush that ends every walk through them.
void tlb_table_flush(struct mmu_gather *tlb)
{
	struct mmu_table_batch *batch = tlb->batch;
	if (!batch)
		return;
	// Callers took each page out of page-table use before queueing it.
	for (unsigned int i = 0; i < batch->nr; i++)
		folio_put(page_folio((struct page *)batch->tables[i]));
	free_page((unsigned long)batch);
	tlb->batch = nullptr;
}

void tlb_flush(struct mmu_gather *tlb)
{
	if (tlb->fullmm || tlb->need_flush_all)
		flush_tlb_mm_range(tlb->mm, 0, TLB_FLUSH_ALL, 0, true);
	else
		flush_tlb_mm_range(tlb->mm, tlb->start, tlb->end, tlb_get_unmap_shift(tlb),
				   tlb->freed_tables);
}

void __tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, bool fullmm)
{
	tlb->mm = mm;
	tlb->fullmm = fullmm;
	tlb->need_flush_all = 0;
	tlb->delayed_rmap = 0;
	tlb->vma_exec = tlb->vma_huge = tlb->vma_pfn = 0;
	tlb->local.next = nullptr;
	tlb->local.nr = 0;
	tlb->local.max = MMU_GATHER_BUNDLE;
	tlb->active = &tlb->local;
	tlb->batch_count = 0;
	tlb->batch = nullptr;
	__tlb_reset_range(tlb);
	atomic_inc(&mm->tlb_flush_pending);
}

void tlb_flush_rmap_batch(struct mmu_gather_batch *batch, struct vm_area_struct *vma)
{
	for (unsigned int i = 0; i < batch->nr; i++) {
		unsigned long word = (unsigned long)batch->encoded_pages[i];
		unsigned int nr = 1;
		if (word & ENCODED_PAGE_BIT_NR_PAGES_NEXT)
			nr = (unsigned int)((unsigned long)batch->encoded_pages[++i] >> 2);
		if (!(word & ENCODED_PAGE_BIT_DELAY_RMAP))
			continue;
		struct page *page = (struct page *)(word & ~ENCODED_PAGE_BITS);
		folio_remove_rmap_ptes(page_folio(page), page, (int)nr, vma);
	}
}

} // namespace

extern "C" {

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm) { __tlb_gather_mmu(tlb, mm, false); }
void tlb_gather_mmu_fullmm(struct mmu_gather *tlb, struct mm_struct *mm)
{
	__tlb_gather_mmu(tlb, mm, true);
}

void tlb_flush_mmu_tlbonly(struct mmu_gather *tlb)
{
	if (!(tlb->freed_tables || tlb->cleared_ptes || tlb->cleared_pmds || tlb->cleared_puds ||
	      tlb->cleared_p4ds))
		return;
	tlb_flush(tlb);
	__tlb_reset_range(tlb);
}

void tlb_flush_mmu(struct mmu_gather *tlb)
{
	tlb_flush_mmu_tlbonly(tlb);
	tlb_table_flush(tlb);
	tlb_batch_pages_flush(tlb);
}

void tlb_flush_rmaps(struct mmu_gather *tlb, struct vm_area_struct *vma)
{
	if (!tlb->delayed_rmap)
		return;
	tlb_flush_rmap_batch(&tlb->local, vma);
	if (tlb->active != &tlb->local)
		tlb_flush_rmap_batch(tlb->active, vma);
	tlb->delayed_rmap = 0;
}

void tlb_finish_mmu(struct mmu_gather *tlb)
{
	// Another unmap of the same range may be deferring its flush under a shared lock: leave
	// no stale entry behind.
	if (atomic_read(&tlb->mm->tlb_flush_pending) > 1) {
		tlb->fullmm = 1;
		__tlb_reset_range(tlb);
		tlb->freed_tables = 1;
	}
	tlb_flush_mmu(tlb);
	tlb_batch_list_free(tlb);
	atomic_dec(&tlb->mm->tlb_flush_pending);
}

bool __tlb_remove_folio_pages_size(struct mmu_gather *tlb, struct page *page, unsigned int nr,
				   bool delay_rmap, int page_size)
{
	(void)page_size;
	unsigned long flags = delay_rmap ? ENCODED_PAGE_BIT_DELAY_RMAP : 0;
	struct mmu_gather_batch *batch = tlb->active;
	if (nr == 1) {
		batch->encoded_pages[batch->nr++] = encode_page(page, flags);
	} else {
		batch->encoded_pages[batch->nr++] =
			encode_page(page, flags | ENCODED_PAGE_BIT_NR_PAGES_NEXT);
		batch->encoded_pages[batch->nr++] = encode_nr_pages(nr);
	}
	// Room for a page and its count must be left.
	if (batch->nr >= batch->max - 1) {
		if (!tlb_next_batch(tlb))
			return true;
		batch = tlb->active;
	}
	return false;
}

bool __tlb_remove_folio_pages(struct mmu_gather *tlb, struct page *page, unsigned int nr_pages,
			      bool delay_rmap)
{
	return __tlb_remove_folio_pages_size(tlb, page, nr_pages, delay_rmap, PAGE_SIZE);
}

bool __tlb_remove_page_size(struct mmu_gather *tlb, struct page *page, bool delay_rmap,
			    int page_size)
{
	return __tlb_remove_folio_pages_size(tlb, page, 1, delay_rmap, page_size);
}

void tlb_remove_table_sync_one(void)
{
	smp_call_function([](void *) {}, nullptr, 1);
}

void tlb_remove_table(struct mmu_gather *tlb, void *table)
{
	struct mmu_table_batch *batch = tlb->batch;
	if (!batch) {
		batch = (struct mmu_table_batch *)__get_free_page(GFP_NOWAIT | __GFP_NOWARN);
		if (!batch) {
			tlb_flush_mmu_tlbonly(tlb);
			tlb_remove_table_sync_one();
			folio_put(page_folio((struct page *)table));
			return;
		}
		batch->nr = 0;
		tlb->batch = batch;
	}
	batch->tables[batch->nr++] = table;
	if (batch->nr == MAX_TABLE_BATCH) {
		tlb_flush_mmu_tlbonly(tlb);
		tlb_table_flush(tlb);
	}
}

} // extern "C"
