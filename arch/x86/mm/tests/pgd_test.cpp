// Top-level tables of address spaces: a new one shares the kernel half and joins the list
// that keeps it so, a kernel entry made later reaches it, and it leaves the list when freed.
// The huge-entry helpers: clearing the Accessed bit and invalidating a 1 GiB entry.
#include "testing/ktest/ktest.h"
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <orvex/gfp.h>
#include <orvex/list.h>
#include <orvex/mm.h>
#include <orvex/mm_fault.h>
#include <orvex/mm_struct.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>

KTEST_SUITE(x86_pgd, KTEST_EARLY);

namespace {

bool on_pgd_list(pgd_t *pgd)
{
	struct page *p;
	spin_guard guard(&pgd_lock);
	list_for_each_entry(p, &pgd_list, lru)
		if (page_address(p) == pgd)
			return true;
	return false;
}

} // namespace

KTEST(x86_pgd, alloc_shares_kernel_half_and_free_unlinks)
{
	struct mm_struct mm = {};
	spin_lock_init(&mm.page_table_lock);
	pgd_t *pgd = pgd_alloc(&mm);
	KTEST_ASSERT_TRUE(t, pgd != nullptr);
	KTEST_EXPECT_TRUE(t, mm.pgd == pgd);
	unsigned long k = pgd_index(page_offset_base);
	KTEST_EXPECT_EQ(t, memcmp(pgd + k, swapper_pg_dir + k, (PTRS_PER_PGD - k) * sizeof(pgd_t)),
			0);
	// The user half starts empty.
	bool user_empty = true;
	for (unsigned long i = 0; i < k; i++)
		user_empty &= pgd_val(pgd[i]) == 0;
	KTEST_EXPECT_TRUE(t, user_empty);
	KTEST_EXPECT_TRUE(t, on_pgd_list(pgd));
	KTEST_EXPECT_TRUE(t, pgd_page_get_mm(virt_to_page(pgd)) == &mm);
	pgd_free(&mm, pgd);
	KTEST_EXPECT_FALSE(t, on_pgd_list(pgd));
}

// A kernel top-level entry made after a table was created reaches that table.
KTEST(x86_pgd, new_kernel_entry_reaches_second_root)
{
	struct mm_struct mm = {};
	spin_lock_init(&mm.page_table_lock);
	pgd_t *pgd = pgd_alloc(&mm);
	KTEST_ASSERT_TRUE(t, pgd != nullptr);

	// An empty slot of the kernel half, in neither table.
	unsigned long slot = 0;
	for (unsigned long i = pgd_index(page_offset_base) + 1; i < PTRS_PER_PGD - 1 && !slot; i++)
		if (!pgd_val(swapper_pg_dir[i]) && !pgd_val(pgd[i]))
			slot = i;
	KTEST_ASSERT_TRUE(t, slot != 0);
	unsigned long addr = (~0UL << 48) | (slot << PGDIR_SHIFT);

	struct page *table = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
	KTEST_ASSERT_TRUE(t, table != nullptr);
	pgd_t entry = __pgd(page_to_phys(table) | _KERNPG_TABLE_ENC());
	set_pgd(&swapper_pg_dir[slot], entry);
	sync_global_pgds(addr, addr + PGDIR_SIZE - 1);
	KTEST_EXPECT_EQ(t, pgd_val(pgd[slot]), pgd_val(entry));
	// Its neighbours stay as they were.
	KTEST_EXPECT_EQ(t, pgd_val(pgd[slot - 1]), pgd_val(swapper_pg_dir[slot - 1]));

	set_pgd(&swapper_pg_dir[slot], __pgd(0));
	pgd_free(&mm, pgd);
	__free_pages(table, 0);
}

KTEST(x86_pgd, huge_entry_young_and_invalidate)
{
	struct mm_struct mm = {};
	struct vm_area_struct vma = {};
	vma.vm_mm = &mm;

	const struct {
		pmdval_t val;
		int young;
	} cases[] = {
		{ 0x200000 | _PAGE_PRESENT | _PAGE_PSE | _PAGE_ACCESSED, 1 },
		{ 0x200000 | _PAGE_PRESENT | _PAGE_PSE, 0 },
	};
	for (const auto &c : cases) {
		pmd_t pmd = __pmd(c.val);
		KTEST_EXPECT_EQ(t, pmdp_clear_flush_young(&vma, 0x40000000, &pmd), c.young);
		KTEST_EXPECT_EQ(t, pmd_val(pmd), c.val & ~(pmdval_t)_PAGE_ACCESSED);
	}

	pud_t pud = __pud(0x40000000UL | _PAGE_PRESENT | _PAGE_PSE | _PAGE_RW);
	pud_t old = pudp_invalidate(&vma, 0x40000000, &pud);
	KTEST_EXPECT_EQ(t, pud_val(old), 0x40000000UL | _PAGE_PRESENT | _PAGE_PSE | _PAGE_RW);
	KTEST_EXPECT_FALSE(t, pud_val(pud) & _PAGE_PRESENT);
	KTEST_EXPECT_FALSE(t, pud_present(pud));
}
