// Work queued from any context, NMI included, to run soon in hard-interrupt context on a
// chosen CPU: from the irq_work self-interrupt, or from the next tick when lazy.
#pragma once
#include <orvex/types.h>
#include <orvex/rcuwait.h>
#include <orvex/smp.h>

struct irq_work {
	struct __call_single_node node;
	void (*func)(struct irq_work *work);
	struct rcuwait irqwait;
};

#define __IRQ_WORK_INIT(_func, _flags) { { { nullptr }, { (_flags) }, 0, 0 }, (_func), { nullptr } }
#define IRQ_WORK_INIT(fn) __IRQ_WORK_INIT(fn, 0)
#define IRQ_WORK_INIT_LAZY(fn) __IRQ_WORK_INIT(fn, IRQ_WORK_LAZY)
#define IRQ_WORK_INIT_HARD(fn) __IRQ_WORK_INIT(fn, IRQ_WORK_HARD_IRQ)

__BEGIN_DECLS
// True when the caller claimed the item (it was not pending).
bool irq_work_claim(struct irq_work *work);
// Whether the work was queued (false when it was still pending).
bool irq_work_queue(struct irq_work *work);
bool irq_work_queue_on(struct irq_work *work, int cpu);
void irq_work_single(struct irq_work *work);
void irq_work_run(void);
void irq_work_tick(void);
bool irq_work_needs_cpu(void);
void irq_work_sync(struct irq_work *work);
__END_DECLS

static inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
	work->node.llist.next = nullptr;
	work->node.u_flags = 0;
	work->func = func;
	work->irqwait.task = nullptr;
}
static inline bool irq_work_is_pending(struct irq_work *work)
{
	return __atomic_load_n(&work->node.a_flags, __ATOMIC_ACQUIRE) & IRQ_WORK_PENDING;
}
static inline bool irq_work_is_busy(struct irq_work *work)
{
	return __atomic_load_n(&work->node.a_flags, __ATOMIC_ACQUIRE) & IRQ_WORK_BUSY;
}
