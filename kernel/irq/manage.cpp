// Requesting and freeing interrupts: building an action, checking it against the handlers
// already on the line, creating the handler threads, starting the line; the nesting disable
// and enable calls, synchronisation, wake-up configuration, the chip-state pass-throughs;
// and the start-up choice of a line's CPUs from the default affinity.
#define pr_fmt(fmt) fmt
#include "kernel/irq/internals.h"
#include <asm/irqflags.h>
#include <asm/special_insns.h>
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/cmdline.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/interrupt.h>
#include <orvex/irqdomain.h>
#include <orvex/memblock.h>
#include <orvex/kthread.h>
#include <orvex/sched/task.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>

extern "C" bool force_irqthreads_key;

namespace {

DEFINE_RAW_SPINLOCK(mask_lock);
struct cpumask setup_affinity_mask;

irqreturn_t irq_nested_primary_handler(int irq, void *)
{
	WARN(1, "Primary handler called for nested irq %d\n", irq);
	return IRQ_NONE;
}

irqreturn_t irq_forced_secondary_handler(int irq, void *)
{
	WARN(1, "Secondary action handler called for irq %d\n", irq);
	return IRQ_NONE;
}

int irq_thread(void *data);

int setup_irq_thread(struct irqaction *new_action, unsigned int irq, bool secondary)
{
	struct task_struct *t;
	if (!secondary)
		t = kthread_create_on_node(irq_thread, new_action, NUMA_NO_NODE, "irq/%d-%s", irq,
					   new_action->name);
	else
		t = kthread_create_on_node(irq_thread, new_action, NUMA_NO_NODE, "irq/%d-s-%s", irq,
					   new_action->name);
	if (IS_ERR(t))
		return PTR_ERR(t);
	// The action keeps a reference: release_threads drops it with kthread_stop_put.
	get_task_struct(t);
	new_action->thread = t;
	set_bit(IRQTF_AFFINITY, &new_action->thread_flags);
	return 0;
}

void release_threads(struct irqaction *action)
{
	if (action->thread) {
		kthread_stop_put(action->thread);
		action->thread = nullptr;
	}
	if (action->secondary && action->secondary->thread) {
		kthread_stop_put(action->secondary->thread);
		action->secondary->thread = nullptr;
	}
}

int irq_setup_forced_threading(struct irqaction *new_action)
{
	if (!force_irqthreads_key)
		return 0;
	if (new_action->flags & (IRQ_REQ_NO_THREAD | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT))
		return 0;
	if (new_action->handler == irq_default_primary_handler)
		return 0;
	new_action->flags |= IRQ_REQ_ONESHOT;
	if (new_action->handler && new_action->thread_fn) {
		auto *sec = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
		if (!sec)
			return -ENOMEM;
		sec->handler = irq_forced_secondary_handler;
		sec->thread_fn = new_action->thread_fn;
		sec->dev_id = new_action->dev_id;
		sec->irq = new_action->irq;
		sec->name = new_action->name;
		new_action->secondary = sec;
	}
	set_bit(IRQTF_FORCED_THREAD, &new_action->thread_flags);
	new_action->thread_fn = new_action->handler;
	new_action->handler = irq_default_primary_handler;
	return 0;
}

void chip_bus_lock(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_bus_lock)
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}

void chip_bus_sync_unlock(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_bus_sync_unlock)
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *new_action)
{
	struct irqaction *old, **old_ptr;
	unsigned long flags, thread_mask = 0;
	bool shared = false;
	int ret;

	if (!desc)
		return -EINVAL;
	if (desc->irq_data.chip == &no_irq_chip)
		return -ENOSYS;
	new_action->irq = irq;
	if (!(new_action->flags & IRQ_TYPE_SENSE_MASK))
		new_action->flags |= irqd_state(desc) & IRQD_TRIGGER_MASK;

	bool nested = irq_settings(desc) & IRQ_NESTED_THREAD;
	if (nested) {
		if (!new_action->thread_fn)
			return -EINVAL;
		new_action->handler = irq_nested_primary_handler;
	} else if (!(irq_settings(desc) & IRQ_NOTHREAD)) {
		ret = irq_setup_forced_threading(new_action);
		if (ret)
			return ret;
	}

	if (new_action->thread_fn && !nested) {
		ret = setup_irq_thread(new_action, irq, false);
		if (ret)
			return ret;
		if (new_action->secondary) {
			ret = setup_irq_thread(new_action->secondary, irq, true);
			if (ret)
				goto out_thread;
		}
	}

	if (desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)
		new_action->flags &= ~IRQ_REQ_ONESHOT;

	mutex_lock(&desc->request_mutex);
	chip_bus_lock(desc);
	if (!desc->action && desc->irq_data.chip->irq_request_resources) {
		ret = desc->irq_data.chip->irq_request_resources(&desc->irq_data);
		if (ret) {
			pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n",
			       new_action->name, irq, desc->irq_data.chip->name);
			goto out_bus_unlock;
		}
	}

	raw_spin_lock_irqsave(&desc->lock, flags);
	old_ptr = &desc->action;
	old = *old_ptr;
	if (old) {
		unsigned int oldtype;
		if (irqs_state(desc) & IRQS_NMI) {
			pr_err("genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n",
			       new_action->name, irq, desc->irq_data.chip->name);
			ret = -EINVAL;
			goto out_unlock;
		}
		if (irqd_has(desc, IRQD_DEFAULT_TRIGGER_SET)) {
			oldtype = irqd_state(desc) & IRQD_TRIGGER_MASK;
		} else {
			oldtype = new_action->flags & IRQ_TYPE_SENSE_MASK;
			irqd_del(desc, IRQD_TRIGGER_MASK);
			irqd_add(desc, oldtype | IRQD_DEFAULT_TRIGGER_SET);
		}
		bool mismatch = !((old->flags & new_action->flags) & IRQ_REQ_SHARED) ||
				(oldtype != (new_action->flags & IRQ_TYPE_SENSE_MASK));
		if ((old->flags & IRQ_REQ_ONESHOT) && (new_action->flags & IRQ_REQ_COND_ONESHOT))
			new_action->flags |= IRQ_REQ_ONESHOT;
		else if ((old->flags ^ new_action->flags) & IRQ_REQ_ONESHOT)
			mismatch = true;
		if ((old->flags ^ new_action->flags) & IRQ_REQ_PERCPU)
			mismatch = true;
		if (mismatch) {
			if (!(new_action->flags & IRQ_REQ_PROBE_SHARED))
				pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq,
				       new_action->flags, new_action->name, old->flags, old->name);
			ret = -EBUSY;
			goto out_unlock;
		}
		do {
			thread_mask |= old->thread_mask;
			old_ptr = &old->next;
			old = *old_ptr;
		} while (old);
		shared = true;
	}

	if (new_action->flags & IRQ_REQ_ONESHOT) {
		if (thread_mask == ~0UL) {
			ret = -EBUSY;
			goto out_unlock;
		}
		new_action->thread_mask = 1UL << __builtin_ctzl(~thread_mask);
	} else if (new_action->handler == irq_default_primary_handler &&
		   !(desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)) {
		pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for %s (irq %d)\n",
		       new_action->name, irq);
		ret = -EINVAL;
		goto out_unlock;
	}

	if (!shared) {
		if (new_action->flags & IRQ_TYPE_SENSE_MASK) {
			ret = __irq_set_trigger(desc, new_action->flags & IRQ_TYPE_SENSE_MASK);
			if (ret)
				goto out_unlock;
		}
		ret = irq_activate(desc);
		if (ret)
			goto out_unlock;
		irqs_state(desc) &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_DISABLED | IRQS_ONESHOT | IRQS_WAITING);
		irqd_del(desc, IRQD_IRQ_INPROGRESS);
		if (new_action->flags & IRQ_REQ_PERCPU) {
			irqd_add(desc, IRQD_PER_CPU);
			irq_settings(desc) |= IRQ_PER_CPU;
			if (new_action->flags & IRQ_REQ_NO_DEBUG)
				irq_settings(desc) |= IRQ_NO_DEBUG;
		}
		if (noirqdebug)
			irq_settings(desc) |= IRQ_NO_DEBUG;
		if (new_action->flags & IRQ_REQ_ONESHOT)
			irqs_state(desc) |= IRQS_ONESHOT;
		if (new_action->flags & IRQ_REQ_NOBALANCING) {
			irq_settings(desc) |= IRQ_NO_BALANCING;
			irqd_add(desc, IRQD_NO_BALANCING);
		}
		if (!(new_action->flags & IRQ_REQ_NO_AUTOEN) && !(irq_settings(desc) & IRQ_NOAUTOEN)) {
			irq_startup(desc, true, false);
		} else {
			WARN_ON_ONCE(new_action->flags & IRQ_REQ_SHARED);
			desc->depth = 1;
		}
	} else if (new_action->flags & IRQ_TYPE_SENSE_MASK) {
		unsigned int omsk = irqd_state(desc) & IRQD_TRIGGER_MASK;
		unsigned int nmsk = new_action->flags & IRQ_TYPE_SENSE_MASK;
		if (nmsk != omsk)
			pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", irq, omsk, nmsk);
	}

	*old_ptr = new_action;
	desc->irq_count = 0;
	desc->irqs_unhandled = 0;
	if (shared && (irqs_state(desc) & IRQS_SPURIOUS_DISABLED)) {
		irqs_state(desc) &= ~IRQS_SPURIOUS_DISABLED;
		__enable_irq(desc);
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);
	mutex_unlock(&desc->request_mutex);

	// The threads start here once kernel threads run; their loop sets IRQTF_READY.
	if (new_action->thread)
		wake_up_process(new_action->thread);
	if (new_action->secondary && new_action->secondary->thread)
		wake_up_process(new_action->secondary->thread);
	return 0;

out_unlock:
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (!desc->action && desc->irq_data.chip->irq_release_resources)
		desc->irq_data.chip->irq_release_resources(&desc->irq_data);
out_bus_unlock:
	chip_bus_sync_unlock(desc);
	mutex_unlock(&desc->request_mutex);
out_thread:
	release_threads(new_action);
	return ret;
}

struct irqaction *__free_irq(struct irq_desc *desc, void *dev_id)
{
	unsigned int irq = desc->irq_data.irq;
	unsigned long flags;

	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
	mutex_lock(&desc->request_mutex);
	chip_bus_lock(desc);
	raw_spin_lock_irqsave(&desc->lock, flags);

	struct irqaction **action_ptr = &desc->action, *action;
	for (;;) {
		action = *action_ptr;
		if (!action) {
			WARN(1, "Trying to free already-free IRQ %d\n", irq);
			raw_spin_unlock_irqrestore(&desc->lock, flags);
			chip_bus_sync_unlock(desc);
			mutex_unlock(&desc->request_mutex);
			return nullptr;
		}
		if (action->dev_id == dev_id)
			break;
		action_ptr = &action->next;
	}
	*action_ptr = action->next;
	if (!desc->action) {
		irq_settings(desc) &= ~IRQ_DISABLE_UNLAZY;
		irq_shutdown(desc);
	}
	if (WARN_ON_ONCE(desc->affinity_hint))
		desc->affinity_hint = nullptr;
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);

	__synchronize_irq(desc);
	release_threads(action);

	if (!desc->action) {
		chip_bus_lock(desc);
		raw_spin_lock_irqsave(&desc->lock, flags);
		irq_domain_deactivate_irq(&desc->irq_data);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		if (desc->irq_data.chip->irq_release_resources)
			desc->irq_data.chip->irq_release_resources(&desc->irq_data);
		chip_bus_sync_unlock(desc);
	}
	mutex_unlock(&desc->request_mutex);
	irq_chip_pm_put(&desc->irq_data);
	kfree(action->secondary);
	return action;
}

void __synchronize_hardirq(struct irq_desc *desc, bool sync_chip)
{
	bool inprogress;
	do {
		while (irqd_has(desc, IRQD_IRQ_INPROGRESS))
			cpu_relax();
		raw_spin_irqsave_guard g(&desc->lock);
		inprogress = irqd_has(desc, IRQD_IRQ_INPROGRESS);
		if (!inprogress && sync_chip) {
			for (struct irq_data *d = &desc->irq_data; d; d = d->parent_data) {
				if (d->chip && d->chip->irq_get_irqchip_state) {
					bool active = false;
					if (!d->chip->irq_get_irqchip_state(d, IRQCHIP_STATE_ACTIVE, &active))
						inprogress = active;
					break;
				}
			}
		}
	} while (inprogress);
}

int irq_thread(void *data)
{
	auto *action = static_cast<struct irqaction *>(data);
	struct irq_desc *desc = irq_to_desc(action->irq);
	set_bit(IRQTF_READY, &action->thread_flags);
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (irq_thread_run_pending(desc, action))
			continue;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	irq_thread_run_pending(desc, action);
	return 0;
}

int __irq_get_irqchip_state(struct irq_data *data, enum irqchip_irq_state which, bool *state)
{
	for (; data; data = data->parent_data) {
		if (WARN_ON_ONCE(!data->chip))
			return -ENODEV;
		if (data->chip->irq_get_irqchip_state)
			return data->chip->irq_get_irqchip_state(data, which, state);
	}
	return -EINVAL;
}

int set_irq_wake_real(struct irq_desc *desc, unsigned int on)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->flags & IRQCHIP_SKIP_SET_WAKE)
		return 0;
	if (!chip->irq_set_wake)
		return -ENXIO;
	return chip->irq_set_wake(&desc->irq_data, on);
}

int setup_forced_irqthreads(char *)
{
	force_irqthreads_key = true;
	return 0;
}
early_param("threadirqs", setup_forced_irqthreads);

} // namespace

extern "C" {

// Switched on by "threadirqs": handlers that may be threaded run in threads.
bool force_irqthreads_key;

bool force_irqthreads(void) { return force_irqthreads_key; }

// /proc/irq comes with the proc filesystem.
void init_irq_proc(void) {}

irqreturn_t irq_default_primary_handler(int, void *) { return IRQ_WAKE_THREAD; }

void wake_threads_waitq(struct irq_desc *desc)
{
	atomic_dec(&desc->threads_active);
}

void irq_finalize_oneshot(struct irq_desc *desc, struct irqaction *action)
{
	if (!(irqs_state(desc) & IRQS_ONESHOT) || action->handler == irq_forced_secondary_handler)
		return;
	for (;;) {
		chip_bus_lock(desc);
		raw_spin_lock_irq(&desc->lock);
		if (!irqd_has(desc, IRQD_IRQ_INPROGRESS))
			break;
		raw_spin_unlock_irq(&desc->lock);
		chip_bus_sync_unlock(desc);
		cpu_relax();
	}
	if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
		desc->threads_oneshot &= ~action->thread_mask;
		if (!desc->threads_oneshot && !irq_is_disabled(desc) && irq_is_masked(desc))
			unmask_threaded_irq(desc);
	}
	raw_spin_unlock_irq(&desc->lock);
	chip_bus_sync_unlock(desc);
}

irqreturn_t irq_thread_fn(struct irq_desc *desc, struct irqaction *action)
{
	irqreturn_t ret;
	if (force_irqthreads_key && test_bit(IRQTF_FORCED_THREAD, &action->thread_flags)) {
		unsigned long flags;
		local_bh_disable();
		local_irq_save(flags);
		ret = action->thread_fn(action->irq, action->dev_id);
		local_irq_restore(flags);
		local_bh_enable();
	} else {
		ret = action->thread_fn(action->irq, action->dev_id);
	}
	if (ret == IRQ_HANDLED)
		atomic_inc(&desc->threads_handled);
	irq_finalize_oneshot(desc, action);
	return ret;
}

bool irq_thread_run_pending(struct irq_desc *desc, struct irqaction *action)
{
	if (test_and_clear_bit(IRQTF_AFFINITY, &action->thread_flags)) {
		// Moving the thread to the line's CPUs comes with the scheduler.
	}
	if (!test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		return false;
	irqreturn_t ret = irq_thread_fn(desc, action);
	if (ret == IRQ_WAKE_THREAD) {
		if (WARN_ON_ONCE(!action->secondary)) {
		} else {
			raw_spin_irqsave_guard g(&desc->lock);
			__irq_wake_thread(desc, action->secondary);
		}
	}
	wake_threads_waitq(desc);
	return true;
}

void __synchronize_irq(struct irq_desc *desc)
{
	__synchronize_hardirq(desc, true);
	// The threads' wait queue comes with the scheduler: until then wait by polling.
	while (atomic_read(&desc->threads_active))
		cpu_relax();
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long irqflags, const char *devname, void *dev_id)
{
	if (irq == IRQ_NOTCONNECTED)
		return -ENOTCONN;
	if (((irqflags & IRQ_REQ_SHARED) && !dev_id) ||
	    ((irqflags & IRQ_REQ_SHARED) && (irqflags & IRQ_REQ_NO_AUTOEN)) ||
	    (!(irqflags & IRQ_REQ_SHARED) && (irqflags & IRQ_REQ_COND_SUSPEND)) ||
	    ((irqflags & IRQ_REQ_NO_SUSPEND) && (irqflags & IRQ_REQ_COND_SUSPEND)))
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || (irq_settings(desc) & IRQ_NOREQUEST))
		return -EINVAL;
	if (WARN_ON(irq_settings(desc) & IRQ_PER_CPU_DEVID))
		return -EINVAL;
	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		handler = irq_default_primary_handler;
	}
	auto *action = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->thread_fn = thread_fn;
	action->flags = irqflags;
	action->name = devname;
	action->dev_id = dev_id;
	int ret = irq_chip_pm_get(&desc->irq_data);
	if (ret < 0) {
		kfree(action);
		return ret;
	}
	ret = __setup_irq(irq, desc, action);
	if (ret) {
		irq_chip_pm_put(&desc->irq_data);
		kfree(action->secondary);
		kfree(action);
	}
	return ret;
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			    const char *name, void *dev_id)
{
	if (irq == IRQ_NOTCONNECTED)
		return -ENOTCONN;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (irq_settings(desc) & IRQ_NESTED_THREAD) {
		int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
		return ret ? ret : IRQC_IS_NESTED;
	}
	int ret = request_irq(irq, handler, flags | IRQ_REQ_COND_ONESHOT, name, dev_id);
	return ret ? ret : IRQC_IS_HARDIRQ;
}

const void *free_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_settings(desc) & IRQ_PER_CPU_DEVID))
		return nullptr;
	if (WARN_ON(desc->affinity_notify))
		desc->affinity_notify = nullptr;
	struct irqaction *action = __free_irq(desc, dev_id);
	if (!action)
		return nullptr;
	const char *name = action->name;
	kfree(action);
	return name;
}

int can_request_irq(unsigned int irq, unsigned long irqflags)
{
	irq_desc_guard g(irq, false, IRQ_GET_DESC_CHECK_GLOBAL);
	struct irq_desc *desc = g.desc();
	if (!desc || (irq_settings(desc) & IRQ_NOREQUEST))
		return 0;
	if (!desc->action)
		return 1;
	return (irqflags & desc->action->flags & IRQ_REQ_SHARED) ? 1 : 0;
}

bool irq_has_action(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && desc->action;
}

bool irq_check_status_bit(unsigned int irq, unsigned int bitmask)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && (irq_settings(desc) & bitmask);
}

void __enable_irq(struct irq_desc *desc)
{
	switch (desc->depth) {
	case 0:
	err_out:
		WARN(1, KERN_WARNING "Unbalanced enable for IRQ %d\n", irq_desc_get_irq(desc));
		break;
	case 1:
		if (irqs_state(desc) & IRQS_SUSPENDED)
			goto err_out;
		irq_settings(desc) |= IRQ_NOPROBE;
		irq_startup(desc, true, true);
		break;
	default:
		desc->depth--;
	}
}

static int __disable_irq_nosync(unsigned int irq)
{
	irq_desc_guard g(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!g.desc())
		return -EINVAL;
	if (!g.desc()->depth++)
		irq_disable(g.desc());
	return 0;
}

void disable_irq_nosync(unsigned int irq) { __disable_irq_nosync(irq); }

void disable_irq(unsigned int irq)
{
	if (!__disable_irq_nosync(irq))
		synchronize_irq(irq);
}

bool disable_hardirq(unsigned int irq)
{
	if (!__disable_irq_nosync(irq))
		return synchronize_hardirq(irq);
	return false;
}

void enable_irq(unsigned int irq)
{
	irq_desc_guard g(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	struct irq_desc *desc = g.desc();
	if (!desc)
		return;
	if (WARN(!desc->irq_data.chip, KERN_ERR "enable_irq before setup/request_irq: irq %u\n", irq))
		return;
	__enable_irq(desc);
}

bool synchronize_hardirq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return true;
	__synchronize_hardirq(desc, false);
	return !atomic_read(&desc->threads_active);
}

void synchronize_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (desc)
		__synchronize_irq(desc);
}

void irq_wake_thread(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_settings(desc) & IRQ_PER_CPU_DEVID))
		return;
	raw_spin_irqsave_guard g(&desc->lock);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		if (action->dev_id == dev_id) {
			if (action->thread)
				__irq_wake_thread(desc, action);
			break;
		}
	}
}

int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
	irq_desc_guard g(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	struct irq_desc *desc = g.desc();
	if (!desc || (irqs_state(desc) & IRQS_NMI))
		return -EINVAL;
	int ret = 0;
	if (on) {
		if (desc->wake_depth++ == 0) {
			ret = set_irq_wake_real(desc, on);
			if (ret)
				desc->wake_depth = 0;
			else
				irqd_add(desc, IRQD_WAKEUP_STATE);
		}
	} else if (desc->wake_depth == 0) {
		WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
	} else if (--desc->wake_depth == 0) {
		ret = set_irq_wake_real(desc, on);
		if (ret)
			desc->wake_depth = 1;
		else
			irqd_del(desc, IRQD_WAKEUP_STATE);
	}
	return ret;
}

int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state)
{
	irq_desc_guard g(irq, true, 0);
	if (!g.desc())
		return -EINVAL;
	return __irq_get_irqchip_state(&g.desc()->irq_data, which, state);
}

int irq_set_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool val)
{
	irq_desc_guard g(irq, true, 0);
	if (!g.desc())
		return -EINVAL;
	for (struct irq_data *data = &g.desc()->irq_data; data; data = data->parent_data) {
		if (WARN_ON_ONCE(!data->chip))
			return -ENODEV;
		if (data->chip->irq_set_irqchip_state)
			return data->chip->irq_set_irqchip_state(data, which, val);
	}
	return -EINVAL;
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info)
{
	irq_desc_guard g(irq, false, 0);
	if (!g.desc())
		return -EINVAL;
	for (struct irq_data *data = &g.desc()->irq_data; data; data = data->parent_data) {
		if (data->chip && data->chip->irq_set_vcpu_affinity)
			return data->chip->irq_set_vcpu_affinity(data, vcpu_info);
	}
	return -ENOSYS;
}

int irq_set_parent(int irq, int parent_irq)
{
	irq_desc_guard g(irq, false, 0);
	if (!g.desc())
		return -EINVAL;
	g.desc()->parent_irq = parent_irq;
	return 0;
}

// Affinity: the start-up choice from the default mask, and the chip programming under it.

bool irq_can_set_affinity(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && !irqd_has(desc, IRQD_PER_CPU | IRQD_NO_BALANCING) &&
	       desc->irq_data.chip && desc->irq_data.chip->irq_set_affinity;
}

void irq_data_update_effective_affinity(struct irq_data *d, const struct cpumask *m)
{
	cpumask_copy(&d->common->effective_affinity, m);
}

void irq_set_thread_affinity(struct irq_desc *desc)
{
	for (struct irqaction *action = desc->action; action; action = action->next) {
		if (action->thread) {
			set_bit(IRQTF_AFFINITY, &action->thread_flags);
			wake_up_process(action->thread);
		}
		if (action->secondary && action->secondary->thread) {
			set_bit(IRQTF_AFFINITY, &action->secondary->thread_flags);
			wake_up_process(action->secondary->thread);
		}
	}
}

int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_to_desc(data->irq);
	struct irq_chip *chip = data->chip;
	static struct cpumask tmp_mask; // guarded by the descriptor lock with interrupts off
	int ret;

	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;
	cpumask_and(&tmp_mask, mask, cpu_online_mask);
	if (!force) {
		if (cpumask_empty(&tmp_mask))
			return -EINVAL;
		ret = chip->irq_set_affinity(data, &tmp_mask, false);
	} else {
		ret = chip->irq_set_affinity(data, mask, true);
	}
	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		cpumask_copy(&desc->irq_common_data.affinity, mask);
		[[fallthrough]];
	case IRQ_SET_MASK_OK_NOCOPY:
		if (cpumask_empty(&desc->irq_common_data.effective_affinity))
			pr_warn_once("genirq: irq_chip %s did not update eff. affinity mask of irq %u\n",
				     chip->name, data->irq);
		irq_set_thread_affinity(desc);
		ret = 0;
	}
	return ret;
}

// A new affinity for a line, under its descriptor lock.
int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc)
		return -EINVAL;
	raw_spin_irqsave_guard guard(&desc->lock);
	return irq_do_set_affinity(&desc->irq_data, cpumask, false);
}

int irq_setup_affinity(struct irq_desc *desc)
{
	if (!irq_can_set_affinity(irq_desc_get_irq(desc)))
		return 0;
	raw_spin_guard g(&mask_lock);
	const struct cpumask *base = &irq_default_affinity;
	if (irqd_has(desc, IRQD_AFFINITY_MANAGED | IRQD_AFFINITY_SET)) {
		if (cpumask_intersects(&desc->irq_common_data.affinity, cpu_online_mask))
			base = &desc->irq_common_data.affinity;
		else
			irqd_del(desc, IRQD_AFFINITY_SET);
	}
	cpumask_and(&setup_affinity_mask, base, cpu_online_mask);
	if (cpumask_empty(&setup_affinity_mask))
		cpumask_copy(&setup_affinity_mask, cpu_online_mask);
	return irq_do_set_affinity(&desc->irq_data, &setup_affinity_mask, false);
}

} // extern "C"
