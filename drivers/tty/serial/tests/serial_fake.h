// The fake UART of the serial-core tests: a driver "fakeserial" with four lines
// (/dev/ttyFK0 to 3) whose ports keep their registers in memory. What the core asks of
// the hardware is counted; the modem inputs, the transmitter's emptiness and the result
// of start-up are set by the test. RS-485 is supported with both RTS modes, addressing and
// delays.
#pragma once
#include "testing/ktest/ktest.h"
#include <orvex/serial_core.h>

struct file;

namespace serial_fake {

constexpr int LINES = 4;
constexpr u64 MAPBASE = 0xfe000000;
constexpr unsigned int UARTCLK = 1843200;

struct fake_port {
	struct uart_port port;
	u8 regs[8];            // the register backend
	unsigned int msr;      // modem inputs in TIOCM bits (CTS, DSR, CAR, RNG)
	unsigned int tx_empty; // what tx_empty reports
	int startup_result;
	int startups, shutdowns, set_termios, start_tx, stop_tx, stop_rx, enable_ms;
	int rs485_configs, breaks, throttles, unthrottles;
	unsigned int last_mctrl; // the last set_mctrl value
	unsigned int last_baud;  // the rate set_termios computed
	int pm_state;
	bool added;

	// A port for line with the given controller and port index, not yet added.
	void init(unsigned int line, unsigned int ctrl_id = 0, unsigned int port_id = 0);
};

// The registered driver and the physical device "fkdev", made on first use; NULL (and
// a failure) when that did not work.
struct uart_driver *driver(struct ktest *t);
struct device *phys_dev(void);

// A port added to its line for one scope and removed again by the destructor.
struct added_port {
	added_port(struct ktest *t, unsigned int line, unsigned int ctrl_id = 0, unsigned int port_id = 0);
	~added_port();
	added_port(const added_port &) = delete;
	added_port &operator=(const added_port &) = delete;
	void remove();
	bool ok() const { return result == 0; }
	struct fake_port f;
	int result;
};

// Opens line i without waiting for carrier; a file or error pointer.
struct file *open_line(unsigned int line);
void close_line(struct file *f);
struct tty_struct *tty_of(struct file *f);

// Credentials without CAP_SYS_ADMIN for one scope.
struct unprivileged {
	unprivileged();
	~unprivileged();
	const struct cred *old;
	struct cred *plain;
};

// Devices in the device model and on the serial-base bus.
int count_devices(void);
int count_bus_devices(void);

} // namespace serial_fake
