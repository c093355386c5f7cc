// The 8250 core: the table of ports behind the ttyS lines, interrupt lines shared through
// per-line chains, polling and backup timers, registration of ports by board drivers, and
// the "ttyS" console that prints the kernel log through a port with its interrupts masked.
#define pr_fmt(fmt) "serial8250: " fmt
#define MODULE_PARAM_PREFIX "8250."

#include <asm/delay.h>
#include <orvex/bug.h>
#include <orvex/console.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/irq.h>
#include <orvex/jiffies.h>
#include <orvex/list.h>
#include <orvex/moduleparam.h>
#include <orvex/mutex.h>
#include <orvex/panic.h>
#include <orvex/platform_device.h>
#include <orvex/printk.h>
#include <orvex/serial_8250.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "8250.h"

constexpr unsigned int UART_NR = 4;
constexpr unsigned int NR_IRQ_HASH = 32;

unsigned int nr_uarts = UART_NR;
unsigned int share_irqs;
unsigned int skip_txen_test;
module_param(nr_uarts, uint, 0644);
module_param(share_irqs, uint, 0644);
module_param(skip_txen_test, uint, 0644);

extern "C" {
struct uart_8250_port serial8250_ports[UART_NR];
struct uart_ops univ8250_port_ops;
}

// The operations the first prepared port had: the base that the table's copy came from.
static const struct uart_ops *base_ops;

static DEFINE_MUTEX(serial_mutex);

// One chain of ports on one interrupt line.
struct irq_info {
	struct hlist_node node;
	int irq;
	spinlock_t lock;
	struct list_head *head;
};
static_assert(sizeof(struct irq_info) == 32);

static struct hlist_head irq_lists[NR_IRQ_HASH];
static DEFINE_MUTEX(hash_mutex);

extern "C" irqreturn_t serial8250_interrupt(int irq, void *dev_id)
{
	struct irq_info *i = (struct irq_info *)dev_id;
	struct list_head *l, *end = nullptr;
	int pass_counter = 0, handled = 0;

	pr_debug("%s(%d): start\n", __func__, irq);

	spin_lock(&i->lock);
	l = i->head;
	do {
		struct uart_8250_port *up = list_entry(l, struct uart_8250_port, list);
		struct uart_port *port = &up->port;

		if (port->handle_irq(port)) {
			handled = 1;
			end = nullptr;
		} else if (end == nullptr) {
			end = l;
		}
		l = l->next;
		if (l == i->head && pass_counter++ > 512)
			break;
	} while (l != end);
	spin_unlock(&i->lock);

	pr_debug("%s(%d): end\n", __func__, irq);
	return handled ? IRQ_HANDLED : IRQ_NONE;
}

// Takes the port out of its chain; the chain's record and spin lock stay with the line.
static void serial_do_unlink(struct irq_info *i, struct uart_8250_port *up)
{
	spin_lock_irq(&i->lock);
	if (!list_empty(i->head)) {
		if (i->head == &up->list)
			i->head = i->head->next;
		list_del(&up->list);
	} else {
		BUG_ON(i->head != &up->list);
		i->head = nullptr;
	}
	spin_unlock_irq(&i->lock);
	// The chain is empty: its record goes.
	if (i->head == nullptr) {
		hlist_del(&i->node);
		kfree(i);
	}
}

static struct irq_info *serial_find_irq_info(int irq)
{
	struct hlist_head *h = &irq_lists[irq % NR_IRQ_HASH];
	struct irq_info *i;

	hlist_for_each_entry(i, h, node)
		if (i->irq == irq)
			return i;
	return nullptr;
}

static int serial_link_irq_chain(struct uart_8250_port *up)
{
	struct irq_info *i;
	int ret;

	mutex_lock(&hash_mutex);
	i = serial_find_irq_info((int)up->port.irq);
	if (!i) {
		i = (struct irq_info *)kzalloc(sizeof(*i), GFP_KERNEL);
		if (!i) {
			mutex_unlock(&hash_mutex);
			return -ENOMEM;
		}
		spin_lock_init(&i->lock);
		i->irq = (int)up->port.irq;
		hlist_add_head(&i->node, &irq_lists[up->port.irq % NR_IRQ_HASH]);
	}
	mutex_unlock(&hash_mutex);

	spin_lock_irq(&i->lock);
	if (i->head) {
		list_add(&up->list, i->head);
		spin_unlock_irq(&i->lock);
		return 0;
	}
	INIT_LIST_HEAD(&up->list);
	i->head = &up->list;
	spin_unlock_irq(&i->lock);

	ret = request_irq(up->port.irq, serial8250_interrupt,
			  up->port.irqflags | IRQ_REQ_COND_ONESHOT, up->port.name, i);
	if (ret < 0) {
		mutex_lock(&hash_mutex);
		serial_do_unlink(i, up);
		mutex_unlock(&hash_mutex);
	}
	return ret;
}

static void serial_unlink_irq_chain(struct uart_8250_port *up)
{
	struct irq_info *i;

	mutex_lock(&hash_mutex);
	i = serial_find_irq_info((int)up->port.irq);
	BUG_ON(i == nullptr);
	if (list_empty(i->head))
		free_irq(up->port.irq, i);
	serial_do_unlink(i, up);
	mutex_unlock(&hash_mutex);
}

// The FIFO timeout halved (minus two) once it is longer than six ticks, else one tick.
static unsigned long uart_poll_timeout(struct uart_port *port)
{
	u64 ns = (u64)port->frame_time * port->fifosize + 20ULL * NSEC_PER_MSEC;
	unsigned long timeout = (unsigned long)(ns / (NSEC_PER_SEC / HZ));

	if (timeout < 1)
		timeout = 1;
	return timeout > 6 ? (timeout >> 1) - 2 : 1;
}

extern "C" void serial8250_timeout(struct timer_list *t)
{
	struct uart_8250_port *up = container_of(t, struct uart_8250_port, timer);

	up->port.handle_irq(&up->port);
	mod_timer(&up->timer, jiffies + uart_poll_timeout(&up->port));
}

// For ports whose THRE is not re-asserted: transmit from the timer.
static void serial8250_backup_timeout(struct timer_list *t)
{
	struct uart_8250_port *up = container_of(t, struct uart_8250_port, timer);
	struct uart_port *port = &up->port;
	unsigned int iir, ier = 0;
	unsigned long flags;
	u16 lsr;

	uart_port_lock_irqsave(port, &flags);
	// Keep the interrupt handler out while the timer looks at the port.
	if (port->irq) {
		ier = serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
	}
	iir = serial_in(up, UART_IIR);
	lsr = serial_lsr_in(up);
	if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) &&
	    (port->state && ((port->state->port.xmit_fifo.in != port->state->port.xmit_fifo.out) ||
			     port->x_char)) &&
	    (lsr & UART_LSR_THRE)) {
		iir &= ~(UART_IIR_ID | UART_IIR_NO_INT);
		iir |= UART_IIR_THRI;
	}
	if (!(iir & UART_IIR_NO_INT))
		serial8250_tx_chars(up);
	if (port->irq)
		serial_out(up, UART_IER, (int)ier);
	uart_port_unlock_irqrestore(port, flags);

	mod_timer(&up->timer, jiffies + uart_poll_timeout(port) + HZ / 5);
}

static void univ8250_setup_timer(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	if (up->bugs & HWQ_THRE) {
		pr_debug("%s - using backup timer\n", port->name);
		up->timer.function = serial8250_backup_timeout;
		mod_timer(&up->timer, jiffies + uart_poll_timeout(port) + HZ / 5);
	}
	// A port without interrupt is polled; with the backup timer this only moves its due time.
	if (!port->irq)
		mod_timer(&up->timer, jiffies + uart_poll_timeout(port));
}

static int univ8250_setup_irq(struct uart_8250_port *up)
{
	if (!up->port.irq)
		return 0;
	return serial_link_irq_chain(up);
}

static void univ8250_release_irq(struct uart_8250_port *up)
{
	timer_delete_sync(&up->timer);
	up->timer.function = serial8250_timeout;
	if (up->port.irq)
		serial_unlink_irq_chain(up);
}

extern "C" {
const struct uart_8250_ops univ8250_driver_ops = {
	.setup_irq = univ8250_setup_irq,
	.release_irq = univ8250_release_irq,
	.setup_timer = univ8250_setup_timer,
};
}

extern "C" {

struct uart_8250_port *serial8250_get_port(int line)
{
	return &serial8250_ports[line];
}

struct uart_8250_port *serial8250_setup_port(int index)
{
	struct uart_8250_port *up;

	if (index < 0 || (unsigned int)index >= UART_NR)
		return nullptr;
	up = &serial8250_ports[index];
	up->port.line = (unsigned int)index;
	up->port.port_id = (unsigned int)index;
	serial8250_init_port(up);
	if (!base_ops)
		base_ops = up->port.ops;
	up->port.ops = &univ8250_port_ops;
	timer_setup(&up->timer, serial8250_timeout, 0);
	up->ops = &univ8250_driver_ops;
	serial8250_set_defaults(up);
	return up;
}

void serial8250_register_ports(struct uart_driver *drv, struct device *dev)
{
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];

		if (up->port.type == PORT_8250_CIR || up->port.dev)
			continue;
		up->port.dev = dev;
		if (skip_txen_test)
			up->port.quirks |= UPQ_NO_TXEN_TEST;
		uart_add_one_port(drv, &up->port);
	}
}

} // extern "C"

// Console.

static void mdelay_console(unsigned int ms)
{
	while (ms--)
		__udelay(1000);
}

static void serial8250_console_putchar(struct uart_port *port, unsigned char ch)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	serial8250_wait_for_xmitr(up, UART_LSR_THRE);
	serial_port_out(port, UART_TX, ch);
}

// The port lost power while asleep: program the line again from the console's settings.
static void serial8250_console_restore(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	struct ktermios termios = {};
	unsigned int baud, quot, frac = 0;

	termios.c_cflag = (tcflag_t)port->cons->cflag;
	termios.c_ispeed = port->cons->ispeed;
	termios.c_ospeed = port->cons->ospeed;
	if (!port->cons->cflag && port->state && port->state->port.itty) {
		struct tty_struct *tty = port->state->port.itty;
		termios.c_cflag = tty->termios.c_cflag;
		termios.c_ispeed = tty->termios.c_ispeed;
		termios.c_ospeed = tty->termios.c_ospeed;
	}
	baud = uart_get_baud_rate(port, &termios, nullptr, port->uartclk / 16 / UART_DIV_MAX,
				  (port->uartclk + port->uartclk / 100) / 16);
	quot = serial8250_get_divisor(port, baud, &frac);
	if (port->set_divisor)
		port->set_divisor(port, baud, quot, frac);
	else
		serial8250_do_set_divisor(port, baud, quot);
	serial_port_out(port, UART_LCR, up->lcr);
	serial_port_out(port, UART_MCR, up->mcr | UART_MCR_DTR | UART_MCR_RTS);
}

static bool serial8250_console_use_fifo(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	return (up->capabilities & CAP_FIFO) && !(up->capabilities & CAP_MINI) &&
	       up->tx_loadsz > 1 && (up->fcr & UART_FCR_ENABLE_FIFO) && port->state &&
	       test_bit(TPORT_INITIALIZED, &port->state->port.iflags) &&
	       !(port->flags & UPORT_CONS_FLOW);
}

static void serial8250_console_fifo_write(struct uart_8250_port *up, const char *s,
					  unsigned int count)
{
	const char *end = s + count;
	unsigned int fifosize = up->tx_loadsz;
	bool cr_sent = false;
	unsigned int i;

	while (s != end) {
		// Wait for the FIFO to have room for a burst.
		for (i = 0; i < fifosize; i++) {
			if (serial_lsr_in(up) & UART_LSR_THRE)
				break;
			for (int us = 0; us < 10000 && !(serial_lsr_in(up) & UART_LSR_THRE); us++)
				__udelay(1);
		}
		for (i = 0; i < fifosize && s != end; i++) {
			if (*s == '\n' && !cr_sent) {
				serial_out(up, UART_TX, '\r');
				cr_sent = true;
			} else {
				serial_out(up, UART_TX, (u8)*s++);
				cr_sent = false;
			}
		}
	}
	// The last burst drains.
	for (i = 0; i < fifosize; i++)
		serial8250_wait_for_xmitr(up, UART_LSR_THRE);
}

// The lock is taken conditionally (tried only during an oops): outside the analysis.
extern "C" void serial8250_console_write(struct uart_8250_port *up, const char *s,
					 unsigned int count) __no_lock_analysis
{
	struct uart_8250_em485 *em485 = up->em485;
	struct uart_port *port = &up->port;
	unsigned long flags;
	unsigned int ier;
	bool oops = oops_in_progress;
	int locked = 1;

	// During an oops a port lock that another processor holds must not stop the report.
	if (oops) {
		local_irq_save(flags);
		locked = spin_trylock(&port->lock);
	} else {
		uart_port_lock_irqsave(port, &flags);
	}

	ier = serial_in(up, UART_IER);
	serial8250_clear_IER(up);

	if (up->canary && up->canary != serial_port_in(port, UART_SCR)) {
		serial8250_console_restore(up);
		up->canary = 0;
	}

	if (em485) {
		if (em485->tx_stopped)
			up->rs485_start_tx(up);
		mdelay_console(port->rs485.delay_rts_before_send);
	}

	if (serial8250_console_use_fifo(up))
		serial8250_console_fifo_write(up, s, count);
	else
		uart_console_write(port, s, count, serial8250_console_putchar);

	serial8250_wait_for_xmitr(up, UART_LSR_BOTH_EMPTY);

	if (em485) {
		mdelay_console(port->rs485.delay_rts_after_send);
		if (em485->tx_stopped)
			up->rs485_stop_tx(up);
	}

	serial_port_out(port, UART_IER, (int)ier);

	// Modem-status changes seen while waiting for CTS are acted on now.
	if (up->msr_saved_flags)
		serial8250_modem_status(up);

	if (oops) {
		if (locked)
			spin_unlock(&port->lock);
		local_irq_restore(flags);
	} else {
		uart_port_unlock_irqrestore(port, flags);
	}
}

extern "C" int serial8250_console_setup(struct uart_port *port, char *options, bool probe)
{
	int baud = 9600, bits = 8, parity = 'n', flow = 'n';

	if (!port->iobase && !port->membase)
		return -ENODEV;

	if (options) {
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	} else if (probe) {
		unsigned int quot = serial8250_read_divisor(up_to_u8250p(port));
		// A latch of 0 gives no rate: the default stays.
		if (quot)
			baud = (int)(port->uartclk / 16 / quot);
	}

	return uart_set_options(port, port->cons, baud, parity, bits, flow);
}

static void univ8250_console_write(struct console *co, const char *s, unsigned int count)
{
	serial8250_console_write(&serial8250_ports[co->index], s, count);
}

static int univ8250_console_setup(struct console *co, char *options)
{
	struct uart_8250_port *up;
	struct uart_port *port;
	unsigned long flags;
	int retval;

	if (co->index < 0 || co->index >= (int)UART_NR)
		co->index = 0;

	// Console set-up may name a line beyond those in use: it is prepared and counted.
	for (unsigned int i = nr_uarts; i <= (unsigned int)co->index; i++) {
		if (!serial8250_setup_port((int)i))
			return -ENODEV;
		nr_uarts++;
	}

	up = &serial8250_ports[co->index];
	port = &up->port;
	uart_port_lock_irqsave(port, &flags);
	port->cons = co;
	uart_port_unlock_irqrestore(port, flags);

	retval = serial8250_console_setup(port, options, false);
	if (retval != 0) {
		uart_port_lock_irqsave(port, &flags);
		port->cons = nullptr;
		uart_port_unlock_irqrestore(port, flags);
	}
	return retval;
}

static int univ8250_console_exit(struct console *) { return 0; }

// Takes over the port of an early console named "uart..." at the same address.
static int univ8250_console_match(struct console *co, char *name, int, char *options)
{
	char match[] = "uart";
	unsigned char iotype;
	resource_size_t addr;

	if (strncmp(name, match, 4) != 0)
		return -ENODEV;
	if (uart_parse_earlycon(options, &iotype, &addr, &options))
		return -ENODEV;

	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_port *port = &serial8250_ports[i].port;
		unsigned long flags;

		if (port->iotype != iotype)
			continue;
		if ((iotype == IOTYPE_MEM || iotype == IOTYPE_MEM16 || iotype == IOTYPE_MEM32 ||
		     iotype == IOTYPE_MEM32BE) &&
		    port->mapbase != addr)
			continue;
		if (iotype == IOTYPE_PORT && port->iobase != addr)
			continue;

		co->index = (short)i;
		uart_port_lock_irqsave(port, &flags);
		port->cons = co;
		uart_port_unlock_irqrestore(port, flags);
		return serial8250_console_setup(port, options, true);
	}
	return -ENODEV;
}

extern "C" {
struct console univ8250_console = {
	.name = "ttyS",
	.write = univ8250_console_write,
	.device = uart_console_device,
	.setup = univ8250_console_setup,
	.exit = univ8250_console_exit,
	.match = univ8250_console_match,
	.flags = CON_PRINTBUFFER | CON_ANYTIME,
	.index = -1,
	.data = &serial8250_reg,
};
}

extern "C" int __init univ8250_console_init(void)
{
	if (nr_uarts == 0)
		return -ENODEV;
	serial8250_isa_init_ports();
	register_console(&univ8250_console);
	return 0;
}
console_initcall(univ8250_console_init);

extern "C" {
struct uart_driver serial8250_reg = {
	.driver_name = "serial",
	.dev_name = "ttyS",
	.major = 4,
	.minor = 64,
	.cons = &univ8250_console,
};
}

extern "C" int __init early_serial_setup(struct uart_port *port)
{
	struct uart_port *p;

	if (port->line >= UART_NR || nr_uarts == 0)
		return -ENODEV;

	serial8250_isa_init_ports();
	p = &serial8250_ports[port->line].port;
	p->iobase = port->iobase;
	p->membase = port->membase;
	p->irq = port->irq;
	p->irqflags = port->irqflags;
	p->uartclk = port->uartclk;
	p->fifosize = port->fifosize;
	p->regshift = port->regshift;
	p->iotype = port->iotype;
	p->flags = port->flags;
	p->mapbase = port->mapbase;
	p->mapsize = port->mapsize;
	p->private_data = port->private_data;
	p->type = port->type;
	p->line = port->line;

	serial8250_set_defaults(up_to_u8250p(p));

	if (port->serial_in)
		p->serial_in = port->serial_in;
	if (port->serial_out)
		p->serial_out = port->serial_out;
	if (port->handle_irq)
		p->handle_irq = port->handle_irq;
	return 0;
}

// Suspend and resume of a table port.

extern "C" void serial8250_suspend_port(int line)
{
	struct uart_8250_port *up = &serial8250_ports[line];
	struct uart_port *port = &up->port;

	if (!console_suspend_enabled && uart_console(port) && port->type != PORT_8250) {
		unsigned char canary = 0xa5;
		serial_out(up, UART_SCR, canary);
		if (serial_in(up, UART_SCR) == canary)
			up->canary = canary;
	}
	uart_suspend_port(&serial8250_reg, port);
}

extern "C" void serial8250_resume_port(int line)
{
	struct uart_8250_port *up = &serial8250_ports[line];
	struct uart_port *port = &up->port;

	up->canary = 0;
	if (up->capabilities & CAP_NATSEMI) {
		// The high-speed mode is lost with power.
		serial_port_out(port, UART_LCR, UART_LCR_NATSEMI_BANK);
		serial8250_ns16550a_high_speed(up);
		serial_port_out(port, UART_LCR, 0);
		port->uartclk = 921600 * 16;
	}
	uart_resume_port(&serial8250_reg, port);
}

// Registration of ports by board drivers.

// The same register window: same access method and address.
static bool serial8250_match_port(const struct uart_port *port1, const struct uart_port *port2)
{
	if (port1->iotype != port2->iotype)
		return false;
	switch (port1->iotype) {
	case IOTYPE_PORT:
		return port1->iobase == port2->iobase;
	case IOTYPE_HUB6:
		return port1->iobase == port2->iobase && port1->hub6 == port2->hub6;
	case IOTYPE_MEM:
	case IOTYPE_MEM32:
	case IOTYPE_AU:
	case IOTYPE_TSI:
	case IOTYPE_MEM32BE:
	case IOTYPE_MEM16:
		return port1->mapbase == port2->mapbase;
	default:
		return false;
	}
}

static struct uart_8250_port *serial8250_find_match_or_unused(const struct uart_port *port)
{
	unsigned int i;

	for (i = 0; i < nr_uarts; i++)
		if (serial8250_match_port(&serial8250_ports[i].port, port))
			return &serial8250_ports[i];

	// A port that asks for its own line gets it while that line is free.
	i = port->line;
	if (i < nr_uarts && serial8250_ports[i].port.type == PORT_UNKNOWN &&
	    serial8250_ports[i].port.iobase == 0)
		return &serial8250_ports[i];

	for (i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN &&
		    serial8250_ports[i].port.iobase == 0)
			return &serial8250_ports[i];

	for (i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN)
			return &serial8250_ports[i];

	// The table grows while it has room.
	if (nr_uarts < UART_NR) {
		struct uart_8250_port *up = serial8250_setup_port((int)nr_uarts);
		nr_uarts++;
		return up;
	}
	return nullptr;
}

static void serial_8250_overrun_backoff_work(struct work_struct *work)
{
	struct uart_8250_port *up =
		container_of(to_delayed_work(work), struct uart_8250_port, overrun_backoff);
	struct uart_port *port = &up->port;
	unsigned long flags;

	uart_port_lock_irqsave(port, &flags);
	up->ier |= UART_IER_RLSI | UART_IER_RDI;
	up->port.read_status_mask |= UART_LSR_DR;
	serial_out(up, UART_IER, up->ier);
	uart_port_unlock_irqrestore(port, flags);
}

extern "C" int serial8250_register_8250_port(const struct uart_8250_port *up)
{
	struct uart_8250_port *uart;
	int ret;

	if (up->port.uartclk == 0)
		return -EINVAL;

	mutex_lock(&serial_mutex);

	uart = serial8250_find_match_or_unused(&up->port);
	if (!uart) {
		ret = -ENOSPC;
		goto unlock;
	}
	if (uart->port.type == PORT_8250_CIR) {
		ret = -ENOSPC;
		goto unlock;
	}

	if (uart->port.dev)
		uart_remove_one_port(&serial8250_reg, &uart->port);

	uart->port.ctrl_id = up->port.ctrl_id;
	uart->port.port_id = up->port.port_id;
	uart->port.iobase = up->port.iobase;
	uart->port.membase = up->port.membase;
	uart->port.irq = up->port.irq;
	uart->port.irqflags = up->port.irqflags;
	uart->port.uartclk = up->port.uartclk;
	uart->port.fifosize = up->port.fifosize;
	uart->port.regshift = up->port.regshift;
	uart->port.iotype = up->port.iotype;
	uart->port.flags = up->port.flags | UPORT_BOOT_AUTOCONF;
	uart->bugs = up->bugs;
	uart->port.mapbase = up->port.mapbase;
	uart->port.mapsize = up->port.mapsize;
	uart->port.private_data = up->port.private_data;
	uart->tx_loadsz = up->tx_loadsz;
	uart->capabilities = up->capabilities;
	uart->port.throttle = up->port.throttle;
	uart->port.unthrottle = up->port.unthrottle;
	uart->port.rs485_config = up->port.rs485_config;
	uart->port.rs485_supported = up->port.rs485_supported;
	uart->port.rs485 = up->port.rs485;
	uart->rs485_start_tx = up->rs485_start_tx;
	uart->rs485_stop_tx = up->rs485_stop_tx;
	uart->lsr_save_mask = up->lsr_save_mask;
	uart->dma = up->dma;

	if (uart->port.fifosize && !uart->tx_loadsz)
		uart->tx_loadsz = uart->port.fifosize;

	if (up->port.dev) {
		uart->port.dev = up->port.dev;
		ret = uart_get_rs485_mode(&uart->port);
		if (ret)
			goto err;
	}

	if (up->port.flags & UPORT_FIXED_TYPE)
		uart->port.type = up->port.type;
	uart->gpios = nullptr; // no modem-control lines through general-purpose I/O here

	serial8250_set_defaults(uart);

	// Hooks the board sets replace the defaults.
	if (up->port.serial_in)
		uart->port.serial_in = up->port.serial_in;
	if (up->port.serial_out)
		uart->port.serial_out = up->port.serial_out;
	if (up->port.handle_irq)
		uart->port.handle_irq = up->port.handle_irq;
	if (up->port.set_termios)
		uart->port.set_termios = up->port.set_termios;
	if (up->port.set_ldisc)
		uart->port.set_ldisc = up->port.set_ldisc;
	if (up->port.get_mctrl)
		uart->port.get_mctrl = up->port.get_mctrl;
	if (up->port.set_mctrl)
		uart->port.set_mctrl = up->port.set_mctrl;
	if (up->port.get_divisor)
		uart->port.get_divisor = up->port.get_divisor;
	if (up->port.set_divisor)
		uart->port.set_divisor = up->port.set_divisor;
	if (up->port.startup)
		uart->port.startup = up->port.startup;
	if (up->port.shutdown)
		uart->port.shutdown = up->port.shutdown;
	if (up->port.pm)
		uart->port.pm = up->port.pm;
	if (up->port.handle_break)
		uart->port.handle_break = up->port.handle_break;
	if (up->dl_read)
		uart->dl_read = up->dl_read;
	if (up->dl_write)
		uart->dl_write = up->dl_write;

	if (uart->port.type == PORT_8250_CIR) {
		pr_info("skipping CIR port at 0x%lx / 0x%llx, IRQ %d\n", uart->port.iobase,
			(unsigned long long)uart->port.mapbase, uart->port.irq);
		ret = 0;
	} else {
		if (serial8250_isa_config != nullptr)
			serial8250_isa_config(0, &uart->port, &uart->capabilities);
		if (skip_txen_test)
			uart->port.quirks |= UPQ_NO_TXEN_TEST;
		ret = uart_add_one_port(&serial8250_reg, &uart->port);
		if (ret)
			goto err;
		ret = (int)uart->port.line;
	}

	if (!uart->lsr_save_mask)
		uart->lsr_save_mask = UART_LSR_BRK_ERROR_BITS;
	if (up->overrun_backoff_time_ms > 0) {
		uart->overrun_backoff_time_ms = up->overrun_backoff_time_ms;
		INIT_DELAYED_WORK(&uart->overrun_backoff, serial_8250_overrun_backoff_work);
	} else {
		uart->overrun_backoff_time_ms = 0;
	}
unlock:
	mutex_unlock(&serial_mutex);
	return ret;
err:
	uart->port.dev = nullptr;
	mutex_unlock(&serial_mutex);
	return ret;
}

extern "C" void serial8250_unregister_port(int line)
{
	struct uart_8250_port *uart = &serial8250_ports[line];

	mutex_lock(&serial_mutex);
	if (uart->em485) {
		unsigned long flags;

		uart_port_lock_irqsave(&uart->port, &flags);
		serial8250_em485_destroy(uart);
		uart_port_unlock_irqrestore(&uart->port, flags);
	}
	uart_remove_one_port(&serial8250_reg, &uart->port);
	if (serial8250_isa_devs) {
		uart->port.flags &= ~UPORT_BOOT_AUTOCONF;
		uart->port.type = PORT_UNKNOWN;
		uart->port.dev = &serial8250_isa_devs->dev;
		uart->port.port_id = (unsigned int)line;
		uart->capabilities = 0;
		serial8250_init_port(uart);
		if (skip_txen_test)
			uart->port.quirks |= UPQ_NO_TXEN_TEST;
		uart_add_one_port(&serial8250_reg, &uart->port);
	} else {
		uart->port.dev = nullptr;
	}
	mutex_unlock(&serial_mutex);
}
