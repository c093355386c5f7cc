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

/* RS-485 settings (TIOCGRS485, TIOCSRS485). */
#define RS485_ENABLED 0x1
#define RS485_RTS_ON_SEND 0x2
#define RS485_RTS_AFTER_SEND 0x4
#define RS485_RX_DURING_TX 0x10
#define RS485_TERMINATE_BUS 0x20
#define RS485_ADDRB 0x40
#define RS485_ADDR_RECV 0x80
#define RS485_ADDR_DEST 0x100
#define RS485_MODE_RS422 0x200

struct serial_rs485 {
	unsigned int flags;
	unsigned int delay_rts_before_send;
	unsigned int delay_rts_after_send;
	union {
		unsigned int padding[5];
		struct {
			unsigned char addr_recv;
			unsigned char addr_dest;
			unsigned char padding0[2];
			unsigned int padding1[4];
		};
	};
};

/* ISO 7816 smart-card settings (TIOCGISO7816, TIOCSISO7816). */
struct serial_iso7816 {
	unsigned int flags;
	unsigned int tg;
	unsigned int sc_fi;
	unsigned int sc_di;
	unsigned int clk;
	unsigned int reserved[5];
};

/* Obsolete port flags that still reach TIOCSSERIAL. */
#define ASYNC_DEPRECATED_FLAGS 0x8708

#endif
