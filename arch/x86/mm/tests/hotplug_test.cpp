// Memory hot-plug mappings: the memory block size, the direct map's reach, device memory and
// the limits, partly used 2 MiB pages of the page-descriptor array, removal through a 1 GiB
// leaf; and the placement of the big kernel regions.
#include "testing/ktest/ktest.h"
#include "arch/x86/mm/mm_internal.h"
#include "arch/x86/mm/tests/log_records.h"
#include <asm/bootparam.h>
#include <asm/cpu_entry_area.h>
#include <asm/kaslr.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>
#include <orvex/errno.h>
#include <orvex/memblock.h>
#include <orvex/memory_hotplug.h>
#include <orvex/mm.h>

extern "C" {
extern void *high_memory;
extern unsigned long vmalloc_base;
}

KTEST_SUITE(x86_hotplug, KTEST_EARLY);

namespace {
constexpr unsigned long MB = 1UL << 20, GB = 1UL << 30;
}

KTEST(x86_hotplug, block_size_rows)
{
	const struct {
		unsigned long end_of_ram;
		bool hypervisor;
		unsigned long set, want;
	} rows[] = {
		{ 96 * GB, true, 0, 2 * GB },
		{ 96 * GB + 256 * MB, true, 0, 256 * MB },
		{ 96 * GB + 128 * MB, true, 0, 128 * MB },
		{ 97 * GB, true, 0, 1 * GB },
		{ 96 * GB, false, 0, 2 * GB },
		{ 96 * GB + 256 * MB, false, 0, 2 * GB },
		{ 32 * GB, true, 0, 128 * MB },
		{ 32 * GB, false, 0, 128 * MB },
		// A size set at boot wins.
		{ 96 * GB, true, 512 * MB, 512 * MB },
	};
	for (const auto &r : rows) {
		KTEST_EXPECT_EQ(t, probe_memory_block_size_for(r.end_of_ram, r.hypervisor, r.set), r.want);
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "end %#lx hypervisor %d", r.end_of_ram, r.hypervisor);
			break;
		}
	}
	// This machine has less than 64 GiB: one section per block, decided once.
	u64 seq = prb_next_seq(prb);
	KTEST_EXPECT_EQ(t, memory_block_size_bytes(), 128 * MB);
	KTEST_EXPECT_EQ(t, memory_block_size_bytes(), 128 * MB);
	KTEST_EXPECT_LE(t, count_log_records(seq, "x86/mm: Memory block size: 128MB"), 1U);
}

KTEST(x86_hotplug, block_size_order_limits)
{
	const struct {
		unsigned int order;
		int want;
	} rows[] = { { 26, -EINVAL }, { 27, 0 }, { 31, 0 }, { 36, 0 }, { 37, -EINVAL }, { 64, -EINVAL } };
	unsigned long saved = set_memory_block_size;
	for (const auto &r : rows) {
		set_memory_block_size = 0;
		KTEST_EXPECT_EQ(t, set_memory_block_size_order(r.order), r.want);
		KTEST_EXPECT_EQ(t, set_memory_block_size, r.want ? 0UL : 1UL << r.order);
	}
	set_memory_block_size = saved;
}

// Memory beyond the direct map's reach is refused, with one warning however often it is
// tried; device memory leaves the limits alone, other memory raises them.
KTEST(x86_hotplug, add_pages_limits)
{
	struct mhp_params params = {};
	unsigned long beyond = (physmem_end + 1) >> PAGE_SHIFT;
	u64 seq = prb_next_seq(prb);
	KTEST_EXPECT_EQ(t, add_pages(0, beyond - 1, 2, &params), -ERANGE);
	KTEST_EXPECT_EQ(t, add_pages(0, beyond, 512, &params), -ERANGE);
	KTEST_EXPECT_EQ(t, count_log_records(seq, "memory_hotplug.cpp"), 1U);

	unsigned long saved_max = max_pfn, saved_low = max_low_pfn;
	void *saved_high = high_memory;
	unsigned long start = (64 * GB) >> PAGE_SHIFT, n = (128 * MB) >> PAGE_SHIFT;
	struct dev_pagemap *device = (struct dev_pagemap *)&params;
	params.pgmap = device;
	KTEST_EXPECT_EQ(t, add_pages(0, start, n, &params), 0);
	KTEST_EXPECT_EQ(t, max_pfn, saved_max);
	params.pgmap = nullptr;
	KTEST_EXPECT_EQ(t, add_pages(0, start, n, &params), 0);
	KTEST_EXPECT_EQ(t, max_pfn, start + n);
	KTEST_EXPECT_EQ(t, max_low_pfn, start + n);
	KTEST_EXPECT_EQ(t, (unsigned long)high_memory, (unsigned long)__va((start + n) << PAGE_SHIFT));
	max_pfn = saved_max;
	max_low_pfn = saved_low;
	high_memory = saved_high;
}

namespace {

pmd_t *array_pmd(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (!pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(p4d_offset(pgd, addr), addr);
	if (!pud_present(*pud) || pud_leaf(*pud))
		return nullptr;
	return pmd_offset(pud, addr);
}

} // namespace

// Two consecutive 64 MiB blocks whose descriptors share one 2 MiB array page: the first
// leaves the unused tail remembered, the second takes it over without filling it; removing
// one fills its half with the marker and keeps the page, removing the other frees it.
KTEST(x86_hotplug, shared_array_page)
{
	// The descriptors of memory at 64 GiB, far beyond this machine's RAM.
	unsigned long start = (unsigned long)pfn_to_page((64 * GB) >> PAGE_SHIFT);
	unsigned long half = (64 * MB >> PAGE_SHIFT) * PAGE_DESC_SIZE;
	KTEST_ASSERT_EQ(t, half, MB);
	KTEST_ASSERT_EQ(t, start & ~PMD_MASK, 0UL);
	unsigned long saved_unused = unused_pmd_start;
	unused_pmd_start = 0;

	KTEST_ASSERT_EQ(t, vmemmap_populate_hugepages(start, start + half, 0, nullptr), 0);
	pmd_t *pmd = array_pmd(start);
	KTEST_ASSERT_TRUE(t, pmd && pmd_leaf(*pmd));
	KTEST_EXPECT_EQ(t, unused_pmd_start, start + half);
	// The tail is remembered, not filled; mark it to see that nobody fills it later.
	memset((void *)(start + half), 0x5a, half);
	KTEST_EXPECT_EQ(t, *(unsigned char *)start, 0);

	KTEST_ASSERT_EQ(t, vmemmap_populate_hugepages(start + half, start + 2 * half, 0, nullptr), 0);
	KTEST_EXPECT_EQ(t, unused_pmd_start, 0UL);
	KTEST_EXPECT_TRUE(t, array_pmd(start) == pmd && pmd_leaf(*pmd));
	KTEST_EXPECT_EQ(t, *(unsigned char *)(start + half + 64), 0x5a);

	vmemmap_free(start, start + half, nullptr);
	KTEST_EXPECT_TRUE(t, pmd_present(*pmd));
	KTEST_EXPECT_TRUE(t, memchr_inv((void *)start, PAGE_UNUSED, half) == nullptr);
	KTEST_EXPECT_EQ(t, *(unsigned char *)(start + half + 64), 0x5a);
	vmemmap_free(start + half, start + 2 * half, nullptr);
	KTEST_EXPECT_FALSE(t, pmd_present(*pmd));
	unused_pmd_start = saved_unused;
}

// Removing part of a 1 GiB leaf of the direct map leaves the rest mapped by 2 MiB leaves
// and nothing of the part removed; the counts follow.
KTEST(x86_hotplug, removal_splits_gigabyte_leaf)
{
	if (!(page_size_mask & (1U << PG_LEVEL_1G)))
		return;
	// A gigabyte of physical addresses beyond RAM, mapped by one leaf for the test.
	u64 base = 64 * GB;
	unsigned long c1g = direct_pages_count[PG_LEVEL_1G], c2m = direct_pages_count[PG_LEVEL_2M];
	kernel_physical_mapping_init(base, base + GB, 1U << PG_LEVEL_1G, PAGE_KERNEL);
	unsigned int level;
	KTEST_ASSERT_TRUE(t, lookup_address((unsigned long)__va(base), &level));
	KTEST_ASSERT_EQ(t, level, (unsigned int)PG_LEVEL_1G);
	KTEST_EXPECT_EQ(t, direct_pages_count[PG_LEVEL_1G], c1g + 1);

	arch_remove_memory(base + GB / 2, GB / 2, nullptr);
	pte_t *kept = lookup_address((unsigned long)__va(base + GB / 2 - PMD_SIZE), &level);
	KTEST_EXPECT_TRUE(t, kept && level == PG_LEVEL_2M && (pte_val(*kept) & _PAGE_PRESENT));
	pte_t *gone = lookup_address((unsigned long)__va(base + GB / 2), &level);
	KTEST_EXPECT_TRUE(t, !gone || !(pte_val(*gone) & _PAGE_PRESENT));
	KTEST_EXPECT_EQ(t, direct_pages_count[PG_LEVEL_1G], c1g);
	KTEST_EXPECT_EQ(t, direct_pages_count[PG_LEVEL_2M], c2m + PTRS_PER_PMD / 2);

	arch_remove_memory(base, GB / 2, nullptr);
	KTEST_EXPECT_TRUE(t, lookup_address((unsigned long)__va(base), &level) == nullptr);
	KTEST_EXPECT_EQ(t, direct_pages_count[PG_LEVEL_2M], c2m);
}

KTEST(x86_hotplug, region_layout)
{
	// Without the loader's flag the bases are the fixed ones.
	if (!(boot_params.hdr.loadflags & KASLR_FLAG)) {
		KTEST_EXPECT_EQ(t, page_offset_base, 0xffff888000000000UL);
		KTEST_EXPECT_EQ(t, vmalloc_base, 0xffffc90000000000UL);
		KTEST_EXPECT_EQ(t, vmemmap_base, 0xffffea0000000000UL);
	}
	KTEST_EXPECT_EQ(t, physmem_end, 0x3fffffffffffULL);

	static const u64 seeds[] = { 0, 1, 0x5eed, 0xdeadbeefcafef00dULL, ~0ULL };
	static const unsigned long size[] = { 64UL << 40, 32UL << 40, 1UL << 40 };
	bool moved = false;
	for (u64 seed : seeds) {
		struct kaslr_layout l;
		kaslr_place_regions(seed, &l);
		unsigned long prev_end = 0xffff888000000000UL;
		for (int i = 0; i < 3; i++) {
			KTEST_EXPECT_EQ(t, l.base[i] & (GB - 1), 0UL);
			KTEST_EXPECT_GE(t, l.base[i], prev_end + (i ? GB : 0));
			prev_end = l.base[i] + size[i];
		}
		KTEST_EXPECT_LE(t, prev_end, CPU_ENTRY_AREA_BASE);
		KTEST_EXPECT_EQ(t, l.physmem_end, (64ULL << 40) - 1);
		moved |= l.base[0] != 0xffff888000000000UL;
		// The same seed, the same layout.
		struct kaslr_layout again;
		kaslr_place_regions(seed, &again);
		KTEST_EXPECT_EQ(t, again.base[2], l.base[2]);
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "seed %#llx", (unsigned long long)seed);
			return;
		}
	}
	KTEST_EXPECT_TRUE(t, moved);
}
