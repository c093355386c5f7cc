// Flow handlers against a recording chip: the chip calls each handler makes in each line
// state, the pending bit and the replay, the spurious per-CPU report and chained handlers.
#include "kernel/sched/tests/held_on_cpu.h"
#include "testing/ktest/ktest.h"
#include "kernel/irq/tests/fake_chip.h"
#include "lib/tests/log_watch.h"
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/panic.h>
#include <orvex/preempt.h>
#include "kernel/time/tests/hw_clocks_aside.h"

KTEST_SUITE(irq_chip, KTEST_LATE);

namespace {

enum line_state {
	ST_READY,	    // started and enabled
	ST_LAZY_DISABLED,   // disabled without masking (the chip has no irq_disable)
	ST_IN_PROGRESS,	    // another CPU runs the handlers
	ST_ONESHOT,	    // oneshot line whose thread is still to run
	ST_EDGE_DURING_RUN, // a second event arrives while the handler runs
};

struct flow_row {
	const char *name;
	irq_flow_handler_t flow;
	unsigned int type;
	line_state state;
	const char *ops;   // chip calls made by the event
	int calls;	   // hard-handler runs
	bool pending;	   // IRQS_PENDING afterwards
	const char *after; // chip calls when the oneshot thread finishes
};

int hard_calls;
struct fake_irq *current_line;
bool reenter;

irqreturn_t hard_handler(int, void *)
{
	hard_calls++;
	if (reenter) {
		// The second CPU: it finds the line in progress.
		reenter = false;
		current_line->desc->handle_irq(current_line->desc);
	}
	return IRQ_HANDLED;
}

irqreturn_t wake_handler(int, void *)
{
	hard_calls++;
	return IRQ_WAKE_THREAD;
}

irqreturn_t thread_handler(int, void *) { return IRQ_HANDLED; }

const flow_row rows[] = {
	{ "level", handle_level_irq, IRQ_TYPE_LEVEL_HIGH, ST_READY, "mau", 1, false, "" },
	{ "level lazy", handle_level_irq, IRQ_TYPE_LEVEL_HIGH, ST_LAZY_DISABLED, "ma", 0, true, "" },
	{ "level busy", handle_level_irq, IRQ_TYPE_LEVEL_HIGH, ST_IN_PROGRESS, "ma", 0, false, "" },
	{ "level oneshot", handle_level_irq, IRQ_TYPE_LEVEL_HIGH, ST_ONESHOT, "ma", 1, false, "u" },
	// The second event acks again (the line is masked already), the first unmasks.
	{ "level again", handle_level_irq, IRQ_TYPE_LEVEL_HIGH, ST_EDGE_DURING_RUN, "maau", 1, false, "" },
	{ "edge", handle_edge_irq, IRQ_TYPE_EDGE_RISING, ST_READY, "a", 1, false, "" },
	{ "edge lazy", handle_edge_irq, IRQ_TYPE_EDGE_RISING, ST_LAZY_DISABLED, "ma", 0, true, "" },
	{ "edge busy", handle_edge_irq, IRQ_TYPE_EDGE_RISING, ST_IN_PROGRESS, "ma", 0, true, "" },
	// Masked by the second CPU, unmasked and run once more by the first.
	{ "edge again", handle_edge_irq, IRQ_TYPE_EDGE_RISING, ST_EDGE_DURING_RUN, "amau", 2, false, "" },
	{ "fasteoi", handle_fasteoi_irq, IRQ_TYPE_LEVEL_HIGH, ST_READY, "e", 1, false, "" },
	{ "fasteoi lazy", handle_fasteoi_irq, IRQ_TYPE_LEVEL_HIGH, ST_LAZY_DISABLED, "me", 0, true, "" },
	{ "fasteoi busy", handle_fasteoi_irq, IRQ_TYPE_LEVEL_HIGH, ST_IN_PROGRESS, "e", 0, false, "" },
	{ "fasteoi oneshot", handle_fasteoi_irq, IRQ_TYPE_LEVEL_HIGH, ST_ONESHOT, "me", 1, false, "u" },
	{ "simple", handle_simple_irq, IRQ_TYPE_EDGE_RISING, ST_READY, "", 1, false, "" },
	{ "simple lazy", handle_simple_irq, IRQ_TYPE_EDGE_RISING, ST_LAZY_DISABLED, "", 0, true, "" },
	{ "simple busy", handle_simple_irq, IRQ_TYPE_EDGE_RISING, ST_IN_PROGRESS, "", 0, false, "" },
	{ "percpu", handle_percpu_irq, IRQ_TYPE_EDGE_RISING, ST_READY, "ae", 1, false, "" },
};

bool streq(const char *a, const char *b) { return !strcmp(a, b); }

} // namespace

KTEST(irq_chip, flow_handler_table)
{
	tick_held held; // the resend runs only when the case says so
	static int dev;
	for (const auto &r : rows) {
		fake_irq f(r.flow);
		KTEST_ASSERT_TRUE(t, f.desc != nullptr);
		current_line = &f;
		KTEST_EXPECT_EQ(t, irq_set_irq_type(f.irq, r.type), 0);
		int ret;
		if (r.state == ST_ONESHOT)
			ret = request_threaded_irq(f.irq, wake_handler, thread_handler, IRQ_REQ_ONESHOT, "row", &dev);
		else
			ret = request_irq(f.irq, hard_handler, 0, "row", &dev);
		KTEST_ASSERT_EQ(t, ret, 0);
		threads_beside_case(f.desc->action); // the row runs the thread's step itself
		if (r.state == ST_LAZY_DISABLED)
			disable_irq_nosync(f.irq);
		if (r.state == ST_IN_PROGRESS)
			irqd_add(f.desc, IRQD_IRQ_INPROGRESS);
		reenter = r.state == ST_EDGE_DURING_RUN;
		fake_log.reset();
		hard_calls = 0;

		f.fire();
		if (!streq(fake_log.ops, r.ops) || hard_calls != r.calls ||
		    !!(f.istate() & IRQS_PENDING) != r.pending)
			ktest_fail(t, __FILE__, __LINE__, "%s: ops \"%s\" calls %d pending %d, expected \"%s\" %d %d",
				   r.name, fake_log.ops, hard_calls, !!(f.istate() & IRQS_PENDING), r.ops,
				   r.calls, r.pending);

		if (r.state == ST_ONESHOT) {
			// The line stays masked until the thread returns.
			KTEST_EXPECT_TRUE(t, irq_is_masked(f.desc));
			fake_log.reset();
			KTEST_EXPECT_TRUE(t, irq_thread_run_pending(f.desc, f.desc->action));
			KTEST_EXPECT_STREQ(t, fake_log.ops, r.after);
			KTEST_EXPECT_FALSE(t, irq_is_masked(f.desc));
			KTEST_EXPECT_EQ(t, f.desc->threads_oneshot, 0UL);
		}
		if (r.state == ST_IN_PROGRESS)
			irqd_del(f.desc, IRQD_IRQ_INPROGRESS);
		if (r.state == ST_LAZY_DISABLED) {
			// Enabling replays the event once, through the chip's retrigger.
			fake_log.reset();
			enable_irq(f.irq);
			if (r.pending && !(irq_settings(f.desc) & IRQ_LEVEL)) {
				KTEST_EXPECT_TRUE(t, strchr(fake_log.ops, 'r') != nullptr);
				KTEST_EXPECT_TRUE(t, f.istate() & IRQS_REPLAY);
			}
		}
		free_irq(f.irq, &dev);
		KTEST_EXPECT_TRUE(t, f.desc->action == nullptr);
	}
}

KTEST(irq_chip, resend_rules)
{
	tick_held held; // the resend runs only when the case says so
	fake_irq f(handle_edge_irq);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	raw_spin_irqsave_guard g(&f.desc->lock);

	// Level lines are raised again by the hardware: no replay, the pending bit is dropped.
	irq_settings(f.desc) |= IRQ_LEVEL;
	irqs_state(f.desc) |= IRQS_PENDING;
	KTEST_EXPECT_EQ(t, check_irq_resend(f.desc, false), -EINVAL);
	KTEST_EXPECT_FALSE(t, f.istate() & IRQS_PENDING);
	irq_settings(f.desc) &= ~IRQ_LEVEL;

	// Nothing pending: nothing to do.
	KTEST_EXPECT_EQ(t, check_irq_resend(f.desc, false), 0);
	KTEST_EXPECT_STREQ(t, fake_log.ops, "");
	irqs_state(f.desc) |= IRQS_PENDING;
	KTEST_EXPECT_EQ(t, check_irq_resend(f.desc, false), 0);
	KTEST_EXPECT_STREQ(t, fake_log.ops, "r");
	KTEST_EXPECT_TRUE(t, f.istate() & IRQS_REPLAY);
	// While a replay is in flight another one is refused.
	KTEST_EXPECT_EQ(t, check_irq_resend(f.desc, true), -EBUSY);
	irqs_state(f.desc) &= ~IRQS_REPLAY;
	// A line that must be handled in hard-interrupt context has no software replay.
	fake_log.retrigger_result = 0;
	irqd_add(f.desc, IRQD_HANDLE_ENFORCE_IRQCTX);
	KTEST_EXPECT_EQ(t, check_irq_resend(f.desc, true), -EINVAL);
	KTEST_EXPECT_FALSE(t, f.istate() & IRQS_REPLAY);
	irqd_del(f.desc, IRQD_HANDLE_ENFORCE_IRQCTX);
}

KTEST(irq_chip, software_resend_runs_the_flow_handler)
{
	tick_held held; // the resend runs only when the case says so
	static int dev;
	fake_irq f(handle_edge_irq);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	current_line = &f;
	KTEST_ASSERT_EQ(t, request_irq(f.irq, hard_handler, IRQ_TYPE_EDGE_RISING, "sw", &dev), 0);
	fake_log.retrigger_result = 0;
	disable_irq_nosync(f.irq);
	hard_calls = 0;
	f.fire();
	KTEST_EXPECT_EQ(t, hard_calls, 0);
	enable_irq(f.irq);
	KTEST_EXPECT_TRUE(t, f.istate() & IRQS_REPLAY);
	// The replay runs from the resend tasklet.
	local_bh_disable();
	local_bh_enable();
	KTEST_EXPECT_EQ(t, hard_calls, 1);
	KTEST_EXPECT_FALSE(t, f.istate() & IRQS_REPLAY);
	free_irq(f.irq, &dev);
}

KTEST(irq_chip, spurious_percpu_report)
{
	held_on_cpu on0(0); // processor 0's enable bit is the one the events find
	KTEST_ASSERT_TRUE(t, on0.ok());
	log_watch w;
	fake_irq f(handle_percpu_devid_irq);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	KTEST_ASSERT_EQ(t, irq_set_percpu_devid(f.irq), 0);
	{
		raw_spin_irqsave_guard g(&f.desc->lock);
		irq_percpu_enable(f.desc, 0);
	}
	fake_log.reset();
	f.fire();
	f.fire();
	// Both events are acked and ended; only the first finds the CPU enabled and masks it.
	KTEST_EXPECT_STREQ(t, fake_log.ops, "ameae");
	KTEST_EXPECT_FALSE(t, cpumask_test_cpu(0, f.desc->percpu_enabled));
	KTEST_EXPECT_EQ(t, w.count("Spurious and unmasked percpu IRQ"), 1);
	KTEST_EXPECT_EQ(t, w.count("Spurious percpu IRQ"), 0);
}

KTEST(irq_chip, chained_handler_install_and_removal)
{
	fake_irq f(nullptr);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	static int data;
	irq_set_chained_handler_and_data(f.irq, handle_simple_irq, &data);
	KTEST_EXPECT_TRUE(t, f.desc->action == &chained_action);
	KTEST_EXPECT_EQ(t, irq_settings(f.desc) & (IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD),
			(unsigned int)(IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD));
	KTEST_EXPECT_TRUE(t, irqd_has(f.desc, IRQD_IRQ_STARTED));
	KTEST_EXPECT_EQ(t, f.desc->depth, 0U);
	KTEST_EXPECT_TRUE(t, irq_desc_get_handler_data(f.desc) == &data);
	static int dev;
	KTEST_EXPECT_EQ(t, request_irq(f.irq, hard_handler, 0, "late", &dev), -EINVAL);

	irq_set_chained_handler_and_data(f.irq, nullptr, nullptr);
	KTEST_EXPECT_TRUE(t, f.desc->handle_irq == handle_bad_irq);
	KTEST_EXPECT_TRUE(t, f.desc->action == nullptr);
	KTEST_EXPECT_EQ(t, f.desc->depth, 1U);
	KTEST_EXPECT_TRUE(t, irq_is_disabled(f.desc));
}

KTEST(irq_chip, trigger_setting)
{
	fake_irq f(handle_level_irq);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	KTEST_EXPECT_EQ(t, irq_set_irq_type(f.irq, IRQ_TYPE_LEVEL_LOW), 0);
	KTEST_EXPECT_TRUE(t, irq_settings(f.desc) & IRQ_LEVEL);
	KTEST_EXPECT_TRUE(t, irqd_has(f.desc, IRQD_LEVEL));
	KTEST_EXPECT_EQ(t, irqd_state(f.desc) & IRQD_TRIGGER_MASK, (unsigned int)IRQ_TYPE_LEVEL_LOW);
	// A refusing chip leaves the trigger as it was.
	fake_log.set_type_result = -EINVAL;
	KTEST_EXPECT_EQ(t, irq_set_irq_type(f.irq, IRQ_TYPE_EDGE_RISING), -EINVAL);
	KTEST_EXPECT_EQ(t, irqd_state(f.desc) & IRQD_TRIGGER_MASK, (unsigned int)IRQ_TYPE_LEVEL_LOW);
	fake_log.set_type_result = 0;
	KTEST_EXPECT_EQ(t, irq_set_irq_type(f.irq, IRQ_TYPE_EDGE_RISING), 0);
	KTEST_EXPECT_FALSE(t, irq_settings(f.desc) & IRQ_LEVEL);
	// Per-CPU-devid lines are refused by the setter's check.
	KTEST_EXPECT_EQ(t, irq_set_percpu_devid(f.irq), 0);
	KTEST_EXPECT_EQ(t, irq_set_irq_type(f.irq, IRQ_TYPE_LEVEL_HIGH), -EINVAL);
}

namespace {

int parent_retriggers;
int parent_retrigger(struct irq_data *)
{
	parent_retriggers++;
	return 1;
}
void parent_compose(struct irq_data *, struct msi_msg *) { fake_log.add('c'); }

// A parent chip with only a few operations.
struct irq_chip sparse_parent = {
	.name = "sparse",
	.irq_mask = fake_mask,
	.irq_unmask = fake_unmask,
	.irq_retrigger = parent_retrigger,
	.irq_compose_msi_msg = parent_compose,
};

struct irq_chip skip_wake_parent = {
	.name = "skip-wake",
	.irq_mask = fake_mask,
	.irq_unmask = fake_unmask,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

} // namespace

KTEST(irq_chip, hierarchy_helpers)
{
	struct irq_common_data common = {};
	struct irq_data parent = {}, child = {};
	parent.common = child.common = &common;
	parent.chip = &sparse_parent;
	child.chip = &fake_chip;
	child.parent_data = &parent;
	fake_log.reset();

	// Enable and disable fall back to unmask and mask on the parent.
	irq_chip_enable_parent(&child);
	irq_chip_disable_parent(&child);
	KTEST_EXPECT_STREQ(t, fake_log.ops, "um");
	static const struct {
		const char *name;
		int ret;
		int expect;
	} rows[] = {
		{ "affinity", irq_chip_set_affinity_parent(&child, cpu_online_mask, false), -ENOSYS },
		{ "type", irq_chip_set_type_parent(&child, IRQ_TYPE_LEVEL_HIGH), -ENOSYS },
		{ "vcpu", irq_chip_set_vcpu_affinity_parent(&child, nullptr), -ENOSYS },
		{ "wake", irq_chip_set_wake_parent(&child, 1), -ENOSYS },
		{ "resources", irq_chip_request_resources_parent(&child), 0 },
	};
	for (const auto &r : rows) {
		if (r.ret != r.expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", r.name, r.ret, r.expect);
	}
	bool state = true;
	KTEST_EXPECT_EQ(t, irq_chip_get_parent_state(&child, IRQCHIP_STATE_PENDING, &state), 0);
	KTEST_EXPECT_TRUE(t, state); // untouched: nobody answered
	KTEST_EXPECT_EQ(t, irq_chip_get_parent_state(&parent, IRQCHIP_STATE_PENDING, &state), 0);

	// Retrigger walks up from the parent; composing starts at the level itself.
	parent_retriggers = 0;
	KTEST_EXPECT_EQ(t, irq_chip_retrigger_hierarchy(&child), 1);
	KTEST_EXPECT_EQ(t, parent_retriggers, 1);
	KTEST_EXPECT_EQ(t, irq_chip_retrigger_hierarchy(&parent), 0);
	fake_log.reset();
	KTEST_EXPECT_EQ(t, irq_chip_compose_msi_msg(&child, nullptr), 0);
	KTEST_EXPECT_STREQ(t, fake_log.ops, "c");
	parent.chip = &skip_wake_parent;
	KTEST_EXPECT_EQ(t, irq_chip_set_wake_parent(&child, 1), 0);
	KTEST_EXPECT_EQ(t, irq_chip_compose_msi_msg(&child, nullptr), -ENOSYS);
}

KTEST(irq_chip, status_changes_mirror_into_the_state)
{
	fake_irq f(handle_level_irq);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	static const struct {
		unsigned long clr, set;
		unsigned int settings; // settings bits expected afterwards (of the ones below)
		unsigned int state;    // state bits expected afterwards (of the ones below)
	} rows[] = {
		{ 0, IRQ_LEVEL | IRQ_NO_BALANCING, IRQ_LEVEL | IRQ_NO_BALANCING, IRQD_LEVEL | IRQD_NO_BALANCING },
		{ IRQ_NO_BALANCING, IRQ_PER_CPU | IRQ_MOVE_PCNTXT, IRQ_LEVEL | IRQ_PER_CPU | IRQ_MOVE_PCNTXT,
		  IRQD_LEVEL | IRQD_PER_CPU | IRQD_MOVE_PCNTXT },
		// Outside the modifiable set: ignored.
		{ 0, IRQ_NO_DEBUG, IRQ_LEVEL | IRQ_PER_CPU | IRQ_MOVE_PCNTXT, IRQD_LEVEL | IRQD_PER_CPU | IRQD_MOVE_PCNTXT },
		// A trigger in the settings becomes the state's trigger.
		{ IRQ_LEVEL | IRQ_PER_CPU | IRQ_MOVE_PCNTXT, IRQ_TYPE_EDGE_BOTH, IRQ_TYPE_EDGE_BOTH, IRQ_TYPE_EDGE_BOTH },
		// Cleared from the settings, the state keeps the trigger it had.
		{ IRQ_TYPE_SENSE_MASK, 0, 0, IRQ_TYPE_EDGE_BOTH },
	};
	const unsigned int settings_mask = IRQ_LEVEL | IRQ_NO_BALANCING | IRQ_PER_CPU | IRQ_MOVE_PCNTXT |
					   IRQ_NO_DEBUG | IRQ_TYPE_SENSE_MASK;
	const unsigned int state_mask = IRQD_LEVEL | IRQD_NO_BALANCING | IRQD_PER_CPU | IRQD_MOVE_PCNTXT |
					IRQD_TRIGGER_MASK;
	int i = 0;
	for (const auto &r : rows) {
		irq_modify_status(f.irq, r.clr, r.set);
		unsigned int settings = irq_settings(f.desc) & settings_mask;
		unsigned int state = irqd_state(f.desc) & state_mask;
		if (settings != r.settings || state != r.state)
			ktest_fail(t, __FILE__, __LINE__, "row %d: settings %#x state %#x, expected %#x %#x", i,
				   settings, state, r.settings, r.state);
		i++;
	}
}
