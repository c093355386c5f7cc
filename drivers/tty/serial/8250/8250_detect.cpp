// 8250 port detection: the port-type table, the probe that finds a port's type from its
// registers, and the configuration slots of the serial core (request and release of the
// register window, configuration, checks on user settings, the type's name).
#define pr_fmt(fmt) "serial8250: " fmt

#include <asm/delay.h>
#include <asm/io.h>
#include <orvex/errno.h>
#include <orvex/ioport.h>
#include <orvex/irq.h>
#include <orvex/printk.h>
#include <orvex/serial_8250.h>

#include "8250.h"

#define F(x) CAP_##x
extern "C" {
const struct serial8250_config uart_config[PORT_MAX_8250 + 1] = {
	{ "unknown", 1, 1, 0x00, { 0, 0, 0, 0 }, 0 }, // PORT_UNKNOWN
	{ "8250", 1, 1, 0x00, { 0, 0, 0, 0 }, 0 }, // PORT_8250
	{ "16450", 1, 1, 0x00, { 0, 0, 0, 0 }, 0 }, // PORT_16450
	{ "16550", 1, 1, 0x00, { 0, 0, 0, 0 }, 0 }, // PORT_16550
	{ "16550A", 16, 16, 0x81, { 1, 4, 8, 14 }, F(FIFO) }, // PORT_16550A
	{ "Cirrus", 1, 1, 0x00, { 0, 0, 0, 0 }, 0 }, // PORT_CIRRUS
	{ "ST16650", 1, 1, 0x00, { 0, 0, 0, 0 }, F(FIFO) | F(EFR) | F(SLEEP) }, // PORT_16650
	{ "ST16650V2", 32, 16, 0x41, { 8, 16, 24, 28 }, F(FIFO) | F(EFR) | F(SLEEP) }, // PORT_16650V2
	{ "TI16750", 64, 64, 0xa1, { 1, 16, 32, 56 }, F(FIFO) | F(SLEEP) | F(AFE) }, // PORT_16750
	{ "Startech", 1, 1, 0x00, { 0, 0, 0, 0 }, 0 }, // PORT_STARTECH
	{ "16C950/954", 128, 128, 0x41, { 16, 32, 112, 120 }, F(FIFO) | F(SLEEP) }, // PORT_16C950
	{ "ST16654", 64, 32, 0x61, { 8, 16, 56, 60 }, F(FIFO) | F(EFR) | F(SLEEP) }, // PORT_16654
	{ "XR16850", 128, 128, 0x81, { 0, 0, 0, 0 }, F(FIFO) | F(EFR) | F(SLEEP) }, // PORT_16850
	{ "RSA", 2048, 2048, 0xc1, { 0, 0, 0, 0 }, F(FIFO) }, // PORT_RSA
	{ "NS16550A", 16, 16, 0x81, { 0, 0, 0, 0 }, F(FIFO) | F(NATSEMI) }, // PORT_NS16550A
	{ "XScale", 32, 32, 0x81, { 0, 0, 0, 0 }, F(FIFO) | F(UUE) | F(RTOIE) }, // PORT_XSCALE
	{}, // 16 unused
	{ "OCTEON", 64, 64, 0x81, { 0, 0, 0, 0 }, F(FIFO) }, // PORT_OCTEON
	{}, // 18 unused
	{ "U6_16550A", 64, 64, 0x81, { 0, 0, 0, 0 }, F(FIFO) | F(AFE) }, // PORT_U6_16550A
	{ "Tegra", 32, 8, 0x51, { 1, 4, 8, 14 }, F(FIFO) | F(RTOIE) }, // PORT_TEGRA
	{ "XR17D15X", 64, 64, 0x81, { 0, 0, 0, 0 }, F(FIFO) | F(EFR) | F(SLEEP) | F(AFE) }, // PORT_XR17D15X
	{ "LPC3220", 64, 32, 0x09, { 0, 0, 0, 0 }, F(FIFO) }, // PORT_LPC3220
	{ "CIR port", 0, 0, 0x00, { 0, 0, 0, 0 }, 0 }, // PORT_8250_CIR
	{ "XR17V35X", 256, 256, 0xf1, { 0, 0, 0, 0 }, F(FIFO) | F(EFR) | F(SLEEP) | F(AFE) }, // PORT_XR17V35X
	{ "Quorvane", 1, 1024, 0x00, { 0, 0, 0, 0 }, F(HFIFO) }, // PORT_QUORVANE
	{ "Altera 16550 FIFO32", 32, 32, 0x81, { 1, 8, 16, 30 }, F(FIFO) | F(AFE) }, // PORT_ALTR_16550_F32
	{ "Altera 16550 FIFO64", 64, 64, 0x81, { 1, 16, 32, 62 }, F(FIFO) | F(AFE) }, // PORT_ALTR_16550_F64
	{ "Altera 16550 FIFO128", 128, 128, 0x81, { 1, 32, 64, 126 }, F(FIFO) | F(AFE) }, // PORT_ALTR_16550_F128
	{ "Palmchip BK-3103", 16, 16, 0x81, { 1, 4, 8, 14 }, F(FIFO) }, // PORT_PALMCHIP
	{ "16550A_FSL64", 64, 63, 0xa1, { 0, 0, 0, 0 }, F(FIFO) | F(NOTEMT) }, // PORT_16550A_FSL64
	{}, {}, {}, {}, {}, {}, {}, {}, {}, // 31-39 unused
	{ "Nuvoton 16550", 16, 16, 0x87, { 1, 4, 8, 14 }, F(FIFO) }, // PORT_NPCM
	{}, // 41 unused
	{ "ASPEED VUART", 16, 16, 0x01, { 1, 4, 8, 14 }, F(FIFO) }, // PORT_ASPEED_VUART
	{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
	{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
	{}, // 43-75 unused
	{ "Veltrane BQX7271 UART", 32, 32, 0x41, { 1, 8, 16, 30 }, F(FIFO) | F(AFE) }, // PORT_BQX7271
	{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, // 77-94 unused
	{ "TI DA8xx/66AK2x", 16, 16, 0x89, { 1, 4, 8, 14 }, F(FIFO) | F(AFE) }, // PORT_DA830
	{}, {}, {}, {}, // 96-99 unused
	{ "MCHP16550A", 256, 256, 0x41, { 2, 66, 130, 194 }, F(FIFO) }, // PORT_MCHP16550A
	{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, // 101-116 unused
	{ "MediaTek BTIF", 16, 16, 0x07, { 0, 0, 0, 0 }, F(FIFO) }, // PORT_MTK_BTIF
	{}, {}, {}, // 118-120 unused
	{ "Sunix", 128, 128, 0x81, { 1, 32, 64, 112 }, F(FIFO) | F(SLEEP) }, // PORT_SUNIX
};
}
#undef F

// The standard resource: the register window.

static unsigned int serial8250_port_size(const struct uart_8250_port *pt)
{
	if (pt->port.mapsize)
		return (unsigned int)pt->port.mapsize;
	return 8u << pt->port.regshift;
}

static bool is_mem_iotype(u8 iotype)
{
	return iotype >= IOTYPE_MEM && iotype <= IOTYPE_MEM16;
}

static int serial8250_request_std_resource(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned int size = serial8250_port_size(up);

	if (port->iotype == IOTYPE_PORT || port->iotype == IOTYPE_HUB6) {
		if (!request_region(port->iobase, size, "serial"))
			return -EBUSY;
		return 0;
	}
	if (!is_mem_iotype(port->iotype))
		return 0;
	if (!port->mapbase)
		return -EINVAL;
	if (!request_mem_region(port->mapbase, size, "serial"))
		return -EBUSY;
	if (port->flags & UPORT_IOREMAP) {
		port->membase = (unsigned char *)ioremap(port->mapbase, size);
		if (!port->membase) {
			release_mem_region(port->mapbase, size);
			return -ENOMEM;
		}
	}
	return 0;
}

static void serial8250_release_std_resource(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned int size = serial8250_port_size(up);

	if (port->iotype == IOTYPE_PORT || port->iotype == IOTYPE_HUB6) {
		release_region(port->iobase, size);
		return;
	}
	if (!is_mem_iotype(port->iotype) || !port->mapbase)
		return;
	if (port->flags & UPORT_IOREMAP) {
		iounmap(port->membase);
		port->membase = nullptr;
	}
	release_mem_region(port->mapbase, size);
}

// Probes.

// The divisor identity: what the latch reads after a write of 0.
static unsigned int autoconfig_read_divisor_id(struct uart_8250_port *p)
{
	unsigned int old_lcr = serial_in(p, UART_LCR);
	unsigned int old_dl, id;

	serial_out(p, UART_LCR, UART_LCR_CONF_MODE_A);
	old_dl = serial_dl_read(p);
	serial_dl_write(p, 0);
	id = serial_dl_read(p);
	serial_dl_write(p, old_dl);
	serial_out(p, UART_LCR, (int)old_lcr);
	return id;
}

extern "C" unsigned int serial8250_read_divisor(struct uart_8250_port *up)
{
	unsigned int lcr = serial_in(up, UART_LCR);
	unsigned int dl;

	serial_out(up, UART_LCR, (int)(lcr | UART_LCR_DLAB));
	dl = serial_dl_read(up);
	serial_out(up, UART_LCR, (int)lcr);
	return dl;
}

// Counts how many characters the receive FIFO keeps in loopback at the fastest rate.
extern "C" unsigned int serial8250_size_fifo(struct uart_8250_port *up)
{
	unsigned int old_fcr, old_mcr, old_lcr, old_dl;
	unsigned int count;

	old_lcr = serial_in(up, UART_LCR);
	serial_out(up, UART_LCR, 0);
	old_fcr = serial_in(up, UART_FCR);
	old_mcr = serial_in(up, UART_MCR);
	serial_out(up, UART_FCR,
		   UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
	serial_out(up, UART_MCR, UART_MCR_LOOP);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	old_dl = serial_dl_read(up);
	serial_dl_write(up, 1);
	serial_out(up, UART_LCR, UART_LCR_WLEN8);
	for (count = 0; count < 256; count++)
		serial_out(up, UART_TX, (int)count);
	for (int ms = 0; ms < 20; ms++)
		__udelay(1000);
	for (count = 0; (serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256; count++)
		serial_in(up, UART_RX);
	serial_out(up, UART_FCR, (int)old_fcr);
	serial_out(up, UART_MCR, (int)old_mcr);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	serial_dl_write(up, old_dl);
	serial_out(up, UART_LCR, (int)old_lcr);
	return count;
}

// Parts whose EFR is visible with LCR = 0xBF.
static void autoconfig_has_efr(struct uart_8250_port *up)
{
	unsigned int id1, id2, id3, rev;

	up->capabilities |= CAP_EFR | CAP_SLEEP;

	// The 16C950's identity registers, reached through the indexed-control mechanism.
	up->acr = 0;
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	serial_out(up, UART_EFR, UART_EFR_ECB);
	serial_out(up, UART_LCR, 0);
	id1 = serial_icr_read(up, UART_ID1);
	id2 = serial_icr_read(up, UART_ID2);
	id3 = serial_icr_read(up, UART_ID3);
	rev = serial_icr_read(up, UART_REV);

	if (id1 == 0x16 && id2 == 0xc9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
		up->port.type = PORT_16C950;
		// Oxford 952 revision B loses divisors whose low byte is zero.
		if (id3 == 0x52 && rev == 0x01)
			up->bugs |= HWQ_QUOT;
		return;
	}

	id1 = autoconfig_read_divisor_id(up) >> 8;
	if (id1 == 0x10 || id1 == 0x12 || id1 == 0x14) {
		up->port.type = PORT_16850;
		return;
	}

	if (serial8250_size_fifo(up) == 64)
		up->port.type = PORT_16654;
	else
		up->port.type = PORT_16650V2;
}

extern "C" void serial8250_ns16550a_high_speed(struct uart_8250_port *up)
{
	unsigned int quot = serial_dl_read(up) << 3;
	unsigned int status = serial_in(up, 0x04); // EXCR2 in the divisor bank

	if ((status & 0x30) != 0x10) {
		serial_out(up, 0x04, (int)((status & 0x4f) | 0x10));
		serial_dl_write(up, quot);
	}
}

// A 16550A; the variant probes run only for ports that ask for the full probe.
static void autoconfig_16550a(struct uart_8250_port *up)
{
	unsigned int status1, status2;
	unsigned int iersave;

	up->port.type = PORT_16550A;
	up->capabilities |= CAP_FIFO;

	if (!(up->port.flags & UPORT_FULL_PROBE))
		return;

	// EFR visible with DLAB: an ST16650, or a 16550A with a 64-byte FIFO mode.
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	if (serial_in(up, UART_EFR) == 0) {
		serial_out(up, UART_EFR, 0xa8);
		if (serial_in(up, UART_EFR) != 0) {
			up->port.type = PORT_16650;
			up->capabilities |= CAP_EFR | CAP_SLEEP;
		} else {
			serial_out(up, UART_LCR, 0);
			serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
			status1 = serial_in(up, UART_IIR) & (UART_IIR_FIFO_MASK | UART_IIR_64BYTE_FIFO);
			serial_out(up, UART_FCR, 0);
			serial_out(up, UART_LCR, 0);
			if (status1 == (UART_IIR_FIFO_MASK | UART_IIR_64BYTE_FIFO))
				up->port.type = PORT_16550A_FSL64;
		}
		serial_out(up, UART_EFR, 0);
		return;
	}

	// EFR visible with LCR = 0xBF, except on the clone with a false EFR.
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	if (serial_in(up, UART_EFR) == 0 &&
	    !(autoconfig_read_divisor_id(up) == 0x0201 && serial8250_size_fifo(up) == 16)) {
		autoconfig_has_efr(up);
		return;
	}

	// National Semiconductor: LOOP reads back through register 2 in bank 0xE0.
	serial_out(up, UART_LCR, 0);
	status1 = serial_in(up, UART_MCR);
	serial_out(up, UART_LCR, UART_LCR_NATSEMI_BANK);
	status2 = serial_in(up, 0x02);
	if (!((status2 ^ status1) & UART_MCR_LOOP)) {
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, (int)(status1 ^ UART_MCR_LOOP));
		serial_out(up, UART_LCR, UART_LCR_NATSEMI_BANK);
		status2 = serial_in(up, 0x02);
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, (int)status1);
		if ((status2 ^ status1) & UART_MCR_LOOP) {
			serial_out(up, UART_LCR, UART_LCR_NATSEMI_BANK);
			serial8250_ns16550a_high_speed(up);
			serial_out(up, UART_LCR, 0);
			up->port.uartclk = 921600 * 16;
			up->port.type = PORT_NS16550A;
			up->capabilities |= CAP_NATSEMI;
			return;
		}
	}

	// TI16750: the 64-byte bit shows in IIR only while DLAB is set.
	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	status1 = serial_in(up, UART_IIR) & (UART_IIR_FIFO_MASK | UART_IIR_64BYTE_FIFO);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	status2 = serial_in(up, UART_IIR) & (UART_IIR_FIFO_MASK | UART_IIR_64BYTE_FIFO);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, 0);
	if (status1 == UART_IIR_FIFO_MASK && status2 == (UART_IIR_FIFO_MASK | UART_IIR_64BYTE_FIFO)) {
		up->port.type = PORT_16750;
		up->capabilities |= CAP_AFE | CAP_SLEEP;
		return;
	}

	// XScale: the unit-enable bit of IER is writable.
	iersave = serial_in(up, UART_IER);
	serial_out(up, UART_IER, (int)(iersave & ~UART_IER_UUE));
	if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
		serial_out(up, UART_IER, (int)(iersave | UART_IER_UUE));
		if (serial_in(up, UART_IER) & UART_IER_UUE) {
			up->port.type = PORT_XSCALE;
			up->capabilities |= CAP_UUE | CAP_RTOIE;
			return;
		}
	}
	serial_out(up, UART_IER, (int)iersave);
}

// Finds the port's type from its registers.
extern "C" void serial8250_autoconfig(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned int save_lcr, save_mcr, scratch, scratch2, scratch3;
	unsigned long flags;
	u32 old_capabilities;

	if (!port->iobase && !port->mapbase && !port->membase)
		return;

	uart_port_lock_irqsave(port, &flags);
	up->capabilities = 0;
	up->bugs = 0;

	if (!(port->flags & UPORT_NO_PRESENCE_CHECK)) {
		// A UART keeps the upper IER bits at zero; no device reads back 0xFF.
		scratch = serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
		scratch2 = serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, 0x0f);
		scratch3 = serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, (int)scratch);
		if (scratch2 != 0 || scratch3 != 0x0f) {
			uart_port_unlock_irqrestore(port, flags);
			return;
		}
	}

	save_mcr = serial_in(up, UART_MCR);
	save_lcr = serial_in(up, UART_LCR);

	if (!(port->flags & UPORT_SKIP_TEST)) {
		serial_out(up, UART_MCR, UART_MCR_LOOP | UART_MCR_OUT2 | UART_MCR_RTS);
		unsigned int status = serial_in(up, UART_MSR) & 0xf0;
		serial_out(up, UART_MCR, (int)save_mcr);
		if (status != (UART_MSR_DCD | UART_MSR_CTS)) {
			uart_port_unlock_irqrestore(port, flags);
			return;
		}
	}

	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	serial_out(up, UART_EFR, 0);
	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);

	switch (serial_in(up, UART_IIR) & UART_IIR_FIFO_MASK) {
	case 0x00: {
		port->type = PORT_8250;
		unsigned int save_scr = serial_in(up, UART_SCR);
		serial_out(up, UART_SCR, 0xa5);
		unsigned int s1 = serial_in(up, UART_SCR);
		serial_out(up, UART_SCR, 0x5a);
		unsigned int s2 = serial_in(up, UART_SCR);
		serial_out(up, UART_SCR, (int)save_scr);
		if (s1 == 0xa5 && s2 == 0x5a)
			port->type = PORT_16450;
		break;
	}
	case 0x40:
		port->type = PORT_UNKNOWN;
		break;
	case 0x80:
		port->type = PORT_16550;
		break;
	case 0xc0:
		autoconfig_16550a(up);
		break;
	}

	serial_out(up, UART_LCR, (int)save_lcr);

	port->fifosize = uart_config[port->type].fifo_size;
	old_capabilities = up->capabilities;
	up->capabilities = uart_config[port->type].flags;
	up->tx_loadsz = uart_config[port->type].tx_loadsz;

	if (port->type != PORT_UNKNOWN) {
		serial_out(up, UART_MCR, (int)save_mcr);
		serial8250_clear_fifos(up);
		serial_in(up, UART_RX);
		serial8250_clear_IER(up);
	}
	uart_port_unlock_irqrestore(port, flags);

	if (up->capabilities != old_capabilities)
		pr_warn("%s: detected caps %08x should be %08x\n", port->name ? port->name : "8250",
			old_capabilities, up->capabilities);
}

// The interrupt probe: let the port raise every interrupt it can and see which line fired.
static void autoconfig_irq(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned char save_mcr, save_ier;
	unsigned char save_icp = 0;
	unsigned int icp = 0;
	unsigned long flags;

	if (port->flags & UPORT_FOURPORT) {
		// The board's interrupt control port: enable its interrupts for the probe.
		icp = (port->iobase & 0xfe0) | 0x1f;
		save_icp = inb((u16)icp);
		outb(0x80, (u16)icp);
		inb((u16)icp);
	}

	// Forget the interrupts already pending.
	probe_irq_off(probe_irq_on());
	save_mcr = (unsigned char)serial_in(up, UART_MCR);
	uart_port_lock_irqsave(port, &flags);
	save_ier = (unsigned char)serial_in(up, UART_IER);
	uart_port_unlock_irqrestore(port, flags);
	serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);

	unsigned long irqs = probe_irq_on();
	serial_out(up, UART_MCR, 0);
	__udelay(10);
	if (port->flags & UPORT_FOURPORT)
		serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
	else
		serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
	uart_port_lock_irqsave(port, &flags);
	serial_out(up, UART_IER, UART_IER_RDI | UART_IER_THRI | UART_IER_RLSI | UART_IER_MSI);
	uart_port_unlock_irqrestore(port, flags);
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	serial_out(up, UART_TX, 0xff);
	__udelay(20);
	int irq = probe_irq_off(irqs);

	serial_out(up, UART_MCR, save_mcr);
	uart_port_lock_irqsave(port, &flags);
	serial_out(up, UART_IER, save_ier);
	uart_port_unlock_irqrestore(port, flags);
	if (port->flags & UPORT_FOURPORT)
		outb(save_icp, (u16)icp);

	port->irq = irq > 0 ? (unsigned int)irq : 0;
}

extern "C" {

const char *serial8250_type(struct uart_port *port)
{
	unsigned int type = port->type;

	if (type > PORT_MAX_8250)
		type = 0;
	return uart_config[type].name;
}

int serial8250_verify_port(struct uart_port *, struct serial_struct *ser)
{
	if (ser->irq < 0 || (unsigned int)ser->irq >= NR_IRQS || ser->baud_base < 9600 ||
	    ser->type < 0 || ser->type > (int)PORT_MAX_8250 ||
	    ser->type == PORT_CIRRUS || ser->type == PORT_STARTECH)
		return -EINVAL;
	return 0;
}

int serial8250_request_port(struct uart_port *port)
{
	return serial8250_request_std_resource(up_to_u8250p(port));
}

void serial8250_release_port(struct uart_port *port)
{
	serial8250_release_std_resource(up_to_u8250p(port));
}

void serial8250_config_port(struct uart_port *port, int flags)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (serial8250_request_std_resource(up))
		return;
	if (port->iotype != up->cur_iotype)
		serial8250_set_io_accessors(up);
	if (flags & UART_CONFIG_TYPE)
		serial8250_autoconfig(up);
	if (port->type == PORT_TEGRA)
		up->bugs |= HWQ_NOMSR;
	if (port->type != PORT_UNKNOWN && (flags & UART_CONFIG_IRQ))
		autoconfig_irq(up);
	if (port->type == PORT_UNKNOWN)
		serial8250_release_std_resource(up);
	if (port->type <= PORT_MAX_8250 && uart_config[port->type].rxtrig_bytes[0])
		port->attr_group = &serial8250_dev_attr_group;
	if (port->type <= PORT_MAX_8250)
		up->fcr = uart_config[port->type].fcr;
}

} // extern "C"
