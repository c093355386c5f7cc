// Console helpers of the serial core: console options (BAUD[PARITY[BITS[FLOW]]]), programming
// a port for console use, newline translation, the console's tty device and the choice of a
// port for a console.
#include <orvex/console.h>
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/kstrtox.h>
#include <orvex/serial_console.h>
#include <orvex/string.h>
#include <orvex/tty.h>

extern "C" {

int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options)
{
	unsigned long long value;
	char *end;

	if (strncmp(p, "mmio,", 5) == 0) {
		*iotype = IOTYPE_MEM;
		p += 5;
	} else if (strncmp(p, "mmio16,", 7) == 0) {
		*iotype = IOTYPE_MEM16;
		p += 7;
	} else if (strncmp(p, "mmio32,", 7) == 0) {
		*iotype = IOTYPE_MEM32;
		p += 7;
	} else if (strncmp(p, "mmio32be,", 9) == 0) {
		*iotype = IOTYPE_MEM32BE;
		p += 9;
	} else if (strncmp(p, "mmio32native,", 13) == 0) {
		*iotype = IOTYPE_MEM32; // this system is little-endian
		p += 13;
	} else if (strncmp(p, "io,", 3) == 0) {
		*iotype = IOTYPE_PORT;
		p += 3;
	} else if (strncmp(p, "0x", 2) == 0) {
		*iotype = IOTYPE_MEM;
	} else {
		return -EINVAL;
	}

	value = simple_strtoull(p, &end, 0);
	*addr = (resource_size_t)value;
	p = strchr(p, ',');
	*options = p ? p + 1 : nullptr;
	return 0;
}

void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
	const char *s = options;

	*baud = (int)simple_strtoul(s, nullptr, 10);
	while (*s >= '0' && *s <= '9')
		s++;
	if (*s)
		*parity = *s++;
	if (*s)
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}

int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits,
		     int flow)
{
	struct ktermios termios;
	static struct ktermios dummy;

	// A console already registered on this port shares its lock: keep it as it is.
	if (!(uart_console(port) && uart_console_registered(port)) && !port->console_reinit)
		spin_lock_init(&port->lock);

	memset(&termios, 0, sizeof(termios));
	termios.c_cflag |= CREAD | HUPCL | CLOCAL;
	tty_termios_encode_baud_rate(&termios, (speed_t)baud, (speed_t)baud);
	termios.c_cflag |= bits == 7 ? CS7 : CS8;
	switch (parity) {
	case 'o':
	case 'O':
		termios.c_cflag |= PARODD;
		[[fallthrough]];
	case 'e':
	case 'E':
		termios.c_cflag |= PARENB;
		break;
	}
	if (flow == 'r')
		termios.c_cflag |= CRTSCTS;

	// Some peers need DTR even without flow control.
	port->mctrl |= TIOCM_DTR;

	port->ops->set_termios(port, &termios, &dummy);
	if (co) {
		co->cflag = (int)termios.c_cflag;
		co->ispeed = termios.c_ispeed;
		co->ospeed = termios.c_ospeed;
	}
	return 0;
}

void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, unsigned char))
{
	for (unsigned int i = 0; i < count; i++, s++) {
		if (*s == '\n')
			putchar(port, '\r');
		putchar(port, (unsigned char)*s);
	}
}

struct tty_driver *uart_console_device(struct console *co, int *index)
{
	struct uart_driver *p = (struct uart_driver *)co->data;

	*index = co->index;
	return p->tty_driver;
}

struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *co)
{
	int idx = co->index;

	if (idx < 0 || idx >= nr || (ports[idx].iobase == 0 && ports[idx].membase == nullptr))
		for (idx = 0; idx < nr; idx++)
			if (ports[idx].iobase != 0 || ports[idx].membase != nullptr)
				break;
	co->index = (short)idx;
	return ports + idx;
}

} // extern "C"
