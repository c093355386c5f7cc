// Interrupt chips and flow handlers: the setters that install a chip and a flow handler, the
// chip-state primitives with the lazy-disable rule, the flow handlers for each kind of line,
// the hierarchy helpers that forward an operation to the parent level, and the placeholder
// chips.
#define pr_fmt(fmt) fmt
#include "kernel/irq/internals.h"
#include <asm/irqflags.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/irqdomain.h>
#include <orvex/msi.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>

namespace {

void noop(struct irq_data *) {}
unsigned int noop_ret(struct irq_data *) { return 0; }

// An interrupt nobody set up: report it and let the architecture acknowledge it.
void ack_bad(struct irq_data *data)
{
	struct irq_desc *desc = irq_to_desc(data->irq);
	print_irq_desc(data->irq, desc);
	ack_bad_irq(data->irq);
}

irqreturn_t bad_chained_irq(int irq, void *)
{
	WARN_ONCE(1, "Chained irq %d should not call an action\n", irq);
	return IRQ_NONE;
}

void mask_ack(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_mask_ack) {
		chip->irq_mask_ack(&desc->irq_data);
		irqd_add(desc, IRQD_IRQ_MASKED);
	} else {
		mask_irq(desc);
		if (chip->irq_ack)
			chip->irq_ack(&desc->irq_data);
	}
}

// Whether a flow handler may run the handlers of desc now.
bool irq_may_run(struct irq_desc *desc)
{
	if (!irqd_has(desc, IRQD_IRQ_INPROGRESS | IRQD_WAKEUP_ARMED))
		return true;
	// The spurious poller runs this line's handlers: wait for it rather than run them too.
	if (!(irqs_state(desc) & IRQS_POLL_INPROGRESS))
		return false;
	return irq_wait_for_poll(desc);
}

void clear_replay(struct irq_desc *desc) { irqs_state(desc) &= ~(IRQS_REPLAY | IRQS_WAITING); }

bool no_action_or_disabled(struct irq_desc *desc)
{
	return !desc->action || irq_is_disabled(desc);
}

void kstat_incr_percpu(struct irq_desc *desc)
{
	unsigned int saved = irq_settings(desc);
	irq_settings(desc) |= IRQ_PER_CPU;
	kstat_incr_irqs_this_cpu(desc);
	irq_settings(desc) = saved;
}

void __irq_startup_chip_ret(struct irq_desc *desc, int *ret)
{
	struct irq_data *d = &desc->irq_data;
	WARN_ON_ONCE(!irqd_has(desc, IRQD_ACTIVATED));
	if (d->chip->irq_startup) {
		*ret = d->chip->irq_startup(d);
		irqd_del(desc, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
	} else {
		irq_enable(desc);
		*ret = 0;
	}
	irqd_add(desc, IRQD_IRQ_STARTED);
}

} // namespace

extern "C" {

struct irq_chip no_irq_chip = {
	.name = "none",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = ack_bad,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

struct irq_chip dummy_irq_chip = {
	.name = "dummy",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = noop,
	.irq_mask = noop,
	.irq_unmask = noop,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

struct irqaction chained_action = { .handler = bad_chained_irq };

irqreturn_t no_action(int, void *) { return IRQ_NONE; }

int irq_set_chip(unsigned int irq, const struct irq_chip *chip)
{
	irq_desc_guard g(irq, false, 0);
	if (!g.desc())
		return -EINVAL;
	g.desc()->irq_data.chip = const_cast<struct irq_chip *>(chip ? chip : &no_irq_chip);
	return 0;
}

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
	irq_desc_guard g(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!g.desc())
		return -EINVAL;
	return __irq_set_trigger(g.desc(), type);
}

int irq_set_handler_data(unsigned int irq, void *data)
{
	irq_desc_guard g(irq, false, 0);
	if (!g.desc())
		return -EINVAL;
	g.desc()->irq_common_data.handler_data = data;
	return 0;
}

int irq_set_chip_data(unsigned int irq, void *data)
{
	irq_desc_guard g(irq, false, 0);
	if (!g.desc())
		return -EINVAL;
	g.desc()->irq_data.chip_data = data;
	return 0;
}

int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry)
{
	irq_desc_guard g(irq_base + irq_offset, false, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!g.desc())
		return -EINVAL;
	g.desc()->irq_common_data.msi_desc = entry;
	if (entry && !irq_offset)
		entry->irq = irq_base;
	return 0;
}

int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry)
{
	return irq_set_msi_desc_off(irq, 0, entry);
}

struct irq_data *irq_get_irq_data(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc ? &desc->irq_data : nullptr;
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
	irq_desc_guard g(irq, false, 0);
	struct irq_desc *desc = g.desc();
	if (!desc)
		return;
	WARN_ON_ONCE(!desc->depth && (set & IRQ_NOAUTOEN));
	irq_settings(desc) &= ~(clr & _IRQF_MODIFY_MASK);
	irq_settings(desc) |= set & _IRQF_MODIFY_MASK;

	unsigned int trigger = irqd_state(desc) & IRQD_TRIGGER_MASK;
	irqd_del(desc, IRQD_NO_BALANCING | IRQD_PER_CPU | IRQD_TRIGGER_MASK | IRQD_LEVEL | IRQD_MOVE_PCNTXT);
	unsigned int s = irq_settings(desc);
	if (s & IRQ_NO_BALANCING)
		irqd_add(desc, IRQD_NO_BALANCING);
	if (s & IRQ_PER_CPU)
		irqd_add(desc, IRQD_PER_CPU);
	if (s & IRQ_MOVE_PCNTXT)
		irqd_add(desc, IRQD_MOVE_PCNTXT);
	if (s & IRQ_LEVEL)
		irqd_add(desc, IRQD_LEVEL);
	unsigned int stype = s & IRQ_TYPE_SENSE_MASK;
	irqd_add(desc, stype ? stype : trigger);
}

// Chip-state primitives; the descriptor lock is held.

void mask_irq(struct irq_desc *desc)
{
	if (irq_is_masked(desc) || !desc->irq_data.chip->irq_mask)
		return;
	desc->irq_data.chip->irq_mask(&desc->irq_data);
	irqd_add(desc, IRQD_IRQ_MASKED);
}

void unmask_irq(struct irq_desc *desc)
{
	if (!irq_is_masked(desc) || !desc->irq_data.chip->irq_unmask)
		return;
	desc->irq_data.chip->irq_unmask(&desc->irq_data);
	irqd_del(desc, IRQD_IRQ_MASKED);
}

void unmask_threaded_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->flags & IRQCHIP_EOI_THREADED)
		chip->irq_eoi(&desc->irq_data);
	unmask_irq(desc);
}

void mask_ack_irq(struct irq_desc *desc) { mask_ack(desc); }

void irq_enable(struct irq_desc *desc)
{
	if (!irq_is_disabled(desc)) {
		unmask_irq(desc);
		return;
	}
	irqd_del(desc, IRQD_IRQ_DISABLED);
	if (desc->irq_data.chip->irq_enable) {
		desc->irq_data.chip->irq_enable(&desc->irq_data);
		irqd_del(desc, IRQD_IRQ_MASKED);
	} else {
		unmask_irq(desc);
	}
}

void __irq_disable(struct irq_desc *desc, bool mask)
{
	if (irq_is_disabled(desc)) {
		if (mask)
			mask_irq(desc);
		return;
	}
	irqd_add(desc, IRQD_IRQ_DISABLED);
	if (desc->irq_data.chip->irq_disable) {
		desc->irq_data.chip->irq_disable(&desc->irq_data);
		irqd_add(desc, IRQD_IRQ_MASKED);
	} else if (mask) {
		mask_irq(desc);
	}
}

void irq_disable(struct irq_desc *desc)
{
	__irq_disable(desc, irq_settings(desc) & IRQ_DISABLE_UNLAZY);
}

void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_enable)
		chip->irq_enable(&desc->irq_data);
	else
		chip->irq_unmask(&desc->irq_data);
	cpumask_set_cpu(cpu, desc->percpu_enabled);
}

void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_disable)
		chip->irq_disable(&desc->irq_data);
	else
		chip->irq_mask(&desc->irq_data);
	cpumask_clear_cpu(cpu, desc->percpu_enabled);
}

int irq_startup(struct irq_desc *desc, bool resend, bool force)
{
	struct irq_data *d = &desc->irq_data;
	const struct cpumask *aff = &desc->irq_common_data.affinity;
	int ret = 0;

	desc->depth = 0;
	if (irqd_has(desc, IRQD_IRQ_STARTED)) {
		irq_enable(desc);
	} else if (irqd_has(desc, IRQD_AFFINITY_MANAGED)) {
		irqd_del(desc, IRQD_MANAGED_SHUTDOWN);
		if (!cpumask_intersects(aff, cpu_online_mask)) {
			WARN_ON_ONCE(force);
			irqd_add(desc, IRQD_MANAGED_SHUTDOWN);
			return 0;
		}
		if (WARN_ON(irq_domain_activate_irq(d, false))) {
			irqd_add(desc, IRQD_MANAGED_SHUTDOWN);
			return 0;
		}
		irq_do_set_affinity(d, aff, false);
		__irq_startup_chip_ret(desc, &ret);
	} else if (d->chip->flags & IRQCHIP_AFFINITY_PRE_STARTUP) {
		irq_setup_affinity(desc);
		__irq_startup_chip_ret(desc, &ret);
	} else {
		__irq_startup_chip_ret(desc, &ret);
		irq_setup_affinity(desc);
	}
	if (resend)
		check_irq_resend(desc, false);
	return ret;
}

int irq_activate(struct irq_desc *desc)
{
	if (irqd_has(desc, IRQD_AFFINITY_MANAGED))
		return 0;
	return irq_domain_activate_irq(&desc->irq_data, false);
}

int irq_activate_and_startup(struct irq_desc *desc, bool resend)
{
	if (WARN_ON(irq_activate(desc)))
		return 0;
	return irq_startup(desc, resend, true);
}

void irq_shutdown(struct irq_desc *desc)
{
	if (!irqd_has(desc, IRQD_IRQ_STARTED))
		return;
	clear_irq_resend(desc);
	desc->depth = 1;
	if (desc->irq_data.chip->irq_shutdown) {
		desc->irq_data.chip->irq_shutdown(&desc->irq_data);
		irqd_add(desc, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
	} else {
		__irq_disable(desc, true);
	}
	irqd_del(desc, IRQD_IRQ_STARTED);
}

void irq_shutdown_and_deactivate(struct irq_desc *desc)
{
	irq_shutdown(desc);
	irq_domain_deactivate_irq(&desc->irq_data);
}

int __irq_set_trigger(struct irq_desc *desc, unsigned long flags)
{
	struct irq_chip *chip = desc->irq_data.chip;
	bool unmask = false;
	int ret;

	if (!chip || !chip->irq_set_type) {
		pr_debug("genirq: No set_type function for IRQ %d (%s)\n", irq_desc_get_irq(desc),
			 chip && chip->name ? chip->name : "unknown");
		return 0;
	}
	if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
		if (!irq_is_masked(desc))
			mask_irq(desc);
		if (!irq_is_disabled(desc))
			unmask = true;
	}
	flags &= IRQ_TYPE_SENSE_MASK;
	ret = chip->irq_set_type(&desc->irq_data, flags);
	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		irqd_del(desc, IRQD_TRIGGER_MASK);
		irqd_add(desc, flags);
		[[fallthrough]];
	case IRQ_SET_MASK_OK_NOCOPY:
		flags = irqd_state(desc) & IRQD_TRIGGER_MASK;
		irq_settings(desc) = (irq_settings(desc) & ~IRQ_TYPE_SENSE_MASK) | flags;
		irqd_del(desc, IRQD_LEVEL);
		irq_settings(desc) &= ~IRQ_LEVEL;
		if (flags & IRQ_TYPE_LEVEL_MASK) {
			irq_settings(desc) |= IRQ_LEVEL;
			irqd_add(desc, IRQD_LEVEL);
		}
		ret = 0;
		break;
	default:
		pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", flags,
		       irq_desc_get_irq(desc), (void *)chip->irq_set_type);
	}
	if (unmask)
		unmask_irq(desc);
	return ret;
}

// Installing a flow handler; the descriptor and bus locks are held.
static void __irq_do_set_handler(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained,
				 const char *name)
{
	if (!handle) {
		handle = handle_bad_irq;
	} else {
		struct irq_data *d = &desc->irq_data;
		while (d && d->chip == &no_irq_chip) {
			if (WARN_ON_ONCE(is_chained))
				return;
			d = d->parent_data;
		}
		if (WARN_ON_ONCE(!d))
			return;
	}

	if (handle == handle_bad_irq) {
		if (desc->irq_data.chip != &no_irq_chip)
			mask_ack(desc);
		irqd_add(desc, IRQD_IRQ_DISABLED);
		if (is_chained) {
			desc->action = nullptr;
			irq_chip_pm_put(&desc->irq_data);
		}
		desc->depth = 1;
	}
	desc->handle_irq = handle;
	desc->name = name;

	if (handle != handle_bad_irq && is_chained) {
		unsigned int type = irqd_state(desc) & IRQD_TRIGGER_MASK;
		if (type != IRQ_TYPE_NONE) {
			__irq_set_trigger(desc, type);
			desc->handle_irq = handle;
		}
		irq_settings(desc) |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
		desc->action = &chained_action;
		WARN_ON(irq_chip_pm_get(&desc->irq_data));
		irq_activate_and_startup(desc, true);
	}
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
	irq_desc_guard g(irq, true, 0);
	if (g.desc())
		__irq_do_set_handler(g.desc(), handle, is_chained, name);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data)
{
	irq_desc_guard g(irq, true, 0);
	if (!g.desc())
		return;
	g.desc()->irq_common_data.handler_data = data;
	__irq_do_set_handler(g.desc(), handle, 1, nullptr);
}

void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip,
				   irq_flow_handler_t handle, const char *name)
{
	irq_set_chip(irq, chip);
	__irq_set_handler(irq, handle, 0, name);
}

// Flow handlers.

void handle_level_irq(struct irq_desc *desc)
{
	raw_spin_guard g(&desc->lock);
	mask_ack(desc);
	if (!irq_may_run(desc))
		return;
	clear_replay(desc);
	if (no_action_or_disabled(desc)) {
		irqs_state(desc) |= IRQS_PENDING;
		return;
	}
	kstat_incr_irqs_this_cpu(desc);
	handle_irq_event(desc);
	if (!irq_is_disabled(desc) && irq_is_masked(desc) && !desc->threads_oneshot)
		unmask_irq(desc);
}

void handle_edge_irq(struct irq_desc *desc)
{
	raw_spin_guard g(&desc->lock);
	clear_replay(desc);
	if (!irq_may_run(desc) || no_action_or_disabled(desc)) {
		irqs_state(desc) |= IRQS_PENDING;
		mask_ack(desc);
		return;
	}
	kstat_incr_irqs_this_cpu(desc);
	desc->irq_data.chip->irq_ack(&desc->irq_data);
	do {
		if (!desc->action) {
			mask_irq(desc);
			return;
		}
		if ((irqs_state(desc) & IRQS_PENDING) && !irq_is_disabled(desc) && irq_is_masked(desc))
			unmask_irq(desc);
		handle_irq_event(desc);
	} while ((irqs_state(desc) & IRQS_PENDING) && !irq_is_disabled(desc));
}

void handle_fasteoi_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	raw_spin_guard g(&desc->lock);

	if (!irq_may_run(desc)) {
		if (irqd_has(desc, IRQD_RESEND_WHEN_IN_PROGRESS))
			irqs_state(desc) |= IRQS_PENDING;
		goto out;
	}
	clear_replay(desc);
	if (no_action_or_disabled(desc)) {
		irqs_state(desc) |= IRQS_PENDING;
		mask_irq(desc);
		goto out;
	}
	kstat_incr_irqs_this_cpu(desc);
	if (irqs_state(desc) & IRQS_ONESHOT)
		mask_irq(desc);
	handle_irq_event(desc);
	if (!(irqs_state(desc) & IRQS_ONESHOT)) {
		chip->irq_eoi(&desc->irq_data);
	} else if (!irq_is_disabled(desc) && irq_is_masked(desc) && !desc->threads_oneshot) {
		chip->irq_eoi(&desc->irq_data);
		unmask_irq(desc);
	} else if (!(chip->flags & IRQCHIP_EOI_THREADED)) {
		chip->irq_eoi(&desc->irq_data);
	}
	if (irqs_state(desc) & IRQS_PENDING)
		check_irq_resend(desc, false);
	return;
out:
	if (!(chip->flags & IRQCHIP_EOI_IF_HANDLED))
		chip->irq_eoi(&desc->irq_data);
}

void handle_simple_irq(struct irq_desc *desc)
{
	raw_spin_guard g(&desc->lock);
	if (!irq_may_run(desc))
		return;
	clear_replay(desc);
	if (no_action_or_disabled(desc)) {
		irqs_state(desc) |= IRQS_PENDING;
		return;
	}
	kstat_incr_irqs_this_cpu(desc);
	handle_irq_event(desc);
}

void handle_untracked_irq(struct irq_desc *desc)
{
	raw_spin_guard g(&desc->lock);
	if (!irq_may_run(desc))
		return;
	clear_replay(desc);
	if (no_action_or_disabled(desc)) {
		irqs_state(desc) |= IRQS_PENDING;
		return;
	}
	irqs_state(desc) &= ~IRQS_PENDING;
	irqd_add(desc, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock(&desc->lock);
	__handle_irq_event_percpu(desc);
	raw_spin_lock(&desc->lock);
	irqd_del(desc, IRQD_IRQ_INPROGRESS);
}

void handle_nested_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	irqreturn_t ret = IRQ_NONE;

	if (!desc)
		return;
	raw_spin_lock_irq(&desc->lock);
	clear_replay(desc);
	if (no_action_or_disabled(desc)) {
		irqs_state(desc) |= IRQS_PENDING;
		raw_spin_unlock_irq(&desc->lock);
		return;
	}
	kstat_incr_irqs_this_cpu(desc);
	atomic_inc(&desc->threads_active);
	raw_spin_unlock_irq(&desc->lock);
	for (struct irqaction *a = desc->action; a; a = a->next)
		ret = (irqreturn_t)(ret | a->thread_fn(irq, a->dev_id));
	if (!(irq_settings(desc) & IRQ_NO_DEBUG))
		note_interrupt(desc, ret);
	wake_threads_waitq(desc);
}

void handle_percpu_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	kstat_incr_percpu(desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	handle_irq_event_percpu(desc);
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

void handle_percpu_devid_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irqaction *action = desc->action;
	unsigned int irq = irq_desc_get_irq(desc);

	kstat_incr_percpu(desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	if (action) {
		action->handler(irq, this_cpu_ptr(action->percpu_dev_id));
	} else {
		unsigned int cpu = smp_processor_id();
		bool enabled = desc->percpu_enabled && cpumask_test_cpu(cpu, desc->percpu_enabled);
		if (enabled)
			irq_percpu_disable(desc, cpu);
		pr_err_once("Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "", irq, cpu);
	}
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

void handle_fasteoi_nmi(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irqaction *action = desc->action;
	kstat_incr_percpu(desc);
	if (action)
		action->handler(irq_desc_get_irq(desc), action->dev_id);
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

void handle_percpu_devid_fasteoi_nmi(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irqaction *action = desc->action;
	kstat_incr_percpu(desc);
	if (action)
		action->handler(irq_desc_get_irq(desc), this_cpu_ptr(action->percpu_dev_id));
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

void handle_bad_irq(struct irq_desc *desc)
{
	unsigned int irq = irq_desc_get_irq(desc);
	print_irq_desc(irq, desc);
	kstat_incr_irqs_this_cpu(desc);
	ack_bad_irq(irq);
}

void print_irq_desc(unsigned int irq, struct irq_desc *desc)
{
	static DEFINE_RATELIMIT_STATE(ratelimit, 1250, 5);
	if (!desc || !__ratelimit(&ratelimit))
		return;
	printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
	       desc->irq_count, desc->irqs_unhandled);
	printk("->handle_irq():  %p, %pS\n", (void *)desc->handle_irq, (void *)desc->handle_irq);
	printk("->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
	printk("->action(): %p\n", desc->action);
	if (desc->action)
		printk("->action->handler(): %p, %pS\n", (void *)desc->action->handler,
		       (void *)desc->action->handler);
	static const struct {
		unsigned int bit;
		bool istate;
		const char *name;
	} flags[] = {
		{ IRQ_LEVEL, false, "IRQ_LEVEL" },	       { IRQ_PER_CPU, false, "IRQ_PER_CPU" },
		{ IRQ_NOPROBE, false, "IRQ_NOPROBE" },	       { IRQ_NOREQUEST, false, "IRQ_NOREQUEST" },
		{ IRQ_NOTHREAD, false, "IRQ_NOTHREAD" },       { IRQ_NOAUTOEN, false, "IRQ_NOAUTOEN" },
		{ IRQS_AUTODETECT, true, "IRQS_AUTODETECT" }, { IRQS_REPLAY, true, "IRQS_REPLAY" },
		{ IRQS_WAITING, true, "IRQS_WAITING" },       { IRQS_PENDING, true, "IRQS_PENDING" },
	};
	for (const auto &f : flags) {
		unsigned int word = f.istate ? irqs_state(desc) : irq_settings(desc);
		if (word & f.bit)
			printk("%14s set\n", f.name);
	}
}

// Hierarchy helpers: the operation on the parent level.

void irq_chip_enable_parent(struct irq_data *data)
{
	data = data->parent_data;
	if (data->chip->irq_enable)
		data->chip->irq_enable(data);
	else
		data->chip->irq_unmask(data);
}

void irq_chip_disable_parent(struct irq_data *data)
{
	data = data->parent_data;
	if (data->chip->irq_disable)
		data->chip->irq_disable(data);
	else
		data->chip->irq_mask(data);
}

void irq_chip_ack_parent(struct irq_data *data) { data->parent_data->chip->irq_ack(data->parent_data); }
void irq_chip_mask_parent(struct irq_data *data) { data->parent_data->chip->irq_mask(data->parent_data); }
void irq_chip_mask_ack_parent(struct irq_data *data)
{
	data->parent_data->chip->irq_mask_ack(data->parent_data);
}
void irq_chip_unmask_parent(struct irq_data *data)
{
	data->parent_data->chip->irq_unmask(data->parent_data);
}
void irq_chip_eoi_parent(struct irq_data *data) { data->parent_data->chip->irq_eoi(data->parent_data); }

int irq_chip_set_affinity_parent(struct irq_data *data, const struct cpumask *dest, bool force)
{
	data = data->parent_data;
	return data->chip->irq_set_affinity ? data->chip->irq_set_affinity(data, dest, force) : -ENOSYS;
}

int irq_chip_set_type_parent(struct irq_data *data, unsigned int type)
{
	data = data->parent_data;
	return data->chip->irq_set_type ? data->chip->irq_set_type(data, type) : -ENOSYS;
}

int irq_chip_set_vcpu_affinity_parent(struct irq_data *data, void *vcpu_info)
{
	data = data->parent_data;
	return data->chip->irq_set_vcpu_affinity ? data->chip->irq_set_vcpu_affinity(data, vcpu_info)
						 : -ENOSYS;
}

int irq_chip_set_wake_parent(struct irq_data *data, unsigned int on)
{
	data = data->parent_data;
	if (data->chip->flags & IRQCHIP_SKIP_SET_WAKE)
		return 0;
	return data->chip->irq_set_wake ? data->chip->irq_set_wake(data, on) : -ENOSYS;
}

int irq_chip_request_resources_parent(struct irq_data *data)
{
	data = data->parent_data;
	return data->chip->irq_request_resources ? data->chip->irq_request_resources(data) : 0;
}

void irq_chip_release_resources_parent(struct irq_data *data)
{
	data = data->parent_data;
	if (data->chip->irq_release_resources)
		data->chip->irq_release_resources(data);
}

int irq_chip_get_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool *state)
{
	data = data->parent_data;
	if (!data || !data->chip->irq_get_irqchip_state)
		return 0;
	return data->chip->irq_get_irqchip_state(data, which, state);
}

int irq_chip_set_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool val)
{
	data = data->parent_data;
	if (!data || !data->chip->irq_set_irqchip_state)
		return 0;
	return data->chip->irq_set_irqchip_state(data, which, val);
}

int irq_chip_retrigger_hierarchy(struct irq_data *data)
{
	for (data = data->parent_data; data; data = data->parent_data) {
		if (data->chip && data->chip->irq_retrigger)
			return data->chip->irq_retrigger(data);
	}
	return 0;
}

int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg)
{
	for (; data; data = data->parent_data) {
		if (data->chip && data->chip->irq_compose_msi_msg) {
			data->chip->irq_compose_msi_msg(data, msg);
			return 0;
		}
	}
	return -ENOSYS;
}

// Chips are not runtime-powered here.
int irq_chip_pm_get(struct irq_data *) { return 0; }
int irq_chip_pm_put(struct irq_data *) { return 0; }

} // extern "C"
