// The terminal core on the loopback terminal: drivers and their numbers and names, the
// lifetime of a tty across opens from several threads, saved settings, kernel opens,
// /dev/console, the termios records and speed codes, and the file operations' write
// chunks, non-blocking writes, breaks, failed reads and hangup. The lines run N_TTY; where a
// case measures what the core hands the discipline (write chunks, scripted reads, settings
// and flushes, injected bytes) it is N_TTY with those calls recorded.
#include "drivers/tty/tests/tty_lb.h"
#include "drivers/base/tests/test_bus.h"
#include "kernel/tests/proc_fixture.h"
#include "lib/tests/log_watch.h"
#include <orvex/capability.h>
#include <orvex/console.h>
#include <orvex/cred.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/file.h>
#include <orvex/init_syscalls.h>
#include <orvex/kdev_t.h>
#include <orvex/kthread.h>
#include <orvex/pid.h>
#include <orvex/poll.h>
#include <orvex/sched/signal.h>
#include <orvex/signal.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/task_work.h>
#include <orvex/workqueue.h>

KTEST_SUITE(tty_core, KTEST_LATE);

using namespace tty_lb;

namespace {

dev_t line_dev(struct lb *l, int i)
{
	return MKDEV((unsigned int)l->driver->major, (unsigned int)l->driver->minor_start + (unsigned int)i);
}

// Waits until the queued frees of ttys have run.
void drain_frees(void) { flush_workqueue(system_wq); }

struct opener {
	struct lb *l;
	int rounds;
	int bad_count; // opens that saw a count the open files do not explain
	int errors;
	struct completion done;
};

int open_close_thread(void *data)
{
	struct opener *o = (struct opener *)data;
	for (int r = 0; r < o->rounds; r++) {
		int line = r & 1;
		struct file *f = open_line(o->l, line, O_RDWR);
		if (IS_ERR(f)) {
			o->errors++;
			continue;
		}
		close_line(f);
	}
	complete(&o->done);
	return 0;
}

} // namespace

KTEST(tty_core, driver_allocation_rows)
{
	static const struct {
		unsigned int lines;
		unsigned long flags;
		int want;
	} rows[] = {
		{ 0, 0, -EINVAL },
		{ 2, TTYDRV_UNNUMBERED_NODE, -EINVAL },
		{ 1, TTYDRV_UNNUMBERED_NODE, 0 },
		{ 3, 0, 0 },
		{ 2, TTYDRV_DEVPTS_MEM | TTYDRV_DYNAMIC_ALLOC, 0 },
	};
	for (const auto &r : rows) {
		struct tty_driver *d = tty_alloc_driver(r.lines, r.flags);
		int got = IS_ERR(d) ? (int)PTR_ERR(d) : 0;
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "%u lines, flags %#lx: got %d, want %d", r.lines,
				   r.flags, got, r.want);
		if (IS_ERR(d))
			continue;
		// The tables a driver's flags call for, and no others.
		KTEST_EXPECT_EQ(t, d->ttys != nullptr, !(r.flags & TTYDRV_DEVPTS_MEM));
		KTEST_EXPECT_EQ(t, d->ports != nullptr, !(r.flags & TTYDRV_DYNAMIC_ALLOC));
		KTEST_EXPECT_EQ(t, kref_read(&d->kref), 1u);
		tty_driver_kref_put(d);
	}
}

KTEST(tty_core, numbers_and_names)
{
	struct lb *l = get_n_tty(t);
	KTEST_ASSERT_TRUE(t, l);

	static const struct {
		const char *name;
		int want;
		int line; // the expected line on success
	} rows[] = {
		{ "ttyLB1", 0, 1 },
		{ "ttyLB0", 0, 0 },
		{ "ttyLB2", -ENODEV, 0 },  // beyond the driver's lines
		{ "ttyL1", -ENODEV, 0 },   // a shorter stem is another name
		{ "ttyLB", -EINVAL, 0 },   // no number
		{ "", -EINVAL, 0 },
		{ "ttyLB1x", -EINVAL, 0 }, // the number must convert whole
	};
	for (const auto &r : rows) {
		dev_t got = 0x5a5a;
		int ret = tty_dev_name_to_number(r.name, &got);
		if (ret != r.want)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": got %d, want %d", r.name, ret, r.want);
		else if (!ret && got != line_dev(l, r.line))
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": number %#x", r.name, (unsigned)got);
	}
}

KTEST(tty_core, opens_from_threads_keep_count)
{
	struct lb *l = get_n_tty(t);
	KTEST_ASSERT_TRUE(t, l);
	log_watch w;
	constexpr int THREADS = 4;
	struct opener o[THREADS];

	// One file of each line stays open throughout, so the threads race re-opens and
	// closes with the first open and the final release in between.
	struct file *keep = open_line(l, 0, O_RDWR);
	KTEST_ASSERT_TRUE(t, !IS_ERR(keep));
	struct tty_struct *tty = file_tty(keep);
	for (auto &x : o) {
		x.l = l;
		x.rounds = 40;
		x.bad_count = 0;
		x.errors = 0;
		init_completion(&x.done);
		struct task_struct *k = kthread_run(open_close_thread, &x, "tty_open%d", (int)(&x - o));
		if (IS_ERR(k)) {
			x.errors = 1;
			complete(&x.done);
		}
	}
	for (auto &x : o) {
		wait_for_completion(&x.done);
		KTEST_EXPECT_EQ(t, x.errors, 0);
	}
	KTEST_EXPECT_EQ(t, tty->count, 1);
	KTEST_EXPECT_EQ(t, check_tty_count(tty, "ktest"), 0);
	close_line(keep);
	drain_frees();
	KTEST_EXPECT_EQ(t, w.count("tty->count("), 0);
	KTEST_EXPECT_TRUE(t, l->driver->ttys[0] == nullptr);
	KTEST_EXPECT_TRUE(t, l->driver->ttys[1] == nullptr);
	// Every tty made was freed: one cleanup per first open of a line.
	KTEST_EXPECT_GT(t, atomic_read(&l->counts[1].cleanups), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&l->counts[0].opens), atomic_read(&l->counts[0].closes));
	KTEST_EXPECT_EQ(t, atomic_read(&l->counts[1].opens), atomic_read(&l->counts[1].closes));
}

KTEST(tty_core, last_close_frees_through_work_queue)
{
	struct lb *l = get_n_tty(t);
	KTEST_ASSERT_TRUE(t, l);
	struct file *a = open_line(l, 1, O_RDWR);
	KTEST_ASSERT_TRUE(t, !IS_ERR(a));
	struct file *b = open_line(l, 1, O_RDONLY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(b));
	struct tty_struct *tty = file_tty(a);
	KTEST_EXPECT_TRUE(t, file_tty(b) == tty);
	KTEST_EXPECT_EQ(t, tty->count, 2);

	close_line(a);
	KTEST_EXPECT_TRUE(t, l->driver->ttys[1] == tty);
	// A reference keeps the struct past the last close; the free waits for it.
	tty_kref_get(tty);
	close_line(b);
	KTEST_EXPECT_TRUE(t, l->driver->ttys[1] == nullptr);
	drain_frees();
	KTEST_EXPECT_EQ(t, atomic_read(&l->counts[1].cleanups), 0);
	tty_kref_put(tty);
	// The last put queued the free; it has not run in the caller.
	KTEST_EXPECT_EQ(t, atomic_read(&l->counts[1].cleanups), 0);
	drain_frees();
	KTEST_EXPECT_EQ(t, atomic_read(&l->counts[1].cleanups), 1);
}

namespace {

struct tty_port spare_port;
int spare_cleanups;
void spare_cleanup(struct tty_struct *) { spare_cleanups++; }
int spare_open(struct tty_struct *, struct file *) { return 0; }
ssize_t spare_write(struct tty_struct *, const u8 *, size_t n) { return (ssize_t)n; }
const struct tty_operations spare_ops = {
	.open = spare_open,
	.cleanup = spare_cleanup,
	.write = spare_write,
};

} // namespace

KTEST(tty_core, unregistered_driver_lives_while_open)
{
	KTEST_ASSERT_TRUE(t, get_n_tty(t));
	struct tty_driver *d = tty_alloc_driver(1, TTYDRV_UNNUMBERED_NODE);
	KTEST_ASSERT_TRUE(t, !IS_ERR(d));
	d->driver_name = "spare";
	d->name = "ttyspare";
	d->init_termios = tty_std_termios;
	d->ops = &spare_ops;
	tty_port_init(&spare_port);
	tty_port_link_device(&spare_port, d, 0);
	KTEST_EXPECT_EQ(t, d->major, 0);
	KTEST_ASSERT_EQ(t, tty_register_driver(d), 0);
	// Registered with major 0: the dynamic major it was given is stored back.
	KTEST_EXPECT_NE(t, d->major, 0);
	dev_t devt = MKDEV((unsigned int)d->major, (unsigned int)d->minor_start);
	KTEST_EXPECT_EQ(t, init_mknod("/dev/ttyspare", S_IFCHR | 0600, new_encode_dev(devt)), 0);
	spare_cleanups = 0;

	struct file *f = filp_open("/dev/ttyspare", O_RDWR | O_NOCTTY, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	KTEST_EXPECT_STREQ(t, file_tty(f)->name, "ttyspare");
	tty_unregister_driver(d);
	tty_driver_kref_put(d);
	// Only the open line holds the driver now, and the line still works.
	KTEST_EXPECT_EQ(t, kref_read(&d->kref), 1u);
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kernel_write(f, "abc", 3, &pos), 3);
	// A new open finds no driver for the number.
	struct file *g = filp_open("/dev/ttyspare", O_RDWR | O_NOCTTY, 0);
	KTEST_EXPECT_EQ(t, IS_ERR(g) ? PTR_ERR(g) : 0L, (long)-ENODEV);
	if (!IS_ERR(g))
		__fput_sync(g);
	__fput_sync(f);
	flush_workqueue(system_wq);
	KTEST_EXPECT_EQ(t, spare_cleanups, 1);
	init_unlink("/dev/ttyspare");
	tty_port_destroy(&spare_port);
}

KTEST(tty_core, saved_termios_but_not_its_discipline)
{
	struct lb *l = get_n_tty(t);
	KTEST_ASSERT_TRUE(t, l);
	struct file *f = open_line(l, 1, O_RDWR);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct tty_struct *tty = file_tty(f);
	struct ktermios k = tty->termios;
	k.c_cflag = (k.c_cflag & ~CBAUD) | B9600;
	k.c_lflag &= ~ECHO;
	tty_set_termios(tty, &k);
	KTEST_EXPECT_EQ(t, tty_set_ldisc(tty, N_NULL), 0);
	KTEST_EXPECT_EQ(t, tty->termios.c_line, (cc_t)N_NULL);
	close_line(f);
	flush_workqueue(system_wq);

	f = open_line(l, 1, O_RDWR);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	tty = file_tty(f);
	KTEST_EXPECT_EQ(t, tty->termios.c_cflag & CBAUD, (tcflag_t)B9600);
	KTEST_EXPECT_EQ(t, tty->termios.c_ospeed, 9600u);
	KTEST_EXPECT_EQ(t, tty->termios.c_lflag & ECHO, 0u);
	// The discipline comes from the driver's settings, not the saved ones.
	KTEST_EXPECT_EQ(t, tty->termios.c_line, (cc_t)N_TTY);
	KTEST_EXPECT_EQ(t, tty->ldisc->ops->num, N_TTY);
	tty->termios = tty_std_termios;
	close_line(f);
	flush_workqueue(system_wq);
	// Registering the line's device again forgets what was saved.
	tty_unregister_device(l->driver, 1);
	KTEST_EXPECT_TRUE(t, !IS_ERR(tty_register_device(l->driver, 1, nullptr)));
	KTEST_EXPECT_TRUE(t, l->driver->termios[1] == nullptr);
}

KTEST(tty_core, kernel_opens_exclude_users)
{
	struct lb *l = get_n_tty(t);
	KTEST_ASSERT_TRUE(t, l);
	struct file *f = open_line(l, 0, O_RDWR);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct tty_struct *k = tty_kopen_exclusive(line_dev(l, 0));
	KTEST_EXPECT_EQ(t, IS_ERR(k) ? PTR_ERR(k) : 0L, (long)-EBUSY);
	struct tty_struct *s = tty_kopen_shared(line_dev(l, 0));
	KTEST_EXPECT_TRUE(t, s == file_tty(f));
	if (!IS_ERR_OR_NULL(s))
		tty_kref_put(s);
	close_line(f);
	flush_workqueue(system_wq);
	KTEST_EXPECT_TRUE(t, tty_kopen_shared(line_dev(l, 0)) == nullptr);

	k = tty_kopen_exclusive(line_dev(l, 0));
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	tty_unlock(k);
	KTEST_EXPECT_EQ(t, check_tty_count(k, "ktest"), 0);
	f = open_line(l, 0, O_RDWR);
	KTEST_EXPECT_EQ(t, IS_ERR(f) ? PTR_ERR(f) : 0L, (long)-EBUSY);
	if (!IS_ERR(f))
		close_line(f);
	tty_kclose(k);
	flush_workqueue(system_wq);
	KTEST_EXPECT_TRUE(t, l->driver->ttys[0] == nullptr);
	// A kernel open of /dev/console finds nothing.
	struct tty_struct *c = tty_kopen_exclusive(MKDEV(5, 1));
	KTEST_EXPECT_EQ(t, IS_ERR(c) ? PTR_ERR(c) : 0L, (long)-ENODEV);
}

KTEST(tty_core, console_device_and_class_links)
{
	int err = init_mknod("/dev/console_kt", S_IFCHR | 0600, new_encode_dev(MKDEV(5, 1)));
	KTEST_ASSERT_TRUE(t, !err || err == -EEXIST);
	struct file *f = filp_open("/dev/console_kt", O_RDWR | O_NOCTTY, 0);
	// The test machine's console is the first serial line, whose terminal it opens.
	KTEST_EXPECT_EQ(t, IS_ERR(f) ? PTR_ERR(f) : 0L, 0L);
	if (!IS_ERR(f))
		__fput_sync(f);
	init_unlink("/dev/console_kt");

	dc_test::sysfs_view v;
	KTEST_ASSERT_TRUE(t, v.ok());
	char buf[64];
	// The class links lead to the devices under devices/virtual/tty.
	KTEST_EXPECT_TRUE(t, v.is_link("class/tty/console"));
	KTEST_EXPECT_TRUE(t, v.is_link("class/tty/tty"));
	KTEST_EXPECT_TRUE(t, v.is_link("class/tty/ttyLB1"));
	KTEST_EXPECT_TRUE(t, v.is_file("devices/virtual/tty/console/active"));
	// The serial console, unless a console suite of the same boot has taken it off the list.
	long n = v.read("devices/virtual/tty/console/active", buf, sizeof(buf));
	KTEST_EXPECT_TRUE(t, n == 0 || (n == 6 && !memcmp(buf, "ttyS0\n", 6)));
	KTEST_EXPECT_EQ(t, v.read("devices/virtual/tty/ttyLB1/dev", buf, sizeof(buf)) > 0, true);
}

namespace {

void quiet_write(struct console *, const char *, unsigned int) {}

} // namespace

// Watchers of the console list hear of every console that comes or goes: the "active" file
// polls with an exceptional event until it is read again.
KTEST(tty_core, console_changes_wake_active_watchers)
{
	dc_test::sysfs_view v;
	KTEST_ASSERT_TRUE(t, v.ok());
	struct file *f = v.open("devices/virtual/tty/console/active", O_RDONLY);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	char buf[64];
	loff_t pos = 0;
	KTEST_EXPECT_GE(t, kernel_read(f, buf, sizeof(buf), &pos), 0L);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr) & EVT_PRI, 0u);

	// A console of its own, enabled by its driver; it has no terminal, so the list it
	// shows does not change, but it was told.
	static struct console quiet;
	memset(&quiet, 0, sizeof(quiet));
	strscpy(quiet.name, "ktquiet", sizeof(quiet.name));
	quiet.write = quiet_write;
	quiet.flags = CON_ENABLED;
	register_console(&quiet);
	KTEST_EXPECT_NE(t, f->f_op->poll(f, nullptr) & EVT_PRI, 0u);
	pos = 0;
	KTEST_EXPECT_GE(t, kernel_read(f, buf, sizeof(buf), &pos), 0L);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr) & EVT_PRI, 0u);
	KTEST_EXPECT_EQ(t, unregister_console(&quiet), 0);
	KTEST_EXPECT_NE(t, f->f_op->poll(f, nullptr) & EVT_PRI, 0u);
	__fput_sync(f);
}

KTEST(tty_core, speed_codes_and_sizes)
{
	static const struct {
		const char *what;
		tcflag_t cflag; // before encoding
		speed_t ibaud, obaud;
		tcflag_t want_ocode, want_icode;
		speed_t want_ispeed, want_ospeed;
		bool exact; // the speeds decode back as given (no neighbouring table entry)
	} rows[] = {
		{ "115200 both, no input code", B38400, 115200, 115200, 0x1002, 0, 115200, 115200, true },
		{ "100000 has no table entry", B38400, 100000, 100000, BOTHER, 0, 100000, 100000, true },
		{ "output 0 forces input 0", B38400, 9600, 0, B0, 0, 0, 0, true },
		{ "input given apart", B38400 | (B9600 << IBSHIFT), 9600, 19200, B19200, B9600, 9600, 19200, true },
		// Within 2% the table entry's code is used; it decodes to the entry's speed.
		{ "2% off still matches", B38400, 9700, 9700, B9600, 0, 9700, 9700, false },
		{ "odd input with an input code", B38400 | (B9600 << IBSHIFT), 12345, 9600, B9600, BOTHER, 12345, 9600, true },
	};
	for (const auto &r : rows) {
		struct ktermios k = tty_std_termios;
		k.c_cflag = (k.c_cflag & ~(CBAUD | CIBAUD)) | r.cflag;
		tty_termios_encode_baud_rate(&k, r.ibaud, r.obaud);
		tcflag_t ocode = k.c_cflag & CBAUD, icode = (k.c_cflag >> IBSHIFT) & CBAUD;
		if (ocode != r.want_ocode || icode != r.want_icode || k.c_ispeed != r.want_ispeed ||
		    k.c_ospeed != r.want_ospeed)
			ktest_fail(t, __FILE__, __LINE__, "%s: codes %#x/%#x speeds %u/%u", r.what, ocode,
				   icode, k.c_ispeed, k.c_ospeed);
		// Decoding gives the speeds back.
		if (r.exact && (tty_termios_baud_rate(&k) != r.want_ospeed || tty_termios_input_baud_rate(&k) != r.want_ispeed))
			ktest_fail(t, __FILE__, __LINE__, "%s: decodes to %u/%u", r.what,
				   tty_termios_input_baud_rate(&k), tty_termios_baud_rate(&k));
	}

	static const struct {
		tcflag_t cflag;
		unsigned char chars, frame;
	} sizes[] = {
		{ CS8 | PARENB | CSTOPB, 8, 12 },
		{ CS5, 5, 7 },
		{ CS7 | PARENB, 7, 10 },
		{ CS8 | ADDRB, 8, 11 },
	};
	for (const auto &s : sizes) {
		if (tty_get_char_size(s.cflag) != s.chars || tty_get_frame_size(s.cflag) != s.frame)
			ktest_fail(t, __FILE__, __LINE__, "cflag %#x: %u bits, frame %u", s.cflag,
				   tty_get_char_size(s.cflag), tty_get_frame_size(s.cflag));
	}

	struct tty_operations none = {};
	struct tty_struct fake = {};
	fake.ops = &none;
	KTEST_EXPECT_EQ(t, tty_write_room(&fake), 2048u);
	KTEST_EXPECT_EQ(t, tty_chars_in_buffer(&fake), 0u);
}

KTEST(tty_core, termios_records)
{
	struct lb *l = get_watched_n_tty(t);
	KTEST_ASSERT_TRUE(t, l);
	l->mode[0].record = true; // N_TTY's echo must not loop back as input
	user_arg u;
	KTEST_ASSERT_TRUE(t, u.ok());
	struct file *f = open_line(l, 0, O_RDWR);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct tty_struct *tty = file_tty(f);

	// TCSETS with B9600 reads back 9600 as a speed through the 44-byte record.
	KTEST_EXPECT_EQ(t, ioctl(f, TCGETS, u.addr()), 0L);
	struct termios *tm = (struct termios *)u.kview;
	tm->c_cflag = (tm->c_cflag & ~CBAUD) | B9600;
	KTEST_EXPECT_EQ(t, ioctl(f, TCSETS, u.addr()), 0L);
	memset(u.kview, 0xee, 64);
	KTEST_EXPECT_EQ(t, ioctl(f, TCGETS2, u.addr()), 0L);
	struct termios2 *t2 = (struct termios2 *)u.kview;
	KTEST_EXPECT_EQ(t, t2->c_ospeed, 9600u);
	KTEST_EXPECT_EQ(t, t2->c_ispeed, 9600u);
	KTEST_EXPECT_EQ(t, (u8)u.kview[44], 0xee); // 44 bytes moved, no more
	KTEST_EXPECT_EQ(t, atomic_read(&l->counts[0].set_termios), 1);
	KTEST_EXPECT_EQ(t, l->disc[0].set_termios, 1);

	// TCSETS2 with BOTHER carries the speed itself.
	t2->c_cflag = (t2->c_cflag & ~CBAUD) | BOTHER;
	t2->c_ospeed = 250000;
	KTEST_EXPECT_EQ(t, ioctl(f, TCSETS2, u.addr()), 0L);
	KTEST_EXPECT_EQ(t, tty->termios.c_ospeed, 250000u);

	// The termio record: 18 bytes, only the low halves of the flag words change.
	tty->termios.c_iflag |= 0x10000; // a bit above the termio half
	memset(u.kview, 0xee, 64);
	KTEST_EXPECT_EQ(t, ioctl(f, TCGETA, u.addr()), 0L);
	struct termio *to = (struct termio *)u.kview;
	KTEST_EXPECT_EQ(t, (u8)u.kview[18], 0xee);
	KTEST_EXPECT_EQ(t, to->c_iflag, (unsigned short)tty->termios.c_iflag);
	to->c_iflag = 0;
	KTEST_EXPECT_EQ(t, ioctl(f, TCSETA, u.addr()), 0L);
	KTEST_EXPECT_EQ(t, tty->termios.c_iflag, 0x10000u);

	// A locked CLOCAL keeps its value through TCSETS.
	tty->termios.c_cflag &= ~CLOCAL;
	tty->termios_locked.c_cflag = CLOCAL;
	KTEST_EXPECT_EQ(t, ioctl(f, TCGETS, u.addr()), 0L);
	tm->c_cflag |= CLOCAL;
	KTEST_EXPECT_EQ(t, ioctl(f, TCSETS, u.addr()), 0L);
	KTEST_EXPECT_EQ(t, tty->termios.c_cflag & CLOCAL, 0u);
	tty->termios_locked.c_cflag = 0;

	// Soft carrier, flow and flush.
	*(int *)u.kview = 1;
	KTEST_EXPECT_EQ(t, ioctl(f, TIOCSSOFTCAR, u.addr()), 0L);
	KTEST_EXPECT_EQ(t, tty->termios.c_cflag & CLOCAL, (tcflag_t)CLOCAL);
	KTEST_EXPECT_EQ(t, ioctl(f, TCXONC, 4), (long)-EINVAL);
	tty->termios.c_cc[VSTOP] = 0;
	int writes = atomic_read(&l->counts[0].writes);
	KTEST_EXPECT_EQ(t, ioctl(f, TCXONC, TCIOFF), 0L);
	KTEST_EXPECT_EQ(t, atomic_read(&l->counts[0].writes), writes); // nothing sent
	KTEST_EXPECT_EQ(t, ioctl(f, TCXONC, TCOOFF), 0L);
	KTEST_EXPECT_TRUE(t, tty->flow.stopped && tty->flow.tco_stopped);
	KTEST_EXPECT_EQ(t, ioctl(f, TCXONC, TCOON), 0L);
	KTEST_EXPECT_FALSE(t, tty->flow.stopped);
	KTEST_EXPECT_EQ(t, ioctl(f, TCFLSH, 3), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, ioctl(f, TCFLSH, TCIFLUSH), 0L);
	KTEST_EXPECT_EQ(t, l->disc[0].flushes, 1);
	KTEST_EXPECT_EQ(t, ioctl(f, TCGETX, u.addr()), (long)-ENOTTY);

	tty->termios = tty_std_termios;
	close_line(f);
	flush_workqueue(system_wq);
}

KTEST(tty_core, write_chunks_and_locks)
{
	struct lb *l = get_watched_n_tty(t);
	KTEST_ASSERT_TRUE(t, l);
	l->mode[0].record = true; // N_TTY's echo must not loop back as input
	struct file *f = open_line(l, 0, O_RDWR);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct tty_struct *tty = file_tty(f);
	static char buf[5000];
	memset(buf, 'w', sizeof(buf));

	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kernel_write(f, buf, sizeof(buf), &pos), 5000L);
	KTEST_ASSERT_EQ(t, l->disc[0].nchunks, 3);
	KTEST_EXPECT_EQ(t, l->disc[0].chunks[0], 2048u);
	KTEST_EXPECT_EQ(t, l->disc[0].chunks[1], 2048u);
	KTEST_EXPECT_EQ(t, l->disc[0].chunks[2], 904u);
	KTEST_EXPECT_EQ(t, tty->write_cnt, 2048u);
	// All of it reached the driver.
	static u8 out[5000 + 1];
	KTEST_EXPECT_EQ(t, take_output(l, 0, out, sizeof(out)), 5000u);
	KTEST_EXPECT_EQ(t, out[4999], 'w');
	char back[64];

	// A non-blocking writer does not wait for the write lock.
	mutex_lock(&tty->atomic_write_lock);
	f->f_flags |= O_NONBLOCK;
	KTEST_EXPECT_EQ(t, kernel_write(f, buf, 10, &pos), (long)-EAGAIN);
	f->f_flags &= ~O_NONBLOCK;
	mutex_unlock(&tty->atomic_write_lock);

	// A break of 3 tenths asks the driver for 300 ms; TCSBRK 1 only drains.
	KTEST_EXPECT_EQ(t, ioctl(f, TCSBRKP, 3), 0L);
	KTEST_EXPECT_EQ(t, l->counts[0].last_break, 300);
	KTEST_EXPECT_EQ(t, ioctl(f, TCSBRKP, 0), 0L);
	KTEST_EXPECT_EQ(t, l->counts[0].last_break, 250);
	int breaks = l->counts[0].breaks;
	KTEST_EXPECT_EQ(t, ioctl(f, TCSBRK, 1), 0L);
	KTEST_EXPECT_EQ(t, l->counts[0].breaks, breaks);

	// A discipline read that fails after 10 bytes fails the whole read.
	l->disc[0].script_first = 10;
	l->disc[0].script_error = -EOVERFLOW;
	pos = 0;
	KTEST_EXPECT_EQ(t, kernel_read(f, back, sizeof(back), &pos), (long)-EOVERFLOW);
	l->disc[0].script_error = -EIO;
	KTEST_EXPECT_EQ(t, kernel_read(f, back, sizeof(back), &pos), 10L);
	l->disc[0].script_first = 0;

	close_line(f);
	flush_workqueue(system_wq);
}

KTEST(tty_core, hangup_turns_files_dead)
{
	struct lb *l = get_n_tty(t);
	KTEST_ASSERT_TRUE(t, l);
	user_arg u;
	KTEST_ASSERT_TRUE(t, u.ok());
	struct file *f = open_line(l, 1, O_RDWR);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct tty_struct *tty = file_tty(f);
	// What the line writes is kept, not fed back to N_TTY as input.
	l->mode[1].record = true;

	KTEST_EXPECT_EQ(t, ioctl(f, TIOCVHANGUP, 0), 0L);
	KTEST_EXPECT_TRUE(t, tty_hung_up_p(f));
	KTEST_EXPECT_TRUE(t, test_bit(TTYF_HUPPED, &tty->flags));
	KTEST_EXPECT_TRUE(t, tty->ldisc == nullptr);
	char c;
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kernel_read(f, &c, 1, &pos), 0L);
	KTEST_EXPECT_EQ(t, kernel_write(f, "x", 1, &pos), (long)-EIO);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), (__poll_t)0x15d);
	KTEST_EXPECT_EQ(t, ioctl(f, TIOCSPGRP, u.addr()), (long)-ENOTTY);
	KTEST_EXPECT_EQ(t, ioctl(f, TIOCGPGRP, u.addr()), (long)-EIO);

	// A new open of the line gets a live file and a discipline again.
	struct file *g = open_line(l, 1, O_RDWR);
	KTEST_ASSERT_TRUE(t, !IS_ERR(g));
	KTEST_EXPECT_FALSE(t, tty_hung_up_p(g));
	KTEST_EXPECT_TRUE(t, tty->ldisc != nullptr);
	KTEST_EXPECT_FALSE(t, test_bit(TTYF_HUPPED, &tty->flags));
	KTEST_EXPECT_EQ(t, kernel_write(g, "y", 1, &pos), 1L);
	close_line(g);
	close_line(f);
	flush_workqueue(system_wq);
	KTEST_EXPECT_TRUE(t, l->driver->ttys[1] == nullptr);
}

namespace {

// A kernel thread standing in for a session leader (its own signal record gets the leader
// mark; there is no session-creation call yet). Kernel threads ignore every signal.
struct ctty_case {
	struct lb *l;
	struct ktest *t;
	struct completion done;
};

long as_long(struct file *f) { return IS_ERR(f) ? PTR_ERR(f) : 0L; }

int ctty_thread(void *data)
{
	struct ctty_case *c = (struct ctty_case *)data;
	struct ktest *t = c->t;
	struct lb *l = c->l;
	struct task_struct *cur = get_current();
	user_arg u;
	struct file *wr = nullptr, *rw = nullptr, *dev_tty = nullptr;
	struct tty_struct *tty = nullptr;

	if (!u.ok()) {
		ktest_fail(t, __FILE__, __LINE__, "no user page");
		goto out;
	}
	cur->signal->leader = 1;

	// No controlling terminal yet: /dev/tty has nothing to open.
	dev_tty = filp_open("/dev/tty_kt", O_RDWR, 0);
	KTEST_EXPECT_EQ(t, as_long(dev_tty), (long)-ENXIO);
	dev_tty = nullptr;

	// A write-only open does not acquire the terminal; a read-write one does.
	wr = filp_open(l->paths[0], O_WRONLY, 0);
	KTEST_EXPECT_EQ(t, as_long(wr), 0L);
	KTEST_EXPECT_TRUE(t, cur->signal->tty == nullptr);
	rw = filp_open(l->paths[0], O_RDWR, 0);
	KTEST_EXPECT_EQ(t, as_long(rw), 0L);
	if (IS_ERR(wr) || IS_ERR(rw))
		goto out;
	tty = file_tty(rw);
	KTEST_EXPECT_TRUE(t, cur->signal->tty == tty);
	KTEST_EXPECT_TRUE(t, tty->ctrl.session == task_session(cur));
	KTEST_EXPECT_TRUE(t, tty->ctrl.pgrp == task_pgrp(cur));

	KTEST_EXPECT_EQ(t, ioctl(rw, TIOCGSID, u.addr()), 0L);
	KTEST_EXPECT_EQ(t, *(int *)u.kview, pid_vnr(task_session(cur)));
	KTEST_EXPECT_EQ(t, ioctl(rw, TIOCGPGRP, u.addr()), 0L);
	KTEST_EXPECT_EQ(t, *(int *)u.kview, pid_vnr(task_pgrp(cur)));
	*(int *)u.kview = -3;
	KTEST_EXPECT_EQ(t, ioctl(rw, TIOCSPGRP, u.addr()), (long)-EINVAL);
	*(int *)u.kview = 32700; // names nothing
	KTEST_EXPECT_EQ(t, ioctl(rw, TIOCSPGRP, u.addr()), (long)-ESRCH);

	// /dev/tty now opens the same terminal, and leaves the file blocking.
	dev_tty = filp_open("/dev/tty_kt", O_RDWR, 0);
	KTEST_EXPECT_EQ(t, as_long(dev_tty), 0L);
	if (IS_ERR(dev_tty)) {
		dev_tty = nullptr;
	} else {
		KTEST_EXPECT_TRUE(t, file_tty(dev_tty) == tty);
		KTEST_EXPECT_EQ(t, dev_tty->f_flags & O_NONBLOCK, 0u);
	}

	// The background check: a process outside the foreground group that ignores the
	// signals may change modes but may not read.
	{
		struct pid *fg = tty->ctrl.pgrp;
		tty->ctrl.pgrp = get_pid(cur->thread_pid);
		KTEST_EXPECT_EQ(t, tty_check_change(tty), 0);
		KTEST_EXPECT_EQ(t, __tty_check_change(tty, SIGTTIN), -EIO);
		put_pid(tty->ctrl.pgrp);
		tty->ctrl.pgrp = fg;
	}

	// The window size is stored; the group hears of it only on a change.
	{
		struct winsize ws = { 24, 80, 0, 0 };
		memcpy(u.kview, &ws, sizeof(ws));
		KTEST_EXPECT_EQ(t, ioctl(rw, TIOCSWINSZ, u.addr()), 0L);
		memset(u.kview, 0, sizeof(ws));
		KTEST_EXPECT_EQ(t, ioctl(rw, TIOCGWINSZ, u.addr()), 0L);
		KTEST_EXPECT_EQ(t, ((struct winsize *)u.kview)->ws_col, 80);
	}

	// Giving it up, then taking it back with TIOCSCTTY; a non-leader may not.
	KTEST_EXPECT_EQ(t, ioctl(wr, TIOCNOTTY, 0), 0L);
	KTEST_EXPECT_TRUE(t, cur->signal->tty == nullptr);
	KTEST_EXPECT_TRUE(t, tty->ctrl.session == nullptr);
	KTEST_EXPECT_EQ(t, ioctl(rw, TIOCGSID, u.addr()), (long)-ENOTTY);
	KTEST_EXPECT_EQ(t, ioctl(rw, TIOCNOTTY, 0), (long)-ENOTTY);
	cur->signal->leader = 0;
	KTEST_EXPECT_EQ(t, ioctl(rw, TIOCSCTTY, 0), (long)-EPERM);
	cur->signal->leader = 1;
	KTEST_EXPECT_EQ(t, ioctl(rw, TIOCSCTTY, 0), 0L);
	KTEST_EXPECT_TRUE(t, cur->signal->tty == tty);
	// Again on its own terminal: nothing to do.
	KTEST_EXPECT_EQ(t, ioctl(rw, TIOCSCTTY, 0), 0L);

	// TIOCSTI is off unless the legacy switch is on; a caller with CAP_SYS_ADMIN may.
	*(u8 *)u.kview = 'i';
	KTEST_EXPECT_EQ(t, ioctl(rw, TIOCSTI, u.addr()), 0L);
	KTEST_EXPECT_EQ(t, l->disc[0].received, 1u);

out:
	if (dev_tty)
		close_line(dev_tty);
	if (rw && !IS_ERR(rw))
		close_line(rw);
	if (wr && !IS_ERR(wr))
		close_line(wr);
	// The last close clears the terminal from its session.
	KTEST_EXPECT_TRUE(t, cur->signal->tty == nullptr);
	cur->signal->leader = 0;
	complete(&c->done);
	return 0;
}

} // namespace

KTEST(tty_core, controlling_terminal)
{
	struct lb *l = get_watched_n_tty(t);
	KTEST_ASSERT_TRUE(t, l);
	l->mode[0].record = true; // N_TTY's echo must not loop back as input
	int err = init_mknod("/dev/tty_kt", S_IFCHR | 0666, new_encode_dev(MKDEV(5, 0)));
	KTEST_ASSERT_TRUE(t, !err || err == -EEXIST);
	struct ctty_case c = { l, t, {} };
	init_completion(&c.done);
	struct task_struct *k = kthread_run(ctty_thread, &c, "tty_ctty");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	wait_for_completion(&c.done);
	flush_workqueue(system_wq);
	init_unlink("/dev/tty_kt");
	KTEST_EXPECT_TRUE(t, l->driver->ttys[0] == nullptr);
}

KTEST(tty_core, injection_and_console_redirection)
{
	struct lb *l = get_watched_n_tty(t);
	KTEST_ASSERT_TRUE(t, l);
	l->mode[0].record = l->mode[1].record = true; // N_TTY's echo must not loop back
	user_arg u;
	KTEST_ASSERT_TRUE(t, u.ok());
	struct file *a = open_line(l, 0, O_RDWR);
	KTEST_ASSERT_TRUE(t, !IS_ERR(a));
	struct file *b = open_line(l, 1, O_RDWR);
	KTEST_ASSERT_TRUE(t, !IS_ERR(b));
	*(u8 *)u.kview = 'i';

	// Injection needs CAP_SYS_ADMIN while the legacy switch is off; with it on, only
	// into the caller's own terminal.
	struct cred *plain = prepare_creds();
	KTEST_ASSERT_TRUE(t, plain != nullptr);
	plain->cap_effective.val &= ~(1ULL << CAP_SYS_ADMIN);
	const struct cred *old = override_creds(plain);
	KTEST_EXPECT_EQ(t, ioctl(a, TIOCSTI, u.addr()), (long)-EIO);
	tty_legacy_tiocsti = true;
	KTEST_EXPECT_EQ(t, ioctl(a, TIOCSTI, u.addr()), (long)-EPERM);
	tty_legacy_tiocsti = false;
	// Redirecting the console is privileged too.
	KTEST_EXPECT_EQ(t, ioctl(a, TIOCCONS, 0), (long)-EPERM);
	revert_creds(old);
	put_cred(plain);
	KTEST_EXPECT_EQ(t, l->disc[0].received, 0u);
	KTEST_EXPECT_EQ(t, ioctl(a, TIOCSTI, u.addr()), 0L);
	KTEST_EXPECT_EQ(t, l->disc[0].received, 1u);

	// One redirection at a time.
	KTEST_EXPECT_EQ(t, ioctl(a, TIOCCONS, 0), 0L);
	KTEST_EXPECT_EQ(t, ioctl(b, TIOCCONS, 0), (long)-EBUSY);
	// Writes to /dev/console go to the redirected line; TIOCCONS on the console itself
	// ends the redirection.
	int err = init_mknod("/dev/console_kt", S_IFCHR | 0600, new_encode_dev(MKDEV(5, 1)));
	KTEST_EXPECT_TRUE(t, !err || err == -EEXIST);
	struct file *con = filp_open("/dev/console_kt", O_WRONLY | O_NOCTTY, 0);
	KTEST_EXPECT_EQ(t, IS_ERR(con) ? PTR_ERR(con) : 0L, 0L);
	if (!IS_ERR(con)) {
		loff_t pos = 0;
		u8 out[16];
		take_output(l, 0, out, sizeof(out));
		KTEST_EXPECT_EQ(t, kernel_write(con, "redir", 5, &pos), 5L);
		KTEST_EXPECT_EQ(t, take_output(l, 0, out, sizeof(out)), 5u);
		KTEST_EXPECT_EQ(t, memcmp(out, "redir", 5), 0);
		KTEST_EXPECT_EQ(t, ioctl(con, TIOCCONS, 0), 0L);
		KTEST_EXPECT_EQ(t, kernel_write(con, "\n", 1, &pos), 1L);
		KTEST_EXPECT_EQ(t, take_output(l, 0, out, sizeof(out)), 0u);
		KTEST_EXPECT_EQ(t, ioctl(b, TIOCCONS, 0), 0L);
		KTEST_EXPECT_EQ(t, ioctl(con, TIOCCONS, 0), 0L);
		KTEST_EXPECT_EQ(t, ioctl(a, TIOCCONS, 0), 0L);
		__fput_sync(con);
	}
	init_unlink("/dev/console_kt");
	// A hangup of the redirected line ends it too.
	KTEST_EXPECT_EQ(t, ioctl(a, TIOCVHANGUP, 0), 0L);
	KTEST_EXPECT_EQ(t, ioctl(b, TIOCCONS, 0), 0L);
	// The redirection holds the file: closing ours keeps the line open.
	struct tty_struct *tb = file_tty(b);
	close_line(b);
	KTEST_EXPECT_TRUE(t, l->driver->ttys[1] == tb);
	tty_vhangup(tb);
	// The hangup dropped the redirection's file; its release waits for this task's
	// pending work.
	task_work_run();
	KTEST_EXPECT_TRUE(t, l->driver->ttys[1] == nullptr);
	close_line(a);
	flush_workqueue(system_wq);
}

extern "C" long __do_sys_setsid(void);

namespace {

// The processes the secure-attention key meets: the leader of the session that line 0
// controls, a process of another session with line 1 open at a descriptor, and one with
// nothing to do with either line.
struct sak_scene {
	struct lb *l;
	loop_child leader, holder, bystander;
	int leader_fd, holder_fd;
};
constinit struct sak_scene *sak_now;

int install_line(int line, unsigned int flags)
{
	return install_fd(filp_open(sak_now->l->paths[line], (int)flags, 0));
}

} // namespace

KTEST(tty_core, secure_attention_key_kills_the_line_users)
{
	static sak_scene sak;
	sak_now = &sak;
	sak.l = get_watched_n_tty(t);
	KTEST_ASSERT_TRUE(t, sak.l);
	sak.l->mode[0].record = sak.l->mode[1].record = true;
	sak.leader = {};
	sak.holder = {};
	sak.bystander = {};
	sak.leader.setup = [](loop_child *) {
		// A new session, whose leader opens the line and so takes it as its terminal.
		__do_sys_setsid();
		sak_now->leader_fd = install_line(0, O_RDWR);
	};
	sak.holder.setup = [](loop_child *) { sak_now->holder_fd = install_line(1, O_RDWR | O_NOCTTY); };
	pid_t leader = sak.leader.start(), holder = sak.holder.start(), bystander = sak.bystander.start();
	KTEST_ASSERT_TRUE(t, leader > 0 && holder > 0 && bystander > 0);
	KTEST_EXPECT_TRUE(t, sak.leader_fd >= 0 && sak.holder_fd >= 0);
	struct tty_struct *tty0 = sak.l->driver->ttys[0], *tty1 = sak.l->driver->ttys[1];
	KTEST_EXPECT_TRUE(t, tty0 && tty1 && sak.leader.task->signal->tty == tty0);
	char comm[sizeof(sak.leader.task->comm)];
	memcpy(comm, sak.leader.task->comm, sizeof(comm)); // the children's, the test's own
	char line[96];
	log_watch w;

	// Line 0: its session goes, and nobody else. The leader may have given up its terminal
	// and files on its way out before the walk of all processes reaches it, which then
	// passes it by; otherwise it is named a second time, by its terminal.
	if (tty0)
		__do_SAK(tty0);
	KTEST_EXPECT_TRUE(t, sak.leader.killed());
	KTEST_EXPECT_FALSE(t, sak.holder.killed());
	KTEST_EXPECT_FALSE(t, sak.bystander.killed());
	KTEST_EXPECT_EQ(t, sak.leader.finish(leader), SIGKILL);
	sprintf(line, "SAK: killed process %d (%s): by session", (int)leader, comm);
	KTEST_EXPECT_EQ(t, w.count(line), 1);
	sprintf(line, "SAK: killed process %d (%s): by controlling tty", (int)leader, comm);
	int again = w.count(line);
	KTEST_EXPECT_LE(t, again, 1);
	KTEST_EXPECT_EQ(t, w.count("SAK: killed process "), 1 + again);

	// Line 1, with no session: the process that has it open at a descriptor goes.
	w.reset();
	if (tty1)
		__do_SAK(tty1);
	KTEST_EXPECT_TRUE(t, sak.holder.killed());
	KTEST_EXPECT_FALSE(t, sak.bystander.killed());
	KTEST_EXPECT_EQ(t, sak.holder.finish(holder), SIGKILL);
	sprintf(line, "SAK: killed process %d (%s): by fd#%d", (int)holder, comm, sak.holder_fd);
	KTEST_EXPECT_EQ(t, w.count(line), 1);
	KTEST_EXPECT_EQ(t, w.count("SAK: killed process "), 1);

	KTEST_EXPECT_EQ(t, sak.bystander.finish(bystander), 0);
	flush_workqueue(system_wq);
	KTEST_EXPECT_TRUE(t, sak.l->driver->ttys[0] == nullptr);
	KTEST_EXPECT_TRUE(t, sak.l->driver->ttys[1] == nullptr);
}
