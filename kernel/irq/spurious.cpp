// Spurious-interrupt detection: counting the events nobody handled, disabling a line that is
// stuck, a poll timer that keeps serving the lines disabled that way, the optional recovery of
// misrouted events by running the other shared lines' handlers ("irqfixup", "irqpoll"), and
// the reports of handlers that return values outside the known results.
#define pr_fmt(fmt) fmt
#define MODULE_PARAM_PREFIX "spurious."
#include "kernel/irq/internals.h"
#include <asm/irqflags.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>
#include <orvex/bug.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/panic.h>
#include <orvex/timer.h>

namespace {

// Unhandled events further apart than this do not add up.
constexpr unsigned long UNHANDLED_WINDOW = HZ / 10;
// Events per decision, and the unhandled ones among them that make a line stuck.
constexpr unsigned int SPURIOUS_PERIOD = 100000;
constexpr unsigned int SPURIOUS_THRESHOLD = 99900;
constexpr unsigned long POLL_SPURIOUS_IRQ_INTERVAL = HZ / 10;
// In threads_handled_last: the verdict on a thread-only result waits for the next event.
constexpr int SPURIOUS_DEFERRED = (int)0x80000000U;

// Bogus-return reports left for this boot.
int bad_return_budget = 100;

bool bad_action_ret(irqreturn_t action_ret)
{
	return (unsigned int)action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD);
}

// The allocated lines in turn, from number from upwards.
template <typename Fn> void for_each_allocated_irq(unsigned int from, Fn fn)
{
	for (unsigned int irq = irq_get_next_irq(from); irq < (unsigned int)nr_irqs;
	     irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (desc)
			fn(irq, desc);
	}
}

void __report_bad_irq(struct irq_desc *desc, irqreturn_t action_ret)
{
	unsigned int irq = irq_desc_get_irq(desc);
	unsigned long flags;

	if (bad_action_ret(action_ret))
		pr_err("irq event %d: bogus return value %x\n", irq, (unsigned int)action_ret);
	else
		pr_err("irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
	dump_stack();
	pr_err("handlers:\n");
	raw_spin_lock_irqsave(&desc->lock, flags);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		pr_err("[<%p>] %ps", (void *)action->handler, (void *)action->handler);
		if (action->thread_fn)
			pr_cont(" threaded [<%p>] %ps", (void *)action->thread_fn, (void *)action->thread_fn);
		pr_cont("\n");
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
}

void report_bad_return(struct irq_desc *desc, irqreturn_t action_ret)
{
	if (bad_return_budget > 0) {
		bad_return_budget--;
		__report_bad_irq(desc, action_ret);
	}
}

// Runs the handlers of one line for the poller; interrupts are off. True when a round of
// them handled an event.
__no_lock_analysis bool try_one_irq(struct irq_desc *desc, bool force)
{
	bool ret = false;

	raw_spin_lock(&desc->lock);
	unsigned int settings = irq_settings(desc);
	struct irqaction *action = desc->action;
	if (settings & (IRQ_PER_CPU | IRQ_NESTED_THREAD | IRQ_IS_POLLED))
		goto out;
	if (irq_is_disabled(desc) && !force)
		goto out;
	// Only shared lines: every handler on them is ready to find nothing to do.
	if (!action || !(action->flags & IRQ_REQ_SHARED) || (action->flags & IRQ_REQ_TIMER_BIT))
		goto out;
	if (irqd_has(desc, IRQD_IRQ_INPROGRESS)) {
		// The CPU running the handlers runs them once more.
		irqs_state(desc) |= IRQS_PENDING;
		goto out;
	}
	irqs_state(desc) |= IRQS_POLL_INPROGRESS;
	do {
		if (handle_irq_event(desc) == IRQ_HANDLED)
			ret = true;
		action = desc->action;
	} while ((irqs_state(desc) & IRQS_PENDING) && action);
	irqs_state(desc) &= ~IRQS_POLL_INPROGRESS;
out:
	raw_spin_unlock(&desc->lock);
	return ret;
}

// An event on irq went unhandled (or the line asks to poll): perhaps it belonged to a device
// on another shared line. True when some handler there claimed one.
bool misrouted_irq(unsigned int irq)
{
	bool ok = false;

	if (atomic_inc_return(&irq_poll_active) != 1)
		goto out;
	irq_poll_cpu = smp_processor_id();
	for_each_allocated_irq(1, [&](unsigned int i, struct irq_desc *desc) {
		if (i != irq && try_one_irq(desc, false))
			ok = true;
	});
out:
	atomic_dec(&irq_poll_active);
	return ok;
}

int __init noirqdebug_setup(char *)
{
	noirqdebug = true;
	pr_info("IRQ lockup detection disabled\n");
	return 1;
}
__setup("noirqdebug", noirqdebug_setup);

int __init irqfixup_setup(char *)
{
	irqfixup = 1;
	pr_warn("Misrouted IRQ fixup support enabled.\n");
	pr_warn("This may impact system performance.\n");
	return 1;
}
__setup("irqfixup", irqfixup_setup);

int __init irqpoll_setup(char *)
{
	irqfixup = 2;
	pr_warn("Misrouted IRQ fixup and polling support enabled\n");
	pr_warn("This may significantly impact system performance\n");
	return 1;
}
__setup("irqpoll", irqpoll_setup);

} // namespace

extern "C" {

bool noirqdebug;
int irqfixup;
atomic_t irq_poll_active = ATOMIC_INIT(0);
int irq_poll_cpu;

void poll_spurious_irqs(struct timer_list *unused);
struct timer_list poll_spurious_irq_timer = { .entry = {}, .expires = 0,
					      .function = poll_spurious_irqs, .flags = 0 };

// Serves the lines disabled as stuck, for the shared devices still on them; once armed it
// runs for the rest of the system's life.
void poll_spurious_irqs(struct timer_list *)
{
	if (atomic_inc_return(&irq_poll_active) != 1)
		goto out;
	irq_poll_cpu = smp_processor_id();
	for_each_allocated_irq(1, [](unsigned int, struct irq_desc *desc) {
		if (!(READ_ONCE(irqs_state(desc)) & IRQS_SPURIOUS_DISABLED))
			return;
		local_irq_disable();
		try_one_irq(desc, true);
		local_irq_enable();
	});
out:
	atomic_dec(&irq_poll_active);
	mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

__no_lock_analysis bool irq_wait_for_poll(struct irq_desc *desc)
{
	int cpu = smp_processor_id();
	// The poller interrupted on its own CPU: waiting for it would never end.
	if (WARN_ONCE(irq_poll_cpu == cpu, "irq poll in progress on cpu %d for irq %d\n", cpu,
		      irq_desc_get_irq(desc)))
		return false;
	do {
		raw_spin_unlock(&desc->lock);
		while (irqd_has(desc, IRQD_IRQ_INPROGRESS))
			cpu_relax();
		raw_spin_lock(&desc->lock);
	} while (irqd_has(desc, IRQD_IRQ_INPROGRESS));
	return !irq_is_disabled(desc) && desc->action;
}

void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret)
{
	unsigned int irq;

	if ((irqs_state(desc) & IRQS_POLL_INPROGRESS) || (irq_settings(desc) & IRQ_IS_POLLED))
		return;
	if (bad_action_ret(action_ret)) {
		report_bad_return(desc, action_ret);
		return;
	}

	// A hard handler that only woke its thread is judged at the next event, by whether a
	// thread has handled one since.
	if (action_ret & IRQ_WAKE_THREAD) {
		if (action_ret == IRQ_WAKE_THREAD) {
			if (!(desc->threads_handled_last & SPURIOUS_DEFERRED)) {
				desc->threads_handled_last |= SPURIOUS_DEFERRED;
				return;
			}
			int handled = atomic_read(&desc->threads_handled) | SPURIOUS_DEFERRED;
			if (handled != desc->threads_handled_last) {
				action_ret = IRQ_HANDLED;
				desc->threads_handled_last = handled;
			} else {
				action_ret = IRQ_NONE;
			}
		} else {
			desc->threads_handled_last &= ~SPURIOUS_DEFERRED;
		}
	}

	if (action_ret == IRQ_NONE) {
		// Only unhandled events close together add up.
		if (time_after(jiffies, desc->last_unhandled + UNHANDLED_WINDOW))
			desc->irqs_unhandled = 1;
		else
			desc->irqs_unhandled++;
		desc->last_unhandled = jiffies;
	}

	irq = irq_desc_get_irq(desc);
	if (irqfixup) {
		bool poll = action_ret == IRQ_NONE;
		if (irqfixup >= 2 && !poll)
			poll = irq == 0 || (desc->action && (desc->action->flags & IRQ_REQ_IRQPOLL));
		if (poll && misrouted_irq(irq) && action_ret == IRQ_NONE)
			desc->irqs_unhandled--;
	}

	if (!desc->irqs_unhandled)
		return;
	desc->irq_count++;
	if (desc->irq_count < SPURIOUS_PERIOD)
		return;
	desc->irq_count = 0;
	if (desc->irqs_unhandled > SPURIOUS_THRESHOLD) {
		// Almost nothing of the last period was handled: the line is stuck.
		__report_bad_irq(desc, action_ret);
		pr_emerg("Disabling IRQ #%d\n", irq);
		irqs_state(desc) |= IRQS_SPURIOUS_DISABLED;
		desc->depth++;
		irq_disable(desc);
		mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
	}
	desc->irqs_unhandled = 0;
}

} // extern "C"

module_param(noirqdebug, bool, 0644);
module_param(irqfixup, int, 0644);
