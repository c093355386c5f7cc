// RS-485 emulation for 8250 ports: RTS drives the transceiver only while the port sends,
// with the configured waits before the first and after the last character kept by two
// high-resolution timers, and the receiver optionally off while sending.
#include <orvex/errno.h>
#include <orvex/hrtimer.h>
#include <orvex/ktime.h>
#include <orvex/serial_8250.h>
#include <orvex/slab.h>

extern "C" {
const struct serial_rs485 serial8250_em485_supported = {
	.flags = RS485_ENABLED | RS485_RTS_ON_SEND | RS485_RTS_AFTER_SEND | RS485_RX_DURING_TX |
		 RS485_TERMINATE_BUS,
	.delay_rts_before_send = 1,
	.delay_rts_after_send = 1,
};
}

static void start_hrtimer_ns(struct hrtimer *hrt, u64 nsec)
{
	hrtimer_start(hrt, (ktime_t)nsec, HRTIMER_MODE_REL);
}

static enum hrtimer_restart serial8250_em485_handle_start_tx(struct hrtimer *t)
{
	struct uart_8250_em485 *em485 = container_of(t, struct uart_8250_em485, start_tx_timer);
	struct uart_8250_port *p = em485->port;
	unsigned long flags;

	uart_port_lock_irqsave(&p->port, &flags);
	if (em485->active_timer == &em485->start_tx_timer) {
		serial8250_em485_start_tx_now(p);
		em485->active_timer = nullptr;
	}
	uart_port_unlock_irqrestore(&p->port, flags);
	return HRTIMER_NORESTART;
}

static enum hrtimer_restart serial8250_em485_handle_stop_tx(struct hrtimer *t)
{
	struct uart_8250_em485 *em485 = container_of(t, struct uart_8250_em485, stop_tx_timer);
	struct uart_8250_port *p = em485->port;
	unsigned long flags;

	uart_port_lock_irqsave(&p->port, &flags);
	if (em485->active_timer == &em485->stop_tx_timer) {
		p->rs485_stop_tx(p);
		em485->active_timer = nullptr;
		em485->tx_stopped = 1;
	}
	uart_port_unlock_irqrestore(&p->port, flags);
	return HRTIMER_NORESTART;
}

static int serial8250_em485_init(struct uart_8250_port *p)
{
	if (p->em485)
		goto deassert_rts;

	p->em485 = (struct uart_8250_em485 *)kzalloc(sizeof(struct uart_8250_em485), GFP_ATOMIC);
	if (!p->em485)
		return -ENOMEM;

	hrtimer_init(&p->em485->stop_tx_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hrtimer_init(&p->em485->start_tx_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	p->em485->stop_tx_timer.function = serial8250_em485_handle_stop_tx;
	p->em485->start_tx_timer.function = serial8250_em485_handle_start_tx;
	p->em485->port = p;
	p->em485->active_timer = nullptr;
	p->em485->tx_stopped = 1;

deassert_rts:
	if (p->em485->tx_stopped)
		p->rs485_stop_tx(p);
	return 0;
}

extern "C" {

void serial8250_em485_destroy(struct uart_8250_port *p)
{
	if (!p->em485)
		return;
	hrtimer_cancel(&p->em485->start_tx_timer);
	hrtimer_cancel(&p->em485->stop_tx_timer);
	kfree(p->em485);
	p->em485 = nullptr;
}

int serial8250_em485_config(struct uart_port *port, struct ktermios *, struct serial_rs485 *rs485)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (!(rs485->flags & RS485_ENABLED)) {
		serial8250_em485_destroy(up);
		return 0;
	}
	return serial8250_em485_init(up);
}

void serial8250_em485_start_tx(struct uart_8250_port *up)
{
	unsigned int mcr = serial_in(up, UART_MCR);

	if (!(up->port.rs485.flags & RS485_RX_DURING_TX))
		serial8250_stop_rx_mask(up);
	if (up->port.rs485.flags & RS485_RTS_ON_SEND)
		mcr |= UART_MCR_RTS;
	else
		mcr &= ~UART_MCR_RTS;
	serial_out(up, UART_MCR, (int)mcr);
}

void serial8250_em485_stop_tx(struct uart_8250_port *p)
{
	unsigned int mcr = serial_in(p, UART_MCR);

	if (p->port.rs485.flags & RS485_RTS_AFTER_SEND)
		mcr |= UART_MCR_RTS;
	else
		mcr &= ~UART_MCR_RTS;
	serial_out(p, UART_MCR, (int)mcr);

	// What arrived while the port was sending is the port's own echo: drop it.
	if (!(p->port.rs485.flags & RS485_RX_DURING_TX)) {
		serial8250_clear_and_reinit_fifos(p);
		p->port.read_status_mask |= UART_LSR_DR;
		p->ier |= UART_IER_RLSI | UART_IER_RDI;
		serial_out(p, UART_IER, p->ier);
	}
}

// Transmission starts: RTS goes to its sending level first, after the before-send wait.
void serial8250_em485_begin_tx(struct uart_8250_port *up)
{
	struct uart_8250_em485 *em485 = up->em485;

	if (em485->active_timer == &em485->start_tx_timer)
		return;
	if (em485->active_timer == &em485->stop_tx_timer)
		hrtimer_try_to_cancel(&em485->stop_tx_timer);
	em485->active_timer = nullptr;

	if (em485->tx_stopped) {
		em485->tx_stopped = 0;
		up->rs485_start_tx(up);
		if (up->port.rs485.delay_rts_before_send > 0) {
			em485->active_timer = &em485->start_tx_timer;
			start_hrtimer_ns(&em485->start_tx_timer,
					 (u64)up->port.rs485.delay_rts_before_send * NSEC_PER_MSEC);
			return;
		}
	}
	serial8250_em485_start_tx_now(up);
}

// The queue ran empty and the shift register is empty (or nearly): RTS returns to its
// after-send level once the stop delay and the after-send wait have passed.
void serial8250_em485_end_tx(struct uart_8250_port *p, u64 stop_delay)
{
	struct uart_8250_em485 *em485 = p->em485;

	stop_delay += (u64)p->port.rs485.delay_rts_after_send * NSEC_PER_MSEC;
	if (stop_delay > 0) {
		em485->active_timer = &em485->stop_tx_timer;
		start_hrtimer_ns(&em485->stop_tx_timer, stop_delay);
	} else {
		p->rs485_stop_tx(p);
		em485->active_timer = nullptr;
		em485->tx_stopped = 1;
	}
}

} // extern "C"
