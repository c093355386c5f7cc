// The 8259 driver against a recording port device: the initialisation sequence, the cached
// masks, acknowledgement with the spurious check of inputs 7 and 15, the probe that falls
// back to the null controller, the pending test and the ELCR bytes across suspend.
#include "testing/ktest/ktest.h"
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <orvex/atomic.h>
#include <orvex/irq.h>
#include <orvex/kernel.h>
#include <orvex/string.h>

KTEST_SUITE(i8259, KTEST_BOOT);

namespace {

struct port_write {
	u16 port;
	u8 value;
};

// Two controllers and their ELCRs: mask writes read back (unless the machine has none),
// command 0x0b selects the in-service register for reads, 0x0a the request register.
struct fake_pic {
	u8 imr[2], isr[2], irr[2], elcr[2];
	bool isr_selected[2];
	bool absent;
	port_write log[64];
	unsigned int n;
};
fake_pic fake;

int side(u16 port) { return port == PIC_SLAVE_CMD || port == PIC_SLAVE_IMR || port == PIC_ELCR2; }

u8 fake_in(u16 port)
{
	int s = side(port);
	switch (port) {
	case PIC_MASTER_CMD:
	case PIC_SLAVE_CMD:
		return fake.isr_selected[s] ? fake.isr[s] : fake.irr[s];
	case PIC_MASTER_IMR:
	case PIC_SLAVE_IMR:
		return fake.absent ? 0xff : fake.imr[s];
	case PIC_ELCR1:
	case PIC_ELCR2:
		return fake.elcr[s];
	}
	return 0xff;
}

void fake_out(u8 value, u16 port)
{
	int s = side(port);
	if (fake.n < ARRAY_SIZE(fake.log))
		fake.log[fake.n] = { port, value };
	fake.n++;
	switch (port) {
	case PIC_MASTER_CMD:
	case PIC_SLAVE_CMD:
		if (value == 0x0b)
			fake.isr_selected[s] = true;
		else if (value == 0x0a)
			fake.isr_selected[s] = false;
		break;
	case PIC_MASTER_IMR:
	case PIC_SLAVE_IMR:
		fake.imr[s] = value;
		break;
	case PIC_ELCR1:
	case PIC_ELCR2:
		fake.elcr[s] = value;
		break;
	}
}

const struct i8259_port_ops fake_ops = { fake_in, fake_out };

// The driver on the fake device for one scope; its state goes back afterwards.
class fake_pic_guard {
public:
	fake_pic_guard()
		: ports(i8259_ports), mask(cached_irq_mask), pic(legacy_pic),
		  mask_ack(i8259A_chip.irq_mask_ack), auto_eoi(i8259A_auto_eoi), pcat(pcat_compat),
		  errors(atomic_read(&irq_err_count))
	{
		memset(&fake, 0, sizeof(fake));
		i8259_ports = &fake_ops;
		pcat_compat = false;
	}
	~fake_pic_guard()
	{
		i8259_ports = ports;
		cached_irq_mask = mask;
		legacy_pic = pic;
		i8259A_chip.irq_mask_ack = mask_ack;
		i8259A_auto_eoi = auto_eoi;
		pcat_compat = pcat;
		atomic_set(&irq_err_count, errors);
	}
	fake_pic_guard(const fake_pic_guard &) = delete;
	fake_pic_guard &operator=(const fake_pic_guard &) = delete;

private:
	const struct i8259_port_ops *ports;
	unsigned int mask;
	struct legacy_pic *pic;
	void (*mask_ack)(struct irq_data *);
	int auto_eoi;
	bool pcat;
	int errors;
};

bool log_is(struct ktest *t, const port_write *expect, unsigned int n, const char *what)
{
	bool same = fake.n == n;
	for (unsigned int i = 0; same && i < n; i++)
		same = fake.log[i].port == expect[i].port && fake.log[i].value == expect[i].value;
	if (!same) {
		unsigned int i = 0;
		while (i < n && i < fake.n && fake.log[i].port == expect[i].port &&
		       fake.log[i].value == expect[i].value)
			i++;
		ktest_fail(t, __FILE__, __LINE__, "%s: %u writes, expected %u; first difference at %u",
			   what, fake.n, n, i);
	}
	return same;
}

void ack(unsigned int irq)
{
	struct irq_data d = {};
	d.irq = irq;
	i8259A_chip.irq_mask_ack(&d);
}

} // namespace

KTEST(i8259, init_sequence)
{
	for (int auto_eoi = 0; auto_eoi < 2; auto_eoi++) {
		fake_pic_guard g;
		cached_irq_mask = 0xfffb;
		const port_write expect[] = {
			{ 0x21, 0xff },
			{ 0x20, 0x11 }, { 0x21, 0x30 }, { 0x21, 0x04 }, { 0x21, (u8)(auto_eoi ? 0x03 : 0x01) },
			{ 0xa0, 0x11 }, { 0xa1, 0x38 }, { 0xa1, 0x02 }, { 0xa1, 0x01 },
			{ 0x21, 0xfb }, { 0xa1, 0xff },
		};
		init_8259A(auto_eoi);
		log_is(t, expect, ARRAY_SIZE(expect), auto_eoi ? "automatic EOI" : "normal EOI");
		KTEST_EXPECT_EQ(t, i8259A_auto_eoi, auto_eoi);
		KTEST_EXPECT_EQ(t, cached_irq_mask, 0xfffbu);
		// In automatic mode acknowledging only masks: no end-of-interrupt goes out.
		fake.n = 0;
		cached_irq_mask = 0xffff & ~(1u << 4);
		ack(4);
		bool eoi_sent = false;
		for (unsigned int i = 0; i < fake.n; i++)
			eoi_sent |= fake.log[i].port == 0x20 && fake.log[i].value == 0x64;
		KTEST_EXPECT_EQ(t, eoi_sent, !auto_eoi);
		KTEST_EXPECT_TRUE(t, cached_irq_mask & (1u << 4));
	}
}

KTEST(i8259, cached_masks)
{
	fake_pic_guard g;
	cached_irq_mask = 0xffff;

	unmask_8259A_irq(2);
	unmask_8259A_irq(10);
	mask_8259A_irq(10);
	unmask_8259A_irq(12);
	const port_write expect[] = { { 0x21, 0xfb }, { 0xa1, 0xfb }, { 0xa1, 0xff }, { 0xa1, 0xef } };
	log_is(t, expect, ARRAY_SIZE(expect), "mask and unmask");
	KTEST_EXPECT_EQ(t, cached_irq_mask, 0xeffbu);

	// Masking everything leaves the image alone; restoring writes it back.
	fake.n = 0;
	mask_8259A();
	unmask_8259A();
	const port_write all[] = { { 0x21, 0xff }, { 0xa1, 0xff }, { 0x21, 0xfb }, { 0xa1, 0xef } };
	log_is(t, all, ARRAY_SIZE(all), "mask all and restore");
	KTEST_EXPECT_EQ(t, cached_irq_mask, 0xeffbu);
}

KTEST(i8259, acknowledge_and_spurious)
{
	static const struct {
		unsigned int irq;
		bool masked, in_service;
		int errors; // added to irq_err_count
		port_write eoi[2];
	} cases[] = {
		{ 3, false, false, 0, { { 0x20, 0x63 }, { 0, 0 } } },
		{ 7, true, false, 1, { { 0x20, 0x67 }, { 0, 0 } } },  // spurious, still acknowledged
		{ 7, true, true, 0, { { 0x20, 0x67 }, { 0, 0 } } },   // masked but real
		{ 15, true, false, 1, { { 0xa0, 0x67 }, { 0x20, 0x62 } } },
		{ 12, false, false, 0, { { 0xa0, 0x64 }, { 0x20, 0x62 } } },
	};
	for (const auto &c : cases) {
		fake_pic_guard g;
		fake.isr[c.irq >= 8] = c.in_service ? (u8)(1u << (c.irq & 7)) : 0;
		int before = atomic_read(&irq_err_count);
		for (int round = 0; round < 2; round++) {
			cached_irq_mask = c.masked ? 0xffff : 0xffff & ~(1u << c.irq);
			fake.n = 0;
			ack(c.irq);
			// The last writes are the end of interrupt, after the mask went out.
			unsigned int eois = c.eoi[1].port ? 2 : 1;
			bool ok = fake.n >= eois;
			for (unsigned int i = 0; ok && i < eois; i++)
				ok = fake.log[fake.n - eois + i].port == c.eoi[i].port &&
				     fake.log[fake.n - eois + i].value == c.eoi[i].value;
			if (!ok)
				ktest_fail(t, __FILE__, __LINE__, "IRQ %u masked %d in service %d: no EOI",
					   c.irq, c.masked, c.in_service);
			// The register selection is back on the request register.
			KTEST_EXPECT_FALSE(t, fake.isr_selected[c.irq >= 8]);
		}
		KTEST_EXPECT_TRUE(t, cached_irq_mask & (1u << c.irq));
		// Counted every time, reported once.
		KTEST_EXPECT_EQ(t, atomic_read(&irq_err_count) - before, 2 * c.errors);
	}
}

KTEST(i8259, probe)
{
	{
		fake_pic_guard g;
		KTEST_EXPECT_EQ(t, probe_8259A(), 16);
		KTEST_EXPECT_TRUE(t, legacy_pic == &default_legacy_pic);
		const port_write expect[] = { { 0xa1, 0xff }, { 0x21, 0xfb } };
		log_is(t, expect, ARRAY_SIZE(expect), "probe");
	}
	{
		// A mask register reading 0xff: no 8259 here.
		fake_pic_guard g;
		fake.absent = true;
		KTEST_EXPECT_EQ(t, probe_8259A(), 0);
		KTEST_EXPECT_TRUE(t, legacy_pic == &null_legacy_pic);
		KTEST_EXPECT_EQ(t, nr_legacy_irqs(), 0);
		// The null controller does nothing at all.
		fake.n = 0;
		legacy_pic->mask(3);
		legacy_pic->unmask(3);
		legacy_pic->mask_all();
		legacy_pic->init(0);
		KTEST_EXPECT_EQ(t, legacy_pic->irq_pending(3), 0);
		KTEST_EXPECT_EQ(t, fake.n, 0u);
	}
	{
		// The firmware's PC-AT flag: no probe at all.
		fake_pic_guard g;
		fake.absent = true;
		legacy_pic_pcat_compat();
		KTEST_EXPECT_EQ(t, probe_8259A(), 16);
		KTEST_EXPECT_TRUE(t, legacy_pic == &default_legacy_pic);
		KTEST_EXPECT_EQ(t, fake.n, 0u);
	}
}

KTEST(i8259, pending)
{
	fake_pic_guard g;
	fake.irr[0] = 0x08;
	fake.irr[1] = 0x08;
	KTEST_EXPECT_NE(t, i8259A_irq_pending(3), 0);
	KTEST_EXPECT_EQ(t, i8259A_irq_pending(4), 0);
	KTEST_EXPECT_NE(t, i8259A_irq_pending(11), 0);
	KTEST_EXPECT_EQ(t, i8259A_irq_pending(12), 0);
}

KTEST(i8259, elcr_across_suspend)
{
	fake_pic_guard g;
	cached_irq_mask = 0xfffb;
	fake.elcr[0] = 0xff;
	fake.elcr[1] = 0xff;
	KTEST_EXPECT_EQ(t, i8259A_suspend(), 0);
	// The firmware may leave anything there meanwhile.
	fake.elcr[0] = fake.elcr[1] = 0;
	fake.n = 0;
	i8259A_resume();
	KTEST_ASSERT_TRUE(t, fake.n >= 2);
	KTEST_EXPECT_EQ(t, fake.log[fake.n - 2].port, PIC_ELCR1);
	KTEST_EXPECT_EQ(t, fake.elcr[0], 0xf8); // inputs 0, 1 and 2 edge
	KTEST_EXPECT_EQ(t, fake.elcr[1], 0xde); // inputs 8 and 13 edge
	KTEST_EXPECT_EQ(t, fake.imr[0], 0xfb);  // the masks came back with the re-initialisation

	fake.n = 0;
	i8259A_shutdown();
	const port_write quiet[] = { { 0x21, 0xff }, { 0xa1, 0xff } };
	log_is(t, quiet, ARRAY_SIZE(quiet), "shutdown");
}
