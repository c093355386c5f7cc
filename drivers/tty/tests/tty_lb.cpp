// The loopback terminal and its test disciplines (see tty_lb.h).
#include "drivers/tty/tests/tty_lb.h"
#include "arch/x86/mm/tests/user_pages.h"
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/init_syscalls.h>
#include <orvex/initramfs.h>
#include <orvex/printk.h>
#include <orvex/kdev_t.h>
#include <orvex/mutex.h>
#include <orvex/poll.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

namespace tty_lb {

namespace {

struct lb the_lb;
bool made, failed;
DEFINE_MUTEX(make_lock);

constexpr unsigned long ARG_PAGE = user_pages::SLOT_BASE + 0x40000;

int line_of(struct tty_struct *tty) { return tty->index; }

struct line_mode *mode_of(struct tty_struct *tty) { return &the_lb.mode[line_of(tty)]; }

int lb_open(struct tty_struct *tty, struct file *filp)
{
	atomic_inc(&the_lb.counts[line_of(tty)].opens);
	if (mode_of(tty)->use_port)
		return tty_port_open(tty->port, tty, filp);
	return 0;
}

void lb_close(struct tty_struct *tty, struct file *filp)
{
	atomic_inc(&the_lb.counts[line_of(tty)].closes);
	if (mode_of(tty)->use_port)
		tty_port_close(tty->port, tty, filp);
}

void lb_hangup(struct tty_struct *tty)
{
	atomic_inc(&mode_of(tty)->hangups);
	if (mode_of(tty)->use_port)
		tty_port_hangup(tty->port);
}

void lb_cleanup(struct tty_struct *tty) { atomic_inc(&the_lb.counts[line_of(tty)].cleanups); }

// Output comes back as the line's own input, or is recorded.
ssize_t lb_write(struct tty_struct *tty, const u8 *buf, size_t count)
{
	atomic_inc(&the_lb.counts[line_of(tty)].writes);
	struct line_mode *m = mode_of(tty);
	if (m->record) {
		unsigned long flags;
		spin_lock_irqsave(&m->lock, flags);
		size_t n = min(count, RECORD_SIZE - m->out_len);
		memcpy(m->out + m->out_len, buf, n);
		m->out_len += n;
		spin_unlock_irqrestore(&m->lock, flags);
		return (ssize_t)n;
	}
	size_t n = tty_insert_flip_string(tty->port, buf, count);
	tty_flip_buffer_push(tty->port);
	return (ssize_t)n;
}

int lb_put_char(struct tty_struct *tty, u8 ch) { return (int)lb_write(tty, &ch, 1); }

unsigned int lb_write_room(struct tty_struct *tty)
{
	unsigned int room = READ_ONCE(mode_of(tty)->write_room);
	return room ? room : 65536;
}

void lb_set_termios(struct tty_struct *tty, const struct ktermios *)
{
	atomic_inc(&the_lb.counts[line_of(tty)].set_termios);
}

void lb_throttle(struct tty_struct *tty) { atomic_inc(&the_lb.counts[line_of(tty)].throttle); }

void lb_unthrottle(struct tty_struct *tty) { atomic_inc(&the_lb.counts[line_of(tty)].unthrottle); }

int lb_break_ctl(struct tty_struct *tty, int state)
{
	the_lb.counts[line_of(tty)].last_break = state;
	the_lb.counts[line_of(tty)].breaks++;
	return 0;
}

const struct tty_operations lb_ops = {
	.open = lb_open,
	.close = lb_close,
	.cleanup = lb_cleanup,
	.write = lb_write,
	.put_char = lb_put_char,
	.write_room = lb_write_room,
	.set_termios = lb_set_termios,
	.throttle = lb_throttle,
	.unthrottle = lb_unthrottle,
	.hangup = lb_hangup,
	.break_ctl = lb_break_ctl,
};

struct line_mode *port_mode(struct tty_port *port) { return &the_lb.mode[port - the_lb.ports]; }

bool lb_carrier_raised(struct tty_port *port) { return READ_ONCE(port_mode(port)->carrier); }

void lb_dtr_rts(struct tty_port *port, bool active)
{
	atomic_inc(active ? &port_mode(port)->dtr_raised : &port_mode(port)->dtr_lowered);
}

int lb_activate(struct tty_port *port, struct tty_struct *)
{
	atomic_inc(&port_mode(port)->activates);
	return 0;
}

void lb_shutdown(struct tty_port *port) { atomic_inc(&port_mode(port)->shutdowns); }

const struct tty_port_operations lb_port_ops = {
	.carrier_raised = lb_carrier_raised,
	.dtr_rts = lb_dtr_rts,
	.shutdown = lb_shutdown,
	.activate = lb_activate,
};

struct tty_ldisc_ops n_tty_copy;

// The test discipline.
struct disc_state *dstate(struct tty_struct *tty) { return &the_lb.disc[line_of(tty)]; }

bool is_lb(struct tty_struct *tty) { return tty->driver == the_lb.driver; }

int td_open(struct tty_struct *tty)
{
	if (is_lb(tty))
		dstate(tty)->opens++;
	tty->receive_room = QUEUE_SIZE;
	return 0;
}

void td_close(struct tty_struct *tty)
{
	if (is_lb(tty))
		dstate(tty)->closes++;
}

void td_flush(struct tty_struct *tty)
{
	if (!is_lb(tty))
		return;
	struct disc_state *d = dstate(tty);
	spin_lock(&d->lock);
	d->queued = 0;
	d->flushes++;
	spin_unlock(&d->lock);
}

ssize_t td_read(struct tty_struct *tty, struct file *, u8 *buf, size_t nr, void **cookie,
		unsigned long offset)
{
	if (!is_lb(tty))
		return 0;
	struct disc_state *d = dstate(tty);
	if (d->script_first) {
		if (!offset) {
			size_t n = min(nr, d->script_first);
			memset(buf, 'r', n);
			*cookie = d;
			return (ssize_t)n;
		}
		*cookie = nullptr;
		return d->script_error;
	}
	spin_lock(&d->lock);
	size_t n = min(nr, d->queued);
	memcpy(buf, d->queue, n);
	memmove(d->queue, d->queue + n, d->queued - n);
	d->queued -= n;
	spin_unlock(&d->lock);
	*cookie = nullptr;
	return (ssize_t)n;
}

ssize_t td_write(struct tty_struct *tty, struct file *, const u8 *buf, size_t nr)
{
	if (is_lb(tty)) {
		struct disc_state *d = dstate(tty);
		if (d->nchunks < MAX_CHUNKS)
			d->chunks[d->nchunks++] = nr;
	}
	return tty->ops->write(tty, buf, nr);
}

int td_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	return n_tty_ioctl_helper(tty, cmd, arg);
}

void td_set_termios(struct tty_struct *tty, const struct ktermios *)
{
	if (is_lb(tty))
		dstate(tty)->set_termios++;
}

__poll_t td_poll(struct tty_struct *tty, struct file *, struct poll_table_struct *)
{
	__poll_t mask = EVT_OUT | EVT_WRNORM;
	if (is_lb(tty) && READ_ONCE(dstate(tty)->queued))
		mask |= EVT_IN | EVT_RDNORM;
	return mask;
}

size_t td_receive_buf2(struct tty_struct *tty, const u8 *cp, const u8 *, size_t count)
{
	if (!is_lb(tty))
		return count;
	struct disc_state *d = dstate(tty);
	d->receive_calls++;
	if (d->block_receive) {
		d->block_receive = false;
		complete(&d->entered);
		wait_for_completion(&d->release);
	}
	if (d->limited) {
		count = min(count, d->budget);
		d->budget -= count;
	}
	spin_lock(&d->lock);
	count = min(count, QUEUE_SIZE - d->queued);
	memcpy(d->queue + d->queued, cp, count);
	d->queued += count;
	d->received += count;
	spin_unlock(&d->lock);
	return count;
}

// Input handed over whole (TIOCSTI): taken like the flip buffer's, as far as it fits.
void td_receive_buf(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	td_receive_buf2(tty, cp, fp, count);
}

void td_lookahead_buf(struct tty_struct *tty, const u8 *, const u8 *, size_t count)
{
	if (is_lb(tty))
		dstate(tty)->looked_ahead += count;
}

struct tty_ldisc_ops test_ldisc = {
	.name = "lb_test",
	.num = N_TTY,
	.open = td_open,
	.close = td_close,
	.flush_buffer = td_flush,
	.read = td_read,
	.write = td_write,
	.ioctl = td_ioctl,
	.set_termios = td_set_termios,
	.poll = td_poll,
	.receive_buf = td_receive_buf,
	.receive_buf2 = td_receive_buf2,
	.lookahead_buf = td_lookahead_buf,
};

// N_TTY as the suites watch it: the real discipline, with the calls the core makes into it
// counted in the line's disc_state like the test discipline's, its input held to a budget
// or its first receive held when the case asks, and its reads scripted when asked.
struct tty_ldisc_ops watched_n_tty;

int wn_open(struct tty_struct *tty)
{
	if (is_lb(tty))
		dstate(tty)->opens++;
	return n_tty_copy.open(tty);
}

void wn_close(struct tty_struct *tty)
{
	if (is_lb(tty))
		dstate(tty)->closes++;
	n_tty_copy.close(tty);
}

void wn_flush(struct tty_struct *tty)
{
	if (is_lb(tty))
		dstate(tty)->flushes++;
	n_tty_copy.flush_buffer(tty);
}

ssize_t wn_read(struct tty_struct *tty, struct file *file, u8 *buf, size_t nr, void **cookie,
		unsigned long offset)
{
	if (is_lb(tty) && dstate(tty)->script_first)
		return td_read(tty, file, buf, nr, cookie, offset);
	return n_tty_copy.read(tty, file, buf, nr, cookie, offset);
}

ssize_t wn_write(struct tty_struct *tty, struct file *file, const u8 *buf, size_t nr)
{
	if (is_lb(tty)) {
		struct disc_state *d = dstate(tty);
		if (d->nchunks < MAX_CHUNKS)
			d->chunks[d->nchunks++] = nr;
	}
	return n_tty_copy.write(tty, file, buf, nr);
}

void wn_set_termios(struct tty_struct *tty, const struct ktermios *old)
{
	if (is_lb(tty))
		dstate(tty)->set_termios++;
	n_tty_copy.set_termios(tty, old);
}

size_t wn_receive_buf2(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	if (!is_lb(tty))
		return n_tty_copy.receive_buf2(tty, cp, fp, count);
	struct disc_state *d = dstate(tty);
	d->receive_calls++;
	if (d->block_receive) {
		d->block_receive = false;
		complete(&d->entered);
		wait_for_completion(&d->release);
	}
	if (d->limited)
		count = min(count, d->budget);
	size_t n = count ? n_tty_copy.receive_buf2(tty, cp, fp, count) : 0;
	if (d->limited)
		d->budget -= n;
	d->received += n;
	return n;
}

// Input handed over whole (TIOCSTI).
void wn_receive_buf(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	if (is_lb(tty))
		dstate(tty)->received += count;
	n_tty_copy.receive_buf(tty, cp, fp, count);
}

void wn_lookahead_buf(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	if (is_lb(tty))
		dstate(tty)->looked_ahead += count;
	n_tty_copy.lookahead_buf(tty, cp, fp, count);
}

void make_watched_n_tty(void)
{
	watched_n_tty = n_tty_copy;
	watched_n_tty.open = wn_open;
	watched_n_tty.close = wn_close;
	watched_n_tty.flush_buffer = wn_flush;
	watched_n_tty.read = wn_read;
	watched_n_tty.write = wn_write;
	watched_n_tty.set_termios = wn_set_termios;
	watched_n_tty.receive_buf = wn_receive_buf;
	watched_n_tty.receive_buf2 = wn_receive_buf2;
	watched_n_tty.lookahead_buf = wn_lookahead_buf;
}

int fail_open(struct tty_struct *) { return the_lb.open_result; }

struct tty_ldisc_ops fail_ldisc = {
	.name = "lb_fail",
	.num = N_LB_FAIL,
	.open = fail_open,
	.read = td_read,
	.write = td_write,
};

bool make(void)
{
	n_tty_inherit_ops(&n_tty_copy);
	make_watched_n_tty();
	if (tty_register_ldisc(&fail_ldisc))
		return false;
	struct tty_driver *d = tty_alloc_driver(LINES, TTYDRV_REAL_RAW | TTYDRV_HARDWARE_BREAK);
	if (IS_ERR(d))
		return false;
	d->driver_name = "loopback";
	d->name = "ttyLB";
	// A fixed major of local use, outside the dynamic range, so that the terminal takes no
	// number the suites expect to find free.
	d->major = 60;
	d->type = TTYDRV_TYPE_SERIAL;
	d->subtype = SERIAL_SUBTYPE_NORMAL;
	d->init_termios = tty_std_termios;
	d->ops = &lb_ops;
	for (int i = 0; i < LINES; i++) {
		tty_port_init(&the_lb.ports[i]);
		the_lb.ports[i].ops = &lb_port_ops;
		tty_port_link_device(&the_lb.ports[i], d, (unsigned int)i);
		spin_lock_init(&the_lb.disc[i].lock);
		spin_lock_init(&the_lb.mode[i].lock);
	}
	if (tty_register_driver(d)) {
		tty_driver_kref_put(d);
		return false;
	}
	the_lb.driver = d;
	the_lb.open_result = -ENOMEM;
	int err = init_mkdir("/dev", 0755);
	if (err && err != -EEXIST)
		return false;
	for (int i = 0; i < LINES; i++) {
		sprintf(the_lb.paths[i], "/dev/ttyLB%d", i);
		dev_t devt = MKDEV((unsigned int)d->major, (unsigned int)d->minor_start + (unsigned int)i);
		err = init_mknod(the_lb.paths[i], S_IFCHR | 0666, new_encode_dev(devt));
		if (err && err != -EEXIST)
			return false;
	}
	return true;
}

bool ensure_made(void)
{
	mutex_lock(&make_lock);
	if (!made && !failed) {
		if (make())
			made = true;
		else
			failed = true;
	}
	mutex_unlock(&make_lock);
	return made;
}

struct lb *get_with(struct ktest *t, struct tty_ldisc_ops *first)
{
	if (!ensure_made()) {
		ktest_fail(t, __FILE__, __LINE__, "the loopback terminal could not be set up");
		return nullptr;
	}
	tty_register_ldisc(first);
	reset(&the_lb);
	return &the_lb;
}

} // namespace

struct lb *get(struct ktest *t) { return get_with(t, &test_ldisc); }

struct lb *get_n_tty(struct ktest *t) { return get_with(t, &n_tty_copy); }

struct lb *get_watched_n_tty(struct ktest *t) { return get_with(t, &watched_n_tty); }

size_t take_output(struct lb *l, int line, u8 *buf, size_t n)
{
	struct line_mode *m = &l->mode[line];
	unsigned long flags;
	spin_lock_irqsave(&m->lock, flags);
	n = min(n, m->out_len);
	memcpy(buf, m->out, n);
	memmove(m->out, m->out + n, m->out_len - n);
	m->out_len -= n;
	spin_unlock_irqrestore(&m->lock, flags);
	return n;
}

void reset(struct lb *l)
{
	for (int i = 0; i < LINES; i++) {
		struct line_counts *c = &l->counts[i];
		atomic_set(&c->throttle, 0);
		atomic_set(&c->unthrottle, 0);
		atomic_set(&c->set_termios, 0);
		atomic_set(&c->opens, 0);
		atomic_set(&c->closes, 0);
		atomic_set(&c->cleanups, 0);
		atomic_set(&c->writes, 0);
		c->last_break = 0;
		c->breaks = 0;
		struct disc_state *d = &l->disc[i];
		spin_lock(&d->lock);
		d->queued = 0;
		spin_unlock(&d->lock);
		d->limited = false;
		d->budget = 0;
		d->received = d->looked_ahead = 0;
		d->receive_calls = d->opens = d->closes = d->flushes = d->set_termios = 0;
		d->nchunks = 0;
		d->script_first = 0;
		d->script_error = 0;
		d->block_receive = false;
		init_completion(&d->entered);
		init_completion(&d->release);
		struct line_mode *m = &l->mode[i];
		spin_lock(&m->lock);
		m->out_len = 0;
		spin_unlock(&m->lock);
		m->record = false;
		m->write_room = 0;
		m->use_port = false;
		m->carrier = true;
		atomic_set(&m->dtr_raised, 0);
		atomic_set(&m->dtr_lowered, 0);
		atomic_set(&m->activates, 0);
		atomic_set(&m->shutdowns, 0);
		atomic_set(&m->hangups, 0);
		l->ports[i].console = 0;
		l->ports[i].flags = 0;
	}
	l->open_result = -ENOMEM;
}

struct file *open_line(struct lb *l, int line, unsigned int flags)
{
	return filp_open(l->paths[line], (int)(flags | O_NOCTTY), 0);
}

void close_line(struct file *f) { __fput_sync(f); }

void settle(struct lb *l, int line) { tty_buffer_flush_work(&l->ports[line]); }

user_arg::user_arg()
{
	// All-zero is the empty state of the slot record.
	struct user_pages *up = (struct user_pages *)kzalloc(sizeof(struct user_pages), GFP_KERNEL);
	pages = up;
	if (up && up->create(ARG_PAGE))
		kview = (char *)up->map(ARG_PAGE);
}

user_arg::~user_arg()
{
	struct user_pages *up = (struct user_pages *)pages;
	if (!up)
		return;
	up->destroy();
	kfree(up);
}

unsigned long user_arg::addr() const { return ARG_PAGE; }

long ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	return f->f_op->unlocked_ioctl(f, cmd, arg);
}

} // namespace tty_lb

// The user-space tier reaches the lines through their nodes: on its boots (which run no
// suites) the terminal is made at boot, once the initial archive is in place, and its lines
// start with N_TTY. Suites make it on first use, so that it takes no device numbers from
// the suites that run before.
extern "C" int __init tty_lb_init(void)
{
	if (ktest_requested())
		return 0;
	wait_for_initramfs();
	if (!tty_lb::ensure_made())
		pr_err("ttyLB: the loopback terminal could not be set up\n");
	return 0;
}

late_initcall(tty_lb_init);
