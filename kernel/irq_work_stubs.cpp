// Stand-in irq work until the interrupt core is built. Queuing claims the work and pushes
// it on a lock-free list; there is no self-interrupt and no timer tick yet to run it, so
// queued work waits until the interrupt code calls irq_work_run. One processor runs, so
// one list serves.
#include <orvex/irq_work.h>
#include <asm/irqflags.h>

namespace {

struct irq_work *irq_work_list;

} // namespace

extern "C" {

bool irq_work_queue(struct irq_work *work)
{
	unsigned int old = __atomic_load_n(&work->flags, __ATOMIC_RELAXED);

	do {
		if (old & IRQ_WORK_PENDING)
			return false;
	} while (!__atomic_compare_exchange_n(&work->flags, &old,
					      old | IRQ_WORK_PENDING | IRQ_WORK_BUSY, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));

	struct irq_work *head = __atomic_load_n(&irq_work_list, __ATOMIC_RELAXED);
	do {
		work->next = head;
	} while (!__atomic_compare_exchange_n(&irq_work_list, &head, work, false,
					      __ATOMIC_RELEASE, __ATOMIC_RELAXED));
	return true;
}

void irq_work_run(void)
{
	unsigned long flags;

	local_irq_save(flags);
	struct irq_work *work = __atomic_exchange_n(&irq_work_list, nullptr, __ATOMIC_ACQUIRE);
	while (work) {
		struct irq_work *next = work->next;
		// Requeuing is allowed from here on: the work may run again.
		__atomic_fetch_and(&work->flags, ~(unsigned int)IRQ_WORK_PENDING, __ATOMIC_SEQ_CST);
		work->func(work);
		__atomic_fetch_and(&work->flags, ~(unsigned int)IRQ_WORK_BUSY, __ATOMIC_RELEASE);
		work = next;
	}
	local_irq_restore(flags);
}

// Queued work runs from irq_work_run only; the tick does not run it yet.
void irq_work_tick(void) {}

} // extern "C"
