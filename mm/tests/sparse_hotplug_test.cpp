// Sections added and removed at run time, and the descriptor array of device memory with
// large compound pages, whose tail descriptors share pages.
#include "testing/ktest/ktest.h"
#include "arch/x86/mm/tests/log_records.h"
#include "mm/internal.h"
#include <asm/pgtable.h>
#include <orvex/errno.h>
#include <orvex/memremap.h>
#include <orvex/memory_hotplug.h>
#include <orvex/mm.h>
#include <orvex/mmzone.h>

KTEST_SUITE(sparse_hotplug, KTEST_EARLY);

namespace {

constexpr unsigned long GB = 1UL << 30;
// Far beyond this machine's memory: no section exists there yet.
constexpr unsigned long HOT_PFN = (64 * GB) >> PAGE_SHIFT;

pte_t *array_pte(unsigned long addr)
{
	pte_t *pte = nullptr;
	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_present(*pgd)) {
		pud_t *pud = pud_offset(p4d_offset(pgd, addr), addr);
		if (pud_present(*pud) && !pud_leaf(*pud)) {
			pmd_t *pmd = pmd_offset(pud, addr);
			if (pmd_present(*pmd) && !pmd_leaf(*pmd))
				pte = pte_offset_kernel(pmd, addr);
		}
	}
	return pte && pte_present(*pte) ? pte : nullptr;
}

} // namespace

// A subsection added to a new section gets a memory map and makes its frames valid; the same
// subsection again is -EEXIST; removing the last one frees the usage record, and removing it
// twice is reported.
KTEST(sparse_hotplug, add_and_remove_subsection)
{
	struct mem_section *ms;
	long memmap_before = atomic_long_read(&nr_memmap_pages);

	KTEST_EXPECT_FALSE(t, pfn_valid(HOT_PFN));
	KTEST_ASSERT_EQ(t, sparse_add_section(0, HOT_PFN, PAGES_PER_SUBSECTION, nullptr, nullptr), 0);
	ms = __pfn_to_section(HOT_PFN);
	KTEST_ASSERT_TRUE(t, ms && ms->usage);
	KTEST_EXPECT_TRUE(t, valid_section(ms) && present_section(ms) && !early_section(ms));
	KTEST_EXPECT_EQ(t, ms->usage->subsection_map[0], 1UL);
	KTEST_EXPECT_TRUE(t, pfn_valid(HOT_PFN));
	KTEST_EXPECT_FALSE(t, pfn_valid(HOT_PFN + PAGES_PER_SUBSECTION));
	KTEST_EXPECT_EQ(t, atomic_long_read(&nr_memmap_pages), memmap_before + 8);
	// The descriptors are there and writable.
	pfn_to_page(HOT_PFN + PAGES_PER_SUBSECTION - 1)->flags = 0;

	KTEST_EXPECT_EQ(t, sparse_add_section(0, HOT_PFN, PAGES_PER_SUBSECTION, nullptr, nullptr), -EEXIST);
	KTEST_EXPECT_EQ(t, sparse_add_section(0, HOT_PFN + 3 * PAGES_PER_SUBSECTION, 0, nullptr, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, ms->usage->subsection_map[0], 1UL);

	sparse_remove_section(HOT_PFN, PAGES_PER_SUBSECTION, nullptr);
	KTEST_EXPECT_EQ(t, ms->section_mem_map, 0UL);
	KTEST_EXPECT_TRUE(t, ms->usage == nullptr);
	KTEST_EXPECT_FALSE(t, pfn_valid(HOT_PFN));
	KTEST_EXPECT_EQ(t, atomic_long_read(&nr_memmap_pages), memmap_before);
	KTEST_EXPECT_TRUE(t, array_pte((unsigned long)pfn_to_page(HOT_PFN)) == nullptr);

	u64 seq = prb_next_seq(prb);
	KTEST_ASSERT_EQ(t, sparse_add_section(0, HOT_PFN, 2 * PAGES_PER_SUBSECTION, nullptr, nullptr), 0);
	sparse_remove_section(HOT_PFN + PAGES_PER_SUBSECTION, PAGES_PER_SUBSECTION, nullptr);
	section_deactivate(HOT_PFN + PAGES_PER_SUBSECTION, PAGES_PER_SUBSECTION, nullptr);
	KTEST_EXPECT_EQ(t, count_log_records(seq, "section already deactivated"), 1U);
	KTEST_EXPECT_TRUE(t, pfn_valid(HOT_PFN));
	sparse_remove_section(HOT_PFN, PAGES_PER_SUBSECTION, nullptr);
	KTEST_EXPECT_FALSE(t, pfn_valid(HOT_PFN));
}

// Device memory with 1 GiB compound pages: in the first section only the head's and the
// first tails' descriptor pages are its own, the rest share the second; a later section of
// the same compound pages maps all its descriptor pages onto that shared page.
KTEST(sparse_hotplug, compound_tail_pages_shared)
{
	struct range r = { HOT_PFN << PAGE_SHIFT, (HOT_PFN << PAGE_SHIFT) + GB - 1 };
	struct dev_pagemap pgmap = { 18, 0, &r };
	unsigned long a = (unsigned long)pfn_to_page(HOT_PFN);
	unsigned long len = PAGES_PER_SECTION * sizeof(struct page);

	KTEST_ASSERT_EQ(t, vmemmap_populate_compound_pages(HOT_PFN, a, a + len, 0, &pgmap), 0);
	KTEST_ASSERT_EQ(t, vmemmap_populate_compound_pages(HOT_PFN + PAGES_PER_SECTION, a + len,
							   a + 2 * len, 0, &pgmap), 0);
	pte_t *head = array_pte(a), *tail = array_pte(a + PAGE_SIZE);
	KTEST_ASSERT_TRUE(t, head && tail);
	KTEST_EXPECT_NE(t, pte_pfn(*head), pte_pfn(*tail));
	unsigned int shared = 0, pages = 0;
	for (unsigned long p = a + PAGE_SIZE; p < a + 2 * len; p += PAGE_SIZE, pages++) {
		pte_t *pte = array_pte(p);
		shared += pte && pte_pfn(*pte) == pte_pfn(*tail);
	}
	KTEST_EXPECT_EQ(t, shared, pages);

	vmemmap_free(a + len, a + 2 * len, nullptr);
	vmemmap_free(a, a + len, nullptr);
	KTEST_EXPECT_TRUE(t, array_pte(a) == nullptr);
	KTEST_EXPECT_TRUE(t, array_pte(a + len) == nullptr);
}
