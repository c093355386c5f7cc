// The early console's serial and VGA back ends.
#pragma once
#include <orvex/types.h>

struct console;

__BEGIN_DECLS
extern struct console *early_console;
extern unsigned long early_serial_base;
extern struct console early_serial_console, early_vga_console;
int setup_early_printk(char *buf);
void early_serial_init(char *s);
void early_pci_serial_init(char *s);
void early_serial_hw_init(unsigned int divisor);
int early_serial_putc(unsigned char ch);
void early_serial_write(struct console *con, const char *s, unsigned int n);
void early_vga_write(struct console *con, const char *str, unsigned int n);
__END_DECLS
