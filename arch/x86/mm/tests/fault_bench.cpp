// Cost of a read that faults and continues at its fix-up beside one that does not, and of a
// 4 KiB protection change and its undoing beside a bare single-page TLB flush. Figures are
// TSC cycles per operation.
#include "testing/ktest/ktest.h"
#include <asm/extable.h>
#include <asm/set_memory.h>
#include <asm/tlbflush.h>
#include <orvex/gfp.h>
#include <orvex/mm.h>

KBENCH_SUITE(x86_fault_bench, KTEST_EARLY);

namespace {

constexpr int ROUNDS = 500;

// A read with a fix-up: -EFAULT in the error register when it faults.
inline long read_nofault(unsigned long addr)
{
	long err = 0;
	unsigned long v;
	asm volatile("1: movq (%[a]), %[v]\n2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_EFAULT_REG(EX_REG_DX))
		     : "+d"(err), [v] "=&r"(v)
		     : [a] "r"(addr)
		     : "memory");
	return err;
}

} // namespace

KTEST(x86_fault_bench, nofault_read)
{
	static unsigned long word;
	// Never mapped: a hole of the vmalloc area.
	unsigned long hole = 0xffffc8ffff000000UL;

	u64 start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++)
		read_nofault(hole);
	ktest_bench_report(t, "read_faulting", (ktest_cycles() - start) / ROUNDS, "cycles");

	start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++)
		read_nofault((unsigned long)&word);
	ktest_bench_report(t, "read_mapped", (ktest_cycles() - start) / ROUNDS, "cycles");
}

KTEST(x86_fault_bench, protection_change)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, page);
	unsigned long addr = (unsigned long)page_address(page);
	// The first change splits the large page; only the later ones are measured.
	set_memory_ro(addr, 1);
	set_memory_rw(addr, 1);

	u64 start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++) {
		set_memory_ro(addr, 1);
		set_memory_rw(addr, 1);
	}
	ktest_bench_report(t, "ro_rw_pair_4k", (ktest_cycles() - start) / ROUNDS, "cycles");

	start = ktest_cycles();
	for (int i = 0; i < ROUNDS; i++)
		flush_tlb_one_kernel(addr);
	ktest_bench_report(t, "flush_tlb_one_kernel", (ktest_cycles() - start) / ROUNDS, "cycles");
	__free_page(page);
}
