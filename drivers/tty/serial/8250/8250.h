// What the 8250 driver's files share among themselves.
#pragma once
#include <orvex/serial_8250.h>

// The pulse-per-second line discipline.
constexpr unsigned char N_PPS = 18;
// The largest divisor the latch holds.
constexpr unsigned int UART_DIV_MAX = 0xffff;

struct attribute_group;
struct timer_list;

__BEGIN_DECLS
// The "rx_trig_bytes" attribute group, attached to ports whose type has trigger levels.
extern struct attribute_group serial8250_dev_attr_group;
// The trigger level the fcr shadow selects, or -EINVAL / -EOPNOTSUPP.
int serial8250_get_rxtrig(struct uart_8250_port *up);
// 0, or -EINVAL / -EOPNOTSUPP.
int serial8250_set_rxtrig(struct uart_8250_port *up, unsigned int bytes);
// The uart_ops of the port table's ports, a copy of serial8250_pops.
extern struct uart_ops univ8250_port_ops;
// The divisor the firmware left in the latch.
unsigned int serial8250_read_divisor(struct uart_8250_port *up);
// The National Semiconductor high-speed mode (divisor bank reached through LCR 0xE0).
void serial8250_ns16550a_high_speed(struct uart_8250_port *up);
// The polling function of a port's timer: runs the port's interrupt routine.
void serial8250_timeout(struct timer_list *t);
__END_DECLS
