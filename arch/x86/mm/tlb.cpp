// Loading address spaces into the processor and keeping TLBs coherent with page-table
// changes: per-processor ASID slots so that recently run address spaces keep their TLB
// entries, a flush generation per address space so that a processor flushes only when it is
// behind, lazy borrowing of the loaded address space by kernel threads, and the ranged,
// kernel and full flushes.
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/percpu_stubs.h>
#include <asm/pgtable.h>
#include <asm/processor-flags.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>
#include <asm/tlbflush.h>
#include <orvex/smp.h>
#include <orvex/atomic.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/cpumask.h>
#include <orvex/jiffies.h>
#include <orvex/mm_struct.h>
#include <orvex/panic.h>
#include <orvex/sched.h>

extern "C" {

DEFINE_PER_CPU_GS(struct tlb_state, cpu_tlbstate) __aligned(64) = {
	&init_mm, 0, 0, 1, false, 0, ~0UL, {},
};
DEFINE_PER_CPU_GS(struct tlb_state_shared, cpu_tlbstate_shared);

unsigned long tlb_single_page_flush_ceiling = 33;
u64 last_mm_ctx_id = 1;

struct pv_mmu_ops pv_mmu_ops = {
	native_flush_tlb_local, native_flush_tlb_global, native_flush_tlb_one_user,
	native_flush_tlb_multi, native_write_cr3, __native_read_cr3, native_tlb_remove_table,
};

} // extern "C"

namespace {

constexpr unsigned long CR3_ADDR_MASK = 0x7ffffffffffff000UL;
constexpr unsigned long X86_CR3_LAM_U57 = 1UL << 61;
constexpr unsigned long X86_CR3_LAM_U48 = 1UL << 62;

// The flush request of each processor: filled by its own flushes, read by the others.
DEFINE_PER_CPU_GS(struct flush_tlb_info, flush_tlb_info_slot) __aligned(64);

inline struct tlb_state *this_tlbstate(void) { return cpu_ptr(&cpu_tlbstate, smp_processor_id()); }
inline struct tlb_state *tlbstate_of(int cpu) { return cpu_ptr(&cpu_tlbstate, cpu); }
inline struct tlb_state_shared *tlbstate_shared_of(int cpu) { return cpu_ptr(&cpu_tlbstate_shared, cpu); }

// Kernel PCID of ASID slot a; the user PCID adds bit 11.
inline u16 kern_pcid(u16 asid) { return (u16)(asid + 1); }
inline u16 user_pcid(u16 asid) { return (u16)(kern_pcid(asid) | (1U << X86_CR3_PTI_PCID_USER_BIT)); }

inline unsigned long build_cr3(pgd_t *pgd, u16 asid)
{
	unsigned long cr3 = __pa(pgd) | sme_me_mask;
	if (boot_cpu_has(X86_FEATURE_PCID))
		return cr3 | kern_pcid(asid);
	WARN_ON_ONCE(asid != 0);
	return cr3;
}

inline unsigned long build_cr3_noflush(pgd_t *pgd, u16 asid)
{
	// Without PCID every switch flushes: the no-flush form never arises.
	WARN_ON_ONCE(!boot_cpu_has(X86_FEATURE_PCID));
	return build_cr3(pgd, asid) | X86_CR3_PCID_NOFLUSH;
}

inline void write_cr3(unsigned long cr3) { pv_mmu_ops.write_cr3(cr3); }

void load_new_mm_cr3(pgd_t *pgdir, u16 new_asid, bool need_flush)
{
	unsigned long new_mm_cr3;

	if (need_flush) {
		invalidate_user_asid(new_asid);
		new_mm_cr3 = build_cr3(pgdir, new_asid);
	} else {
		new_mm_cr3 = build_cr3_noflush(pgdir, new_asid);
	}
	write_cr3(new_mm_cr3);
}

// A kernel-address flush under page-table isolation must also reach the ASIDs that are not
// loaded: forget them, so that their next use flushes.
void clear_asid_other(struct tlb_state *ts)
{
	if (!boot_cpu_has(X86_FEATURE_PTI)) {
		WARN_ON_ONCE(1);
		return;
	}
	for (u16 asid = 0; asid < TLB_NR_DYN_ASIDS; asid++) {
		if (asid == ts->loaded_mm_asid)
			continue;
		ts->ctxs[asid].ctx_id = 0;
	}
	ts->invalidate_other = false;
}

void choose_new_asid(struct tlb_state *ts, struct mm_struct *next, u64 next_tlb_gen,
		     u16 *new_asid, bool *need_flush)
{
	if (!boot_cpu_has(X86_FEATURE_PCID)) {
		*new_asid = 0;
		*need_flush = true;
		return;
	}
	if (ts->invalidate_other)
		clear_asid_other(ts);

	for (u16 asid = 0; asid < TLB_NR_DYN_ASIDS; asid++) {
		if (ts->ctxs[asid].ctx_id != next->context.ctx_id)
			continue;
		*new_asid = asid;
		*need_flush = ts->ctxs[asid].tlb_gen < next_tlb_gen;
		return;
	}

	// Not cached here: take the slots in turn, slot 0 first after the last.
	*new_asid = ts->next_asid++;
	if (*new_asid >= TLB_NR_DYN_ASIDS) {
		*new_asid = 0;
		ts->next_asid = 1;
	}
	*need_flush = true;
}

// The last user address space that ran, with the task's requests for an indirect-branch
// barrier (bit 0) and an L1D flush (bit 1) folded into its low bits.
static_assert(TIF_SPEC_L1D_FLUSH == TIF_SPEC_IB + 1);
unsigned long mm_mangle_tif_spec_bits(struct task_struct *next)
{
	unsigned long spec_bits = (read_task_thread_flags(next) >> TIF_SPEC_IB) & LAST_USER_MM_SPEC_MASK;
	return (unsigned long)next->mm | spec_bits;
}

// The speculation barriers between address spaces belong to the mitigation selection, which
// is not built (none is selected); what is tracked here is the last user address space that
// ran and what it asked for, which those barriers compare against.
void cond_mitigation(struct tlb_state *ts, struct task_struct *next)
{
	if (!next || !next->mm)
		return;
	ts->last_user_mm_spec = mm_mangle_tif_spec_bits(next);
}

// User-mode RDPMC follows the address space's permitting events (the performance-event
// switches that could force it on or off are not built: neither is set).
void cr4_update_pce_mm(struct mm_struct *mm)
{
	if (mm != &init_mm && mm != LOADED_MM_SWITCHING && atomic_read(&mm->context.perf_rdpmc_allowed))
		cr4_set_bits_irqsoff(X86_CR4_PCE);
	else
		cr4_clear_bits_irqsoff(X86_CR4_PCE);
}

// The flush runs on every online processor of the mask that the condition picks, this one
// with interrupts off, the others through a cross-processor call waited for.
void on_cpus_cond(const struct cpumask *mask, bool (*cond)(int, void *), void (*func)(void *),
		  void *info)
{
	on_each_cpu_cond_mask(cond, func, info, true, mask);
}

inline void on_each_cpu_call(void (*func)(void *), void *info)
{
	on_cpus_cond(cpu_online_mask, nullptr, func, info);
}

struct flush_tlb_info *get_flush_tlb_info(struct mm_struct *mm, unsigned long start,
					  unsigned long end, unsigned int stride_shift,
					  bool freed_tables, u64 new_tlb_gen)
{
	struct flush_tlb_info *info = cpu_ptr(&flush_tlb_info_slot, smp_processor_id());

	info->mm = mm;
	info->start = start;
	info->end = end;
	info->stride_shift = (u8)stride_shift;
	info->freed_tables = freed_tables;
	info->new_tlb_gen = new_tlb_gen;
	info->initiating_cpu = (unsigned int)smp_processor_id();
	info->trim_cpumask = 0;
	return info;
}

void do_kernel_range_flush(void *info)
{
	const struct flush_tlb_info *f = (const struct flush_tlb_info *)info;
	for (unsigned long addr = f->start; addr < f->end; addr += PAGE_SIZE)
		flush_tlb_one_kernel(addr);
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------------------
// Switching

void switch_mm(struct mm_struct *, struct mm_struct *next, struct task_struct *tsk)
{
	unsigned long flags;
	local_irq_save(flags);
	switch_mm_irqs_off(nullptr, next, tsk);
	local_irq_restore(flags);
}

void switch_mm_irqs_off(struct mm_struct *, struct mm_struct *next, struct task_struct *tsk)
{
	struct tlb_state *ts = this_tlbstate();
	struct tlb_state_shared *shared = tlbstate_shared_of(smp_processor_id());
	struct mm_struct *prev = ts->loaded_mm;
	u16 prev_asid = ts->loaded_mm_asid;
	bool was_lazy = shared->is_lazy;
	unsigned int cpu = (unsigned int)smp_processor_id();
	u64 next_tlb_gen;
	bool need_flush;
	u16 new_asid;

	if (was_lazy)
		WRITE_ONCE(shared->is_lazy, false);

	if (prev == next) {
		// Another thread of the same process, or back from lazy mode.
		if (next != &init_mm && !cpumask_test_cpu(cpu, mm_cpumask(next))) {
			WARN_ON_ONCE(1);
			cpumask_set_cpu(cpu, mm_cpumask(next));
		}
		if (!was_lazy)
			return;
		// Pairs with the generation increment of a flusher that did not see this
		// processor lazy: either it flushed us or we see its generation.
		smp_mb();
		next_tlb_gen = (u64)atomic64_read(&next->context.tlb_gen);
		if (ts->ctxs[prev_asid].tlb_gen == next_tlb_gen)
			return;
		new_asid = prev_asid;
		need_flush = true;
	} else {
		cond_mitigation(ts, tsk);

		if (prev != &init_mm)
			cpumask_clear_cpu(cpu, mm_cpumask(prev));
		if (next != &init_mm)
			cpumask_set_cpu(cpu, mm_cpumask(next));
		next_tlb_gen = (u64)atomic64_read(&next->context.tlb_gen);

		choose_new_asid(ts, next, next_tlb_gen, &new_asid, &need_flush);

		// Remote flushers and NMIs treat the window of the switch conservatively.
		WRITE_ONCE(ts->loaded_mm, LOADED_MM_SWITCHING);
		barrier();
	}

	if (need_flush) {
		ts->ctxs[new_asid].ctx_id = next->context.ctx_id;
		ts->ctxs[new_asid].tlb_gen = next_tlb_gen;
		load_new_mm_cr3(next->pgd, new_asid, true);
	} else {
		load_new_mm_cr3(next->pgd, new_asid, false);
	}
	barrier();

	WRITE_ONCE(ts->loaded_mm, next);
	ts->loaded_mm_asid = new_asid;

	if (next != prev)
		cr4_update_pce_mm(next);
}

void enter_lazy_tlb(struct mm_struct *, struct task_struct *)
{
	if (gs_read(cpu_tlbstate.loaded_mm) == &init_mm)
		return;
	gs_write(cpu_tlbstate_shared.is_lazy, true);
}

void leave_mm(void)
{
	if (gs_read(cpu_tlbstate.loaded_mm) == &init_mm)
		return;
	WARN_ON(!gs_read(cpu_tlbstate_shared.is_lazy));
	switch_mm(nullptr, &init_mm, nullptr);
}

void initialize_tlbstate_and_flush(void)
{
	struct tlb_state *ts = this_tlbstate();
	struct mm_struct *mm = ts->loaded_mm;
	unsigned long cr3 = pv_mmu_ops.read_cr3();

	WARN_ON((cr3 & CR3_ADDR_MASK) != (__pa(mm->pgd) | sme_me_mask));
	WARN_ON(cr3 & (X86_CR3_LAM_U48 | X86_CR3_LAM_U57));
	WARN_ON(boot_cpu_has(X86_FEATURE_PCID) && !(cr4_read_shadow() & X86_CR4_PCIDE));

	write_cr3(build_cr3(mm->pgd, 0));

	ts->last_user_mm_spec = 1;
	ts->loaded_mm_asid = 0;
	ts->next_asid = 1;
	ts->ctxs[0].ctx_id = mm->context.ctx_id;
	ts->ctxs[0].tlb_gen = (u64)atomic64_read(&init_mm.context.tlb_gen);
	for (u16 i = 1; i < TLB_NR_DYN_ASIDS; i++)
		ts->ctxs[i].ctx_id = 0;
}

unsigned long __get_current_cr3_fast(void)
{
	struct tlb_state *ts = this_tlbstate();
	return build_cr3(ts->loaded_mm->pgd, ts->loaded_mm_asid);
}

bool nmi_uaccess_okay(void)
{
	struct mm_struct *loaded = gs_read(cpu_tlbstate.loaded_mm);
	struct mm_struct *current_mm = get_current()->mm;

	// During a switch loaded_mm is the marker, which matches no address space.
	return loaded == current_mm && current_mm;
}

void cr4_update_pce(void *)
{
	unsigned long flags;
	local_irq_save(flags);
	cr4_update_pce_mm(gs_read(cpu_tlbstate.loaded_mm));
	local_irq_restore(flags);
}

// ---------------------------------------------------------------------------------------
// Flushing

void invalidate_user_asid(u16 asid)
{
	if (!boot_cpu_has(X86_FEATURE_PCID) || !boot_cpu_has(X86_FEATURE_PTI))
		return;
	struct tlb_state *ts = this_tlbstate();
	ts->user_pcid_flush_mask |= (unsigned short)(1U << kern_pcid(asid));
}

void native_flush_tlb_local(void)
{
	invalidate_user_asid(gs_read(cpu_tlbstate.loaded_mm_asid));
	// Rewriting CR3 with its own value flushes the current PCID's non-global entries.
	write_cr3(pv_mmu_ops.read_cr3());
}

void native_flush_tlb_global(void)
{
	if (boot_cpu_has(X86_FEATURE_INVPCID)) {
		struct {
			u64 pcid;
			u64 addr;
		} desc = { 0, 0 };
		// All contexts, global entries included.
		asm volatile("invpcid %0, %1" ::"m"(desc), "r"(2UL) : "memory");
		return;
	}
	// Toggling PGE flushes everything, global entries included.
	unsigned long flags;
	local_irq_save(flags);
	unsigned long cr4 = gs_read(cpu_tlbstate.cr4);
	native_write_cr4(cr4 ^ X86_CR4_PGE);
	native_write_cr4(cr4);
	local_irq_restore(flags);
}

void native_flush_tlb_one_user(unsigned long addr)
{
	asm volatile("invlpg (%0)" ::"r"(addr) : "memory");
	if (!boot_cpu_has(X86_FEATURE_PTI))
		return;
	u16 asid = gs_read(cpu_tlbstate.loaded_mm_asid);
	if (boot_cpu_has(X86_FEATURE_INVPCID) && (cr4_read_shadow() & X86_CR4_PCIDE)) {
		struct {
			u64 pcid;
			u64 addr;
		} desc = { user_pcid(asid), addr };
		asm volatile("invpcid %0, %1" ::"m"(desc), "r"(0UL) : "memory");
	} else {
		invalidate_user_asid(asid);
	}
}

void native_flush_tlb_multi(const struct cpumask *cpumask, const struct flush_tlb_info *info)
{
	// Lazy processors are spared unless page tables were freed: a lazy walker could
	// otherwise follow a freed table.
	on_cpus_cond(cpumask, info->freed_tables ? nullptr : should_flush_tlb, flush_tlb_func,
		     (void *)info);
}

void flush_tlb_local(void) { pv_mmu_ops.flush_tlb_user(); }
void flush_tlb_one_user(unsigned long addr) { pv_mmu_ops.flush_tlb_one_user(addr); }
void flush_tlb_multi(const struct cpumask *cpumask, const struct flush_tlb_info *info)
{
	pv_mmu_ops.flush_tlb_multi(cpumask, info);
}

void flush_tlb_one_kernel(unsigned long addr)
{
	flush_tlb_one_user(addr);
	// Under page-table isolation kernel mappings are not global: other ASIDs may hold
	// the address too.
	if (boot_cpu_has(X86_FEATURE_PTI))
		this_tlbstate()->invalidate_other = true;
}

void __flush_tlb_all(void)
{
	if (boot_cpu_has(X86_FEATURE_PGE))
		pv_mmu_ops.flush_tlb_kernel();
	else
		flush_tlb_local();
}

void do_flush_tlb_all(void *) { __flush_tlb_all(); }
void flush_tlb_all(void) { on_each_cpu_call(do_flush_tlb_all, nullptr); }

bool should_flush_tlb(int cpu, void *data)
{
	const struct flush_tlb_info *info = (const struct flush_tlb_info *)data;
	struct tlb_state *ts = tlbstate_of(cpu);

	if (READ_ONCE(tlbstate_shared_of(cpu)->is_lazy))
		return false;
	if (!info->mm)
		return true;
	struct mm_struct *loaded = READ_ONCE(ts->loaded_mm);
	if (loaded == LOADED_MM_SWITCHING || loaded == info->mm)
		return true;
	return info->trim_cpumask;
}

void flush_tlb_func(void *info)
{
	const struct flush_tlb_info *f = (const struct flush_tlb_info *)info;
	struct tlb_state *ts = this_tlbstate();
	struct mm_struct *loaded_mm = ts->loaded_mm;
	u16 loaded_mm_asid = ts->loaded_mm_asid;
	u64 local_tlb_gen = ts->ctxs[loaded_mm_asid].tlb_gen;

	if ((unsigned int)smp_processor_id() != f->initiating_cpu) {
		this_cpu_inc(irq_stat.irq_tlb_count);
		if (f->mm && f->mm != loaded_mm)
			return;
	}
	if (loaded_mm == &init_mm)
		return;
	if (READ_ONCE(tlbstate_shared_of(smp_processor_id())->is_lazy)) {
		// Nothing here needs the user address space: drop it rather than flush it.
		switch_mm_irqs_off(nullptr, &init_mm, nullptr);
		return;
	}
	if (f->new_tlb_gen && f->new_tlb_gen <= local_tlb_gen)
		return;

	u64 mm_tlb_gen = (u64)atomic64_read(&loaded_mm->context.tlb_gen);
	if (local_tlb_gen == mm_tlb_gen)
		return;
	WARN_ON_ONCE(local_tlb_gen > mm_tlb_gen);
	bool gen_ahead = WARN_ON_ONCE(f->new_tlb_gen > mm_tlb_gen);

	// A partial flush may only advance the recorded generation by one: it must be the
	// one flush this processor is missing.
	if (!gen_ahead && f->end != TLB_FLUSH_ALL && f->new_tlb_gen == local_tlb_gen + 1 &&
	    f->new_tlb_gen == mm_tlb_gen) {
		for (unsigned long addr = f->start; addr < f->end; addr += 1UL << f->stride_shift)
			flush_tlb_one_user(addr);
	} else {
		flush_tlb_local();
	}
	ts->ctxs[loaded_mm_asid].tlb_gen = mm_tlb_gen;
}

void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end,
			unsigned int stride_shift, bool freed_tables)
{
	int cpu = smp_processor_id();

	// 33 pages are still flushed one by one; 34 are not.
	if (end == TLB_FLUSH_ALL || ((end - start) >> stride_shift) > tlb_single_page_flush_ceiling) {
		start = 0;
		end = TLB_FLUSH_ALL;
	}

	// A full barrier: pairs with the generation read of a processor leaving lazy mode.
	u64 new_tlb_gen = (u64)atomic64_inc_return(&mm->context.tlb_gen);
	struct flush_tlb_info *info = get_flush_tlb_info(mm, start, end, stride_shift,
							 freed_tables, new_tlb_gen);

	if (cpumask_any_but(mm_cpumask(mm), (unsigned int)cpu) < nr_cpu_ids) {
		if (time_after(jiffies, mm->context.next_trim_cpumask)) {
			info->trim_cpumask = 1;
			mm->context.next_trim_cpumask = jiffies + HZ;
		}
		flush_tlb_multi(mm_cpumask(mm), info);
	} else if (mm == gs_read(cpu_tlbstate.loaded_mm)) {
		unsigned long flags;
		local_irq_save(flags);
		flush_tlb_func(info);
		local_irq_restore(flags);
	}
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	if (end == TLB_FLUSH_ALL || end - start > tlb_single_page_flush_ceiling << PAGE_SHIFT) {
		on_each_cpu_call(do_flush_tlb_all, nullptr);
		return;
	}
	struct flush_tlb_info *info = get_flush_tlb_info(nullptr, start, end, 0, false, 0);
	on_each_cpu_call(do_kernel_range_flush, info);
}

void arch_tlbbatch_flush(struct arch_tlbflush_unmap_batch *batch)
{
	int cpu = smp_processor_id();
	struct flush_tlb_info *info = get_flush_tlb_info(nullptr, 0, TLB_FLUSH_ALL, 0, false, 0);

	if (cpumask_any_but(&batch->cpumask, (unsigned int)cpu) < nr_cpu_ids) {
		flush_tlb_multi(&batch->cpumask, info);
	} else if (cpumask_test_cpu((unsigned int)cpu, &batch->cpumask)) {
		unsigned long flags;
		local_irq_save(flags);
		flush_tlb_func(info);
		local_irq_restore(flags);
	}
	cpumask_clear(&batch->cpumask);
}

} // extern "C"
