// Serial-core figures: a 4 KiB write into the transmit queue of the fake UART's line.
#include "drivers/tty/serial/tests/serial_fake.h"
#include <orvex/err.h>
#include <orvex/file.h>
#include <orvex/slab.h>

using namespace serial_fake;

KBENCH_SUITE(serial_core_bench, KTEST_LATE);

KTEST(serial_core_bench, uart_write_4k)
{
	constexpr int ROUNDS = 256;
	constexpr size_t SIZE = 4096;
	added_port a(t, 0);
	KTEST_ASSERT_TRUE(t, a.ok());
	struct file *f = open_line(0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(f));
	struct tty_struct *tty = tty_of(f);
	u8 *buf = static_cast<u8 *>(kzalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, buf != nullptr);

	u64 total = 0;
	for (int i = 0; i < ROUNDS; i++) {
		tty->ops->flush_buffer(tty);
		u64 start = ktest_cycles();
		ssize_t n = tty->ops->write(tty, buf, SIZE);
		total += ktest_cycles() - start;
		KTEST_EXPECT_EQ(t, n, (ssize_t)SIZE);
	}
	ktest_bench_report(t, "uart_write_4k", total / ROUNDS, "cycles");
	kfree(buf);
	close_line(f);
}
