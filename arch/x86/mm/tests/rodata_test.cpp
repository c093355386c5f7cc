// Kernel-image protection at the end of boot: text executable and read-only, read-only
// data read-only and not executable, data not executable, the direct-map alias of the text
// read-only, and the fixed rules that keep it so. The protection step runs here, ahead of
// mark_rodata_ro, which repeats it without change.
#include "testing/ktest/ktest.h"
#include "arch/x86/mm/mm_internal.h"
#include "arch/x86/mm/tests/log_records.h"
#include <asm/desc.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/string.h>

KTEST_SUITE(x86_rodata, KTEST_LATE);

namespace {

struct access {
	bool present, writable, exec;
};

// The effective access of addr through every level of the kernel table.
struct access access_of(unsigned long addr)
{
	struct access a = { false, true, true };
	pgd_t *pgd = pgd_offset_k(addr);
	u64 v = pgd_val(*pgd);
	auto fold = [&a](u64 e) {
		a.writable &= !!(e & _PAGE_RW);
		a.exec &= !(e & _PAGE_NX);
	};
	if (!(v & _PAGE_PRESENT))
		return a;
	fold(v);
	pud_t *pud = pud_offset(p4d_offset(pgd, addr), addr);
	v = pud_val(*pud);
	if (!(v & _PAGE_PRESENT))
		return a;
	fold(v);
	if (!(v & _PAGE_PSE)) {
		pmd_t *pmd = pmd_offset(pud, addr);
		v = pmd_val(*pmd);
		if (!(v & _PAGE_PRESENT))
			return a;
		fold(v);
		if (!(v & _PAGE_PSE)) {
			v = pte_val(*pte_offset_kernel(pmd, addr));
			if (!(v & _PAGE_PRESENT))
				return a;
			fold(v);
		}
	}
	a.present = true;
	return a;
}

unsigned long check_range(struct ktest *t, const char *what, unsigned long start, unsigned long end,
			  bool writable, bool exec)
{
	unsigned long bad = 0;
	for (unsigned long a = start & PAGE_MASK; a < end; a += PAGE_SIZE) {
		// The descriptor table's page turns read-only once the interrupt gates are in.
		if (a == ((unsigned long)idt_table & PAGE_MASK))
			continue;
		struct access acc = access_of(a);
		if (!acc.present || acc.writable != writable || acc.exec != exec) {
			if (!bad)
				ktest_fail(t, __FILE__, __LINE__,
					   "%s page %#lx: present %d writable %d exec %d", what, a,
					   acc.present, acc.writable, acc.exec);
			bad++;
		}
	}
	return bad;
}

char scratch_page[PAGE_SIZE] __page_aligned_data;

} // namespace

KTEST(x86_rodata, image_protected)
{
	bool nx = __supported_pte_mask & _PAGE_NX;

	protect_kernel_image();
	KTEST_EXPECT_EQ(t, kernel_set_to_readonly, 1);
	KTEST_EXPECT_EQ(t, (unsigned long)__end_rodata_hpage_align % PMD_SIZE, 0UL);

	KTEST_EXPECT_EQ(t, check_range(t, "text", (unsigned long)_text, (unsigned long)_etext, false, true), 0UL);
	KTEST_EXPECT_EQ(t, check_range(t, "rodata", (unsigned long)__start_rodata,
				       (unsigned long)__end_rodata, false, !nx), 0UL);
	KTEST_EXPECT_EQ(t, check_range(t, "data", (unsigned long)_sdata, (unsigned long)_edata, true, !nx), 0UL);
	KTEST_EXPECT_EQ(t, check_range(t, "bss", (unsigned long)__bss_start, (unsigned long)__bss_stop, true, !nx), 0UL);
	// The direct-map alias of the text is read-only too, and never executable.
	unsigned long text_alias = (unsigned long)__va(__pa_symbol(_text));
	KTEST_EXPECT_EQ(t, check_range(t, "text alias", text_alias,
				       text_alias + ((unsigned long)_etext - (unsigned long)_text), false, !nx),
			0UL);

	// Repeating the step changes nothing.
	protect_kernel_image();
	KTEST_EXPECT_EQ(t, check_range(t, "text", (unsigned long)_text, (unsigned long)_etext, false, true), 0UL);
}

// Once the image is read-only, read-only data stays read-only and the text executable,
// whatever is asked; each refusal is reported.
KTEST(x86_rodata, fixed_rules)
{
	if (!kernel_set_to_readonly)
		protect_kernel_image();
	u64 seq = prb_next_seq(prb);
	unsigned long ro_page = PFN_ALIGN(__start_rodata);
	unsigned long text_page = (unsigned long)_text & PAGE_MASK;

	set_memory_rw(ro_page, 1);
	KTEST_EXPECT_FALSE(t, access_of(ro_page).writable);
	KTEST_EXPECT_GE(t, count_log_records(seq, "Rodata RO"), 1U);

	if (__supported_pte_mask & _PAGE_NX) {
		seq = prb_next_seq(prb);
		set_memory_nx(text_page, 1);
		KTEST_EXPECT_TRUE(t, access_of(text_page).exec);
		KTEST_EXPECT_GE(t, count_log_records(seq, "Text NX"), 1U);
	}
	// An ordinary data page follows requests both ways.
	unsigned long p = (unsigned long)scratch_page;
	KTEST_EXPECT_EQ(t, set_memory_ro(p, 1), 0);
	KTEST_EXPECT_FALSE(t, access_of(p).writable);
	KTEST_EXPECT_EQ(t, set_memory_rw(p, 1), 0);
	KTEST_EXPECT_TRUE(t, access_of(p).writable);
	scratch_page[0] = 1;
}
