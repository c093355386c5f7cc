// A register-level model of a 16550A (and a few variants) behind the port's serial_in and
// serial_out hooks: the divisor latch, IER, FCR with its 64-byte bit, MCR loopback into MSR,
// the scratch register, a receive FIFO with per-character line status, the 16C950's
// indexed registers, a log of every write, and the interrupt output (gated by OUT2, as PC
// boards wire it) raising the lines it is wired to.
#pragma once
#include "testing/ktest/ktest.h"
#include <asm/irqflags.h>
#include <orvex/irq.h>
#include <orvex/serial_8250.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/tty_port.h>

namespace fake8250 {

enum model {
	ABSENT,  // nothing at the address: every read is 0xFF
	F16550A, // a plain 16550A
	F16750,  // a 16550A whose 64-byte FIFO bit shows only when set with DLAB
	OX952B,  // Oxford 16C950 revision B (EFR, indexed identity registers)
	LSR_FF,  // a part whose LSR reads 0xFF but which works
};

struct reg_write {
	u8 offset, value, lcr;
};

constexpr unsigned int RX_MAX = 64;
constexpr unsigned int LOG_MAX = 512;

struct uart {
	struct uart_8250_port up;
	enum model model;
	u8 ier, lcr, mcr, scr, dll, dlm, fcr, efr, msr_lines;
	bool fifo64;
	u8 icr[16];
	u8 rx[RX_MAX], rx_lsr[RX_MAX];
	unsigned int rx_head, rx_count;
	bool temt_held; // TEMT reads clear (the shift register still sends)
	reg_write log[LOG_MAX];
	unsigned int nlog;
	u8 tx[4096];
	unsigned int ntx;
	struct uart_state *state;
	unsigned int irq_lines[2]; // interrupt lines the output is wired to; 0 for none
	bool intr_raised;

	bool dlab() const { return lcr & UART_LCR_DLAB; }

	unsigned int iir() const
	{
		unsigned int v = UART_IIR_NO_INT;
		if (fcr & UART_FCR_ENABLE_FIFO)
			v |= 0xc0 | (fifo64 ? UART_IIR_64BYTE_FIFO : 0);
		if ((ier & UART_IER_RDI) && rx_count)
			v = (v & ~0x0fu) | 0x04;
		else if (ier & UART_IER_THRI)
			v = (v & ~0x0fu) | UART_IIR_THRI;
		return v;
	}

	unsigned int lsr() const
	{
		if (model == LSR_FF)
			return 0xff;
		unsigned int v = UART_LSR_THRE | (temt_held ? 0 : UART_LSR_TEMT);
		if (rx_count)
			v |= UART_LSR_DR | rx_lsr[rx_head];
		return v;
	}

	unsigned int msr() const
	{
		if (!(mcr & UART_MCR_LOOP))
			return msr_lines;
		unsigned int v = 0;
		if (mcr & UART_MCR_RTS)
			v |= UART_MSR_CTS;
		if (mcr & UART_MCR_DTR)
			v |= UART_MSR_DSR;
		if (mcr & UART_MCR_OUT1)
			v |= UART_MSR_RI;
		if (mcr & UART_MCR_OUT2)
			v |= UART_MSR_DCD;
		return v;
	}

	void push_rx(u8 ch, u8 status = 0)
	{
		if (rx_count == RX_MAX)
			return;
		unsigned int i = (rx_head + rx_count++) % RX_MAX;
		rx[i] = ch;
		rx_lsr[i] = status;
	}

	unsigned int read(int offset)
	{
		if (model == ABSENT)
			return 0xff;
		switch (offset) {
		case UART_RX:
			if (dlab())
				return dll;
			if (!rx_count)
				return 0;
			{
				u8 ch = rx[rx_head];
				rx_head = (rx_head + 1) % RX_MAX;
				rx_count--;
				return ch;
			}
		case UART_IER:
			return dlab() ? dlm : ier;
		case UART_IIR:
			if (lcr == UART_LCR_CONF_MODE_B && model == OX952B)
				return efr;
			return iir();
		case UART_LCR:
			return lcr;
		case UART_MCR:
			return mcr;
		case UART_LSR:
			if (model == OX952B && (icr[UART_ACR] & UART_ACR_ICRRD))
				return icr[scr & 0x0f];
			return lsr();
		case UART_MSR:
			return msr();
		case UART_SCR:
			return scr;
		}
		return 0;
	}

	void write(int offset, int value)
	{
		u8 v = (u8)value;
		if (nlog < LOG_MAX)
			log[nlog++] = { (u8)offset, v, lcr };
		if (model == ABSENT)
			return;
		switch (offset) {
		case UART_TX:
			if (dlab()) {
				dll = v;
			} else {
				if (ntx < sizeof(tx))
					tx[ntx++] = v;
				if (mcr & UART_MCR_LOOP)
					push_rx(v);
			}
			break;
		case UART_IER:
			if (dlab())
				dlm = v;
			else
				ier = v & 0x0f;
			break;
		case UART_FCR:
			if (lcr == UART_LCR_CONF_MODE_B && model == OX952B) {
				efr = v;
				break;
			}
			if (model == F16750 && dlab())
				fifo64 = v & UART_FCR7_64BYTE;
			fcr = v & (u8)~(UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
			if (v & UART_FCR_CLEAR_RCVR)
				rx_count = 0;
			break;
		case UART_LCR:
			lcr = v;
			break;
		case UART_MCR:
			mcr = v;
			break;
		case UART_ICR:
			if (model == OX952B)
				icr[scr & 0x0f] = v;
			break;
		case UART_SCR:
			scr = v;
			break;
		}
		update_intr();
	}

	// The interrupt output: an interrupt identified in IIR, let out by OUT2.
	bool intr() const { return !(iir() & UART_IIR_NO_INT) && (mcr & UART_MCR_OUT2); }

	// A rising output is an event on each wired line, delivered as the vector entry would.
	void update_intr()
	{
		bool now = intr();
		if (now && !intr_raised) {
			for (unsigned int irq : irq_lines) {
				struct irq_desc *desc = irq ? irq_to_desc(irq) : nullptr;
				if (!desc)
					continue;
				unsigned long flags;
				local_irq_save(flags);
				desc->handle_irq(desc);
				local_irq_restore(flags);
			}
		}
		intr_raised = now;
	}

	// Writes logged since mark.
	unsigned int count_writes(unsigned int mark, int offset) const
	{
		unsigned int n = 0;
		for (unsigned int i = mark; i < nlog; i++)
			n += log[i].offset == offset;
		return n;
	}
};

// The fake behind a port: its private data, which registration copies into the table.
static inline uart *of(struct uart_port *port) { return (uart *)port->private_data; }
static unsigned int fake_in(struct uart_port *port, int offset) { return of(port)->read(offset); }
static void fake_out(struct uart_port *port, int offset, int value)
{
	of(port)->write(offset, value);
}

static int no_irq(struct uart_8250_port *) { return 0; }
static void no_release(struct uart_8250_port *) {}
static void no_timer(struct uart_8250_port *) {}
static const struct uart_8250_ops quiet_ops = { no_irq, no_release, no_timer };

// A port set up as a board driver's would be, over the fake registers; with a line state
// (tty port and transmit queue) when asked.
static inline uart *make(enum model m, unsigned int type = PORT_16550A, bool with_state = false)
{
	uart *u = (uart *)kzalloc(sizeof(uart), GFP_KERNEL);
	if (!u)
		return nullptr;
	u->model = m;
	if (m == OX952B) {
		u->icr[UART_ID1] = 0x16;
		u->icr[UART_ID2] = 0xc9;
		u->icr[UART_ID3] = 0x52;
		u->icr[UART_REV] = 0x01;
	}
	struct uart_port *port = &u->up.port;
	port->iotype = IOTYPE_AU; // no register window to claim
	port->mapbase = 0x1000;
	port->uartclk = 1843200;
	port->type = type;
	port->name = "fake8250";
	port->private_data = u;
	serial8250_init_port(&u->up);
	serial8250_set_defaults(&u->up);
	port->serial_in = fake_in;
	port->serial_out = fake_out;
	u->up.ops = &quiet_ops;
	u->up.lsr_save_mask = UART_LSR_BRK_ERROR_BITS;
	if (type <= PORT_MAX_8250) {
		port->fifosize = uart_config[type].fifo_size;
		u->up.tx_loadsz = uart_config[type].tx_loadsz;
		u->up.capabilities = uart_config[type].flags;
		u->up.fcr = uart_config[type].fcr;
	}
	if (with_state) {
		u->state = (struct uart_state *)kzalloc(sizeof(struct uart_state), GFP_KERNEL);
		u8 *page = (u8 *)kzalloc(4096, GFP_KERNEL);
		if (!u->state || !page) {
			kfree(page);
			kfree(u->state);
			kfree(u);
			return nullptr;
		}
		tty_port_init(&u->state->port);
		u->state->port.xmit_buf = page;
		__kfifo_init(&u->state->port.xmit_fifo, page, 4096, 1);
		u->state->uart_port = port;
		port->state = u->state;
	}
	return u;
}

static inline void destroy(uart *u)
{
	if (!u)
		return;
	serial8250_em485_destroy(&u->up);
	if (u->state) {
		kfree(u->state->port.xmit_buf);
		tty_port_destroy(&u->state->port);
		kfree(u->state);
	}
	kfree(u);
}

// Queues text for transmission.
static inline void queue(uart *u, const char *s)
{
	__kfifo_in(&u->state->port.xmit_fifo, s, (unsigned int)strlen(s));
}

// The characters and flags the port put into its flip buffer, last segment only.
static inline unsigned int flip_used(uart *u) { return u->state->port.buf.tail->used; }
static inline u8 flip_char(uart *u, unsigned int i)
{
	return ((u8 *)(u->state->port.buf.tail + 1))[i];
}
static inline u8 flip_flag(uart *u, unsigned int i)
{
	struct tty_buffer *b = u->state->port.buf.tail;
	return b->flags ? ((u8 *)(b + 1))[b->size + i] : TTY_NORMAL;
}

} // namespace fake8250
