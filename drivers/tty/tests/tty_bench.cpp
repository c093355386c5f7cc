// Cost of a 4 KiB write and read-back through the loopback terminal beside the same
// through a pipe, and of storing 64 received bytes into the flip buffer and pushing them
// beside a bare 64-byte copy. The time-stamp counter advances once per virtual nanosecond
// on the benchmark machine.
#include "drivers/tty/tests/tty_lb.h"
#include <orvex/err.h>
#include <orvex/fcntl.h>
#include <orvex/file.h>
#include <orvex/pipe_fs_i.h>
#include <orvex/string.h>

KBENCH_SUITE(tty_bench, KTEST_LATE);

using namespace tty_lb;

namespace {

constexpr int ROUNDS = 200;
u8 out_buf[4096], in_buf[4096];

// Nanoseconds per call of fn, averaged over rounds calls.
template <typename F> void per_call(struct ktest *t, const char *name, int rounds, F fn)
{
	u64 start = ktest_cycles();
	for (int i = 0; i < rounds; i++)
		fn();
	ktest_bench_report(t, name, (ktest_cycles() - start) / (u64)rounds, "ns/call");
}

} // namespace

KTEST(tty_bench, round_trip_4k)
{
	struct lb *l = get(t);
	KTEST_ASSERT_TRUE(t, l);
	struct file *f = open_line(l, 0, O_RDWR);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	memset(out_buf, 'q', sizeof(out_buf));

	per_call(t, "tty_write_read_4k", ROUNDS, [&] {
		loff_t pos = 0;
		if (kernel_write(f, out_buf, sizeof(out_buf), &pos) != (ssize_t)sizeof(out_buf))
			return;
		settle(l, 0);
		size_t got = 0;
		while (got < sizeof(in_buf)) {
			ssize_t n = kernel_read(f, in_buf + got, sizeof(in_buf) - got, &pos);
			if (n <= 0)
				break;
			got += (size_t)n;
		}
	});
	close_line(f);

	struct file *p[2];
	KTEST_ASSERT_EQ(t, create_pipe_files(p, 0), 0);
	per_call(t, "pipe_write_read_4k", ROUNDS, [&] {
		loff_t pos = 0;
		if (kernel_write(p[1], out_buf, sizeof(out_buf), &pos) != (ssize_t)sizeof(out_buf))
			return;
		size_t got = 0;
		while (got < sizeof(in_buf)) {
			ssize_t n = kernel_read(p[0], in_buf + got, sizeof(in_buf) - got, &pos);
			if (n <= 0)
				break;
			got += (size_t)n;
		}
	});
	__fput_sync(p[0]);
	__fput_sync(p[1]);
}

KTEST(tty_bench, flip_insert_64)
{
	struct tty_port port;
	tty_port_init(&port);
	memset(out_buf, 'f', 64);

	// With no tty on the port the worker takes nothing; flush between rounds to keep the
	// queue short.
	per_call(t, "tty_insert_flip_string_64_push", ROUNDS * 10, [&] {
		tty_insert_flip_string(&port, out_buf, 64);
		tty_flip_buffer_push(&port);
		if (atomic_read(&port.buf.mem_used) > 32768) {
			tty_buffer_cancel_work(&port);
			tty_buffer_free_all(&port);
		}
	});
	tty_port_destroy(&port);
	volatile u8 sink = 0;
	per_call(t, "memcpy_64", ROUNDS * 10, [&] {
		memcpy(in_buf, out_buf, 64);
		sink = sink + in_buf[7];
	});
}
