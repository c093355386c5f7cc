// irq_work: items claimed with one atomic OR and pushed onto a per-CPU lock-free list, run in
// hard-interrupt context from the self-interrupt (raised list) or the tick (lazy list);
// remote items travel on the target CPU's cross-CPU call queue.
#include <asm/irqflags.h>
#include <asm/special_insns.h>
#include <orvex/bug.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/irq_work.h>
#include <orvex/percpu.h>
#include <orvex/preempt.h>
#include <orvex/smp.h>
#include <testing/ktest/ktest.h>

extern "C" {
// Services of the platform and of the tickless layer.
void arch_irq_work_raise(void);
bool arch_irq_work_has_interrupt(void);
bool tick_nohz_tick_stopped(void);
}

namespace {

DEFINE_PER_CPU(struct llist_head, raised_list);
DEFINE_PER_CPU(struct llist_head, lazy_list);

void __irq_work_queue_local(struct irq_work *work)
{
	unsigned int flags = __atomic_load_n(&work->node.a_flags, __ATOMIC_RELAXED);
	if (flags & IRQ_WORK_LAZY) {
		if (llist_add(&work->node.llist, this_cpu_ptr(&lazy_list)) && tick_nohz_tick_stopped())
			arch_irq_work_raise();
	} else if (llist_add(&work->node.llist, this_cpu_ptr(&raised_list))) {
		arch_irq_work_raise();
	}
}

void irq_work_run_list(struct llist_head *list)
{
	BUG_ON(!irqs_disabled());
	if (llist_empty(list))
		return;
	struct llist_node *llnode = llist_del_all(list);
	while (llnode) {
		struct llist_node *next = llnode->next;
		irq_work_single(container_of(llnode, struct irq_work, node.llist));
		llnode = next;
	}
}

} // namespace

extern "C" {

// No irq_work thread exists in this system: everything runs in hard-interrupt context.
int irq_work_init_threads(void) { return 0; }
early_initcall(irq_work_init_threads);

bool irq_work_claim(struct irq_work *work)
{
	unsigned int oflags = __atomic_fetch_or(&work->node.a_flags, IRQ_WORK_CLAIMED | CSD_TYPE_IRQ_WORK,
						__ATOMIC_SEQ_CST);
	return !(oflags & IRQ_WORK_PENDING);
}

bool irq_work_queue(struct irq_work *work)
{
	if (!irq_work_claim(work))
		return false;
	preempt_disable();
	__irq_work_queue_local(work);
	preempt_enable();
	return true;
}

bool irq_work_queue_on(struct irq_work *work, int cpu)
{
	// A CPU number that was never possible has no lists to queue on.
	if (WARN_ON_ONCE(cpu < 0 || (unsigned int)cpu >= nr_cpu_ids || !cpu_possible(cpu)))
		return false;
	WARN_ON_ONCE(!cpu_online(cpu));
	if (!irq_work_claim(work))
		return false;
	preempt_disable();
	if (cpu != smp_processor_id()) {
		// Remote queueing is not NMI-safe; the test image stops at such a caller.
		if (WARN_ON_ONCE(in_nmi()) && ktest_image)
			panic("irq_work queued on another CPU from NMI");
		__smp_call_single_queue(cpu, &work->node.llist);
	} else {
		__irq_work_queue_local(work);
	}
	preempt_enable();
	return true;
}

void irq_work_single(struct irq_work *work)
{
	unsigned int flags = __atomic_load_n(&work->node.a_flags, __ATOMIC_RELAXED) & ~IRQ_WORK_PENDING;
	__atomic_store_n(&work->node.a_flags, flags, __ATOMIC_RELAXED);
	smp_mb();
	work->func(work);
	unsigned int expected = flags;
	__atomic_compare_exchange_n(&work->node.a_flags, &expected, flags & ~IRQ_WORK_BUSY, false,
				    __ATOMIC_RELEASE, __ATOMIC_RELAXED);
	// Without a self-interrupt the waiter in irq_work_sync sleeps; the wake-up comes with
	// the scheduler (it polls until then).
}

void irq_work_run(void)
{
	irq_work_run_list(this_cpu_ptr(&raised_list));
	irq_work_run_list(this_cpu_ptr(&lazy_list));
}

void irq_work_tick(void)
{
	struct llist_head *raised = this_cpu_ptr(&raised_list);
	if (!llist_empty(raised) && !arch_irq_work_has_interrupt())
		irq_work_run_list(raised);
	irq_work_run_list(this_cpu_ptr(&lazy_list));
}

bool irq_work_needs_cpu(void)
{
	struct llist_head *raised = this_cpu_ptr(&raised_list);
	struct llist_head *lazy = this_cpu_ptr(&lazy_list);
	if ((llist_empty(raised) || arch_irq_work_has_interrupt()) && llist_empty(lazy))
		return false;
	WARN_ON_ONCE(!cpu_online(smp_processor_id()));
	return true;
}

void irq_work_sync(struct irq_work *work)
{
	while (irq_work_is_busy(work))
		cpu_relax();
}

} // extern "C"
