// The preempt count and the execution-context tests built on it.
//
// Each processor keeps a 32-bit count in pcpu_hot: bits 0-7 the preemption-disable depth,
// bits 8-15 the softirq field (0x100 while a softirq pass runs, 0x200 per bottom-half
// disable), bits 16-19 the hard-interrupt nesting, bits 20-23 the NMI nesting, and bit 31
// the need-reschedule flag folded in inverted form (set while no reschedule is due). Every
// test and comparison masks bit 31 off; every restore keeps it.
#pragma once
#include <orvex/types.h>
#include <asm/pcpu_hot.h>
#include <asm/percpu.h>

constexpr unsigned int PREEMPT_OFFSET = 0x1;
constexpr unsigned int PREEMPT_MASK = 0xff;
constexpr unsigned int SOFTIRQ_OFFSET = 0x100;
constexpr unsigned int SOFTIRQ_DISABLE_OFFSET = 0x200;
constexpr unsigned int SOFTIRQ_MASK = 0xff00;
constexpr unsigned int HARDIRQ_OFFSET = 0x10000;
constexpr unsigned int HARDIRQ_MASK = 0xf0000;
constexpr unsigned int NMI_OFFSET = 0x100000;
constexpr unsigned int NMI_MASK = 0xf00000;
constexpr unsigned int PREEMPT_NEED_RESCHED = 0x80000000;
// The count of a processor that runs task code with nothing disabled and no reschedule due.
constexpr unsigned int PREEMPT_ENABLED = PREEMPT_NEED_RESCHED;
// In interrupt context: serving or disabling softirqs, in a hard interrupt or an NMI.
constexpr unsigned int INTERRUPT_MASK = SOFTIRQ_MASK | HARDIRQ_MASK | NMI_MASK;

__BEGIN_DECLS
// The count without the folded need-reschedule bit.
int preempt_count(void);
// Sets the count, keeping the folded need-reschedule bit.
void preempt_count_set(int pc);
__END_DECLS

// The raw word, need-reschedule bit included.
static __always_inline unsigned int __preempt_count_raw(void)
{
	return (unsigned int)this_cpu_read(pcpu_hot.preempt_count);
}
static __always_inline unsigned int __preempt_count(void)
{
	return __preempt_count_raw() & ~PREEMPT_NEED_RESCHED;
}
static __always_inline void __preempt_count_add(unsigned int val)
{
	this_cpu_add(pcpu_hot.preempt_count, (int)val);
}
static __always_inline void __preempt_count_sub(unsigned int val)
{
	this_cpu_sub(pcpu_hot.preempt_count, (int)val);
}

// The folded reschedule bit: clear while a reschedule is pending, so that one test of the
// whole word tells "count 0 and a reschedule wanted". Whoever sets the current task's
// TIF_NEED_RESCHED on this processor folds it in too, or cond_resched() cannot see it.
static __always_inline void set_preempt_need_resched(void)
{
	__atomic_fetch_and(&this_cpu_ptr(&pcpu_hot)->preempt_count, (int)~PREEMPT_NEED_RESCHED,
			   __ATOMIC_RELAXED);
}
static __always_inline void clear_preempt_need_resched(void)
{
	__atomic_fetch_or(&this_cpu_ptr(&pcpu_hot)->preempt_count, (int)PREEMPT_NEED_RESCHED,
			  __ATOMIC_RELAXED);
}

static __always_inline unsigned int irq_count(void) { return __preempt_count() & INTERRUPT_MASK; }
static __always_inline bool in_nmi(void) { return __preempt_count() & NMI_MASK; }
static __always_inline bool in_hardirq(void) { return __preempt_count() & HARDIRQ_MASK; }
static __always_inline bool in_serving_softirq(void) { return __preempt_count() & SOFTIRQ_OFFSET; }
// Softirqs are served or disabled, or a hard interrupt or an NMI runs.
static __always_inline bool in_interrupt(void) { return irq_count(); }
// Task code: no hard interrupt, NMI or softirq pass (a task with softirqs disabled is one).
static __always_inline bool in_task(void)
{
	return !(__preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET));
}

static __always_inline void preempt_disable(void)
{
	__preempt_count_add(PREEMPT_OFFSET);
	__asm__ __volatile__("" ::: "memory");
}
// The kernel is not preemptible: nothing is rescheduled here.
static __always_inline void preempt_enable(void)
{
	__asm__ __volatile__("" ::: "memory");
	__preempt_count_sub(PREEMPT_OFFSET);
}
