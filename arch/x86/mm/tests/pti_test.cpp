// Page-table isolation: the hook that keeps user copies of top-level entries, the user-copy
// walk's refusals, and, when isolation is on, what the kernel's own user copy maps.
#include "testing/ktest/ktest.h"
#include <asm/cpu_entry_area.h>
#include <asm/cpufeature.h>
#include <asm/page.h>
#include <asm/percpu_stubs.h>
#include <asm/pgtable.h>
#include <orvex/cpumask.h>
#include <orvex/gfp.h>
#include <orvex/printk.h>

extern "C" {
extern char __entry_text_start[], __entry_text_end[];
pte_t *pti_user_pagetable_walk_pte(unsigned long address, bool late);
}

KTEST_SUITE(x86_pti, KTEST_LATE);

KTEST(x86_pti, top_level_hook_rows)
{
	// A scratch 8 KiB table: the kernel copy and its user copy.
	unsigned long table = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 1);
	KTEST_ASSERT_TRUE(t, table);
	pgd_t *k = (pgd_t *)table, *u = (pgd_t *)(table + PAGE_SIZE);
	bool nx = __supported_pte_mask & _PAGE_NX;
	constexpr pgdval_t frame = 0x1234000;

	const struct {
		unsigned int index;
		pgdval_t val;
		bool copied;
		pgdval_t kernel_gets;
	} rows[] = {
		// A present user entry: both copies, the kernel one not executable.
		{ 1, frame | _PAGE_TABLE_NOENC, true, frame | _PAGE_TABLE_NOENC | (nx ? _PAGE_NX : 0) },
		// Not present: the same value in both.
		{ 2, frame | _PAGE_USER, true, frame | _PAGE_USER },
		// Present but not user: both, unchanged.
		{ 3, frame | _KERNPG_TABLE_NOENC, true, frame | _KERNPG_TABLE_NOENC },
		// Marked not to be copied.
		{ 4, frame | _PAGE_TABLE_NOENC | _PAGE_NOPTISHADOW, false, frame | _PAGE_TABLE_NOENC | _PAGE_NOPTISHADOW },
		// The kernel half is never copied.
		{ 256, frame | _PAGE_TABLE_NOENC, false, frame | _PAGE_TABLE_NOENC },
		{ 511, frame | _KERNPG_TABLE_NOENC, false, frame | _KERNPG_TABLE_NOENC },
	};
	for (const auto &r : rows) {
		pgd_t got = __pti_set_user_pgtbl(&k[r.index], __pgd(r.val));
		KTEST_EXPECT_EQ(t, pgd_val(got), r.kernel_gets);
		KTEST_EXPECT_EQ(t, pgd_val(u[r.index]), r.copied ? r.val : 0UL);
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "entry %u", r.index);
			break;
		}
	}
	free_pages(table, 1);
}

// The user-copy walk serves only kernel addresses, and never walks into a user entry.
KTEST(x86_pti, user_walk_refusals)
{
	KTEST_EXPECT_TRUE(t, pti_user_pagetable_walk_pte(0x400000, false) == nullptr);
}

namespace {

unsigned int present_entries(const u64 *table, unsigned int from, unsigned int to)
{
	unsigned int n = 0;
	for (unsigned int i = from; i < to; i++)
		n += table[i] & _PAGE_PRESENT;
	return n;
}

inline const u64 *next_table(u64 e) { return (const u64 *)__va(e & PTE_PFN_MASK); }

} // namespace

// With isolation on, the kernel half of the user copy holds the entry area, the task-state
// segment pages and the entry text, nothing else; without it, the user copy is empty.
KTEST(x86_pti, user_copy_holds_only_clones)
{
	const u64 *kern = (const u64 *)swapper_pg_dir;
	const u64 *user = kern + PTRS_PER_PGD;

	if (!boot_cpu_has(X86_FEATURE_PTI)) {
		KTEST_EXPECT_EQ(t, present_entries(user, 0, PTRS_PER_PGD), 0U);
		return;
	}
	pr_info("x86_pti: isolation on, checking the user copy\n");

	unsigned long tss0 = (unsigned long)cpu_ptr(&cpu_tss_rw, 0);
	unsigned long entry = (unsigned long)__entry_text_start;
	unsigned int allowed[] = { (unsigned int)pgd_index(CPU_ENTRY_AREA_BASE),
				   (unsigned int)pgd_index(tss0), (unsigned int)pgd_index(entry) };
	for (unsigned int i = PTRS_PER_PGD / 2; i < PTRS_PER_PGD; i++) {
		bool ok = i == allowed[0] || i == allowed[1] || i == allowed[2];
		if (!ok && (user[i] & _PAGE_PRESENT))
			ktest_fail(t, __FILE__, __LINE__, "user copy maps top-level entry %u", i);
	}
	// The entry area is the kernel's own entry.
	KTEST_EXPECT_EQ(t, user[allowed[0]], kern[allowed[0]]);

	// Under the direct map's entry: exactly the task-state segment pages.
	unsigned int tss_pages = 0, cpus = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		cpus++;
	const u64 *pud = next_table(user[allowed[1]]);
	for (unsigned int i = 0; i < PTRS_PER_PUD; i++) {
		if (!(pud[i] & _PAGE_PRESENT))
			continue;
		const u64 *pmd = next_table(pud[i]);
		for (unsigned int j = 0; j < PTRS_PER_PMD; j++) {
			if (!(pmd[j] & _PAGE_PRESENT))
				continue;
			KTEST_EXPECT_FALSE(t, pmd[j] & _PAGE_PSE);
			tss_pages += present_entries(next_table(pmd[j]), 0, PTRS_PER_PTE);
		}
	}
	KTEST_EXPECT_EQ(t, tss_pages, cpus);

	// Under the kernel image's entry: the middle entries of the entry text, shared with the
	// kernel table (the kernel text joins them only without PCIDs and only at the end).
	pud = next_table(user[allowed[2]]);
	KTEST_EXPECT_EQ(t, present_entries(pud, 0, PTRS_PER_PUD), 1U);
	const u64 *upmd = next_table(pud[pud_index(entry)]);
	unsigned long first = pmd_index(entry), last = pmd_index((unsigned long)__entry_text_end - 1);
	KTEST_EXPECT_EQ(t, present_entries(upmd, 0, PTRS_PER_PMD), (unsigned int)(last - first + 1));
	const u64 *kpmd = (const u64 *)pmd_offset(pud_offset(p4d_offset(pgd_offset_k(entry), entry), entry), 0);
	for (unsigned long i = first; i <= last; i++)
		KTEST_EXPECT_EQ(t, upmd[i], kpmd[i]);
}
