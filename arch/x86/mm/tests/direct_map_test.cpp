// The direct map after init_mem_mapping: the kernel table is loaded, every RAM frame below
// max_pfn is mapped at page_offset_base + its address, writable and non-executable, with
// the largest leaf the processor and the memory layout allow, and the mapped-range record
// agrees.
#include "testing/ktest/ktest.h"
#include "arch/x86/mm/mm_internal.h"
#include <asm/e820.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/special_insns.h>
#include <orvex/kernel.h>
#include <orvex/memblock.h>
#include <orvex/printk.h>

KTEST_SUITE(x86_direct_map, KTEST_EARLY);

namespace {

// The leaf that maps addr in the kernel table: its value and size, or 0 when unmapped.
unsigned long leaf_of(unsigned long addr, u64 *val)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (!pgd_present(*pgd))
		return 0;
	pud_t *pud = pud_offset(p4d_offset(pgd, addr), addr);
	if (!pud_present(*pud))
		return 0;
	if (pud_leaf(*pud)) {
		*val = pud_val(*pud);
		return PUD_SIZE;
	}
	pmd_t *pmd = pmd_offset(pud, addr);
	if (!pmd_present(*pmd))
		return 0;
	if (pmd_leaf(*pmd)) {
		*val = pmd_val(*pmd);
		return PMD_SIZE;
	}
	pte_t *pte = pte_offset_kernel(pmd, addr);
	if (!pte_present(*pte))
		return 0;
	*val = pte_val(*pte);
	return PAGE_SIZE;
}

// The leaf size the builder must have chosen for phys: the largest allowed size whose
// aligned block around it is all RAM.
unsigned long expected_leaf(phys_addr_t phys)
{
	if ((page_size_mask & (1U << PG_LEVEL_1G)) &&
	    memblock_is_region_memory(ALIGN_DOWN(phys, PUD_SIZE), PUD_SIZE))
		return PUD_SIZE;
	if ((page_size_mask & (1U << PG_LEVEL_2M)) &&
	    memblock_is_region_memory(ALIGN_DOWN(phys, PMD_SIZE), PMD_SIZE))
		return PMD_SIZE;
	return PAGE_SIZE;
}

} // namespace

KTEST(x86_direct_map, kernel_table_loaded)
{
	unsigned long cr3 = __native_read_cr3() & 0x7ffffffffffff000UL;
	KTEST_EXPECT_EQ(t, cr3, __pa(swapper_pg_dir) | sme_me_mask);
	KTEST_EXPECT_EQ(t, max_pfn_mapped, max_pfn);
	KTEST_EXPECT_EQ(t, get_max_mapped(), max_pfn_mapped << PAGE_SHIFT);
	KTEST_EXPECT_EQ(t, memblock_get_current_limit(), get_max_mapped());
	// 1 GiB pages are used exactly when the processor has them and they were not refused.
	KTEST_EXPECT_EQ(t, !!(page_size_mask & (1U << PG_LEVEL_1G)),
			boot_cpu_has(X86_FEATURE_PDPE1GB) && direct_gbpages);
	KTEST_EXPECT_TRUE(t, page_size_mask & (1U << PG_LEVEL_2M));
}

KTEST(x86_direct_map, all_ram_mapped)
{
	unsigned long counts[3] = {}; // 4 KiB, 2 MiB, 1 GiB leaves
	unsigned long failures = 0;
	phys_addr_t limit = PFN_PHYS(max_pfn);

	for (u32 i = 0; i < e820_table->nr_entries && failures < 8; i++) {
		const struct e820_entry &e = e820_table->entries[i];
		if (e.type != E820_TYPE_RAM)
			continue;
		phys_addr_t base = e.addr, top = e.addr + e.size;
		phys_addr_t phys = ALIGN(base, PAGE_SIZE);
		phys_addr_t end = min(ALIGN_DOWN(top, PAGE_SIZE), limit);
		while (phys < end && failures < 8) {
			u64 val = 0;
			unsigned long va = page_offset_base + phys;
			unsigned long size = leaf_of(va, &val);
			if (!size) {
				ktest_fail(t, __FILE__, __LINE__, "RAM at %#lx is not mapped", phys);
				failures++;
				phys += PAGE_SIZE;
				continue;
			}
			u64 frame_mask = physical_mask & ~(u64)(size - 1);
			u64 mapped = (val & frame_mask) | (phys & (size - 1));
			u64 want_nx = (__supported_pte_mask & _PAGE_NX) ? _PAGE_NX : 0;
			if (mapped != phys || !(val & _PAGE_RW) || (val & _PAGE_NX) != want_nx ||
			    (val & _PAGE_USER) || size != expected_leaf(phys)) {
				ktest_fail(t, __FILE__, __LINE__,
					   "RAM at %#lx: entry %#llx, leaf %#lx, expected leaf %#lx", phys,
					   (unsigned long long)val, size, expected_leaf(phys));
				failures++;
			}
			counts[size == PUD_SIZE ? 2 : size == PMD_SIZE ? 1 : 0]++;
			phys = ALIGN_DOWN(phys, size) + size;
		}
	}
	pr_info("x86_direct_map: 1G leaves %lu, 2M leaves %lu, 4k pages %lu\n", counts[2], counts[1],
		counts[0]);
}

// The record of mapped frame ranges covers every RAM range below max_pfn and nothing
// beyond max_pfn_mapped; the ISA range is mapped even over its holes.
KTEST(x86_direct_map, mapped_record)
{
	unsigned long start_pfn, end_pfn;
	int i;

	for_each_mem_pfn_range(i, NUMA_NO_NODE, &start_pfn, &end_pfn, nullptr) {
		end_pfn = min(end_pfn, max_pfn);
		if (start_pfn < end_pfn)
			KTEST_EXPECT_TRUE(t, pfn_range_is_mapped(start_pfn, end_pfn));
	}
	KTEST_EXPECT_TRUE(t, pfn_range_is_mapped(0, PFN_DOWN(ISA_END_ADDRESS)));
	KTEST_EXPECT_FALSE(t, pfn_range_is_mapped(0, max_pfn_mapped + 1));
	KTEST_EXPECT_FALSE(t, pfn_range_is_mapped(max_pfn_mapped, max_pfn_mapped + 1));
	for (int r = 1; r < nr_pfn_mapped; r++)
		KTEST_EXPECT_LT(t, pfn_mapped[r - 1].end, pfn_mapped[r].start);
}
