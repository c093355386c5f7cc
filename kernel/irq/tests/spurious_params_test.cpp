// The boot parameters of spurious-interrupt detection, as the boot left them: the case says
// what is in force (the boot checks read it) and checks that lines requested now follow it.
#include "testing/ktest/ktest.h"
#include "kernel/irq/tests/fake_chip.h"
#include <orvex/printk.h>

KTEST_SUITE(irq_spurious_params, KTEST_LATE);

namespace {

irqreturn_t nobody(int, void *) { return IRQ_NONE; }

} // namespace

KTEST(irq_spurious_params, requested_lines_follow_noirqdebug)
{
	pr_info("irq_spurious_params: noirqdebug %d irqfixup %d\n", noirqdebug, irqfixup);
	fake_irq f(handle_edge_irq);
	KTEST_ASSERT_TRUE(t, f.desc != nullptr);
	static int dev;
	KTEST_ASSERT_EQ(t, request_irq(f.irq, nobody, 0, "params", &dev), 0);
	KTEST_EXPECT_EQ(t, !!(irq_settings(f.desc) & IRQ_NO_DEBUG), noirqdebug);
	// Lines left out of detection are never counted.
	for (int i = 0; i < 3; i++)
		f.fire();
	if (noirqdebug)
		KTEST_EXPECT_EQ(t, f.desc->irqs_unhandled, 0U);
	else
		KTEST_EXPECT_GE(t, f.desc->irqs_unhandled, 1U);
	free_irq(f.irq, &dev);
}
