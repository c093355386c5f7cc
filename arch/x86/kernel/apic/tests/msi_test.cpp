// Moving an MSI: a recording device level above a parent level whose affinity change hands
// out the vector and destination each row asks for.
#include "kernel/sched/tests/held_on_cpu.h"
#include "testing/ktest/ktest.h"
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/irq_vectors.h>
#include <asm/irqdomain.h>
#include <asm/irqflags.h>
#include <asm/percpu.h>
#include <asm/x86_init.h>
#include <orvex/cpumask.h>
#include <orvex/irq.h>
#include <orvex/string.h>

KTEST_SUITE(msi_parent, KTEST_LATE);

namespace {

struct msi_msg written[4];
unsigned int n_written;
struct irq_cfg next_cfg;
struct apic_chip_data parent_data;

void record_write(struct irq_data *, struct msi_msg *msg)
{
	if (n_written < 4)
		written[n_written] = *msg;
	n_written++;
}

int retriggers;
int record_retrigger(struct irq_data *)
{
	retriggers++;
	return 1;
}

int parent_set_affinity(struct irq_data *d, const struct cpumask *, bool)
{
	((struct apic_chip_data *)d->chip_data)->hw_irq_cfg = next_cfg;
	return IRQ_SET_MASK_OK;
}

struct irq_chip device_chip = {
	.name = "ktest-MSI",
	.irq_retrigger = record_retrigger,
	.irq_write_msi_msg = record_write,
};
struct irq_chip parent_chip = {
	.name = "ktest-parent",
	.irq_set_affinity = parent_set_affinity,
};

} // namespace

KTEST(msi_parent, moves_write_one_or_two_messages)
{
	held_on_cpu on0(0); // the moves are judged from processor 0
	KTEST_ASSERT_TRUE(t, on0.ok());
	struct row {
		bool maskable, started;
		struct irq_cfg from, to;
		unsigned int writes;
	};
	u32 here = apic->calc_dest_apicid(0);
	const row rows[] = {
		// Cannot mask, started, new vector and destination: two messages.
		{false, true, {here, 0x41}, {here + 1, 0x42}, 2},
		{true, true, {here, 0x41}, {here + 1, 0x42}, 1},  // maskable
		{false, true, {here, 0x41}, {here, 0x42}, 1},     // same destination
		{false, true, {here, 0x41}, {here + 1, 0x41}, 1}, // same vector
		{false, false, {here, 0x41}, {here + 1, 0x42}, 1}, // not started
		{false, true, {here, MANAGED_IRQ_SHUTDOWN_VECTOR}, {here + 1, 0x42}, 1}, // starting up
	};
	static struct irq_common_data common;
	static struct irq_data device, parent;

	for (const row &r : rows) {
		unsigned long flags;

		memset(&common, 0, sizeof(common));
		cpumask_copy(&common.effective_affinity, cpumask_of(0));
		common.state_use_accessors = (r.maskable ? 0 : IRQD_CAN_RESERVE) |
					     (r.started ? IRQD_IRQ_STARTED : 0);
		parent = {};
		parent.common = &common;
		parent.chip = &parent_chip;
		parent.chip_data = &parent_data;
		parent_data.hw_irq_cfg = r.from;
		device = {};
		device.common = &common;
		device.chip = &device_chip;
		device.parent_data = &parent;
		next_cfg = r.to;
		n_written = 0;
		retriggers = 0;

		local_irq_save(flags);
		int ret = msi_set_affinity(&device, cpumask_of(0), false);
		struct irq_desc *entry = this_cpu_read(vector_irq[r.to.vector]);
		this_cpu_write(vector_irq[r.to.vector], VECTOR_UNUSED);
		local_irq_restore(flags);

		KTEST_EXPECT_EQ(t, ret, 0);
		KTEST_ASSERT_EQ(t, n_written, r.writes);
		KTEST_EXPECT_EQ(t, written[r.writes - 1].data, r.to.vector);
		KTEST_EXPECT_EQ(t, x86_msi_msg_get_destid(&written[r.writes - 1], false), r.to.dest_apicid & 0xff);
		if (r.writes == 2) {
			// First this processor with the new vector, which a stray interrupt finds retriggered.
			KTEST_EXPECT_EQ(t, written[0].data, r.to.vector);
			KTEST_EXPECT_EQ(t, x86_msi_msg_get_destid(&written[0], false), here & 0xff);
			KTEST_EXPECT_TRUE(t, entry == VECTOR_RETRIGGERED);
			KTEST_EXPECT_EQ(t, retriggers, 0);
		}
	}
}

// The vector domain becomes the parent of PCI MSI domains with its flags.
KTEST(msi_parent, vector_domain_is_the_pci_parent)
{
	struct irq_domain *d = native_create_pci_msi_domain();

	KTEST_ASSERT_TRUE(t, d == x86_vector_domain);
	KTEST_EXPECT_TRUE(t, d->flags & IRQ_DOMAIN_FLAG_MSI_PARENT);
	KTEST_EXPECT_TRUE(t, d->msi_parent_ops != nullptr);

	apic_is_disabled = true;
	KTEST_EXPECT_TRUE(t, native_create_pci_msi_domain() == nullptr);
	apic_is_disabled = false;
}
