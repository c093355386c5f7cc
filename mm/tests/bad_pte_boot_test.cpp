// Bad page-map reports, for a whole-boot check (their "BUG:" lines would end any other run):
// with "ktest=vm_bad_pte_boot ktest_bad_pte" the case reports a corrupt entry 62 times.
// Without the option the case does nothing.
#include "mm/tests/vm_fixture.h"
#include "arch/x86/mm/tests/log_records.h"
#include <orvex/init.h>
#include <orvex/panic.h>

KTEST_SUITE(vm_bad_pte_boot, KTEST_LATE);

namespace {

bool bad_pte_wanted;

int __init ktest_bad_pte_setup(char *)
{
	bad_pte_wanted = true;
	return 0;
}
early_param("ktest_bad_pte", ktest_bad_pte_setup);

} // namespace

// A special entry in an ordinary anonymous mapping is a bad page map: reported with taint
// 5; a burst of 61 reports prints 60, and the first report after the silence prints the
// count it suppressed.
KTEST(vm_bad_pte_boot, burst_and_suppression)
{
	if (!bad_pte_wanted)
		return;
	const unsigned long addr = test_mm::BASE;
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	struct vm_area_struct *vma = tm.add(addr, 1, VM_ANON_RW);
	KTEST_ASSERT_TRUE(t, vma != nullptr);
	// Start a fresh burst.
	print_bad_pte_age_limit(61 * HZ);
	pte_t bad = pte_mkspecial(pfn_pte(zero_pfn + 1, vma->vm_page_prot));
	u64 seq = prb_next_seq(prb);
	KTEST_EXPECT_EQ(t, vm_normal_page(vma, addr, bad), nullptr);
	KTEST_EXPECT_TRUE(t, test_taint(TAINT_BAD_PAGE));
	KTEST_EXPECT_EQ(t, count_log_records(seq, "BUG: Bad page map in process"), 1u);
	for (int i = 0; i < 60; i++)
		vm_normal_page(vma, addr, bad);
	KTEST_EXPECT_EQ(t, count_log_records(seq, "BUG: Bad page map in process"), 60u);
	KTEST_EXPECT_EQ(t, count_log_records(seq, "messages suppressed"), 0u);
	print_bad_pte_age_limit(61 * HZ);
	vm_normal_page(vma, addr, bad);
	KTEST_EXPECT_EQ(t, count_log_records(seq, "BUG: Bad page map: 1 messages suppressed"), 1u);
	KTEST_EXPECT_EQ(t, count_log_records(seq, "BUG: Bad page map in process"), 61u);
	tm.destroy();
}
