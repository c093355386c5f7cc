// User-mode faults through the real exception entry: a hand-assembled program in a test
// address space reads, then writes, 64 untouched anonymous pages.
#include "mm/tests/vm_fixture.h"
#include "arch/x86/entry/tests/user_mode_fixture.h"
#include <asm/mmu_context.h>
#include <asm/tlbflush.h>

extern const struct ktest_suite ktest_suite_vm_fault;

namespace {

constexpr unsigned long CODE = test_mm::BASE;
constexpr unsigned long DATA = test_mm::BASE + 0x100000;
constexpr unsigned long NPAGES = 64;

// Reads one byte of each of the 64 pages at DATA, then writes one, then int3.
constexpr unsigned char touch_pages[] = {
	0x48, 0xb8, 0x00, 0x00, 0x10, 0x10, 0x00, 0x00, 0x00, 0x00, // movabs $DATA, %rax
	0xb9, 0x40, 0x00, 0x00, 0x00,				    // mov $64, %ecx
	0x8a, 0x18,						    // 1: mov (%rax), %bl
	0x48, 0x05, 0x00, 0x10, 0x00, 0x00,			    // add $0x1000, %rax
	0xff, 0xc9,						    // dec %ecx
	0x75, 0xf4,						    // jnz 1b
	0x48, 0xb8, 0x00, 0x00, 0x10, 0x10, 0x00, 0x00, 0x00, 0x00, // movabs $DATA, %rax
	0xb9, 0x40, 0x00, 0x00, 0x00,				    // mov $64, %ecx
	0xc6, 0x00, 0x01,					    // 2: movb $1, (%rax)
	0x48, 0x05, 0x00, 0x10, 0x00, 0x00,			    // add $0x1000, %rax
	0xff, 0xc9,						    // dec %ecx
	0x75, 0xf3,						    // jnz 2b
	0xcc,							    // int3
};
static_assert(DATA == 0x10100000);

struct user_fault_run {
	test_mm *tm;
	unsigned long min_flt_before_user;
};

// In the test task, before it enters user mode: it takes the test address space.
void enter_test_mm(user_run *r)
{
	auto *u = (user_fault_run *)r->arg;
	struct task_struct *tsk = get_current();
	struct mm_struct *prev = tsk->active_mm;
	tsk->mm = u->tm->mm;
	tsk->active_mm = u->tm->mm;
	unsigned long flags;
	local_irq_save(flags);
	switch_mm_irqs_off(prev, u->tm->mm, tsk);
	local_irq_restore(flags);
	u->min_flt_before_user = tsk->min_flt;
}

} // namespace

// Each first read maps the zero page and each first write a private page: one minor fault
// per page and access, taken by the task in user mode.
KTEST(vm_fault, user_mode_minor_faults)
{
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	KTEST_ASSERT_TRUE(t, tm.add(CODE, 1, VM_ANON_RW | VM_EXEC | VM_MAYEXEC) != nullptr);
	KTEST_ASSERT_TRUE(t, tm.add(DATA, NPAGES, VM_ANON_RW) != nullptr);
	KTEST_ASSERT_EQ(t, tm.fault(CODE, FAULT_FLAG_WRITE), 0u);
	memcpy(tm.data(CODE), touch_pages, sizeof(touch_pages));

	user_fault_run u = { &tm, 0 };
	user_run run;
	run.kernel_part = enter_test_mm;
	run.arg = &u;
	run.ip = CODE;
	run.sp = 0;
	bool ran = run.go();
	// Back in the test's task, still on the test address space's tables.
	struct task_struct *self = get_current();
	unsigned long flags;
	local_irq_save(flags);
	switch_mm_irqs_off(tm.mm, self->active_mm, self);
	local_irq_restore(flags);
	KTEST_EXPECT_TRUE(t, ran);
	if (ran) {
		KTEST_EXPECT_EQ(t, run.tt.task->min_flt - u.min_flt_before_user, 2 * NPAGES);
		KTEST_EXPECT_EQ(t, run.tt.task->maj_flt, 0u);
	}
	unsigned int written = 0;
	for (unsigned long i = 0; i < NPAGES; i++) {
		const unsigned char *d = tm.data(DATA + i * PAGE_SIZE);
		if (d && d[0] == 1 && pte_pfn(tm.pte(DATA + i * PAGE_SIZE)) != zero_pfn)
			written++;
	}
	KTEST_EXPECT_EQ(t, written, (unsigned int)NPAGES);
	KTEST_EXPECT_EQ(t, tm.rss(MM_ANONPAGES), (long)NPAGES + 1);
	run.destroy();
	tm.destroy();
}
