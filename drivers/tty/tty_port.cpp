// The port helpers: a port outlives the ttys opened on it and gives drivers one open,
// carrier-wait, close and hangup protocol, so that a driver supplies only the hardware
// operations (activate, shutdown, DTR/RTS, carrier).
#define pr_fmt(fmt) "tty: " fmt
#include "drivers/tty/tty.h"
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sched/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/timer.h>

#define tty_warn(tty, f, ...) pr_warn("%s %s: " f, tty_driver_name(tty), tty_name(tty), ##__VA_ARGS__)

void tty_port_init(struct tty_port *port)
{
	memset(port, 0, sizeof(*port));
	tty_buffer_init(port);
	init_waitqueue_head(&port->open_wait);
	init_waitqueue_head(&port->delta_msr_wait);
	mutex_init(&port->mutex);
	mutex_init(&port->buf_mutex);
	spin_lock_init(&port->lock);
	port->close_delay = TTY_PORT_CLOSE_DELAY;
	port->closing_wait = TTY_PORT_CLOSING_WAIT;
	port->client_ops = &tty_port_default_client_ops;
	kref_init(&port->kref);
}

void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned int index)
{
	if (WARN_ON(index >= driver->num))
		return;
	driver->ports[index] = port;
}

struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver,
					     unsigned int index, struct device *device,
					     void *drvdata, const struct attribute_group **attr_grp)
{
	tty_port_link_device(port, driver, index);
	return tty_register_device_attr(driver, index, device, drvdata, attr_grp);
}

struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver,
					unsigned int index, struct device *device)
{
	return tty_port_register_device_attr(port, driver, index, device, nullptr, nullptr);
}

// There is no serial-device bus: these register an ordinary tty device.
struct device *tty_port_register_device_attr_serdev(struct tty_port *port,
						    struct tty_driver *driver, unsigned int index,
						    struct device *, struct device *parent,
						    void *drvdata,
						    const struct attribute_group **attr_grp)
{
	return tty_port_register_device_attr(port, driver, index, parent, drvdata, attr_grp);
}

struct device *tty_port_register_device_serdev(struct tty_port *port, struct tty_driver *driver,
					       unsigned int index, struct device *host,
					       struct device *parent)
{
	return tty_port_register_device_attr_serdev(port, driver, index, host, parent, nullptr,
						    nullptr);
}

void tty_port_unregister_device(struct tty_port *, struct tty_driver *driver, unsigned int index)
{
	tty_unregister_device(driver, index);
}

int tty_port_alloc_xmit_buf(struct tty_port *port)
{
	mutex_lock(&port->buf_mutex);
	if (!port->xmit_buf) {
		port->xmit_buf = (u8 *)get_zeroed_page(GFP_KERNEL);
		if (port->xmit_buf)
			__kfifo_init(&port->xmit_fifo, port->xmit_buf, PAGE_SIZE, 1);
	}
	mutex_unlock(&port->buf_mutex);
	return port->xmit_buf ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(struct tty_port *port)
{
	mutex_lock(&port->buf_mutex);
	free_page((unsigned long)port->xmit_buf);
	port->xmit_buf = nullptr;
	memset(&port->xmit_fifo, 0, sizeof(port->xmit_fifo));
	mutex_unlock(&port->buf_mutex);
}

void tty_port_destroy(struct tty_port *port)
{
	tty_buffer_cancel_work(port);
	tty_buffer_free_all(port);
}

extern "C" {

static void tty_port_destructor(struct kref *kref)
{
	struct tty_port *port = container_of(kref, struct tty_port, kref);

	// A tty still pointing here would be left with a dangling port.
	if (WARN_ON(READ_ONCE(port->itty)))
		return;
	free_page((unsigned long)port->xmit_buf);
	tty_port_destroy(port);
	if (port->ops && port->ops->destruct)
		port->ops->destruct(port);
	else
		kfree(port);
}

} // extern "C"

void tty_port_put(struct tty_port *port)
{
	if (port)
		kref_put(&port->kref, tty_port_destructor);
}

struct tty_struct *tty_port_tty_get(struct tty_port *port)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	struct tty_struct *tty = tty_kref_get(port->tty);
	spin_unlock_irqrestore(&port->lock, flags);
	return tty;
}

void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	struct tty_struct *old = port->tty;
	port->tty = tty_kref_get(tty);
	spin_unlock_irqrestore(&port->lock, flags);
	tty_kref_put(old);
}

// Shuts the hardware down at last close or hangup; a console port stays up.
static void tty_port_shutdown(struct tty_port *port, struct tty_struct *tty)
{
	mutex_lock(&port->mutex);
	if (!port->console && tty_port_initialized(port)) {
		clear_bit(TPORT_INITIALIZED, &port->iflags);
		if (tty && tty_cflag(tty, HUPCL))
			tty_port_lower_dtr_rts(port);
		if (port->ops && port->ops->shutdown)
			port->ops->shutdown(port);
	}
	mutex_unlock(&port->mutex);
}

void tty_port_hangup(struct tty_port *port)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	port->count = 0;
	struct tty_struct *tty = port->tty;
	if (tty)
		set_bit(TTYF_IO_ERROR, &tty->flags);
	port->tty = nullptr;
	spin_unlock_irqrestore(&port->lock, flags);
	clear_bit(TPORT_ACTIVE, &port->iflags);
	tty_port_shutdown(port, tty);
	tty_kref_put(tty);
	wake_up_interruptible(&port->open_wait);
	wake_up_interruptible(&port->delta_msr_wait);
}

void __tty_port_tty_hangup(struct tty_port *port, bool check_clocal, bool async)
{
	struct tty_struct *tty = tty_port_tty_get(port);
	if (!tty)
		return;
	if (!check_clocal || !tty_cflag(tty, CLOCAL)) {
		if (async)
			tty_hangup(tty);
		else
			tty_vhangup(tty);
	}
	tty_kref_put(tty);
}

void tty_port_tty_wakeup(struct tty_port *port) { port->client_ops->write_wakeup(port); }

bool tty_port_carrier_raised(struct tty_port *port)
{
	if (!port->ops || !port->ops->carrier_raised)
		return true;
	return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(struct tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, true);
}

void tty_port_lower_dtr_rts(struct tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, false);
}

int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp)
	__no_lock_analysis
{
	unsigned long flags;
	struct wait_queue_entry wait;
	int retval = 0;

	if (tty_io_error(tty)) {
		set_bit(TPORT_ACTIVE, &port->iflags);
		return 0;
	}
	if (!filp || (filp->f_flags & O_NONBLOCK)) {
		if ((tty->termios.c_cflag & CBAUD) != B0)
			tty_port_raise_dtr_rts(port);
		set_bit(TPORT_ACTIVE, &port->iflags);
		return 0;
	}

	// CLOCAL is read once: setting it while waiting does not end the wait.
	bool do_clocal = tty_cflag(tty, CLOCAL);

	spin_lock_irqsave(&port->lock, flags);
	port->count--;
	port->blocked_open++;
	spin_unlock_irqrestore(&port->lock, flags);

	init_wait_entry(&wait, 0);
	for (;;) {
		if ((tty->termios.c_cflag & CBAUD) != B0 && tty_port_initialized(port))
			tty_port_raise_dtr_rts(port);
		prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
		if (tty_hung_up_p(filp) || !tty_port_initialized(port)) {
			retval = (port->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
			break;
		}
		if (do_clocal || tty_port_carrier_raised(port))
			break;
		if (signal_pending(get_current())) {
			retval = -ERESTARTSYS;
			break;
		}
		tty_unlock(tty);
		schedule();
		tty_lock(tty);
	}
	finish_wait(&port->open_wait, &wait);

	spin_lock_irqsave(&port->lock, flags);
	if (!tty_hung_up_p(filp))
		port->count++;
	port->blocked_open--;
	spin_unlock_irqrestore(&port->lock, flags);
	if (retval == 0)
		set_bit(TPORT_ACTIVE, &port->iflags);
	return retval;
}

// Time to let the last characters leave the wire at close: two seconds at 1200 baud or
// less, else drain_delay character times at the output speed, at least a tenth of a second.
static long tty_port_drain_ticks(struct tty_port *port, struct tty_struct *tty)
{
	unsigned int bps = tty_termios_baud_rate(&tty->termios);
	if (bps <= 1200)
		return 2 * HZ;
	long ticks = (long)(HZ * 10UL * (unsigned long)port->drain_delay / bps);
	return max(ticks, (long)(HZ / 10));
}

int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	unsigned long flags;

	if (tty_hung_up_p(filp))
		return 0;

	spin_lock_irqsave(&port->lock, flags);
	if (tty->count == 1 && port->count != 1) {
		tty_warn(tty, "%s: tty->count = 1 port count = %d\n", "tty_port_close_start",
			 port->count);
		port->count = 1;
	}
	if (--port->count < 0) {
		tty_warn(tty, "%s: bad port count (%d)\n", "tty_port_close_start", port->count);
		port->count = 0;
	}
	if (port->count) {
		spin_unlock_irqrestore(&port->lock, flags);
		return 0;
	}
	spin_unlock_irqrestore(&port->lock, flags);

	tty->closing = true;
	if (tty_port_initialized(port)) {
		// A line stopped by TCOOFF would never drain.
		if (tty->flow.tco_stopped)
			tty_driver_flush_buffer(tty);
		if (port->closing_wait != ASYNC_CLOSING_WAIT_NONE)
			tty_wait_until_sent(tty, port->closing_wait);
		if (port->drain_delay)
			schedule_timeout_interruptible(tty_port_drain_ticks(port, tty));
	}
	tty_ldisc_flush(tty);
	return 1;
}

void tty_port_close_end(struct tty_port *port, struct tty_struct *tty)
{
	unsigned long flags;

	tty_ldisc_flush(tty);
	tty->closing = false;

	spin_lock_irqsave(&port->lock, flags);
	bool waiting = port->blocked_open;
	spin_unlock_irqrestore(&port->lock, flags);
	if (waiting) {
		if (port->close_delay)
			msleep_interruptible(jiffies_to_msecs(port->close_delay));
		wake_up_interruptible(&port->open_wait);
	}
	clear_bit(TPORT_ACTIVE, &port->iflags);
}

void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	if (tty_port_close_start(port, tty, filp) == 0)
		return;
	tty_port_shutdown(port, tty);
	if (!port->console)
		set_bit(TTYF_IO_ERROR, &tty->flags);
	tty_port_close_end(port, tty);
	tty_port_tty_set(port, nullptr);
}

int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty)
{
	tty->port = port;
	return tty_standard_install(driver, tty);
}

int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	++port->count;
	spin_unlock_irqrestore(&port->lock, flags);
	tty_port_tty_set(port, tty);

	mutex_lock(&port->mutex);
	if (!tty_port_initialized(port)) {
		clear_bit(TTYF_IO_ERROR, &tty->flags);
		if (port->ops && port->ops->activate) {
			int retval = port->ops->activate(port, tty);
			if (retval) {
				mutex_unlock(&port->mutex);
				return retval;
			}
		}
		set_bit(TPORT_INITIALIZED, &port->iflags);
	}
	mutex_unlock(&port->mutex);
	return tty_port_block_til_ready(port, tty, filp);
}
