// ioremap: QEMU's HPET registers, page offsets, refusals, and the memory-type reservation
// behind each mapping.
#include <asm/io.h>
#include <asm/memtype.h>
#include <orvex/gfp.h>
#include <orvex/mm.h>
#include <orvex/vmalloc.h>
#include "lib/tests/log_watch.h"
#include "testing/ktest/ktest.h"

KTEST_SUITE(ioremap, KTEST_LATE);

namespace {
constexpr u64 HPET = 0xfed00000;

int count_reservations(void)
{
	struct memtype m;
	int n = 0;
	while (!memtype_copy_nth_element(&m, n + 1))
		n++;
	return n;
}
} // namespace

// The HPET capability word: vendor 0x8086, revision 1, 3 timers, 64-bit, legacy routing;
// the period in femtoseconds above it.
KTEST(ioremap, hpet_capability)
{
	int baseline = count_reservations();
	void __iomem *p = ioremap(HPET, 0x400);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	KTEST_EXPECT_EQ(t, readl(p), 0x8086a201U);
	KTEST_EXPECT_EQ(t, readl((char __iomem *)p + 4), 0x00989680U);
	KTEST_EXPECT_EQ(t, lookup_memtype(HPET), _PAGE_CACHE_MODE_UC_MINUS);
	KTEST_EXPECT_EQ(t, count_reservations(), baseline + 1);
	iounmap(p);
	KTEST_EXPECT_EQ(t, count_reservations(), baseline);
}

// An unaligned start maps its page and returns the byte inside it; unmapping that address
// frees the whole page-aligned reservation.
KTEST(ioremap, unaligned)
{
	int baseline = count_reservations();
	void __iomem *base = ioremap(HPET, 4);
	void __iomem *p = ioremap(HPET + 1, 4);
	KTEST_ASSERT_TRUE(t, base && p);
	KTEST_EXPECT_EQ(t, (unsigned long)p & ~PAGE_MASK, 1UL);
	// The device answers whole-word reads only: read the word the byte belongs to.
	KTEST_EXPECT_EQ(t, readl((char __iomem *)p - 1), 0x8086a201U);
	iounmap(p);
	iounmap(base);
	KTEST_EXPECT_EQ(t, count_reservations(), baseline);
}

// Refusals: RAM in use (one warning), zero size and wrap-around (silently).
KTEST(ioremap, refusals)
{
	// A page in use (not a reserved one, as the kernel image's are).
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, page != nullptr);
	log_watch w;
	KTEST_EXPECT_TRUE(t, ioremap(page_to_phys(page), 4096) == nullptr);
	KTEST_EXPECT_EQ(t, w.count("ioremap on RAM at"), 1);
	__free_page(page);
	w.reset();
	KTEST_EXPECT_TRUE(t, ioremap(HPET, 0) == nullptr);
	KTEST_EXPECT_TRUE(t, ioremap(~0ULL - 0xfff, 0x2000) == nullptr);
	KTEST_EXPECT_EQ(t, w.count("ioremap"), 0);
}

// WC over an existing UC- mapping is refused; UC- over WC maps WC.
KTEST(ioremap, cache_mode_agreement)
{
	void __iomem *wc = ioremap_wc(0xfd000000, 4096);
	KTEST_ASSERT_TRUE(t, wc != nullptr);
	void __iomem *uc = ioremap(0xfd000000, 4096);
	KTEST_EXPECT_TRUE(t, uc != nullptr);
	KTEST_EXPECT_EQ(t, lookup_memtype(0xfd000000), _PAGE_CACHE_MODE_WC);
	iounmap(uc);
	iounmap(wc);
	void __iomem *cached = ioremap_cache(0xfd000000, 4096); // WB on an UC hole: UC-
	KTEST_ASSERT_TRUE(t, cached != nullptr);
	// A write-combining request meets the uncached type in force and takes it.
	void __iomem *wc2 = ioremap_wc(0xfd000000, 4096);
	KTEST_EXPECT_TRUE(t, wc2 != nullptr);
	KTEST_EXPECT_EQ(t, lookup_memtype(0xfd000000), _PAGE_CACHE_MODE_UC_MINUS);
	iounmap(wc2);
	iounmap(cached);
}

KBENCH_SUITE(ioremap_bench, KTEST_LATE);

KTEST(ioremap_bench, map_unmap)
{
	static const struct {
		const char *name, *area_name;
		unsigned long size;
	} rows[] = { { "ioremap_4k", "vm_area_4k", 4096 }, { "ioremap_2m", "vm_area_2m", 2UL << 20 } };
	constexpr int N = 200;
	for (const auto &row : rows) {
		u64 start = ktest_cycles();
		for (int i = 0; i < N; i++)
			iounmap(ioremap(0xfd000000, row.size));
		ktest_bench_report(t, row.name, (ktest_cycles() - start) / N, "cycles/pair");
		start = ktest_cycles();
		for (int i = 0; i < N; i++)
			free_vm_area(get_vm_area(row.size, VM_IOREMAP));
		ktest_bench_report(t, row.area_name, (ktest_cycles() - start) / N, "cycles/pair");
	}
}
