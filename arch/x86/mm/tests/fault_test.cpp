// The page-fault handler's decisions that a test can come back from: which addresses are the
// kernel's, which kernel faults are stale TLB entries, the fix-up of a user read by a task
// without an address space, and the K8 return-address work-around.
#include "testing/ktest/ktest.h"
#include "arch/x86/mm/tests/log_records.h"
#include <asm/extable.h>
#include <asm/fault.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <asm/set_memory.h>
#include <orvex/gfp.h>
#include <orvex/mm.h>
#include <orvex/sched.h>

KTEST_SUITE(x86_fault, KTEST_EARLY);

KTEST(x86_fault, kernel_space_boundary)
{
	static const struct {
		unsigned long addr;
		bool kernel;
	} rows[] = {
		{ 0, false },
		{ 0x7fffffffefffUL, false },
		{ 0x7ffffffff000UL, true },
		{ 0xffff888000000000UL, true },
		{ 0xffffffffff5fffffUL, true },
		// The legacy system-call page counts as user space, all of it.
		{ 0xffffffffff600000UL, false },
		{ 0xffffffffff600fffUL, false },
		{ 0xffffffffff601000UL, true },
	};
	for (const auto &r : rows) {
		KTEST_EXPECT_EQ(t, fault_in_kernel_space(r.addr), r.kernel);
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "address %#lx", r.addr);
			break;
		}
	}
}

namespace {

noinline int text_probe(int x) { return x * 3 + 1; }

} // namespace

// Only a protection fault on a write or an instruction fetch can come from a stale entry, and
// only when the kernel table now allows the access at every level.
KTEST(x86_fault, spurious_kernel_fault_rows)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, page);
	unsigned long rw_page = (unsigned long)page_address(page);
	struct page *page2 = alloc_page(GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, page2);
	unsigned long ro_page = (unsigned long)page_address(page2);
	KTEST_ASSERT_EQ(t, set_memory_ro(ro_page, 1), 0);
	unsigned long text = (unsigned long)text_probe & PAGE_MASK;
	bool nx = __supported_pte_mask & _PAGE_NX;

	static const unsigned long W = X86_PF_WRITE | X86_PF_PROT, I = X86_PF_INSTR | X86_PF_PROT;
	const struct {
		unsigned long code, addr;
		int want;
	} rows[] = {
		{ W, rw_page, 1 },
		{ W, ro_page, 0 },
		{ X86_PF_WRITE, rw_page, 0 },
		{ X86_PF_PROT, rw_page, 0 },
		{ W | X86_PF_USER, rw_page, 0 },
		{ W | X86_PF_RSVD, rw_page, 0 },
		{ I, text, 1 },
		{ I, rw_page, nx ? 0 : 1 },
		{ X86_PF_INSTR, text, 0 },
		// Nothing mapped: never spurious.
		{ W, 0xffffc7ffffe00000UL, 0 },
	};
	for (const auto &r : rows) {
		KTEST_EXPECT_EQ(t, spurious_kernel_fault(r.code, r.addr), r.want);
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "code %#lx address %#lx", r.code, r.addr);
			break;
		}
	}
	set_memory_rw(ro_page, 1);
	__free_page(page2);
	__free_page(page);
}

// With no address space a fault on a user address goes to the fix-up at once: the read
// comes back with -EFAULT, and nothing is sent to the task.
KTEST(x86_fault, user_read_without_mm_fixed_up)
{
	KTEST_ASSERT_TRUE(t, get_current()->mm == nullptr);
	unsigned long cr2 = get_current()->thread.cr2;
	long err = 0;
	unsigned long v = 7;
	asm volatile("pushfq\n\torq $0x40000, (%%rsp)\n\tpopfq\n"
		     "1: movq (%[a]), %[v]\n2:\n"
		     "pushfq\n\tandq $~0x40000, (%%rsp)\n\tpopfq\n"
		     _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_EFAULT_REG(EX_REG_DX))
		     : "+d"(err), [v] "+&r"(v)
		     : [a] "r"(0x1000UL)
		     : "memory", "cc");
	KTEST_EXPECT_EQ(t, err, -14L);
	KTEST_EXPECT_EQ(t, v, 7UL);
	KTEST_EXPECT_EQ(t, get_current()->thread.cr2, cr2);
}

// On the K8 family a call through a text address whose upper half was lost is sent on to
// the real address; the notice comes once.
KTEST(x86_fault, k8_errata93_return)
{
	// Elsewhere such a call is an oops: nothing to try.
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || boot_cpu_data.x86 != 0xf)
		return;
	auto truncated = (int (*)(int))((unsigned long)text_probe & 0xffffffffUL);
	u64 seq = prb_next_seq(prb);
	KTEST_EXPECT_EQ(t, truncated(4), 13);
	KTEST_EXPECT_EQ(t, truncated(5), 16);
	KTEST_EXPECT_EQ(t, count_log_records(seq, "K8 errata #93"), 1U);
}
