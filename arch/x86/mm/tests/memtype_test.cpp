// PAT: the programmed value and the encoding it gives; memory-type reservations of device
// ranges and RAM pages, conflicts, frees, the untracked ISA window and the listing.
#include <asm/e820.h>
#include <asm/head64.h>
#include <asm/memtype.h>
#include <asm/msr.h>
#include <asm/special_insns.h>
#include <orvex/early_ioremap.h>
#include <asm/mtrr.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/ioport.h>
#include <orvex/mm.h>
#include <orvex/seq_file.h>
#include <orvex/string.h>
#include "lib/tests/log_watch.h"
#include "testing/ktest/ktest.h"

KTEST_SUITE(memtype, KTEST_EARLY);

namespace {

// Device space in the PCI hole, which the MTRRs make uncachable, clear of every device QEMU
// puts there.
constexpr u64 P = 0xfd000000;
constexpr u64 KB4 = 0x1000;

using pcm = enum page_cache_mode;
constexpr pcm WB = _PAGE_CACHE_MODE_WB, WC = _PAGE_CACHE_MODE_WC, UCM = _PAGE_CACHE_MODE_UC_MINUS,
	      UC = _PAGE_CACHE_MODE_UC, WT = _PAGE_CACHE_MODE_WT, WP = _PAGE_CACHE_MODE_WP;

int count_reservations(void)
{
	struct memtype m;
	int n = 0;
	while (!memtype_copy_nth_element(&m, n + 1))
		n++;
	return n;
}

} // namespace

// The full layout is programmed and gives each mode its own slot.
KTEST(memtype, pat_configuration)
{
	if (!pat_enabled())
		return;
	KTEST_EXPECT_EQ(t, pat_msr_val, PAT_VALUE_FULL);
	KTEST_EXPECT_EQ(t, rdmsrq(MSR_IA32_CR_PAT), PAT_VALUE_FULL);
	static const struct {
		pcm mode;
		pteval_t bits;
	} rows[] = {
		{ WC, _PAGE_PWT },
		{ UCM, _PAGE_PCD },
		{ UC, _PAGE_PCD | _PAGE_PWT },
		{ WP, _PAGE_PAT | _PAGE_PWT },
		{ WT, _PAGE_PAT | _PAGE_PCD | _PAGE_PWT },
	};
	for (const auto &row : rows) {
		KTEST_EXPECT_EQ(t, cachemode2protval(row.mode), row.bits);
		KTEST_EXPECT_EQ(t, pgprot2cachemode(__pgprot(row.bits)), row.mode);
	}
	KTEST_EXPECT_TRUE(t, x86_has_pat_wp());
	KTEST_EXPECT_EQ(t, pgprot_val(pgprot_writecombine(__pgprot(_PAGE_PRESENT))), _PAGE_PRESENT | _PAGE_PWT);
}

// The no-PAT layout: WT moves to slot 1 (PWT alone); WC and WP keep their previous
// encodings. The full layout is put back afterwards.
KTEST(memtype, no_pat_layout)
{
	u16 saved_cm[_PAGE_CACHE_MODE_NUM];
	u8 saved_pte[8];
	memcpy(saved_cm, __cachemode2pte_tbl, sizeof(saved_cm));
	memcpy(saved_pte, __pte2cachemode_tbl, sizeof(saved_pte));
	u16 wc = __cachemode2pte_tbl[WC], wp = __cachemode2pte_tbl[WP];

	log_watch w;
	init_cache_modes(PAT_VALUE_NOPAT);
	KTEST_EXPECT_EQ(t, w.count("x86/PAT: Configuration [0-7]: WB  WT  UC- UC  WB  WT  UC- UC  "), 1);
	KTEST_EXPECT_EQ(t, cachemode2protval(WT), _PAGE_PWT);
	KTEST_EXPECT_EQ(t, __cachemode2pte_tbl[WC], wc);
	KTEST_EXPECT_EQ(t, __cachemode2pte_tbl[WP], wp);
	KTEST_EXPECT_EQ(t, pgprot2cachemode(__pgprot(_PAGE_PAT | _PAGE_PWT)), WT);

	memcpy(__cachemode2pte_tbl, saved_cm, sizeof(saved_cm));
	memcpy(__pte2cachemode_tbl, saved_pte, sizeof(saved_pte));
}

// Classification of ranges: the first megabyte is never RAM, holes before or after RAM
// make a range mixed.
KTEST(memtype, pagerange_is_ram)
{
	// The end of the first RAM range above 1 MiB.
	u64 ram_end = 0;
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *e = &e820_table->entries[i];
		if (e->type == E820_TYPE_RAM && e->addr <= 0x100000 && e->addr + e->size > 0x200000)
			ram_end = e->addr + e->size;
	}
	KTEST_ASSERT_TRUE(t, ram_end != 0);
	static const struct {
		u64 start, end;
		int want;
	} rows[] = {
		{ 0x100000, 0x200000, 1 },
		{ 0x0, 0x1000, 0 },	   // below 1 MiB: never RAM
		{ 0x9f000, 0x101000, -1 }, // the low hole before RAM
		{ P, P + KB4, 0 },
	};
	for (const auto &row : rows)
		KTEST_EXPECT_EQ(t, pat_pagerange_is_ram(row.start, row.end), row.want);
	// RAM followed by a hole: mixed, not RAM.
	KTEST_EXPECT_EQ(t, pat_pagerange_is_ram(ram_end - KB4, ram_end + KB4), -1);
	KTEST_EXPECT_EQ(t, pat_pagerange_is_ram(ram_end - 2 * KB4, ram_end), 1);
	if (pat_enabled())
		KTEST_EXPECT_EQ(t, memtype_reserve(ram_end - KB4, ram_end + KB4, WC, nullptr), -EINVAL);
}

// Device ranges: conflicts with and without a result pointer, identical and nested
// reservations, tail frees, invalid frees, and the count back where it started.
KTEST(memtype, device_reservations)
{
	if (!pat_enabled())
		return;
	int baseline = count_reservations();
	pcm got = WB;
	log_watch w;

	KTEST_ASSERT_EQ(t, memtype_reserve(P, P + 4 * KB4, WC, &got), 0);
	KTEST_EXPECT_EQ(t, got, WC);
	// UC- over it with a result pointer inherits WC.
	KTEST_EXPECT_EQ(t, memtype_reserve(P, P + 4 * KB4, UCM, &got), 0);
	KTEST_EXPECT_EQ(t, got, WC);
	// Without one it is refused.
	KTEST_EXPECT_EQ(t, memtype_reserve(P, P + 4 * KB4, UCM, nullptr), -EBUSY);
	KTEST_EXPECT_EQ(t, w.count("conflicting memory types"), 1);
	// The same mode without a result pointer is fine, nested inside.
	KTEST_EXPECT_EQ(t, memtype_reserve(P + KB4, P + 2 * KB4, WC, nullptr), 0);
	KTEST_EXPECT_EQ(t, lookup_memtype(P + KB4), WC);
	KTEST_EXPECT_EQ(t, count_reservations(), baseline + 3);

	// Freeing an identical range removes one of the two.
	KTEST_EXPECT_EQ(t, memtype_free(P, P + 4 * KB4), 0);
	KTEST_EXPECT_EQ(t, count_reservations(), baseline + 2);
	KTEST_EXPECT_EQ(t, memtype_free(P + KB4, P + 2 * KB4), 0);

	// A free of the tail shortens [P, P + 4 pages) to [P, P + 3 pages).
	KTEST_EXPECT_EQ(t, memtype_free(P + 3 * KB4, P + 4 * KB4), 0);
	KTEST_EXPECT_EQ(t, lookup_memtype(P + 3 * KB4), UCM); // nothing left there
	KTEST_EXPECT_EQ(t, lookup_memtype(P + 2 * KB4), WC);
	w.reset();
	KTEST_EXPECT_EQ(t, memtype_free(P, P + 4 * KB4), -EINVAL);
	KTEST_EXPECT_EQ(t, w.count("freeing invalid memtype"), 1);
	KTEST_EXPECT_EQ(t, memtype_free(P, P + 3 * KB4), 0);
	KTEST_EXPECT_EQ(t, count_reservations(), baseline);

	// Write-back is only write-back where the MTRRs agree: the hole is uncachable.
	KTEST_EXPECT_EQ(t, memtype_reserve(P, P + KB4, WB, &got), 0);
	KTEST_EXPECT_EQ(t, got, UCM);
	KTEST_EXPECT_EQ(t, memtype_free(P, P + KB4), 0);

	// An empty or inverted range is refused.
	KTEST_EXPECT_EQ(t, memtype_reserve(P + KB4, P + KB4, WC, &got), -EINVAL);
	KTEST_EXPECT_EQ(t, count_reservations(), baseline);
}

// The reservation behind an I/O mapping refuses a downgrade to write-back.
KTEST(memtype, io_reservation)
{
	if (!pat_enabled())
		return;
	pcm type = WC;
	KTEST_ASSERT_EQ(t, memtype_reserve_io(P, P + KB4, &type), 0);
	KTEST_EXPECT_EQ(t, type, WC);
	KTEST_EXPECT_TRUE(t, pat_pfn_immune_to_uc_mtrr((unsigned long)(P >> PAGE_SHIFT)));
	memtype_free_io(P, P + KB4);
	KTEST_EXPECT_EQ(t, arch_io_reserve_memtype_wc(P, 2 * KB4), 0);
	KTEST_EXPECT_EQ(t, lookup_memtype(P + KB4), WC);
	arch_io_free_memtype_wc(P, 2 * KB4);
}

// The legacy ISA window is untracked: always write-back, nothing recorded.
KTEST(memtype, isa_window_untracked)
{
	int baseline = count_reservations();
	pcm got = UC;
	KTEST_EXPECT_EQ(t, memtype_reserve(0xa0000, 0xc0000, UC, &got), 0);
	KTEST_EXPECT_EQ(t, got, pat_enabled() ? WB : UC);
	KTEST_EXPECT_EQ(t, count_reservations(), baseline);
	KTEST_EXPECT_EQ(t, lookup_memtype(0xb8000), WB);
	KTEST_EXPECT_EQ(t, memtype_free(0xa0000, 0xc0000), 0);
}

// RAM pages keep their mode in the page: WP refused, a second WC refused, WB again after
// the free.
KTEST(memtype, ram_pages)
{
	if (!pat_enabled())
		return;
	// Two pages of the kernel image, above the first megabyte (which never counts as RAM
	// here). Only their page flags change: the direct map keeps its mode.
	static char ram_area[2 * 4096] __aligned(4096);
	u64 pa = __pa_symbol(ram_area);
	pcm got = WB;
	KTEST_EXPECT_EQ(t, pat_pagerange_is_ram(pa, pa + 2 * KB4), 1);
	KTEST_EXPECT_EQ(t, memtype_reserve(pa, pa + 2 * KB4, WP, &got), -EINVAL);
	KTEST_EXPECT_EQ(t, got, UCM);
	KTEST_EXPECT_EQ(t, lookup_memtype(pa), WB);

	KTEST_EXPECT_EQ(t, memtype_reserve(pa, pa + 2 * KB4, WC, &got), 0);
	KTEST_EXPECT_EQ(t, got, WC);
	KTEST_EXPECT_EQ(t, lookup_memtype(pa + KB4), WC);
	log_watch w;
	KTEST_EXPECT_EQ(t, memtype_reserve(pa + KB4, pa + 2 * KB4, WC, &got), -EBUSY);
	KTEST_EXPECT_EQ(t, got, WC);
	KTEST_EXPECT_EQ(t, w.count("reserve_ram_pages_type failed"), 1);
	KTEST_EXPECT_EQ(t, memtype_free(pa, pa + 2 * KB4), 0);
	KTEST_EXPECT_EQ(t, lookup_memtype(pa), WB);

	// Each RAM mode round-trips through the page flags.
	static const pcm ram_modes[] = { WC, UCM, WT };
	for (pcm mode : ram_modes) {
		KTEST_EXPECT_EQ(t, memtype_reserve(pa, pa + KB4, mode, &got), 0);
		KTEST_EXPECT_EQ(t, lookup_memtype(pa), mode);
		KTEST_EXPECT_EQ(t, memtype_free(pa, pa + KB4), 0);
	}
}

// The reservation list as the debug file prints it.
KTEST(memtype, list_text)
{
	if (!pat_enabled())
		return;
	KTEST_ASSERT_EQ(t, count_reservations(), 0);
	KTEST_ASSERT_EQ(t, memtype_reserve(P, P + KB4, WC, nullptr), 0);
	KTEST_ASSERT_EQ(t, memtype_reserve(P + 2 * KB4, P + 4 * KB4, UCM, nullptr), 0);
	static char buf[512];
	struct seq_file m = { .buf = buf, .size = sizeof(buf) };
	loff_t pos = 0;
	void *v = memtype_seq_ops.start(&m, &pos);
	while (v) {
		memtype_seq_ops.show(&m, v);
		v = memtype_seq_ops.next(&m, v, &pos);
	}
	memtype_seq_ops.stop(&m, v);
	buf[min(m.count, sizeof(buf) - 1)] = '\0';
	KTEST_EXPECT_STREQ(t, buf,
			   "PAT memtype list:\n"
			   "PAT: [mem 0x00000000fd000000-0x00000000fd001000] write-combining\n"
			   "PAT: [mem 0x00000000fd002000-0x00000000fd004000] uncached-minus\n");
	memtype_free(P, P + KB4);
	memtype_free(P + 2 * KB4, P + 4 * KB4);
}

KBENCH_SUITE(memtype_bench, KTEST_LATE);

// A bare reservation and its free, of a device page.
KTEST(memtype_bench, reserve_free)
{
	constexpr int N = 2000;
	u64 start = ktest_cycles();
	for (int i = 0; i < N; i++) {
		memtype_reserve(P, P + KB4, WC, nullptr);
		memtype_free(P, P + KB4);
	}
	ktest_bench_report(t, "reserve_free", (ktest_cycles() - start) / N, "cycles/pair");
}

namespace {
// The last-level entry that maps addr, walked from CR3.
u64 early_pte_of(unsigned long addr)
{
	u64 e = __native_read_cr3();
	const int shifts[] = { PGDIR_SHIFT, PUD_SHIFT, PMD_SHIFT, PAGE_SHIFT };
	for (int shift : shifts) {
		const u64 *table = (const u64 *)__va(e & PTE_PFN_MASK);
		e = table[(addr >> shift) % PTRS_PER_TABLE];
		if (shift == PAGE_SHIFT || !(e & _PAGE_PRESENT))
			return e;
	}
	return e;
}
} // namespace

// Boot-time mappings with an explicit encryption attribute take the kernel protection;
// the write-protected forms take the WP slot, and are refused without one.
KTEST(memtype, early_memremap_variants)
{
	if (!pat_enabled())
		return;
	constexpr phys_addr_t RAM = 0x200000;
	static const struct {
		void *(*map)(resource_size_t, unsigned long);
		pteval_t cache;
	} rows[] = {
		{ early_memremap_encrypted, 0 },
		{ early_memremap_decrypted, 0 },
		{ early_memremap_encrypted_wp, _PAGE_PAT | _PAGE_PWT },
		{ early_memremap_decrypted_wp, _PAGE_PAT | _PAGE_PWT },
	};
	for (const auto &row : rows) {
		void *p = row.map(RAM, 64);
		KTEST_ASSERT_TRUE(t, p != nullptr);
		u64 pte = early_pte_of((unsigned long)p);
		KTEST_EXPECT_EQ(t, pte & PTE_PFN_MASK, (u64)RAM);
		KTEST_EXPECT_EQ(t, pte & _PAGE_CACHE_MASK, row.cache);
		KTEST_EXPECT_TRUE(t, pte & _PAGE_RW);
		early_memunmap(p, 64);
	}

	// The no-PAT encoding has no WP slot.
	u16 saved_cm[_PAGE_CACHE_MODE_NUM];
	u8 saved_pte[8];
	memcpy(saved_cm, __cachemode2pte_tbl, sizeof(saved_cm));
	memcpy(saved_pte, __pte2cachemode_tbl, sizeof(saved_pte));
	init_cache_modes(PAT_VALUE_NOPAT);
	KTEST_EXPECT_TRUE(t, early_memremap_decrypted_wp(RAM, 64) == nullptr);
	KTEST_EXPECT_TRUE(t, early_memremap_encrypted_wp(RAM, 64) == nullptr);
	memcpy(__cachemode2pte_tbl, saved_cm, sizeof(saved_cm));
	memcpy(__pte2cachemode_tbl, saved_pte, sizeof(saved_pte));
}
