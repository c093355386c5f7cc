// Helpers shared by the files of the generic interrupt layer: descriptor-lock guards, the
// state-word accessors and the steps of the handler threads.
#pragma once
#include <orvex/irq.h>

// Checks asked of the descriptor-lock helper.
constexpr unsigned int IRQ_GET_DESC_CHECK_GLOBAL = 0x1;
constexpr unsigned int IRQ_GET_DESC_CHECK_PERCPU = 0x3;

static inline unsigned int irqd_state(const struct irq_desc *desc)
{
	return desc->irq_common_data.state_use_accessors;
}
static inline bool irqd_has(const struct irq_desc *desc, unsigned int bits)
{
	return desc->irq_common_data.state_use_accessors & bits;
}
static inline void irqd_add(struct irq_desc *desc, unsigned int bits)
{
	desc->irq_common_data.state_use_accessors |= bits;
}
static inline void irqd_del(struct irq_desc *desc, unsigned int bits)
{
	desc->irq_common_data.state_use_accessors &= ~bits;
}
static inline unsigned int &irqs_state(struct irq_desc *desc)
{
	return desc->core_internal_state__do_not_mess_with_it;
}
static inline unsigned int &irq_settings(struct irq_desc *desc)
{
	return desc->status_use_accessors;
}
static inline bool irq_is_disabled(const struct irq_desc *desc)
{
	return irqd_has(desc, IRQD_IRQ_DISABLED);
}
static inline bool irq_is_masked(const struct irq_desc *desc)
{
	return irqd_has(desc, IRQD_IRQ_MASKED);
}

// The descriptor of irq, locked with interrupts saved and disabled, for one scope; desc() is
// NULL when there is none (or it fails the check).
class irq_desc_guard {
public:
	irq_desc_guard(unsigned int irq, bool bus, unsigned int check)
		: bus_(bus), desc_(__irq_get_desc_lock(irq, &flags_, bus, check))
	{
	}
	~irq_desc_guard()
	{
		if (desc_)
			__irq_put_desc_unlock(desc_, flags_, bus_);
	}
	irq_desc_guard(const irq_desc_guard &) = delete;
	irq_desc_guard &operator=(const irq_desc_guard &) = delete;
	struct irq_desc *desc() const { return desc_; }

private:
	unsigned long flags_ = 0;
	bool bus_;
	struct irq_desc *desc_;
};

struct timer_list;

__BEGIN_DECLS
// Spurious-interrupt detection: "noirqdebug" keeps lines requested afterwards out of it;
// irqfixup is 0 (off), 1 (misrouted events are looked for on the other shared lines) or 2
// (also polled after handled events of the lines that ask for it).
extern bool noirqdebug;
extern int irqfixup;
// Non-zero while a poll pass runs; irq_poll_cpu is the CPU running the last one.
extern atomic_t irq_poll_active;
extern int irq_poll_cpu;
extern struct timer_list poll_spurious_irq_timer;
void poll_spurious_irqs(struct timer_list *unused);
// With the descriptor lock held, on a line the poller runs: waits until it is done. True
// when the caller may run the handlers.
bool irq_wait_for_poll(struct irq_desc *desc);
void irq_mark_irq(unsigned int irq);
void __irq_disable(struct irq_desc *desc, bool mask);
void mask_ack_irq(struct irq_desc *desc);
void __enable_irq(struct irq_desc *desc);
void __synchronize_irq(struct irq_desc *desc);
void print_irq_desc(unsigned int irq, struct irq_desc *desc);
// The hot path's counters: this CPU's count, its total and, unless per CPU, tot_count.
void kstat_incr_irqs_this_cpu(struct irq_desc *desc);
// Thread steps, called by the handler thread and by tests that drive it.
irqreturn_t irq_thread_fn(struct irq_desc *desc, struct irqaction *action);
void irq_finalize_oneshot(struct irq_desc *desc, struct irqaction *action);
void wake_threads_waitq(struct irq_desc *desc);
// One pass of a handler thread's loop: runs the handler when woken; true when it ran.
bool irq_thread_run_pending(struct irq_desc *desc, struct irqaction *action);
__END_DECLS
