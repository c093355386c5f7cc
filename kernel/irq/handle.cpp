// Running a line's action chain, waking its handler threads, and the replay of events that
// arrived while the line could not take them (hardware retrigger, else a tasklet).
#define pr_fmt(fmt) fmt
#include "kernel/irq/internals.h"
#include <asm/irqflags.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/sched.h>

namespace {

HLIST_HEAD(irq_resend_list);
DEFINE_RAW_SPINLOCK(irq_resend_lock);

void resend_irqs(unsigned long)
{
	raw_spin_lock_irq(&irq_resend_lock);
	while (!hlist_empty(&irq_resend_list)) {
		struct irq_desc *desc = hlist_entry(irq_resend_list.first, struct irq_desc, resend_node);
		hlist_del_init(&desc->resend_node);
		raw_spin_unlock(&irq_resend_lock);
		desc->handle_irq(desc);
		raw_spin_lock(&irq_resend_lock);
	}
	raw_spin_unlock_irq(&irq_resend_lock);
}

struct tasklet_struct resend_tasklet = { nullptr, 0, ATOMIC_INIT(0), false, { resend_irqs }, 0 };

int irq_sw_resend(struct irq_desc *desc)
{
	if (irqd_has(desc, IRQD_HANDLE_ENFORCE_IRQCTX))
		return -EINVAL;
	if (irq_settings(desc) & IRQ_NESTED_THREAD) {
		if (!desc->parent_irq)
			return -EINVAL;
		desc = irq_to_desc(desc->parent_irq);
		if (!desc)
			return -EINVAL;
	}
	{
		raw_spin_guard g(&irq_resend_lock);
		if (hlist_unhashed(&desc->resend_node))
			hlist_add_head(&desc->resend_node, &irq_resend_list);
	}
	tasklet_schedule(&resend_tasklet);
	return 0;
}

} // namespace

extern "C" {

void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action)
{
	if (action->thread->flags & PF_EXITING)
		return;
	if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		return;
	desc->threads_oneshot |= action->thread_mask;
	atomic_inc(&desc->threads_active);
	wake_up_process(action->thread);
}

irqreturn_t __handle_irq_event_percpu(struct irq_desc *desc)
{
	irqreturn_t retval = IRQ_NONE;
	unsigned int irq = desc->irq_data.irq;

	for (struct irqaction *action = desc->action; action; action = action->next) {
		irqreturn_t res = action->handler(irq, action->dev_id);
		if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pS enabled interrupts\n", irq,
			      (void *)action->handler))
			local_irq_disable();
		if (res == IRQ_WAKE_THREAD) {
			if (!action->thread_fn) {
				if (!test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
					pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
						irq, action->name);
			} else {
				__irq_wake_thread(desc, action);
			}
		}
		retval = (irqreturn_t)(retval | res);
	}
	return retval;
}

irqreturn_t handle_irq_event_percpu(struct irq_desc *desc)
{
	irqreturn_t retval = __handle_irq_event_percpu(desc);
	add_interrupt_randomness(desc->irq_data.irq);
	if (!(irq_settings(desc) & IRQ_NO_DEBUG))
		note_interrupt(desc, retval);
	return retval;
}

__no_lock_analysis irqreturn_t handle_irq_event(struct irq_desc *desc)
{
	irqs_state(desc) &= ~IRQS_PENDING;
	irqd_add(desc, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock(&desc->lock);
	irqreturn_t ret = handle_irq_event_percpu(desc);
	raw_spin_lock(&desc->lock);
	irqd_del(desc, IRQD_IRQ_INPROGRESS);
	return ret;
}

int check_irq_resend(struct irq_desc *desc, bool inject)
{
	if (irq_settings(desc) & IRQ_LEVEL) {
		irqs_state(desc) &= ~IRQS_PENDING;
		return -EINVAL;
	}
	if (irqs_state(desc) & IRQS_REPLAY)
		return -EBUSY;
	if (!(irqs_state(desc) & IRQS_PENDING) && !inject)
		return 0;
	irqs_state(desc) &= ~IRQS_PENDING;

	struct irq_data *d = &desc->irq_data;
	int done = d->chip->irq_retrigger ? d->chip->irq_retrigger(d) : irq_chip_retrigger_hierarchy(d);
	if (!done) {
		int err = irq_sw_resend(desc);
		if (err)
			return err;
	}
	irqs_state(desc) |= IRQS_REPLAY;
	return 0;
}

void clear_irq_resend(struct irq_desc *desc)
{
	raw_spin_guard g(&irq_resend_lock);
	hlist_del_init(&desc->resend_node);
}

void irq_resend_init(struct irq_desc *desc) { INIT_HLIST_NODE(&desc->resend_node); }

} // extern "C"
