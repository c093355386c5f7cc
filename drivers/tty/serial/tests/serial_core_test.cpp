// The serial core on the fake UART: baud and frame arithmetic, the transmit queue and its
// race with port removal, CTS flow control, the serial ioctls with their privilege and
// RS-485 rules, modem-status waits and counters, the announcement and the driver report.
#include "drivers/tty/serial/tests/serial_fake.h"
#include "drivers/tty/tests/tty_lb.h"
#include "lib/tests/log_watch.h"
#include <orvex/completion.h>
#include <orvex/console.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/file.h>
#include <orvex/kthread.h>
#include <orvex/sched.h>
#include <orvex/sched/task.h>
#include <orvex/signal.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/delay.h>

using namespace serial_fake;

KTEST_SUITE(serial_core, KTEST_LATE);

namespace {

struct ktermios termios_at(tcflag_t cflag)
{
	struct ktermios k = tty_std_termios;
	k.c_cflag = cflag;
	k.c_ispeed = k.c_ospeed = tty_termios_baud_rate(&k);
	return k;
}

// An open line on an added port, closed and removed by the destructor.
struct open_port {
	open_port(struct ktest *t, unsigned int line) : ap(t, line)
	{
		file = ap.ok() ? open_line(line) : static_cast<struct file *>(ERR_PTR(ap.result));
		tty = IS_ERR(file) ? nullptr : tty_of(file);
	}
	~open_port()
	{
		if (!IS_ERR(file))
			close_line(file);
	}
	bool ok() const { return tty != nullptr; }
	added_port ap;
	struct file *file;
	struct tty_struct *tty;
};

} // namespace

KTEST(serial_core, baud_and_frame_arithmetic)
{
	struct fake_port f;
	f.init(0);

	// 9600 baud with 10-bit frames: 1 041 666.67 ns, rounded up.
	uart_update_timeout(&f.port, B9600 | CS8, 9600);
	KTEST_EXPECT_EQ(t, f.port.frame_time, 1041667u);

	static const struct {
		upf_t flags;
		tcflag_t cflag; // of the termios (B0 means hung up)
		unsigned int min, max;
		bool with_old;
		unsigned int want;      // the rate returned
		speed_t want_ospeed;    // the termios output rate afterwards
	} rows[] = {
		{ UPORT_SPEED_VHI, B38400 | CS8, 50, 115200, false, 115200, 38400 },
		{ UPORT_SPEED_HI, B38400 | CS8, 50, 115200, false, 57600, 38400 },
		{ 0, B38400 | CS8, 50, 115200, false, 38400, 38400 },
		// Hung up: a usable rate comes back, the termios stays at 0.
		{ 0, B0 | CS8, 9600, 115200, false, 9600, 0 },
		// Above max without old settings: rewritten to max - 1, found in the second pass
		// (115199 is close enough to 115200 to be stored as its speed code).
		{ 0, B230400 | CS8, 50, 100000, false, 99999, 99999 },
		{ 0, B230400 | CS8, 50, 115200, false, 115200, 115199 },
		// Above max with old settings: the old rate is put back.
		{ 0, B230400 | CS8, 50, 115200, true, 9600, 9600 },
		// Below min: min + 1.
		{ 0, B300 | CS8, 1200, 115200, false, 1200, 1201 },
		{ 0, B300 | CS8, 1000, 115200, false, 1001, 1001 },
	};
	for (const auto &r : rows) {
		f.port.flags = r.flags;
		struct ktermios k = termios_at(r.cflag);
		struct ktermios old = termios_at(B9600 | CS8);
		unsigned int baud = uart_get_baud_rate(&f.port, &k, r.with_old ? &old : nullptr, r.min, r.max);
		if (baud != r.want || k.c_ospeed != r.want_ospeed)
			ktest_fail(t, __FILE__, __LINE__,
				   "flags %#llx cflag %#x [%u, %u]: got %u and ospeed %u, expected %u and %u",
				   (unsigned long long)r.flags, r.cflag, r.min, r.max, baud, k.c_ospeed,
				   r.want, r.want_ospeed);
	}

	// The custom divisor stands in for 38400; other rates divide the clock.
	f.port.flags = UPORT_SPEED_CUSTOM;
	f.port.custom_divisor = 7;
	KTEST_EXPECT_EQ(t, uart_get_divisor(&f.port, 38400), 7u);
	KTEST_EXPECT_EQ(t, uart_get_divisor(&f.port, 9600), 12u);
	f.port.flags = 0;
	KTEST_EXPECT_EQ(t, uart_get_divisor(&f.port, 38400), 3u);
}

KTEST(serial_core, open_starts_and_close_stops)
{
	struct fake_port *f;
	{
		open_port o(t, 0);
		KTEST_ASSERT_TRUE(t, o.ok());
		f = &o.ap.f;
		KTEST_EXPECT_EQ(t, f->startups, 1);
		KTEST_EXPECT_EQ(t, f->pm_state, (int)UART_PM_STATE_ON);
		KTEST_EXPECT_TRUE(t, f->port.port_dev->tx_enabled);
		// The line settings were applied: 9600 baud from the initial termios.
		KTEST_EXPECT_EQ(t, f->last_baud, 9600u);
		KTEST_EXPECT_EQ(t, f->port.frame_time, 1041667u);
		KTEST_EXPECT_TRUE(t, o.ap.f.port.state->port.xmit_buf != nullptr);
		close_line(o.file);
		o.file = static_cast<struct file *>(ERR_PTR(-EBADF));
		KTEST_EXPECT_EQ(t, f->shutdowns, 1);
		KTEST_EXPECT_FALSE(t, f->port.port_dev->tx_enabled);
		KTEST_EXPECT_EQ(t, f->pm_state, (int)UART_PM_STATE_OFF);
		KTEST_EXPECT_TRUE(t, o.ap.f.port.state->port.xmit_buf == nullptr);
	}

	// A failing start-up fails the open of an ordinary user.
	added_port ap(t, 1);
	KTEST_ASSERT_TRUE(t, ap.ok());
	ap.f.startup_result = -EIO;
	{
		unprivileged u;
		struct file *file = open_line(1);
		KTEST_EXPECT_EQ(t, PTR_ERR(file), (long)-EIO);
		if (!IS_ERR(file))
			close_line(file);
	}
}

KTEST(serial_core, transmit_queue)
{
	open_port o(t, 0);
	KTEST_ASSERT_TRUE(t, o.ok());
	const struct tty_operations *ops = o.tty->ops;
	u8 *buf = static_cast<u8 *>(kzalloc(5000, GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, buf != nullptr);

	KTEST_EXPECT_EQ(t, ops->write_room(o.tty), 4096u);
	int starts = o.ap.f.start_tx;
	KTEST_EXPECT_EQ(t, ops->write(o.tty, buf, 5000), (ssize_t)4096);
	KTEST_EXPECT_EQ(t, o.ap.f.start_tx, starts + 1);
	KTEST_EXPECT_EQ(t, ops->write_room(o.tty), 0u);
	KTEST_EXPECT_EQ(t, ops->chars_in_buffer(o.tty), 4096u);
	// A full queue takes nothing more.
	KTEST_EXPECT_EQ(t, ops->put_char(o.tty, 'x'), 0);
	KTEST_EXPECT_EQ(t, ops->chars_in_buffer(o.tty), 4096u);

	ops->flush_buffer(o.tty);
	KTEST_EXPECT_EQ(t, ops->chars_in_buffer(o.tty), 0u);
	// put_char queues without starting the transmitter.
	starts = o.ap.f.start_tx;
	KTEST_EXPECT_EQ(t, ops->put_char(o.tty, 'y'), 1);
	KTEST_EXPECT_EQ(t, o.ap.f.start_tx, starts);
	ops->flush_chars(o.tty);
	KTEST_EXPECT_EQ(t, o.ap.f.start_tx, starts + 1);

	// TIOCSERGETLSR: an idle transmitter with characters waiting is not empty.
	tty_lb::user_arg u;
	KTEST_ASSERT_TRUE(t, u.ok());
	KTEST_EXPECT_EQ(t, tty_lb::ioctl(o.file, TIOCSERGETLSR, u.addr()), 0L);
	KTEST_EXPECT_EQ(t, *(unsigned int *)u.kview, 0u);
	ops->flush_buffer(o.tty);
	KTEST_EXPECT_EQ(t, tty_lb::ioctl(o.file, TIOCSERGETLSR, u.addr()), 0L);
	KTEST_EXPECT_EQ(t, *(unsigned int *)u.kview, (unsigned int)TIOCSER_TEMT);
	kfree(buf);
}

namespace {

struct writer {
	struct tty_struct *tty;
	struct completion started;
	atomic_t bad; // a write result that is neither 0 nor a count within the buffer
	atomic_t calls;
	atomic_t stop;
};

int writer_thread(void *data)
{
	struct writer *w = static_cast<struct writer *>(data);
	u8 buf[64] = {};
	complete(&w->started);
	while (!atomic_read(&w->stop)) {
		ssize_t n = w->tty->ops->write(w->tty, buf, sizeof(buf));
		if (n < 0 || n > (ssize_t)sizeof(buf))
			atomic_inc(&w->bad);
		w->tty->ops->flush_buffer(w->tty);
		atomic_inc(&w->calls);
		// The kernel is not preempted: on the test's processor the writer must let it run.
		cond_resched();
	}
	return 0;
}

} // namespace

KTEST(serial_core, write_racing_removal)
{
	open_port o(t, 2);
	KTEST_ASSERT_TRUE(t, o.ok());

	struct writer w;
	w.tty = o.tty;
	init_completion(&w.started);
	atomic_set(&w.bad, 0);
	atomic_set(&w.calls, 0);
	atomic_set(&w.stop, 0);
	struct task_struct *k = kthread_run(writer_thread, &w, "serial_writer");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	get_task_struct(k);
	wait_for_completion(&w.started);
	msleep(5);

	o.ap.remove();
	// The port is gone: writes come back empty, and the port is left untouched.
	int before = atomic_read(&w.calls);
	int starts = o.ap.f.start_tx;
	while (atomic_read(&w.calls) < before + 10)
		msleep(1);
	KTEST_EXPECT_EQ(t, o.ap.f.start_tx, starts);
	KTEST_EXPECT_EQ(t, o.tty->ops->write(o.tty, (const u8 *)"ab", 2), (ssize_t)0);
	atomic_set(&w.stop, 1);
	kthread_stop_put(k);
	KTEST_EXPECT_EQ(t, atomic_read(&w.bad), 0);
	KTEST_EXPECT_GT(t, atomic_read(&w.calls), 0);
	KTEST_EXPECT_TRUE(t, o.ap.f.port.state == nullptr || o.ap.f.port.state->uart_port == nullptr);
}

KTEST(serial_core, cts_flow_control)
{
	open_port o(t, 0);
	KTEST_ASSERT_TRUE(t, o.ok());
	struct fake_port *f = &o.ap.f;
	struct ktermios k = o.tty->termios;
	unsigned long flags;

	// CTS off with CRTSCTS on stops the transmitter.
	f->msr &= ~TIOCM_CTS;
	k.c_cflag |= CRTSCTS;
	int stops = f->stop_tx;
	tty_set_termios(o.tty, &k);
	KTEST_EXPECT_TRUE(t, f->port.hw_stopped);
	KTEST_EXPECT_EQ(t, f->stop_tx, stops + 1);
	KTEST_EXPECT_EQ(t, o.tty->ops->write(o.tty, (const u8 *)"abc", 3), (ssize_t)3);

	// A CTS change in the interrupt handler restarts and stops it again.
	int starts = f->start_tx;
	uart_port_lock_irqsave(&f->port, &flags);
	uart_handle_cts_change(&f->port, true);
	KTEST_EXPECT_FALSE(t, f->port.hw_stopped);
	uart_handle_cts_change(&f->port, false);
	KTEST_EXPECT_TRUE(t, f->port.hw_stopped);
	uart_port_unlock_irqrestore(&f->port, flags);
	KTEST_EXPECT_EQ(t, f->start_tx, starts + 1);
	KTEST_EXPECT_EQ(t, f->port.icount.cts, 2u);

	// Dropping CRTSCTS while stopped restarts transmission.
	starts = f->start_tx;
	k.c_cflag &= ~CRTSCTS;
	tty_set_termios(o.tty, &k);
	KTEST_EXPECT_FALSE(t, f->port.hw_stopped);
	KTEST_EXPECT_EQ(t, f->start_tx, starts + 1);
}

KTEST(serial_core, termios_changes_and_modem_lines)
{
	open_port o(t, 0);
	KTEST_ASSERT_TRUE(t, o.ok());
	struct fake_port *f = &o.ap.f;
	struct ktermios k = o.tty->termios;

	// Only the start character changes: a driver without soft flow control is not asked.
	int calls = f->set_termios;
	k.c_cc[VSTART] = 0x01;
	tty_set_termios(o.tty, &k);
	KTEST_EXPECT_EQ(t, f->set_termios, calls);
	f->port.flags |= UPORT_SOFT_FLOW;
	k.c_cc[VSTART] = 0x02;
	tty_set_termios(o.tty, &k);
	KTEST_EXPECT_EQ(t, f->set_termios, calls + 1);
	f->port.flags &= ~UPORT_SOFT_FLOW;

	// B0 drops DTR and RTS, a rate raises them again.
	uart_update_mctrl(&f->port, TIOCM_DTR | TIOCM_RTS, 0);
	k.c_cflag = (k.c_cflag & ~CBAUD) | B0;
	tty_set_termios(o.tty, &k);
	KTEST_EXPECT_EQ(t, f->port.mctrl & (TIOCM_DTR | TIOCM_RTS), 0u);
	k.c_cflag = (k.c_cflag & ~CBAUD) | B19200;
	tty_set_termios(o.tty, &k);
	KTEST_EXPECT_EQ(t, f->port.mctrl & (TIOCM_DTR | TIOCM_RTS), (unsigned int)(TIOCM_DTR | TIOCM_RTS));
	KTEST_EXPECT_EQ(t, f->last_baud, 19200u);

	// TIOCMGET gives the outputs and the inputs; TIOCMSET changes the outputs.
	KTEST_EXPECT_EQ(t, o.tty->ops->tiocmget(o.tty),
			(int)(TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR));
	KTEST_EXPECT_EQ(t, o.tty->ops->tiocmset(o.tty, 0, TIOCM_RTS), 0);
	KTEST_EXPECT_EQ(t, f->last_mctrl, (unsigned int)TIOCM_DTR);
	KTEST_EXPECT_EQ(t, o.tty->ops->break_ctl(o.tty, -1), 0);
	KTEST_EXPECT_EQ(t, f->breaks, 1);
}

KTEST(serial_core, serial_settings_ioctls)
{
	open_port o(t, 0);
	KTEST_ASSERT_TRUE(t, o.ok());
	struct fake_port *f = &o.ap.f;
	tty_lb::user_arg u;
	KTEST_ASSERT_TRUE(t, u.ok());
	struct serial_struct *ss = reinterpret_cast<struct serial_struct *>(u.kview);

	KTEST_ASSERT_EQ(t, tty_lb::ioctl(o.file, TIOCGSERIAL, u.addr()), 0L);
	KTEST_EXPECT_EQ(t, ss->line, 0);
	KTEST_EXPECT_EQ(t, ss->type, (int)PORT_16550A);
	KTEST_EXPECT_EQ(t, ss->baud_base, 115200);
	KTEST_EXPECT_EQ(t, ss->xmit_fifo_size, 16);
	KTEST_EXPECT_EQ(t, ss->close_delay, 50);
	KTEST_EXPECT_EQ(t, ss->closing_wait, 3000);
	KTEST_EXPECT_EQ(t, (unsigned long)ss->iomem_base, (unsigned long)MAPBASE);
	struct serial_struct good = *ss;

	{
		unprivileged nu;
		// Changing the closing wait is for administrators.
		ss->closing_wait = 100;
		KTEST_EXPECT_EQ(t, tty_lb::ioctl(o.file, TIOCSSERIAL, u.addr()), (long)-EPERM);
		// The speed alias is for anyone, and logged as deprecated.
		log_watch log;
		*ss = good;
		ss->flags |= (int)UPORT_SPEED_VHI;
		int calls = f->set_termios;
		KTEST_EXPECT_EQ(t, tty_lb::ioctl(o.file, TIOCSSERIAL, u.addr()), 0L);
		KTEST_EXPECT_TRUE(t, f->port.flags & UPORT_SPEED_VHI);
		KTEST_EXPECT_EQ(t, f->set_termios, calls + 1);
		KTEST_EXPECT_EQ(t, log.count("sets custom speed on ttyFK0. This is deprecated."), 1);
	}
	// A zero clock is refused even for root.
	*ss = good;
	ss->baud_base = 0;
	KTEST_EXPECT_EQ(t, tty_lb::ioctl(o.file, TIOCSSERIAL, u.addr()), (long)-EINVAL);
	*ss = good;
	ss->baud_base = 4800;
	KTEST_EXPECT_EQ(t, tty_lb::ioctl(o.file, TIOCSSERIAL, u.addr()), (long)-EINVAL);
	// Root may change the closing wait.
	*ss = good;
	ss->closing_wait = ASYNC_CLOSING_WAIT_NONE;
	KTEST_EXPECT_EQ(t, tty_lb::ioctl(o.file, TIOCSSERIAL, u.addr()), 0L);
	KTEST_EXPECT_EQ(t, f->port.state->port.closing_wait, (unsigned int)ASYNC_CLOSING_WAIT_NONE);
	// Moving the port while it is open twice is refused.
	struct file *second = open_line(0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(second));
	*ss = good;
	ss->irq = 5;
	KTEST_EXPECT_EQ(t, tty_lb::ioctl(o.file, TIOCSSERIAL, u.addr()), (long)-EBUSY);
	close_line(second);
}

KTEST(serial_core, rs485_and_iso7816)
{
	open_port o(t, 0);
	KTEST_ASSERT_TRUE(t, o.ok());
	struct fake_port *f = &o.ap.f;
	tty_lb::user_arg u;
	KTEST_ASSERT_TRUE(t, u.ok());
	struct serial_rs485 *r = reinterpret_cast<struct serial_rs485 *>(u.kview);

	static const struct {
		u32 flags;
		u32 before, after;
		u8 addr_recv;
		long result;
		u32 want_flags;
		u32 want_after;
		const char *message; // logged once, or nullptr
	} rows[] = {
		{ RS485_ENABLED, 0, 0, 0, 0, RS485_ENABLED | RS485_RTS_ON_SEND, 0,
		  "ttyFK0 (0): invalid RTS setting, using RTS_ON_SEND instead" },
		{ RS485_ENABLED | RS485_RTS_ON_SEND, 0, 250, 0, 0, RS485_ENABLED | RS485_RTS_ON_SEND, 100,
		  "ttyFK0 (0): RTS delay after sending clamped to 100 ms" },
		{ RS485_ENABLED | RS485_RTS_ON_SEND | RS485_ADDR_RECV, 0, 0, 1, -EINVAL, 0, 0, nullptr },
		{ RS485_ENABLED | RS485_RTS_ON_SEND | RS485_ADDRB, 0, 0, 5, -EINVAL, 0, 0, nullptr },
		{ RS485_ENABLED | RS485_RTS_AFTER_SEND | RS485_ADDRB | RS485_ADDR_RECV, 0, 0, 5, 0,
		  RS485_ENABLED | RS485_RTS_AFTER_SEND | RS485_ADDRB | RS485_ADDR_RECV, 0, nullptr },
		// Receiving during transmission is not supported by this port: dropped quietly.
		{ RS485_ENABLED | RS485_RTS_ON_SEND | RS485_RX_DURING_TX, 0, 0, 0, 0,
		  RS485_ENABLED | RS485_RTS_ON_SEND, 0, nullptr },
		// A flag outside the common ones that the port does not support.
		{ RS485_ENABLED | RS485_MODE_RS422, 0, 0, 0, -EINVAL, 0, 0, nullptr },
		// Disabled: the record comes back all zero.
		{ RS485_RTS_ON_SEND, 0, 20, 0, 0, 0, 0, nullptr },
	};
	for (const auto &row : rows) {
		memset(r, 0, sizeof(*r));
		r->flags = row.flags;
		r->delay_rts_before_send = row.before;
		r->delay_rts_after_send = row.after;
		r->addr_recv = row.addr_recv;
		log_watch log;
		long ret = tty_lb::ioctl(o.file, TIOCSRS485, u.addr());
		bool bad = ret != row.result;
		if (!ret && (r->flags != row.want_flags || r->delay_rts_after_send != row.want_after))
			bad = true;
		if (row.message && log.count(row.message) != 1)
			bad = true;
		if (bad)
			ktest_fail(t, __FILE__, __LINE__,
				   "flags %#x after %u: got %ld with flags %#x after %u, expected %ld, %#x, %u",
				   row.flags, row.after, ret, r->flags, r->delay_rts_after_send, row.result,
				   row.want_flags, row.want_after);
	}
	// The last accepted settings are what TIOCGRS485 reads back.
	memset(r, 0xff, sizeof(*r));
	KTEST_EXPECT_EQ(t, tty_lb::ioctl(o.file, TIOCGRS485, u.addr()), 0L);
	KTEST_EXPECT_EQ(t, r->flags, 0u);
	KTEST_EXPECT_GT(t, f->rs485_configs, 0);

	// No ISO 7816 hook: neither command belongs to this port.
	KTEST_EXPECT_EQ(t, tty_lb::ioctl(o.file, TIOCGISO7816, u.addr()), (long)-ENOTTY);
	KTEST_EXPECT_EQ(t, tty_lb::ioctl(o.file, TIOCSISO7816, u.addr()), (long)-ENOTTY);
}

namespace {

struct msr_waiter {
	struct file *file;
	unsigned long mask;
	struct completion armed; // SIGUSR1 is taken from here on
	struct completion done;
	long result;
};

int msr_wait_thread(void *data)
{
	struct msr_waiter *w = static_cast<struct msr_waiter *>(data);
	// Takes SIGUSR1, so that a signal can end the wait.
	kernel_sigaction(SIGUSR1, SIG_KTHREAD);
	complete(&w->armed);
	w->result = tty_lb::ioctl(w->file, TIOCMIWAIT, w->mask);
	complete(&w->done);
	return 0;
}

} // namespace

KTEST(serial_core, modem_status_wait_and_counters)
{
	open_port o(t, 0);
	KTEST_ASSERT_TRUE(t, o.ok());
	struct fake_port *f = &o.ap.f;
	unsigned long flags;

	struct msr_waiter w;
	w.file = o.file;
	w.mask = TIOCM_CTS;
	w.result = 1;
	init_completion(&w.armed);
	init_completion(&w.done);
	struct task_struct *k = kthread_run(msr_wait_thread, &w, "serial_msr");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	msleep(20);
	KTEST_EXPECT_GT(t, f->enable_ms, 0);

	// A DSR change does not end a wait for CTS; a CTS change does.
	uart_port_lock_irqsave(&f->port, &flags);
	f->port.icount.dsr++;
	uart_port_unlock_irqrestore(&f->port, flags);
	wake_up_interruptible(&f->port.state->port.delta_msr_wait);
	msleep(20);
	KTEST_EXPECT_FALSE(t, completion_done(&w.done));
	uart_port_lock_irqsave(&f->port, &flags);
	uart_handle_cts_change(&f->port, true);
	uart_port_unlock_irqrestore(&f->port, flags);
	wake_up_interruptible(&f->port.state->port.delta_msr_wait);
	wait_for_completion(&w.done);
	KTEST_EXPECT_EQ(t, w.result, 0L);

	tty_lb::user_arg u;
	KTEST_ASSERT_TRUE(t, u.ok());
	f->port.icount.rx = 7;
	f->port.icount.buf_overrun = 2;
	KTEST_EXPECT_EQ(t, tty_lb::ioctl(o.file, TIOCGICOUNT, u.addr()), 0L);
	struct serial_icounter_struct *ic = reinterpret_cast<struct serial_icounter_struct *>(u.kview);
	KTEST_EXPECT_EQ(t, ic->cts, 1);
	KTEST_EXPECT_EQ(t, ic->dsr, 1);
	KTEST_EXPECT_EQ(t, ic->rx, 7);
	KTEST_EXPECT_EQ(t, ic->buf_overrun, 2);

	// A signal ends a wait that no change ends, to be restarted.
	w.mask = TIOCM_RNG;
	w.result = 1;
	reinit_completion(&w.armed);
	reinit_completion(&w.done);
	k = kthread_run(msr_wait_thread, &w, "serial_msr");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	get_task_struct(k);
	wait_for_completion(&w.armed);
	msleep(20);
	KTEST_EXPECT_FALSE(t, completion_done(&w.done));
	KTEST_EXPECT_EQ(t, send_sig(SIGUSR1, k, 1), 0);
	wait_for_completion(&w.done);
	put_task_struct(k);
	KTEST_EXPECT_EQ(t, w.result, (long)-ERESTARTSYS);
}

namespace {

// The characters and flags waiting in a port's flip buffer, as "c/f" pairs.
void flip_contents(struct tty_port *port, char *out, size_t size)
{
	size_t n = 0;
	out[0] = '\0';
	for (struct tty_buffer *b = port->buf.head; b; b = b->next) {
		const u8 *chars = reinterpret_cast<const u8 *>(b + 1);
		for (unsigned int i = b->read; i < b->used && n + 8 < size; i++)
			n += (size_t)snprintf(out + n, size - n, "%c/%u ", chars[i] ? chars[i] : '0',
					      b->flags ? chars[b->size + i] : 0u);
	}
}

} // namespace

KTEST(serial_core, received_characters_and_overruns)
{
	open_port o(t, 0);
	KTEST_ASSERT_TRUE(t, o.ok());
	struct fake_port *f = &o.ap.f;
	struct tty_port *port = &f->port.state->port;
	constexpr unsigned int OVERRUN = 0x02, PARITY = 0x04;
	char seen[64];

	// An ignored status drops the character but not its overrun mark; an ignored
	// overrun is not marked.
	f->port.ignore_status_mask = PARITY;
	uart_insert_char(&f->port, PARITY | OVERRUN, OVERRUN, 'a', TTY_PARITY);
	uart_insert_char(&f->port, OVERRUN, OVERRUN, 'b', TTY_NORMAL);
	uart_insert_char(&f->port, 0, OVERRUN, 'c', TTY_NORMAL);
	f->port.ignore_status_mask = OVERRUN;
	uart_insert_char(&f->port, OVERRUN, OVERRUN, 'd', TTY_NORMAL);
	flip_contents(port, seen, sizeof(seen));
	KTEST_EXPECT_STREQ(t, seen, "0/4 b/0 0/4 c/0 d/0 ");
	KTEST_EXPECT_EQ(t, f->port.icount.buf_overrun, 0u);
}

KTEST(serial_core, detached_port_ioctls_fail)
{
	open_port o(t, 3);
	KTEST_ASSERT_TRUE(t, o.ok());
	tty_lb::user_arg u;
	KTEST_ASSERT_TRUE(t, u.ok());
	o.ap.remove();

	static const unsigned int cmds[] = {
		TIOCGSERIAL, TIOCSSERIAL, TIOCMIWAIT, TIOCGICOUNT, TIOCSERGETLSR, TIOCGRS485,
		TIOCSRS485, TIOCGISO7816, TIOCSISO7816, TIOCMGET, TIOCMSET, TIOCSERCONFIG,
	};
	for (unsigned int cmd : cmds) {
		memset(u.kview, 0, 128);
		reinterpret_cast<struct serial_struct *>(u.kview)->baud_base = 115200;
		long ret = tty_lb::ioctl(o.file, cmd, cmd == TIOCMIWAIT ? TIOCM_CTS : u.addr());
		if (ret != -EIO)
			ktest_fail(t, __FILE__, __LINE__, "ioctl %#x on a detached port: %ld", cmd, ret);
	}
}

KTEST(serial_core, announcement_and_driver_report)
{
	log_watch log;
	open_port o(t, 1);
	KTEST_ASSERT_TRUE(t, o.ok());
	KTEST_EXPECT_EQ(t, log.count("fkdev: ttyFK1 at MMIO 0xfe000008 (irq = 0, base_baud = 115200) is a FAKE"), 1);

	struct fake_port *f = &o.ap.f;
	f->port.icount.tx = 3;
	f->port.icount.rx = 4;
	f->port.icount.frame = 1;
	uart_update_mctrl(&f->port, TIOCM_DTR | TIOCM_RTS, 0);

	struct seq_file m;
	memset(&m, 0, sizeof(m));
	m.size = 4096;
	m.buf = static_cast<char *>(kzalloc(m.size, GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, m.buf != nullptr);
	struct tty_driver *d = driver(t)->tty_driver;

	d->ops->proc_show(&m, d);
	m.buf[m.count] = '\0';
	KTEST_EXPECT_STREQ(t, m.buf,
			   "serinfo:1.0 driver revision:\n"
			   "1: uart:FAKE mmio:0xFE000008 irq:0 tx:3 rx:4 fe:1 RTS|CTS|DTR|DSR|CD\n");
	{
		unprivileged nu;
		m.count = 0;
		d->ops->proc_show(&m, d);
		m.buf[m.count] = '\0';
		KTEST_EXPECT_STREQ(t, m.buf,
				   "serinfo:1.0 driver revision:\n1: uart:FAKE mmio:0xFE000008 irq:0\n");
	}
	kfree(m.buf);
}

KTEST(serial_core, throttle_by_rts_and_xoff)
{
	open_port o(t, 0);
	KTEST_ASSERT_TRUE(t, o.ok());
	struct fake_port *f = &o.ap.f;
	struct ktermios k = o.tty->termios;

	// With CRTSCTS the core drops and raises RTS itself.
	k.c_cflag |= CRTSCTS;
	tty_set_termios(o.tty, &k);
	uart_update_mctrl(&f->port, TIOCM_RTS | TIOCM_DTR, 0);
	o.tty->ops->throttle(o.tty);
	KTEST_EXPECT_EQ(t, f->port.mctrl, (unsigned int)TIOCM_DTR);
	o.tty->ops->unthrottle(o.tty);
	KTEST_EXPECT_EQ(t, f->port.mctrl, (unsigned int)(TIOCM_DTR | TIOCM_RTS));

	// With IXOFF it sends STOP and START ahead of the queue.
	k.c_cflag &= ~CRTSCTS;
	k.c_iflag |= IXOFF;
	tty_set_termios(o.tty, &k);
	int starts = f->start_tx;
	o.tty->ops->throttle(o.tty);
	KTEST_EXPECT_EQ(t, f->port.x_char, k.c_cc[VSTOP]);
	o.tty->ops->unthrottle(o.tty);
	KTEST_EXPECT_EQ(t, f->port.x_char, k.c_cc[VSTART]);
	KTEST_EXPECT_EQ(t, f->start_tx, starts + 2);
	// The hardware's own handshake is left to the hardware.
	f->port.status |= USTAT_AUTOXOFF;
	f->port.x_char = 0;
	o.tty->ops->throttle(o.tty);
	KTEST_EXPECT_EQ(t, f->port.x_char, 0);
	KTEST_EXPECT_EQ(t, f->throttles, 1);
}

KTEST(serial_core, suspend_resume_and_hangup)
{
	open_port o(t, 0);
	KTEST_ASSERT_TRUE(t, o.ok());
	struct fake_port *f = &o.ap.f;
	struct uart_driver *drv = driver(t);
	struct tty_port *port = &f->port.state->port;

	// A transmitter that never empties is given up on, and the port still goes down.
	f->tx_empty = 0;
	log_watch log;
	KTEST_EXPECT_EQ(t, uart_suspend_port(drv, &f->port), 0);
	KTEST_EXPECT_EQ(t, log.count("ttyFK0: Unable to drain transmitter"), 1);
	KTEST_EXPECT_EQ(t, f->shutdowns, 1);
	KTEST_EXPECT_EQ(t, f->pm_state, (int)UART_PM_STATE_OFF);
	KTEST_EXPECT_TRUE(t, tty_port_suspended(port));
	KTEST_EXPECT_FALSE(t, tty_port_initialized(port));

	f->tx_empty = TIOCSER_TEMT;
	int starts = f->startups;
	KTEST_EXPECT_EQ(t, uart_resume_port(drv, &f->port), 0);
	KTEST_EXPECT_EQ(t, f->startups, starts + 1);
	KTEST_EXPECT_EQ(t, f->pm_state, (int)UART_PM_STATE_ON);
	KTEST_EXPECT_FALSE(t, tty_port_suspended(port));
	KTEST_EXPECT_TRUE(t, tty_port_initialized(port));

	// A hangup shuts the line down and powers it off.
	tty_vhangup(o.tty);
	KTEST_EXPECT_EQ(t, f->shutdowns, 2);
	KTEST_EXPECT_FALSE(t, tty_port_active(port));
	KTEST_EXPECT_EQ(t, f->pm_state, (int)UART_PM_STATE_OFF);
	KTEST_EXPECT_TRUE(t, port->xmit_buf == nullptr);
}

KTEST(serial_core, console_port_keeps_power_and_settings)
{
	open_port o(t, 1);
	KTEST_ASSERT_TRUE(t, o.ok());
	struct fake_port *f = &o.ap.f;
	static struct console con;
	memset(&con, 0, sizeof(con));
	con.index = 1;
	f->port.cons = &con;

	// The line's settings are kept for the console, and its power stays on.
	tcflag_t cflag = o.tty->termios.c_cflag;
	tty_vhangup(o.tty);
	KTEST_EXPECT_EQ(t, f->pm_state, (int)UART_PM_STATE_ON);
	KTEST_EXPECT_EQ(t, (tcflag_t)con.cflag, cflag);
	KTEST_EXPECT_EQ(t, con.ospeed, 9600u);
	f->port.cons = nullptr;
}

KTEST(serial_core, reconfiguration_on_request)
{
	open_port o(t, 0);
	KTEST_ASSERT_TRUE(t, o.ok());
	struct fake_port *f = &o.ap.f;
	{
		unprivileged nu;
		KTEST_EXPECT_EQ(t, tty_lb::ioctl(o.file, TIOCSERCONFIG, 0), (long)-EPERM);
	}
	// The only user may have the port probed again: shut down, typed, started.
	int starts = f->startups, stops = f->shutdowns;
	f->port.type = PORT_UNKNOWN;
	KTEST_EXPECT_EQ(t, tty_lb::ioctl(o.file, TIOCSERCONFIG, 0), 0L);
	KTEST_EXPECT_EQ(t, f->port.type, (unsigned int)PORT_16550A);
	KTEST_EXPECT_EQ(t, f->shutdowns, stops + 1);
	KTEST_EXPECT_EQ(t, f->startups, starts + 1);
	KTEST_EXPECT_TRUE(t, tty_port_initialized(&f->port.state->port));

	struct file *second = open_line(0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(second));
	KTEST_EXPECT_EQ(t, tty_lb::ioctl(o.file, TIOCSERCONFIG, 0), (long)-EBUSY);
	close_line(second);
}
