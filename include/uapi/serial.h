/* Serial line records handed through the tty ioctls: the port description (TIOCGSERIAL,
 * TIOCSSERIAL) and the event counters (TIOCGICOUNT). Shared with user-space tests. */
#ifndef ORVEX_UAPI_SERIAL_H
#define ORVEX_UAPI_SERIAL_H

struct serial_struct {
	int type;
	int line;
	unsigned int port;
	int irq;
	int flags;
	int xmit_fifo_size;
	int custom_divisor;
	int baud_base;
	unsigned short close_delay;
	char io_type;
	char reserved_char[1];
	int hub6;
	unsigned short closing_wait;
	unsigned short closing_wait2;
	unsigned char *iomem_base;
	unsigned short iomem_reg_shift;
	unsigned int port_high;
	unsigned long iomap_base;
};

struct serial_icounter_struct {
	int cts, dsr, rng, dcd;
	int rx, tx;
	int frame, overrun, parity, brk;
	int buf_overrun;
	int reserved[9];
};

/* Obsolete port flags that still reach TIOCSSERIAL. */
#define ASYNC_DEPRECATED_FLAGS 0x8708

#endif
