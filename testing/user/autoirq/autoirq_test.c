/* The second serial port finds its interrupt line by probing: with the auto-IRQ flag set and
 * no line, reconfiguring the port (TIOCSERCONFIG) makes the 8250 driver raise the port's
 * interrupts while the interrupt layer watches the free lines, and the port comes back on
 * the line the board wires it to (3 for the PC's second port), working: a write drains
 * through its transmit interrupts. */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include "../utest.h"
#include "../../../include/uapi/serial.h"

int ioctl(int fd, unsigned long request, ...);

#define TIOCGSERIAL_NR 0x541E
#define TIOCSSERIAL_NR 0x541F
#define TIOCSERCONFIG_NR 0x5453
#define ASYNC_AUTO_IRQ 0x0080
#define PORT_16550A 4
#define TTYS_MAJOR 4
#define TTYS_MINOR_BASE 64

static void on_alarm(int sig) { (void)sig; }

static void probe_second_port(void)
{
	const char *tcase = "ttyS1_line_found_by_probing";
	struct serial_struct ser;
	int fd;

	UTEST_CHECK(tcase, mknod("/tmp/ttyS1", S_IFCHR | 0600, makedev(TTYS_MAJOR, TTYS_MINOR_BASE + 1)) == 0);
	fd = open("/tmp/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK);
	UTEST_CHECK(tcase, fd >= 0);
	UTEST_CHECK(tcase, ioctl(fd, TIOCGSERIAL_NR, &ser) == 0);
	UTEST_CHECK(tcase, ser.type == PORT_16550A && ser.port == 0x2f8 && ser.irq == 3);

	/* No line, and the driver is to find it. */
	ser.irq = 0;
	ser.flags |= ASYNC_AUTO_IRQ;
	UTEST_CHECK(tcase, ioctl(fd, TIOCSSERIAL_NR, &ser) == 0);
	UTEST_CHECK(tcase, ioctl(fd, TIOCGSERIAL_NR, &ser) == 0);
	UTEST_CHECK(tcase, ser.irq == 0 && (ser.flags & ASYNC_AUTO_IRQ));
	/* The probe gives the port 20 microseconds to raise its interrupt; under emulation on a
	 * loaded host the processor that takes it may not run within that window, and the probe
	 * then finds no line (never a wrong one). Such a miss is probed again, a few times. */
	for (int tries = 0; tries < 5; tries++) {
		UTEST_CHECK(tcase, ioctl(fd, TIOCSERCONFIG_NR) == 0);
		UTEST_CHECK(tcase, ioctl(fd, TIOCGSERIAL_NR, &ser) == 0);
		if (ser.irq != 0)
			break;
	}
	if (ser.irq != 3 || ser.type != PORT_16550A) {
		utest_fail(tcase, "irq %d type %d after the probe, expected 3 and %d", ser.irq, ser.type,
			   PORT_16550A);
		close(fd);
		return;
	}

	/* The port works on the line found, through the terminal that was reconfigured: its
	 * output drains by transmit interrupts. */
	static const char text[] = "the second port's line was found by probing\r\n";
	signal(SIGALRM, on_alarm);
	alarm(30);
	UTEST_CHECK(tcase, write(fd, text, sizeof(text) - 1) == (ssize_t)(sizeof(text) - 1));
	UTEST_CHECK(tcase, tcdrain(fd) == 0);
	alarm(0);

	ser.flags &= ~ASYNC_AUTO_IRQ;
	UTEST_CHECK(tcase, ioctl(fd, TIOCSSERIAL_NR, &ser) == 0);
	close(fd);
	unlink("/tmp/ttyS1");
	utest_ok(tcase);
}

int main(void)
{
	utest_start("autoirq");
	probe_second_port();
	return utest_end();
}
