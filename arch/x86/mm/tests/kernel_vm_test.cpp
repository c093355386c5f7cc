// Kernel virtual-memory set-up: the vmalloc area's upper tables, the trimmed kernel-image
// mapping, fixed-address slots written through the single-page setter, identity page tables,
// the text-patching address, the executable-allocation layout and "noexec32=".
#include "testing/ktest/ktest.h"
#include <asm/bootparam.h>
#include <asm/fixmap.h>
#include <asm/init.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>
#include <orvex/errno.h>
#include <orvex/execmem.h>
#include <orvex/gfp.h>
#include <orvex/mm.h>
#include <orvex/mm_struct.h>

extern "C" {
extern int force_personality32;
int nonx32_setup(char *str);
extern struct mm_struct *poking_mm;
extern unsigned long poking_addr;
extern unsigned long vmalloc_base;
extern unsigned long _brk_end;
}

KTEST_SUITE(x86_kernel_vm, KTEST_EARLY);
// The text-patching address space is made after the early stage.
KTEST_SUITE(x86_kernel_vm_late, KTEST_LATE);

KTEST(x86_kernel_vm, vmalloc_top_entries_preallocated)
{
	unsigned int present = 0;
	for (unsigned long i = 0; i < 64; i++)
		present += pgd_present(*pgd_offset_k(vmalloc_base + i * PGDIR_SIZE));
	KTEST_EXPECT_EQ(t, present, 64U);
}

// Only the image itself, up to the end of the boot heap, stays in the kernel-image mapping.
KTEST(x86_kernel_vm, highmap_trimmed)
{
	unsigned long first = ((unsigned long)_text - __START_KERNEL_map) >> PMD_SHIFT;
	unsigned long last = (round_up(_brk_end, PMD_SIZE) - 1 - __START_KERNEL_map) >> PMD_SHIFT;
	unsigned int outside = 0, inside = 0;
	for (unsigned long i = 0; i < PTRS_PER_PMD; i++) {
		bool mapped = level2_kernel_pgt[i] & _PAGE_PRESENT;
		if (i < first || i > last)
			outside += mapped;
		else
			inside += mapped;
	}
	KTEST_EXPECT_EQ(t, outside, 0U);
	KTEST_EXPECT_EQ(t, inside, (unsigned int)(last - first + 1));
}

// A slot outside the boot-time ones: mapped through the single-page setter, then cleared.
KTEST(x86_kernel_vm, fixmap_slot_round_trip)
{
	static const unsigned int slots[] = { 0, 7, 1023, FIX_BTMAP_BEGIN };
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, page);
	unsigned long *data = (unsigned long *)page_address(page);
	data[3] = 0x5eed5eedUL;

	for (unsigned int idx : slots) {
		int before = fixmaps_set;
		unsigned long va = fix_to_virt(idx);
		native_set_fixmap(idx, page_to_phys(page), __PAGE_KERNEL_RO);
		KTEST_EXPECT_EQ(t, fixmaps_set, before + 1);
		KTEST_EXPECT_EQ(t, ((volatile unsigned long *)va)[3], 0x5eed5eedUL);
		unsigned int level;
		pte_t *pte = lookup_address(va, &level);
		KTEST_EXPECT_TRUE(t, pte && level == PG_LEVEL_4K && !(pte_val(*pte) & _PAGE_RW));
		native_set_fixmap(idx, 0, 0);
		KTEST_EXPECT_TRUE(t, pte && pte_val(*pte) == 0);
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "slot %u", idx);
			break;
		}
	}
	__free_page(page);
}

namespace {

int pages_left;
unsigned int pages_taken;
void *ident_alloc(void *)
{
	if (pages_left-- == 0)
		return nullptr;
	pages_taken++;
	return (void *)get_zeroed_page(GFP_KERNEL);
}
void ident_free(void *page, void *)
{
	pages_taken--;
	free_page((unsigned long)page);
}

struct leaves {
	unsigned int l1g, l2m;
};

struct leaves count_ident(pgd_t *pgd)
{
	struct leaves n = {};
	for (unsigned int i = 0; i < PTRS_PER_PGD; i++) {
		if (!pgd_present(pgd[i]))
			continue;
		pud_t *pud = (pud_t *)__va(pgd_val(pgd[i]) & PTE_PFN_MASK);
		for (unsigned int j = 0; j < PTRS_PER_PUD; j++) {
			if (!pud_present(pud[j]))
				continue;
			if (pud_leaf(pud[j])) {
				n.l1g++;
				continue;
			}
			pmd_t *pmd = (pmd_t *)__va(pud_val(pud[j]) & PTE_PFN_MASK);
			for (unsigned int k = 0; k < PTRS_PER_PMD; k++)
				n.l2m += pmd_present(pmd[k]) && pmd_leaf(pmd[k]);
		}
	}
	return n;
}

} // namespace

KTEST(x86_kernel_vm, identity_mapping_rows)
{
	constexpr unsigned long G = 1UL << 30, M2 = 2UL << 20;
	const struct {
		unsigned long start, end;
		bool gb;
		struct leaves want;
		unsigned int tables; // table pages besides the top level
	} rows[] = {
		{ 0, 2 * G, true, { 2, 0 }, 1 },
		{ 0, G + M2, true, { 1, 1 }, 2 },
		{ 0, 2 * G, false, { 0, 1024 }, 3 },
		{ 3 * M2 + 4096, 5 * M2, false, { 0, 2 }, 2 },
		// Across a 512 GiB boundary: two upper tables.
		{ 512 * G - M2, 512 * G + M2, true, { 0, 2 }, 4 },
	};
	for (const auto &r : rows) {
		pages_left = -1;
		pages_taken = 0;
		struct x86_mapping_info info = {};
		info.alloc_pgt_page = ident_alloc;
		info.free_pgt_page = ident_free;
		info.page_flag = __PAGE_KERNEL_LARGE_EXEC;
		info.direct_gbpages = r.gb;
		pgd_t *pgd = (pgd_t *)ident_alloc(nullptr);
		KTEST_ASSERT_TRUE(t, pgd);
		KTEST_EXPECT_EQ(t, kernel_ident_mapping_init(&info, pgd, r.start, r.end), 0);
		struct leaves n = count_ident(pgd);
		KTEST_EXPECT_EQ(t, n.l1g, r.want.l1g);
		KTEST_EXPECT_EQ(t, n.l2m, r.want.l2m);
		KTEST_EXPECT_EQ(t, pages_taken, r.tables + 1);
		// The same range again adds nothing.
		KTEST_EXPECT_EQ(t, kernel_ident_mapping_init(&info, pgd, r.start, r.end), 0);
		KTEST_EXPECT_EQ(t, pages_taken, r.tables + 1);
		kernel_ident_mapping_free(&info, pgd);
		KTEST_EXPECT_EQ(t, pages_taken, 0U);
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "range %#lx-%#lx", r.start, r.end);
			return;
		}
	}

	// A 1 GiB leaf already there: mapping inside it adds nothing.
	struct x86_mapping_info info = {};
	info.alloc_pgt_page = ident_alloc;
	info.free_pgt_page = ident_free;
	info.page_flag = __PAGE_KERNEL_LARGE_EXEC;
	info.direct_gbpages = true;
	pages_left = -1;
	pages_taken = 0;
	pgd_t *pgd = (pgd_t *)ident_alloc(nullptr);
	KTEST_ASSERT_TRUE(t, pgd);
	KTEST_EXPECT_EQ(t, kernel_ident_mapping_init(&info, pgd, 0, G), 0);
	info.direct_gbpages = false;
	KTEST_EXPECT_EQ(t, kernel_ident_mapping_init(&info, pgd, M2, 3 * M2), 0);
	KTEST_EXPECT_EQ(t, count_ident(pgd).l1g, 1U);
	KTEST_EXPECT_EQ(t, count_ident(pgd).l2m, 0U);
	KTEST_EXPECT_EQ(t, pages_taken, 2U);
	kernel_ident_mapping_free(&info, pgd);

	// Out of table pages: -ENOMEM, and what was built can be freed.
	for (int avail = 0; avail < 2; avail++) {
		pages_left = -1;
		pages_taken = 0;
		pgd = (pgd_t *)ident_alloc(nullptr);
		KTEST_ASSERT_TRUE(t, pgd);
		pages_left = avail;
		KTEST_EXPECT_EQ(t, kernel_ident_mapping_init(&info, pgd, 0, G), -ENOMEM);
		kernel_ident_mapping_free(&info, pgd);
		KTEST_EXPECT_EQ(t, pages_taken, 0U);
	}
}

KTEST(x86_kernel_vm_late, poking_address)
{
	KTEST_ASSERT_TRUE(t, poking_mm);
	KTEST_EXPECT_EQ(t, poking_addr & ~PAGE_MASK, 0UL);
	KTEST_EXPECT_GE(t, poking_addr, 0x2aaaaaaab000UL);
	KTEST_EXPECT_LT(t, poking_addr, 0x7fffffffc000UL);
	// Never the last page of a 2 MiB region: both patch pages share one table.
	KTEST_EXPECT_NE(t, (poking_addr + PAGE_SIZE) & ~PMD_MASK, 0UL);
	// Its tables were built at boot.
	unsigned int level;
	pte_t *pte = lookup_address_in_pgd(poking_mm->pgd + pgd_index(poking_addr), poking_addr, &level);
	KTEST_EXPECT_TRUE(t, pte != nullptr);
	KTEST_EXPECT_EQ(t, level, (unsigned int)PG_LEVEL_4K);
}

KTEST(x86_kernel_vm, execmem_layout)
{
	struct execmem_info *info = execmem_arch_setup();
	const struct execmem_range &r = info->ranges[EXECMEM_DEFAULT];
	unsigned long base = 0xffffffffc0000000UL;
	if (boot_params.hdr.loadflags & KASLR_FLAG) {
		KTEST_EXPECT_GT(t, r.start, base);
		KTEST_EXPECT_LE(t, r.start, base + 1024 * PAGE_SIZE);
	} else {
		KTEST_EXPECT_EQ(t, r.start, base);
	}
	KTEST_EXPECT_EQ(t, r.end, 0xffffffffff000000UL);
	KTEST_EXPECT_EQ(t, r.fallback_start, 0UL);
	KTEST_EXPECT_EQ(t, r.alignment, (unsigned int)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, (int)r.flags, 1);
	KTEST_EXPECT_EQ(t, pgprot_val(r.pgprot), pgprot_val(PAGE_KERNEL));
}

KTEST(x86_kernel_vm, noexec32_values)
{
	constexpr int RIE = 0x0400000;
	const struct {
		const char *arg;
		int before, after;
	} rows[] = {
		{ "on", RIE | 1, 1 },
		{ "off", 1, RIE | 1 },
		{ "maybe", RIE, RIE },
		{ "", 0, 0 },
	};
	int saved = force_personality32;
	for (const auto &r : rows) {
		char buf[8];
		strscpy(buf, r.arg, sizeof(buf));
		force_personality32 = r.before;
		KTEST_EXPECT_EQ(t, nonx32_setup(buf), 1);
		KTEST_EXPECT_EQ(t, force_personality32, r.after);
	}
	force_personality32 = saved;
}
