// Spurious-interrupt detection on a recording chip: unhandled events counted per period and a
// stuck line disabled with its report, then served by the poll timer; bogus handler results
// within their report budget; threaded results judged one event late; the misrouted-event
// fix-up over the other shared lines; and auto-probing finding one line, none or several.
#include "testing/ktest/ktest.h"
#include "kernel/irq/tests/fake_chip.h"
#include "kernel/time/tests/hw_clocks_aside.h"
#include "kernel/sched/tests/others_stopped.h"
#include "lib/tests/log_watch.h"
#include <orvex/compiler.h>
#include <orvex/delay.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/timer.h>

KTEST_SUITE(irq_spurious, KTEST_LATE);

namespace {

constexpr int DEFERRED = (int)0x80000000U;

// A device behind one action: what its handler answers, how often it ran.
struct dev {
	irqreturn_t ret;	 // the answer when nothing is pending
	bool pending;		 // an event to claim: answered IRQ_HANDLED once
	irqreturn_t thread_ret;	 // what the thread function answers
	int calls;
	struct fake_irq *refire; // an event raised on this line from inside the handler
};

irqreturn_t dev_handler(int, void *p)
{
	auto *d = static_cast<struct dev *>(p);
	WRITE_ONCE(d->calls, d->calls + 1);
	if (struct fake_irq *f = d->refire) {
		d->refire = nullptr;
		f->desc->handle_irq(f->desc);
	}
	if (d->pending) {
		d->pending = false;
		return IRQ_HANDLED;
	}
	return d->ret;
}

irqreturn_t dev_thread(int, void *p) { return static_cast<struct dev *>(p)->thread_ret; }

void fire_n(struct fake_irq &f, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		f.fire();
}

unsigned int istate_of(struct fake_irq &f) { return irqs_state(f.desc); }

// The irq thread's step for an action, as the thread would run it, and the wait for it.
void run_thread(struct fake_irq &f, struct irqaction *action)
{
	irq_thread_run_pending(f.desc, action);
	synchronize_irq(f.irq);
}

struct irqaction *action_of(struct fake_irq &f, void *dev_id)
{
	for (struct irqaction *a = f.desc->action; a; a = a->next)
		if (a->dev_id == dev_id)
			return a;
	return nullptr;
}

} // namespace

KTEST(irq_spurious, stuck_line_is_disabled_and_polled)
{
	log_watch w;
	fake_irq f(handle_edge_irq);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	struct dev a = {}, b = {}, c = {};
	KTEST_ASSERT_EQ(t, request_irq(f.irq, dev_handler, IRQ_REQ_SHARED, "stuck-a", &a), 0);
	KTEST_ASSERT_EQ(t, request_threaded_irq(f.irq, dev_handler, dev_thread, IRQ_REQ_SHARED,
						"stuck-b", &b), 0);
	char disabling[32], nobody[96];
	snprintf(disabling, sizeof(disabling), "Disabling IRQ #%d", f.irq);
	snprintf(nobody, sizeof(nobody),
		 "irq %d: nobody cared (try booting with the \"irqpoll\" option)", f.irq);
	{
		tick_held held; // jiffies stand still: every unhandled event is close to the last
		// Nobody else moves them either (another processor catches up on jiffies that
		// stall), and no poll elsewhere runs the line's handlers.
		others_stopped others;

		// 99,900 unhandled events of a period of 100,000 are not enough.
		a.ret = IRQ_NONE;
		fire_n(f, 99900);
		KTEST_EXPECT_EQ(t, f.desc->irqs_unhandled, 99900U);
		a.ret = IRQ_HANDLED;
		fire_n(f, 100);
		KTEST_EXPECT_EQ(t, f.desc->irq_count, 0U);
		KTEST_EXPECT_EQ(t, f.desc->irqs_unhandled, 0U);
		KTEST_EXPECT_FALSE(t, irq_is_disabled(f.desc));
		KTEST_EXPECT_EQ(t, w.count(disabling), 0);

		// 99,901 are: the line goes at the last event of the period.
		a.ret = IRQ_NONE;
		fire_n(f, 99901);
		a.ret = IRQ_HANDLED;
		fire_n(f, 98);
		KTEST_EXPECT_EQ(t, f.desc->irq_count, 99999U);
		KTEST_EXPECT_FALSE(t, istate_of(f) & IRQS_SPURIOUS_DISABLED);
		fire_n(f, 1);
		KTEST_EXPECT_TRUE(t, istate_of(f) & IRQS_SPURIOUS_DISABLED);
		KTEST_EXPECT_TRUE(t, irq_is_disabled(f.desc));
		KTEST_EXPECT_EQ(t, f.desc->depth, 1U);
		KTEST_EXPECT_EQ(t, f.desc->irq_count, 0U);
		KTEST_EXPECT_EQ(t, f.desc->irqs_unhandled, 0U);
		KTEST_EXPECT_EQ(t, w.count(disabling), 1);
		KTEST_EXPECT_EQ(t, w.count(nobody), 1);
		KTEST_EXPECT_EQ(t, w.count("handlers:"), 1);
		// One line per action; the threaded one names its thread function too.
		KTEST_EXPECT_EQ(t, w.count(" threaded [<"), 1);
		KTEST_EXPECT_EQ(t, w.count("dev_thread"), 1);
		KTEST_ASSERT_TRUE(t, timer_pending(&poll_spurious_irq_timer));
		long due = (long)(poll_spurious_irq_timer.expires - jiffies);
		KTEST_EXPECT_TRUE(t, due > 0 && due <= (long)(HZ / 10));

		// Events on the disabled line reach no handler; the poller runs them.
		int before = a.calls;
		f.fire();
		KTEST_EXPECT_EQ(t, a.calls, before);
		a.ret = IRQ_NONE;
		a.pending = true;
		poll_spurious_irqs(&poll_spurious_irq_timer);
		KTEST_EXPECT_EQ(t, a.calls, before + 1);
		KTEST_EXPECT_FALSE(t, a.pending);
		KTEST_EXPECT_FALSE(t, istate_of(f) & (IRQS_POLL_INPROGRESS | IRQS_PENDING));
		KTEST_EXPECT_TRUE(t, irq_is_disabled(f.desc));
		KTEST_EXPECT_TRUE(t, timer_pending(&poll_spurious_irq_timer));
	}

	// With the tick back, the timer itself serves the line every 100 ms.
	for (int round = 0; round < 2; round++) {
		int before = READ_ONCE(a.calls);
		a.pending = true;
		for (int i = 0; i < 600 && READ_ONCE(a.calls) == before; i++)
			msleep_interruptible(50);
		KTEST_EXPECT_GT(t, READ_ONCE(a.calls), before);
	}

	// A new handler on the shared line enables it again, once.
	KTEST_ASSERT_EQ(t, request_irq(f.irq, dev_handler, IRQ_REQ_SHARED, "stuck-c", &c), 0);
	KTEST_EXPECT_FALSE(t, istate_of(f) & IRQS_SPURIOUS_DISABLED);
	KTEST_EXPECT_FALSE(t, irq_is_disabled(f.desc));
	KTEST_EXPECT_EQ(t, f.desc->depth, 0U);
	c.pending = true;
	f.fire();
	KTEST_EXPECT_FALSE(t, c.pending);

	free_irq(f.irq, &c);
	free_irq(f.irq, &b);
	free_irq(f.irq, &a);
	// The poller would run for the rest of the boot: stop it, for the suites after this one.
	timer_delete_sync(&poll_spurious_irq_timer);
}

KTEST(irq_spurious, unhandled_events_far_apart_do_not_add_up)
{
	fake_irq f(handle_edge_irq);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	struct dev a = {};
	KTEST_ASSERT_EQ(t, request_irq(f.irq, dev_handler, 0, "sparse", &a), 0);
	{
		tick_held held;
		others_stopped others; // jiffies stand still here too
		fire_n(f, 2);
		KTEST_EXPECT_EQ(t, f.desc->irqs_unhandled, 2U);
	}
	// More than 25 jiffies between two unhandled events: the count starts again.
	for (int i = 0; i < 3; i++) {
		msleep_interruptible(120);
		f.fire();
		KTEST_EXPECT_EQ(t, f.desc->irqs_unhandled, 1U);
	}
	// Handled events in between change nothing of it.
	a.ret = IRQ_HANDLED;
	fire_n(f, 5);
	KTEST_EXPECT_EQ(t, f.desc->irqs_unhandled, 1U);
	KTEST_EXPECT_EQ(t, f.desc->irq_count, 10U);
	free_irq(f.irq, &a);
}

KTEST(irq_spurious, bogus_returns_are_reported_within_budget)
{
	fake_irq f(handle_edge_irq);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	struct dev a = { .ret = (irqreturn_t)4 };
	KTEST_ASSERT_EQ(t, request_irq(f.irq, dev_handler, 0, "bogus", &a), 0);
	char bogus[64];
	snprintf(bogus, sizeof(bogus), "irq event %d: bogus return value 4", f.irq);

	// Every report dumps the stack: keep them off the console, in the log only.
	int loglevel = console_loglevel;
	console_loglevel = 1;
	int reported = 0, late = 0;
	log_watch w;
	for (int i = 0; i < 105; i++) {
		w.reset();
		f.fire();
		int n = w.count(bogus);
		if (i < 100)
			reported += n;
		else
			late += n;
	}
	console_loglevel = loglevel;

	// The first 100 are reported, the rest are not; none is counted as unhandled.
	KTEST_EXPECT_EQ(t, reported, 100);
	KTEST_EXPECT_EQ(t, late, 0);
	KTEST_EXPECT_EQ(t, a.calls, 105);
	KTEST_EXPECT_EQ(t, f.desc->irqs_unhandled, 0U);
	KTEST_EXPECT_EQ(t, f.desc->irq_count, 0U);
	free_irq(f.irq, &a);
}

KTEST(irq_spurious, thread_results_are_judged_one_event_late)
{
	tick_held held;
	fake_irq f(handle_edge_irq);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	struct dev th = { .ret = IRQ_WAKE_THREAD }, hard = {};
	KTEST_ASSERT_EQ(t, request_threaded_irq(f.irq, dev_handler, dev_thread, IRQ_REQ_SHARED,
						"late-thread", &th), 0);
	KTEST_ASSERT_EQ(t, request_irq(f.irq, dev_handler, IRQ_REQ_SHARED, "late-hard", &hard), 0);
	struct irqaction *action = action_of(f, &th);
	KTEST_ASSERT_TRUE(t, action != nullptr);

	static const struct {
		irqreturn_t hard;	// the hard handler beside the thread
		irqreturn_t thread;	// what the thread answers for this event
		bool deferred;		// verdict left for the next event
		unsigned int unhandled; // irqs_unhandled after the event
	} rows[] = {
		{ IRQ_NONE, IRQ_HANDLED, true, 0 }, // first event: no verdict yet
		{ IRQ_NONE, IRQ_NONE, true, 0 },    // the thread handled the one before
		{ IRQ_NONE, IRQ_NONE, true, 1 },    // it did not
		{ IRQ_HANDLED, IRQ_NONE, false, 1 }, // handled in hard context: judged now
		{ IRQ_NONE, IRQ_NONE, true, 1 },    // deferred again
		{ IRQ_NONE, IRQ_NONE, true, 2 },
	};
	int i = 0;
	for (const auto &r : rows) {
		hard.ret = r.hard;
		th.thread_ret = r.thread;
		f.fire();
		bool deferred = f.desc->threads_handled_last & DEFERRED;
		if (deferred != r.deferred || f.desc->irqs_unhandled != r.unhandled)
			ktest_fail(t, __FILE__, __LINE__, "row %d: deferred %d unhandled %u, expected %d %u",
				   i, deferred, f.desc->irqs_unhandled, r.deferred, r.unhandled);
		run_thread(f, action);
		i++;
	}
	KTEST_EXPECT_EQ(t, atomic_read(&f.desc->threads_handled), 1);
	free_irq(f.irq, &hard);
	free_irq(f.irq, &th);
}

namespace {

enum bystander {
	B_READY,       // shared, enabled
	B_BUSY,	       // shared, its handlers running on another CPU
	B_DISABLED,    // shared, disabled
	B_NOT_SHARED,  // the only action, not shareable
};

} // namespace

KTEST(irq_spurious, misrouted_events_are_looked_for_on_shared_lines)
{
	static const struct {
		const char *name;
		int fixup;
		unsigned long a_flags;	// besides IRQ_REQ_SHARED
		irqreturn_t a_ret;
		bool b_has_event;
		enum bystander b;
		int b_calls;		// runs of the other line's handler
		bool b_pending;		// left for the CPU running it
		unsigned int unhandled; // of the line that fired
	} rows[] = {
		{ "off", 0, 0, IRQ_NONE, true, B_READY, 0, false, 1 },
		{ "found elsewhere", 1, 0, IRQ_NONE, true, B_READY, 1, false, 0 },
		{ "nowhere", 1, 0, IRQ_NONE, false, B_READY, 1, false, 1 },
		{ "handled", 1, 0, IRQ_HANDLED, true, B_READY, 0, false, 0 },
		{ "irqpoll handled", 2, 0, IRQ_HANDLED, true, B_READY, 0, false, 0 },
		{ "irqpoll asked", 2, IRQ_REQ_IRQPOLL, IRQ_HANDLED, true, B_READY, 1, false, 0 },
		{ "busy", 1, 0, IRQ_NONE, true, B_BUSY, 0, true, 1 },
		{ "disabled", 1, 0, IRQ_NONE, true, B_DISABLED, 0, false, 1 },
		{ "not shared", 1, 0, IRQ_NONE, true, B_NOT_SHARED, 0, false, 1 },
	};
	int saved = irqfixup;
	for (const auto &r : rows) {
		fake_irq fa(handle_edge_irq), fb(handle_edge_irq);
		KTEST_ASSERT_TRUE(t, fa.desc && fb.desc);
		struct dev a = { .ret = r.a_ret }, b = { .pending = r.b_has_event };
		KTEST_ASSERT_EQ(t, request_irq(fa.irq, dev_handler, IRQ_REQ_SHARED | r.a_flags, "a", &a), 0);
		KTEST_ASSERT_EQ(t, request_irq(fb.irq, dev_handler,
					       r.b == B_NOT_SHARED ? 0 : IRQ_REQ_SHARED, "b", &b), 0);
		if (r.b == B_DISABLED)
			disable_irq(fb.irq);
		if (r.b == B_BUSY)
			irqd_add(fb.desc, IRQD_IRQ_INPROGRESS);
		irqfixup = r.fixup;
		fa.fire();
		irqfixup = saved;
		bool pending = istate_of(fb) & IRQS_PENDING;
		if (b.calls != r.b_calls || pending != r.b_pending || fa.desc->irqs_unhandled != r.unhandled)
			ktest_fail(t, __FILE__, __LINE__,
				   "%s: other line ran %d pending %d, unhandled %u; expected %d %d %u", r.name,
				   b.calls, pending, fa.desc->irqs_unhandled, r.b_calls, r.b_pending, r.unhandled);
		KTEST_EXPECT_FALSE(t, istate_of(fb) & IRQS_POLL_INPROGRESS);
		KTEST_EXPECT_EQ(t, atomic_read(&irq_poll_active), 0);
		if (r.b == B_BUSY)
			irqd_del(fb.desc, IRQD_IRQ_INPROGRESS);
		if (r.b == B_DISABLED)
			enable_irq(fb.irq);
		free_irq(fb.irq, &b);
		free_irq(fa.irq, &a);
	}
}

KTEST(irq_spurious, event_on_a_line_the_same_cpu_polls_waits_for_the_poller)
{
	log_watch w;
	fake_irq fa(handle_edge_irq), fb(handle_edge_irq);
	KTEST_ASSERT_TRUE(t, fa.desc && fb.desc);
	struct dev a = {}, b = { .refire = &fb };
	KTEST_ASSERT_EQ(t, request_irq(fa.irq, dev_handler, IRQ_REQ_SHARED, "a", &a), 0);
	KTEST_ASSERT_EQ(t, request_irq(fb.irq, dev_handler, IRQ_REQ_SHARED, "b", &b), 0);
	int saved = irqfixup;
	irqfixup = 1;
	fa.fire();
	irqfixup = saved;
	// The event raised while the poller ran b's handlers on this CPU is not run inside them:
	// it is left pending, and the poller runs the handlers once more.
	KTEST_EXPECT_EQ(t, b.calls, 2);
	KTEST_EXPECT_EQ(t, w.count("irq poll in progress on cpu"), 1);
	KTEST_EXPECT_FALSE(t, istate_of(fb) & (IRQS_PENDING | IRQS_POLL_INPROGRESS));
	free_irq(fb.irq, &b);
	free_irq(fa.irq, &a);
}

namespace {

int bystander_types;
int bystander_set_type(struct irq_data *, unsigned int)
{
	bystander_types++;
	return 0;
}

int probe_types;
int probe_set_type(struct irq_data *, unsigned int type)
{
	if (type == IRQ_TYPE_PROBE)
		probe_types++;
	return 0;
}

struct irq_chip probe_chip = {
	.name = "fake-probe",
	.irq_ack = fake_ack,
	.irq_mask = fake_mask,
	.irq_unmask = fake_unmask,
	.irq_set_affinity = fake_set_affinity,
	.irq_set_type = probe_set_type,
};

struct irq_chip bystander_chip = {
	.name = "fake-bystander",
	.irq_ack = fake_ack,
	.irq_mask = fake_mask,
	.irq_unmask = fake_unmask,
	.irq_set_affinity = fake_set_affinity,
	.irq_set_type = bystander_set_type,
};

// A line that keeps interrupting on its own: raised from a timer every jiffy.
struct fake_irq *noisy;
bool noisy_on;
struct timer_list noisy_timer;

void noisy_fire(struct timer_list *)
{
	noisy->fire();
	if (READ_ONCE(noisy_on))
		mod_timer(&noisy_timer, jiffies + 1);
}

} // namespace

KTEST(irq_spurious, autoprobe_finds_the_line_that_fired)
{
	// Lines that take no part: one with a handler, one marked no-probe, one enabled once.
	static struct dev held = {}, once = {};
	fake_irq with_action(handle_edge_irq, &bystander_chip), no_probe(handle_edge_irq, &bystander_chip),
		enabled_once(handle_edge_irq, &bystander_chip);
	KTEST_ASSERT_TRUE(t, with_action.desc && no_probe.desc && enabled_once.desc);
	KTEST_ASSERT_EQ(t, request_irq(with_action.irq, dev_handler, 0, "held", &held), 0);
	irq_set_status_flags(no_probe.irq, IRQ_NOPROBE);
	KTEST_ASSERT_EQ(t, request_irq(enabled_once.irq, dev_handler, 0, "once", &once), 0);
	disable_irq(enabled_once.irq);
	enable_irq(enabled_once.irq);
	free_irq(enabled_once.irq, &once);
	KTEST_EXPECT_TRUE(t, irq_settings(enabled_once.desc) & IRQ_NOPROBE);

	static const struct {
		const char *name;
		unsigned int fire; // bit n: probe line n fires after probe_irq_on
		bool noisy;	   // line 2 interrupts on its own during probe_irq_on
	} rows[] = {
		{ "one", 0x2, false },
		{ "none", 0x0, false },
		{ "several", 0x6, false },
		{ "noisy line dropped", 0x1, true },
	};
	for (const auto &r : rows) {
		fake_irq p[3] = { fake_irq(handle_edge_irq, &probe_chip), fake_irq(handle_edge_irq, &probe_chip),
				  fake_irq(handle_edge_irq, &probe_chip) };
		KTEST_ASSERT_TRUE(t, p[0].desc && p[1].desc && p[2].desc);
		probe_only only(p[0].irq, p[1].irq, p[2].irq, with_action.irq, no_probe.irq,
				enabled_once.irq);
		bystander_types = probe_types = 0;
		if (r.noisy) {
			noisy = &p[2];
			noisy_on = true;
			timer_setup(&noisy_timer, noisy_fire, 0);
			mod_timer(&noisy_timer, jiffies + 1);
		}

		unsigned long mask = probe_irq_on();
		if (r.noisy) {
			WRITE_ONCE(noisy_on, false);
			timer_delete_sync(&noisy_timer);
		}
		KTEST_EXPECT_EQ(t, probe_types, 3);
		KTEST_EXPECT_EQ(t, bystander_types, 0);
		for (int i = 0; i < 3; i++) {
			bool candidate = !(r.noisy && i == 2);
			bool detecting = istate_of(p[i]) & IRQS_AUTODETECT;
			if (detecting != candidate)
				ktest_fail(t, __FILE__, __LINE__, "%s: line %d autodetect %d", r.name, i, detecting);
			if (p[i].irq < 32 && !!(mask & (1UL << p[i].irq)) != candidate)
				ktest_fail(t, __FILE__, __LINE__, "%s: line %d not in the mask", r.name, i);
			KTEST_EXPECT_EQ(t, irqd_has(p[i].desc, IRQD_IRQ_STARTED), candidate);
		}
		KTEST_EXPECT_EQ(t, mask >> 32, 0UL);
		KTEST_EXPECT_FALSE(t, istate_of(with_action) & IRQS_AUTODETECT);
		KTEST_EXPECT_FALSE(t, istate_of(no_probe) & IRQS_AUTODETECT);
		KTEST_EXPECT_FALSE(t, istate_of(enabled_once) & IRQS_AUTODETECT);
		KTEST_EXPECT_FALSE(t, irqd_has(no_probe.desc, IRQD_IRQ_STARTED));

		// The answer: the line that fired, none, or the lowest of several, negated.
		int expect = 0, fired = 0;
		for (int i = 0; i < 3; i++) {
			if (!(r.fire & (1U << i)))
				continue;
			p[i].fire();
			if (!fired++ || p[i].irq < expect)
				expect = p[i].irq;
		}
		if (fired > 1)
			expect = -expect;
		int found = probe_irq_off(mask);
		if (found != expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: found %d, expected %d", r.name, found, expect);
		for (int i = 0; i < 3; i++) {
			KTEST_EXPECT_FALSE(t, istate_of(p[i]) & IRQS_AUTODETECT);
			KTEST_EXPECT_FALSE(t, irqd_has(p[i].desc, IRQD_IRQ_STARTED));
		}
	}
	free_irq(with_action.irq, &held);
}

KTEST(irq_spurious, autoprobe_mask_of_the_legacy_lines)
{
	fake_irq p[2] = { fake_irq(handle_edge_irq, &probe_chip), fake_irq(handle_edge_irq, &probe_chip) };
	KTEST_ASSERT_TRUE(t, p[0].desc && p[1].desc);
	for (int round = 0; round < 2; round++) {
		probe_only only(p[0].irq, p[1].irq);
		unsigned long mask = probe_irq_on();
		p[1].fire();
		// Only lines below 16 can be answered, and only those asked for.
		unsigned long want = round ? 0 : ~0UL;
		unsigned int expect = p[1].irq < 16 ? (unsigned int)((1UL << p[1].irq) & want) : 0;
		KTEST_EXPECT_EQ(t, probe_irq_mask(want), expect);
		for (auto &l : p) {
			KTEST_EXPECT_FALSE(t, istate_of(l) & IRQS_AUTODETECT);
			KTEST_EXPECT_FALSE(t, irqd_has(l.desc, IRQD_IRQ_STARTED));
		}
		(void)mask;
	}
}
