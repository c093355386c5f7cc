// User-mode faults through the real exception entry: a hand-assembled program in a test
// address space reads, then writes, 64 untouched anonymous pages.
#include "mm/tests/vm_fixture.h"
#include "arch/x86/entry/tests/user_mode_fixture.h"
#include <asm/mmu_context.h>
#include <asm/tlbflush.h>
#include <orvex/mman.h>
#include <orvex/sched/signal.h>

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

namespace {

constexpr unsigned long HEAP = 0x20000000;

// mmap(0, 16 KiB, read-write, private anonymous); writes its first and last pages;
// brk(HEAP + 8 KiB); a write into the heap's first page; int3. The results stay in rbx
// (mmap) and r13 (brk). (munmap is left to the kernel side: its unmap walk reschedules,
// which this hand-run task cannot.)
constexpr unsigned char map_unmap_brk[] = {
	0x48, 0xc7, 0xc0, 0x09, 0x00, 0x00, 0x00, // mov $9, %rax
	0x31, 0xff,				  // xor %edi, %edi
	0xbe, 0x00, 0x40, 0x00, 0x00,		  // mov $0x4000, %esi
	0xba, 0x03, 0x00, 0x00, 0x00,		  // mov $3, %edx
	0x41, 0xba, 0x22, 0x00, 0x00, 0x00,	  // mov $0x22, %r10d
	0x49, 0xc7, 0xc0, 0xff, 0xff, 0xff, 0xff, // mov $-1, %r8
	0x45, 0x31, 0xc9,			  // xor %r9d, %r9d
	0x0f, 0x05,				  // syscall
	0x48, 0x89, 0xc3,			  // mov %rax, %rbx
	0xc6, 0x00, 0x01,			  // movb $1, (%rax)
	0xc6, 0x80, 0x00, 0x30, 0x00, 0x00, 0x01, // movb $1, 0x3000(%rax)
	0x48, 0xc7, 0xc0, 0x0c, 0x00, 0x00, 0x00, // mov $12, %rax
	0x48, 0xc7, 0xc7, 0x00, 0x20, 0x00, 0x20, // mov $0x20002000, %rdi
	0x0f, 0x05,				  // syscall
	0x49, 0x89, 0xc5,			  // mov %rax, %r13
	0xc6, 0x87, 0xff, 0xef, 0xff, 0xff, 0x07, // movb $7, -0x1001(%rdi)
	0xcc,					  // int3
};

// The test task lays its address space out as a new program would, its heap at HEAP.
void enter_laid_out_mm(user_run *r)
{
	auto *u = (user_fault_run *)r->arg;
	struct rlimit stack = { 8UL << 20, RLIM_INFINITY };
	get_current()->flags &= ~PF_RANDOMIZE;
	arch_pick_mmap_layout(u->tm->mm, &stack);
	u->tm->mm->start_brk = u->tm->mm->brk = HEAP;
	// The limits the calls check are the test's own.
	get_current()->signal = r->boot->signal;
	enter_test_mm(r);
}

} // namespace

// The task maps and touches anonymous memory and grows its heap with its own system calls;
// the mapping is then removed as munmap removes it.
KTEST(vm_fault, user_mode_mmap_brk)
{
	test_mm tm;
	KTEST_ASSERT_TRUE(t, tm.create());
	KTEST_ASSERT_TRUE(t, tm.add(CODE, 1, VM_ANON_RW | VM_EXEC | VM_MAYEXEC) != nullptr);
	KTEST_ASSERT_EQ(t, tm.fault(CODE, FAULT_FLAG_WRITE), 0u);
	memcpy(tm.data(CODE), map_unmap_brk, sizeof(map_unmap_brk));

	user_fault_run u = { &tm, 0 };
	user_run run;
	run.kernel_part = enter_laid_out_mm;
	run.arg = &u;
	run.ip = CODE;
	run.sp = 0;
	bool ran = run.go();
	struct task_struct *self = get_current();
	unsigned long flags;
	local_irq_save(flags);
	switch_mm_irqs_off(tm.mm, self->active_mm, self);
	local_irq_restore(flags);
	KTEST_EXPECT_TRUE(t, ran);
	if (ran) {
		// Without randomisation the first top-down mapping ends at the mmap base.
		KTEST_EXPECT_EQ(t, run.at_int3.bx, tm.mm->mmap_base - 0x4000);
		KTEST_EXPECT_EQ(t, run.at_int3.r13, HEAP + 0x2000);
		KTEST_EXPECT_EQ(t, run.tt.task->min_flt - u.min_flt_before_user, 3u);
		KTEST_EXPECT_EQ(t, tm.rss(MM_ANONPAGES), 4L);
		mmap_write_lock(tm.mm);
		KTEST_EXPECT_EQ(t, do_munmap(tm.mm, run.at_int3.bx, 0x4000, nullptr), 0);
		mmap_write_unlock(tm.mm);
		KTEST_EXPECT_TRUE(t, vma_lookup(tm.mm, run.at_int3.bx) == nullptr);
	}
	struct vm_area_struct *heap = vma_lookup(tm.mm, HEAP);
	KTEST_ASSERT_TRUE(t, heap != nullptr);
	KTEST_EXPECT_EQ(t, heap->vm_end, HEAP + 0x2000);
	KTEST_EXPECT_EQ(t, tm.mm->brk, HEAP + 0x2000);
	const unsigned char *d = tm.data(HEAP + 0xfff);
	KTEST_EXPECT_TRUE(t, d && *d == 7);
	KTEST_EXPECT_EQ(t, tm.rss(MM_ANONPAGES), 2L);
	run.tt.task->signal = nullptr;
	run.destroy();
	tm.destroy();
}
