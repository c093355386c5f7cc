// RS-485 emulation on the fake backend: RTS around a transmission, a write during the wait
// after sending, the receiver while sending, and switching the emulation off with a timer
// pending.
#include "drivers/tty/serial/8250/tests/fake8250.h"
#include <orvex/delay.h>
#include <orvex/errno.h>

KTEST_SUITE(serial8250_em485, KTEST_LATE);

using fake8250::uart;

namespace {

struct em485_port {
	uart *u;
	explicit em485_port(unsigned int flags, unsigned int before_ms = 0, unsigned int after_ms = 0)
	{
		u = fake8250::make(fake8250::F16550A, PORT_16550A, true);
		if (!u)
			return;
		struct uart_8250_port *up = &u->up;
		up->rs485_start_tx = serial8250_em485_start_tx;
		up->rs485_stop_tx = serial8250_em485_stop_tx;
		up->port.rs485.flags = RS485_ENABLED | flags;
		up->port.rs485.delay_rts_before_send = before_ms;
		up->port.rs485.delay_rts_after_send = after_ms;
		up->ier = UART_IER_RLSI | UART_IER_RDI;
		up->port.read_status_mask = UART_LSR_DR | UART_LSR_OE | UART_LSR_THRE;
		if (serial8250_em485_config(&up->port, nullptr, &up->port.rs485)) {
			fake8250::destroy(u);
			u = nullptr;
		}
	}
	~em485_port() { fake8250::destroy(u); }
	em485_port(const em485_port &) = delete;

	struct uart_8250_port *up() { return &u->up; }
	void start(const char *s)
	{
		unsigned long flags;
		fake8250::queue(u, s);
		uart_port_lock_irqsave(&u->up.port, &flags);
		u->up.port.ops->start_tx(&u->up.port);
		uart_port_unlock_irqrestore(&u->up.port, flags);
	}
	// The transmit interrupt, as the line would raise it.
	void interrupt() { serial8250_handle_irq(&u->up.port, u->iir()); }
	bool rts() const { return u->mcr & UART_MCR_RTS; }
	// The log index of the first write at offset after mark, or -1.
	int first(int offset, unsigned int mark = 0) const
	{
		for (unsigned int i = mark; i < u->nlog; i++)
			if (u->log[i].offset == offset && !(u->log[i].lcr & UART_LCR_DLAB))
				return (int)i;
		return -1;
	}
};

} // namespace

KTEST(serial8250_em485, rts_around_a_transmission)
{
	em485_port p(RS485_RTS_ON_SEND);
	KTEST_ASSERT_TRUE(t, p.u);
	KTEST_EXPECT_FALSE(t, p.rts()); // idle: the after-send level
	unsigned int mark = p.u->nlog;

	// The shift register keeps sending after the FIFO empties: RTS stays until TEMT.
	p.u->temt_held = true;
	p.start("ab");
	p.interrupt();
	KTEST_EXPECT_EQ(t, p.u->ntx, 2u);
	int rts_on = p.first(UART_MCR, mark), first_char = p.first(UART_TX, mark);
	KTEST_EXPECT_TRUE(t, rts_on >= 0 && rts_on < first_char);
	KTEST_EXPECT_TRUE(t, p.rts());
	KTEST_EXPECT_TRUE(t, p.up()->em485->active_timer == nullptr);
	p.interrupt();
	KTEST_EXPECT_TRUE(t, p.rts());

	p.u->temt_held = false;
	p.interrupt();
	KTEST_EXPECT_FALSE(t, p.rts());
	KTEST_EXPECT_TRUE(t, p.up()->em485->tx_stopped);
	KTEST_EXPECT_FALSE(t, p.up()->ier & UART_IER_THRI);
}

KTEST(serial8250_em485, write_during_the_stop_wait_keeps_sending)
{
	em485_port p(RS485_RTS_ON_SEND, 20, 50);
	KTEST_ASSERT_TRUE(t, p.u);

	p.start("a");
	KTEST_EXPECT_TRUE(t, p.up()->em485->active_timer == &p.up()->em485->start_tx_timer);
	KTEST_EXPECT_TRUE(t, p.rts());
	KTEST_EXPECT_FALSE(t, p.up()->ier & UART_IER_THRI); // nothing sent before the wait ends
	// A second write while the start is pending neither restarts the wait nor sends early.
	p.start("b");
	KTEST_EXPECT_EQ(t, p.u->ntx, 0u);
	msleep(60);
	KTEST_EXPECT_TRUE(t, p.up()->ier & UART_IER_THRI);
	p.interrupt();
	KTEST_EXPECT_EQ(t, p.u->ntx, 2u);
	KTEST_EXPECT_TRUE(t, p.up()->em485->active_timer == &p.up()->em485->stop_tx_timer);

	// A write during the stop wait: RTS stays up and the before-send wait is not repeated.
	unsigned int mark = p.u->nlog;
	p.start("c");
	KTEST_EXPECT_TRUE(t, p.up()->em485->active_timer == nullptr);
	KTEST_EXPECT_TRUE(t, p.up()->ier & UART_IER_THRI);
	p.interrupt();
	KTEST_EXPECT_EQ(t, p.u->ntx, 3u);
	KTEST_EXPECT_TRUE(t, p.rts());
	for (unsigned int i = mark; i < p.u->nlog; i++)
		if (p.u->log[i].offset == UART_MCR && !(p.u->log[i].value & UART_MCR_RTS))
			ktest_fail(t, __FILE__, __LINE__, "RTS dropped at write %u", i);

	msleep(100);
	KTEST_EXPECT_FALSE(t, p.rts());
	KTEST_EXPECT_TRUE(t, p.up()->em485->tx_stopped);
}

KTEST(serial8250_em485, receiver_while_sending)
{
	static const unsigned int modes[] = { 0, RS485_RX_DURING_TX };
	for (unsigned int rx_during_tx : modes) {
		em485_port p(RS485_RTS_ON_SEND | rx_during_tx, 0, 20);
		KTEST_ASSERT_TRUE(t, p.u);
		p.start("x");
		bool rx_on = p.up()->ier & UART_IER_RDI;
		KTEST_EXPECT_EQ(t, rx_on, rx_during_tx != 0);
		p.interrupt();
		// The line's echo arrives while the after-send wait runs.
		p.u->push_rx('e');
		msleep(60);
		KTEST_EXPECT_TRUE(t, p.up()->em485->tx_stopped);
		// Without receiving during transmission the stop clears the FIFO.
		KTEST_EXPECT_EQ(t, p.u->rx_count, rx_during_tx ? 1u : 0u);
		KTEST_EXPECT_TRUE(t, p.up()->ier & UART_IER_RDI);
		KTEST_EXPECT_TRUE(t, p.up()->port.read_status_mask & UART_LSR_DR);
	}
}

KTEST(serial8250_em485, disabling_cancels_the_pending_stop)
{
	em485_port p(RS485_RTS_ON_SEND, 0, 50);
	KTEST_ASSERT_TRUE(t, p.u);
	p.start("z");
	p.interrupt();
	KTEST_ASSERT_TRUE(t, p.up()->em485 &&
				     p.up()->em485->active_timer == &p.up()->em485->stop_tx_timer);

	struct serial_rs485 off = {};
	KTEST_EXPECT_EQ(t, serial8250_em485_config(&p.up()->port, nullptr, &off), 0);
	KTEST_EXPECT_TRUE(t, p.up()->em485 == nullptr);
	unsigned int mark = p.u->nlog;
	msleep(80);
	KTEST_EXPECT_EQ(t, p.u->nlog, mark); // the stop timer never ran
	// Again: harmless.
	KTEST_EXPECT_EQ(t, serial8250_em485_config(&p.up()->port, nullptr, &off), 0);
}
