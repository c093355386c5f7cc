// Costs of the 8250 paths on the fake backend: console output of 4 KiB of log text beside
// the same bytes written bare to THR with the same LSR polling, and the receive interrupt
// routine on a full 16-byte FIFO.
#include "drivers/tty/serial/8250/tests/fake8250.h"

KBENCH_SUITE(serial8250_bench, KTEST_LATE);

using fake8250::uart;

namespace {

char log_text[4096];

void fill_log_text(void)
{
	static const char line[] = "serial8250: ttyS0 at I/O 0x3f8 (irq = 4) is a 16550A\n";
	for (size_t i = 0; i < sizeof(log_text); i++)
		log_text[i] = line[i % (sizeof(line) - 1)];
}

} // namespace

KTEST(serial8250_bench, console_write_4k)
{
	uart *u = fake8250::make(fake8250::F16550A, PORT_16550A);
	KTEST_ASSERT_TRUE(t, u);
	fill_log_text();

	u64 start = ktest_cycles();
	for (size_t off = 0; off < sizeof(log_text); off += 256) {
		u->ntx = 0;
		serial8250_console_write(&u->up, log_text + off, 256);
	}
	u64 console = ktest_cycles() - start;

	start = ktest_cycles();
	for (size_t i = 0; i < sizeof(log_text); i++) {
		while (!(serial_in(&u->up, UART_LSR) & UART_LSR_THRE))
			;
		u->ntx = 0;
		serial_out(&u->up, UART_TX, (u8)log_text[i]);
	}
	u64 bare = ktest_cycles() - start;

	ktest_bench_report(t, "console_write_4k", console, "cycles");
	ktest_bench_report(t, "bare_thr_4k", bare, "cycles");
	fake8250::destroy(u);
}

KTEST(serial8250_bench, rx_interrupt_full_fifo)
{
	uart *u = fake8250::make(fake8250::F16550A, PORT_16550A, true);
	KTEST_ASSERT_TRUE(t, u);
	u->up.port.read_status_mask = UART_LSR_DR | UART_LSR_OE | UART_LSR_THRE;
	u->up.ier = UART_IER_RDI;
	u->ier = UART_IER_RDI;
	constexpr int ROUNDS = 64;

	u64 total = 0;
	for (int r = 0; r < ROUNDS; r++) {
		for (int i = 0; i < 16; i++)
			u->push_rx((u8)('a' + i));
		u64 start = ktest_cycles();
		serial8250_handle_irq(&u->up.port, u->iir());
		total += ktest_cycles() - start;
		tty_buffer_flush_work(&u->state->port);
	}
	ktest_bench_report(t, "rx_irq_16", total / ROUNDS, "cycles");
	fake8250::destroy(u);
}
