// Page-table entry encodings: frames of present and non-present entries, swap entries with
// the exclusive bit, the cache-mode translation tables, the user protection map, and the
// accessed/dirty helpers.
#include "testing/ktest/ktest.h"
#include <asm/pgtable.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/string.h>

KTEST_SUITE(x86_pgtable, KTEST_BOOT);

namespace {

constexpr pgprotval_t P = _PAGE_PRESENT, RW = _PAGE_RW, U = _PAGE_USER, A = _PAGE_ACCESSED,
		      D = _PAGE_DIRTY, NX = _PAGE_NX, PN = _PAGE_PROTNONE;

// Saves and restores both cache-mode tables around a case that rewrites them.
struct cache_tables {
	u16 c2p[_PAGE_CACHE_MODE_NUM];
	u8 p2c[8];
	cache_tables()
	{
		memcpy(c2p, __cachemode2pte_tbl, sizeof(c2p));
		memcpy(p2c, __pte2cachemode_tbl, sizeof(p2c));
	}
	~cache_tables()
	{
		memcpy(__cachemode2pte_tbl, c2p, sizeof(c2p));
		memcpy(__pte2cachemode_tbl, p2c, sizeof(p2c));
	}
};

} // namespace

// A present entry keeps its frame as is; a non-present, non-empty one stores it inverted,
// and both read back the frame they were built from.
KTEST(x86_pgtable, frame_round_trip)
{
	static const struct {
		unsigned long pfn;
		pgprotval_t prot;
		bool inverted;
	} cases[] = {
		{ 0x12345, P | RW | A | D, false },
		{ 0x12345, PN | A, true },            // protnone
		{ 0x1, A, true },                     // non-present but not empty
		{ 0xfffffffffUL, P | NX, false },     // a frame near the top of 48 bits
		{ 0xfffffffffUL, PN, true },
		{ 0, PN | A, true },
	};
	for (const auto &c : cases) {
		pte_t pte = pfn_pte(c.pfn, __pgprot(c.prot));
		KTEST_EXPECT_EQ(t, pte_pfn(pte), c.pfn);
		pteval_t raw = pte_val(pte) & pte_pfn_mask();
		pteval_t plain = (c.pfn << PAGE_SHIFT) & pte_pfn_mask();
		KTEST_EXPECT_EQ(t, raw, c.inverted ? (~plain & pte_pfn_mask()) : plain);
		// Only a present protection is filtered by the supported bits.
		pgprotval_t want = (c.prot & P) ? (c.prot & __supported_pte_mask) : c.prot;
		KTEST_EXPECT_EQ(t, pte_flags(pte), want);
	}
	// The empty protection builds an empty entry, never an inverted one.
	KTEST_EXPECT_TRUE(t, pte_none(pfn_pte(0, __pgprot(0))));

	// Middle and upper leaves keep only the aligned part of the frame.
	pmd_t pmd = pfn_pmd(0x200 * 7 + 3, __pgprot(P | RW | _PAGE_PSE));
	KTEST_EXPECT_EQ(t, pmd_pfn(pmd), 0x200UL * 7);
	KTEST_EXPECT_TRUE(t, pmd_leaf(pmd) && pmd_present(pmd));
	pmd_t pmd_none_present = pfn_pmd(0x400, __pgprot(PN | _PAGE_PSE));
	KTEST_EXPECT_EQ(t, pmd_pfn(pmd_none_present), 0x400UL);
	KTEST_EXPECT_TRUE(t, pmd_present(pmd_none_present));
	pud_t pud = pfn_pud(0x40000 * 3 + 0x1234, __pgprot(P | RW | _PAGE_PSE));
	KTEST_EXPECT_EQ(t, pud_pfn(pud), 0x40000UL * 3);
}

// Accessed and Dirty alone (a processor erratum) do not make an entry non-empty; a middle
// entry is present when Present, protnone or page size is set; a table link is not bad.
KTEST(x86_pgtable, entry_tests)
{
	KTEST_EXPECT_TRUE(t, pte_none(__pte(A | D)));
	KTEST_EXPECT_FALSE(t, pte_none(__pte(PN)));
	KTEST_EXPECT_TRUE(t, pmd_none(__pmd(A | D)));
	KTEST_EXPECT_TRUE(t, pmd_present(__pmd(PN)));
	KTEST_EXPECT_TRUE(t, pmd_present(__pmd(_PAGE_PSE)));
	KTEST_EXPECT_FALSE(t, pmd_present(__pmd(A | D | 0x5000)));
	KTEST_EXPECT_FALSE(t, pmd_bad(__pmd(0x5000 | _KERNPG_TABLE_NOENC)));
	KTEST_EXPECT_FALSE(t, pmd_bad(__pmd(0x5000 | _PAGE_TABLE_NOENC)));
	KTEST_EXPECT_TRUE(t, pmd_bad(__pmd(0x5000 | P | A)));
	KTEST_EXPECT_TRUE(t, pte_protnone(pfn_pte(5, __pgprot(PN | A))));
	KTEST_EXPECT_FALSE(t, pte_protnone(pfn_pte(5, __pgprot(P | A))));
	// An end of 0 is the top of the address space.
	KTEST_EXPECT_EQ(t, pmd_addr_end(0xffffffffffe00000UL, 0), 0UL);
	KTEST_EXPECT_EQ(t, pmd_addr_end(0x1000, 0x5000), 0x5000UL);
	KTEST_EXPECT_EQ(t, pud_addr_end(0x1000, 0x80000000UL), 0x40000000UL);
	// The PAT bit moves between its 4 KiB and leaf positions.
	KTEST_EXPECT_EQ(t, protval_4k_2_large(P | _PAGE_PAT | _PAGE_PCD), P | _PAGE_PAT_LARGE | _PAGE_PCD);
	KTEST_EXPECT_EQ(t, protval_large_2_4k(P | _PAGE_PAT_LARGE), P | _PAGE_PAT);
}

// Swap entries: type and offset round-trip through the entry, which is non-present and not
// protnone; the exclusive bit survives in the entry and is dropped when decoding.
KTEST(x86_pgtable, swap_entries)
{
	static const struct {
		unsigned long type, offset;
	} cases[] = {
		{ 0, 0 }, { 1, 1 }, { 27, 0x123456789UL }, { 31, (1UL << 50) - 1 }, { 5, 1UL << 49 },
	};
	for (const auto &c : cases) {
		swp_entry_t arch = __swp_entry(c.type, c.offset);
		pte_t pte = __swp_entry_to_pte(arch);
		KTEST_EXPECT_FALSE(t, pte_val(pte) & (P | PN));
		KTEST_EXPECT_EQ(t, __swp_type(__pte_to_swp_entry(pte)), c.type);
		KTEST_EXPECT_EQ(t, __swp_offset(__pte_to_swp_entry(pte)), c.offset);
		// The offset is stored inverted in bits 9..58, the type in 59..63.
		KTEST_EXPECT_EQ(t, (pte_val(pte) >> 9) & ((1UL << 50) - 1), ~c.offset & ((1UL << 50) - 1));
		KTEST_EXPECT_EQ(t, pte_val(pte) >> 59, c.type);

		swp_entry_t e = swp_entry(c.type, c.offset);
		pte_t spte = swp_entry_to_pte(e);
		KTEST_EXPECT_TRUE(t, is_swap_pte(spte) || (c.type == 0 && c.offset == 0));
		pte_t excl = pte_swp_mkexclusive(spte);
		KTEST_EXPECT_TRUE(t, pte_swp_exclusive(excl));
		KTEST_EXPECT_FALSE(t, pte_swp_exclusive(spte));
		swp_entry_t back = pte_to_swp_entry(excl);
		KTEST_EXPECT_EQ(t, swp_type(back), (unsigned int)c.type);
		KTEST_EXPECT_EQ(t, swp_offset(back), c.offset);
		KTEST_EXPECT_EQ(t, pte_val(pte_swp_clear_exclusive(excl)), pte_val(spte));
	}
}

// The initial tables (no PAT programmed): WC, UC-, WT and WP all select PCD, and PCD
// selects UC-; write-back needs no table lookup either way.
KTEST(x86_pgtable, cache_mode_initial)
{
	cache_tables saved;

	KTEST_EXPECT_EQ(t, cachemode2protval(_PAGE_CACHE_MODE_WB), 0UL);
	KTEST_EXPECT_EQ(t, cachemode2protval(_PAGE_CACHE_MODE_WC), _PAGE_PCD);
	KTEST_EXPECT_EQ(t, cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS), _PAGE_PCD);
	KTEST_EXPECT_EQ(t, cachemode2protval(_PAGE_CACHE_MODE_WT), _PAGE_PCD);
	KTEST_EXPECT_EQ(t, cachemode2protval(_PAGE_CACHE_MODE_WP), _PAGE_PCD);
	KTEST_EXPECT_EQ(t, cachemode2protval(_PAGE_CACHE_MODE_UC), _PAGE_PCD | _PAGE_PWT);
	KTEST_EXPECT_EQ(t, pgprot2cachemode(__pgprot(_PAGE_PCD)), _PAGE_CACHE_MODE_UC_MINUS);
	KTEST_EXPECT_EQ(t, pgprot2cachemode(__pgprot(_PAGE_PCD | _PAGE_PWT)), _PAGE_CACHE_MODE_UC);
	KTEST_EXPECT_FALSE(t, x86_has_pat_wp());

	// Neither direction consults the tables for write-back.
	__cachemode2pte_tbl[_PAGE_CACHE_MODE_WB] = (u16)_PAGE_PCD;
	__pte2cachemode_tbl[0] = _PAGE_CACHE_MODE_UC;
	KTEST_EXPECT_EQ(t, cachemode2protval(_PAGE_CACHE_MODE_WB), 0UL);
	KTEST_EXPECT_EQ(t, pgprot2cachemode(__pgprot(P | RW | NX)), _PAGE_CACHE_MODE_WB);
}

// A programmed PAT rewrites both tables slot by slot; every mode then round-trips.
KTEST(x86_pgtable, cache_mode_programmed)
{
	cache_tables saved;
	static const enum page_cache_mode layout[8] = {
		_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_WC, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
		_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_WP, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_WT,
	};
	for (unsigned int slot = 0; slot < 8; slot++)
		update_cache_mode_entry(slot, layout[slot]);

	KTEST_EXPECT_EQ(t, cachemode2protval(_PAGE_CACHE_MODE_WC), _PAGE_PWT);
	KTEST_EXPECT_EQ(t, cachemode2protval(_PAGE_CACHE_MODE_WP), _PAGE_PAT | _PAGE_PWT);
	KTEST_EXPECT_EQ(t, cachemode2protval(_PAGE_CACHE_MODE_WT), _PAGE_PAT | _PAGE_PCD | _PAGE_PWT);
	static const enum page_cache_mode modes[] = {
		_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_WC, _PAGE_CACHE_MODE_UC_MINUS,
		_PAGE_CACHE_MODE_UC, _PAGE_CACHE_MODE_WT, _PAGE_CACHE_MODE_WP,
	};
	for (enum page_cache_mode m : modes)
		KTEST_EXPECT_EQ(t, pgprot2cachemode(cachemode2pgprot(m)), m);
	KTEST_EXPECT_TRUE(t, x86_has_pat_wp());
}

// The 16 flag combinations (read 1, write 2, exec 4, shared 8): private writable mappings
// are read-only (copy-on-write), shared writable ones writable, no-exec ones NX.
KTEST(x86_pgtable, vm_get_page_prot_table)
{
	static const pgprotval_t expect[16] = {
		PN | A,          P | U | A | NX, P | U | A | NX,      P | U | A | NX,
		P | U | A,       P | U | A,      P | U | A,           P | U | A,
		PN | A,          P | U | A | NX, P | RW | U | A | NX, P | RW | U | A | NX,
		P | U | A,       P | U | A,      P | RW | U | A,      P | RW | U | A,
	};
	for (unsigned long flags = 0; flags < 16; flags++) {
		pgprotval_t want = expect[flags] | sme_me_mask;
		if (want & P)
			want &= __supported_pte_mask;
		KTEST_EXPECT_EQ(t, pgprot_val(vm_get_page_prot(flags)), want);
		// Flags above the low four bits do not change the result.
		KTEST_EXPECT_EQ(t, pgprot_val(vm_get_page_prot(flags | 0x100)), want);
	}
	KTEST_EXPECT_TRUE(t, pgprot_val(vm_get_page_prot(8 | 2)) & RW);
	KTEST_EXPECT_FALSE(t, pgprot_val(vm_get_page_prot(2)) & RW);
}

// Accessed/dirty helpers and access checks.
KTEST(x86_pgtable, accessed_dirty)
{
	pte_t pte = pfn_pte(0x42, __pgprot(P | RW | U));
	KTEST_EXPECT_EQ(t, ptep_test_and_clear_young(nullptr, 0, &pte), 0);
	KTEST_EXPECT_EQ(t, pte_val(pte), pte_val(pfn_pte(0x42, __pgprot(P | RW | U))));
	pte = pte_mkyoung(pte);
	KTEST_EXPECT_EQ(t, ptep_test_and_clear_young(nullptr, 0, &pte), 1);
	KTEST_EXPECT_FALSE(t, pte_young(pte));

	// Only a changed entry with dirty set is stored.
	pte_t cur = pfn_pte(0x42, __pgprot(P | U));
	pte_t want = pte_mkdirty(pte_mkyoung(cur));
	KTEST_EXPECT_EQ(t, ptep_set_access_flags(nullptr, 0, &cur, want, 0), 1);
	KTEST_EXPECT_EQ(t, pte_val(cur), pte_val(pfn_pte(0x42, __pgprot(P | U))));
	KTEST_EXPECT_EQ(t, ptep_set_access_flags(nullptr, 0, &cur, want, 1), 1);
	KTEST_EXPECT_EQ(t, pte_val(cur), pte_val(want));
	KTEST_EXPECT_EQ(t, ptep_set_access_flags(nullptr, 0, &cur, want, 1), 0);

	// Making an entry writable turns a saved dirty state back into Dirty.
	pte_t saved = __pte(pte_val(pfn_pte(0x42, __pgprot(P | U))) | _PAGE_SAVED_DIRTY);
	pte_t w = pte_mkwrite(saved, nullptr);
	KTEST_EXPECT_TRUE(t, pte_val(w) & RW);
	KTEST_EXPECT_TRUE(t, pte_dirty(w));
	KTEST_EXPECT_FALSE(t, pte_val(w) & _PAGE_SAVED_DIRTY);
	KTEST_EXPECT_FALSE(t, pte_dirty(pte_mkwrite(pfn_pte(0x42, __pgprot(P | U)), nullptr)));

	KTEST_EXPECT_TRUE(t, pte_access_permitted(pfn_pte(1, __pgprot(P | U)), false));
	KTEST_EXPECT_FALSE(t, pte_access_permitted(pfn_pte(1, __pgprot(P | U)), true));
	KTEST_EXPECT_TRUE(t, pte_access_permitted(pfn_pte(1, __pgprot(P | U | RW)), true));
	KTEST_EXPECT_FALSE(t, pte_access_permitted(pfn_pte(1, __pgprot(P | RW)), false));

	// Invalidating a huge entry keeps its frame readable and makes it non-present.
	pmd_t pmd = pfn_pmd(0x800, __pgprot(P | RW | A | D | _PAGE_PSE));
	pmd_t old = pmdp_invalidate_ad(nullptr, 0, &pmd);
	KTEST_EXPECT_TRUE(t, pmd_val(old) & P);
	KTEST_EXPECT_FALSE(t, pmd_val(pmd) & (P | PN));
	KTEST_EXPECT_EQ(t, pmd_pfn(pmd), 0x800UL);
}

// Huge kernel mappings: a leaf replaces an empty entry, not a table link; clearing takes
// only leaves.
KTEST(x86_pgtable, huge_mappings)
{
	pmd_t pmd = __pmd(0);
	KTEST_EXPECT_EQ(t, pmd_set_huge(&pmd, 0x40000000UL, __pgprot(P | RW | _PAGE_PAT)), 1);
	KTEST_EXPECT_TRUE(t, pmd_leaf(pmd));
	KTEST_EXPECT_EQ(t, pmd_pfn(pmd), 0x40000UL);
	KTEST_EXPECT_TRUE(t, pmd_val(pmd) & _PAGE_PAT_LARGE);
	KTEST_EXPECT_EQ(t, pmd_clear_huge(&pmd), 1);
	KTEST_EXPECT_TRUE(t, pmd_none(pmd));

	pmd_t table = __pmd(0x5000 | _KERNPG_TABLE_NOENC);
	KTEST_EXPECT_EQ(t, pmd_set_huge(&table, 0x200000, __pgprot(P | RW)), 0);
	KTEST_EXPECT_EQ(t, pmd_clear_huge(&table), 0);
	pud_t pud = __pud(0);
	KTEST_EXPECT_EQ(t, pud_set_huge(&pud, 0x80000000UL, __pgprot(P | RW)), 1);
	KTEST_EXPECT_EQ(t, pud_pfn(pud), 0x80000UL);
}

// Kernel-address reads: user space, the legacy system-call page and non-canonical
// addresses are refused.
KTEST(x86_pgtable, nofault_allowed)
{
	KTEST_EXPECT_FALSE(t, copy_from_kernel_nofault_allowed((void *)0x1000, 8));
	KTEST_EXPECT_FALSE(t, copy_from_kernel_nofault_allowed((void *)0x7fffffffe000UL, 8));
	KTEST_EXPECT_FALSE(t, copy_from_kernel_nofault_allowed((void *)0xffffffffff600000UL, 8));
	KTEST_EXPECT_FALSE(t, copy_from_kernel_nofault_allowed((void *)0xffffffffff600800UL, 8));
	if (boot_cpu_data.x86_virt_bits == 48)
		KTEST_EXPECT_FALSE(t, copy_from_kernel_nofault_allowed((void *)0x8000000000000000UL, 8));
	KTEST_EXPECT_TRUE(t, copy_from_kernel_nofault_allowed((void *)page_offset_base, 8));
	KTEST_EXPECT_TRUE(t, copy_from_kernel_nofault_allowed(_text, 8));
}

// "userpte": only "nohigh" is accepted.
KTEST(x86_pgtable, userpte_param)
{
	char nohigh[] = "nohigh", other[] = "high";
	KTEST_EXPECT_EQ(t, setup_userpte(nohigh), 0);
	KTEST_EXPECT_EQ(t, setup_userpte(other), -EINVAL);
	KTEST_EXPECT_EQ(t, setup_userpte(nullptr), -EINVAL);
}
