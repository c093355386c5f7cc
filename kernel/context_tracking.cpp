// Context tracking of idle and interrupts for RCU.
//
// A processor running kernel code has bit 2 of its state word set (RCU watches it), nesting
// 1 and nmi_nesting 2^62. Entering idle adds 5 to the state (the watching counter moves on,
// bit 2 clears, the state field reads idle); leaving it adds 3. An interrupt or NMI taken
// while RCU does not watch adds 4 on entry and on exit and counts 1 in nmi_nesting; every
// other level counts 2. The state word only grows, so RCU can compare snapshots of it.
#include <asm/irqflags.h>
#include <orvex/bug.h>
#include <orvex/context_tracking.h>
#include <orvex/percpu.h>
#include <orvex/sched.h>

__BEGIN_DECLS
void rcu_preempt_deferred_qs(struct task_struct *t);
__END_DECLS

extern "C" {

DEFINE_PER_CPU(struct context_tracking, context_tracking) = {
	CT_RCU_WATCHING,
	1,
	CT_NESTING_IRQ_NONIDLE,
};

} // extern "C"

namespace {

// The one full-barrier add that every transition makes; the new state.
int ct_state_inc(int incby)
{
	return __atomic_add_fetch(this_cpu_ptr(&context_tracking.state), incby, __ATOMIC_SEQ_CST);
}

bool ct_watching(void)
{
	return __atomic_load_n(this_cpu_ptr(&context_tracking.state), __ATOMIC_RELAXED) &
	       CT_RCU_WATCHING;
}

void ct_kernel_exit_state(int offset)
{
	ct_state_inc(offset);
}

void ct_kernel_enter_state(int offset)
{
	ct_state_inc(offset);
}

void ct_kernel_exit(int offset)
{
	struct context_tracking *ct = this_cpu_ptr(&context_tracking);

	WARN_ON_ONCE(ct->nmi_nesting != CT_NESTING_IRQ_NONIDLE);
	WRITE_ONCE(ct->nmi_nesting, 0);
	if (ct->nesting != 1) {
		WRITE_ONCE(ct->nesting, ct->nesting - 1);
		return;
	}
	rcu_preempt_deferred_qs(get_current());
	WRITE_ONCE(ct->nesting, 0);
	ct_kernel_exit_state(offset);
}

void ct_kernel_enter(int offset)
{
	struct context_tracking *ct = this_cpu_ptr(&context_tracking);

	if (ct->nesting) {
		WRITE_ONCE(ct->nesting, ct->nesting + 1);
		return;
	}
	ct_kernel_enter_state(offset);
	WRITE_ONCE(ct->nesting, 1);
	WARN_ON_ONCE(ct->nmi_nesting);
	WRITE_ONCE(ct->nmi_nesting, CT_NESTING_IRQ_NONIDLE);
}

} // namespace

extern "C" {

void ct_idle_enter(void)
{
	ct_kernel_exit(CT_RCU_WATCHING + CT_STATE_IDLE);
}

void ct_idle_exit(void)
{
	unsigned long flags;

	local_irq_save(flags);
	ct_kernel_enter(CT_RCU_WATCHING - CT_STATE_IDLE);
	local_irq_restore(flags);
}

void ct_nmi_enter(void)
{
	struct context_tracking *ct = this_cpu_ptr(&context_tracking);
	long incby = 2;

	WARN_ON_ONCE(ct->nmi_nesting < 0);
	if (!ct_watching()) {
		ct_state_inc(CT_RCU_WATCHING);
		incby = 1;
	}
	WRITE_ONCE(ct->nmi_nesting, ct->nmi_nesting + incby);
}

void ct_nmi_exit(void)
{
	struct context_tracking *ct = this_cpu_ptr(&context_tracking);

	WARN_ON_ONCE(ct->nmi_nesting <= 0);
	WARN_ON_ONCE(!ct_watching());
	if (ct->nmi_nesting != 1) {
		WRITE_ONCE(ct->nmi_nesting, ct->nmi_nesting - 2);
		return;
	}
	WRITE_ONCE(ct->nmi_nesting, 0);
	ct_state_inc(CT_RCU_WATCHING);
}

void ct_irq_enter(void)
{
	ct_nmi_enter();
}

void ct_irq_exit(void)
{
	ct_nmi_exit();
}

void ct_irq_enter_irqson(void)
{
	unsigned long flags;

	local_irq_save(flags);
	ct_irq_enter();
	local_irq_restore(flags);
}

void ct_irq_exit_irqson(void)
{
	unsigned long flags;

	local_irq_save(flags);
	ct_irq_exit();
	local_irq_restore(flags);
}

} // extern "C"
