// Serial consoles: option parsing and line set-up for a console on a UART, and the early
// console started from the "earlycon" boot parameter before the real driver runs.
#pragma once
#include <orvex/types.h>
#include <orvex/console.h>
#include <orvex/serial_core.h>

// The one early console's device: its console, the port description and the options.
struct earlycon_device {
	struct console *con;
	struct uart_port port;
	char options[32]; // the option text after the address
	unsigned int baud; // 0 when not given
};

// One early console driver of the start-up table.
struct earlycon_id {
	char name[16];
	char compatible[128]; // firmware compatible string; empty for a pure name entry
	int (*setup)(struct earlycon_device *device, const char *options);
};

__BEGIN_DECLS

// The early console drivers, in table order, and their count.
extern const struct earlycon_id earlycon_table[];
extern const unsigned int earlycon_table_size;
extern struct earlycon_device early_console_dev;
// Set by a bare "earlycon": the firmware's serial-console table may start one.
extern bool earlycon_acpi_spcr_enable;

// 0, -EINVAL (no or empty text), -EALREADY (one is registered), -ENOENT (no driver of
// that name) or the driver's error.
int setup_earlycon(char *buf);
// 0 or -EINVAL; *options is the text after the address's comma, or null.
int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options);
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
// Always 0.
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity,
		     int bits, int flow);
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, unsigned char));
struct tty_driver *uart_console_device(struct console *co, int *index);
struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *co);

__END_DECLS
