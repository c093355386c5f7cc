// Creating and switching address spaces: the architecture's context of a new address space,
// and the switch operations of the TLB code.
#pragma once
#include <orvex/atomic.h>
#include <orvex/mm_struct.h>
#include <orvex/jiffies.h>
#include <asm/tlbflush.h>

// A new address space: the next context id, generation 0, and no mask trimming for its
// first second.
static inline int init_new_context(struct task_struct *, struct mm_struct *mm)
{
	mm->context.ctx_id = (u64)__atomic_add_fetch(&last_mm_ctx_id, 1, __ATOMIC_SEQ_CST);
	atomic64_set(&mm->context.tlb_gen, 0);
	mm->context.next_trim_cpumask = jiffies + HZ;
	atomic_set(&mm->context.perf_rdpmc_allowed, 0);
	return 0;
}
static inline void destroy_context(struct mm_struct *) {}
