// Work queued from any context, interrupts and NMI included, to run soon after in
// hard-interrupt context on the same processor.
#pragma once
#include <orvex/types.h>

enum {
	IRQ_WORK_PENDING = 1, // queued, not yet started
	IRQ_WORK_BUSY = 2,    // running
	IRQ_WORK_LAZY = 4,    // may wait for the next timer tick
};

struct irq_work {
	struct irq_work *next;
	unsigned int flags;
	void (*func)(struct irq_work *work);
};

#define IRQ_WORK_INIT(fn) { nullptr, 0, (fn) }
#define IRQ_WORK_INIT_LAZY(fn) { nullptr, IRQ_WORK_LAZY, (fn) }

__BEGIN_DECLS
// Whether the work was queued (false when it was still pending).
bool irq_work_queue(struct irq_work *work);
void irq_work_run(void);
__END_DECLS

static inline bool irq_work_is_pending(struct irq_work *work)
{
	return __atomic_load_n(&work->flags, __ATOMIC_ACQUIRE) & IRQ_WORK_PENDING;
}
