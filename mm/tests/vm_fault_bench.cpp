// Cost of the fault core beside the work at its heart: a first-touch anonymous write fault
// beside a bare page clear, a zero-page read fault, a copy-on-write break beside a bare page
// copy, and zapping 1,024 populated pages beside a bare full TLB flush. Figures are TSC
// cycles per operation (per page for the zap).
#include "mm/tests/vm_fixture.h"
#include <asm/page.h>
#include <asm/page_64.h>
#include <asm/tlbflush.h>

KBENCH_SUITE(fault_bench, KTEST_LATE);

namespace {

constexpr unsigned long PAGES = 1024;

} // namespace

KTEST(fault_bench, anonymous_faults)
{
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	const unsigned long read_base = test_mm::BASE, write_base = test_mm::BASE + (8UL << 20);
	KTEST_ASSERT_TRUE(t, tm.add(read_base, PAGES, VM_ANON_RW) != nullptr);
	KTEST_ASSERT_TRUE(t, tm.add(write_base, PAGES, VM_ANON_RW) != nullptr);

	u64 start = ktest_cycles();
	for (unsigned long i = 0; i < PAGES; i++)
		tm.fault(write_base + i * PAGE_SIZE, FAULT_FLAG_WRITE);
	ktest_bench_report(t, "first_touch_write", (ktest_cycles() - start) / PAGES, "cycles");

	void *page = (void *)__get_free_page(GFP_KERNEL);
	void *other = (void *)__get_free_page(GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, page && other);
	start = ktest_cycles();
	for (unsigned long i = 0; i < PAGES; i++)
		clear_page(page);
	ktest_bench_report(t, "clear_page", (ktest_cycles() - start) / PAGES, "cycles");

	start = ktest_cycles();
	for (unsigned long i = 0; i < PAGES; i++)
		tm.fault(read_base + i * PAGE_SIZE, 0);
	ktest_bench_report(t, "zero_page_read", (ktest_cycles() - start) / PAGES, "cycles");

	// Breaking the read-only mappings of the zero page copies nothing; copy-on-write of a
	// page of data is measured on a private file-less copy: write-protect every page first.
	for (unsigned long i = 0; i < PAGES; i++) {
		pte_t *p = tm.pte_ptr(write_base + i * PAGE_SIZE);
		struct page *pg = pfn_to_page(pte_pfn(*p));
		folio_get(page_folio(pg)); // an extra user, as a forked child would be
		ClearPageAnonExclusive(pg);
		set_pte(p, pte_wrprotect(*p));
	}
	flush_tlb_mm_range(tm.mm, write_base, write_base + PAGES * PAGE_SIZE, PAGE_SHIFT, false);
	struct page *held[PAGES];
	for (unsigned long i = 0; i < PAGES; i++)
		held[i] = pfn_to_page(pte_pfn(tm.pte(write_base + i * PAGE_SIZE)));
	start = ktest_cycles();
	for (unsigned long i = 0; i < PAGES; i++)
		tm.fault(write_base + i * PAGE_SIZE, FAULT_FLAG_WRITE);
	ktest_bench_report(t, "cow_break", (ktest_cycles() - start) / PAGES, "cycles");
	for (auto *pg : held)
		folio_put(page_folio(pg));

	start = ktest_cycles();
	for (unsigned long i = 0; i < PAGES; i++)
		copy_page(other, page);
	ktest_bench_report(t, "copy_page", (ktest_cycles() - start) / PAGES, "cycles");
	free_page((unsigned long)page);
	free_page((unsigned long)other);
	tm.destroy();
}

KTEST(fault_bench, zap_populated)
{
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	struct vm_area_struct *vma = tm.add(test_mm::BASE, PAGES, VM_ANON_RW);
	KTEST_ASSERT_TRUE(t, vma != nullptr);
	for (unsigned long i = 0; i < PAGES; i++)
		tm.fault(test_mm::BASE + i * PAGE_SIZE, FAULT_FLAG_WRITE);

	u64 start = ktest_cycles();
	zap_page_range_single(vma, test_mm::BASE, PAGES * PAGE_SIZE, nullptr);
	ktest_bench_report(t, "zap_1024_per_page", (ktest_cycles() - start) / PAGES, "cycles");

	constexpr int ROUNDS = 64;
	start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++)
		flush_tlb_all();
	ktest_bench_report(t, "flush_tlb_all", (ktest_cycles() - start) / ROUNDS, "cycles");
	tm.destroy();
}
