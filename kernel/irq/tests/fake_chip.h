// Test helper: an interrupt chip that records the operations the core calls on it, and a
// descriptor set up with it that is freed again at the end of the case.
#pragma once
#include "kernel/irq/internals.h"
#include "kernel/sched/affinity.h"
#include <asm/irqflags.h>
#include <orvex/bitops.h>
#include <orvex/irq.h>
#include <orvex/smp.h>
#include <orvex/string.h>

struct fake_chip_log {
	char ops[64]; // one letter per call: a ack, m mask, u unmask, e eoi, r retrigger, t type
	size_t n;
	int retrigger_result;
	int set_type_result;
	void add(char c)
	{
		if (n + 1 < sizeof(ops)) {
			ops[n++] = c;
			ops[n] = '\0';
		}
	}
	void reset()
	{
		n = 0;
		ops[0] = '\0';
	}
};

inline fake_chip_log fake_log;

inline void fake_ack(struct irq_data *) { fake_log.add('a'); }
inline void fake_mask(struct irq_data *) { fake_log.add('m'); }
inline void fake_unmask(struct irq_data *) { fake_log.add('u'); }
inline void fake_eoi(struct irq_data *) { fake_log.add('e'); }
inline int fake_retrigger(struct irq_data *)
{
	fake_log.add('r');
	return fake_log.retrigger_result;
}
inline int fake_set_type(struct irq_data *, unsigned int)
{
	fake_log.add('t');
	return fake_log.set_type_result;
}
inline int fake_set_affinity(struct irq_data *d, const struct cpumask *m, bool)
{
	irq_data_update_effective_affinity(d, m);
	return IRQ_SET_MASK_OK;
}

inline constinit struct irq_chip fake_chip = {
	.name = "fake",
	.irq_ack = fake_ack,
	.irq_mask = fake_mask,
	.irq_unmask = fake_unmask,
	.irq_eoi = fake_eoi,
	.irq_set_affinity = fake_set_affinity,
	.irq_retrigger = fake_retrigger,
	.irq_set_type = fake_set_type,
};

// Keeps an action's threads on the case's own processor, where they run only once the case
// sleeps: a case that runs the thread's step by hand right after an event must find the work
// the event woke still pending, not taken by the thread on another processor.
inline void threads_beside_case(struct irqaction *action)
{
	const struct cpumask *here = cpumask_of(raw_smp_processor_id());

	if (action && action->thread)
		set_cpus_allowed_ptr(action->thread, here);
	if (action && action->secondary && action->secondary->thread)
		set_cpus_allowed_ptr(action->secondary->thread, here);
}

// A fresh descriptor with the fake chip and a flow handler; freed by the destructor.
struct fake_irq {
	int irq;
	struct irq_desc *desc;
	explicit fake_irq(irq_flow_handler_t flow, const struct irq_chip *chip = &fake_chip)
	{
		irq = irq_alloc_descs(-1, 1, 1, 0);
		desc = irq >= 0 ? irq_to_desc(irq) : nullptr;
		if (desc)
			irq_set_chip_and_handler(irq, chip, flow);
		fake_log.reset();
		fake_log.retrigger_result = 1;
		fake_log.set_type_result = 0;
	}
	~fake_irq()
	{
		if (irq >= 0)
			irq_free_descs(irq, 1);
	}
	unsigned int istate() { return irqs_state(desc); }
	// One event, delivered the way the vector entry would: interrupts off.
	void fire()
	{
		unsigned long flags;
		local_irq_save(flags);
		desc->handle_irq(desc);
		local_irq_restore(flags);
	}
};

// Auto-probing kept to the lines of a case: every other allocated line that could be probed
// is marked no-probe while the fixture lives, so that no real device takes part in the probe
// (nor has its line started by it). The marks are taken off again at the end.
class probe_only {
public:
	explicit probe_only(int a, int b = -1, int c = -1, int d = -1, int e = -1, int f = -1)
	{
		const int keep[] = { a, b, c, d, e, f };
		memset(marked_, 0, sizeof(marked_));
		for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs;
		     irq = irq_get_next_irq(irq + 1)) {
			bool kept = false;
			for (int k : keep)
				kept |= k == (int)irq;
			irq_desc_guard g(irq, false, 0);
			if (kept || !g.desc() || (irq_settings(g.desc()) & IRQ_NOPROBE))
				continue;
			irq_settings(g.desc()) |= IRQ_NOPROBE;
			__set_bit(irq, marked_);
		}
	}
	~probe_only()
	{
		for (unsigned int irq = 0; irq < NR_IRQS; irq++) {
			if (!test_bit(irq, marked_))
				continue;
			irq_desc_guard g(irq, false, 0);
			if (g.desc())
				irq_settings(g.desc()) &= ~IRQ_NOPROBE;
		}
	}
	probe_only(const probe_only &) = delete;
	probe_only &operator=(const probe_only &) = delete;

private:
	inline static unsigned long marked_[BITS_TO_LONGS(NR_IRQS)];
};
