// Boot-time mapping slots: slot limits, window sizes and offsets, the page-table entries
// they write, and copies through them. Every case gives back the slots it took.
#include <testing/ktest/ktest.h>
#include <asm/fixmap.h>
#include <asm/head64.h>
#include <asm/special_insns.h>
#include <orvex/early_ioremap.h>
#include <orvex/string.h>

KTEST_SUITE(early_ioremap, KTEST_BOOT);

namespace {

// Physical RAM below the kernel image that every test machine has.
constexpr phys_addr_t RAM_PHYS = 0x200000;

unsigned int free_slots(void)
{
	unsigned int n = 0;
	for (unsigned int i = 0; i < FIX_BTMAPS_SLOTS; i++)
		n += !prev_map[i];
	return n;
}

// The last-level entry that maps addr, walked from CR3 (0 when a level is missing).
u64 pte_of(unsigned long addr)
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

u8 copy_buf[(1 << 20) + 64];

} // namespace

KTEST(early_ioremap, slots_run_out)
{
	void *maps[FIX_BTMAPS_SLOTS + 1] = {};
	unsigned int avail = free_slots();
	KTEST_ASSERT_TRUE(t, avail >= 1);

	// Another user (an early console, say) may hold slots; all the others can be taken,
	// and then no more.
	for (unsigned int i = 0; i < avail; i++) {
		maps[i] = early_ioremap(RAM_PHYS + i * 0x1000, 16);
		KTEST_EXPECT_TRUE(t, maps[i] != nullptr);
	}
	KTEST_EXPECT_EQ(t, free_slots(), 0U);
	KTEST_EXPECT_TRUE(t, early_memremap(RAM_PHYS, 16) == nullptr);

	for (unsigned int i = 0; i < avail; i++)
		if (maps[i])
			early_iounmap(maps[i], 16);
	KTEST_EXPECT_EQ(t, free_slots(), avail);
}

KTEST(early_ioremap, window_sizes)
{
	unsigned int avail = free_slots();

	// 256 KiB at an aligned address fills a window exactly; one byte further in it needs
	// 65 pages and is refused without taking a slot.
	void *p = early_memremap(RAM_PHYS, 256 * 1024);
	KTEST_EXPECT_TRUE(t, p != nullptr);
	if (p)
		early_memunmap(p, 256 * 1024);
	KTEST_EXPECT_TRUE(t, early_memremap(RAM_PHYS + 1, 256 * 1024) == nullptr);
	KTEST_EXPECT_TRUE(t, early_memremap(RAM_PHYS, 256 * 1024 + 1) == nullptr);
	KTEST_EXPECT_TRUE(t, early_memremap(RAM_PHYS, 0) == nullptr);
	KTEST_EXPECT_TRUE(t, early_memremap(~0UL - 8, 16) == nullptr);
	KTEST_EXPECT_EQ(t, free_slots(), avail);
}

KTEST(early_ioremap, offsets_and_entries)
{
	// One byte at offset 4095: the window start plus 4095, one page mapped.
	u8 *p = (u8 *)early_memremap(RAM_PHYS + 4095, 1);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	unsigned long va = (unsigned long)p;
	KTEST_EXPECT_EQ(t, va & 0xfff, 0xfffUL);
	KTEST_EXPECT_GE(t, va, __fix_to_virt(FIX_BTMAP_BEGIN));
	KTEST_EXPECT_LT(t, va, __fix_to_virt(FIX_BTMAP_END) + PAGE_SIZE);
	u64 pte = pte_of(va);
	KTEST_EXPECT_EQ(t, pte & PTE_PFN_MASK, (u64)RAM_PHYS);
	KTEST_EXPECT_TRUE(t, pte & _PAGE_PRESENT);
	KTEST_EXPECT_EQ(t, pte_of(va + 1), 0ULL);

	// The window shows the same memory as the direct map.
	volatile u8 *direct = (volatile u8 *)__va(RAM_PHYS + 4095);
	u8 old = *direct;
	*direct = 0x5a;
	KTEST_EXPECT_EQ(t, *(volatile u8 *)p, 0x5a);
	*direct = old;
	early_memunmap(p, 1);
	KTEST_EXPECT_EQ(t, pte_of(va), 0ULL);

	// Two bytes there need two pages.
	p = (u8 *)early_memremap(RAM_PHYS + 4095, 2);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	va = (unsigned long)p;
	KTEST_EXPECT_EQ(t, pte_of(va + 1) & PTE_PFN_MASK, (u64)RAM_PHYS + 4096);
	KTEST_EXPECT_EQ(t, *(volatile u8 *)(p + 1), *(volatile u8 *)__va(RAM_PHYS + 4096));
	early_memunmap(p, 2);

	// Read-only and device mappings: the write bit and the protection as asked.
	p = (u8 *)early_memremap_ro(RAM_PHYS, 8);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	KTEST_EXPECT_EQ(t, pte_of((unsigned long)p) & 2, 0ULL);
	early_memunmap(p, 8);
	p = (u8 *)early_ioremap(RAM_PHYS, 8);
	KTEST_ASSERT_TRUE(t, p != nullptr);
	KTEST_EXPECT_EQ(t, pte_of((unsigned long)p) & 0x163, 0x163ULL);
	early_iounmap(p, 8);
}

KTEST(early_ioremap, unmap_must_match)
{
	unsigned int avail = free_slots();
	void *p = early_memremap(RAM_PHYS, 100);
	KTEST_ASSERT_TRUE(t, p != nullptr);

	// A different size leaves the mapping in place; an address no slot handed out is
	// ignored.
	early_memunmap(p, 99);
	KTEST_EXPECT_EQ(t, free_slots(), avail - 1);
	early_memunmap((u8 *)p + 1, 100);
	early_memunmap(nullptr, 100);
	KTEST_EXPECT_EQ(t, free_slots(), avail - 1);

	early_memunmap(p, 100);
	KTEST_EXPECT_EQ(t, free_slots(), avail);
}

KTEST(early_ioremap, copy_from_early_mem)
{
	// 1 MiB from an unaligned address crosses five windows in turn.
	const phys_addr_t src = RAM_PHYS + 3;
	const unsigned long len = 1 << 20;
	unsigned int avail = free_slots();
	memset(copy_buf, 0xee, sizeof(copy_buf));
	copy_from_early_mem(copy_buf + 1, src, len);
	KTEST_EXPECT_MEMEQ(t, copy_buf + 1, __va(src), len);
	KTEST_EXPECT_EQ(t, copy_buf[0], 0xee);
	KTEST_EXPECT_EQ(t, copy_buf[len + 1], 0xee);
	KTEST_EXPECT_EQ(t, free_slots(), avail);
}
