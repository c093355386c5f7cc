// The attribute engine on the direct map and on private tables: when a large page stays and
// when it is split, what the per-size counts do, holes and unmapped addresses, the W^X
// report, page arrays, and boot-time mappings in a table of one's own.
#include "testing/ktest/ktest.h"
#include "arch/x86/mm/mm_internal.h"
#include "arch/x86/mm/tests/log_records.h"
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>
#include <asm/tlbflush.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/mm.h>
#include <orvex/printk.h>

KTEST_SUITE(x86_cpa, KTEST_EARLY);

namespace {

constexpr unsigned int PMD_ORDER = PMD_SHIFT - PAGE_SHIFT;
constexpr unsigned long PAGES_2M = PMD_SIZE / PAGE_SIZE;

unsigned int level_of(unsigned long addr)
{
	unsigned int level;
	return lookup_address(addr, &level) ? level : 0;
}

pteval_t entry_of(unsigned long addr)
{
	unsigned int level;
	pte_t *pte = lookup_address(addr, &level);
	return pte ? pte_val(*pte) : 0;
}

// A 2 MiB block of free RAM still mapped in the direct map by one leaf of 2 MiB or larger
// (blocks that earlier changes split are passed over).
struct big_block {
	static constexpr int TRIES = 16;
	struct page *tried[TRIES] = {};
	struct page *page = nullptr;
	unsigned long addr = 0;

	big_block()
	{
		for (int i = 0; i < TRIES && !page; i++) {
			tried[i] = alloc_pages(GFP_KERNEL, PMD_ORDER);
			if (tried[i] && level_of((unsigned long)page_address(tried[i])) >= PG_LEVEL_2M)
				page = tried[i];
		}
		if (page)
			addr = (unsigned long)page_address(page);
	}
	~big_block()
	{
		for (struct page *p : tried)
			if (p)
				__free_pages(p, PMD_ORDER);
	}
};

struct counts {
	unsigned long c4k, c2m, c1g;
	counts() : c4k(direct_pages_count[PG_LEVEL_4K]), c2m(direct_pages_count[PG_LEVEL_2M]),
		   c1g(direct_pages_count[PG_LEVEL_1G]) {}
};

} // namespace

// Half of a writable large page made read-only: the page is split (a 1 GiB leaf on the way
// down to 2 MiB first), each split moving one count down a level; the other half stays
// writable, and undoing the change leaves the small pages in place.
KTEST(x86_cpa, half_large_page_split_counts)
{
	big_block b;
	KTEST_ASSERT_TRUE(t, b.page);
	unsigned int level = level_of(b.addr);
	KTEST_ASSERT_TRUE(t, level == PG_LEVEL_2M || level == PG_LEVEL_1G);

	counts before;
	KTEST_ASSERT_EQ(t, set_memory_ro(b.addr, (int)PAGES_2M / 2), 0);
	counts after;
	if (level == PG_LEVEL_2M) {
		KTEST_EXPECT_EQ(t, after.c2m, before.c2m - 1);
		KTEST_EXPECT_EQ(t, after.c1g, before.c1g);
	} else {
		KTEST_EXPECT_EQ(t, after.c1g, before.c1g - 1);
		KTEST_EXPECT_EQ(t, after.c2m, before.c2m + PTRS_PER_PMD - 1);
	}
	KTEST_EXPECT_EQ(t, after.c4k, before.c4k + PTRS_PER_PTE);
	KTEST_EXPECT_EQ(t, level_of(b.addr), (unsigned int)PG_LEVEL_4K);
	KTEST_EXPECT_FALSE(t, entry_of(b.addr) & _PAGE_RW);
	KTEST_EXPECT_FALSE(t, entry_of(b.addr + PMD_SIZE / 2 - PAGE_SIZE) & _PAGE_RW);
	KTEST_EXPECT_TRUE(t, entry_of(b.addr + PMD_SIZE / 2) & _PAGE_RW);
	// The split is final: back to writable, still small pages, counts unchanged.
	KTEST_ASSERT_EQ(t, set_memory_rw(b.addr, (int)PAGES_2M / 2), 0);
	KTEST_EXPECT_TRUE(t, entry_of(b.addr) & _PAGE_RW);
	KTEST_EXPECT_EQ(t, level_of(b.addr), (unsigned int)PG_LEVEL_4K);
	KTEST_EXPECT_EQ(t, direct_pages_count[PG_LEVEL_4K], after.c4k);
}

// A request that changes nothing keeps the large page, whatever part of it it covers; a
// whole 2 MiB page given one new protection stays whole too.
KTEST(x86_cpa, unchanged_and_whole_requests_keep_large_page)
{
	big_block b;
	KTEST_ASSERT_TRUE(t, b.page);
	// Inside a 1 GiB leaf: split it by a split of the neighbouring 2 MiB page.
	if (level_of(b.addr) == PG_LEVEL_1G)
		KTEST_ASSERT_EQ(t, set_memory_4k((b.addr & PMD_MASK) ^ PMD_SIZE, 1), 0);
	KTEST_ASSERT_EQ(t, level_of(b.addr), (unsigned int)PG_LEVEL_2M);

	counts before;
	KTEST_EXPECT_EQ(t, set_memory_rw(b.addr + 5 * PAGE_SIZE, 3), 0);
	KTEST_EXPECT_EQ(t, set_memory_nx(b.addr, (int)PAGES_2M / 2), 0);
	KTEST_EXPECT_EQ(t, level_of(b.addr), (unsigned int)PG_LEVEL_2M);

	KTEST_EXPECT_EQ(t, set_memory_ro(b.addr, (int)PAGES_2M), 0);
	KTEST_EXPECT_EQ(t, level_of(b.addr), (unsigned int)PG_LEVEL_2M);
	KTEST_EXPECT_FALSE(t, entry_of(b.addr) & _PAGE_RW);
	KTEST_EXPECT_EQ(t, set_memory_rw(b.addr, (int)PAGES_2M), 0);
	KTEST_EXPECT_TRUE(t, entry_of(b.addr) & _PAGE_RW);
	counts after;
	KTEST_EXPECT_EQ(t, after.c2m, before.c2m);
	KTEST_EXPECT_EQ(t, after.c4k, before.c4k);
}

// A page array goes one page per step: a request over all the pages of a large page splits
// it, where the same request as a range would keep it.
KTEST(x86_cpa, page_array_one_page_per_step)
{
	big_block b;
	KTEST_ASSERT_TRUE(t, b.page);
	static struct page *pages[PAGES_2M];
	for (unsigned long i = 0; i < PAGES_2M; i++)
		pages[i] = b.page + i;

	counts before;
	KTEST_ASSERT_EQ(t, set_pages_array_uc(pages, (int)PAGES_2M), 0);
	KTEST_EXPECT_EQ(t, level_of(b.addr), (unsigned int)PG_LEVEL_4K);
	KTEST_EXPECT_EQ(t, direct_pages_count[PG_LEVEL_4K], before.c4k + PTRS_PER_PTE);
	static const unsigned long probe[] = { 0, 1, PAGES_2M - 1 };
	for (unsigned long i : probe)
		KTEST_EXPECT_EQ(t, pgprot2cachemode(__pgprot(entry_of(b.addr + i * PAGE_SIZE) & _PAGE_CACHE_MASK)),
				_PAGE_CACHE_MODE_UC_MINUS);
	KTEST_ASSERT_EQ(t, set_pages_array_wb(pages, (int)PAGES_2M), 0);
	KTEST_EXPECT_EQ(t, entry_of(b.addr) & _PAGE_CACHE_MASK, 0UL);
}

// An empty entry inside the direct map is a hole: nothing to do. An unmapped address
// elsewhere is an error, reported.
KTEST(x86_cpa, holes_and_unmapped_addresses)
{
	big_block b;
	KTEST_ASSERT_TRUE(t, b.page);
	KTEST_ASSERT_EQ(t, set_memory_4k(b.addr, 1), 0);
	unsigned int level;
	pte_t *pte = lookup_address(b.addr, &level);
	KTEST_ASSERT_EQ(t, level, (unsigned int)PG_LEVEL_4K);
	pte_t saved = *pte;
	set_pte(pte, __pte(0));
	flush_tlb_one_kernel(b.addr);
	KTEST_EXPECT_EQ(t, set_memory_np(b.addr, 1), 0);
	KTEST_EXPECT_EQ(t, pte_val(*pte), 0UL);
	set_pte(pte, saved);
	flush_tlb_one_kernel(b.addr);

	u64 seq = prb_next_seq(prb);
	unsigned long nowhere = 0xffffc8ffff000000UL;
	KTEST_EXPECT_EQ(t, set_memory_np(nowhere, 1), -EFAULT);
	KTEST_EXPECT_EQ(t, count_log_records(seq, "CPA: called for zero pte."), 1U);
	// Both masks empty: nothing happens at all.
	KTEST_EXPECT_EQ(t, change_page_attr_set_clr(&nowhere, 1, __pgprot(0), __pgprot(0), 0, 0, nullptr), 0);
}

// A change that leaves a page writable and executable is made, and reported once.
KTEST(x86_cpa, wx_reported_once)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		return;
	struct page *p = alloc_pages(GFP_KERNEL, 1);
	KTEST_ASSERT_TRUE(t, p);
	unsigned long a = (unsigned long)page_address(p);
	u64 seq = prb_next_seq(prb);
	bool before = count_log_records(0, "CPA detected W^X violation") > 0;
	KTEST_EXPECT_EQ(t, set_memory_x(a, 1), 0);
	KTEST_EXPECT_EQ(t, set_memory_x(a + PAGE_SIZE, 1), 0);
	KTEST_EXPECT_FALSE(t, entry_of(a) & _PAGE_NX);
	KTEST_EXPECT_EQ(t, count_log_records(seq, "CPA detected W^X violation"), before ? 0U : 1U);
	set_memory_nx(a, 2);
	__free_pages(p, 1);
}

namespace {

// Fails the n-th table allocation from now on.
int allocs_left;
unsigned long failing_alloc(void)
{
	if (allocs_left-- <= 0)
		return 0;
	return get_zeroed_page(GFP_KERNEL);
}

unsigned long count_leaves(const pteval_t *table, int level)
{
	unsigned long n = 0;
	for (unsigned int i = 0; i < PTRS_PER_PTE; i++) {
		pteval_t e = table[i];
		if (!(e & _PAGE_PRESENT))
			continue;
		if (level == PG_LEVEL_4K || (e & _PAGE_PSE))
			n++;
		else
			n += count_leaves((const pteval_t *)__va(e & PTE_PFN_MASK), level - 1);
	}
	return n;
}

void free_tables(pteval_t *table, int level)
{
	for (unsigned int i = 0; i < PTRS_PER_PTE && level > PG_LEVEL_4K; i++) {
		pteval_t e = table[i];
		if ((e & _PAGE_PRESENT) && !(e & _PAGE_PSE))
			free_tables((pteval_t *)__va(e & PTE_PFN_MASK), level - 1);
	}
	free_page((unsigned long)table);
}

} // namespace

// Boot-time mappings into a table of one's own: 4 KiB pages up to the first 2 MiB boundary,
// then 2 MiB leaves, 4 KiB pages for the tail; a failed table allocation leaves nothing
// mapped but the top-level link.
KTEST(x86_cpa, map_pages_in_private_pgd)
{
	pgd_t *pgd = (pgd_t *)get_zeroed_page(GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, pgd);
	unsigned long va = 0x40000000UL - 2 * PAGE_SIZE;
	// Frames aligned like the addresses, so that 2 MiB leaves can map them.
	unsigned long pfn = 0x12400 - 2;
	unsigned int npages = 2 + 2 * PAGES_2M + 3;

	KTEST_ASSERT_EQ(t, kernel_map_pages_in_pgd(pgd, pfn, va, npages, _PAGE_RW), 0);
	unsigned int level;
	pte_t *e = lookup_address_in_pgd(pgd + pgd_index(va), va, &level);
	KTEST_ASSERT_TRUE(t, e);
	KTEST_EXPECT_EQ(t, level, (unsigned int)PG_LEVEL_4K);
	KTEST_EXPECT_EQ(t, pte_pfn(*e), pfn);
	KTEST_EXPECT_TRUE(t, pte_val(*e) & _PAGE_RW);
	KTEST_EXPECT_FALSE(t, pte_val(*e) & _PAGE_NX);
	unsigned long mid = va + 2 * PAGE_SIZE + PMD_SIZE;
	e = lookup_address_in_pgd(pgd + pgd_index(mid), mid, &level);
	KTEST_ASSERT_TRUE(t, e);
	KTEST_EXPECT_EQ(t, level, (unsigned int)PG_LEVEL_2M);
	KTEST_EXPECT_EQ(t, pmd_pfn(*(pmd_t *)e), pfn + 2 + PAGES_2M);
	KTEST_EXPECT_EQ(t, count_leaves((pteval_t *)pgd, PG_LEVEL_512G), 2UL + 2 + 3);

	KTEST_EXPECT_EQ(t, kernel_unmap_pages_in_pgd(pgd, va, 2), 0);
	e = lookup_address_in_pgd(pgd + pgd_index(va), va, &level);
	KTEST_EXPECT_TRUE(t, e && !(pte_val(*e) & _PAGE_PRESENT));
	free_tables((pteval_t *)pgd, PG_LEVEL_512G);

	// Table allocations in the order the walk makes them: upper table, middle table, last
	// table for the head, middle table of the next gigabyte, last table for the tail. A
	// failure of any but the last takes down whatever that call built; the last comes
	// after the head and the 2 MiB leaves were reported done, so those stay and only the
	// tail is missing.
	for (int fail_at = 0; fail_at <= 4; fail_at++) {
		pgd = (pgd_t *)get_zeroed_page(GFP_KERNEL);
		KTEST_ASSERT_TRUE(t, pgd);
		allocs_left = fail_at;
		cpa_pgt_page_alloc = failing_alloc;
		int ret = kernel_map_pages_in_pgd(pgd, pfn, va, npages, 0);
		cpa_pgt_page_alloc = nullptr;
		KTEST_EXPECT_NE(t, ret, 0);
		KTEST_EXPECT_EQ(t, count_leaves((pteval_t *)pgd, PG_LEVEL_512G), fail_at < 4 ? 0UL : 4UL);
		unsigned long tail = va + (npages - 1) * PAGE_SIZE;
		KTEST_EXPECT_FALSE(t, lookup_address_in_pgd(pgd + pgd_index(tail), tail, &level) &&
					      level == PG_LEVEL_4K);
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "failing allocation %d", fail_at + 1);
			free_tables((pteval_t *)pgd, PG_LEVEL_512G);
			break;
		}
		free_tables((pteval_t *)pgd, PG_LEVEL_512G);
	}
}

// The per-size counts agree with a walk of the direct map's tables.
KTEST(x86_cpa, counts_match_walk)
{
	unsigned long n[PG_LEVEL_NUM] = {};
	unsigned long end = page_offset_base + (max_pfn_mapped << PAGE_SHIFT);
	for (unsigned long a = page_offset_base; a < end; a += PGDIR_SIZE) {
		pgd_t *pgd = pgd_offset_k(a);
		if (!pgd_present(*pgd))
			continue;
		pud_t *pud = pud_offset(p4d_offset(pgd, a), a);
		for (unsigned int i = 0; i < PTRS_PER_PUD; i++) {
			if (!pud_present(pud[i]))
				continue;
			if (pud_leaf(pud[i])) {
				n[PG_LEVEL_1G]++;
				continue;
			}
			pmd_t *pmd = pud_pgtable(pud[i]);
			for (unsigned int j = 0; j < PTRS_PER_PMD; j++) {
				if (!pmd_present(pmd[j]))
					continue;
				if (pmd_leaf(pmd[j]))
					n[PG_LEVEL_2M]++;
				else
					n[PG_LEVEL_4K] += count_leaves((const pteval_t *)pmd_page_vaddr(pmd[j]),
								       PG_LEVEL_4K);
			}
		}
	}
	pr_info("x86_cpa: walked 4K %lu 2M %lu 1G %lu, counted 4K %lu 2M %lu 1G %lu\n",
		n[PG_LEVEL_4K], n[PG_LEVEL_2M], n[PG_LEVEL_1G], direct_pages_count[PG_LEVEL_4K],
		direct_pages_count[PG_LEVEL_2M], direct_pages_count[PG_LEVEL_1G]);
	for (int l = PG_LEVEL_4K; l <= PG_LEVEL_1G; l++)
		KTEST_EXPECT_EQ(t, n[l], direct_pages_count[l]);
}
