// Interrupt auto-probing for drivers of old devices that cannot say which line they raise:
// every free line that may be probed is started, the ones that fire on their own are dropped,
// the driver makes its device interrupt, and the line that fired is the answer.
#define pr_fmt(fmt) fmt
#include "kernel/irq/internals.h"
#include <orvex/async.h>
#include <orvex/delay.h>
#include <orvex/mutex.h>

namespace {

// Held from probe_irq_on until probe_irq_off or probe_irq_mask: one probe at a time.
DEFINE_MUTEX(probing_active);

bool can_probe(struct irq_desc *desc)
{
	return !desc->action && !(irq_settings(desc) & IRQ_NOPROBE);
}

// Every allocated line, from the highest number down.
template <typename Fn> void for_each_irq_desc_reverse(Fn fn)
{
	for (int irq = nr_irqs - 1; irq >= 0; irq--) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (desc)
			fn((unsigned int)irq, desc);
	}
}

// Every allocated line, from 0 upwards.
template <typename Fn> void for_each_irq_desc(Fn fn)
{
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs;
	     irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (desc)
			fn(irq, desc);
	}
}

// Ends the probe on every line under it. fired(irq) is called for each that saw an event.
template <typename Fn> void end_probe(Fn fired)
{
	for_each_irq_desc([&](unsigned int irq, struct irq_desc *desc) {
		raw_spin_lock_irq(&desc->lock);
		if (irqs_state(desc) & IRQS_AUTODETECT) {
			if (!(irqs_state(desc) & IRQS_WAITING))
				fired(irq);
			irqs_state(desc) &= ~IRQS_AUTODETECT;
			irq_shutdown_and_deactivate(desc);
		}
		raw_spin_unlock_irq(&desc->lock);
	});
}

} // namespace

extern "C" {

__no_lock_analysis unsigned long probe_irq_on(void)
{
	unsigned long mask = 0;

	async_synchronize_full();
	mutex_lock(&probing_active);

	// Start the free lines, so that events long pending on them come in now.
	for_each_irq_desc_reverse([](unsigned int, struct irq_desc *desc) {
		raw_spin_lock_irq(&desc->lock);
		if (can_probe(desc)) {
			struct irq_chip *chip = desc->irq_data.chip;
			if (chip && chip->irq_set_type)
				chip->irq_set_type(&desc->irq_data, IRQ_TYPE_PROBE);
			irq_activate_and_startup(desc, false);
		}
		raw_spin_unlock_irq(&desc->lock);
	});
	msleep(20);

	// Mark them waiting for their first event.
	for_each_irq_desc_reverse([](unsigned int, struct irq_desc *desc) {
		raw_spin_lock_irq(&desc->lock);
		if (can_probe(desc)) {
			irqs_state(desc) |= IRQS_AUTODETECT | IRQS_WAITING;
			if (irq_activate_and_startup(desc, false))
				irqs_state(desc) |= IRQS_PENDING;
		}
		raw_spin_unlock_irq(&desc->lock);
	});
	msleep(100);

	// Lines that fired by now did so on their own: they are no candidates.
	for_each_irq_desc([&](unsigned int irq, struct irq_desc *desc) {
		raw_spin_lock_irq(&desc->lock);
		if (irqs_state(desc) & IRQS_AUTODETECT) {
			if (!(irqs_state(desc) & IRQS_WAITING)) {
				irqs_state(desc) &= ~IRQS_AUTODETECT;
				irq_shutdown_and_deactivate(desc);
			} else if (irq < 32) {
				mask |= 1UL << irq;
			}
		}
		raw_spin_unlock_irq(&desc->lock);
	});
	return mask;
}

__no_lock_analysis unsigned int probe_irq_mask(unsigned long val)
{
	unsigned int mask = 0;

	end_probe([&](unsigned int irq) {
		if (irq < 16)
			mask |= 1U << irq;
	});
	mutex_unlock(&probing_active);
	return mask & val;
}

__no_lock_analysis int probe_irq_off(unsigned long)
{
	int irq_found = 0, nr_of_irqs = 0;

	end_probe([&](unsigned int irq) {
		if (!nr_of_irqs)
			irq_found = (int)irq;
		nr_of_irqs++;
	});
	mutex_unlock(&probing_active);
	if (nr_of_irqs > 1)
		irq_found = -irq_found;
	return irq_found;
}

} // extern "C"
