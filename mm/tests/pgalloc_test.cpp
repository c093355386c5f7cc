// Range application over the kernel's page tables and the mapping of last-level tables:
// callbacks on every entry or only on existing ones, early stops, and the refusal of ranges
// that are empty or hold huge leaves.
#include "testing/ktest/ktest.h"
#include <asm/fixmap.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <orvex/errno.h>

KTEST_SUITE(pgalloc, KTEST_EARLY);

namespace {

struct visits {
	unsigned int calls;
	unsigned long first, last;
	unsigned int stop_at; // return 1 on this call (0: never)
};

int visit(pte_t *, unsigned long addr, void *data)
{
	struct visits *v = (struct visits *)data;
	if (!v->calls)
		v->first = addr;
	v->last = addr;
	v->calls++;
	return v->calls == v->stop_at;
}

// Unused fixmap slots: their last-level table exists, their entries are empty.
constexpr unsigned int SLOT_LO = 200, SLOT_HI = 203;
inline unsigned long slots_start(void) { return __fix_to_virt(SLOT_HI); }
inline unsigned long slots_size(void) { return (SLOT_HI - SLOT_LO + 1) * PAGE_SIZE; }

} // namespace

KTEST(pgalloc, existing_entries_only)
{
	struct visits v = {};

	// No table at all in the unused hole between the direct map and the vmalloc area:
	// nothing to visit, nothing created.
	KTEST_EXPECT_EQ(t, apply_to_existing_page_range(&init_mm, 0xffffc88000000000UL, 1UL << 30, visit, &v), 0);
	KTEST_EXPECT_EQ(t, v.calls, 0U);
	KTEST_EXPECT_TRUE(t, pgd_none(*pgd_offset_k(0xffffc88000000000UL)));

	// Empty entries are skipped; a present one is visited.
	KTEST_EXPECT_EQ(t, apply_to_existing_page_range(&init_mm, slots_start(), slots_size(), visit, &v), 0);
	KTEST_EXPECT_EQ(t, v.calls, 0U);
	pte_t *ptep = pte_offset_kernel(pmd_offset(pud_offset(p4d_offset(pgd_offset_k(slots_start()),
			slots_start()), slots_start()), slots_start()), slots_start() + PAGE_SIZE);
	set_pte(ptep, pfn_pte(0x1000, PAGE_KERNEL));
	KTEST_EXPECT_EQ(t, apply_to_existing_page_range(&init_mm, slots_start(), slots_size(), visit, &v), 0);
	KTEST_EXPECT_EQ(t, v.calls, 1U);
	KTEST_EXPECT_EQ(t, v.first, slots_start() + PAGE_SIZE);
	pte_clear(&init_mm, 0, ptep);
	flush_tlb_one_kernel(slots_start() + PAGE_SIZE);
}

KTEST(pgalloc, every_entry_and_stop)
{
	struct visits v = {};

	KTEST_EXPECT_EQ(t, apply_to_page_range(&init_mm, slots_start(), slots_size(), visit, &v), 0);
	KTEST_EXPECT_EQ(t, v.calls, SLOT_HI - SLOT_LO + 1);
	KTEST_EXPECT_EQ(t, v.first, slots_start());
	KTEST_EXPECT_EQ(t, v.last, slots_start() + slots_size() - PAGE_SIZE);

	// The first non-zero result stops the walk and is returned.
	v = {};
	v.stop_at = 2;
	KTEST_EXPECT_EQ(t, apply_to_page_range(&init_mm, slots_start(), slots_size(), visit, &v), 1);
	KTEST_EXPECT_EQ(t, v.calls, 2U);
}

KTEST(pgalloc, refused_ranges)
{
	struct visits v = {};

	KTEST_EXPECT_EQ(t, apply_to_page_range(&init_mm, slots_start(), 0, visit, &v), -EINVAL);
	// The direct map is made of huge leaves here.
	unsigned long huge = page_offset_base + (8UL << 20);
	KTEST_EXPECT_EQ(t, apply_to_page_range(&init_mm, huge, PAGE_SIZE, visit, &v), -EINVAL);
	KTEST_EXPECT_EQ(t, apply_to_existing_page_range(&init_mm, huge, PAGE_SIZE, visit, &v), -EINVAL);
	KTEST_EXPECT_EQ(t, v.calls, 0U);
}

// Mapping a last-level table: none for an empty entry or a huge leaf, the entry's address
// for a table link.
KTEST(pgalloc, pte_offset_map)
{
	pmd_t none = __pmd(0);
	KTEST_EXPECT_TRUE(t, __pte_offset_map(&none, 0, nullptr) == nullptr);

	unsigned long huge = page_offset_base + (8UL << 20);
	pud_t *pud = pud_offset(p4d_offset(pgd_offset_k(huge), huge), huge);
	if (!pud_leaf(*pud)) {
		pmd_t *leaf = pmd_offset(pud, huge);
		pmd_t got;
		KTEST_EXPECT_TRUE(t, __pte_offset_map(leaf, huge, &got) == nullptr);
		KTEST_EXPECT_EQ(t, pmd_val(got), pmd_val(*leaf));
	}

	unsigned long va = slots_start();
	pmd_t *pmd = pmd_offset(pud_offset(p4d_offset(pgd_offset_k(va), va), va), va);
	KTEST_EXPECT_TRUE(t, __pte_offset_map(pmd, va, nullptr) == pte_offset_kernel(pmd, va));

	// A migration entry has no table below it either.
	pmd_t migration = __pmd(pte_val(swp_entry_to_pte(swp_entry(MAX_SWAPFILES + 1, 5))));
	KTEST_EXPECT_TRUE(t, __pte_offset_map(&migration, 0, nullptr) == nullptr);
}
