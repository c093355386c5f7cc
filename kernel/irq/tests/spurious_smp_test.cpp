// The spurious poller on one processor and an event of the same line on another: the event's
// flow handler waits until the poller is done with the line's handlers and then runs them
// itself, never beside the poller.
#include "kernel/sched/tests/held_on_cpu.h"
#include "testing/ktest/ktest.h"
#include "kernel/irq/tests/fake_chip.h"
#include "lib/tests/log_watch.h"
#include <asm/delay.h>
#include <asm/special_insns.h>
#include <orvex/completion.h>
#include <orvex/compiler.h>
#include <orvex/err.h>
#include <orvex/kthread.h>
#include <orvex/panic.h>
#include <orvex/sched.h>
#include <orvex/timer.h>

KTEST_SUITE(irq_spurious_smp, KTEST_LATE);

namespace {

struct poll_race {
	atomic_t active;
	bool overlap;
	int runs;
	int cpus[4];
	bool in_handler; // the poller runs the first round of the handler
	bool fired;	 // the other processor raises its event now
	struct completion done;
};

irqreturn_t race_handler(int, void *p)
{
	auto *s = static_cast<struct poll_race *>(p);
	if (atomic_inc_return(&s->active) > 1)
		WRITE_ONCE(s->overlap, true);
	int n = s->runs++;
	if (n < 4)
		s->cpus[n] = smp_processor_id();
	if (n == 0) {
		// Keep the line's handlers busy until the other processor's event is under way.
		WRITE_ONCE(s->in_handler, true);
		for (long i = 0; i < 5000000 && !READ_ONCE(s->fired); i++)
			__udelay(1);
		__udelay(20000);
	}
	atomic_dec(&s->active);
	return IRQ_HANDLED;
}

int poller_fn(void *p)
{
	auto *s = static_cast<struct poll_race *>(p);
	poll_spurious_irqs(&poll_spurious_irq_timer);
	complete(&s->done);
	return 0;
}

} // namespace

KTEST(irq_spurious_smp, event_waits_for_the_poller_on_another_cpu)
{
	log_watch w;
	static struct poll_race s;
	memset(&s, 0, sizeof(s));
	init_completion(&s.done);
	fake_irq f(handle_edge_irq);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	KTEST_ASSERT_EQ(t, request_irq(f.irq, race_handler, IRQ_REQ_SHARED, "race", &s), 0);
	// The poller serves the lines marked stuck; this one stays enabled.
	{
		raw_spin_irqsave_guard g(&f.desc->lock);
		irqs_state(f.desc) |= IRQS_SPURIOUS_DISABLED;
	}

	held_on_cpu here; // the event is raised on this processor, the poller on another
	KTEST_ASSERT_TRUE(t, here.ok());
	int self = smp_processor_id();
	unsigned int other = cpumask_first(cpu_online_mask);
	if ((int)other == self)
		other = cpumask_next(other, cpu_online_mask);
	KTEST_ASSERT_TRUE(t, other < nr_cpu_ids);
	struct task_struct *k = kthread_create_on_cpu(poller_fn, &s, other, "irq-poll-race/%u");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	wake_up_process(k);
	// No sleep from here to the event: this thread stays on its processor.
	for (long i = 0; i < 5000000 && !READ_ONCE(s.in_handler); i++)
		__udelay(1);
	KTEST_EXPECT_TRUE(t, READ_ONCE(s.in_handler));
	WRITE_ONCE(s.fired, true);
	f.fire();
	wait_for_completion(&s.done);
	kthread_stop(k);
	{
		raw_spin_irqsave_guard g(&f.desc->lock);
		irqs_state(f.desc) &= ~IRQS_SPURIOUS_DISABLED;
	}
	timer_delete_sync(&poll_spurious_irq_timer);

	// The poller's round on its processor, then this processor's own, one after the other.
	KTEST_EXPECT_FALSE(t, READ_ONCE(s.overlap));
	KTEST_EXPECT_EQ(t, s.runs, 2);
	KTEST_EXPECT_EQ(t, s.cpus[0], (int)other);
	KTEST_EXPECT_EQ(t, s.cpus[1], self);
	KTEST_EXPECT_FALSE(t, irqs_state(f.desc) & (IRQS_PENDING | IRQS_POLL_INPROGRESS));
	KTEST_EXPECT_EQ(t, w.count("irq poll in progress"), 0);
	free_irq(f.irq, &s);
}
