// The address space: the kernel's own (init_mm) and, once processes exist, each process's.
// Only the fields the page-table and TLB code use exist so far; the virtual-memory code
// grows the record (and may move it beside the page descriptor in mm_types.h).
#pragma once
#include <orvex/atomic.h>
#include <orvex/cpumask.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>
#include <asm/mmu.h>
#include <asm/pgtable_types.h>

struct mm_struct {
	pgd_t *pgd;                 // top-level page table
	atomic_t mm_users;          // users of the address space
	atomic_t mm_count;          // references to the record itself
	atomic_long_t pgtables_bytes; // bytes of page-table pages below the top level
	spinlock_t page_table_lock; // guards table installation and kernel-half copies
	mm_context_t context;
	// Processors that may hold TLB entries for this address space; init_mm never has
	// bits set.
	struct cpumask cpu_bitmap;
	// Bounds of the program's image; for init_mm, the kernel's.
	unsigned long start_code, end_code, end_data, brk;
};

__BEGIN_DECLS
extern struct mm_struct init_mm;
void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk);
__END_DECLS

static inline struct cpumask *mm_cpumask(struct mm_struct *mm) { return &mm->cpu_bitmap; }
static inline void mmgrab(struct mm_struct *mm) { atomic_inc(&mm->mm_count); }
