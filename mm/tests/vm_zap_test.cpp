// Unmapping: pages stay referenced inside the unmap batch until its flush, the teardown of an
// address space leaves no page, page table or anon_vma behind, file-side unmapping reaches
// every mapping of a range.
#include "mm/tests/vm_file_fixture.h"
#include "arch/x86/mm/tests/log_records.h"
#include <orvex/completion.h>
#include <orvex/err.h>
#include <orvex/kthread.h>
#include <orvex/uaccess.h>
#include <orvex/vmstat.h>

KTEST_SUITE(vm_zap, KTEST_LATE);

namespace {

bool populate(test_mm &tm, unsigned long start, unsigned long pages)
{
	for (unsigned long i = 0; i < pages; i++)
		if (tm.fault(start + i * PAGE_SIZE, FAULT_FLAG_WRITE))
			return false;
	return true;
}

} // namespace

// Between the walk and the end of the batch, every zapped page is unmapped but still holds
// the batch's reference; the flush then frees it.
KTEST(vm_zap, pages_held_until_flush)
{
	constexpr unsigned long N = 32;
	const unsigned long start = test_mm::BASE;
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	struct vm_area_struct *vma = tm.add(start, N, VM_ANON_RW);
	KTEST_ASSERT_TRUE(t, vma && populate(tm, start, N));
	struct folio *folios[N];
	for (unsigned long i = 0; i < N; i++)
		folios[i] = page_folio(pfn_to_page(pte_pfn(tm.pte(start + i * PAGE_SIZE))));
	// The per-CPU LRU batches hold references of their own.
	lru_add_drain_all();

	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, tm.mm);
	unmap_page_range(&tlb, vma, start, start + N * PAGE_SIZE, nullptr);
	unsigned int held = 0, cleared = 0;
	for (unsigned long i = 0; i < N; i++) {
		if (folio_ref_count(folios[i]) == 1 && !folio_mapped(folios[i]))
			held++;
		if (pte_none(tm.pte(start + i * PAGE_SIZE)))
			cleared++;
	}
	KTEST_EXPECT_EQ(t, held, (unsigned int)N);
	KTEST_EXPECT_EQ(t, cleared, (unsigned int)N);
	KTEST_EXPECT_EQ(t, tm.rss(MM_ANONPAGES), 0);
	// 32 pages need more than the embedded batch of 8.
	KTEST_EXPECT_GE(t, tlb.batch_count, 1u);
	tlb_finish_mmu(&tlb);
	unsigned int freed = 0;
	for (unsigned long i = 0; i < N; i++)
		if (folio_ref_count(folios[i]) == 0)
			freed++;
	KTEST_EXPECT_EQ(t, freed, (unsigned int)N);
	KTEST_EXPECT_EQ(t, atomic_read(&tm.mm->tlb_flush_pending), 0);
	tm.destroy();
}

// Tearing down an address space with mappings in several 1 GiB regions, some pages shared
// through a forked anon_vma, leaves the page-table, anon_vma and resident counts as before.
KTEST(vm_zap, teardown_leaves_nothing)
{
	long tables = node_stat(NR_PAGETABLE);
	long anon_vmas = anon_vma_count();
	u64 seq = prb_next_seq(prb);
	static const struct {
		unsigned long start, pages;
	} areas[] = {
		{ test_mm::BASE, 600 },
		{ test_mm::BASE + (1UL << 30), 3 },
		{ test_mm::BASE + (600UL << PAGE_SHIFT) + (4UL << 20), 5 },
	};
	test_mm a, b;
	KTEST_ASSERT_TRUE(t, a.create() && b.create());
	for (const auto &ar : areas) {
		struct vm_area_struct *va = a.add(ar.start, ar.pages, VM_ANON_RW);
		struct vm_area_struct *vb = b.add(ar.start, ar.pages, VM_ANON_RW);
		KTEST_ASSERT_TRUE(t, va && vb && populate(a, ar.start, ar.pages));
		KTEST_ASSERT_EQ(t, anon_vma_fork(vb, va), 0);
		KTEST_EXPECT_EQ(t, b.fault(ar.start, FAULT_FLAG_WRITE), 0u);
	}
	KTEST_EXPECT_GT(t, node_stat(NR_PAGETABLE), tables);
	KTEST_EXPECT_GT(t, anon_vma_count(), anon_vmas);

	exit_mmap(a.mm);
	KTEST_EXPECT_EQ(t, atomic_long_read(&a.mm->pgtables_bytes), 0);
	KTEST_EXPECT_EQ(t, a.rss(MM_ANONPAGES), 0);
	KTEST_EXPECT_EQ(t, a.mm->map_count, 0);
	a.destroy();
	b.destroy();
	rcu_barrier();
	KTEST_EXPECT_EQ(t, node_stat(NR_PAGETABLE), tables);
	KTEST_EXPECT_EQ(t, anon_vma_count(), anon_vmas);
	KTEST_EXPECT_EQ(t, count_log_records(seq, "Bad rss-counter state"), 0u);
	KTEST_EXPECT_EQ(t, count_log_records(seq, "non-zero pgtables_bytes"), 0u);
}

// Freeing a range's page tables takes each table page (last, middle and upper level) out
// of page-table use at once, but the page stays allocated in the unmap batch until the
// batch's flush: another processor may still be walking through it.
KTEST(vm_zap, freed_tables_wait_for_the_flush)
{
	const unsigned long start = test_mm::BASE;
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	struct vm_area_struct *vma = tm.add(start, 4, VM_ANON_RW);
	KTEST_ASSERT_TRUE(t, vma && populate(tm, start, 4));
	pgd_t *pgd = pgd_offset(tm.mm, start);
	pud_t *pud = pud_offset((p4d_t *)pgd, start);
	pmd_t *pmd = pmd_offset(pud, start);
	struct {
		const char *level;
		struct page *page;
	} tables[] = {
		{"pte", pmd_page(*pmd)},
		{"pmd", virt_to_page(pmd)},
		{"pud", virt_to_page(pud)},
	};
	for (const auto &tb : tables)
		KTEST_ASSERT_TRUE(t, PageTable(tb.page));

	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, tm.mm);
	unmap_page_range(&tlb, vma, start, start + 4 * PAGE_SIZE, nullptr);
	tlb_flush_mmu(&tlb);
	free_pgd_range(&tlb, start, start + 4 * PAGE_SIZE, 0, 0);
	KTEST_EXPECT_TRUE(t, pgd_none(*pgd));
	KTEST_EXPECT_EQ(t, atomic_long_read(&tm.mm->pgtables_bytes), 0);
	for (const auto &tb : tables) {
		bool queued = false;
		const struct mmu_gather_batch *batch = tlb.active;
		for (unsigned int i = 0; i < batch->nr; i++)
			queued |= (struct page *)((unsigned long)batch->encoded_pages[i] &
						  ~ENCODED_PAGE_BITS) == tb.page;
		if (PageTable(tb.page) || page_ref_count(tb.page) != 1 || !queued)
			ktest_fail(t, __FILE__, __LINE__, "%s table: type %d refs %d queued %d",
				   tb.level, PageTable(tb.page), page_ref_count(tb.page), queued);
	}
	tlb_finish_mmu(&tlb);
	for (const auto &tb : tables)
		if (page_ref_count(tb.page) != 0)
			ktest_fail(t, __FILE__, __LINE__, "%s table not freed by the flush", tb.level);
	tm.destroy();
}

// Unmapping part of a VMA that shares its 2 MiB region with a neighbour keeps the shared
// page table; unmapping everything frees it.
KTEST(vm_zap, shared_table_kept)
{
	const unsigned long start = test_mm::BASE;
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	struct vm_area_struct *first = tm.add(start, 4, VM_ANON_RW);
	KTEST_ASSERT_TRUE(t, first && tm.add(start + 8 * PAGE_SIZE, 4, VM_ANON_RW));
	KTEST_ASSERT_TRUE(t, populate(tm, start, 4) && populate(tm, start + 8 * PAGE_SIZE, 4));
	long bytes = atomic_long_read(&tm.mm->pgtables_bytes);

	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, tm.mm);
	unmap_page_range(&tlb, first, first->vm_start, first->vm_end, nullptr);
	// The neighbour's start is the ceiling: its table stays.
	free_pgd_range(&tlb, first->vm_start, first->vm_end, 0, start + 8 * PAGE_SIZE);
	tlb_finish_mmu(&tlb);
	KTEST_EXPECT_EQ(t, atomic_long_read(&tm.mm->pgtables_bytes), bytes);
	KTEST_EXPECT_TRUE(t, pte_present(tm.pte(start + 8 * PAGE_SIZE)));
	tm.destroy();
}

// holelen 0 reaches to the end of the file; even_cows false keeps private copies, true
// removes them.
KTEST(vm_zap, unmap_mapping_range_of_file)
{
	const unsigned long start = test_mm::BASE;
	test_mapping file;
	vm_file = &file;
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	struct vm_area_struct *vma = add_file_vma(tm, start, 8, VM_ANON_RW, 0);
	KTEST_ASSERT_TRUE(t, vma != nullptr);
	for (unsigned long i = 0; i < 8; i++)
		KTEST_EXPECT_EQ(t, tm.fault(start + i * PAGE_SIZE, 0), 0u);
	// Page 6 becomes a private copy.
	KTEST_EXPECT_EQ(t, tm.fault(start + 6 * PAGE_SIZE, FAULT_FLAG_WRITE), 0u);

	unmap_mapping_range(&file.mapping, 4 * PAGE_SIZE, 0, 0);
	unsigned int mapped = 0;
	for (unsigned long i = 0; i < 8; i++)
		if (pte_present(tm.pte(start + i * PAGE_SIZE)))
			mapped++;
	KTEST_EXPECT_EQ(t, mapped, 5u); // 0-3 and the copy at 6
	KTEST_EXPECT_TRUE(t, pte_present(tm.pte(start + 6 * PAGE_SIZE)));
	KTEST_EXPECT_EQ(t, tm.rss(MM_FILEPAGES), 4);
	KTEST_EXPECT_EQ(t, tm.rss(MM_ANONPAGES), 1);

	unmap_mapping_range(&file.mapping, 0, 0, 1);
	mapped = 0;
	for (unsigned long i = 0; i < 8; i++)
		if (pte_present(tm.pte(start + i * PAGE_SIZE)))
			mapped++;
	KTEST_EXPECT_EQ(t, mapped, 0u);
	KTEST_EXPECT_EQ(t, tm.rss(MM_FILEPAGES), 0);
	KTEST_EXPECT_EQ(t, tm.rss(MM_ANONPAGES), 0);
	remove_file_vma(vma);
	tm.destroy();
	vm_file = nullptr;
}

namespace {

constexpr unsigned long ZAP_PAGES = 16;

u64 own_value(unsigned long page) { return 0x1111000000000000ULL | page; }

struct zap_race {
	struct mm_struct *mm;
	unsigned long start;
	atomic_t started, stop;
	long zero, own, foreign, failed;
	u64 foreign_value;
	struct completion done;
};

// On another processor, in the test address space: reads the range over and over, sorting
// each word into its own page's value, zero (dropped, not yet written again) or other bytes.
int zap_reader(void *data)
{
	auto *r = static_cast<zap_race *>(data);
	kthread_use_mm(r->mm);
	while (!atomic_read(&r->stop)) {
		for (unsigned long i = 0; i < ZAP_PAGES * PAGE_SIZE / 8; i += 61) {
			u64 v;
			if (copy_from_user(&v, (const void *)(r->start + i * 8), 8)) {
				r->failed++;
				continue;
			}
			if (v == 0)
				r->zero++;
			else if (v == own_value(i / (PAGE_SIZE / 8)))
				r->own++;
			else {
				r->foreign++;
				r->foreign_value = v;
			}
		}
		atomic_set(&r->started, 1);
		cond_resched();
	}
	kthread_unuse_mm(r->mm);
	complete(&r->done);
	return 0;
}

// Writes each page's own value into the range, faulting in what was dropped. A write fault
// that lost the race against the reader's read fault leaves the zero page mapped: it is
// repeated until a private page is there (only this task's zap replaces it then).
bool fill_own(test_mm &tm, unsigned long start)
{
	for (unsigned long p = 0; p < ZAP_PAGES; p++) {
		unsigned long a = start + p * PAGE_SIZE;
		for (int tries = 0;; tries++) {
			if (tries == 100 || (tm.fault(a, FAULT_FLAG_WRITE) & VM_FAULT_ERROR))
				return false;
			pte_t e = tm.pte(a);
			if (pte_present(e) && pte_write(e) && pte_pfn(e) != zero_pfn)
				break;
		}
		u64 *d = (u64 *)tm.data(a);
		if (!d)
			return false;
		for (unsigned long i = 0; i < PAGE_SIZE / 8; i++)
			WRITE_ONCE(d[i], own_value(p));
	}
	return true;
}

} // namespace

// A thread on another processor reading a range that this one zaps, refills with other
// bytes' pages freed meanwhile, and writes again, sees only the range's own values or
// zeroes: no processor reads a page after the zap gave it back.
KTEST(vm_zap, reader_on_other_cpu_sees_no_foreign_bytes)
{
	const unsigned long start = test_mm::BASE;
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	struct vm_area_struct *vma = tm.add(start, ZAP_PAGES, VM_ANON_RW);
	KTEST_ASSERT_TRUE(t, vma && fill_own(tm, start));
	unsigned int cpu = cpumask_any_but(cpu_online_mask, (unsigned int)raw_smp_processor_id());
	KTEST_ASSERT_TRUE(t, cpu < nr_cpu_ids);

	static zap_race r;
	r = {};
	r.mm = tm.mm;
	r.start = start;
	init_completion(&r.done);
	struct task_struct *k = kthread_create_on_cpu(zap_reader, &r, cpu, "zap-reader/%u");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	wake_up_process(k);
	while (!atomic_read(&r.started))
		cond_resched();

	bool filled = true;
	for (int round = 0; round < 200 && filled; round++) {
		mmap_read_lock(tm.mm);
		zap_page_range_single(vma, start, ZAP_PAGES * PAGE_SIZE, nullptr);
		mmap_read_unlock(tm.mm);
		// The freed pages come back first to this processor's allocations: fill them
		// with bytes the reader must never see.
		struct page *pages[ZAP_PAGES];
		for (unsigned long i = 0; i < ZAP_PAGES; i++) {
			pages[i] = alloc_page(GFP_KERNEL);
			if (pages[i])
				memset(page_address(pages[i]), 0xee, PAGE_SIZE);
		}
		for (unsigned long i = 0; i < ZAP_PAGES; i++)
			if (pages[i])
				__free_page(pages[i]);
		filled = fill_own(tm, start);
	}
	atomic_set(&r.stop, 1);
	wait_for_completion(&r.done);
	kthread_stop(k);
	KTEST_EXPECT_TRUE(t, filled);
	KTEST_EXPECT_EQ(t, r.foreign, 0L);
	KTEST_EXPECT_EQ(t, r.failed, 0L);
	KTEST_EXPECT_EQ(t, r.foreign_value, 0ULL); // the last foreign word read
	KTEST_EXPECT_GT(t, r.own, 0L);
	tm.destroy();
}
