// The 8259A pair: its initialisation in cascade mode at vectors 0x30-0x3f, masking through a
// cached 16-bit image, acknowledgement with the spurious-interrupt check of inputs 7 and 15,
// the probe that falls back to the null controller on machines without one, and the ELCR
// bytes across power transitions.
#include <asm/delay.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <orvex/atomic.h>
#include <orvex/bitops.h>
#include <orvex/init.h>
#include <orvex/irq.h>
#include <orvex/printk.h>
#include <orvex/spinlock.h>
#include <orvex/syscore_ops.h>

namespace {

u8 native_in(u16 port) { return inb(port); }
void native_out(u8 value, u16 port) { outb(value, port); }

// Inputs already reported as spurious, one bit each.
unsigned int spurious_irq_mask;
// The ELCR bytes kept across suspend.
u8 irq_trigger[2];

u8 pic_in(u16 port) { return i8259_ports->in(port); }
void pic_out(u8 value, u16 port) { i8259_ports->out(value, port); }
// The controllers need time between the words of an initialisation sequence.
void pic_out_slow(u8 value, u16 port)
{
	i8259_ports->out(value, port);
	__udelay(2);
}

u8 cached_master_mask(void) { return (u8)cached_irq_mask; }
u8 cached_slave_mask(void) { return (u8)(cached_irq_mask >> 8); }

void write_cached_mask(unsigned int irq) __requires_lock(i8259A_lock)
{
	if (irq & 8)
		pic_out(cached_slave_mask(), PIC_SLAVE_IMR);
	else
		pic_out(cached_master_mask(), PIC_MASTER_IMR);
}

void disable_8259A_irq(struct irq_data *data) { mask_8259A_irq(data->irq); }
void enable_8259A_irq(struct irq_data *data) { unmask_8259A_irq(data->irq); }

// Reads the in-service bit of irq; the request register stays selected for reads after.
bool irq_in_service(unsigned int irq) __requires_lock(i8259A_lock)
{
	u16 cmd = irq < 8 ? PIC_MASTER_CMD : PIC_SLAVE_CMD;
	unsigned int bit = 1u << (irq & 7);

	pic_out(0x0b, cmd);
	u8 isr = pic_in(cmd);
	pic_out(0x0a, cmd);
	return isr & bit;
}

void mask_and_ack_8259A(struct irq_data *data)
{
	unsigned int irq = data->irq;
	unsigned int irqmask = 1u << irq;
	raw_spin_irqsave_guard guard(&i8259A_lock);

	if (cached_irq_mask & irqmask) {
		// Inputs 7 and 15 raise requests of their own while masked.
		if (!irq_in_service(irq)) {
			if (!(spurious_irq_mask & irqmask)) {
				printk_deferred(KERN_DEBUG "spurious 8259A interrupt: IRQ%d.\n", irq);
				spurious_irq_mask |= irqmask;
			}
			atomic_inc(&irq_err_count);
		}
	} else {
		cached_irq_mask |= irqmask;
	}

	if (irq & 8) {
		pic_in(PIC_SLAVE_IMR);
		pic_out(cached_slave_mask(), PIC_SLAVE_IMR);
		pic_out((u8)(0x60 + (irq & 7)), PIC_SLAVE_CMD);
		pic_out((u8)(0x60 + PIC_CASCADE_IR), PIC_MASTER_CMD);
	} else {
		pic_in(PIC_MASTER_IMR);
		pic_out(cached_master_mask(), PIC_MASTER_IMR);
		pic_out((u8)(0x60 + irq), PIC_MASTER_CMD);
	}
}

void legacy_pic_noop(void) {}
void legacy_pic_uint_noop(unsigned int) {}
void legacy_pic_int_noop(int) {}
int legacy_pic_irq_pending_noop(unsigned int) { return 0; }
int legacy_pic_probe(void) { return 0; }

} // namespace

extern "C" {

DEFINE_RAW_SPINLOCK(i8259A_lock);
unsigned int cached_irq_mask = 0xffff;
bool pcat_compat;
int i8259A_auto_eoi;
const struct i8259_port_ops i8259_native_ports = { native_in, native_out };
const struct i8259_port_ops *i8259_ports = &i8259_native_ports;

struct irq_chip i8259A_chip = {
	.name = "XT-PIC",
	.irq_disable = disable_8259A_irq,
	.irq_mask = disable_8259A_irq,
	.irq_mask_ack = mask_and_ack_8259A,
	.irq_unmask = enable_8259A_irq,
};

void mask_8259A_irq(unsigned int irq)
{
	raw_spin_irqsave_guard guard(&i8259A_lock);
	cached_irq_mask |= 1u << irq;
	write_cached_mask(irq);
}

void unmask_8259A_irq(unsigned int irq)
{
	raw_spin_irqsave_guard guard(&i8259A_lock);
	cached_irq_mask &= ~(1u << irq);
	write_cached_mask(irq);
}

void mask_8259A(void)
{
	raw_spin_irqsave_guard guard(&i8259A_lock);
	pic_out(0xff, PIC_MASTER_IMR);
	pic_out(0xff, PIC_SLAVE_IMR);
}

void unmask_8259A(void)
{
	raw_spin_irqsave_guard guard(&i8259A_lock);
	pic_out(cached_master_mask(), PIC_MASTER_IMR);
	pic_out(cached_slave_mask(), PIC_SLAVE_IMR);
}

int i8259A_irq_pending(unsigned int irq)
{
	raw_spin_irqsave_guard guard(&i8259A_lock);
	unsigned int bit = 1u << irq;

	if (irq < 8)
		return pic_in(PIC_MASTER_CMD) & bit;
	return (pic_in(PIC_SLAVE_CMD) << 8) & bit;
}

void init_8259A(int auto_eoi)
{
	raw_spin_irqsave_guard guard(&i8259A_lock);

	i8259A_auto_eoi = auto_eoi;
	pic_out(0xff, PIC_MASTER_IMR);

	// Edge-triggered, cascaded, ICW4 follows; inputs at 0x30-0x37; the slave on input 2.
	pic_out_slow(0x11, PIC_MASTER_CMD);
	pic_out_slow(0x30, PIC_MASTER_IMR);
	pic_out_slow(1u << PIC_CASCADE_IR, PIC_MASTER_IMR);
	pic_out_slow(auto_eoi ? 0x03 : 0x01, PIC_MASTER_IMR);

	// The slave: inputs at 0x38-0x3f, cascade identity 2, normal end of interrupt.
	pic_out_slow(0x11, PIC_SLAVE_CMD);
	pic_out_slow(0x38, PIC_SLAVE_IMR);
	pic_out_slow(PIC_CASCADE_IR, PIC_SLAVE_IMR);
	pic_out_slow(0x01, PIC_SLAVE_IMR);

	// In automatic mode the controller ends the interrupt itself: acknowledging is masking.
	i8259A_chip.irq_mask_ack = auto_eoi ? disable_8259A_irq : mask_and_ack_8259A;

	__udelay(100);
	pic_out(cached_master_mask(), PIC_MASTER_IMR);
	pic_out(cached_slave_mask(), PIC_SLAVE_IMR);
}

int probe_8259A(void)
{
	if (pcat_compat)
		return legacy_pic->nr_legacy_irqs;

	u8 probe_val = (u8)~(1u << PIC_CASCADE_IR);
	u8 new_val;
	{
		raw_spin_irqsave_guard guard(&i8259A_lock);
		pic_out(0xff, PIC_SLAVE_IMR);
		pic_out(probe_val, PIC_MASTER_IMR);
		new_val = pic_in(PIC_MASTER_IMR);
	}
	if (new_val != probe_val) {
		pr_info("Using NULL legacy PIC\n");
		legacy_pic = &null_legacy_pic;
	}
	return legacy_pic->nr_legacy_irqs;
}

void make_8259A_irq(unsigned int irq)
{
	disable_irq_nosync(irq);
	io_apic_irqs &= ~(1UL << irq);
	irq_set_chip_and_handler(irq, &i8259A_chip, handle_level_irq);
	irq_set_status_flags(irq, IRQ_LEVEL);
	enable_irq(irq);
	lapic_assign_legacy_vector(irq, true);
}

void legacy_pic_pcat_compat(void) { pcat_compat = true; }

int i8259A_suspend(void)
{
	// Inputs 0, 1, 2, 8 and 13 are always edge-triggered.
	irq_trigger[0] = (u8)(pic_in(PIC_ELCR1) & 0xf8);
	irq_trigger[1] = (u8)(pic_in(PIC_ELCR2) & 0xde);
	return 0;
}

void i8259A_resume(void)
{
	init_8259A(i8259A_auto_eoi);
	pic_out(irq_trigger[0], PIC_ELCR1);
	pic_out(irq_trigger[1], PIC_ELCR2);
}

void i8259A_shutdown(void)
{
	pic_out(0xff, PIC_MASTER_IMR);
	pic_out(0xff, PIC_SLAVE_IMR);
}

struct syscore_ops i8259_syscore_ops = {
	.node = {},
	.suspend = i8259A_suspend,
	.resume = i8259A_resume,
	.shutdown = i8259A_shutdown,
};

struct legacy_pic default_legacy_pic = {
	.nr_legacy_irqs = NR_IRQS_LEGACY,
	.chip = &i8259A_chip,
	.mask = mask_8259A_irq,
	.unmask = unmask_8259A_irq,
	.mask_all = mask_8259A,
	.restore_mask = unmask_8259A,
	.init = init_8259A,
	.probe = probe_8259A,
	.irq_pending = i8259A_irq_pending,
	.make_irq = make_8259A_irq,
};

struct legacy_pic null_legacy_pic = {
	.nr_legacy_irqs = 0,
	.chip = &dummy_irq_chip,
	.mask = legacy_pic_uint_noop,
	.unmask = legacy_pic_uint_noop,
	.mask_all = legacy_pic_noop,
	.restore_mask = legacy_pic_noop,
	.init = legacy_pic_int_noop,
	.probe = legacy_pic_probe,
	.irq_pending = legacy_pic_irq_pending_noop,
	.make_irq = legacy_pic_uint_noop,
};

struct legacy_pic *legacy_pic = &default_legacy_pic;

int nr_legacy_irqs(void) { return legacy_pic->nr_legacy_irqs; }

// Only the real pair has state to keep across power transitions.
int i8259A_init_ops(void)
{
	if (legacy_pic == &default_legacy_pic)
		register_syscore_ops(&i8259_syscore_ops);
	return 0;
}
device_initcall(i8259A_init_ops);

} // extern "C"
