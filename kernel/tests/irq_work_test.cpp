// irq_work on this CPU: claiming, a second queueing of a pending item, an item that queues
// itself again, the order of the raised list, lazy items and the tick. Each case keeps the
// tick held and interrupts off while work is queued: a raised item would otherwise run from
// the self-interrupt before the case looks at it.
#include "testing/ktest/ktest.h"
#include <asm/irqflags.h>
#include <orvex/irq_work.h>
#include <orvex/panic.h>
#include <orvex/string.h>
#include "kernel/time/tests/hw_clocks_aside.h"

extern "C" bool arch_irq_work_has_interrupt(void);

KTEST_SUITE(irq_work, KTEST_LATE);

namespace {

int runs;
char order[8];
int requeues_left;

void counting(struct irq_work *) { runs++; }

void requeueing(struct irq_work *w)
{
	runs++;
	if (requeues_left-- > 0) {
		// Claimed again while running: it stays busy for the next run.
		irq_work_queue(w);
	}
}

void ordered(struct irq_work *w);
struct irq_work items[3] = { IRQ_WORK_INIT(ordered), IRQ_WORK_INIT(ordered), IRQ_WORK_INIT(ordered) };
void ordered(struct irq_work *w)
{
	size_t n = strlen(order);
	order[n] = (char)('a' + (w - items));
	order[n + 1] = '\0';
}

// Interrupts off on this processor for one scope.
struct irqs_off {
	unsigned long flags;
	irqs_off() { local_irq_save(flags); }
	~irqs_off() { local_irq_restore(flags); }
	irqs_off(const irqs_off &) = delete;
	irqs_off &operator=(const irqs_off &) = delete;
};

void run_now()
{
	unsigned long flags;
	local_irq_save(flags);
	irq_work_run();
	local_irq_restore(flags);
}

} // namespace

KTEST(irq_work, second_claim_fails_and_runs_once)
{
	tick_held held; // the queued work runs only when the case says so
	irqs_off off;
	static struct irq_work w = IRQ_WORK_INIT(counting);
	runs = 0;
	KTEST_EXPECT_TRUE(t, irq_work_queue(&w));
	KTEST_EXPECT_FALSE(t, irq_work_queue(&w));
	KTEST_EXPECT_FALSE(t, irq_work_queue_on(&w, smp_processor_id()));
	KTEST_EXPECT_TRUE(t, irq_work_is_pending(&w));
	KTEST_EXPECT_EQ(t, w.node.u_flags & (CSD_FLAG_TYPE_MASK | IRQ_WORK_CLAIMED),
			(unsigned int)(CSD_TYPE_IRQ_WORK | IRQ_WORK_CLAIMED));
	// Raised work keeps the tick only where no self-interrupt runs it.
	KTEST_EXPECT_EQ(t, irq_work_needs_cpu(), !arch_irq_work_has_interrupt());
	run_now();
	KTEST_EXPECT_EQ(t, runs, 1);
	KTEST_EXPECT_FALSE(t, irq_work_is_busy(&w));
	// Queueing on this CPU by number is the local queueing.
	KTEST_EXPECT_TRUE(t, irq_work_queue_on(&w, smp_processor_id()));
	run_now();
	KTEST_EXPECT_EQ(t, runs, 2);
	// A CPU number that was never possible is refused.
	int warns = warn_count;
	KTEST_EXPECT_FALSE(t, irq_work_queue_on(&w, NR_CPUS));
	KTEST_EXPECT_EQ(t, warn_count, warns + 1);
	KTEST_EXPECT_FALSE(t, irq_work_is_pending(&w));
}

KTEST(irq_work, self_requeue_runs_again)
{
	tick_held held; // the queued work runs only when the case says so
	irqs_off off;
	static struct irq_work w = IRQ_WORK_INIT(requeueing);
	runs = 0;
	requeues_left = 1;
	KTEST_EXPECT_TRUE(t, irq_work_queue(&w));
	unsigned long flags;
	local_irq_save(flags);
	irq_work_run();
	local_irq_restore(flags);
	// The first run queued it again; it is still busy until that run is over.
	KTEST_EXPECT_EQ(t, runs, 1);
	KTEST_EXPECT_TRUE(t, irq_work_is_pending(&w));
	KTEST_EXPECT_TRUE(t, irq_work_is_busy(&w));
	run_now();
	KTEST_EXPECT_EQ(t, runs, 2);
	irq_work_sync(&w);
	KTEST_EXPECT_FALSE(t, irq_work_is_busy(&w));
	KTEST_EXPECT_FALSE(t, irq_work_is_pending(&w));
}

KTEST(irq_work, raised_list_runs_newest_first)
{
	tick_held held; // the queued work runs only when the case says so
	irqs_off off;
	order[0] = '\0';
	for (auto &w : items)
		KTEST_EXPECT_TRUE(t, irq_work_queue(&w));
	run_now();
	KTEST_EXPECT_STREQ(t, order, "cba");
}

KTEST(irq_work, lazy_items_wait_for_the_tick)
{
	tick_held held; // the queued work runs only when the case says so
	irqs_off off;
	static struct irq_work lazy = IRQ_WORK_INIT_LAZY(counting);
	runs = 0;
	KTEST_EXPECT_TRUE(t, irq_work_queue(&lazy));
	KTEST_EXPECT_TRUE(t, irq_work_needs_cpu());
	unsigned long flags;
	local_irq_save(flags);
	irq_work_tick();
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, runs, 1);
	KTEST_EXPECT_FALSE(t, irq_work_is_busy(&lazy));
}
