// TLB state of each processor, the CR4 shadow, and the TLB flush operations.
#pragma once
#include <orvex/types.h>
#include <orvex/cpumask.h>
#include <asm/percpu_stubs.h>
#include <asm/tlbbatch.h>

struct mm_struct;
struct task_struct;

// CR4 bits.
constexpr unsigned long X86_CR4_VME = 1UL << 0;
constexpr unsigned long X86_CR4_PVI = 1UL << 1;
constexpr unsigned long X86_CR4_TSD = 1UL << 2;
constexpr unsigned long X86_CR4_DE = 1UL << 3;
constexpr unsigned long X86_CR4_PCE = 1UL << 8;
constexpr unsigned long X86_CR4_UMIP = 1UL << 11;
constexpr unsigned long X86_CR4_FSGSBASE = 1UL << 16;
constexpr unsigned long X86_CR4_PCIDE = 1UL << 17;
constexpr unsigned long X86_CR4_SMEP = 1UL << 20;
constexpr unsigned long X86_CR4_SMAP = 1UL << 21;
constexpr unsigned long X86_CR4_CET = 1UL << 23;
constexpr unsigned long X86_CR4_FRED = 1UL << 32;
// The security bits that stay set once pinned.
constexpr unsigned long X86_CR4_PINNED_MASK =
	X86_CR4_UMIP | X86_CR4_FSGSBASE | X86_CR4_SMEP | X86_CR4_SMAP | X86_CR4_CET | X86_CR4_FRED;
static_assert(X86_CR4_PINNED_MASK == 0x100B10800UL);

// Dynamic address-space identifiers per processor; ASID slot a uses PCID a + 1.
constexpr unsigned int TLB_NR_DYN_ASIDS = 6;
// The user-mode PCID of a slot under page-table isolation, and the user half of the
// 8 KiB top-level table.
constexpr unsigned long X86_CR3_PTI_PCID_USER_BIT = 11;
constexpr unsigned long PTI_USER_PGTABLE_BIT = 12;
// A CR3 write with this bit keeps the PCID's cached translations.
constexpr unsigned long X86_CR3_PCID_NOFLUSH = 1UL << 63;
constexpr unsigned long X86_CR3_PCID_MASK = 0xfffUL;
// "Everything" as the end of a flush range.
constexpr unsigned long TLB_FLUSH_ALL = ~0UL;

struct tlb_context {
	u64 ctx_id;  // identity of the address space in this slot, 0 = free
	u64 tlb_gen; // flush generation this processor has caught up to for it
};

// Flag bits in the low bits of last_user_mm_spec.
constexpr unsigned long LAST_USER_MM_IBPB = 0x1UL;
constexpr unsigned long LAST_USER_MM_L1D_FLUSH = 0x2UL;
constexpr unsigned long LAST_USER_MM_SPEC_MASK = LAST_USER_MM_IBPB | LAST_USER_MM_L1D_FLUSH;

// Accessed only by its own processor, with interrupts off.
struct tlb_state {
	struct mm_struct *loaded_mm; // whose table is in CR3; LOADED_MM_SWITCHING during a switch
	// The last user address space that ran here, with the task's indirect-branch-barrier
	// request in bit 0 and its L1D-flush request in bit 1.
	unsigned long last_user_mm_spec; // address space | LAST_USER_MM_* bits
	u16 loaded_mm_asid;
	u16 next_asid;
	bool invalidate_other;          // kernel flush must also reach ASIDs not loaded
	unsigned short user_pcid_flush_mask; // user PCIDs to flush at the next return to user
	unsigned long cr4;              // shadow of CR4; all ones until known
	struct tlb_context ctxs[TLB_NR_DYN_ASIDS];
};

// Read by other processors.
struct tlb_state_shared {
	bool is_lazy; // a kernel thread runs here without needing the loaded user address space
};

// One flush request, filled by the flush operations and handed to other processors.
struct flush_tlb_info {
	struct mm_struct *mm; // NULL: kernel addresses
	unsigned long start;
	unsigned long end;    // TLB_FLUSH_ALL: everything
	u64 new_tlb_gen;      // 0: no generation
	unsigned int initiating_cpu;
	u8 stride_shift;
	u8 freed_tables;
	u8 trim_cpumask;
};


struct mmu_gather;

// The paravirtual MMU operations the flushes and switches go through; their defaults are
// the native forms below.
struct pv_mmu_ops {
	void (*flush_tlb_user)(void);
	void (*flush_tlb_kernel)(void);
	void (*flush_tlb_one_user)(unsigned long addr);
	void (*flush_tlb_multi)(const struct cpumask *cpumask, const struct flush_tlb_info *info);
	void (*write_cr3)(unsigned long cr3);
	unsigned long (*read_cr3)(void);
	// A page-table page unlinked under the gather: freed only after the gather's flush.
	void (*tlb_remove_table)(struct mmu_gather *tlb, void *table);
};

#define LOADED_MM_SWITCHING ((struct mm_struct *)1UL)

__BEGIN_DECLS
extern struct tlb_state cpu_tlbstate;
extern struct tlb_state_shared cpu_tlbstate_shared;
extern unsigned long tlb_single_page_flush_ceiling;
extern u64 last_mm_ctx_id;
extern struct pv_mmu_ops pv_mmu_ops;
void native_tlb_remove_table(struct mmu_gather *tlb, void *table);

// The CR4 shadow and pinning.
extern unsigned long cr4_pinned_bits;
extern bool cr_pinning;
void cr4_update_irqsoff(unsigned long set, unsigned long clear);
unsigned long cr4_read_shadow(void);
void cr4_set_bits(unsigned long mask);
void cr4_clear_bits(unsigned long mask);
void cr4_set_bits_irqsoff(unsigned long mask);
void cr4_clear_bits_irqsoff(unsigned long mask);
void cr4_toggle_bits_irqsoff(unsigned long mask);
void cr4_init_shadow(void);
void cr4_init(void);
void cr4_setup_pinning(void);
void native_write_cr0(unsigned long val);
// The one CR4 writer: once pinning is on, the pinned bits are forced back and reported.
void native_write_cr4(unsigned long val);

// Flushing.
void __flush_tlb_all(void);
void flush_tlb_all(void);
void do_flush_tlb_all(void *info);
void flush_tlb_local(void);
void flush_tlb_one_user(unsigned long addr);
void flush_tlb_one_kernel(unsigned long addr);
void flush_tlb_multi(const struct cpumask *cpumask, const struct flush_tlb_info *info);
void native_flush_tlb_local(void);
void native_flush_tlb_global(void);
void native_flush_tlb_one_user(unsigned long addr);
void native_flush_tlb_multi(const struct cpumask *cpumask, const struct flush_tlb_info *info);
void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end,
			unsigned int stride_shift, bool freed_tables);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void flush_tlb_func(void *info);
bool should_flush_tlb(int cpu, void *data);
void invalidate_user_asid(u16 asid);
void arch_tlbbatch_flush(struct arch_tlbflush_unmap_batch *batch);

// Address-space switching.
void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
void switch_mm_irqs_off(struct mm_struct *unused, struct mm_struct *next, struct task_struct *tsk);
void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk);
void leave_mm(void);
void initialize_tlbstate_and_flush(void);
unsigned long __get_current_cr3_fast(void);
bool nmi_uaccess_okay(void);
void cr4_update_pce(void *ignored);
__END_DECLS
