// Requesting and freeing interrupts: sharing rules and their messages, oneshot bits, threaded
// requests without a hard handler, the disable depth, unknown cookies, wake-up depth, nested
// lines, and the thread names under forced threading.
#include "testing/ktest/ktest.h"
#include "kernel/irq/tests/fake_chip.h"
#include "lib/tests/log_watch.h"
#include <orvex/errno.h>
#include <orvex/panic.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>

extern "C" bool force_irqthreads_key;

KTEST_SUITE(irq_request, KTEST_LATE);

namespace {

int hard_calls, thread_calls;
irqreturn_t hard(int, void *)
{
	hard_calls++;
	return IRQ_HANDLED;
}
irqreturn_t threaded(int, void *)
{
	thread_calls++;
	return IRQ_HANDLED;
}

unsigned int action_count(struct irq_desc *desc)
{
	unsigned int n = 0;
	for (struct irqaction *a = desc->action; a; a = a->next)
		n++;
	return n;
}

struct irq_chip oneshot_safe_chip = {
	.name = "fake-msi",
	.irq_ack = fake_ack,
	.irq_mask = fake_mask,
	.irq_unmask = fake_unmask,
	.irq_eoi = fake_eoi,
	.irq_set_affinity = fake_set_affinity,
	.irq_set_type = fake_set_type,
	.flags = IRQCHIP_ONESHOT_SAFE,
};

} // namespace

KTEST(irq_request, sharing_mismatches)
{
	log_watch w;
	static int a, b, c;
	fake_irq f(handle_edge_irq);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	KTEST_ASSERT_EQ(t, request_irq(f.irq, hard, IRQ_REQ_SHARED | IRQ_TYPE_EDGE_RISING, "first", &a), 0);
	// The line's trigger is fixed, as a firmware mapping leaves it.
	irqd_add(f.desc, IRQD_DEFAULT_TRIGGER_SET);

	static const struct {
		unsigned long flags;
		int expect;
		bool logged;
	} rows[] = {
		{ IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH, -EBUSY, true }, // trigger differs
		{ IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH | IRQ_REQ_PROBE_SHARED, -EBUSY, false },
		{ IRQ_TYPE_EDGE_RISING, -EBUSY, true },			      // not shareable
		{ IRQ_REQ_SHARED | IRQ_REQ_PERCPU | IRQ_TYPE_EDGE_RISING, -EBUSY, true },
		{ IRQ_REQ_SHARED | IRQ_REQ_NO_AUTOEN, -EINVAL, false },	      // cannot work
		{ IRQ_REQ_COND_SUSPEND, -EINVAL, false },
	};
	for (const auto &r : rows) {
		w.reset();
		int ret = request_irq(f.irq, hard, r.flags, "second", &b);
		bool logged = w.count("genirq: Flags mismatch irq") == 1;
		if (ret != r.expect || logged != r.logged)
			ktest_fail(t, __FILE__, __LINE__, "flags %#lx: %d logged %d, expected %d %d", r.flags,
				   ret, logged, r.expect, r.logged);
		KTEST_EXPECT_EQ(t, action_count(f.desc), 1U);
	}
	char line[96];
	snprintf(line, sizeof(line), "genirq: Flags mismatch irq %d. %08x (second) vs. %08x (first)", f.irq,
		 (unsigned int)(IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH), (unsigned int)(IRQ_REQ_SHARED | IRQ_TYPE_EDGE_RISING));
	w.reset();
	KTEST_EXPECT_EQ(t, request_irq(f.irq, hard, IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_HIGH, "second", &b), -EBUSY);
	KTEST_EXPECT_EQ(t, w.count(line), 1);
	// A matching sharer joins; a shared request without a cookie does not.
	KTEST_EXPECT_EQ(t, request_irq(f.irq, hard, IRQ_REQ_SHARED | IRQ_TYPE_EDGE_RISING, "third", &c), 0);
	KTEST_EXPECT_EQ(t, request_irq(f.irq, hard, IRQ_REQ_SHARED, "none", nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, action_count(f.desc), 2U);
	hard_calls = 0;
	f.fire();
	KTEST_EXPECT_EQ(t, hard_calls, 2);
	KTEST_EXPECT_TRUE(t, free_irq(f.irq, &c) != nullptr);
	KTEST_EXPECT_STREQ(t, static_cast<const char *>(free_irq(f.irq, &a)), "first");
	KTEST_EXPECT_TRUE(t, f.desc->action == nullptr);
	KTEST_EXPECT_FALSE(t, irqd_has(f.desc, IRQD_IRQ_STARTED));
}

KTEST(irq_request, oneshot_thread_masks)
{
	fake_irq f(handle_fasteoi_irq);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	static int cookies[65];
	const unsigned long flags = IRQ_REQ_SHARED | IRQ_REQ_ONESHOT;
	int i;
	for (i = 0; i < 64; i++) {
		int ret = request_threaded_irq(f.irq, nullptr, threaded, flags, "os", &cookies[i]);
		if (ret) {
			ktest_fail(t, __FILE__, __LINE__, "sharer %d: %d", i, ret);
			break;
		}
	}
	KTEST_EXPECT_EQ(t, f.desc->action->next->thread_mask, 2UL);
	KTEST_EXPECT_EQ(t, request_threaded_irq(f.irq, nullptr, threaded, flags, "os", &cookies[64]), -EBUSY);
	KTEST_EXPECT_EQ(t, action_count(f.desc), 64U);
	// Freeing the second sharer gives its bit to the next request.
	free_irq(f.irq, &cookies[1]);
	KTEST_EXPECT_EQ(t, request_threaded_irq(f.irq, nullptr, threaded, flags, "os", &cookies[64]), 0);
	struct irqaction *last = f.desc->action;
	while (last->next)
		last = last->next;
	KTEST_EXPECT_EQ(t, last->thread_mask, 2UL);
	for (int j = 0; j < 65; j++) {
		if (j != 1)
			free_irq(f.irq, &cookies[j]);
	}
	KTEST_EXPECT_TRUE(t, f.desc->action == nullptr);
}

KTEST(irq_request, threaded_without_hard_handler)
{
	log_watch w;
	static int dev;
	fake_irq f(handle_fasteoi_irq);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	KTEST_EXPECT_EQ(t, request_threaded_irq(f.irq, nullptr, nullptr, 0, "neither", &dev), -EINVAL);
	KTEST_EXPECT_EQ(t, request_threaded_irq(f.irq, nullptr, threaded, 0, "nos", &dev), -EINVAL);
	char line[96];
	snprintf(line, sizeof(line),
		 "genirq: Threaded irq requested with handler=NULL and !ONESHOT for nos (irq %d)", f.irq);
	KTEST_EXPECT_EQ(t, w.count(line), 1);
	KTEST_EXPECT_TRUE(t, f.desc->action == nullptr);

	// A chip that needs no oneshot masking takes it, and the request is not made oneshot.
	fake_irq g(handle_fasteoi_irq, &oneshot_safe_chip);
	KTEST_ASSERT_EQ(t, request_threaded_irq(g.irq, nullptr, threaded, IRQ_REQ_ONESHOT, "msi", &dev), 0);
	KTEST_EXPECT_FALSE(t, g.desc->action->flags & IRQ_REQ_ONESHOT);
	threads_beside_case(g.desc->action); // the case runs the thread's step itself
	char comm[16];
	snprintf(comm, sizeof(comm), "irq/%d-msi", g.irq);
	KTEST_EXPECT_STREQ(t, g.desc->action->thread->comm, comm);
	KTEST_EXPECT_FALSE(t, irqs_state(g.desc) & IRQS_ONESHOT);
	// The hard part wakes the thread, the thread runs the function.
	thread_calls = 0;
	g.fire();
	KTEST_EXPECT_EQ(t, atomic_read(&g.desc->threads_active), 1);
	KTEST_EXPECT_TRUE(t, irq_thread_run_pending(g.desc, g.desc->action));
	KTEST_EXPECT_EQ(t, thread_calls, 1);
	KTEST_EXPECT_EQ(t, atomic_read(&g.desc->threads_active), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&g.desc->threads_handled), 1);
	free_irq(g.irq, &dev);
	KTEST_EXPECT_EQ(t, request_irq(IRQ_NOTCONNECTED, hard, 0, "nc", &dev), -ENOTCONN);
}

KTEST(irq_request, disable_depth)
{
	log_watch w;
	static int dev;
	fake_irq f(handle_edge_irq);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	KTEST_ASSERT_EQ(t, request_irq(f.irq, hard, 0, "depth", &dev), 0);
	disable_irq(f.irq);
	disable_irq(f.irq);
	KTEST_EXPECT_EQ(t, f.desc->depth, 2U);
	enable_irq(f.irq);
	KTEST_EXPECT_TRUE(t, irq_is_disabled(f.desc));
	enable_irq(f.irq);
	KTEST_EXPECT_FALSE(t, irq_is_disabled(f.desc));
	KTEST_EXPECT_EQ(t, f.desc->depth, 0U);
	int warns = warn_count;
	enable_irq(f.irq);
	char line[48];
	snprintf(line, sizeof(line), "Unbalanced enable for IRQ %d", f.irq);
	KTEST_EXPECT_EQ(t, w.count(line), 1);
	KTEST_EXPECT_EQ(t, warn_count, warns + 1);
	KTEST_EXPECT_EQ(t, f.desc->depth, 0U);

	// A cookie that is not on the line.
	static int stranger;
	snprintf(line, sizeof(line), "Trying to free already-free IRQ %d", f.irq);
	KTEST_EXPECT_TRUE(t, free_irq(f.irq, &stranger) == nullptr);
	KTEST_EXPECT_EQ(t, w.count(line), 1);
	KTEST_EXPECT_EQ(t, action_count(f.desc), 1U);
	free_irq(f.irq, &dev);
	// The last free shuts the line down.
	KTEST_EXPECT_EQ(t, f.desc->depth, 1U);
	KTEST_EXPECT_TRUE(t, irq_is_disabled(f.desc));
}

KTEST(irq_request, wake_depth)
{
	log_watch w;
	fake_irq f(handle_edge_irq);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	KTEST_EXPECT_EQ(t, irq_set_irq_wake(f.irq, 0), 0);
	char line[48];
	snprintf(line, sizeof(line), "Unbalanced IRQ %d wake disable", f.irq);
	KTEST_EXPECT_EQ(t, w.count(line), 1);
	// The chip has no wake-up operation and does not skip it.
	KTEST_EXPECT_EQ(t, irq_set_irq_wake(f.irq, 1), -ENXIO);
	KTEST_EXPECT_EQ(t, f.desc->wake_depth, 0U);
	KTEST_EXPECT_FALSE(t, irqd_has(f.desc, IRQD_WAKEUP_STATE));

	fake_irq g(handle_edge_irq, &dummy_irq_chip);
	KTEST_EXPECT_EQ(t, irq_set_irq_wake(g.irq, 1), 0);
	KTEST_EXPECT_EQ(t, irq_set_irq_wake(g.irq, 1), 0);
	KTEST_EXPECT_EQ(t, g.desc->wake_depth, 2U);
	KTEST_EXPECT_TRUE(t, irqd_has(g.desc, IRQD_WAKEUP_STATE));
	irq_set_irq_wake(g.irq, 0);
	irq_set_irq_wake(g.irq, 0);
	KTEST_EXPECT_FALSE(t, irqd_has(g.desc, IRQD_WAKEUP_STATE));
}

KTEST(irq_request, any_context_and_nested_lines)
{
	static int dev;
	fake_irq f(handle_edge_irq);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	KTEST_EXPECT_EQ(t, request_any_context_irq(f.irq, hard, 0, "hard", &dev), IRQC_IS_HARDIRQ);
	KTEST_EXPECT_TRUE(t, f.desc->action->flags & IRQ_REQ_COND_ONESHOT);
	free_irq(f.irq, &dev);

	fake_irq n(handle_simple_irq);
	irq_set_status_flags(n.irq, IRQ_NESTED_THREAD);
	KTEST_EXPECT_EQ(t, request_any_context_irq(n.irq, threaded, 0, "nested", &dev), IRQC_IS_NESTED);
	// Nested lines run in the parent's thread: none of their own.
	KTEST_EXPECT_TRUE(t, n.desc->action->thread == nullptr);
	thread_calls = 0;
	handle_nested_irq(n.irq);
	KTEST_EXPECT_EQ(t, thread_calls, 1);
	KTEST_EXPECT_EQ(t, atomic_read(&n.desc->threads_active), 0);
	KTEST_EXPECT_EQ(t, kstat_irqs_usr(n.irq), 1U);
	free_irq(n.irq, &dev);
	KTEST_EXPECT_EQ(t, request_any_context_irq(nr_irqs + 1, hard, 0, "none", &dev), -EINVAL);
}

KTEST(irq_request, forced_threading_names)
{
	static int dev;
	fake_irq f(handle_fasteoi_irq);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	force_irqthreads_key = true;
	int ret = request_threaded_irq(f.irq, hard, threaded, 0, "dev", &dev);
	force_irqthreads_key = false;
	KTEST_ASSERT_EQ(t, ret, 0);
	struct irqaction *a = f.desc->action;
	char name[16];
	snprintf(name, sizeof(name), "irq/%d-dev", f.irq);
	KTEST_EXPECT_STREQ(t, a->thread->comm, name);
	KTEST_ASSERT_TRUE(t, a->secondary != nullptr);
	snprintf(name, sizeof(name), "irq/%d-s-dev", f.irq);
	KTEST_EXPECT_STREQ(t, a->secondary->thread->comm, name);
	// The hard handler moved into the thread, which made the line oneshot.
	KTEST_EXPECT_TRUE(t, a->handler == irq_default_primary_handler);
	KTEST_EXPECT_TRUE(t, a->thread_fn == hard);
	KTEST_EXPECT_TRUE(t, a->secondary->thread_fn == threaded);
	KTEST_EXPECT_TRUE(t, irqs_state(f.desc) & IRQS_ONESHOT);
	free_irq(f.irq, &dev);
}
