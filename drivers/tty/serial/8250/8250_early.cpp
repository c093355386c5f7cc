// The 8250 early console: polls the transmitter of the port the "earlycon" options name,
// with the register access of its iotype and no port lock.
#include <asm/io.h>
#include <asm/special_insns.h>
#include <orvex/byteorder.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/serial_8250.h>
#include <orvex/serial_console.h>

static unsigned int serial8250_early_in(struct uart_port *port, int offset)
{
	unsigned int reg_offset = (unsigned int)offset << port->regshift;

	switch (port->iotype) {
	case IOTYPE_MEM:
		return readb(port->membase + reg_offset);
	case IOTYPE_MEM16:
		return readw(port->membase + reg_offset);
	case IOTYPE_MEM32:
		return readl(port->membase + reg_offset);
	case IOTYPE_MEM32BE:
		return swab32(readl(port->membase + reg_offset));
	case IOTYPE_PORT:
		return inb((u16)(port->iobase + reg_offset));
	default:
		return 0;
	}
}

static void serial8250_early_out(struct uart_port *port, int offset, int value)
{
	unsigned int reg_offset = (unsigned int)offset << port->regshift;

	switch (port->iotype) {
	case IOTYPE_MEM:
		writeb((u8)value, port->membase + reg_offset);
		break;
	case IOTYPE_MEM16:
		writew((u16)value, port->membase + reg_offset);
		break;
	case IOTYPE_MEM32:
		writel((u32)value, port->membase + reg_offset);
		break;
	case IOTYPE_MEM32BE:
		writel(swab32((u32)value), port->membase + reg_offset);
		break;
	case IOTYPE_PORT:
		outb((u8)value, (u16)(port->iobase + reg_offset));
		break;
	default:
		break;
	}
}

// Bounds the wait for a transmitter that never empties (no device, or a stuck line).
constexpr unsigned int EARLY_TX_POLLS = 1000000;

static void serial_putc(struct uart_port *port, unsigned char c)
{
	serial8250_early_out(port, UART_TX, c);
	for (unsigned int n = 0; n < EARLY_TX_POLLS; n++) {
		unsigned int status = serial8250_early_in(port, UART_LSR);
		if ((status & UART_LSR_BOTH_EMPTY) == UART_LSR_BOTH_EMPTY)
			break;
		cpu_relax();
	}
}

static void early_serial8250_write(struct console *console, const char *s, unsigned int count)
{
	struct earlycon_device *device = (struct earlycon_device *)console->data;

	uart_console_write(&device->port, s, count, serial_putc);
}

static void init_port(struct earlycon_device *device)
{
	struct uart_port *port = &device->port;
	unsigned int ier;

	serial8250_early_out(port, UART_LCR, UART_LCR_WLEN8); // 8n1
	ier = serial8250_early_in(port, UART_IER);
	serial8250_early_out(port, UART_IER, (int)(ier & UART_IER_UUE)); // no interrupts
	serial8250_early_out(port, UART_FCR, 0);                         // no FIFOs
	serial8250_early_out(port, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);

	if (port->uartclk) {
		unsigned int divisor = (port->uartclk + 8 * device->baud) / (16 * device->baud);
		unsigned int c = serial8250_early_in(port, UART_LCR);

		serial8250_early_out(port, UART_LCR, (int)(c | UART_LCR_DLAB));
		serial8250_early_out(port, UART_DLL, (int)(divisor & 0xff));
		serial8250_early_out(port, UART_DLM, (int)(divisor >> 8 & 0xff));
		serial8250_early_out(port, UART_LCR, (int)(c & ~UART_LCR_DLAB));
	}
}

extern "C" int __init early_serial8250_setup(struct earlycon_device *device, const char *)
{
	struct uart_port *port = &device->port;

	if (!(port->membase || port->iobase))
		return -ENODEV;

	if (!device->baud) {
		// Keep the firmware's line settings; only mask the interrupts.
		unsigned int ier = serial8250_early_in(port, UART_IER);
		serial8250_early_out(port, UART_IER, (int)(ier & UART_IER_UUE));
	} else {
		init_port(device);
	}

	device->con->data = device;
	device->con->write = early_serial8250_write;
	device->con->read = nullptr;
	return 0;
}
