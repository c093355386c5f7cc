// The architecture's part of an address space: its identity for the TLB code and its
// flush generation.
#pragma once
#include <orvex/atomic.h>
#include <orvex/types.h>

struct vdso_image;

typedef struct {
	// Unique for the boot: init_mm has 1, each new address space the next value of
	// last_mm_ctx_id. The TLB code finds an address space's ASID slot by it.
	u64 ctx_id;
	// Incremented for every flush request; processors catch up to it.
	atomic64_t tlb_gen;
	// Jiffies after which the next flush also trims processors from the address space's
	// mask.
	unsigned long next_trim_cpumask;
	// Performance events that allow user-mode RDPMC.
	atomic_t perf_rdpmc_allowed;
	// MM_CONTEXT_* bits: 32-bit uprobes, the vsyscall page, address masking locked.
	unsigned long flags;
	// Where the vDSO text and its image record are mapped in this address space; null if none.
	void *vdso;
	const struct vdso_image *vdso_image;
} mm_context_t;

#define INIT_MM_CONTEXT(mm) { 1, ATOMIC64_INIT(0), 0, ATOMIC_INIT(0) }
