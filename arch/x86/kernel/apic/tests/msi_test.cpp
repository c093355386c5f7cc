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
#include <orvex/dmar.h>
#include <orvex/interrupt.h>
#include <orvex/irq_matrix.h>
#include <orvex/msi.h>
#include <orvex/rcupdate.h>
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

// The IOMMU units' own interrupts: each one in the "DMAR-MSI" domain below the vector
// domain, its unit's id as hardware number, the caller's argument as handler data, an edge
// flow; activation writes the message in the remapping-unit form (destination bits above 7
// in the high word). A unit id already mapped is refused; freeing gives every vector back.
namespace {
irqreturn_t no_handler(int, void *) { return IRQ_HANDLED; }
} // namespace

KTEST(msi_parent, dmar_interrupts)
{
	static int cookie;
	unsigned int avail = irq_matrix_available(vector_matrix, false);
	unsigned int reserved = irq_matrix_reserved(vector_matrix);

	int irq = dmar_alloc_hwirq(7, -1, &cookie);
	KTEST_ASSERT_TRUE(t, irq > 0);
	struct irq_data *d = irq_get_irq_data((unsigned int)irq);
	struct irq_desc *desc = irq_to_desc((unsigned int)irq);
	KTEST_EXPECT_STREQ(t, d->chip->name, "DMAR-MSI");
	KTEST_EXPECT_EQ(t, d->hwirq, 7ul);
	KTEST_EXPECT_TRUE(t, irq_desc_get_handler_data(desc) == &cookie);
	KTEST_EXPECT_TRUE(t, desc->handle_irq == handle_edge_irq);
	KTEST_EXPECT_STREQ(t, desc->name, "edge");
	KTEST_EXPECT_STREQ(t, d->domain->name, "DMAR-MSI");
	KTEST_EXPECT_TRUE(t, d->domain->parent == x86_vector_domain);
	KTEST_EXPECT_EQ(t, d->chip->flags & 0x410ul, 0x410ul);

	// The same unit again while its interrupt lives; another unit shares the domain.
	KTEST_EXPECT_TRUE(t, dmar_alloc_hwirq(7, -1, nullptr) < 0);
	int irq2 = dmar_alloc_hwirq(8, -1, nullptr);
	KTEST_ASSERT_TRUE(t, irq2 > 0);
	KTEST_EXPECT_TRUE(t, irq_get_irq_data((unsigned int)irq2)->domain == d->domain);
	KTEST_EXPECT_EQ(t, irq_get_irq_data((unsigned int)irq2)->hwirq, 8ul);

	// Activation at request time composes and writes the message.
	struct irq_chip *chip = (struct irq_chip *)d->chip;
	auto saved_write = chip->irq_write_msi_msg;
	chip->irq_write_msi_msg = record_write;
	n_written = 0;
	int req = request_irq((unsigned int)irq, no_handler, 0, "ktest-dmar", &cookie);
	unsigned int writes = n_written;
	struct msi_msg expect = {};
	__irq_msi_compose_msg(irqd_cfg(d), &expect, true);
	struct irq_cfg cfg = *irqd_cfg(d);
	if (!req)
		free_irq((unsigned int)irq, &cookie);
	chip->irq_write_msi_msg = saved_write;

	KTEST_EXPECT_EQ(t, req, 0);
	// Start-up may set the affinity again: the last message written is the one in force.
	KTEST_ASSERT_TRUE(t, writes >= 1 && writes <= 4);
	const struct msi_msg &last = written[writes - 1];
	KTEST_EXPECT_EQ(t, last.address_lo, expect.address_lo);
	KTEST_EXPECT_EQ(t, last.address_hi, expect.address_hi);
	KTEST_EXPECT_EQ(t, last.data, expect.data);
	KTEST_EXPECT_EQ(t, last.address_lo >> 20, 0xfeeu);
	KTEST_EXPECT_EQ(t, last.data & 0xffu, cfg.vector);
	KTEST_EXPECT_TRUE(t, cfg.vector >= FIRST_EXTERNAL_VECTOR && cfg.vector < FIRST_SYSTEM_VECTOR);
	KTEST_EXPECT_EQ(t, last.address_hi, cfg.dest_apicid & 0xffffff00u);

	dmar_free_hwirq(irq2);
	dmar_free_hwirq(irq);
	KTEST_EXPECT_EQ(t, irq_matrix_available(vector_matrix, false), avail);
	KTEST_EXPECT_EQ(t, irq_matrix_reserved(vector_matrix), reserved);
	rcu_stub_quiescent();
}
