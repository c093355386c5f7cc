// N_TTY on the loopback terminal in recording mode: input goes in through the flip buffer,
// what the discipline writes (echoes and output) is recorded by the driver. One table of
// input x settings -> read data and echo; then line limits, mode switches, canonical and
// VMIN/VTIME reads, TIOCINQ, output processing, flow control, throttling and overruns.
#include "drivers/tty/tests/tty_lb.h"
#include "lib/tests/log_watch.h"
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/file.h>
#include <orvex/delay.h>
#include <orvex/kthread.h>
#include <orvex/poll.h>
#include <orvex/string.h>
#include <orvex/timer.h>

KTEST_SUITE(n_tty, KTEST_LATE);

using namespace tty_lb;

namespace {

constexpr tcflag_t STD_I = ICRNL | IXON;
constexpr tcflag_t STD_O = OPOST | ONLCR;
constexpr tcflag_t STD_L = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;

// One recorded line of ttyLB0 under N_TTY, opened non-blocking.
struct line {
	struct lb *l = nullptr;
	struct file *f = nullptr;
	struct tty_struct *tty = nullptr;

	explicit line(struct ktest *t, unsigned int flags = O_RDWR | O_NONBLOCK)
	{
		l = get_n_tty(t);
		if (!l)
			return;
		l->mode[0].record = true;
		struct file *o = open_line(l, 0, flags);
		if (IS_ERR(o)) {
			ktest_fail(t, __FILE__, __LINE__, "open: %ld", PTR_ERR(o));
			return;
		}
		f = o;
		tty = file_tty(f);
	}
	~line()
	{
		if (f)
			close_line(f);
	}
	bool ok() const { return tty != nullptr; }

	void set(tcflag_t iflag, tcflag_t oflag, tcflag_t lflag, u8 vmin = 1, u8 vtime = 0)
	{
		struct ktermios k = tty_std_termios;
		k.c_iflag = iflag;
		k.c_oflag = oflag;
		k.c_lflag = lflag;
		k.c_cc[VMIN] = vmin;
		k.c_cc[VTIME] = vtime;
		tty_set_termios(tty, &k);
	}
	void in(const void *p, size_t n, const u8 *flags = nullptr)
	{
		if (flags)
			tty_insert_flip_string_flags(&l->ports[0], (const u8 *)p, flags, n);
		else
			tty_insert_flip_string(&l->ports[0], (const u8 *)p, n);
		tty_flip_buffer_push(&l->ports[0]);
		settle(l, 0);
	}
	void in(const char *s) { in(s, strlen(s)); }
	ssize_t read(void *buf, size_t n)
	{
		loff_t pos = 0;
		return kernel_read(f, buf, n, &pos);
	}
	// Everything readable now, up to n bytes.
	size_t drain(u8 *buf, size_t n)
	{
		size_t got = 0;
		while (got < n) {
			ssize_t r = read(buf + got, n - got);
			if (r <= 0)
				break;
			got += (size_t)r;
		}
		return got;
	}
	ssize_t write(const char *s)
	{
		loff_t pos = 0;
		return kernel_write(f, s, strlen(s), &pos);
	}
	size_t out(u8 *buf, size_t n) { return take_output(l, 0, buf, n); }
};

struct row {
	const char *name;
	const char *in;
	size_t in_len;
	const u8 *flags; // per-character flags, or none
	tcflag_t iflag, oflag, lflag;
	const char *read;
	size_t read_len;
	const char *echo;
	size_t echo_len;
};

#define S(x) x, sizeof(x) - 1

const u8 parity_on_a[] = { TTY_PARITY };
const u8 break_flag[] = { TTY_BREAK };

const struct row rows[] = {
	// Editing.
	{ "erase", S("abc\x7f\n"), nullptr, STD_I, STD_O, STD_L, S("ab\n"), S("abc\b \b\r\n") },
	{ "erase without ECHOE", S("ab\x7f\n"), nullptr, STD_I, STD_O, STD_L & ~ECHOE, S("a\n"),
	  S("ab^?\r\n") },
	{ "kill", S("ab\x15" "cd\n"), nullptr, STD_I, STD_O, STD_L, S("cd\n"),
	  S("ab\b \b\b \bcd\r\n") },
	// Not all of ECHOE, ECHOK and ECHOKE: the KILL character and a newline.
	{ "kill without ECHOE", S("ab\x15" "cd\n"), nullptr, STD_I, STD_O, STD_L & ~ECHOE, S("cd\n"),
	  S("ab^U\r\ncd\r\n") },
	{ "kill without ECHO", S("ab\x15" "cd\n"), nullptr, STD_I, STD_O, ICANON | IEXTEN, S("cd\n"),
	  S("") },
	{ "werase", S("foo bar \x17\n"), nullptr, STD_I, STD_O, STD_L, S("foo \n"),
	  S("foo bar \b \b\b \b\b \b\b \b\r\n") },
	{ "lnext", S("a\x16\x7f\n"), nullptr, STD_I, STD_O, STD_L, S("a\x7f\n"), S("a^\b^?\r\n") },
	{ "reprint", S("ab\x12\n"), nullptr, STD_I, STD_O, STD_L, S("ab\n"), S("ab^R\r\nab\r\n") },
	// The line started at column 0: "ab" takes 2 of the tab's 8 columns.
	{ "erase a tab", S("ab\t\x7f\n"), nullptr, STD_I, STD_O, STD_L, S("ab\n"),
	  S("ab\t\b\b\b\b\b\b\r\n") },
	{ "echoctl", S("\x01\t\n"), nullptr, STD_I, STD_O, STD_L, S("\x01\t\n"), S("^A\t\r\n") },
	{ "eof", S("ab\x04"), nullptr, STD_I, STD_O, STD_L, S("ab"), S("ab") },
	// Signal characters: the pending input goes unless NOFLSH, and with it the echoes of
	// the same batch not output yet.
	{ "intr flushes", S("ab\x03"), nullptr, STD_I, STD_O, STD_L, S(""), S("^C") },
	{ "quit noflsh", S("ab\x1c\n"), nullptr, STD_I, STD_O, STD_L | NOFLSH, S("ab\n"),
	  S("ab^\\\r\n") },
	{ "susp without ECHO", S("ab\x1a" "c\n"), nullptr, STD_I, STD_O, ISIG | ICANON, S("c\n"),
	  S("") },
	// Mapping.
	{ "icrnl", S("ab\r"), nullptr, STD_I, STD_O, STD_L, S("ab\n"), S("ab\r\n") },
	{ "inlcr", S("a\n"), nullptr, INLCR, 0, 0, S("a\r"), S("") },
	{ "igncr", S("a\rb"), nullptr, IGNCR, 0, 0, S("ab"), S("") },
	{ "iuclc", S("AbC"), nullptr, IUCLC, 0, IEXTEN, S("abc"), S("") },
	{ "istrip", S("\xc1\x62"), nullptr, ISTRIP, 0, 0, S("Ab"), S("") },
	// Marks.
	{ "parmrk 0xff", S("\xff"), nullptr, PARMRK, 0, 0, S("\xff\xff"), S("") },
	{ "parity mark", S("a"), parity_on_a, INPCK | PARMRK, 0, 0, "\xff\x00" "a", 3, S("") },
	{ "parity as 0", S("a"), parity_on_a, INPCK, 0, 0, "\x00", 1, S("") },
	{ "parity ignored", S("a"), parity_on_a, INPCK | IGNPAR | ISTRIP, 0, 0, S(""), S("") },
	{ "parity unchecked", S("a"), parity_on_a, 0, 0, 0, S("a"), S("") },
	{ "break mark", "\x00", 1, break_flag, PARMRK, 0, 0, "\xff\x00\x00", 3, S("") },
	{ "break ignored", "\x00", 1, break_flag, IGNBRK | PARMRK, 0, 0, S(""), S("") },
	// Echo through output processing without OPOST: the newline stays bare.
	{ "echo without opost", S("ab\n"), nullptr, STD_I, 0, STD_L, S("ab\n"), S("ab\n") },
};

} // namespace

KTEST(n_tty, input_rows)
{
	u8 got[64], echo[64];
	for (const auto &r : rows) {
		line ln(t);
		KTEST_ASSERT_TRUE(t, ln.ok());
		ln.set(r.iflag, r.oflag, r.lflag);
		ln.in(r.in, r.in_len, r.flags);
		size_t n = ln.drain(got, sizeof(got));
		size_t e = ln.out(echo, sizeof(echo));
		if (n != r.read_len || memcmp(got, r.read, n))
			ktest_fail(t, __FILE__, __LINE__, "%s: read %zu bytes, want %zu", r.name, n,
				   r.read_len);
		if (e != r.echo_len || memcmp(echo, r.echo, e))
			ktest_fail(t, __FILE__, __LINE__, "%s: echoed %zu bytes, want %zu", r.name, e,
				   r.echo_len);
	}
}

// A full canonical buffer keeps taking one character over its newest, so a newline
// still ends the line.
KTEST(n_tty, full_canonical_line_ends_on_newline)
{
	line ln(t);
	KTEST_ASSERT_TRUE(t, ln.ok());
	ln.set(0, 0, ICANON);
	static u8 buf[6000];
	memset(buf, 'x', 5000);
	ln.in(buf, 5000);
	KTEST_EXPECT_EQ(t, ln.read(buf, sizeof(buf)), (ssize_t)-EAGAIN);
	ln.in("\n");
	ssize_t n = ln.read(buf, sizeof(buf));
	KTEST_ASSERT_EQ(t, n, 4096L);
	KTEST_EXPECT_EQ(t, buf[4094], (u8)'x');
	KTEST_EXPECT_EQ(t, buf[4095], (u8)'\n');
	// Erasing works on a full buffer too.
	memset(buf, 'y', 5000);
	ln.in(buf, 5000);
	ln.in("\x7f\x7fz\n");
	n = ln.read(buf, sizeof(buf));
	KTEST_ASSERT_EQ(t, n, 4095L);
	KTEST_EXPECT_EQ(t, buf[4092], (u8)'y');
	KTEST_EXPECT_EQ(t, buf[4093], (u8)'z');
}

KTEST(n_tty, mode_switch_publishes_pending_input)
{
	line ln(t);
	KTEST_ASSERT_TRUE(t, ln.ok());
	u8 buf[16];
	ln.set(0, 0, ICANON);
	ln.in("abc");
	KTEST_EXPECT_EQ(t, ln.read(buf, sizeof(buf)), (ssize_t)-EAGAIN);
	ln.set(0, 0, 0);
	KTEST_ASSERT_EQ(t, ln.read(buf, sizeof(buf)), 3L);
	KTEST_EXPECT_MEMEQ(t, buf, "abc", 3);

	// Raw input pending at the switch back is one complete line.
	ln.in("de");
	ln.set(0, 0, ICANON);
	KTEST_ASSERT_EQ(t, ln.read(buf, sizeof(buf)), 2L);
	KTEST_EXPECT_MEMEQ(t, buf, "de", 2);
	ln.in("f\n");
	KTEST_ASSERT_EQ(t, ln.read(buf, sizeof(buf)), 2L);
	KTEST_EXPECT_MEMEQ(t, buf, "f\n", 2);
}

KTEST(n_tty, canonical_reads)
{
	line ln(t);
	KTEST_ASSERT_TRUE(t, ln.ok());
	u8 buf[16];
	ln.set(0, 0, ICANON);

	ln.in("abcdef\n");
	KTEST_ASSERT_EQ(t, ln.read(buf, 4), 4L);
	KTEST_EXPECT_MEMEQ(t, buf, "abcd", 4);
	KTEST_ASSERT_EQ(t, ln.read(buf, sizeof(buf)), 3L);
	KTEST_EXPECT_MEMEQ(t, buf, "ef\n", 3);

	// An EOF ends a line without being read; an empty EOF-ended line reads as 0.
	ln.in("ab\x04\x04");
	KTEST_ASSERT_EQ(t, ln.read(buf, sizeof(buf)), 2L);
	KTEST_EXPECT_MEMEQ(t, buf, "ab", 2);
	KTEST_EXPECT_EQ(t, ln.read(buf, sizeof(buf)), 0L);
	KTEST_EXPECT_EQ(t, ln.read(buf, sizeof(buf)), (ssize_t)-EAGAIN);

	// A read that exactly fills the buffer takes the EOF behind the line too, so the
	// next read does not see an empty line.
	ln.in("abc\x04");
	KTEST_ASSERT_EQ(t, ln.read(buf, 3), 3L);
	KTEST_EXPECT_MEMEQ(t, buf, "abc", 3);
	KTEST_EXPECT_EQ(t, ln.read(buf, sizeof(buf)), (ssize_t)-EAGAIN);
}

KTEST(n_tty, tiocinq)
{
	line ln(t);
	KTEST_ASSERT_TRUE(t, ln.ok());
	user_arg u;
	KTEST_ASSERT_TRUE(t, u.ok());
	ln.set(0, 0, ICANON);
	ln.in("ab\ncd\x04" "ef");
	KTEST_ASSERT_EQ(t, ioctl(ln.f, TIOCINQ, u.addr()), 0L);
	KTEST_EXPECT_EQ(t, *(int *)u.kview, 5); // "ab\n" and "cd"; not the EOF, not "ef"
	ln.set(0, 0, 0);
	KTEST_ASSERT_EQ(t, ioctl(ln.f, TIOCINQ, u.addr()), 0L);
	KTEST_EXPECT_EQ(t, *(int *)u.kview, 8);
}

namespace {

struct reader {
	struct line *ln;
	size_t want;
	ssize_t result;
	u8 buf[16];
	struct completion done;
};

int read_thread(void *data)
{
	struct reader *r = (struct reader *)data;
	r->result = r->ln->read(r->buf, r->want);
	complete(&r->done);
	return 0;
}

} // namespace

KTEST(n_tty, vmin_vtime)
{
	line ln(t, O_RDWR); // blocking reads
	KTEST_ASSERT_TRUE(t, ln.ok());
	u8 buf[16];

	// 0/0: at once, with what is there or nothing.
	ln.set(0, 0, 0, 0, 0);
	KTEST_EXPECT_EQ(t, ln.read(buf, sizeof(buf)), 0L);
	ln.in("xy");
	KTEST_EXPECT_EQ(t, ln.read(buf, sizeof(buf)), 2L);

	// 0/10: waits for the first byte up to a second, then 0.
	ln.set(0, 0, 0, 0, 10);
	KTEST_EXPECT_EQ(t, ln.read(buf, sizeof(buf)), 0L);

	// 5/0: blocks until five bytes are there.
	ln.set(0, 0, 0, 5, 0);
	ln.in("ab");
	struct reader r = { &ln, 10, -1, {}, {} };
	init_completion(&r.done);
	struct task_struct *k = kthread_run(read_thread, &r, "n_tty_vmin");
	KTEST_ASSERT_TRUE(t, !IS_ERR(k));
	msleep(50);
	KTEST_EXPECT_FALSE(t, completion_done(&r.done));
	ln.in("cd");
	msleep(50);
	KTEST_EXPECT_FALSE(t, completion_done(&r.done));
	ln.in("e");
	wait_for_completion(&r.done);
	KTEST_ASSERT_EQ(t, r.result, 5L);
	KTEST_EXPECT_MEMEQ(t, r.buf, "abcde", 5);

	// Asking for fewer than VMIN bytes returns when those are there.
	ln.in("fg");
	KTEST_EXPECT_EQ(t, ln.read(buf, 2), 2L);
}

namespace {

const struct {
	const char *name;
	tcflag_t oflag;
	const char *write;
	const char *sent;
} output_rows[] = {
	{ "xtabs onlcr", OPOST | ONLCR | XTABS, "a\tb\n", "a       b\r\n" },
	{ "tab kept", OPOST | ONLCR, "a\tb", "a\tb" },
	{ "no opost", ONLCR | XTABS, "a\tb\n", "a\tb\n" },
	{ "ocrnl", OPOST | OCRNL, "ab\r", "ab\n" },
	{ "onocr", OPOST | ONOCR, "\rab\r\r", "ab\r" },
	// ONLRET: the newline moves to column 0, so the tab after it is a full one.
	{ "onlret", OPOST | ONLRET | XTABS, "ab\n\t", "ab\n        " },
	{ "ocrnl onlret", OPOST | OCRNL | ONLRET | XTABS, "abc\r\t", "abc\n        " },
	{ "olcuc", OPOST | OLCUC, "aB1\n", "AB1\n" },
	{ "backspace column", OPOST | XTABS, "abc\b\t", "abc\b      " },
};

} // namespace

KTEST(n_tty, output_processing)
{
	u8 sent[64];
	for (const auto &r : output_rows) {
		line ln(t);
		KTEST_ASSERT_TRUE(t, ln.ok());
		ln.set(0, r.oflag, 0);
		ssize_t w = ln.write(r.write);
		size_t n = ln.out(sent, sizeof(sent));
		if (w != (ssize_t)strlen(r.write))
			ktest_fail(t, __FILE__, __LINE__, "%s: write gave %ld", r.name, (long)w);
		if (n != strlen(r.sent) || memcmp(sent, r.sent, n))
			ktest_fail(t, __FILE__, __LINE__, "%s: sent %zu bytes \"%.*s\", want \"%s\"",
				   r.name, n, (int)n, sent, r.sent);
	}
}

// Echoes go in blocks: a tab echoed after output keeps the column the output left.
KTEST(n_tty, echo_follows_output_column)
{
	line ln(t);
	KTEST_ASSERT_TRUE(t, ln.ok());
	u8 buf[64];
	ln.set(STD_I, STD_O | XTABS, STD_L);
	KTEST_EXPECT_EQ(t, ln.write("abc"), 3L);
	ln.out(buf, sizeof(buf));
	// The line starts at column 3: the tab echoes as 5 spaces and erases with 5 backspaces.
	ln.in("\t\x7f");
	size_t n = ln.out(buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, n, 10u);
	KTEST_EXPECT_MEMEQ(t, buf, "     \b\b\b\b\b", 10);
}

KTEST(n_tty, ixon_stop_start)
{
	line ln(t);
	KTEST_ASSERT_TRUE(t, ln.ok());
	u8 buf[16];
	ln.set(IXON, OPOST, ICANON);
	ln.in("\x13");
	KTEST_EXPECT_TRUE(t, ln.tty->flow.stopped);
	ln.in("\x11");
	KTEST_EXPECT_FALSE(t, ln.tty->flow.stopped);
	// Neither is stored.
	ln.in("x\n");
	KTEST_EXPECT_EQ(t, ln.read(buf, sizeof(buf)), 2L);

	// IXANY: any character restarts output.
	ln.set(IXON | IXANY, OPOST, ICANON);
	ln.in("\x13");
	KTEST_EXPECT_TRUE(t, ln.tty->flow.stopped);
	ln.in("q");
	KTEST_EXPECT_FALSE(t, ln.tty->flow.stopped);

	// A STOP the lookahead acted on does nothing when it is received.
	ln.set(IXON, OPOST, ICANON);
	ln.tty->ldisc->ops->lookahead_buf(ln.tty, (const u8 *)"\x13", nullptr, 1);
	KTEST_EXPECT_TRUE(t, ln.tty->flow.stopped);
	start_tty(ln.tty);
	ln.in("\x13");
	KTEST_EXPECT_FALSE(t, ln.tty->flow.stopped);
	// The next one acts again.
	ln.in("\x13");
	KTEST_EXPECT_TRUE(t, ln.tty->flow.stopped);
	start_tty(ln.tty);

	// Dropping IXON restarts output a STOP held.
	ln.in("\x13");
	KTEST_EXPECT_TRUE(t, ln.tty->flow.stopped);
	ln.set(0, OPOST, ICANON);
	KTEST_EXPECT_FALSE(t, ln.tty->flow.stopped);
}

// Throttle once fewer than 128 bytes are free; unthrottle once 128 or fewer are pending.
KTEST(n_tty, throttle_thresholds)
{
	line ln(t);
	KTEST_ASSERT_TRUE(t, ln.ok());
	atomic_t *thr = &ln.l->counts[0].throttle, *unthr = &ln.l->counts[0].unthrottle;
	static u8 buf[4096];
	ln.set(0, 0, 0);
	atomic_set(thr, 0);
	atomic_set(unthr, 0);
	memset(buf, 'r', sizeof(buf));
	ln.in(buf, 4096 - 128);
	KTEST_EXPECT_EQ(t, atomic_read(thr), 0);
	ln.in(buf, 1);
	KTEST_EXPECT_EQ(t, atomic_read(thr), 1);
	KTEST_EXPECT_TRUE(t, test_bit(TTYF_THROTTLED, &ln.tty->flags));

	KTEST_ASSERT_EQ(t, ln.read(buf, 4096 - 128 + 1 - 129), (ssize_t)(4096 - 128 + 1 - 129));
	KTEST_EXPECT_EQ(t, atomic_read(unthr), 0);
	KTEST_ASSERT_EQ(t, ln.read(buf, 1), 1L);
	KTEST_EXPECT_EQ(t, atomic_read(unthr), 1);
	KTEST_EXPECT_FALSE(t, test_bit(TTYF_THROTTLED, &ln.tty->flags));
	KTEST_EXPECT_EQ(t, ln.read(buf, sizeof(buf)), 128L);
}

// Overruns are reported at most once a second, with the count since the last report.
KTEST(n_tty, overrun_reports)
{
	line ln(t);
	KTEST_ASSERT_TRUE(t, ln.ok());
	ln.set(INPCK, 0, 0); // flags are looked at
	log_watch w;
	const u8 over[2] = { TTY_OVERRUN, TTY_OVERRUN };
	ln.in("zz", 2, over);
	KTEST_EXPECT_EQ(t, w.count("input overrun(s)"), 0);
	msleep(1100);
	ln.in("z", 1, over);
	KTEST_EXPECT_EQ(t, w.count("ttyLB0: 3 input overrun(s)"), 1);
	ln.in("zz", 2, over);
	KTEST_EXPECT_EQ(t, w.count("input overrun(s)"), 1);
	u8 buf[8];
	KTEST_EXPECT_EQ(t, ln.read(buf, sizeof(buf)), (ssize_t)-EAGAIN);
}

KTEST(n_tty, poll_mask)
{
	line ln(t);
	KTEST_ASSERT_TRUE(t, ln.ok());
	ln.set(0, 0, ICANON);
	struct tty_ldisc_ops *ops = ln.tty->ldisc->ops;
	ln.in("ab");
	__poll_t m = ops->poll(ln.tty, ln.f, nullptr);
	KTEST_EXPECT_EQ(t, m & (EVT_IN | EVT_OUT), EVT_OUT);
	ln.in("\n");
	m = ops->poll(ln.tty, ln.f, nullptr);
	KTEST_EXPECT_EQ(t, m & (EVT_IN | EVT_RDNORM | EVT_OUT), EVT_IN | EVT_RDNORM | EVT_OUT);
	// VMIN 3 without VTIME: readable from three bytes on.
	ln.set(0, 0, 0, 3, 0);
	u8 buf[8];
	ln.drain(buf, sizeof(buf));
	ln.in("xy");
	KTEST_EXPECT_EQ(t, ops->poll(ln.tty, ln.f, nullptr) & EVT_IN, 0u);
	ln.in("z");
	KTEST_EXPECT_EQ(t, ops->poll(ln.tty, ln.f, nullptr) & EVT_IN, EVT_IN);
}
