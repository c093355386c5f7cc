// Cost of a 4 KiB canonical line pushed through the flip buffer into N_TTY and read back,
// with echo off and on (the echo recorded by the loopback driver), beside a 4 KiB memcpy.
// The time-stamp counter advances once per virtual nanosecond on the benchmark machine.
#include "drivers/tty/tests/tty_lb.h"
#include <orvex/err.h>
#include <orvex/fcntl.h>
#include <orvex/file.h>
#include <orvex/string.h>

KBENCH_SUITE(n_tty_bench, KTEST_LATE);

using namespace tty_lb;

namespace {

constexpr int ROUNDS = 100;
constexpr size_t LINE_LEN = 4096;
u8 line_buf[LINE_LEN], in_buf[LINE_LEN], echo_buf[2 * LINE_LEN];

template <typename F> void per_call(struct ktest *t, const char *name, int rounds, F fn)
{
	u64 start = ktest_cycles();
	for (int i = 0; i < rounds; i++)
		fn();
	ktest_bench_report(t, name, (ktest_cycles() - start) / (u64)rounds, "ns/call");
}

void canonical_line(struct ktest *t, const char *name, tcflag_t lflag)
{
	struct lb *l = get_n_tty(t);
	if (!l)
		return;
	l->mode[0].record = true;
	struct file *f = open_line(l, 0, O_RDWR | O_NONBLOCK);
	if (IS_ERR(f)) {
		ktest_fail(t, __FILE__, __LINE__, "open: %ld", PTR_ERR(f));
		return;
	}
	struct ktermios k = tty_std_termios;
	k.c_lflag = lflag;
	tty_set_termios(file_tty(f), &k);
	// The whole line fits the 4096-byte buffer: 4095 characters and the newline.
	memset(line_buf, 'c', LINE_LEN - 1);
	line_buf[LINE_LEN - 1] = '\n';

	per_call(t, name, ROUNDS, [&] {
		tty_insert_flip_string(&l->ports[0], line_buf, LINE_LEN);
		tty_flip_buffer_push(&l->ports[0]);
		settle(l, 0);
		loff_t pos = 0;
		kernel_read(f, in_buf, sizeof(in_buf), &pos);
		while (take_output(l, 0, echo_buf, sizeof(echo_buf)))
			;
	});
	close_line(f);
}

} // namespace

KTEST(n_tty_bench, canonical_line_4k)
{
	canonical_line(t, "n_tty_line_4k_noecho", ICANON);
	canonical_line(t, "n_tty_line_4k_echo", ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | IEXTEN);
	volatile u8 sink = 0;
	per_call(t, "memcpy_4k", ROUNDS * 10, [&] {
		memcpy(in_buf, line_buf, LINE_LEN);
		sink = sink + in_buf[17];
	});
}
