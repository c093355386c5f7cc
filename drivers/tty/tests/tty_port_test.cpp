// The port helpers on the loopback terminal's line 1 in port mode: the wait for carrier
// and what ends it, DTR at open, the console port's last close, the close of an ordinary
// port, device linking and the output FIFO.
#include "drivers/tty/tests/tty_lb.h"
#include "lib/tests/log_watch.h"
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/file.h>
#include <orvex/kthread.h>
#include <orvex/slab.h>
#include <orvex/string.h>

KTEST_SUITE(tty_port, KTEST_LATE);

using namespace tty_lb;

namespace {

constexpr int LINE = 1;

// Line 1's saved settings get cflag; then the line runs in port mode.
struct lb *port_line(struct ktest *t, tcflag_t cflag)
{
	struct lb *l = get_n_tty(t);
	if (!l)
		return nullptr;
	struct file *f = open_line(l, LINE, O_RDWR | O_NONBLOCK);
	if (IS_ERR(f)) {
		ktest_fail(t, __FILE__, __LINE__, "open: %ld", PTR_ERR(f));
		return nullptr;
	}
	struct ktermios k = tty_std_termios;
	k.c_cflag = cflag;
	tty_set_termios(file_tty(f), &k);
	close_line(f);
	reset(l);
	l->mode[LINE].use_port = true;
	return l;
}

constexpr tcflag_t STD_C = B38400 | CS8 | CREAD | HUPCL;

struct opener {
	struct lb *l;
	struct file *f;
	struct completion done;
};

int open_thread(void *data)
{
	struct opener *o = (struct opener *)data;
	o->f = open_line(o->l, LINE, O_RDWR);
	complete(&o->done);
	return 0;
}

// Waits until an opener sleeps for carrier.
bool wait_blocked(struct tty_port *port)
{
	for (int i = 0; i < 200; i++) {
		if (READ_ONCE(port->blocked_open))
			return true;
		msleep(5);
	}
	return false;
}

} // namespace

KTEST(tty_port, blocking_open_waits_for_carrier)
{
	struct lb *l = port_line(t, STD_C);
	KTEST_ASSERT_TRUE(t, l);
	struct tty_port *port = &l->ports[LINE];
	l->mode[LINE].carrier = false;

	struct opener o = { l, nullptr, {} };
	init_completion(&o.done);
	struct task_struct *k = kthread_run(open_thread, &o, "tty_port_open");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	KTEST_ASSERT_TRUE(t, wait_blocked(port));
	KTEST_EXPECT_EQ(t, port->count, 0);
	KTEST_EXPECT_TRUE(t, tty_port_initialized(port));
	// Opens waiting raise DTR and RTS.
	KTEST_EXPECT_GE(t, atomic_read(&l->mode[LINE].dtr_raised), 1);

	// CLOCAL is read when the wait starts: setting it now does not end the wait.
	struct tty_struct *tty = l->driver->ttys[LINE];
	KTEST_ASSERT_TRUE(t, tty);
	struct ktermios kt = tty->termios;
	kt.c_cflag |= CLOCAL;
	tty_set_termios(tty, &kt);
	wake_up_interruptible(&port->open_wait);
	msleep(50);
	KTEST_EXPECT_FALSE(t, completion_done(&o.done));

	// A carrier change with a wake completes it.
	WRITE_ONCE(l->mode[LINE].carrier, true);
	wake_up_interruptible(&port->open_wait);
	wait_for_completion(&o.done);
	KTEST_ASSERT_TRUE(t, !IS_ERR(o.f));
	KTEST_EXPECT_EQ(t, port->count, 1);
	KTEST_EXPECT_EQ(t, port->blocked_open, 0);
	KTEST_EXPECT_TRUE(t, tty_port_active(port));
	close_line(o.f);
	KTEST_EXPECT_EQ(t, port->count, 0);
	KTEST_EXPECT_FALSE(t, tty_port_active(port));
	KTEST_EXPECT_FALSE(t, tty_port_initialized(port));
	KTEST_EXPECT_EQ(t, atomic_read(&l->mode[LINE].shutdowns), 1);
	// HUPCL lowers DTR at the last close.
	KTEST_EXPECT_EQ(t, atomic_read(&l->mode[LINE].dtr_lowered), 1);
}

namespace {

struct waiter {
	struct tty_struct *tty;
	struct tty_port *port;
	struct file *f;
	int result;
	struct completion done;
};

int wait_thread(void *data)
{
	struct waiter *w = (struct waiter *)data;
	tty_lock(w->tty);
	w->result = tty_port_block_til_ready(w->port, w->tty, w->f);
	tty_unlock(w->tty);
	complete(&w->done);
	return 0;
}

} // namespace

// A hangup ends the wait: -ERESTARTSYS, or -EAGAIN when the port asks for hangup notice.
KTEST(tty_port, hangup_ends_carrier_wait)
{
	static const struct {
		unsigned long flags;
		int want;
	} rows[] = {
		{ 0, -ERESTARTSYS },
		{ ASYNC_HUP_NOTIFY, -EAGAIN },
	};
	for (const auto &r : rows) {
		struct lb *l = port_line(t, STD_C);
		KTEST_ASSERT_TRUE(t, l);
		struct tty_port *port = &l->ports[LINE];
		struct file *f = open_line(l, LINE, O_RDWR | O_NONBLOCK);
		KTEST_ASSERT_TRUE(t, !IS_ERR(f));
		l->mode[LINE].carrier = false;
		port->flags = r.flags;

		// The same open waited for carrier as a blocking one.
		f->f_flags &= ~O_NONBLOCK;
		struct waiter w = { file_tty(f), port, f, 1, {} };
		init_completion(&w.done);
		struct task_struct *k = kthread_run(wait_thread, &w, "tty_port_wait");
		KTEST_ASSERT_TRUE(t, !IS_ERR(k));
		KTEST_ASSERT_TRUE(t, wait_blocked(port));
		tty_port_hangup(port);
		wait_for_completion(&w.done);
		KTEST_EXPECT_EQ(t, w.result, r.want);
		KTEST_EXPECT_EQ(t, port->blocked_open, 0);
		KTEST_EXPECT_FALSE(t, tty_port_initialized(port));
		KTEST_EXPECT_TRUE(t, tty_io_error(file_tty(f)));
		KTEST_EXPECT_TRUE(t, tty_port_tty_get(port) == nullptr);
		port->flags = 0;
		close_line(f);
	}
}

KTEST(tty_port, nonblocking_open_at_b0_keeps_dtr_down)
{
	static const struct {
		tcflag_t cflag;
		int raised;
	} rows[] = {
		{ B0 | CS8 | CREAD, 0 },
		{ B9600 | CS8 | CREAD, 1 },
	};
	for (const auto &r : rows) {
		struct lb *l = port_line(t, r.cflag);
		KTEST_ASSERT_TRUE(t, l);
		l->mode[LINE].carrier = false; // a non-blocking open does not wait for it
		struct file *f = open_line(l, LINE, O_RDWR | O_NONBLOCK);
		KTEST_ASSERT_TRUE(t, !IS_ERR(f));
		KTEST_EXPECT_EQ(t, atomic_read(&l->mode[LINE].dtr_raised), r.raised);
		KTEST_EXPECT_EQ(t, atomic_read(&l->mode[LINE].activates), 1);
		KTEST_EXPECT_TRUE(t, tty_port_active(&l->ports[LINE]));
		close_line(f);
	}
}

KTEST(tty_port, last_close)
{
	static const struct {
		bool console;
		bool initialized; // after the close
		bool io_error;
		int shutdowns;
	} rows[] = {
		{ true, true, false, 0 },
		{ false, false, true, 1 },
	};
	for (const auto &r : rows) {
		struct lb *l = port_line(t, STD_C);
		KTEST_ASSERT_TRUE(t, l);
		struct tty_port *port = &l->ports[LINE];
		port->console = r.console;
		struct file *a = open_line(l, LINE, O_RDWR | O_NONBLOCK);
		KTEST_ASSERT_TRUE(t, !IS_ERR(a));
		struct file *b = open_line(l, LINE, O_RDWR | O_NONBLOCK);
		KTEST_ASSERT_TRUE(t, !IS_ERR(b));
		KTEST_EXPECT_EQ(t, port->count, 2);
		KTEST_EXPECT_EQ(t, atomic_read(&l->mode[LINE].activates), 1);
		struct tty_struct *tty = tty_kref_get(file_tty(a));
		close_line(a);
		KTEST_EXPECT_EQ(t, port->count, 1);
		KTEST_EXPECT_TRUE(t, tty_port_initialized(port));
		close_line(b);
		KTEST_EXPECT_EQ(t, port->count, 0);
		KTEST_EXPECT_EQ(t, tty_port_initialized(port), r.initialized);
		KTEST_EXPECT_EQ(t, tty_io_error(tty), r.io_error);
		KTEST_EXPECT_EQ(t, atomic_read(&l->mode[LINE].shutdowns), r.shutdowns);
		KTEST_EXPECT_FALSE(t, tty_port_active(port));
		KTEST_EXPECT_TRUE(t, tty_port_tty_get(port) == nullptr);
		tty_kref_put(tty);
		port->console = 0;
		clear_bit(TPORT_INITIALIZED, &port->iflags);
	}
}

KTEST(tty_port, link_device_checks_index)
{
	struct tty_driver *d = tty_alloc_driver(2, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(d));
	struct tty_port p;
	tty_port_init(&p);
	log_watch w;
	tty_port_link_device(&p, d, 2);
	KTEST_EXPECT_EQ(t, w.count("WARNING"), 1);
	KTEST_EXPECT_TRUE(t, d->ports[0] == nullptr && d->ports[1] == nullptr);
	tty_port_link_device(&p, d, 1);
	KTEST_EXPECT_TRUE(t, d->ports[1] == &p);
	tty_driver_kref_put(d);
	tty_port_destroy(&p);
}

KTEST(tty_port, defaults_and_xmit_buf)
{
	struct tty_port *p = (struct tty_port *)kmalloc(sizeof(*p), GFP_KERNEL);
	KTEST_ASSERT_TRUE(t, p);
	tty_port_init(p);
	KTEST_EXPECT_EQ(t, p->close_delay, 125u);
	KTEST_EXPECT_EQ(t, p->closing_wait, 7500u);
	KTEST_EXPECT_EQ(t, kref_read(&p->kref), 1u);
	KTEST_EXPECT_TRUE(t, p->client_ops == &tty_port_default_client_ops);
	KTEST_EXPECT_TRUE(t, tty_port_carrier_raised(p)); // no operation: always there

	KTEST_ASSERT_EQ(t, tty_port_alloc_xmit_buf(p), 0);
	u8 *buf = p->xmit_buf;
	KTEST_EXPECT_EQ(t, p->xmit_fifo.mask, 4095u);
	KTEST_EXPECT_EQ(t, tty_port_alloc_xmit_buf(p), 0);
	KTEST_EXPECT_TRUE(t, p->xmit_buf == buf); // kept, not replaced
	tty_port_free_xmit_buf(p);
	KTEST_EXPECT_TRUE(t, p->xmit_buf == nullptr && p->xmit_fifo.data == nullptr);
	KTEST_ASSERT_EQ(t, tty_port_alloc_xmit_buf(p), 0);

	// A port a tty still points at is not freed.
	log_watch w;
	kref_get(&p->kref);
	static struct tty_struct fake;
	p->itty = &fake;
	tty_port_put(p);
	tty_port_put(p);
	KTEST_EXPECT_EQ(t, w.count("WARNING"), 1);
	KTEST_EXPECT_TRUE(t, p->xmit_buf != nullptr);
	// Without one the last reference frees the page and the port.
	p->itty = nullptr;
	kref_init(&p->kref);
	tty_port_put(p);
	tty_port_put(nullptr);
}
