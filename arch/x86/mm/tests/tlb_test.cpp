// TLB flushing and address-space switching: a changed kernel mapping becomes visible only
// through a flush, the single-page ceiling, and the ASID and generation rules of the switch
// (against recording MMU operations, with PCID presented to the switch code, since the
// emulated processor has none and no fake address space may really be loaded).
#include "testing/ktest/ktest.h"
#include <asm/hardirq.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/stacktrace.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/mm_struct.h>
#include <orvex/sched.h>
#include <orvex/string.h>

KTEST_SUITE(x86_tlb, KTEST_EARLY);

namespace {

// Records what the flush and switch code asked of the MMU.
struct recorder {
	unsigned int one_user, local, global, cr3_writes;
	unsigned long last_cr3;
	unsigned long addrs[64];
};
recorder rec;

void rec_flush_user(void) { rec.local++; }
void rec_flush_kernel(void) { rec.global++; }
void rec_flush_one_user(unsigned long addr)
{
	if (rec.one_user < 64)
		rec.addrs[rec.one_user] = addr;
	rec.one_user++;
}
void rec_write_cr3(unsigned long cr3)
{
	rec.cr3_writes++;
	rec.last_cr3 = cr3;
}

// Installs the recorders (and, if asked, presents PCID) with interrupts off, and puts the
// processor's TLB state, the operations and the feature back at the end.
struct recording {
	struct pv_mmu_ops saved_ops = pv_mmu_ops;
	struct tlb_state saved_state;
	bool had_pcid = boot_cpu_has(X86_FEATURE_PCID);
	bool fake_pcid;
	unsigned long flags;

	explicit recording(bool pcid) : fake_pcid(pcid && !boot_cpu_has(X86_FEATURE_PCID))
	{
		local_irq_save(flags);
		saved_state = *cpu_ptr(&cpu_tlbstate, smp_processor_id());
		pv_mmu_ops.flush_tlb_user = rec_flush_user;
		pv_mmu_ops.flush_tlb_kernel = rec_flush_kernel;
		pv_mmu_ops.flush_tlb_one_user = rec_flush_one_user;
		pv_mmu_ops.write_cr3 = rec_write_cr3;
		if (fake_pcid)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_PCID);
		rec = {};
		// A known starting state: the kernel's address space in slot 0.
		struct tlb_state *ts = state();
		ts->loaded_mm_asid = 0;
		ts->next_asid = 1;
		for (auto &c : ts->ctxs)
			c.ctx_id = 0;
		ts->ctxs[0].ctx_id = init_mm.context.ctx_id;
		ts->ctxs[0].tlb_gen = (u64)atomic64_read(&init_mm.context.tlb_gen);
	}
	~recording()
	{
		if (fake_pcid)
			__atomic_fetch_and(&boot_cpu_data.x86_capability[X86_FEATURE_PCID / 32],
					   ~(1U << (X86_FEATURE_PCID % 32)), __ATOMIC_RELAXED);
		*state() = saved_state;
		WRITE_ONCE(cpu_ptr(&cpu_tlbstate_shared, smp_processor_id())->is_lazy, false);
		pv_mmu_ops = saved_ops;
		local_irq_restore(flags);
	}
	static struct tlb_state *state() { return cpu_ptr(&cpu_tlbstate, smp_processor_id()); }
};

// Fake address spaces: identities of their own, the kernel's table (never really loaded).
struct mm_struct fake_mm[8];

struct mm_struct *new_mm(int i)
{
	struct mm_struct *mm = &fake_mm[i];
	*mm = {};
	mm->pgd = swapper_pg_dir;
	init_new_context(nullptr, mm);
	return mm;
}

unsigned long pcid_of(unsigned long cr3) { return cr3 & X86_CR3_PCID_MASK; }
bool noflush(unsigned long cr3) { return cr3 & X86_CR3_PCID_NOFLUSH; }

// Two pages with different contents behind one test address.
char __page_aligned_bss page_a[PAGE_SIZE];
char __page_aligned_bss page_b[PAGE_SIZE];

pte_t *test_pte(unsigned long va)
{
	pgd_t *pgd = pgd_offset_k(va);
	if (!pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(p4d_offset(pgd, va), va);
	if (!pud_present(*pud) || pud_leaf(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, va);
	if (!pmd_present(*pmd) || pmd_leaf(*pmd))
		return nullptr;
	return pte_offset_kernel(pmd, va);
}

} // namespace

// A changed kernel mapping is seen only after the flush (the emulated TLB keeps the old
// translation until then).
KTEST(x86_tlb, flush_makes_change_visible)
{
	// A fixmap slot no fixed mapping uses.
	unsigned long va = __fix_to_virt(100);
	pte_t *ptep = test_pte(va);
	KTEST_ASSERT_TRUE(t, ptep != nullptr);
	KTEST_ASSERT_TRUE(t, pte_none(*ptep));
	memset(page_a, 0xaa, PAGE_SIZE);
	memset(page_b, 0xbb, PAGE_SIZE);
	volatile unsigned char *p = (volatile unsigned char *)va;

	set_pte(ptep, pfn_pte(__pa_symbol(page_a) >> PAGE_SHIFT, PAGE_KERNEL));
	flush_tlb_kernel_range(va, va + PAGE_SIZE);
	KTEST_EXPECT_EQ(t, p[0], 0xaa);

	set_pte(ptep, pfn_pte(__pa_symbol(page_b) >> PAGE_SHIFT, PAGE_KERNEL));
	KTEST_EXPECT_EQ(t, p[1], 0xaa);
	flush_tlb_kernel_range(va, va + PAGE_SIZE);
	KTEST_EXPECT_EQ(t, p[2], 0xbb);

	// The single-page form and the full flush do the same.
	set_pte(ptep, pfn_pte(__pa_symbol(page_a) >> PAGE_SHIFT, PAGE_KERNEL));
	KTEST_EXPECT_EQ(t, p[3], 0xbb);
	flush_tlb_one_kernel(va);
	KTEST_EXPECT_EQ(t, p[4], 0xaa);
	set_pte(ptep, pfn_pte(__pa_symbol(page_b) >> PAGE_SHIFT, PAGE_KERNEL));
	KTEST_EXPECT_EQ(t, p[5], 0xaa);
	flush_tlb_all();
	KTEST_EXPECT_EQ(t, p[6], 0xbb);

	pte_clear(&init_mm, va, ptep);
	flush_tlb_one_kernel(va);
}

// 33 pages are invalidated one by one, 34 flush everything; for kernel ranges and for an
// address space's ranges of any stride.
KTEST(x86_tlb, single_page_ceiling)
{
	recording r(false);
	const unsigned long base = 0x40000000;

	KTEST_EXPECT_EQ(t, tlb_single_page_flush_ceiling, 33UL);
	flush_tlb_kernel_range(base, base + 33 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, rec.one_user, 33U);
	KTEST_EXPECT_EQ(t, rec.addrs[32], base + 32 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, rec.global + rec.local, 0U);
	rec = {};
	flush_tlb_kernel_range(base, base + 34 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, rec.one_user, 0U);
	KTEST_EXPECT_EQ(t, rec.global + rec.local, 1U);

	struct mm_struct *mm = new_mm(0);
	switch_mm_irqs_off(nullptr, mm, nullptr);
	static const unsigned int strides[] = { PAGE_SHIFT, PMD_SHIFT };
	for (unsigned int shift : strides) {
		rec = {};
		flush_tlb_mm_range(mm, base, base + (33UL << shift), shift, false);
		KTEST_EXPECT_EQ(t, rec.one_user, 33U);
		KTEST_EXPECT_EQ(t, rec.addrs[1], base + (1UL << shift));
		KTEST_EXPECT_EQ(t, rec.local, 0U);
		rec = {};
		flush_tlb_mm_range(mm, base, base + (34UL << shift), shift, false);
		KTEST_EXPECT_EQ(t, rec.one_user, 0U);
		KTEST_EXPECT_EQ(t, rec.local, 1U);
	}
	// The processor has caught up with every flush of the address space.
	KTEST_EXPECT_EQ(t, r.state()->ctxs[r.state()->loaded_mm_asid].tlb_gen,
			(u64)atomic64_read(&mm->context.tlb_gen));

	// A ceiling of 0 makes every non-empty ranged flush a full one.
	unsigned long saved = tlb_single_page_flush_ceiling;
	tlb_single_page_flush_ceiling = 0;
	rec = {};
	flush_tlb_mm_range(mm, base, base + PAGE_SIZE, PAGE_SHIFT, false);
	KTEST_EXPECT_EQ(t, rec.one_user, 0U);
	KTEST_EXPECT_EQ(t, rec.local, 1U);
	tlb_single_page_flush_ceiling = saved;

	// A flush of an address space that is not loaded does nothing here.
	switch_mm_irqs_off(nullptr, &init_mm, nullptr);
	rec = {};
	flush_tlb_mm_range(mm, base, base + PAGE_SIZE, PAGE_SHIFT, false);
	KTEST_EXPECT_EQ(t, rec.one_user + rec.local + rec.global, 0U);
}

// ASID slots: a new address space takes the next slot and flushes it; returning to one
// whose generation did not move keeps its entries; a moved generation flushes; after
// slots 1 to 5 the next new address space takes slot 0.
KTEST(x86_tlb, asid_rules)
{
	recording r(true);
	struct mm_struct *a = new_mm(0), *b = new_mm(1);

	switch_mm_irqs_off(nullptr, a, nullptr);
	KTEST_EXPECT_EQ(t, rec.cr3_writes, 1U);
	KTEST_EXPECT_EQ(t, pcid_of(rec.last_cr3), 2UL); // slot 1
	KTEST_EXPECT_FALSE(t, noflush(rec.last_cr3));
	KTEST_EXPECT_EQ(t, rec.last_cr3 & ~0xfffUL, __pa(swapper_pg_dir) | sme_me_mask);
	KTEST_EXPECT_TRUE(t, cpumask_test_cpu(0, mm_cpumask(a)));

	switch_mm_irqs_off(nullptr, b, nullptr);
	KTEST_EXPECT_EQ(t, pcid_of(rec.last_cr3), 3UL); // slot 2
	KTEST_EXPECT_FALSE(t, cpumask_test_cpu(0, mm_cpumask(a)));

	// Back to A within the slots: its entries are kept.
	switch_mm_irqs_off(nullptr, a, nullptr);
	KTEST_EXPECT_EQ(t, pcid_of(rec.last_cr3), 2UL);
	KTEST_EXPECT_TRUE(t, noflush(rec.last_cr3));

	// A's generation moves while B runs: returning to A flushes its slot.
	switch_mm_irqs_off(nullptr, b, nullptr);
	atomic64_inc(&a->context.tlb_gen);
	switch_mm_irqs_off(nullptr, a, nullptr);
	KTEST_EXPECT_EQ(t, pcid_of(rec.last_cr3), 2UL);
	KTEST_EXPECT_FALSE(t, noflush(rec.last_cr3));
	KTEST_EXPECT_EQ(t, r.state()->ctxs[1].tlb_gen, 1ULL);

	// Another thread of the same process: no CR3 write at all.
	unsigned int writes = rec.cr3_writes;
	switch_mm_irqs_off(nullptr, a, nullptr);
	KTEST_EXPECT_EQ(t, rec.cr3_writes, writes);

	// Slots 3, 4, 5 go to new address spaces; the next one takes slot 0 and flushes.
	for (int i = 2; i <= 4; i++) {
		switch_mm_irqs_off(nullptr, new_mm(i), nullptr);
		KTEST_EXPECT_EQ(t, pcid_of(rec.last_cr3), (unsigned long)(i + 2));
	}
	struct mm_struct *f = new_mm(5);
	switch_mm_irqs_off(nullptr, f, nullptr);
	KTEST_EXPECT_EQ(t, pcid_of(rec.last_cr3), 1UL);
	KTEST_EXPECT_FALSE(t, noflush(rec.last_cr3));
	KTEST_EXPECT_EQ(t, r.state()->next_asid, 1);
	// And the one after that takes slot 1, evicting A, which then misses.
	switch_mm_irqs_off(nullptr, new_mm(6), nullptr);
	KTEST_EXPECT_EQ(t, pcid_of(rec.last_cr3), 2UL);
	switch_mm_irqs_off(nullptr, a, nullptr);
	KTEST_EXPECT_EQ(t, pcid_of(rec.last_cr3), 3UL);
	KTEST_EXPECT_FALSE(t, noflush(rec.last_cr3));

	// The kernel's address space lost slot 0 to F: it misses too.
	switch_mm_irqs_off(nullptr, &init_mm, nullptr);
	KTEST_EXPECT_EQ(t, pcid_of(rec.last_cr3), 4UL);
	KTEST_EXPECT_FALSE(t, noflush(rec.last_cr3));
}

// Without PCID every switch to another address space flushes, with ASID 0.
KTEST(x86_tlb, no_pcid)
{
	if (boot_cpu_has(X86_FEATURE_PCID))
		return;
	recording r(false);
	struct mm_struct *a = new_mm(0), *b = new_mm(1);

	switch_mm_irqs_off(nullptr, a, nullptr);
	switch_mm_irqs_off(nullptr, b, nullptr);
	switch_mm_irqs_off(nullptr, a, nullptr);
	KTEST_EXPECT_EQ(t, rec.cr3_writes, 3U);
	KTEST_EXPECT_EQ(t, rec.last_cr3, __pa(swapper_pg_dir) | sme_me_mask);
	KTEST_EXPECT_EQ(t, r.state()->loaded_mm_asid, 0);
	switch_mm_irqs_off(nullptr, &init_mm, nullptr);
}

// Lazy mode: a kernel thread keeps the address space loaded; a flush of it meanwhile drops
// it for the kernel's, and a return whose generation moved flushes.
KTEST(x86_tlb, lazy)
{
	recording r(true);
	struct mm_struct *a = new_mm(0);
	struct tlb_state_shared *shared = cpu_ptr(&cpu_tlbstate_shared, smp_processor_id());

	switch_mm_irqs_off(nullptr, a, nullptr);
	enter_lazy_tlb(a, nullptr);
	KTEST_EXPECT_TRUE(t, shared->is_lazy);

	// Back from lazy mode with nothing flushed meanwhile: no CR3 write.
	unsigned int writes = rec.cr3_writes;
	switch_mm_irqs_off(nullptr, a, nullptr);
	KTEST_EXPECT_FALSE(t, shared->is_lazy);
	KTEST_EXPECT_EQ(t, rec.cr3_writes, writes);

	// A flusher saw this processor lazy and skipped it: the return flushes.
	enter_lazy_tlb(a, nullptr);
	atomic64_inc(&a->context.tlb_gen);
	switch_mm_irqs_off(nullptr, a, nullptr);
	KTEST_EXPECT_EQ(t, rec.cr3_writes, writes + 1);
	KTEST_EXPECT_FALSE(t, noflush(rec.last_cr3));

	// A flush while lazy switches to the kernel's address space.
	enter_lazy_tlb(a, nullptr);
	flush_tlb_mm_range(a, 0x1000, 0x2000, PAGE_SHIFT, false);
	KTEST_EXPECT_TRUE(t, r.state()->loaded_mm == &init_mm);
	KTEST_EXPECT_FALSE(t, cpumask_test_cpu(0, mm_cpumask(a)));
	// Lazy on the kernel's own address space is not lazy at all.
	enter_lazy_tlb(&init_mm, nullptr);
	KTEST_EXPECT_FALSE(t, shared->is_lazy);
	leave_mm();
	KTEST_EXPECT_TRUE(t, r.state()->loaded_mm == &init_mm);
}

// A switch to a user task records its address space with what it asked of the speculation
// controls in the low bits; a kernel thread changes nothing.
KTEST(x86_tlb, last_user_mm_spec_bits)
{
	recording r(true);
	const struct {
		unsigned long tif;
		unsigned long bits;
	} cases[] = {
		{ 0, 0 },
		{ 1UL << TIF_SPEC_IB, LAST_USER_MM_IBPB },
		{ 1UL << TIF_SPEC_L1D_FLUSH, LAST_USER_MM_L1D_FLUSH },
		{ (1UL << TIF_SPEC_IB) | (1UL << TIF_SPEC_L1D_FLUSH) | (1UL << TIF_NOTSC),
		  LAST_USER_MM_IBPB | LAST_USER_MM_L1D_FLUSH },
	};
	for (const auto &c : cases) {
		struct mm_struct *a = new_mm(0);
		static struct task_struct task;
		task = {};
		task.mm = a;
		task.thread_info.flags = c.tif;
		switch_mm_irqs_off(nullptr, a, &task);
		KTEST_EXPECT_EQ(t, r.state()->last_user_mm_spec, (unsigned long)a | c.bits);
		// A kernel thread borrowing the address space leaves the record alone.
		static struct task_struct kthread;
		kthread = {};
		switch_mm_irqs_off(nullptr, &init_mm, &kthread);
		KTEST_EXPECT_EQ(t, r.state()->last_user_mm_spec, (unsigned long)a | c.bits);
	}
}

// A flush request from another processor is counted as a TLB interrupt here; one of this
// processor's own is not.
KTEST(x86_tlb, remote_flush_counted)
{
	recording r(false);
	struct mm_struct *a = new_mm(0);
	unsigned int me = (unsigned int)smp_processor_id();
	const struct {
		unsigned int initiating_cpu;
		unsigned int counted;
	} cases[] = { { me + 1, 1 }, { me, 0 } };
	for (const auto &c : cases) {
		struct flush_tlb_info info = {};
		info.mm = a; // not loaded here: nothing to flush
		info.initiating_cpu = c.initiating_cpu;
		unsigned int before = this_cpu_read(irq_stat.irq_tlb_count);
		flush_tlb_func(&info);
		KTEST_EXPECT_EQ(t, this_cpu_read(irq_stat.irq_tlb_count) - before, c.counted);
	}
}

// Flush requests reach a processor that may hold entries of the address space.
KTEST(x86_tlb, should_flush)
{
	recording r(false);
	struct mm_struct *a = new_mm(0), *b = new_mm(1);
	struct flush_tlb_info info = {};
	int cpu = smp_processor_id();

	switch_mm_irqs_off(nullptr, a, nullptr);
	info.mm = nullptr;
	KTEST_EXPECT_TRUE(t, should_flush_tlb(cpu, &info));
	info.mm = a;
	KTEST_EXPECT_TRUE(t, should_flush_tlb(cpu, &info));
	info.mm = b;
	KTEST_EXPECT_FALSE(t, should_flush_tlb(cpu, &info));
	info.trim_cpumask = 1;
	KTEST_EXPECT_TRUE(t, should_flush_tlb(cpu, &info));
	enter_lazy_tlb(a, nullptr);
	info.mm = a;
	KTEST_EXPECT_FALSE(t, should_flush_tlb(cpu, &info));
	switch_mm_irqs_off(nullptr, a, nullptr);
	r.state()->loaded_mm = LOADED_MM_SWITCHING;
	info.mm = b;
	info.trim_cpumask = 0;
	KTEST_EXPECT_TRUE(t, should_flush_tlb(cpu, &info));
	r.state()->loaded_mm = a;
	switch_mm_irqs_off(nullptr, &init_mm, nullptr);
}

// User memory may be touched from an NMI only while the current task's address space is
// the loaded one, never in the middle of a switch.
KTEST(x86_tlb, nmi_uaccess)
{
	recording r(false);
	struct mm_struct *a = new_mm(0);
	struct task_struct *cur = get_current();
	struct mm_struct *saved_mm = cur->mm;

	KTEST_EXPECT_FALSE(t, nmi_uaccess_okay());
	cur->mm = a;
	KTEST_EXPECT_FALSE(t, nmi_uaccess_okay());
	switch_mm_irqs_off(nullptr, a, nullptr);
	KTEST_EXPECT_TRUE(t, nmi_uaccess_okay());
	r.state()->loaded_mm = LOADED_MM_SWITCHING;
	KTEST_EXPECT_FALSE(t, nmi_uaccess_okay());
	r.state()->loaded_mm = a;
	switch_mm_irqs_off(nullptr, &init_mm, nullptr);
	cur->mm = saved_mm;
}
