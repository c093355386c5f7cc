// The hardware side of 8250/16550-compatible ports: register access, start-up and shut-down
// with their self-tests, the interrupt routine (receive with its budget, transmit with the
// type's load size, modem-status changes), line settings, break, modem lines, sleep and the
// receive-trigger attribute.
#define pr_fmt(fmt) "serial8250: " fmt

#include <asm/delay.h>
#include <asm/io.h>
#include <orvex/byteorder.h>
#include <orvex/console.h>
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/irq.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/serial_8250.h>
#include <orvex/sprintf.h>
#include <orvex/sysfs.h>
#include <orvex/tty.h>

#include "8250.h"

// Register access methods.

static unsigned int io_serial_in(struct uart_port *p, int offset)
{
	return inb((u16)(p->iobase + ((unsigned int)offset << p->regshift)));
}
static void io_serial_out(struct uart_port *p, int offset, int value)
{
	outb((u8)value, (u16)(p->iobase + ((unsigned int)offset << p->regshift)));
}

static unsigned int hub6_serial_in(struct uart_port *p, int offset)
{
	outb((u8)(p->hub6 - 1 + ((unsigned int)offset << p->regshift)), (u16)p->iobase);
	return inb((u16)(p->iobase + 1));
}
static void hub6_serial_out(struct uart_port *p, int offset, int value)
{
	outb((u8)(p->hub6 - 1 + ((unsigned int)offset << p->regshift)), (u16)p->iobase);
	outb((u8)value, (u16)(p->iobase + 1));
}

static unsigned int mem_serial_in(struct uart_port *p, int offset)
{
	return readb(p->membase + ((unsigned int)offset << p->regshift));
}
static void mem_serial_out(struct uart_port *p, int offset, int value)
{
	writeb((u8)value, p->membase + ((unsigned int)offset << p->regshift));
}
static unsigned int mem16_serial_in(struct uart_port *p, int offset)
{
	return readw(p->membase + ((unsigned int)offset << p->regshift));
}
static void mem16_serial_out(struct uart_port *p, int offset, int value)
{
	writew((u16)value, p->membase + ((unsigned int)offset << p->regshift));
}
static unsigned int mem32_serial_in(struct uart_port *p, int offset)
{
	return readl(p->membase + ((unsigned int)offset << p->regshift));
}
static void mem32_serial_out(struct uart_port *p, int offset, int value)
{
	writel((u32)value, p->membase + ((unsigned int)offset << p->regshift));
}
static unsigned int mem32be_serial_in(struct uart_port *p, int offset)
{
	return swab32(readl(p->membase + ((unsigned int)offset << p->regshift)));
}
static void mem32be_serial_out(struct uart_port *p, int offset, int value)
{
	writel(swab32((u32)value), p->membase + ((unsigned int)offset << p->regshift));
}

static unsigned int default_serial_dl_read(struct uart_8250_port *up)
{
	unsigned int dll = serial_in(up, UART_DLL);
	unsigned int dlm = serial_in(up, UART_DLM);
	return dll | dlm << 8;
}
static void default_serial_dl_write(struct uart_8250_port *up, unsigned int value)
{
	serial_out(up, UART_DLL, (int)(value & 0xff));
	serial_out(up, UART_DLM, (int)(value >> 8 & 0xff));
}

// The memory-mapped access types, whose writes may be posted.
static bool is_mmio_iotype(u8 iotype)
{
	return iotype == IOTYPE_MEM || iotype == IOTYPE_MEM32 || iotype == IOTYPE_AU ||
	       iotype == IOTYPE_MEM32BE || iotype == IOTYPE_MEM16;
}

extern "C" {

void serial8250_set_io_accessors(struct uart_8250_port *up)
{
	struct uart_port *p = &up->port;

	switch (p->iotype) {
	case IOTYPE_HUB6:
		p->serial_in = hub6_serial_in;
		p->serial_out = hub6_serial_out;
		break;
	case IOTYPE_MEM:
		p->serial_in = mem_serial_in;
		p->serial_out = mem_serial_out;
		break;
	case IOTYPE_MEM16:
		p->serial_in = mem16_serial_in;
		p->serial_out = mem16_serial_out;
		break;
	case IOTYPE_MEM32:
		p->serial_in = mem32_serial_in;
		p->serial_out = mem32_serial_out;
		break;
	case IOTYPE_MEM32BE:
		p->serial_in = mem32be_serial_in;
		p->serial_out = mem32be_serial_out;
		break;
	default:
		p->serial_in = io_serial_in;
		p->serial_out = io_serial_out;
		break;
	}
	up->dl_read = default_serial_dl_read;
	up->dl_write = default_serial_dl_write;
	p->handle_irq = serial8250_default_handle_irq;
	up->cur_iotype = p->iotype;
}

} // extern "C"

// A write that must reach the device before the code goes on: memory-mapped writes may be
// posted, so a read of LCR follows them.
static void serial_out_sync(struct uart_8250_port *up, int offset, int value)
{
	struct uart_port *p = &up->port;

	serial_out(up, offset, value);
	if (is_mmio_iotype(p->iotype))
		serial_in(up, UART_LCR);
}

static void mdelay_busy(unsigned int ms)
{
	while (ms--)
		__udelay(1000);
}

extern "C" {

u16 serial_lsr_in(struct uart_8250_port *up)
{
	u16 lsr = up->lsr_saved_flags;

	lsr |= (u16)serial_in(up, UART_LSR);
	up->lsr_saved_flags = lsr & up->lsr_save_mask;
	return lsr;
}

unsigned int serial_icr_read(struct uart_8250_port *up, int offset)
{
	unsigned int value;

	serial_icr_write(up, UART_ACR, up->acr | UART_ACR_ICRRD);
	serial_out(up, UART_SCR, offset);
	value = serial_in(up, UART_ICR);
	serial_icr_write(up, UART_ACR, up->acr);
	return value;
}

void serial_icr_write(struct uart_8250_port *up, int offset, int value)
{
	serial_out(up, UART_SCR, offset);
	serial_out(up, UART_ICR, value);
}

void serial8250_clear_fifos(struct uart_8250_port *p)
{
	if (!(p->capabilities & CAP_FIFO))
		return;
	serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
	serial_out(p, UART_FCR, 0);
}

void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p)
{
	serial8250_clear_fifos(p);
	serial_out(p, UART_FCR, p->fcr);
}

void serial8250_clear_IER(struct uart_8250_port *up)
{
	serial_out(up, UART_IER, (up->capabilities & CAP_UUE) ? UART_IER_UUE : 0);
}

void serial8250_clear_interrupts(struct uart_port *port)
{
	serial_port_in(port, UART_LSR);
	serial_port_in(port, UART_RX);
	serial_port_in(port, UART_IIR);
	serial_port_in(port, UART_MSR);
}

void serial8250_rpm_get(struct uart_8250_port *) {}
void serial8250_rpm_put(struct uart_8250_port *) {}

void serial8250_rpm_get_tx(struct uart_8250_port *p)
{
	if (p->capabilities & CAP_RPM)
		p->rpm_tx_active = 1;
}

void serial8250_rpm_put_tx(struct uart_8250_port *p)
{
	if (p->capabilities & CAP_RPM)
		p->rpm_tx_active = 0;
}

// Waits for the transmitter bits in LSR (10 ms at most), then, for a console with CTS flow,
// for CTS (1 s at most).
void serial8250_wait_for_xmitr(struct uart_8250_port *up, int bits)
{
	unsigned int tmout = 10000;

	for (;;) {
		u16 status = serial_lsr_in(up);
		if ((status & bits) == (unsigned int)bits)
			break;
		if (--tmout == 0)
			break;
		__udelay(1);
	}

	if (up->port.flags & UPORT_CONS_FLOW) {
		for (tmout = 1000000; tmout; tmout--) {
			unsigned int msr = serial_in(up, UART_MSR);
			up->msr_saved_flags |= msr & UART_MSR_ANY_DELTA;
			if (msr & UART_MSR_CTS)
				break;
			__udelay(1);
		}
	}
}

void serial8250_init_port(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	spin_lock_init(&port->lock);
	port->ctrl_id = 0;
	port->pm = nullptr;
	port->ops = &serial8250_pops;
	port->has_sysrq = 1;
	up->cur_iotype = 0xff;
}

static int serial8250_tx_dma_off(struct uart_8250_port *) { return -1; }
static int serial8250_rx_dma_off(struct uart_8250_port *) { return -1; }

void serial8250_set_defaults(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	if (port->flags & UPORT_FIXED_TYPE && port->type <= PORT_MAX_8250) {
		const struct serial8250_config *conf = &uart_config[port->type];
		if (!port->fifosize)
			port->fifosize = conf->fifo_size;
		if (!up->tx_loadsz)
			up->tx_loadsz = conf->tx_loadsz;
		if (!up->capabilities)
			up->capabilities = conf->flags;
	}
	serial8250_set_io_accessors(up);

	if (up->dma) {
		if (!up->dma->tx_dma)
			up->dma->tx_dma = serial8250_tx_dma_off;
		if (!up->dma->rx_dma)
			up->dma->rx_dma = serial8250_rx_dma_off;
	}
}

} // extern "C"

// Interrupt enables and transmission.

static void serial8250_stop_rx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	up->ier &= (u8)~(UART_IER_RLSI | UART_IER_RDI);
	up->port.read_status_mask &= ~UART_LSR_DR;
	serial_port_out(port, UART_IER, up->ier);
}

extern "C" void serial8250_stop_rx_mask(struct uart_8250_port *up) { serial8250_stop_rx(&up->port); }

static void serial8250_disable_ms(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (up->bugs & HWQ_NOMSR)
		return;
	up->ier &= (u8)~UART_IER_MSI;
	serial_port_out(port, UART_IER, up->ier);
}

static void serial8250_enable_ms(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (up->bugs & HWQ_NOMSR)
		return;
	up->ier |= UART_IER_MSI;
	serial_port_out(port, UART_IER, up->ier);
}

// False while the transmitter is still busy: THRI stays on, so the interrupt comes again.
static bool __stop_tx_rs485_inner(struct uart_8250_port *p)
{
	u16 lsr = serial_lsr_in(p);
	u64 stop_delay = 0;

	if (!(lsr & UART_LSR_THRE))
		return false;
	if (!(lsr & UART_LSR_TEMT)) {
		if (!(p->capabilities & CAP_NOTEMT))
			return false;
		// About one more bit time, so that RTS does not drop during the stop bit.
		stop_delay = p->port.frame_time + DIV_ROUND_UP(p->port.frame_time, 7);
	}
	serial8250_em485_end_tx(p, stop_delay);
	return true;
}

static void __do_stop_tx(struct uart_8250_port *p)
{
	if (p->ier & UART_IER_THRI) {
		p->ier &= (u8)~UART_IER_THRI;
		serial_out(p, UART_IER, p->ier);
		serial8250_rpm_put_tx(p);
	}
}

// The inner stop: the queue ran empty or transmission is stopped.
static void __stop_tx(struct uart_8250_port *p)
{
	if (p->em485 && !__stop_tx_rs485_inner(p))
		return;
	__do_stop_tx(p);
}

static void serial8250_stop_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	__stop_tx(up);
	if (port->type == PORT_16C950) {
		up->acr |= UART_ACR_TXDIS;
		serial_icr_write(up, UART_ACR, up->acr);
	}
}

static unsigned int xmit_len(struct uart_port *port)
{
	const struct __kfifo *f = &port->state->port.xmit_fifo;
	return f->in - f->out;
}

extern "C" void serial8250_em485_start_tx_now(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	if (!(up->ier & UART_IER_THRI)) {
		up->ier |= UART_IER_THRI;
		serial_port_out(port, UART_IER, up->ier);
		if (up->bugs & HWQ_TXEN) {
			u16 lsr = serial_lsr_in(up);
			if (lsr & UART_LSR_THRE)
				serial8250_tx_chars(up);
		}
	}
	// Re-enable the transmitter of a 16C950 that stop_tx disabled.
	if (port->type == PORT_16C950 && up->acr & UART_ACR_TXDIS) {
		up->acr &= (u8)~UART_ACR_TXDIS;
		serial_icr_write(up, UART_ACR, up->acr);
	}
}

static void serial8250_start_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (!port->x_char && (!port->state || xmit_len(port) == 0))
		return;
	serial8250_rpm_get_tx(up);
	if (up->em485)
		serial8250_em485_begin_tx(up);
	else
		serial8250_em485_start_tx_now(up);
}

static void serial8250_throttle(struct uart_port *port)
{
	if (port->throttle)
		port->throttle(port);
}

static void serial8250_unthrottle(struct uart_port *port)
{
	if (port->unthrottle)
		port->unthrottle(port);
}

extern "C" {

unsigned int serial8250_modem_status(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned int status = serial_in(up, UART_MSR);

	status |= up->msr_saved_flags;
	up->msr_saved_flags = 0;
	if (status & UART_MSR_ANY_DELTA && up->ier & UART_IER_MSI && port->state) {
		if (status & UART_MSR_TERI)
			port->icount.rng++;
		if (status & UART_MSR_DDSR)
			port->icount.dsr++;
		if (status & UART_MSR_DDCD)
			uart_handle_dcd_change(port, status & UART_MSR_DCD);
		if (status & UART_MSR_DCTS)
			uart_handle_cts_change(port, status & UART_MSR_CTS);
		wake_up_interruptible(&port->state->port.delta_msr_wait);
	}
	return status;
}

void serial8250_read_char(struct uart_8250_port *up, u16 lsr)
{
	struct uart_port *port = &up->port;
	u8 ch = 0;
	u8 flag = TTY_NORMAL;

	if (lsr & UART_LSR_DR)
		ch = (u8)serial_in(up, UART_RX);
	port->icount.rx++;
	lsr |= up->lsr_saved_flags;
	up->lsr_saved_flags = 0;

	if (lsr & UART_LSR_BRK_ERROR_BITS) {
		if (lsr & UART_LSR_BI) {
			// A break comes with framing and parity errors: report only the break.
			lsr &= (u16)~(UART_LSR_FE | UART_LSR_PE);
			port->icount.brk++;
			if (port->handle_break)
				port->handle_break(port);
			if (port->flags & UPORT_SAK && port->state && port->state->port.itty)
				do_SAK(port->state->port.itty);
		} else if (lsr & UART_LSR_PE) {
			port->icount.parity++;
		} else if (lsr & UART_LSR_FE) {
			port->icount.frame++;
		}
		if (lsr & UART_LSR_OE)
			port->icount.overrun++;

		lsr &= (u16)port->read_status_mask;
		if (lsr & UART_LSR_BI) {
			pr_debug("handling break\n");
			flag = TTY_BREAK;
		} else if (lsr & UART_LSR_PE) {
			flag = TTY_PARITY;
		} else if (lsr & UART_LSR_FE) {
			flag = TTY_FRAME;
		}
	}
	uart_insert_char(port, lsr, UART_LSR_OE, ch, flag);
}

u16 serial8250_rx_chars(struct uart_8250_port *up, u16 lsr)
{
	struct uart_port *port = &up->port;
	int max_count = 256;

	do {
		serial8250_read_char(up, lsr);
		if (--max_count == 0)
			break;
		lsr = serial_lsr_in(up);
	} while (lsr & (UART_LSR_DR | UART_LSR_BI));

	tty_flip_buffer_push(&port->state->port);
	return lsr;
}

void serial8250_tx_chars(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	struct tty_port *tport = &port->state->port;
	int count;

	if (port->x_char) {
		uart_xchar_out(port, UART_TX);
		return;
	}
	if (uart_tx_stopped(port)) {
		serial8250_stop_tx(port);
		return;
	}
	if (xmit_len(port) == 0) {
		__stop_tx(up);
		return;
	}

	count = (int)up->tx_loadsz;
	do {
		u8 c;
		if (!__kfifo_out(&tport->xmit_fifo, &c, 1))
			break;
		serial_out(up, UART_TX, c);
		port->icount.tx++;
		if (up->bugs & HWQ_TXRACE)
			serial_in(up, UART_SCR);
		if (up->capabilities & CAP_HFIFO &&
		    (serial_in(up, UART_LSR) & UART_LSR_BOTH_EMPTY) != UART_LSR_BOTH_EMPTY)
			break;
		if (up->capabilities & CAP_MINI && !(serial_in(up, UART_LSR) & UART_LSR_THRE))
			break;
	} while (--count > 0);

	if (xmit_len(port) < WAKEUP_CHARS)
		uart_write_wakeup(port);

	if (xmit_len(port) == 0 && !(up->capabilities & CAP_RPM))
		__stop_tx(up);
}

// Whether the hardware is holding the sender off: then the receive FIFO is left full.
static bool handle_rx_dma_or_hold(struct uart_8250_port *up, u16 status)
{
	struct uart_port *port = &up->port;

	return !(status & (UART_LSR_FIFOE | UART_LSR_BRK_ERROR_BITS)) &&
	       (port->status & (USTAT_AUTOCTS | USTAT_AUTORTS)) &&
	       !(port->read_status_mask & UART_LSR_DR);
}

int serial8250_handle_irq(struct uart_port *port, unsigned int iir)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	u16 status;

	if (iir & UART_IIR_NO_INT)
		return 0;

	uart_port_lock_irqsave(port, &flags);
	status = serial_lsr_in(up);
	if (!handle_rx_dma_or_hold(up, status) && status & (UART_LSR_DR | UART_LSR_BI))
		status = serial8250_rx_chars(up, status);
	serial8250_modem_status(up);
	if (status & UART_LSR_THRE && up->ier & UART_IER_THRI)
		serial8250_tx_chars(up);
	uart_port_unlock_irqrestore(port, flags);
	return 1;
}

int serial8250_default_handle_irq(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int iir = serial_in(up, UART_IIR);

	return serial8250_handle_irq(port, iir);
}

} // extern "C"

// Altera: the transmit threshold raises a transmitter-empty interrupt of its own.
static int serial8250_tx_threshold_handle_irq(struct uart_port *port)
{
	unsigned int iir = serial_port_in(port, UART_IIR);

	if ((iir & UART_IIR_ID) == UART_IIR_THRI) {
		struct uart_8250_port *up = up_to_u8250p(port);
		unsigned long flags;

		uart_port_lock_irqsave(port, &flags);
		serial8250_tx_chars(up);
		uart_port_unlock_irqrestore(port, flags);
	}
	iir = serial_port_in(port, UART_IIR);
	return serial8250_handle_irq(port, iir);
}

static unsigned int serial8250_tx_empty(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	u16 lsr;

	uart_port_lock_irqsave(port, &flags);
	lsr = serial_lsr_in(up);
	uart_port_unlock_irqrestore(port, flags);
	return (lsr & UART_LSR_BOTH_EMPTY) == UART_LSR_BOTH_EMPTY ? TIOCSER_TEMT : 0;
}

extern "C" {

unsigned int serial8250_do_get_mctrl(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int status = serial8250_modem_status(up);
	unsigned int ret = 0;

	if (status & UART_MSR_DCD)
		ret |= TIOCM_CAR;
	if (status & UART_MSR_RI)
		ret |= TIOCM_RNG;
	if (status & UART_MSR_DSR)
		ret |= TIOCM_DSR;
	if (status & UART_MSR_CTS)
		ret |= TIOCM_CTS;
	return ret;
}

void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int mcr = up->mcr;

	if (mctrl & TIOCM_DTR)
		mcr |= UART_MCR_DTR;
	if (mctrl & TIOCM_RTS)
		mcr |= UART_MCR_RTS;
	if (mctrl & TIOCM_OUT1)
		mcr |= UART_MCR_OUT1;
	if (mctrl & TIOCM_OUT2)
		mcr |= UART_MCR_OUT2;
	if (mctrl & TIOCM_LOOP)
		mcr |= UART_MCR_LOOP;
	serial_out(up, UART_MCR, (int)mcr);
}

} // extern "C"

static unsigned int serial8250_get_mctrl(struct uart_port *port)
{
	if (port->get_mctrl)
		return port->get_mctrl(port);
	return serial8250_do_get_mctrl(port);
}

static void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	if (port->rs485.flags & RS485_ENABLED)
		return;
	if (port->set_mctrl)
		port->set_mctrl(port, mctrl);
	else
		serial8250_do_set_mctrl(port, mctrl);
}

static void serial8250_break_ctl(struct uart_port *port, int break_state)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	uart_port_lock_irqsave(port, &flags);
	if (break_state == -1)
		up->lcr |= UART_LCR_SBC;
	else
		up->lcr &= (u8)~UART_LCR_SBC;
	serial_port_out(port, UART_LCR, up->lcr);
	uart_port_unlock_irqrestore(port, flags);
}

// Start-up.

static void serial8250_16c950_reset(struct uart_8250_port *up)
{
	up->acr = 0;
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	serial_out(up, UART_EFR, UART_EFR_ECB);
	serial_out(up, UART_IER, 0);
	serial_out(up, UART_LCR, 0);
	serial_icr_write(up, UART_CSR, 0); // chip reset
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	serial_out(up, UART_EFR, UART_EFR_ECB);
	serial_out(up, UART_LCR, 0);
}

// Whether the transmitter-empty interrupt is unreliable (not re-asserted once cleared).
static void serial8250_thre_test(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned long flags;
	unsigned int iir1, iir;

	if (!port->irq || port->flags & UPORT_NO_THRE_TEST)
		return;
	if (port->irqflags & UART_IRQ_SHARED)
		disable_irq_nosync(port->irq);

	uart_port_lock_irqsave(port, &flags);
	serial8250_wait_for_xmitr(up, UART_LSR_THRE);
	serial_out_sync(up, UART_IER, UART_IER_THRI);
	__udelay(1);
	iir1 = serial_port_in(port, UART_IIR);
	serial_port_out(port, UART_IER, 0);
	serial_out_sync(up, UART_IER, UART_IER_THRI);
	__udelay(1);
	iir = serial_port_in(port, UART_IIR);
	serial_port_out(port, UART_IER, 0);
	uart_port_unlock_irqrestore(port, flags);

	if (port->irqflags & UART_IRQ_SHARED)
		enable_irq(port->irq);

	if ((!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT)) ||
	    port->flags & UPORT_THRE_QUIRK)
		up->bugs |= HWQ_THRE;
}

static u16 fourport_icp(const struct uart_port *port)
{
	return (u16)((port->iobase & 0xfe0) | 0x1f);
}

extern "C" int serial8250_do_startup(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	u16 lsr;
	unsigned int iir;
	int retval;

	if (port->type <= PORT_MAX_8250) {
		const struct serial8250_config *conf = &uart_config[port->type];
		if (!port->fifosize)
			port->fifosize = conf->fifo_size;
		if (!up->tx_loadsz)
			up->tx_loadsz = conf->tx_loadsz;
		if (!up->capabilities)
			up->capabilities = conf->flags;
	}
	up->mcr = 0;
	if (port->iotype != up->cur_iotype)
		serial8250_set_io_accessors(up);

	serial8250_rpm_get(up);
	if (port->type == PORT_16C950) {
		uart_port_lock_irqsave(port, &flags);
		serial8250_16c950_reset(up);
		uart_port_unlock_irqrestore(port, flags);
	}
	if (port->type == PORT_DA830) {
		uart_port_lock_irqsave(port, &flags);
		serial_port_out(port, UART_IER, 0);
		serial_port_out(port, UART_DA830_PWREMU_MGMT, 0);
		uart_port_unlock_irqrestore(port, flags);
		mdelay_busy(10);
		serial_port_out(port, UART_DA830_PWREMU_MGMT, UART_DA830_PWREMU_RUN);
	}

	serial8250_clear_fifos(up);
	serial8250_clear_interrupts(port);

	// A port that reads back all ones is not there.
	if (!(port->flags & UPORT_NO_PRESENCE_CHECK) && serial_port_in(port, UART_LSR) == 0xff) {
		static DEFINE_RATELIMIT_STATE(lsr_rs, 5 * 250, 10);
		if (__ratelimit(&lsr_rs))
			pr_info("%s: LSR safety check engaged!\n", port->name ? port->name : "8250");
		retval = -ENODEV;
		goto out;
	}

	if (port->type == PORT_16850) {
		unsigned int fctr;

		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		fctr = serial_in(up, UART_IER) & ~0x80u;
		serial_port_out(port, UART_IER, (int)(fctr | 0x30)); // receive trigger table
		serial_port_out(port, UART_RX, 0x60);
		serial_port_out(port, UART_IER, (int)(fctr | 0xb0)); // transmit trigger table
		serial_port_out(port, UART_RX, 0x60);
		serial_port_out(port, UART_LCR, 0);
	}

	if ((port->type == PORT_ALTR_16550_F32 || port->type == PORT_ALTR_16550_F64 ||
	     port->type == PORT_ALTR_16550_F128) &&
	    port->fifosize > 1) {
		if (up->tx_loadsz < 2 || up->tx_loadsz > port->fifosize) {
			pr_err("%s: TX FIFO Threshold errors, skipping\n", port->name);
		} else {
			serial_port_out(port, UART_ALTR_AFR, 1);
			serial_port_out(port, UART_ALTR_TX_LOW, (int)(port->fifosize - up->tx_loadsz));
			port->handle_irq = serial8250_tx_threshold_handle_irq;
		}
	}

	if (port->irq && (port->flags & UPORT_SHARE_IRQ))
		port->irqflags |= UART_IRQ_SHARED;

	retval = up->ops->setup_irq(up);
	if (retval)
		goto out;

	serial8250_thre_test(up);
	up->ops->setup_timer(up);

	uart_port_lock_irqsave(port, &flags);
	serial_port_out(port, UART_LCR, UART_LCR_WLEN8);
	if (port->flags & UPORT_FOURPORT) {
		if (!port->irq)
			port->mctrl |= TIOCM_OUT1;
	} else if (port->irq) {
		port->mctrl |= TIOCM_OUT2; // OUT2 gates the interrupt on PC boards
	}
	serial8250_set_mctrl(port, port->mctrl);

	// Some parts raise no transmit interrupt when THRI is set on an idle transmitter.
	if (!(port->quirks & UPQ_NO_TXEN_TEST)) {
		serial_port_out(port, UART_IER, UART_IER_THRI);
		lsr = serial_port_in(port, UART_LSR);
		iir = serial_port_in(port, UART_IIR);
		serial_port_out(port, UART_IER, 0);
		if (lsr & UART_LSR_TEMT && iir & UART_IIR_NO_INT) {
			if (!(up->bugs & HWQ_TXEN)) {
				up->bugs |= HWQ_TXEN;
				pr_debug("%s: enabling bad tx status workarounds\n", port->name);
			}
		} else {
			up->bugs &= (u16)~HWQ_TXEN;
		}
	}
	uart_port_unlock_irqrestore(port, flags);

	serial8250_clear_interrupts(port);
	up->lsr_saved_flags = 0;
	up->msr_saved_flags = 0;

	if (up->dma) {
		static DEFINE_RATELIMIT_STATE(dma_rs, 5 * 250, 10);
		if (__ratelimit(&dma_rs))
			pr_warn("%s: %s\n", port->name,
				uart_console(port) ? "forbid DMA for kernel console" : "failed to request DMA");
		up->dma = nullptr;
	}

	// The hardware IER is written by set_termios once the FIFOs are on.
	up->ier = UART_IER_RLSI | UART_IER_RDI;

	if (port->flags & UPORT_FOURPORT) {
		outb(0x80, fourport_icp(port));
		inb(fourport_icp(port));
	}
	retval = 0;
out:
	serial8250_rpm_put(up);
	return retval;
}

static int serial8250_startup(struct uart_port *port)
{
	if (port->startup)
		return port->startup(port);
	return serial8250_do_startup(port);
}

extern "C" void serial8250_do_shutdown(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	uart_port_lock_irqsave(port, &flags);
	up->ier = 0;
	serial_port_out(port, UART_IER, 0);
	uart_port_unlock_irqrestore(port, flags);

	if (port->irq)
		synchronize_irq(port->irq);

	uart_port_lock_irqsave(port, &flags);
	if (port->flags & UPORT_FOURPORT) {
		inb(fourport_icp(port));
		port->mctrl |= TIOCM_OUT1;
	} else {
		port->mctrl &= ~TIOCM_OUT2;
	}
	serial8250_set_mctrl(port, port->mctrl);
	uart_port_unlock_irqrestore(port, flags);

	serial_port_out(port, UART_LCR, serial_port_in(port, UART_LCR) & ~UART_LCR_SBC);
	serial8250_clear_fifos(up);
	serial_port_in(port, UART_RX);
	up->ops->release_irq(up);
}

static void serial8250_shutdown(struct uart_port *port)
{
	if (port->shutdown)
		port->shutdown(port);
	else
		serial8250_do_shutdown(port);
}

// Line settings.

extern "C" unsigned int serial8250_get_divisor(struct uart_port *port, unsigned int baud,
					       unsigned int *frac)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int quot;

	if (port->get_divisor)
		return port->get_divisor(port, baud, frac);

	if (port->flags & UPORT_MAGIC_MULTIPLIER && baud >= port->uartclk / 6)
		quot = 0x8001;
	else if (port->flags & UPORT_MAGIC_MULTIPLIER && baud >= port->uartclk / 12)
		quot = 0x8002;
	else
		quot = uart_get_divisor(port, baud);

	// Some parts lose a divisor whose low byte is zero.
	if (up->bugs & HWQ_QUOT && (quot & 0xff) == 0)
		quot++;
	return quot;
}

static u8 serial8250_compute_lcr(struct uart_8250_port *up, tcflag_t c_cflag)
{
	u8 cval = (u8)(tty_get_char_size(c_cflag) - 5);

	if (c_cflag & CSTOPB)
		cval |= UART_LCR_STOP;
	if (c_cflag & PARENB)
		cval |= UART_LCR_PARITY;
	if (!(c_cflag & PARODD))
		cval |= UART_LCR_EPAR;
	if (c_cflag & CMSPAR)
		cval |= UART_LCR_SPAR;
	(void)up;
	return cval;
}

extern "C" void serial8250_do_set_divisor(struct uart_port *port, unsigned int, unsigned int quot)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (up->capabilities & CAP_NATSEMI)
		serial_port_out(port, UART_LCR, UART_LCR_NATSEMI_BANK);
	else
		serial_port_out(port, UART_LCR, up->lcr | UART_LCR_DLAB);
	serial_dl_write(up, quot);
}

static void serial8250_set_divisor(struct uart_port *port, unsigned int baud, unsigned int quot,
				   unsigned int quot_frac)
{
	if (port->set_divisor)
		port->set_divisor(port, baud, quot, quot_frac);
	else
		serial8250_do_set_divisor(port, baud, quot);
}

static unsigned int serial8250_get_baud_rate(struct uart_port *port, struct ktermios *termios,
					     const struct ktermios *old)
{
	unsigned int tolerance = port->uartclk / 100;
	unsigned int min, max;

	if (port->flags & UPORT_MAGIC_MULTIPLIER) {
		min = port->uartclk / 16 / UART_DIV_MAX >> 1;
		max = (port->uartclk + tolerance) / 4;
	} else {
		min = port->uartclk / 16 / UART_DIV_MAX;
		max = (port->uartclk + tolerance) / 16;
	}
	return uart_get_baud_rate(port, termios, old, min, max);
}

extern "C" void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios,
					  const struct ktermios *old)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	unsigned int baud, quot, frac = 0;
	u8 cval;

	if (up->capabilities & CAP_MINI) {
		termios->c_cflag &= ~(CSTOPB | PARENB | PARODD | CMSPAR);
		if ((termios->c_cflag & CSIZE) == CS5 || (termios->c_cflag & CSIZE) == CS6)
			termios->c_cflag = (termios->c_cflag & ~CSIZE) | CS7;
	}
	cval = serial8250_compute_lcr(up, termios->c_cflag);
	baud = serial8250_get_baud_rate(port, termios, old);
	quot = serial8250_get_divisor(port, baud, &frac);

	serial8250_rpm_get(up);
	uart_port_lock_irqsave(port, &flags);

	up->lcr = cval;
	if (up->capabilities & CAP_FIFO && port->fifosize > 1 && baud < 2400 && !up->dma)
		up->fcr = (u8)((up->fcr & ~UART_FCR_TRIGGER_MASK) | UART_FCR_TRIGGER_1);

	if (up->capabilities & CAP_AFE) {
		up->mcr &= (u8)~UART_MCR_AFE;
		if (termios->c_cflag & CRTSCTS)
			up->mcr |= UART_MCR_AFE;
	}

	uart_update_timeout(port, termios->c_cflag, baud);

	port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
	if (termios->c_iflag & INPCK)
		port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
	if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
		port->read_status_mask |= UART_LSR_BI;

	port->ignore_status_mask = 0;
	if (termios->c_iflag & IGNPAR)
		port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
	if (termios->c_iflag & IGNBRK) {
		port->ignore_status_mask |= UART_LSR_BI;
		// With parity errors ignored too, overruns are ignored as well.
		if (termios->c_iflag & IGNPAR)
			port->ignore_status_mask |= UART_LSR_OE;
	}
	if ((termios->c_cflag & CREAD) == 0)
		port->ignore_status_mask |= UART_LSR_DR;

	up->ier &= (u8)~UART_IER_MSI;
	if (!(up->bugs & HWQ_NOMSR) &&
	    (port->flags & UPORT_HARDPPS_CD || termios->c_cflag & CRTSCTS ||
	     !(termios->c_cflag & CLOCAL)))
		up->ier |= UART_IER_MSI;
	if (up->capabilities & CAP_UUE)
		up->ier |= UART_IER_UUE;
	if (up->capabilities & CAP_RTOIE)
		up->ier |= UART_IER_RTOIE;
	serial_port_out(port, UART_IER, up->ier);

	if (up->capabilities & CAP_EFR) {
		u8 efr = termios->c_cflag & CRTSCTS ? UART_EFR_CTS : 0;
		serial_port_out(port, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_port_out(port, port->flags & UPORT_EXAR_EFR ? UART_XR_EFR : UART_EFR, efr);
	}

	serial8250_set_divisor(port, baud, quot, frac);

	// The 16750's 64-byte mode can only be set with DLAB on.
	if (port->type == PORT_16750)
		serial_port_out(port, UART_FCR, up->fcr);
	serial_port_out(port, UART_LCR, up->lcr);
	if (port->type != PORT_16750) {
		if (up->fcr & UART_FCR_ENABLE_FIFO)
			serial_port_out(port, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_port_out(port, UART_FCR, up->fcr);
	}
	serial8250_set_mctrl(port, port->mctrl);
	uart_port_unlock_irqrestore(port, flags);
	serial8250_rpm_put(up);

	if (tty_termios_baud_rate(termios))
		tty_termios_encode_baud_rate(termios, baud, baud);
}

static void serial8250_set_termios(struct uart_port *port, struct ktermios *termios,
				   const struct ktermios *old)
{
	if (port->set_termios)
		port->set_termios(port, termios, old);
	else
		serial8250_do_set_termios(port, termios, old);
}

extern "C" void serial8250_do_set_ldisc(struct uart_port *port, struct ktermios *termios)
{
	unsigned long flags;

	if (termios->c_line == N_PPS) {
		port->flags |= UPORT_HARDPPS_CD;
		uart_port_lock_irqsave(port, &flags);
		serial8250_enable_ms(port);
		uart_port_unlock_irqrestore(port, flags);
	} else {
		port->flags &= ~UPORT_HARDPPS_CD;
		if (!(termios->c_cflag & CRTSCTS) && termios->c_cflag & CLOCAL) {
			uart_port_lock_irqsave(port, &flags);
			serial8250_disable_ms(port);
			uart_port_unlock_irqrestore(port, flags);
		}
	}
}

static void serial8250_set_ldisc(struct uart_port *port, struct ktermios *termios)
{
	if (port->set_ldisc)
		port->set_ldisc(port, termios);
	else
		serial8250_do_set_ldisc(port, termios);
}

// Sleep through IER bit 0x10; parts with an EFR need its enhanced functions enabled for it.
static void serial8250_set_sleep(struct uart_8250_port *p, bool sleep)
{
	unsigned long flags;
	unsigned int lcr = 0, efr = 0;

	if (!(p->capabilities & CAP_SLEEP))
		return;
	uart_port_lock_irqsave(&p->port, &flags);
	if (p->capabilities & CAP_EFR) {
		lcr = serial_in(p, UART_LCR);
		efr = serial_in(p, UART_EFR);
		serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(p, UART_EFR, UART_EFR_ECB);
		serial_out(p, UART_LCR, 0);
	}
	serial_out(p, UART_IER, sleep ? UART_IERX_SLEEP : 0);
	if (p->capabilities & CAP_EFR) {
		serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(p, UART_EFR, (int)efr);
		serial_out(p, UART_LCR, (int)lcr);
	}
	uart_port_unlock_irqrestore(&p->port, flags);
}

extern "C" void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int)
{
	serial8250_set_sleep(up_to_u8250p(port), state != 0);
}

static void serial8250_pm(struct uart_port *port, unsigned int state, unsigned int oldstate)
{
	if (port->pm)
		port->pm(port, state, oldstate);
	else
		serial8250_do_pm(port, state, oldstate);
}

static void serial8250_flush_buffer(struct uart_port *) {}

extern "C" void serial8250_update_uartclk(struct uart_port *port, unsigned int uartclk)
{
	struct tty_port *tport = &port->state->port;
	struct tty_struct *tty = tty_port_tty_get(tport);

	if (!tty) {
		mutex_lock(&tport->mutex);
		port->uartclk = uartclk;
		mutex_unlock(&tport->mutex);
		return;
	}
	down_write(&tty->termios_rwsem);
	mutex_lock(&tport->mutex);
	if (port->uartclk != uartclk) {
		port->uartclk = uartclk;
		if (test_bit(TPORT_INITIALIZED, &tport->iflags))
			serial8250_set_termios(port, &tty->termios, nullptr);
	}
	mutex_unlock(&tport->mutex);
	up_write(&tty->termios_rwsem);
	tty_kref_put(tty);
}

// The receive-trigger attribute.

static int bytes_to_fcr_rxtrig(struct uart_8250_port *up, unsigned int bytes)
{
	const struct serial8250_config *conf = &uart_config[up->port.type];
	int i;

	for (i = 1; i < 4; i++)
		if (bytes < conf->rxtrig_bytes[i])
			return (i - 1) << 6;
	return UART_FCR_R_TRIG_11;
}

static int rxtrig_usable(struct uart_8250_port *up)
{
	if (!(up->capabilities & CAP_FIFO) || up->port.fifosize <= 1)
		return -EINVAL;
	if (up->port.type > PORT_MAX_8250 || !uart_config[up->port.type].rxtrig_bytes[0])
		return -EOPNOTSUPP;
	return 0;
}

extern "C" {

// The level the FCR trigger bits of the shadow select, or an error.
int serial8250_get_rxtrig(struct uart_8250_port *up)
{
	int ret = rxtrig_usable(up);
	if (ret)
		return ret;
	return uart_config[up->port.type].rxtrig_bytes[(up->fcr & UART_FCR_TRIGGER_MASK) >> 6];
}

// Picks the highest level not above bytes (a value below the second level picks the first).
int serial8250_set_rxtrig(struct uart_8250_port *up, unsigned int bytes)
{
	int ret = rxtrig_usable(up);
	if (ret)
		return ret;
	int rxtrig = bytes_to_fcr_rxtrig(up, bytes);
	serial8250_clear_fifos(up);
	up->fcr &= (u8)~UART_FCR_TRIGGER_MASK;
	up->fcr |= (u8)rxtrig;
	serial_out(up, UART_FCR, up->fcr);
	return 0;
}

} // extern "C"

static struct uart_8250_port *rxtrig_port(struct device *dev)
{
	struct tty_port *tport = (struct tty_port *)dev_get_drvdata(dev);
	struct uart_state *state = container_of(tport, struct uart_state, port);
	struct uart_port *uport = state->uart_port;
	return uport ? up_to_u8250p(uport) : nullptr;
}

static ssize_t rx_trig_bytes_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct uart_8250_port *up = rxtrig_port(dev);
	int ret;

	if (!up)
		return -EINVAL;
	struct tty_port *tport = &up->port.state->port;
	mutex_lock(&tport->mutex);
	ret = serial8250_get_rxtrig(up);
	mutex_unlock(&tport->mutex);
	if (ret < 0)
		return ret;
	return sysfs_emit(buf, "%d\n", ret);
}

static ssize_t rx_trig_bytes_store(struct device *dev, struct device_attribute *, const char *buf,
				   size_t count)
{
	struct uart_8250_port *up = rxtrig_port(dev);
	u8 bytes;
	int ret;

	if (!up || !count)
		return -EINVAL;
	ret = kstrtou8(buf, 10, &bytes);
	if (ret < 0)
		return ret;
	struct tty_port *tport = &up->port.state->port;
	mutex_lock(&tport->mutex);
	ret = serial8250_set_rxtrig(up, bytes);
	mutex_unlock(&tport->mutex);
	return ret < 0 ? ret : (ssize_t)count;
}

static DEVICE_ATTR_RW(rx_trig_bytes);

static struct attribute *serial8250_dev_attrs[] = {
	&dev_attr_rx_trig_bytes.attr,
	nullptr,
};

struct attribute_group serial8250_dev_attr_group = {
	.attrs = serial8250_dev_attrs,
};

extern "C" {
const struct uart_ops serial8250_pops = {
	.tx_empty = serial8250_tx_empty,
	.set_mctrl = serial8250_set_mctrl,
	.get_mctrl = serial8250_get_mctrl,
	.stop_tx = serial8250_stop_tx,
	.start_tx = serial8250_start_tx,
	.throttle = serial8250_throttle,
	.unthrottle = serial8250_unthrottle,
	.stop_rx = serial8250_stop_rx,
	.enable_ms = serial8250_enable_ms,
	.break_ctl = serial8250_break_ctl,
	.startup = serial8250_startup,
	.shutdown = serial8250_shutdown,
	.flush_buffer = serial8250_flush_buffer,
	.set_termios = serial8250_set_termios,
	.set_ldisc = serial8250_set_ldisc,
	.pm = serial8250_pm,
	.type = serial8250_type,
	.release_port = serial8250_release_port,
	.request_port = serial8250_request_port,
	.config_port = serial8250_config_port,
	.verify_port = serial8250_verify_port,
};
}
