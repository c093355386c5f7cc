// The 8250 driver on a fake register backend: detection of the port type, line settings
// and divisors, the receive path's error flags, start-up's presence check, the port table's
// interrupt chains, registration and polling, the console's address match and its write
// during an oops.
#include "drivers/tty/serial/8250/tests/fake8250.h"
#include "drivers/tty/serial/8250/8250.h"
#include "kernel/irq/tests/fake_chip.h"
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/irq.h>
#include <orvex/kthread.h>
#include <orvex/panic.h>
#include <orvex/sched.h>

KTEST_SUITE(serial8250, KTEST_LATE);

using fake8250::uart;

namespace {

struct fake_guard {
	uart *u;
	explicit fake_guard(uart *p) : u(p) {}
	~fake_guard() { fake8250::destroy(u); }
	fake_guard(const fake_guard &) = delete;
};

void set_line(struct uart_port *port, tcflag_t cflag, tcflag_t iflag = 0)
{
	struct ktermios termios = {};
	termios.c_cflag = cflag;
	termios.c_iflag = iflag;
	serial8250_do_set_termios(port, &termios, nullptr);
}

} // namespace

// Detection.

KTEST(serial8250, absent_port_keeps_its_type_and_sees_only_ier_writes)
{
	fake_guard g(fake8250::make(fake8250::ABSENT, PORT_16450));
	KTEST_ASSERT_TRUE(t, g.u);
	serial8250_autoconfig(&g.u->up);
	KTEST_EXPECT_EQ(t, g.u->up.port.type, (unsigned int)PORT_16450);
	KTEST_EXPECT_EQ(t, g.u->nlog, 3u); // IER = 0, IER = 0x0F, IER restored
	KTEST_EXPECT_EQ(t, g.u->count_writes(0, UART_IER), g.u->nlog);
}

KTEST(serial8250, detection_table)
{
	static const struct {
		enum fake8250::model model;
		upf_t flags;
		unsigned int type;
		u16 bugs;
	} rows[] = {
		{ fake8250::F16550A, 0, PORT_16550A, 0 },
		{ fake8250::F16550A, UPORT_FULL_PROBE, PORT_16550A, 0 },
		// The 64-byte bit is only believed when the full probe runs.
		{ fake8250::F16750, 0, PORT_16550A, 0 },
		{ fake8250::F16750, UPORT_FULL_PROBE, PORT_16750, 0 },
		// Oxford 952 revision B: the divisor's zero low byte is lost.
		{ fake8250::OX952B, UPORT_FULL_PROBE, PORT_16C950, HWQ_QUOT },
	};
	for (const auto &r : rows) {
		fake_guard g(fake8250::make(r.model, PORT_UNKNOWN));
		KTEST_ASSERT_TRUE(t, g.u);
		g.u->up.port.flags = r.flags;
		serial8250_autoconfig(&g.u->up);
		if (g.u->up.port.type != r.type || g.u->up.bugs != r.bugs)
			ktest_fail(t, __FILE__, __LINE__, "model %d flags %llx: type %u bugs %x", r.model,
				   (unsigned long long)r.flags, g.u->up.port.type, g.u->up.bugs);
		// The type's row decides FIFO size and capabilities.
		KTEST_EXPECT_EQ(t, g.u->up.port.fifosize, (unsigned int)uart_config[r.type].fifo_size);
		KTEST_EXPECT_EQ(t, g.u->up.capabilities, uart_config[r.type].flags);
	}
}

KTEST(serial8250, type_names_and_user_checks)
{
	fake_guard g(fake8250::make(fake8250::F16550A));
	KTEST_ASSERT_TRUE(t, g.u);
	struct uart_port *port = &g.u->up.port;
	static const struct {
		unsigned int type;
		const char *name;
	} names[] = { { PORT_16550A, "16550A" }, { 200, "unknown" }, { PORT_16750, "TI16750" } };
	for (const auto &n : names) {
		port->type = n.type;
		KTEST_EXPECT_STREQ(t, serial8250_type(port), n.name);
	}
	port->type = 16; // an unused row
	KTEST_EXPECT_TRUE(t, serial8250_type(port) == nullptr);

	static const struct {
		int irq, baud_base, type, ret;
	} checks[] = {
		{ 4, 9599, PORT_16550A, -EINVAL }, { 4, 9600, PORT_16550A, 0 },
		{ -1, 115200, PORT_16550A, -EINVAL }, { 4, 115200, PORT_CIRRUS, -EINVAL },
		{ 4, 115200, PORT_STARTECH, -EINVAL }, { 4, 115200, 122, -EINVAL },
	};
	for (const auto &c : checks) {
		struct serial_struct ser = {};
		ser.irq = c.irq;
		ser.baud_base = c.baud_base;
		ser.type = c.type;
		int ret = serial8250_verify_port(port, &ser);
		if (ret != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "irq %d baud_base %d type %d: %d", c.irq,
				   c.baud_base, c.type, ret);
	}
}

KTEST(serial8250, memory_port_without_address_is_refused)
{
	fake_guard g(fake8250::make(fake8250::F16550A, PORT_UNKNOWN));
	KTEST_ASSERT_TRUE(t, g.u);
	struct uart_port *port = &g.u->up.port;
	port->iotype = IOTYPE_MEM;
	port->mapbase = 0;
	g.u->up.cur_iotype = IOTYPE_MEM; // keep the fake accessors
	KTEST_EXPECT_EQ(t, serial8250_request_port(port), -EINVAL);

	struct uart_8250_port before = g.u->up;
	serial8250_config_port(port, UART_CONFIG_TYPE);
	KTEST_EXPECT_TRUE(t, memcmp(&before, &g.u->up, sizeof(before)) == 0);
	KTEST_EXPECT_EQ(t, g.u->nlog, 0u);
}

KTEST(serial8250, interrupt_probe_finds_the_ports_line)
{
	static const struct {
		const char *name;
		unsigned int type;
		int wired;	   // lines the port's interrupt output reaches
		unsigned int irq;  // the port's line afterwards: 1 for the first fake line, 9 kept
	} rows[] = {
		{ "one line", PORT_16550A, 1, 1 },
		{ "no line", PORT_16550A, 0, 0 },
		{ "two lines", PORT_16550A, 2, 0 }, // ambiguous: no line
		{ "no port", PORT_UNKNOWN, 1, 9 },  // nothing probed
	};
	for (const auto &r : rows) {
		fake_guard g(fake8250::make(fake8250::F16550A, r.type));
		KTEST_ASSERT_TRUE(t, g.u);
		fake_irq l1(handle_edge_irq), l2(handle_edge_irq);
		KTEST_ASSERT_TRUE(t, l1.desc && l2.desc);
		probe_only only(l1.irq, l2.irq);
		if (r.wired >= 1)
			g.u->irq_lines[0] = l1.irq;
		if (r.wired >= 2)
			g.u->irq_lines[1] = l2.irq;
		struct uart_port *port = &g.u->up.port;
		// A window in the hole below 4 GiB that nothing claims, as the table's ports use.
		port->mapbase = 0xd0008000UL;
		port->irq = 9;
		g.u->mcr = UART_MCR_DTR;
		g.u->ier = UART_IER_RLSI;

		serial8250_config_port(port, UART_CONFIG_IRQ);
		unsigned int expect = r.irq == 1 ? (unsigned int)l1.irq : r.irq;
		if (port->irq != expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: irq %u, expected %u", r.name, port->irq, expect);
		// The port's own settings come back; the probe's lines are shut down again.
		KTEST_EXPECT_EQ(t, g.u->mcr, UART_MCR_DTR);
		KTEST_EXPECT_EQ(t, g.u->ier, UART_IER_RLSI);
		KTEST_EXPECT_FALSE(t, irqd_has(l1.desc, IRQD_IRQ_STARTED));
		KTEST_EXPECT_EQ(t, g.u->count_writes(0, UART_TX) != 0, r.type != PORT_UNKNOWN);
		if (r.type != PORT_UNKNOWN)
			serial8250_release_port(port);
	}
}

// Operation.

KTEST(serial8250, divisors)
{
	fake_guard g(fake8250::make(fake8250::F16550A, PORT_16550A, true));
	KTEST_ASSERT_TRUE(t, g.u);
	struct uart_port *port = &g.u->up.port;
	unsigned int frac;

	// 300 baud: divisor 384, and the receive trigger drops to one character.
	set_line(port, B300 | CS8 | CREAD | CLOCAL);
	KTEST_EXPECT_EQ(t, (unsigned int)(g.u->dll | g.u->dlm << 8), 384u);
	KTEST_EXPECT_EQ(t, g.u->fcr & UART_FCR_TRIGGER_MASK, 0);
	KTEST_EXPECT_EQ(t, g.u->lcr, UART_LCR_WLEN8 | UART_LCR_EPAR);

	static const struct {
		upf_t flags;
		u16 bugs;
		unsigned int baud, quot;
	} rows[] = {
		{ 0, 0, 115200, 1 },
		{ 0, 0, 9600, 12 },
		{ UPORT_MAGIC_MULTIPLIER, 0, 460800, 0x8001 },
		{ UPORT_MAGIC_MULTIPLIER, 0, 230400, 0x8002 },
		{ UPORT_MAGIC_MULTIPLIER, 0, 115200, 1 },
		// 1843200 / 16 / 450 = 256: a zero low byte, raised by one for the quirk.
		{ 0, HWQ_QUOT, 450, 0x0101 },
		{ 0, 0, 450, 0x0100 },
	};
	for (const auto &r : rows) {
		port->flags = r.flags;
		g.u->up.bugs = r.bugs;
		unsigned int quot = serial8250_get_divisor(port, r.baud, &frac);
		if (quot != r.quot)
			ktest_fail(t, __FILE__, __LINE__, "flags %llx bugs %x baud %u: %#x",
				   (unsigned long long)r.flags, r.bugs, r.baud, quot);
	}
}

KTEST(serial8250, line_format)
{
	fake_guard g(fake8250::make(fake8250::F16550A, PORT_16550A, true));
	KTEST_ASSERT_TRUE(t, g.u);
	static const struct {
		tcflag_t cflag;
		u8 lcr;
	} rows[] = {
		{ B9600 | CS7 | PARENB | CSTOPB | CREAD, 0x02 | 0x04 | 0x08 | 0x10 },
		{ B9600 | CS8 | PARENB | PARODD | CREAD, 0x03 | 0x08 },
		{ B115200 | CS8 | CREAD, 0x03 | 0x10 }, // EPAR follows !PARODD even without parity
		{ B9600 | CS5 | CREAD, 0x00 | 0x10 },
	};
	for (const auto &r : rows) {
		set_line(&g.u->up.port, r.cflag | CLOCAL);
		if (g.u->lcr != r.lcr)
			ktest_fail(t, __FILE__, __LINE__, "cflag %#x: LCR %#x", r.cflag, g.u->lcr);
	}
}

KTEST(serial8250, received_errors)
{
	fake_guard g(fake8250::make(fake8250::F16550A, PORT_16550A, true));
	KTEST_ASSERT_TRUE(t, g.u);
	struct uart_port *port = &g.u->up.port;

	// A break arrives with parity and framing errors: one character, flagged break.
	set_line(port, B9600 | CS8 | CREAD | CLOCAL, BRKINT | INPCK);
	g.u->push_rx(0, UART_LSR_BI | UART_LSR_PE | UART_LSR_FE);
	serial8250_read_char(&g.u->up, (u16)serial_lsr_in(&g.u->up));
	KTEST_EXPECT_EQ(t, fake8250::flip_used(g.u), 1u);
	KTEST_EXPECT_EQ(t, fake8250::flip_flag(g.u, 0), TTY_BREAK);
	KTEST_EXPECT_EQ(t, port->icount.brk, 1u);
	KTEST_EXPECT_EQ(t, port->icount.parity, 0u);
	KTEST_EXPECT_EQ(t, port->icount.frame, 0u);

	// A parity error alone.
	g.u->push_rx('p', UART_LSR_PE);
	serial8250_read_char(&g.u->up, (u16)serial_lsr_in(&g.u->up));
	KTEST_EXPECT_EQ(t, fake8250::flip_used(g.u), 2u);
	KTEST_EXPECT_EQ(t, fake8250::flip_char(g.u, 1), 'p');
	KTEST_EXPECT_EQ(t, fake8250::flip_flag(g.u, 1), TTY_PARITY);

	// Without CREAD every character is counted and dropped.
	unsigned int rx = port->icount.rx;
	set_line(port, B9600 | CS8 | CLOCAL);
	g.u->push_rx('x');
	g.u->push_rx('y');
	for (int i = 0; i < 2; i++)
		serial8250_read_char(&g.u->up, (u16)serial_lsr_in(&g.u->up));
	KTEST_EXPECT_EQ(t, port->icount.rx, rx + 2);
	KTEST_EXPECT_EQ(t, fake8250::flip_used(g.u), 2u);
}

KTEST(serial8250, presence_check_at_startup)
{
	static const upf_t modes[] = { 0, UPORT_NO_PRESENCE_CHECK };
	for (upf_t flags : modes) {
		fake_guard g(fake8250::make(fake8250::LSR_FF, PORT_16550A, true));
		KTEST_ASSERT_TRUE(t, g.u);
		g.u->up.port.flags = flags;
		int ret = serial8250_do_startup(&g.u->up.port);
		KTEST_EXPECT_EQ(t, ret, flags ? 0 : -ENODEV);
		if (!ret)
			serial8250_do_shutdown(&g.u->up.port);
	}
}

KTEST(serial8250, receive_trigger_levels)
{
	fake_guard g(fake8250::make(fake8250::F16550A, PORT_16550A));
	KTEST_ASSERT_TRUE(t, g.u);
	static const struct {
		unsigned int bytes;
		int level;
		u8 bits;
	} rows[] = { { 1, 1, 0x00 }, { 4, 4, 0x40 }, { 8, 8, 0x80 }, { 14, 14, 0xc0 },
		     { 10, 8, 0x80 }, { 0, 1, 0x00 }, { 200, 14, 0xc0 } };
	for (const auto &r : rows) {
		KTEST_EXPECT_EQ(t, serial8250_set_rxtrig(&g.u->up, r.bytes), 0);
		int level = serial8250_get_rxtrig(&g.u->up);
		if (level != r.level || (g.u->fcr & UART_FCR_TRIGGER_MASK) != r.bits)
			ktest_fail(t, __FILE__, __LINE__, "%u bytes: level %d FCR %#x", r.bytes, level,
				   g.u->fcr);
	}
	g.u->up.port.type = PORT_16850; // FIFO but no known levels
	KTEST_EXPECT_EQ(t, serial8250_get_rxtrig(&g.u->up), -EOPNOTSUPP);
	g.u->up.capabilities = 0;
	KTEST_EXPECT_EQ(t, serial8250_set_rxtrig(&g.u->up, 4), -EINVAL);
}

// The port table.

namespace {

// Interrupt line 5 has no device on the test machines.
constexpr unsigned int SPARE_IRQ = 5;

uart *chained_port(void)
{
	uart *u = fake8250::make(fake8250::F16550A, PORT_16550A);
	if (!u)
		return nullptr;
	u->up.ops = &univ8250_driver_ops;
	u->up.port.irq = SPARE_IRQ;
	u->up.port.irqflags = UART_IRQ_SHARED;
	timer_setup(&u->up.timer, serial8250_timeout, 0);
	return u;
}

} // namespace

KTEST(serial8250, ports_share_one_interrupt_chain)
{
	fake_guard a(chained_port()), b(chained_port());
	KTEST_ASSERT_TRUE(t, a.u && b.u);
	KTEST_ASSERT_TRUE(t, !irq_has_action(SPARE_IRQ));

	KTEST_ASSERT_EQ(t, a.u->up.ops->setup_irq(&a.u->up), 0);
	KTEST_EXPECT_TRUE(t, irq_has_action(SPARE_IRQ));
	KTEST_ASSERT_EQ(t, b.u->up.ops->setup_irq(&b.u->up), 0);
	// One request for the line: both ports are on one ring.
	KTEST_EXPECT_TRUE(t, a.u->up.list.next == &b.u->up.list);
	KTEST_EXPECT_TRUE(t, b.u->up.list.next == &a.u->up.list);

	a.u->up.ops->release_irq(&a.u->up);
	KTEST_EXPECT_TRUE(t, irq_has_action(SPARE_IRQ));
	b.u->up.ops->release_irq(&b.u->up);
	KTEST_EXPECT_FALSE(t, irq_has_action(SPARE_IRQ));
}

namespace {

atomic_t polled_calls;

int count_poll(struct uart_port *) { atomic_inc(&polled_calls); return 0; }

} // namespace

KTEST(serial8250, port_without_interrupt_is_polled)
{
	fake_guard g(chained_port());
	KTEST_ASSERT_TRUE(t, g.u);
	struct uart_8250_port *up = &g.u->up;
	up->port.irq = 0;
	up->port.handle_irq = count_poll;
	atomic_set(&polled_calls, 0);

	KTEST_ASSERT_EQ(t, up->ops->setup_irq(up), 0);
	up->ops->setup_timer(up);
	msleep(100);
	up->ops->release_irq(up);
	int calls = atomic_read(&polled_calls);
	KTEST_EXPECT_GT(t, calls, 1);
	// Released: the timer no longer runs.
	msleep(40);
	KTEST_EXPECT_EQ(t, atomic_read(&polled_calls), calls);
}

namespace {

// Ports registered into the table; static because a line handed back to the legacy device
// keeps the hooks of its last registration.
uart table_ports[5];

void prepare_table_port(uart *u, unsigned long mapbase)
{
	memset(u, 0, sizeof(*u));
	u->model = fake8250::F16550A;
	struct uart_port *port = &u->up.port;
	// A memory window in the hole below 4 GiB that nothing on the test machines claims; the
	// hooks do the I/O, so it is never mapped.
	port->iotype = IOTYPE_MEM;
	port->mapbase = mapbase;
	port->uartclk = 1843200;
	port->line = 0xff;
	port->serial_in = fake8250::fake_in;
	port->serial_out = fake8250::fake_out;
	port->flags = UPORT_SKIP_TEST;
	port->private_data = u;
}

int register_fake(uart *u) { return serial8250_register_8250_port(&u->up); }

} // namespace

KTEST(serial8250, registration_fills_the_table_then_refuses)
{
	int lines[5] = {};
	int free_lines = 0;

	for (unsigned int i = 0; i < nr_uarts; i++)
		if (serial8250_get_port((int)i)->port.type == PORT_UNKNOWN)
			free_lines++;

	int n = 0;
	for (; n < 4; n++) {
		prepare_table_port(&table_ports[n], 0xd0000000UL + n * 0x1000);
		lines[n] = register_fake(&table_ports[n]);
		if (lines[n] < 0)
			break;
	}
	KTEST_EXPECT_EQ(t, n, free_lines);
	KTEST_EXPECT_EQ(t, lines[n], -ENOSPC);
	// The type came from the probe on the fake registers.
	if (n > 0)
		KTEST_EXPECT_EQ(t, serial8250_get_port(lines[0])->port.type, (unsigned int)PORT_16550A);

	// The same address again takes the same line.
	if (n > 0) {
		int again = register_fake(&table_ports[0]);
		KTEST_EXPECT_EQ(t, again, lines[0]);
	}
	for (int i = 0; i < n; i++)
		serial8250_unregister_port(lines[i]);
	static const struct uart_8250_port no_clock = {};
	KTEST_EXPECT_EQ(t, serial8250_register_8250_port(&no_clock), -EINVAL);
}

KTEST(serial8250, console_option_matches_by_access_and_address)
{
	struct uart_8250_port *entry = serial8250_get_port(3);
	static struct uart_8250_port saved;
	static uart fake;
	saved = *entry;

	prepare_table_port(&fake, 0);
	entry->port.iotype = IOTYPE_MEM32;
	entry->port.mapbase = 0xfe001000;
	entry->port.iobase = 0;
	entry->port.membase = (unsigned char *)&fake; // set, never used: the hooks do the I/O
	entry->port.serial_in = fake8250::fake_in;
	entry->port.serial_out = fake8250::fake_out;
	entry->port.private_data = &fake;
	entry->port.type = PORT_16550A;
	entry->port.cons = nullptr;

	struct console co = {};
	memcpy(co.name, "ttyS", 5);
	co.index = -1;
	co.match = univ8250_console.match;
	char mmio32[] = "mmio32,0xfe001000,115200";
	char mmio8[] = "mmio,0xfe001000,115200";
	char name[] = "uart";

	KTEST_EXPECT_EQ(t, co.match(&co, name, 0, mmio8), -ENODEV);
	int ret = co.match(&co, name, 0, mmio32);
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, (int)co.index, 3);
	KTEST_EXPECT_TRUE(t, entry->port.cons == &co);

	*entry = saved;
}

namespace {

struct lock_holder {
	struct uart_port *port;
	atomic_t held;
	atomic_t release;
};

int hold_port_lock(void *data)
{
	struct lock_holder *h = (struct lock_holder *)data;
	unsigned long flags;

	uart_port_lock_irqsave(h->port, &flags);
	atomic_set(&h->held, 1);
	while (!atomic_read(&h->release))
		cpu_relax();
	uart_port_unlock_irqrestore(h->port, flags);
	atomic_set(&h->held, 2);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

} // namespace

KTEST(serial8250, console_write_during_oops_passes_a_held_lock)
{
	fake_guard g(fake8250::make(fake8250::F16550A, PORT_16550A));
	KTEST_ASSERT_TRUE(t, g.u);
	static struct lock_holder h;
	h.port = &g.u->up.port;
	atomic_set(&h.held, 0);
	atomic_set(&h.release, 0);

	int cpu = raw_smp_processor_id() == 0 ? 1 : 0;
	struct task_struct *k = kthread_create_on_cpu(hold_port_lock, &h, (unsigned int)cpu,
						      "serial8250-hold/%u");
	KTEST_ASSERT_TRUE(t, !IS_ERR_OR_NULL(k));
	wake_up_process(k);
	while (!atomic_read(&h.held))
		schedule();

	g.u->up.ier = UART_IER_RDI;
	g.u->ier = UART_IER_RDI;
	oops_in_progress++;
	serial8250_console_write(&g.u->up, "oops\n", 5);
	oops_in_progress--;
	atomic_set(&h.release, 1);
	while (atomic_read(&h.held) != 2)
		schedule();
	kthread_stop(k);

	KTEST_EXPECT_EQ(t, g.u->ntx, 6u);
	KTEST_EXPECT_MEMEQ(t, g.u->tx, "oops\r\n", 6);
	// The port's interrupt enables are back.
	KTEST_EXPECT_EQ(t, g.u->ier, UART_IER_RDI);
}

// The DesignWare library over plain memory: every register reads back what was written.
KTEST(serial8250, designware_fractional_divisor)
{
	fake_guard g(fake8250::make(fake8250::F16550A, PORT_16550A));
	KTEST_ASSERT_TRUE(t, g.u);
	static u32 regs[64];
	static struct dw8250_port_data pd;
	memset(regs, 0, sizeof(regs));
	pd = {};
	pd.cpr_value = 0x00040000 | 0x10; // 64-character FIFO, automatic flow control
	struct uart_port *port = &g.u->up.port;
	port->membase = (unsigned char *)regs;
	port->iotype = IOTYPE_MEM32;
	void *fake = port->private_data;
	port->private_data = &pd;

	dw8250_setup_port(port);
	KTEST_EXPECT_TRUE(t, pd.hw_rs485_support);
	KTEST_EXPECT_EQ(t, pd.dlf_size, 32);
	KTEST_EXPECT_EQ(t, port->fifosize, 64u);
	KTEST_EXPECT_EQ(t, g.u->up.capabilities, CAP_FIFO | CAP_NOTEMT | CAP_AFE);

	// A 4-bit fraction: 48 MHz at 115200 baud is 26 and 1/16.
	pd.dlf_size = 4;
	port->uartclk = 48000000;
	unsigned int frac = 0;
	KTEST_EXPECT_EQ(t, port->get_divisor(port, 115200, &frac), 26u);
	KTEST_EXPECT_EQ(t, frac, 1u);
	port->private_data = fake;
}
