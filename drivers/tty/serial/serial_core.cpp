// The serial core: every port of a UART driver becomes a terminal line. Each line keeps a
// uart_state (its lasting tty port and the link to the hardware port); the terminal
// operations run on the driver's uart_ops, with the transmit queue, flow control, break,
// line settings and modem lines handled here. Also the helpers drivers call from their
// interrupt handlers and the baud-rate and divisor arithmetic.
#define pr_fmt(fmt) "serial: " fmt
#include <orvex/serial_core.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/config.h>
#include <orvex/console.h>
#include <orvex/errno.h>
#include <orvex/delay.h>
#include <orvex/gfp.h>
#include <orvex/property.h>
#include <orvex/irq.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/sched/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/timer.h>
#include <orvex/kstrtox.h>
#include <orvex/ratelimit.h>
#include <orvex/security.h>
#include <orvex/seq_file.h>
#include <orvex/sprintf.h>
#include <orvex/sysfs.h>
#include <orvex/uaccess.h>

// Rate-limited messages: at most a burst per interval from each call site.
#define uart_ratelimited(fn, f, ...)                                                       \
	do {                                                                               \
		static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL,              \
					      DEFAULT_RATELIMIT_BURST);                    \
		if (__ratelimit(&_rs))                                                     \
			fn(f, ##__VA_ARGS__);                                              \
	} while (0)

extern "C" {

static void tport_set(struct tty_port *port, int bit, bool on)
{
	if (on)
		set_bit(bit, &port->iflags);
	else
		clear_bit(bit, &port->iflags);
}

// Lines whose state the tty layer handed to us.
static struct uart_state *tty_state(struct tty_struct *tty)
{
	return static_cast<struct uart_state *>(tty->driver_data);
}

// A reference on the attached hardware port, for the paths that run without the port
// mutex; none when the port is being (or has been) detached.
static struct uart_port *uart_port_ref(struct uart_state *state)
{
	if (!atomic_add_unless(&state->refcount, 1, 0))
		return nullptr;
	return READ_ONCE(state->uart_port);
}

static void uart_port_deref(struct uart_port *uport)
{
	if (atomic_dec_and_test(&uport->state->refcount))
		wake_up(&uport->state->remove_wait);
}

// Port lock. Non-blocking consoles are not registered in this image, so no console's
// device ownership has to be taken beside the spin lock.
void uart_port_lock_irqsave(struct uart_port *up, unsigned long *flags) __no_lock_analysis
{
	spin_lock_irqsave(&up->lock, *flags);
}

void uart_port_unlock_irqrestore(struct uart_port *up, unsigned long flags) __no_lock_analysis
{
	spin_unlock_irqrestore(&up->lock, flags);
}

void uart_port_lock(struct uart_port *up) __no_lock_analysis { spin_lock(&up->lock); }
void uart_port_unlock(struct uart_port *up) __no_lock_analysis { spin_unlock(&up->lock); }

// The port and its lock for one scope, taken only when the reference succeeded.
class uart_port_ref_lock {
public:
	explicit uart_port_ref_lock(struct uart_state *state) : port_(uart_port_ref(state))
	{
		if (port_)
			uart_port_lock_irqsave(port_, &flags_);
	}
	~uart_port_ref_lock()
	{
		if (port_) {
			uart_port_unlock_irqrestore(port_, flags_);
			uart_port_deref(port_);
		}
	}
	uart_port_ref_lock(const uart_port_ref_lock &) = delete;
	uart_port_ref_lock &operator=(const uart_port_ref_lock &) = delete;
	struct uart_port *port() const { return port_; }

private:
	struct uart_port *port_;
	unsigned long flags_ = 0;
};

bool uart_console(const struct uart_port *port)
{
	return port->cons && port->cons->index == (short)port->line;
}

bool uart_console_registered(const struct uart_port *port)
{
	if (!uart_console(port))
		return false;
	const struct console *c;
	bool found = false;
	int cookie = console_srcu_read_lock();
	for_each_console_srcu(c) {
		if (c == port->cons) {
			found = true;
			break;
		}
	}
	console_srcu_read_unlock(cookie);
	return found;
}

// ---------------------------------------------------------------------------------------
// The transmit queue: the tty port's byte FIFO over one page.

static unsigned int xmit_used(const struct tty_port *port)
{
	return port->xmit_fifo.in - port->xmit_fifo.out;
}

static unsigned int xmit_room(const struct tty_port *port)
{
	if (!port->xmit_buf)
		return 0;
	return port->xmit_fifo.mask + 1 - xmit_used(port);
}

static void xmit_reset(struct tty_port *port)
{
	port->xmit_fifo.in = port->xmit_fifo.out = 0;
}

static void xmit_detach(struct tty_port *port)
{
	port->xmit_buf = nullptr;
	port->xmit_fifo.data = nullptr;
	port->xmit_fifo.mask = 0;
	xmit_reset(port);
}

// Frees the transmit page outside the port lock.
static void uart_free_xmit_buf(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	unsigned long flags;
	u8 *page;

	struct uart_port *uport = uart_port_ref(state);
	if (uport)
		uart_port_lock_irqsave(uport, &flags);
	page = port->xmit_buf;
	xmit_detach(port);
	if (uport) {
		uart_port_unlock_irqrestore(uport, flags);
		uart_port_deref(uport);
	}
	if (page)
		free_page((unsigned long)page);
}

static int uart_alloc_xmit_buf(struct tty_port *port, struct uart_port *uport)
{
	unsigned long page = get_zeroed_page(GFP_KERNEL);
	unsigned long flags;
	if (!page)
		return -ENOMEM;
	uart_port_lock_irqsave(uport, &flags);
	if (!port->xmit_buf) {
		port->xmit_buf = (u8 *)page;
		__kfifo_init(&port->xmit_fifo, port->xmit_buf, PAGE_SIZE, 1);
		page = 0;
	}
	uart_port_unlock_irqrestore(uport, flags);
	if (page)
		free_page(page);
	return 0;
}

// ---------------------------------------------------------------------------------------
// Power, modem lines and transmission.

void uart_change_pm(struct uart_state *state, enum uart_pm_state pm_state)
{
	struct uart_port *port = state->uart_port;
	if (state->pm_state == pm_state)
		return;
	if (port && port->ops->pm)
		port->ops->pm(port, pm_state, state->pm_state);
	state->pm_state = pm_state;
}

static bool uart_rs485_enabled(const struct uart_port *port)
{
	return port->rs485.flags & RS485_ENABLED;
}

void uart_update_mctrl(struct uart_port *port, unsigned int set, unsigned int clear)
{
	unsigned long flags;
	uart_port_lock_irqsave(port, &flags);
	unsigned int old = port->mctrl;
	port->mctrl = (old & ~clear) | set;
	if (old != port->mctrl && !uart_rs485_enabled(port))
		port->ops->set_mctrl(port, port->mctrl);
	uart_port_unlock_irqrestore(port, flags);
}

static void uart_port_dtr_rts(struct uart_port *port, bool active)
{
	if (active)
		uart_update_mctrl(port, TIOCM_DTR | TIOCM_RTS, 0);
	else
		uart_update_mctrl(port, 0, TIOCM_DTR | TIOCM_RTS);
}

// Port lock held.
static void __uart_start(struct uart_state *state)
{
	struct uart_port *port = state->uart_port;
	struct tty_struct *tty = state->port.itty;

	if (!port || (port->flags & UPORT_DEAD))
		return;
	if ((tty && tty->flow.stopped) || port->hw_stopped)
		return;
	port->ops->start_tx(port);
}

static void uart_start(struct tty_struct *tty)
{
	struct uart_state *state = tty_state(tty);
	uart_port_ref_lock p(state);
	// Without a reference the port may be in the middle of being detached.
	if (p.port())
		__uart_start(state);
}

static void uart_stop(struct tty_struct *tty)
{
	uart_port_ref_lock p(tty_state(tty));
	if (p.port())
		p.port()->ops->stop_tx(p.port());
}

// ---------------------------------------------------------------------------------------
// Start-up, line settings and shut-down.

void uart_change_line_settings(struct tty_struct *tty, struct uart_state *state,
			       const struct ktermios *old)
{
	struct uart_port *uport = state->uart_port;
	unsigned long flags;

	if (!tty || !uport || uport->type == PORT_UNKNOWN)
		return;
	struct ktermios *termios = &tty->termios;
	unsigned int cflag = termios->c_cflag;

	uport->ops->set_termios(uport, termios, old);

	uart_port_lock_irqsave(uport, &flags);
	if (cflag & CRTSCTS)
		uport->status |= USTAT_CTS_ENABLE;
	else
		uport->status &= ~USTAT_CTS_ENABLE;
	if (cflag & CLOCAL)
		uport->status &= ~USTAT_DCD_ENABLE;
	else
		uport->status |= USTAT_DCD_ENABLE;

	bool old_hw_stopped = uport->hw_stopped;
	uport->hw_stopped = uart_softcts_mode(uport) && !(uport->ops->get_mctrl(uport) & TIOCM_CTS);
	if (uport->hw_stopped != old_hw_stopped) {
		if (!old_hw_stopped)
			uport->ops->stop_tx(uport);
		else
			__uart_start(state);
	}
	uart_port_unlock_irqrestore(uport, flags);
}

// The hardware part of start-up: 0, 1 (nothing to start) or a negative errno.
static int uart_port_startup(struct tty_struct *tty, struct uart_state *state, bool init_hw)
{
	struct uart_port *uport = state->uart_port;
	int retval;

	if (uport->type == PORT_UNKNOWN)
		return 1;
	uart_change_pm(state, UART_PM_STATE_ON);

	retval = uart_alloc_xmit_buf(&state->port, uport);
	if (retval)
		return retval;

	retval = uport->ops->startup(uport);
	if (retval == 0) {
		if (uart_console(uport) && uport->cons->cflag) {
			tty->termios.c_cflag = (tcflag_t)uport->cons->cflag;
			tty->termios.c_ispeed = uport->cons->ispeed;
			tty->termios.c_ospeed = uport->cons->ospeed;
			uport->cons->cflag = 0;
			uport->cons->ispeed = 0;
			uport->cons->ospeed = 0;
		}
		uart_change_line_settings(tty, state, nullptr);
		if (init_hw && (tty->termios.c_cflag & CBAUD))
			uart_port_dtr_rts(uport, true);
	}

	// An administrator may still reconfigure a port that failed to start.
	if (retval && capable(CAP_SYS_ADMIN))
		return 1;
	return retval;
}

int uart_startup(struct tty_struct *tty, struct uart_state *state, bool init_hw)
{
	struct tty_port *port = &state->port;
	int retval;

	if (tty_port_initialized(port))
		goto out_base_port_startup;

	retval = uart_port_startup(tty, state, init_hw);
	if (retval) {
		set_bit(TTYF_IO_ERROR, &tty->flags);
		return retval;
	}
	// Started: a terminal that a reconfiguration shut down on the way can do I/O again.
	clear_bit(TTYF_IO_ERROR, &tty->flags);

out_base_port_startup:
	struct uart_port *uport = state->uart_port;
	if (!uport)
		return -EIO;
	serial_base_port_startup(uport);
	return 0;
}

// The driver's shut-down, once no handler of the port's interrupt runs any more.
static void uart_port_shutdown(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = state->uart_port;

	wake_up_interruptible(&port->delta_msr_wait);
	if (uport) {
		uport->ops->shutdown(uport);
		synchronize_irq(uport->irq);
	}
}

void uart_shutdown(struct tty_struct *tty, struct uart_state *state)
{
	struct uart_port *uport = state->uart_port;
	struct tty_port *port = &state->port;

	if (tty)
		set_bit(TTYF_IO_ERROR, &tty->flags);
	if (uport)
		serial_base_port_shutdown(uport);

	if (tty_port_initialized(port)) {
		tport_set(port, TPORT_INITIALIZED, false);
		if (uport && uart_console(uport) && tty) {
			uport->cons->cflag = (int)tty->termios.c_cflag;
			uport->cons->ispeed = tty->termios.c_ispeed;
			uport->cons->ospeed = tty->termios.c_ospeed;
		}
		if (uport && (!tty || (tty->termios.c_cflag & HUPCL)))
			uart_port_dtr_rts(uport, false);
		uart_port_shutdown(port);
	}

	tport_set(port, TPORT_SUSPENDED, false);
	uart_free_xmit_buf(port);
}

// ---------------------------------------------------------------------------------------
// Terminal operations.

static int uart_install(struct tty_driver *driver, struct tty_struct *tty)
{
	struct uart_driver *drv = static_cast<struct uart_driver *>(driver->driver_state);
	struct uart_state *state = drv->state + tty->index;

	tty->driver_data = state;
	return tty_standard_install(driver, tty);
}

static int uart_open(struct tty_struct *tty, struct file *filp)
{
	struct uart_state *state = tty_state(tty);
	int retval = tty_port_open(&state->port, tty, filp);
	return retval > 0 ? 0 : retval;
}

static int uart_port_activate(struct tty_port *port, struct tty_struct *tty)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = state->uart_port;

	if (!uport || (uport->flags & UPORT_DEAD))
		return -ENXIO;
	// Start-up leaves the modem lines to the carrier wait.
	int ret = uart_startup(tty, state, false);
	if (ret > 0)
		tport_set(port, TPORT_ACTIVE, true);
	return ret;
}

static void uart_close(struct tty_struct *tty, struct file *filp)
{
	struct uart_state *state = tty_state(tty);

	if (!state) {
		struct uart_driver *drv = static_cast<struct uart_driver *>(tty->driver->driver_state);
		struct tty_port *port = &drv->state[tty->index].port;
		unsigned long flags;
		spin_lock_irqsave(&port->lock, flags);
		--port->count;
		spin_unlock_irqrestore(&port->lock, flags);
		return;
	}
	pr_debug("uart_close(%d) called\n", tty->index);
	tty_port_close(&state->port, tty, filp);
}

static void uart_tty_port_shutdown(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = state->uart_port;
	unsigned long flags;

	if (WARN(!uport, "detached port still initialized!\n"))
		return;
	uart_port_lock_irqsave(uport, &flags);
	uport->ops->stop_rx(uport);
	uart_port_unlock_irqrestore(uport, flags);

	serial_base_port_shutdown(uport);
	uart_port_shutdown(port);
	tport_set(port, TPORT_SUSPENDED, false);
	uart_free_xmit_buf(port);
	uart_change_pm(state, UART_PM_STATE_OFF);
}

static ssize_t uart_write(struct tty_struct *tty, const u8 *buf, size_t count)
{
	struct uart_state *state = tty_state(tty);

	if (WARN_ON(!state))
		return -EL3HLT;
	uart_port_ref_lock p(state);
	if (!p.port() || !state->port.xmit_buf)
		return 0;
	unsigned int room = xmit_room(&state->port);
	unsigned int n = count < room ? (unsigned int)count : room;
	__kfifo_in(&state->port.xmit_fifo, buf, n);
	__uart_start(state);
	return n;
}

static int uart_put_char(struct tty_struct *tty, u8 ch)
{
	struct uart_state *state = tty_state(tty);
	uart_port_ref_lock p(state);
	if (!p.port() || !xmit_room(&state->port))
		return 0;
	return (int)__kfifo_in(&state->port.xmit_fifo, &ch, 1);
}

static void uart_flush_chars(struct tty_struct *tty) { uart_start(tty); }

static unsigned int uart_write_room(struct tty_struct *tty)
{
	struct uart_state *state = tty_state(tty);
	uart_port_ref_lock p(state);
	return xmit_room(&state->port);
}

static unsigned int uart_chars_in_buffer(struct tty_struct *tty)
{
	struct uart_state *state = tty_state(tty);
	uart_port_ref_lock p(state);
	return xmit_used(&state->port);
}

static void uart_flush_buffer(struct tty_struct *tty)
{
	struct uart_state *state = tty_state(tty);

	if (WARN_ON(!state))
		return;
	{
		uart_port_ref_lock p(state);
		if (!p.port())
			return;
		xmit_reset(&state->port);
		if (p.port()->ops->flush_buffer)
			p.port()->ops->flush_buffer(p.port());
	}
	tty_port_tty_wakeup(&state->port);
}

static void uart_send_xchar(struct tty_struct *tty, u8 ch)
{
	struct uart_state *state = tty_state(tty);
	struct uart_port *port = uart_port_ref(state);
	unsigned long flags;

	if (!port)
		return;
	if (port->ops->send_xchar) {
		port->ops->send_xchar(port, (char)ch);
	} else {
		uart_port_lock_irqsave(port, &flags);
		port->x_char = ch;
		if (ch)
			port->ops->start_tx(port);
		uart_port_unlock_irqrestore(port, flags);
	}
	uart_port_deref(port);
}

// Throttle (true) or unthrottle: what the hardware does not do itself, the core does by
// RTS or by the STOP and START characters.
static void uart_throttle_common(struct tty_struct *tty, bool throttle)
{
	struct uart_state *state = tty_state(tty);
	struct uart_port *port = uart_port_ref(state);
	if (!port)
		return;

	upstat_t mask = USTAT_SYNC_FIFO;
	if (tty->termios.c_iflag & IXOFF)
		mask |= USTAT_AUTOXOFF;
	if (tty->termios.c_cflag & CRTSCTS)
		mask |= USTAT_AUTORTS;

	if (port->status & mask) {
		if (throttle)
			port->ops->throttle(port);
		else
			port->ops->unthrottle(port);
		mask &= ~port->status;
	}
	if (mask & USTAT_AUTORTS) {
		if (throttle)
			uart_update_mctrl(port, 0, TIOCM_RTS);
		else
			uart_update_mctrl(port, TIOCM_RTS, 0);
	}
	if (mask & USTAT_AUTOXOFF)
		uart_send_xchar(tty, throttle ? tty->termios.c_cc[VSTOP] : tty->termios.c_cc[VSTART]);
	uart_port_deref(port);
}

static void uart_throttle(struct tty_struct *tty) { uart_throttle_common(tty, true); }
static void uart_unthrottle(struct tty_struct *tty) { uart_throttle_common(tty, false); }

static void uart_set_termios(struct tty_struct *tty, const struct ktermios *old_termios)
{
	struct uart_state *state = tty_state(tty);
	bool sw_changed = false;

	mutex_lock(&state->port.mutex);
	struct uart_port *uport = state->uart_port;
	if (!uport)
		goto out;

	{
		tcflag_t iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
		if (uport->flags & UPORT_SOFT_FLOW) {
			iflag_mask |= IXANY | IXON | IXOFF;
			sw_changed = tty->termios.c_cc[VSTART] != old_termios->c_cc[VSTART] ||
				     tty->termios.c_cc[VSTOP] != old_termios->c_cc[VSTOP];
		}
		unsigned int cflag = tty->termios.c_cflag;
		if ((cflag ^ old_termios->c_cflag) == 0 &&
		    tty->termios.c_ospeed == old_termios->c_ospeed &&
		    tty->termios.c_ispeed == old_termios->c_ispeed &&
		    ((tty->termios.c_iflag ^ old_termios->c_iflag) & iflag_mask) == 0 && !sw_changed)
			goto out;

		uart_change_line_settings(tty, state, old_termios);
		// The driver may have changed the settings.
		cflag = tty->termios.c_cflag;
		if ((old_termios->c_cflag & CBAUD) && !(cflag & CBAUD)) {
			uart_port_dtr_rts(uport, false);
		} else if (!(old_termios->c_cflag & CBAUD) && (cflag & CBAUD)) {
			unsigned int mask = TIOCM_DTR;
			if (!(cflag & CRTSCTS) || !test_bit(TTYF_THROTTLED, &tty->flags))
				mask |= TIOCM_RTS;
			uart_update_mctrl(uport, mask, 0);
		}
	}
out:
	mutex_unlock(&state->port.mutex);
}

static int uart_break_ctl(struct tty_struct *tty, int break_state)
{
	struct uart_state *state = tty_state(tty);
	mutex_guard g(&state->port.mutex);
	struct uart_port *uport = state->uart_port;
	if (!uport)
		return -EIO;
	if (uport->type != PORT_UNKNOWN && uport->ops->break_ctl)
		uport->ops->break_ctl(uport, break_state);
	return 0;
}

static int uart_tiocmget(struct tty_struct *tty)
{
	struct uart_state *state = tty_state(tty);
	mutex_guard g(&state->port.mutex);
	struct uart_port *uport = state->uart_port;
	unsigned long flags;

	if (!uport || tty_io_error(tty))
		return -EIO;
	uart_port_lock_irqsave(uport, &flags);
	int result = (int)(uport->mctrl | uport->ops->get_mctrl(uport));
	uart_port_unlock_irqrestore(uport, flags);
	return result;
}

static int uart_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
	struct uart_state *state = tty_state(tty);
	mutex_guard g(&state->port.mutex);
	struct uart_port *uport = state->uart_port;

	if (!uport || tty_io_error(tty))
		return -EIO;
	uart_update_mctrl(uport, set, clear);
	return 0;
}

static bool uart_carrier_raised(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	uart_port_ref_lock p(state);

	// A detached port cannot tell: let the open go on.
	if (WARN_ON(!p.port()))
		return true;
	struct uart_port *uport = p.port();
	if (uport->ops->enable_ms)
		uport->ops->enable_ms(uport);
	return uport->ops->get_mctrl(uport) & TIOCM_CAR;
}

static void uart_dtr_rts(struct tty_port *port, bool active)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = uart_port_ref(state);
	if (!uport)
		return;
	uart_port_dtr_rts(uport, active);
	uart_port_deref(uport);
}

static void uart_wait_until_sent(struct tty_struct *tty, int timeout)
{
	struct uart_state *state = tty_state(tty);
	struct uart_port *port = uart_port_ref(state);
	if (!port)
		return;
	if (port->type == PORT_UNKNOWN || port->fifosize == 0) {
		uart_port_deref(port);
		return;
	}

	unsigned long char_time = nsecs_to_jiffies(port->frame_time / 5);
	if (char_time == 0)
		char_time = 1;
	if (timeout && (unsigned long)timeout < char_time)
		char_time = (unsigned long)timeout;

	if (!uart_cts_enabled(port)) {
		unsigned long fifo_timeout =
			nsecs_to_jiffies((u64)port->frame_time * port->fifosize + 20ULL * NSEC_PER_MSEC);
		if (fifo_timeout == 0)
			fifo_timeout = 1;
		if (timeout == 0 || (unsigned long)timeout > 2 * fifo_timeout)
			timeout = (int)(2 * fifo_timeout);
	}

	unsigned long expire = jiffies + (unsigned long)timeout;
	pr_debug("uart_wait_until_sent(%u), jiffies=%lu, expire=%lu...\n", port->line, jiffies,
		 expire);

	while (!port->ops->tx_empty(port)) {
		msleep_interruptible(jiffies_to_msecs(char_time));
		if (signal_pending(get_current()))
			break;
		if (timeout && time_after(jiffies, expire))
			break;
	}
	uart_port_deref(port);
}

static void uart_hangup(struct tty_struct *tty)
{
	struct uart_state *state = tty_state(tty);
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	unsigned long flags;

	pr_debug("uart_hangup(%d)\n", tty->index);
	mutex_lock(&port->mutex);
	uport = state->uart_port;
	WARN(!uport, "hangup of detached port!\n");

	if (tty_port_active(port)) {
		uart_flush_buffer(tty);
		uart_shutdown(tty, state);
		spin_lock_irqsave(&port->lock, flags);
		port->count = 0;
		spin_unlock_irqrestore(&port->lock, flags);
		tport_set(port, TPORT_ACTIVE, false);
		tty_port_tty_set(port, nullptr);
		if (uport && !uart_console(uport))
			uart_change_pm(state, UART_PM_STATE_OFF);
		wake_up_interruptible(&port->open_wait);
		wake_up_interruptible(&port->delta_msr_wait);
	}
	mutex_unlock(&port->mutex);
}

static void uart_set_ldisc(struct tty_struct *tty)
{
	struct uart_state *state = tty_state(tty);
	struct tty_port *port = &state->port;

	if (!tty_port_initialized(port))
		return;
	mutex_guard g(&port->mutex);
	struct uart_port *uport = state->uart_port;
	if (uport && uport->ops->set_ldisc)
		uport->ops->set_ldisc(uport, &tty->termios);
}

// ---------------------------------------------------------------------------------------
// Helpers for drivers.

unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios,
				const struct ktermios *old, unsigned int min, unsigned int max)
{
	unsigned int altbaud;
	bool hung_up = false;

	switch (port->flags & UPORT_SPEED_MASK) {
	case UPORT_SPEED_HI:
		altbaud = 57600;
		break;
	case UPORT_SPEED_VHI:
		altbaud = 115200;
		break;
	case UPORT_SPEED_SHI:
		altbaud = 230400;
		break;
	case UPORT_SPEED_WARP:
		altbaud = 460800;
		break;
	default:
		altbaud = 38400;
		break;
	}

	for (int pass = 0; pass < 2; pass++) {
		unsigned int baud = tty_termios_baud_rate(termios);
		if (pass == 0 && baud == 38400)
			baud = altbaud;
		// B0: the line hangs up; answer with a usable rate and leave the termios alone.
		if (baud == 0) {
			hung_up = true;
			baud = 9600;
		}
		if (baud >= min && baud <= max)
			return baud;

		termios->c_cflag &= ~(CBAUD | CBAUDEX);
		if (old) {
			if (!hung_up) {
				speed_t rate = tty_termios_baud_rate(old);
				tty_termios_encode_baud_rate(termios, rate, rate);
			}
			old = nullptr;
			continue;
		}
		if (!hung_up) {
			if (baud <= min)
				tty_termios_encode_baud_rate(termios, min + 1, min + 1);
			else
				tty_termios_encode_baud_rate(termios, max - 1, max - 1);
		}
	}
	return 0;
}

unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud)
{
	if (baud == 38400 && (port->flags & UPORT_SPEED_MASK) == UPORT_SPEED_CUSTOM)
		return port->custom_divisor;
	return (port->uartclk + 8 * baud) / (16 * baud);
}

void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud)
{
	u64 frame_time = (u64)tty_get_frame_size(cflag) * NSEC_PER_SEC;
	port->frame_time = (unsigned int)((frame_time + baud - 1) / baud);
}

void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, u8 ch,
		      u8 flag)
{
	struct tty_port *tport = &port->state->port;

	if ((status & port->ignore_status_mask & ~overrun) == 0)
		if (tty_insert_flip_char(tport, ch, flag) == 0)
			++port->icount.buf_overrun;
	// An overrun is reported after the character it came with, never in its place.
	if (status & ~port->ignore_status_mask & overrun)
		if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
			++port->icount.buf_overrun;
}

void uart_handle_dcd_change(struct uart_port *uport, bool active)
{
	struct tty_port *port = &uport->state->port;
	struct tty_struct *tty = port->tty;

	if (tty) {
		struct tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->dcd_change)
				ld->ops->dcd_change(tty, active);
			tty_ldisc_deref(ld);
		}
	}
	uport->icount.dcd++;
	if (uport->status & USTAT_DCD_ENABLE) {
		if (active)
			wake_up_interruptible(&port->open_wait);
		else if (tty)
			tty_hangup(tty);
	}
}

void uart_handle_cts_change(struct uart_port *uport, bool active)
{
	uport->icount.cts++;
	if (!uart_softcts_mode(uport))
		return;
	if (uport->hw_stopped) {
		if (active) {
			uport->hw_stopped = false;
			uport->ops->start_tx(uport);
			uart_write_wakeup(uport);
		}
	} else if (!active) {
		uport->hw_stopped = true;
		uport->ops->stop_tx(uport);
	}
}

void uart_write_wakeup(struct uart_port *port)
{
	tty_port_tty_wakeup(&port->state->port);
}

void uart_xchar_out(struct uart_port *uport, int offset)
{
	uport->serial_out(uport, offset, uport->x_char);
	uport->icount.tx++;
	uport->x_char = 0;
}

// ---------------------------------------------------------------------------------------
// Port settings: TIOCGSERIAL and TIOCSSERIAL.

// Reasons the lockdown policy is asked about.
enum lockdown_reason : int {
	LOCKDOWN_TIOCSSERIAL = 12,
};

// 0, or -EIO without a port (the record then stays zero).
static int uart_get_info(struct tty_port *port, struct serial_struct *retinfo)
{
	struct uart_state *state = container_of(port, struct uart_state, port);

	memset(retinfo, 0, sizeof(*retinfo));
	mutex_guard g(&port->mutex);
	struct uart_port *uport = state->uart_port;
	if (!uport)
		return -EIO;

	retinfo->type = (int)uport->type;
	retinfo->line = (int)uport->line;
	retinfo->port = (unsigned int)uport->iobase;
	retinfo->port_high = (unsigned int)((u64)uport->iobase >> 32);
	retinfo->irq = (int)uport->irq;
	retinfo->flags = (int)(unsigned int)uport->flags;
	retinfo->xmit_fifo_size = (int)uport->fifosize;
	retinfo->baud_base = (int)(uport->uartclk / 16);
	retinfo->close_delay = (unsigned short)(jiffies_to_msecs(port->close_delay) / 10);
	retinfo->closing_wait = port->closing_wait == ASYNC_CLOSING_WAIT_NONE
					? ASYNC_CLOSING_WAIT_NONE
					: (unsigned short)(jiffies_to_msecs(port->closing_wait) / 10);
	retinfo->custom_divisor = (int)uport->custom_divisor;
	retinfo->hub6 = uport->hub6;
	retinfo->io_type = (char)uport->iotype;
	retinfo->iomem_reg_shift = uport->regshift;
	retinfo->iomem_base = (unsigned char *)(unsigned long)uport->mapbase;
	return 0;
}

static int uart_get_info_user(struct tty_struct *tty, struct serial_struct *ss)
{
	return uart_get_info(&tty_state(tty)->port, ss);
}

// Port mutex held.
static int uart_set_info(struct tty_struct *tty, struct tty_port *port, struct uart_state *state,
			 struct serial_struct *new_info)
{
	struct uart_port *uport = state->uart_port;
	unsigned long new_port;
	unsigned int change_irq, change_port, closing_wait;
	unsigned int old_custom_divisor, close_delay;
	upf_t old_flags, new_flags;
	int retval;

	if (!uport)
		return -EIO;

	new_port = new_info->port;
	if (sizeof(new_port) > 4)
		new_port += (unsigned long)new_info->port_high << 32;

	if (new_info->irq == 2)
		new_info->irq = 9;
	close_delay = (unsigned int)msecs_to_jiffies(new_info->close_delay * 10u);
	closing_wait = new_info->closing_wait == ASYNC_CLOSING_WAIT_NONE
			       ? ASYNC_CLOSING_WAIT_NONE
			       : (unsigned int)msecs_to_jiffies(new_info->closing_wait * 10u);

	change_irq = !(uport->flags & UPORT_FIXED_PORT) && (unsigned int)new_info->irq != uport->irq;
	change_port = !(uport->flags & UPORT_FIXED_PORT) &&
		      (new_port != uport->iobase ||
		       (unsigned long)new_info->iomem_base != uport->mapbase ||
		       new_info->hub6 != uport->hub6 || new_info->io_type != (char)uport->iotype ||
		       new_info->iomem_reg_shift != uport->regshift ||
		       (unsigned int)new_info->type != uport->type);

	old_flags = uport->flags;
	new_flags = (old_flags & ~UPORT_CHANGE_MASK) | ((upf_t)(unsigned int)new_info->flags & UPORT_CHANGE_MASK);
	old_custom_divisor = uport->custom_divisor;

	if (!(uport->flags & UPORT_FIXED_PORT)) {
		unsigned int uartclk = (unsigned int)new_info->baud_base * 16;
		if (uartclk == 0)
			return -EINVAL;
	}

	if (!capable(CAP_SYS_ADMIN)) {
		if (change_irq || change_port ||
		    (unsigned int)new_info->baud_base != uport->uartclk / 16 ||
		    close_delay != port->close_delay || closing_wait != port->closing_wait ||
		    (new_info->xmit_fifo_size && (unsigned int)new_info->xmit_fifo_size != uport->fifosize) ||
		    ((new_flags ^ old_flags) & ~UPORT_USR_MASK))
			return -EPERM;
		uport->flags = (uport->flags & ~UPORT_USR_MASK) | (new_flags & UPORT_USR_MASK);
		uport->custom_divisor = (unsigned int)new_info->custom_divisor;
		goto check_and_exit;
	}

	if (change_irq || change_port) {
		retval = security_locked_down(LOCKDOWN_TIOCSSERIAL);
		if (retval)
			return retval;
	}

	retval = 0;
	if (uport->ops->verify_port)
		retval = uport->ops->verify_port(uport, new_info);
	if (new_info->irq < 0 || new_info->irq >= nr_irqs || new_info->baud_base < 9600)
		retval = -EINVAL;
	if (retval)
		return retval;

	if (change_port || change_irq) {
		// Only the one user may move the port under itself.
		if (port->count + port->blocked_open > 1)
			return -EBUSY;
		uart_shutdown(tty, state);
	}

	if (change_port) {
		unsigned long old_iobase = uport->iobase;
		unsigned int old_type = uport->type;
		unsigned int old_hub6 = uport->hub6;
		u8 old_iotype = uport->iotype;
		u8 old_shift = uport->regshift;
		u64 old_mapbase = uport->mapbase;

		if (old_type != PORT_UNKNOWN && uport->ops->release_port)
			uport->ops->release_port(uport);

		uport->iobase = new_port;
		uport->type = (unsigned int)new_info->type;
		uport->hub6 = (u8)new_info->hub6;
		uport->iotype = (u8)new_info->io_type;
		uport->regshift = (u8)new_info->iomem_reg_shift;
		uport->mapbase = (unsigned long)new_info->iomem_base;

		if (uport->type != PORT_UNKNOWN && uport->ops->request_port) {
			retval = uport->ops->request_port(uport);
			if (retval) {
				// Put the old port back where it was, if it can be had again.
				uport->iobase = old_iobase;
				uport->type = old_type;
				uport->hub6 = (u8)old_hub6;
				uport->iotype = old_iotype;
				uport->regshift = old_shift;
				uport->mapbase = old_mapbase;
				if (old_type != PORT_UNKNOWN) {
					if (uport->ops->request_port && uport->ops->request_port(uport))
						uport->type = PORT_UNKNOWN;
					return -EBUSY;
				}
				return retval;
			}
		}
	}

	if (change_irq)
		uport->irq = (unsigned int)new_info->irq;
	if (!(uport->flags & UPORT_FIXED_PORT))
		uport->uartclk = (unsigned int)new_info->baud_base * 16;
	uport->flags = (uport->flags & ~UPORT_CHANGE_MASK) | (new_flags & UPORT_CHANGE_MASK);
	uport->custom_divisor = (unsigned int)new_info->custom_divisor;
	port->close_delay = close_delay;
	port->closing_wait = (unsigned short)closing_wait;
	if (new_info->xmit_fifo_size)
		uport->fifosize = (unsigned int)new_info->xmit_fifo_size;

check_and_exit:
	if (uport->type == PORT_UNKNOWN)
		return 0;
	if (tty_port_initialized(port)) {
		if (((old_flags ^ uport->flags) & UPORT_SPEED_MASK) ||
		    old_custom_divisor != uport->custom_divisor) {
			// The speed aliases are kept for old programs only.
			if (uport->flags & UPORT_SPEED_MASK)
				uart_ratelimited(pr_notice, "%s sets custom speed on %s. This is deprecated.\n",
						 get_current()->comm, tty ? tty_name(tty) : "NULL tty");
			uart_change_line_settings(tty, state, nullptr);
		}
		return 0;
	}
	retval = uart_startup(tty, state, true);
	if (retval == 0)
		tport_set(port, TPORT_INITIALIZED, true);
	if (retval > 0)
		retval = 0;
	return retval;
}

static int uart_set_info_user(struct tty_struct *tty, struct serial_struct *ss)
{
	struct uart_state *state = tty_state(tty);
	struct tty_port *port = &state->port;

	rwsem_write_guard w(&tty->termios_rwsem);
	mutex_guard g(&port->mutex);
	return uart_set_info(tty, port, state, ss);
}

// TIOCSERCONFIG: probe the port again.
static int uart_do_autoconfig(struct tty_struct *tty, struct uart_state *state)
{
	struct tty_port *port = &state->port;
	int ret;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (mutex_lock_interruptible(&port->mutex))
		return -ERESTARTSYS;

	struct uart_port *uport = state->uart_port;
	if (!uport) {
		ret = -EIO;
		goto out;
	}
	ret = -EBUSY;
	if (port->count != 1 || port->blocked_open)
		goto out;

	uart_shutdown(tty, state);
	if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
		uport->ops->release_port(uport);
	{
		int flags = UART_CONFIG_TYPE;
		if (uport->flags & UPORT_AUTO_IRQ)
			flags |= UART_CONFIG_IRQ;
		uport->ops->config_port(uport, flags);
	}
	ret = uart_startup(tty, state, true);
	if (ret == 0)
		tport_set(port, TPORT_INITIALIZED, true);
	if (ret > 0)
		ret = 0;
out:
	mutex_unlock(&port->mutex);
	return ret;
}

// ---------------------------------------------------------------------------------------
// Modem status, counters and the transmitter.

static void uart_enable_ms(struct uart_port *uport)
{
	if (uport->ops->enable_ms)
		uport->ops->enable_ms(uport);
}

static int uart_wait_modem_status(struct uart_state *state, unsigned long arg)
{
	struct tty_port *port = &state->port;
	struct uart_icount cprev, cnow;
	struct wait_queue_entry wait;
	unsigned long flags;
	int ret;

	struct uart_port *uport = uart_port_ref(state);
	if (!uport)
		return -EIO;
	uart_port_lock_irqsave(uport, &flags);
	cprev = uport->icount;
	uart_enable_ms(uport);
	uart_port_unlock_irqrestore(uport, flags);

	init_wait_entry(&wait, 0);
	for (;;) {
		prepare_to_wait(&port->delta_msr_wait, &wait, TASK_INTERRUPTIBLE);
		uart_port_lock_irqsave(uport, &flags);
		cnow = uport->icount;
		uart_port_unlock_irqrestore(uport, flags);

		if (((arg & TIOCM_RNG) && cnow.rng != cprev.rng) ||
		    ((arg & TIOCM_DSR) && cnow.dsr != cprev.dsr) ||
		    ((arg & TIOCM_CD) && cnow.dcd != cprev.dcd) ||
		    ((arg & TIOCM_CTS) && cnow.cts != cprev.cts)) {
			ret = 0;
			break;
		}
		schedule();
		if (signal_pending(get_current())) {
			ret = -ERESTARTSYS;
			break;
		}
		cprev = cnow;
	}
	finish_wait(&port->delta_msr_wait, &wait);
	uart_port_deref(uport);
	return ret;
}

static int uart_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount)
{
	struct uart_icount cnow;
	unsigned long flags;

	struct uart_port *uport = uart_port_ref(tty_state(tty));
	if (!uport)
		return -EIO;
	uart_port_lock_irqsave(uport, &flags);
	cnow = uport->icount;
	uart_port_unlock_irqrestore(uport, flags);
	uart_port_deref(uport);

	icount->cts = (int)cnow.cts;
	icount->dsr = (int)cnow.dsr;
	icount->rng = (int)cnow.rng;
	icount->dcd = (int)cnow.dcd;
	icount->rx = (int)cnow.rx;
	icount->tx = (int)cnow.tx;
	icount->frame = (int)cnow.frame;
	icount->overrun = (int)cnow.overrun;
	icount->parity = (int)cnow.parity;
	icount->brk = (int)cnow.brk;
	icount->buf_overrun = (int)cnow.buf_overrun;
	return 0;
}

static int uart_get_lsr_info(struct tty_struct *tty, struct uart_state *state,
			     user_ptr<unsigned int> value)
{
	struct uart_port *uport = state->uart_port;
	unsigned int result = uport->ops->tx_empty(uport);

	// The transmitter may be idle with characters still waiting here.
	if (uport->x_char || (xmit_used(&state->port) > 0 && !uart_tx_stopped(uport)))
		result &= ~TIOCSER_TEMT;
	return copy_to_user(value.cast<void>(), &result, sizeof(result)) ? -EFAULT : 0;
	(void)tty;
}

// ---------------------------------------------------------------------------------------
// RS-485 and ISO 7816.

static int uart_check_rs485_flags(struct uart_port *port, struct serial_rs485 *rs485)
{
	constexpr u32 common = RS485_ENABLED | RS485_RTS_ON_SEND | RS485_RTS_AFTER_SEND |
			       RS485_RX_DURING_TX | RS485_TERMINATE_BUS;
	static_assert(common == 0x37);
	u32 flags = rs485->flags;

	if (flags & ~common & ~port->rs485_supported.flags)
		return -EINVAL;
	if ((flags & (RS485_ADDR_RECV | RS485_ADDR_DEST)) && !(flags & RS485_ADDRB))
		return -EINVAL;
	if (rs485->addr_recv && !(flags & RS485_ADDR_RECV))
		return -EINVAL;
	if (rs485->addr_dest && !(flags & RS485_ADDR_DEST))
		return -EINVAL;
	return 0;
}

static void uart_sanitize_rs485_delays(struct uart_port *port, struct serial_rs485 *rs485)
{
	if (!port->rs485_supported.delay_rts_before_send) {
		if (rs485->delay_rts_before_send)
			uart_ratelimited(dev_warn, port->dev,
					 "%s (%u): RTS delay before sending not supported\n",
					 port->name, port->line);
		rs485->delay_rts_before_send = 0;
	} else if (rs485->delay_rts_before_send > RS485_MAX_RTS_DELAY) {
		rs485->delay_rts_before_send = RS485_MAX_RTS_DELAY;
		uart_ratelimited(dev_warn, port->dev,
				 "%s (%u): RTS delay before sending clamped to %u ms\n", port->name,
				 port->line, rs485->delay_rts_before_send);
	}

	if (!port->rs485_supported.delay_rts_after_send) {
		if (rs485->delay_rts_after_send)
			uart_ratelimited(dev_warn, port->dev,
					 "%s (%u): RTS delay after sending not supported\n",
					 port->name, port->line);
		rs485->delay_rts_after_send = 0;
	} else if (rs485->delay_rts_after_send > RS485_MAX_RTS_DELAY) {
		rs485->delay_rts_after_send = RS485_MAX_RTS_DELAY;
		uart_ratelimited(dev_warn, port->dev,
				 "%s (%u): RTS delay after sending clamped to %u ms\n", port->name,
				 port->line, rs485->delay_rts_after_send);
	}
}

static void uart_sanitize_serial_rs485(struct uart_port *port, struct serial_rs485 *rs485)
{
	u32 supported = port->rs485_supported.flags;

	if (!(rs485->flags & RS485_ENABLED)) {
		memset(rs485, 0, sizeof(*rs485));
		return;
	}
	if (rs485->flags & RS485_MODE_RS422) {
		rs485->flags &= RS485_ENABLED | RS485_MODE_RS422 | RS485_TERMINATE_BUS;
		return;
	}

	rs485->flags &= supported;
	// Exactly one of the two RTS settings.
	if (!(rs485->flags & RS485_RTS_ON_SEND) == !(rs485->flags & RS485_RTS_AFTER_SEND)) {
		if (supported & RS485_RTS_ON_SEND) {
			rs485->flags |= RS485_RTS_ON_SEND;
			rs485->flags &= ~RS485_RTS_AFTER_SEND;
			uart_ratelimited(dev_warn, port->dev,
					 "%s (%u): invalid RTS setting, using RTS_ON_SEND instead\n",
					 port->name, port->line);
		} else {
			rs485->flags |= RS485_RTS_AFTER_SEND;
			rs485->flags &= ~RS485_RTS_ON_SEND;
			uart_ratelimited(dev_warn, port->dev,
					 "%s (%u): invalid RTS setting, using RTS_AFTER_SEND instead\n",
					 port->name, port->line);
		}
	}

	uart_sanitize_rs485_delays(port, rs485);
	memset(rs485->padding0, 0, sizeof(rs485->padding0));
	memset(rs485->padding1, 0, sizeof(rs485->padding1));
}

int uart_rs485_config(struct uart_port *port)
{
	struct serial_rs485 *rs485 = &port->rs485;
	unsigned long flags;
	int ret;

	if (!(rs485->flags & RS485_ENABLED))
		return 0;
	uart_sanitize_serial_rs485(port, rs485);
	uart_port_lock_irqsave(port, &flags);
	ret = port->rs485_config(port, nullptr, rs485);
	uart_port_unlock_irqrestore(port, flags);
	if (ret)
		memset(rs485, 0, sizeof(*rs485));
	return ret;
}

static int uart_get_rs485_config(struct uart_port *port, user_ptr<struct serial_rs485> rs485)
{
	struct serial_rs485 aux;
	unsigned long flags;

	uart_port_lock_irqsave(port, &flags);
	aux = port->rs485;
	uart_port_unlock_irqrestore(port, flags);
	return copy_to_user(rs485.cast<void>(), &aux, sizeof(aux)) ? -EFAULT : 0;
}

static int uart_set_rs485_config(struct tty_struct *tty, struct uart_port *port,
				 user_ptr<struct serial_rs485> rs485_user)
{
	struct serial_rs485 rs485;
	unsigned long flags;
	int ret;

	if (!(port->rs485_supported.flags & RS485_ENABLED) || !port->rs485_config)
		return -ENOTTY;
	if (copy_from_user(&rs485, rs485_user.cast<const void>(), sizeof(rs485)))
		return -EFAULT;

	ret = uart_check_rs485_flags(port, &rs485);
	if (ret)
		return ret;
	uart_sanitize_serial_rs485(port, &rs485);

	uart_port_lock_irqsave(port, &flags);
	ret = port->rs485_config(port, &tty->termios, &rs485);
	if (!ret) {
		port->rs485 = rs485;
		// Out of RS-485 mode RTS and the other lines mean what they usually do.
		if (!(rs485.flags & RS485_ENABLED))
			port->ops->set_mctrl(port, port->mctrl);
	}
	uart_port_unlock_irqrestore(port, flags);
	if (ret)
		return ret;

	return copy_to_user(rs485_user.cast<void>(), &port->rs485, sizeof(port->rs485)) ? -EFAULT : 0;
}

static int uart_get_iso7816_config(struct uart_port *port, user_ptr<struct serial_iso7816> iso)
{
	struct serial_iso7816 aux;
	unsigned long flags;

	if (!port->iso7816_config)
		return -ENOTTY;
	uart_port_lock_irqsave(port, &flags);
	aux = port->iso7816;
	uart_port_unlock_irqrestore(port, flags);
	return copy_to_user(iso.cast<void>(), &aux, sizeof(aux)) ? -EFAULT : 0;
}

static int uart_set_iso7816_config(struct uart_port *port, user_ptr<struct serial_iso7816> iso_user)
{
	struct serial_iso7816 iso7816;
	unsigned long flags;
	int ret;

	if (!port->iso7816_config)
		return -ENOTTY;
	if (copy_from_user(&iso7816, iso_user.cast<const void>(), sizeof(iso7816)))
		return -EFAULT;
	for (unsigned int r : iso7816.reserved)
		if (r)
			return -EINVAL;

	uart_port_lock_irqsave(port, &flags);
	ret = port->iso7816_config(port, &iso7816);
	uart_port_unlock_irqrestore(port, flags);
	if (ret)
		return ret;
	return copy_to_user(iso_user.cast<void>(), &port->iso7816, sizeof(port->iso7816)) ? -EFAULT : 0;
}

static int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct uart_state *state = tty_state(tty);
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	int ret = -ENOIOCTLCMD;

	// Commands that need no line in working order.
	switch (cmd) {
	case TIOCSERCONFIG: {
		rwsem_write_guard w(&tty->termios_rwsem);
		return uart_do_autoconfig(tty, state);
	}
	}

	if (tty_io_error(tty))
		return -EIO;

	switch (cmd) {
	case TIOCMIWAIT:
		return uart_wait_modem_status(state, arg);
	}

	if (cmd == TIOCSRS485)
		down_write(&tty->termios_rwsem);

	mutex_lock(&port->mutex);
	uport = state->uart_port;
	if (!uport || tty_io_error(tty)) {
		ret = -EIO;
		goto out_up;
	}

	switch (cmd) {
	case TIOCSERGETLSR:
		ret = uart_get_lsr_info(tty, state, user_ptr<unsigned int>(arg));
		break;
	case TIOCGRS485:
		ret = uart_get_rs485_config(uport, user_ptr<struct serial_rs485>(arg));
		break;
	case TIOCSRS485:
		ret = uart_set_rs485_config(tty, uport, user_ptr<struct serial_rs485>(arg));
		break;
	case TIOCSISO7816:
		ret = uart_set_iso7816_config(uport, user_ptr<struct serial_iso7816>(arg));
		break;
	case TIOCGISO7816:
		ret = uart_get_iso7816_config(uport, user_ptr<struct serial_iso7816>(arg));
		break;
	default:
		if (uport->ops->ioctl)
			ret = uport->ops->ioctl(uport, cmd, arg);
		break;
	}
out_up:
	mutex_unlock(&port->mutex);
	if (cmd == TIOCSRS485)
		up_write(&tty->termios_rwsem);
	return ret;
}

int uart_get_rs485_mode(struct uart_port *port)
{
	struct serial_rs485 *rs485conf = &port->rs485;
	struct device *dev = port->dev;
	u32 rs485_delay[2];

	if (!(port->rs485_supported.flags & RS485_ENABLED))
		return 0;

	if (dev && device_property_read_u32_array(dev, "rs485-rts-delay", rs485_delay, 2) == 0) {
		rs485conf->delay_rts_before_send = rs485_delay[0];
		rs485conf->delay_rts_after_send = rs485_delay[1];
	} else {
		rs485conf->delay_rts_before_send = 0;
		rs485conf->delay_rts_after_send = 0;
	}
	uart_sanitize_rs485_delays(port, rs485conf);

	rs485conf->flags &= ~(RS485_RX_DURING_TX | RS485_TERMINATE_BUS | RS485_ENABLED |
			      RS485_RTS_AFTER_SEND);
	rs485conf->flags |= RS485_RTS_ON_SEND;
	if (dev && device_property_present(dev, "rs485-rx-during-tx"))
		rs485conf->flags |= RS485_RX_DURING_TX;
	if (dev && device_property_present(dev, "orvex,rs485-enabled-at-boot-time"))
		rs485conf->flags |= RS485_ENABLED;
	if (dev && device_property_present(dev, "rs485-rts-active-low")) {
		rs485conf->flags &= ~RS485_RTS_ON_SEND;
		rs485conf->flags |= RS485_RTS_AFTER_SEND;
	}
	// No bus-termination or receive-enable lines are driven through general-purpose I/O.
	port->rs485_term_gpio = nullptr;
	port->rs485_rx_during_tx_gpio = nullptr;
	return 0;
}

// ---------------------------------------------------------------------------------------
// Reports: the driver's /proc text, the announcement and the sysfs attributes.

const char *uart_type(struct uart_port *port)
{
	const char *str = nullptr;
	if (port->ops->type)
		str = port->ops->type(port);
	return str ? str : "unknown";
}

static void uart_line_info(struct seq_file *m, struct uart_driver *drv, int i)
{
	struct uart_state *state = drv->state + i;
	struct tty_port *port = &state->port;
	enum uart_pm_state pm_state;
	unsigned int status;
	unsigned long flags;

	mutex_guard g(&port->mutex);
	struct uart_port *uport = state->uart_port;
	if (!uport)
		return;

	bool mmio = uport->iotype >= IOTYPE_MEM;
	seq_printf(m, "%u: uart:%s %s%08llX irq:%u", uport->line, uart_type(uport),
		   mmio ? "mmio:0x" : "port:", mmio ? (unsigned long long)uport->mapbase
						      : (unsigned long long)uport->iobase,
		   uport->irq);

	if (uport->type == PORT_UNKNOWN) {
		seq_putc(m, '\n');
		return;
	}

	if (capable(CAP_SYS_ADMIN)) {
		pm_state = state->pm_state;
		if (pm_state != UART_PM_STATE_ON)
			uart_change_pm(state, UART_PM_STATE_ON);
		uart_port_lock_irqsave(uport, &flags);
		status = uport->ops->get_mctrl(uport);
		uart_port_unlock_irqrestore(uport, flags);
		if (pm_state != UART_PM_STATE_ON)
			uart_change_pm(state, pm_state);

		seq_printf(m, " tx:%u rx:%u", uport->icount.tx, uport->icount.rx);
		if (uport->icount.frame)
			seq_printf(m, " fe:%u", uport->icount.frame);
		if (uport->icount.parity)
			seq_printf(m, " pe:%u", uport->icount.parity);
		if (uport->icount.brk)
			seq_printf(m, " brk:%u", uport->icount.brk);
		if (uport->icount.overrun)
			seq_printf(m, " oe:%u", uport->icount.overrun);
		if (uport->icount.buf_overrun)
			seq_printf(m, " bo:%u", uport->icount.buf_overrun);

		char stat_buf[32];
		size_t len = 0;
		stat_buf[0] = '\0';
		struct {
			unsigned int bit;
			bool from_mctrl;
			const char *text;
		} const lines[] = {
			{ TIOCM_RTS, true, "|RTS" }, { TIOCM_CTS, false, "|CTS" },
			{ TIOCM_DTR, true, "|DTR" }, { TIOCM_DSR, false, "|DSR" },
			{ TIOCM_CAR, false, "|CD" },  { TIOCM_RNG, false, "|RI" },
		};
		for (const auto &l : lines) {
			unsigned int v = l.from_mctrl ? uport->mctrl : status;
			if (!(v & l.bit))
				continue;
			size_t n = strlen(l.text);
			memcpy(stat_buf + len, l.text, n + 1);
			len += n;
		}
		if (stat_buf[0])
			stat_buf[0] = ' ';
		seq_puts(m, stat_buf);
	}
	seq_putc(m, '\n');
}

static int uart_proc_show(struct seq_file *m, void *v)
{
	struct tty_driver *ttydrv = static_cast<struct tty_driver *>(v);
	struct uart_driver *drv = static_cast<struct uart_driver *>(ttydrv->driver_state);

	seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
	for (int i = 0; i < drv->nr; i++)
		uart_line_info(m, drv, i);
	return 0;
}

void uart_report_port(struct uart_driver *drv, struct uart_port *port)
{
	char address[64];

	switch (port->iotype) {
	case IOTYPE_PORT:
		snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
		break;
	case IOTYPE_HUB6:
		snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
		break;
	case IOTYPE_MEM:
	case IOTYPE_MEM16:
	case IOTYPE_MEM32:
	case IOTYPE_MEM32BE:
	case IOTYPE_AU:
	case IOTYPE_TSI:
		snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
		break;
	default:
		strscpy(address, "*unknown*", sizeof(address));
		break;
	}

	pr_info("%s%s%s at %s (irq = %u, base_baud = %u) is a %s\n",
		port->dev ? dev_name(port->dev) : "", port->dev ? ": " : "", port->name, address,
		port->irq, port->uartclk / 16, uart_type(port));
	if (port->flags & UPORT_MAGIC_MULTIPLIER)
		pr_info("%s%s%s extra baud rates supported: %u, %u", port->dev ? dev_name(port->dev) : "",
			port->dev ? ": " : "", port->name, port->uartclk / 8, port->uartclk / 4);
	(void)drv;
}

// First configuration of an attached port; the line's port mutex is held.
void uart_configure_port(struct uart_driver *drv, struct uart_state *state, struct uart_port *port)
{
	unsigned int flags;

	if (!port->iobase && !port->mapbase && !port->membase)
		return;

	flags = 0;
	if (port->flags & UPORT_AUTO_IRQ)
		flags |= UART_CONFIG_IRQ;
	if (port->flags & UPORT_BOOT_AUTOCONF) {
		if (!(port->flags & UPORT_FIXED_TYPE)) {
			port->type = PORT_UNKNOWN;
			flags |= UART_CONFIG_TYPE;
		}
		// A boot console on this port is not interrupted by the probe.
		if (uart_console(port))
			console_lock();
		port->ops->config_port(port, (int)flags);
		if (uart_console(port))
			console_unlock();
	}

	if (port->type != PORT_UNKNOWN) {
		unsigned long lflags;

		uart_report_port(drv, port);
		if (uart_console(port))
			console_lock();
		uart_change_pm(state, UART_PM_STATE_ON);
		// Keep DTR only: a console set-up may have raised it.
		uart_port_lock_irqsave(port, &lflags);
		port->mctrl &= TIOCM_DTR;
		if (!uart_rs485_enabled(port))
			port->ops->set_mctrl(port, port->mctrl);
		uart_port_unlock_irqrestore(port, lflags);
		uart_rs485_config(port);
		if (uart_console(port))
			console_unlock();

		// The console may not have been usable before the port was found.
		if (port->cons && !uart_console_registered(port) && uart_console(port))
			register_console(port->cons);
		if (!uart_console(port))
			uart_change_pm(state, UART_PM_STATE_OFF);
	}
}

// The attributes of each line's tty device, read through the TIOCGSERIAL snapshot.
static struct tty_port *attr_tty_port(struct device *dev)
{
	return static_cast<struct tty_port *>(dev_get_drvdata(dev));
}

static struct serial_struct attr_info(struct device *dev)
{
	struct serial_struct tmp;
	uart_get_info(attr_tty_port(dev), &tmp);
	return tmp;
}

#define UART_ATTR_SHOW(name, fmt, expr)                                                    \
	static ssize_t name##_show(struct device *dev, struct device_attribute *, char *buf) \
	{                                                                                  \
		struct serial_struct tmp = attr_info(dev);                                  \
		return sysfs_emit(buf, fmt, expr);                                          \
	}                                                                                  \
	static DEVICE_ATTR_RO(name)

UART_ATTR_SHOW(uartclk, "%d\n", tmp.baud_base * 16);
UART_ATTR_SHOW(type, "%d\n", tmp.type);
UART_ATTR_SHOW(line, "%d\n", tmp.line);
UART_ATTR_SHOW(port, "0x%lX\n", (unsigned long)tmp.port | ((unsigned long)tmp.port_high << 32));
UART_ATTR_SHOW(irq, "%d\n", tmp.irq);
UART_ATTR_SHOW(flags, "0x%X\n", (unsigned int)tmp.flags);
UART_ATTR_SHOW(xmit_fifo_size, "%d\n", tmp.xmit_fifo_size);
UART_ATTR_SHOW(close_delay, "%u\n", (unsigned int)tmp.close_delay);
UART_ATTR_SHOW(closing_wait, "%u\n", (unsigned int)tmp.closing_wait);
UART_ATTR_SHOW(custom_divisor, "%d\n", tmp.custom_divisor);
UART_ATTR_SHOW(io_type, "%u\n", (unsigned int)(unsigned char)tmp.io_type);
UART_ATTR_SHOW(iomem_base, "0x%lX\n", (unsigned long)tmp.iomem_base);
UART_ATTR_SHOW(iomem_reg_shift, "%u\n", (unsigned int)tmp.iomem_reg_shift);

static ssize_t console_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct tty_port *port = attr_tty_port(dev);
	struct uart_state *state = container_of(port, struct uart_state, port);
	bool console = false;

	mutex_guard g(&port->mutex);
	struct uart_port *uport = state->uart_port;
	if (uport)
		console = uart_console_registered(uport);
	return sysfs_emit(buf, "%c\n", console ? 'Y' : 'N');
}

static ssize_t console_store(struct device *dev, struct device_attribute *, const char *buf,
			     size_t count)
{
	struct tty_port *port = attr_tty_port(dev);
	struct uart_state *state = container_of(port, struct uart_state, port);
	bool user_wants;
	int ret;

	ret = kstrtobool(buf, &user_wants);
	if (ret)
		return -EINVAL;

	mutex_guard g(&port->mutex);
	struct uart_port *uport = state->uart_port;
	if (!uport)
		return -ENXIO;
	if (uart_console(uport)) {
		bool registered = uart_console_registered(uport);
		if (registered && !user_wants) {
			ret = unregister_console(uport->cons);
			if (ret < 0)
				return ret;
		} else if (!registered && user_wants) {
			uport->console_reinit = 1;
			register_console(uport->cons);
		}
	} else if (user_wants) {
		return -ENOENT;
	}
	return (ssize_t)count;
}
static DEVICE_ATTR_RW(console);

static struct attribute *tty_dev_attrs[] = {
	&dev_attr_uartclk.attr,
	&dev_attr_type.attr,
	&dev_attr_line.attr,
	&dev_attr_port.attr,
	&dev_attr_irq.attr,
	&dev_attr_flags.attr,
	&dev_attr_xmit_fifo_size.attr,
	&dev_attr_close_delay.attr,
	&dev_attr_closing_wait.attr,
	&dev_attr_custom_divisor.attr,
	&dev_attr_io_type.attr,
	&dev_attr_iomem_base.attr,
	&dev_attr_iomem_reg_shift.attr,
	&dev_attr_console.attr,
	nullptr,
};

const struct attribute_group tty_dev_attr_group = {
	.attrs = tty_dev_attrs,
};

// ---------------------------------------------------------------------------------------
// Suspend and resume.

int uart_suspend_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;

	// No tty device of this system can wake it, so the port is always put to sleep.
	mutex_guard g(&port->mutex);

	if (!console_suspend_enabled && uart_console(uport)) {
		if (uport->ops->start_rx) {
			unsigned long flags;
			uart_port_lock_irqsave(uport, &flags);
			uport->ops->stop_rx(uport);
			uart_port_unlock_irqrestore(uport, flags);
		}
		return 0;
	}

	uport->suspended = 1;
	if (tty_port_initialized(port)) {
		const struct uart_ops *ops = uport->ops;
		unsigned long flags;
		int tries;
		unsigned int mctrl;

		tport_set(port, TPORT_SUSPENDED, true);
		tport_set(port, TPORT_INITIALIZED, false);

		uart_port_lock_irqsave(uport, &flags);
		ops->stop_tx(uport);
		if (!uart_rs485_enabled(uport))
			ops->set_mctrl(uport, 0);
		mctrl = uport->mctrl;
		uport->mctrl = 0;
		ops->stop_rx(uport);
		uart_port_unlock_irqrestore(uport, flags);

		// Give the transmitter a little while to drain.
		for (tries = 3; !ops->tx_empty(uport) && tries; tries--)
			msleep(10);
		if (!tries)
			dev_err(uport->dev, "%s: Unable to drain transmitter\n", uport->name);
		ops->shutdown(uport);
		uport->mctrl = mctrl;
	}

	if (uart_console(uport))
		console_stop(uport->cons);
	uart_change_pm(state, UART_PM_STATE_OFF);
	return 0;
}

int uart_resume_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	unsigned long flags;

	mutex_guard g(&port->mutex);
	uport->suspended = 0;

	if (uart_console(uport)) {
		struct ktermios termios;
		memset(&termios, 0, sizeof(termios));
		termios.c_cflag = (tcflag_t)uport->cons->cflag;
		termios.c_ispeed = uport->cons->ispeed;
		termios.c_ospeed = uport->cons->ospeed;
		if (termios.c_cflag == 0 && port->tty)
			termios = port->tty->termios;
		if (console_suspend_enabled)
			uart_change_pm(state, UART_PM_STATE_ON);
		uport->ops->set_termios(uport, &termios, nullptr);
		if (!console_suspend_enabled && uport->ops->start_rx) {
			uart_port_lock_irqsave(uport, &flags);
			uport->ops->start_rx(uport);
			uart_port_unlock_irqrestore(uport, flags);
		}
		if (console_suspend_enabled)
			console_start(uport->cons);
	}

	if (tty_port_suspended(port)) {
		const struct uart_ops *ops = uport->ops;

		uart_change_pm(state, UART_PM_STATE_ON);
		uart_port_lock_irqsave(uport, &flags);
		if (!uart_rs485_enabled(uport))
			ops->set_mctrl(uport, 0);
		uart_port_unlock_irqrestore(uport, flags);
		if (console_suspend_enabled || !uart_console(uport)) {
			struct tty_struct *tty = port->tty;
			int ret = ops->startup(uport);
			if (ret == 0) {
				if (tty)
					uart_change_line_settings(tty, state, nullptr);
				uart_rs485_config(uport);
				uart_port_lock_irqsave(uport, &flags);
				if (!uart_rs485_enabled(uport))
					ops->set_mctrl(uport, uport->mctrl);
				ops->start_tx(uport);
				uart_port_unlock_irqrestore(uport, flags);
				tport_set(port, TPORT_INITIALIZED, true);
			} else {
				// Shut it down now, so that no later shut-down runs on a port that
				// never started.
				uart_shutdown(tty, state);
			}
		}
		tport_set(port, TPORT_SUSPENDED, false);
	}
	return 0;
}

// ---------------------------------------------------------------------------------------
// Attaching ports to lines.

int serial_core_add_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state;
	struct tty_port *port;
	struct device *tty_dev;
	unsigned int num_groups;
	unsigned long flags;
	int ret = 0;

	if (uport->line >= (unsigned int)drv->nr)
		return -EINVAL;
	state = drv->state + uport->line;
	port = &state->port;

	mutex_lock(&port->mutex);
	if (state->uart_port) {
		ret = -EINVAL;
		goto out;
	}

	atomic_set(&state->refcount, 1);
	init_waitqueue_head(&state->remove_wait);
	state->uart_port = uport;
	uport->state = state;

	// A registered console may be printing under the lock already.
	if (!uart_console_registered(uport))
		spin_lock_init(&uport->lock);
	state->pm_state = UART_PM_STATE_UNDEFINED;
	uart_port_lock_irqsave(uport, &flags);
	uport->cons = drv->cons;
	uart_port_unlock_irqrestore(uport, flags);
	uport->minor = (unsigned int)drv->tty_driver->minor_start + uport->line;
	uport->name = kasprintf(GFP_KERNEL, "%s%u", drv->dev_name,
				(unsigned int)drv->tty_driver->name_base + uport->line);
	if (!uport->name) {
		ret = -ENOMEM;
		goto out_unlink;
	}

	tty_port_link_device(port, drv->tty_driver, uport->line);
	uart_configure_port(drv, state, uport);
	port->console = uart_console(uport);

	num_groups = uport->attr_group ? 3 : 2;
	uport->tty_groups = static_cast<const struct attribute_group **>(
		kcalloc(num_groups, sizeof(*uport->tty_groups), GFP_KERNEL));
	if (!uport->tty_groups) {
		ret = -ENOMEM;
		goto out_name;
	}
	uport->tty_groups[0] = &tty_dev_attr_group;
	if (uport->attr_group)
		uport->tty_groups[1] = uport->attr_group;

	uport->flags &= ~UPORT_DEAD;

	tty_dev = tty_port_register_device_attr_serdev(port, drv->tty_driver, uport->line, uport->dev,
						       &uport->port_dev->dev, port, uport->tty_groups);
	if (IS_ERR(tty_dev)) {
		// The port stays attached, but nothing may start it.
		uport->flags |= UPORT_DEAD;
		dev_err(uport->dev, "Cannot register tty device on line %u\n", uport->line);
	}
	goto out;

out_name:
	kfree(uport->name);
	uport->name = nullptr;
out_unlink:
	state->uart_port = nullptr;
	uport->state = nullptr;
	atomic_set(&state->refcount, 0);
out:
	mutex_unlock(&port->mutex);
	return ret;
}

void serial_core_remove_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	struct uart_port *uart_port;
	struct tty_struct *tty;

	mutex_lock(&port->mutex);
	uart_port = state->uart_port;
	if (uart_port != uport)
		dev_alert(uport->dev, "Removing wrong port: %p != %p\n", uart_port, uport);
	if (!uart_port) {
		mutex_unlock(&port->mutex);
		return;
	}
	mutex_unlock(&port->mutex);

	tty_port_unregister_device(port, drv->tty_driver, uport->line);
	tty = tty_port_tty_get(port);
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
	if (uart_console(uport))
		unregister_console(uport->cons);
	if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
		uport->ops->release_port(uport);
	kfree(uport->tty_groups);
	uport->tty_groups = nullptr;
	kfree(uport->name);
	uport->name = nullptr;
	uport->type = PORT_UNKNOWN;
	uport->port_dev = nullptr;

	mutex_lock(&port->mutex);
	WARN_ON(atomic_dec_return(&state->refcount) < 0);
	// The paths that run on a port reference finish before the port goes.
	struct wait_queue_entry wait;
	init_wait_entry(&wait, 0);
	for (;;) {
		prepare_to_wait(&state->remove_wait, &wait, TASK_UNINTERRUPTIBLE);
		if (!atomic_read(&state->refcount))
			break;
		schedule();
	}
	finish_wait(&state->remove_wait, &wait);
	state->uart_port = nullptr;
	mutex_unlock(&port->mutex);
}

// ---------------------------------------------------------------------------------------
// Drivers.

static const struct tty_port_operations uart_port_ops = {
	.carrier_raised = uart_carrier_raised,
	.dtr_rts = uart_dtr_rts,
	.shutdown = uart_tty_port_shutdown,
	.activate = uart_port_activate,
};

static const struct tty_operations uart_ops = {
	.install = uart_install,
	.open = uart_open,
	.close = uart_close,
	.write = uart_write,
	.put_char = uart_put_char,
	.flush_chars = uart_flush_chars,
	.write_room = uart_write_room,
	.chars_in_buffer = uart_chars_in_buffer,
	.ioctl = uart_ioctl,
	.set_termios = uart_set_termios,
	.throttle = uart_throttle,
	.unthrottle = uart_unthrottle,
	.stop = uart_stop,
	.start = uart_start,
	.hangup = uart_hangup,
	.break_ctl = uart_break_ctl,
	.flush_buffer = uart_flush_buffer,
	.set_ldisc = uart_set_ldisc,
	.wait_until_sent = uart_wait_until_sent,
	.send_xchar = uart_send_xchar,
	.tiocmget = uart_tiocmget,
	.tiocmset = uart_tiocmset,
	.get_icount = uart_get_icount,
	.get_serial = uart_get_info_user,
	.set_serial = uart_set_info_user,
	.proc_show = uart_proc_show,
};

int uart_register_driver(struct uart_driver *drv)
{
	struct tty_driver *normal;
	int retval;

	BUG_ON(drv->state);

	drv->state = static_cast<struct uart_state *>(
		kcalloc((size_t)drv->nr, sizeof(struct uart_state), GFP_KERNEL));
	if (!drv->state)
		return -ENOMEM;

	normal = tty_alloc_driver((unsigned int)drv->nr, TTYDRV_REAL_RAW | TTYDRV_DYNAMIC_DEV);
	if (IS_ERR(normal)) {
		retval = (int)PTR_ERR(normal);
		goto out_kfree;
	}
	drv->tty_driver = normal;

	normal->driver_name = drv->driver_name;
	normal->name = drv->dev_name;
	normal->major = drv->major;
	normal->minor_start = drv->minor;
	normal->type = TTYDRV_TYPE_SERIAL;
	normal->subtype = SERIAL_SUBTYPE_NORMAL;
	normal->init_termios = tty_std_termios;
	normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
	normal->driver_state = drv;
	normal->ops = &uart_ops;

	for (int i = 0; i < drv->nr; i++) {
		struct tty_port *port = &drv->state[i].port;
		tty_port_init(port);
		port->ops = &uart_port_ops;
	}

	retval = tty_register_driver(normal);
	if (retval >= 0)
		return retval;

	for (int i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	tty_driver_kref_put(normal);
	drv->tty_driver = nullptr;
out_kfree:
	kfree(drv->state);
	drv->state = nullptr;
	return retval;
}

void uart_unregister_driver(struct uart_driver *drv)
{
	struct tty_driver *p = drv->tty_driver;

	tty_unregister_driver(p);
	tty_driver_kref_put(p);
	for (int i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	kfree(drv->state);
	drv->state = nullptr;
	drv->tty_driver = nullptr;
}

} // extern "C"
