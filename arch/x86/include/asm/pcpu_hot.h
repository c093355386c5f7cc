// Per-processor data that the entry code and the hottest paths reach through the GS segment:
// the top of the current task's kernel stack, the preempt count, the pending softirqs,
// whether the interrupt stack is in use, and the processor's own number. The offsets are
// shared with the assembly.
#pragma once

#define PCPU_HOT_TOP_OF_STACK 0
#define PCPU_HOT_PREEMPT_COUNT 8
#define PCPU_HOT_SOFTIRQ_PENDING 12
#define PCPU_HOT_HARDIRQ_STACK_INUSE 14
// orvex/panic.h reads cpu_number at this offset without including this header.
#define PCPU_HOT_CPU_NUMBER 16

#ifndef __ASSEMBLY__
#include <orvex/types.h>

struct task_struct;

struct pcpu_hot {
	unsigned long top_of_stack; // top of the current task's kernel stack
	int preempt_count;	    // see orvex/preempt.h
	u16 softirq_pending;	    // bit n: softirq vector n must run
	bool hardirq_stack_inuse;   // this processor runs on its interrupt stack
	int cpu_number;		    // this processor's CPU number (smp_processor_id)
};
static_assert(__builtin_offsetof(struct pcpu_hot, top_of_stack) == PCPU_HOT_TOP_OF_STACK);
static_assert(__builtin_offsetof(struct pcpu_hot, preempt_count) == PCPU_HOT_PREEMPT_COUNT);
static_assert(__builtin_offsetof(struct pcpu_hot, softirq_pending) == PCPU_HOT_SOFTIRQ_PENDING);
static_assert(__builtin_offsetof(struct pcpu_hot, hardirq_stack_inuse) ==
	      PCPU_HOT_HARDIRQ_STACK_INUSE);
static_assert(__builtin_offsetof(struct pcpu_hot, cpu_number) == PCPU_HOT_CPU_NUMBER);
static_assert(sizeof(struct pcpu_hot) == 24);

__BEGIN_DECLS
extern struct pcpu_hot pcpu_hot;
// The task running on this processor (a per-CPU variable at the start of the per-CPU area,
// which the secondary processors' entry reads too).
extern struct task_struct *current_task;
__END_DECLS
#endif
