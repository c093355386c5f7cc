// The 8250/16550 driver: its port object, the port-type table, the calls board drivers use,
// the port table of the ttyS lines and the platform port descriptions.
#pragma once
#include <orvex/types.h>
#include <orvex/hrtimer.h>
#include <orvex/irq.h>
#include <orvex/list.h>
#include <orvex/serial_console.h>
#include <orvex/serial_core.h>
#include <orvex/serial_reg.h>
#include <orvex/timer.h>
#include <orvex/workqueue.h>

struct platform_device;
struct uart_8250_port;

// Capability bits (uart_8250_port.capabilities).
constexpr u32 CAP_NATSEMI = 0x8;
constexpr u32 CAP_FIFO = 0x100;
constexpr u32 CAP_EFR = 0x200;
constexpr u32 CAP_SLEEP = 0x400;
constexpr u32 CAP_AFE = 0x800;
constexpr u32 CAP_UUE = 0x1000;
constexpr u32 CAP_RTOIE = 0x2000;
constexpr u32 CAP_HFIFO = 0x4000;
constexpr u32 CAP_RPM = 0x8000;
constexpr u32 CAP_IRDA = 0x10000;
constexpr u32 CAP_MINI = 0x20000;
constexpr u32 CAP_NOTEMT = 0x40000;

// Hardware-quirk bits (uart_8250_port.bugs).
constexpr u16 HWQ_QUOT = 0x1;
constexpr u16 HWQ_TXEN = 0x2;
constexpr u16 HWQ_NOMSR = 0x4;
constexpr u16 HWQ_THRE = 0x8;
constexpr u16 HWQ_TXRACE = 0x20;

// One row of the port-type table.
struct serial8250_config {
	const char *name;
	u16 fifo_size;
	u16 tx_loadsz;
	u8 fcr;
	u8 rxtrig_bytes[4];
	u32 flags;
};

// The hooks the port table gives its ports: interrupt chain and timers.
struct uart_8250_ops {
	int (*setup_irq)(struct uart_8250_port *up);
	void (*release_irq)(struct uart_8250_port *up);
	void (*setup_timer)(struct uart_8250_port *up);
};

// A DMA description handed over by a board; no DMA engine serves it in this system.
struct uart_8250_dma {
	int (*tx_dma)(struct uart_8250_port *p);
	int (*rx_dma)(struct uart_8250_port *p);
};

// RS-485 emulation state of one port, while RS-485 is enabled.
struct uart_8250_em485 {
	struct hrtimer start_tx_timer;
	struct hrtimer stop_tx_timer;
	struct hrtimer *active_timer; // the timer that is armed and still meant to act
	struct uart_8250_port *port;
	unsigned int tx_stopped : 1; // idle: RTS at its after-send level, receiver on
};

struct uart_8250_port {
	struct uart_port port;
	struct timer_list timer; // polling or backup timer
	struct list_head list;   // link in the interrupt chain
	u32 capabilities;
	u16 bugs;
	unsigned int tx_loadsz;
	u8 acr;
	u8 fcr;
	u8 ier;
	u8 lcr;
	u8 mcr; // bits ORed into every MCR write
	u8 cur_iotype;
	unsigned int rpm_tx_active;
	u8 canary;
	u8 probe;
	void *gpios;
	u16 lsr_saved_flags;
	u16 lsr_save_mask;
	u8 msr_saved_flags;
	struct uart_8250_dma *dma;
	const struct uart_8250_ops *ops;
	unsigned int (*dl_read)(struct uart_8250_port *up);
	void (*dl_write)(struct uart_8250_port *up, unsigned int value);
	struct uart_8250_em485 *em485;
	void (*rs485_start_tx)(struct uart_8250_port *up);
	void (*rs485_stop_tx)(struct uart_8250_port *up);
	struct delayed_work overrun_backoff;
	u32 overrun_backoff_time_ms;
};

static inline struct uart_8250_port *up_to_u8250p(struct uart_port *up)
{
	return container_of(up, struct uart_8250_port, port);
}

// The legacy PC serial ports.
struct old_serial_port {
	unsigned int uart;
	unsigned int baud_base;
	unsigned int port;
	unsigned int irq;
	upf_t flags;
	unsigned char io_type;
	unsigned char *iomem_base;
	unsigned short iomem_reg_shift;
};

// One port of a platform device's table; the table ends with an entry whose flags are 0.
struct plat_serial8250_port {
	unsigned long iobase;
	void *membase;
	resource_size_t mapbase;
	resource_size_t mapsize;
	unsigned int uartclk;
	unsigned int irq;
	unsigned long irqflags;
	void *private_data;
	unsigned char regshift;
	unsigned char iotype;
	unsigned char hub6;
	unsigned char has_sysrq;
	unsigned int type;
	upf_t flags;
	u16 bugs;
	unsigned int (*serial_in)(struct uart_port *, int);
	void (*serial_out)(struct uart_port *, int, int);
	u32 (*dl_read)(struct uart_8250_port *up);
	void (*dl_write)(struct uart_8250_port *up, u32 value);
	void (*set_termios)(struct uart_port *, struct ktermios *new_termios,
			    const struct ktermios *old);
	void (*set_ldisc)(struct uart_port *, struct ktermios *);
	unsigned int (*get_mctrl)(struct uart_port *);
	int (*handle_irq)(struct uart_port *);
	void (*pm)(struct uart_port *, unsigned int state, unsigned old);
	void (*handle_break)(struct uart_port *);
};

// DesignWare per-port data, owned by the DesignWare front end (kept in private_data).
struct dw8250_port_data {
	int line;
	void *dma;
	u32 cpr_value;
	u8 dlf_size;
	bool hw_rs485_support;
};

// The parameters of the port table.
extern unsigned int nr_uarts;
extern unsigned int share_irqs;
extern unsigned int skip_txen_test;

// Quirk bit 0 of uart_port.quirks: skip the transmit-enable test at start-up.
constexpr u8 UPQ_NO_TXEN_TEST = 0x1;

// Instance number of the legacy platform device "serial8250".
constexpr int PLAT8250_DEV_LEGACY = -1;

// Shared-interrupt request flag for irqflags.
constexpr unsigned long UART_IRQ_SHARED = 0x80;

__BEGIN_DECLS

extern const struct serial8250_config uart_config[PORT_MAX_8250 + 1];
extern const struct uart_ops serial8250_pops;
extern const struct serial_rs485 serial8250_em485_supported;
extern struct platform_device *serial8250_isa_devs;
extern void (*serial8250_isa_config)(int port, struct uart_port *up, u32 *capabilities);

// Port operation (the defaults that hooks may wrap).
void serial8250_init_port(struct uart_8250_port *up);
void serial8250_set_defaults(struct uart_8250_port *up);
int serial8250_do_startup(struct uart_port *port);
void serial8250_do_shutdown(struct uart_port *port);
void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios,
			       const struct ktermios *old);
void serial8250_do_set_ldisc(struct uart_port *port, struct ktermios *termios);
void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int oldstate);
unsigned int serial8250_do_get_mctrl(struct uart_port *port);
void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl);
void serial8250_do_set_divisor(struct uart_port *port, unsigned int baud, unsigned int quot);
int serial8250_handle_irq(struct uart_port *port, unsigned int iir);
int serial8250_default_handle_irq(struct uart_port *port);
u16 serial8250_rx_chars(struct uart_8250_port *up, u16 lsr);
void serial8250_read_char(struct uart_8250_port *up, u16 lsr);
void serial8250_tx_chars(struct uart_8250_port *up);
unsigned int serial8250_modem_status(struct uart_8250_port *up);
void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p);
void serial8250_update_uartclk(struct uart_port *port, unsigned int uartclk);
void serial8250_rpm_get(struct uart_8250_port *p);
void serial8250_rpm_put(struct uart_8250_port *p);
void serial8250_rpm_get_tx(struct uart_8250_port *p);
void serial8250_rpm_put_tx(struct uart_8250_port *p);
unsigned int serial8250_get_divisor(struct uart_port *port, unsigned int baud,
				    unsigned int *frac);

// Helpers shared by the driver's files.
u16 serial_lsr_in(struct uart_8250_port *up);
void serial8250_clear_fifos(struct uart_8250_port *p);
void serial8250_clear_interrupts(struct uart_port *port);
void serial8250_clear_IER(struct uart_8250_port *up);
void serial8250_wait_for_xmitr(struct uart_8250_port *up, int bits);
void serial8250_em485_start_tx_now(struct uart_8250_port *up);
void serial8250_stop_rx_mask(struct uart_8250_port *up);
void serial_icr_write(struct uart_8250_port *up, int offset, int value);
unsigned int serial_icr_read(struct uart_8250_port *up, int offset);
void serial8250_set_io_accessors(struct uart_8250_port *up);

// Detection and configuration (the type table's uart_ops slots).
const char *serial8250_type(struct uart_port *port);
int serial8250_verify_port(struct uart_port *port, struct serial_struct *ser);
int serial8250_request_port(struct uart_port *port);
void serial8250_release_port(struct uart_port *port);
void serial8250_config_port(struct uart_port *port, int flags);
void serial8250_autoconfig(struct uart_8250_port *up);
unsigned int serial8250_size_fifo(struct uart_8250_port *up);

// RS-485 emulation.
int serial8250_em485_config(struct uart_port *port, struct ktermios *termios,
			    struct serial_rs485 *rs485);
void serial8250_em485_destroy(struct uart_8250_port *up);
void serial8250_em485_start_tx(struct uart_8250_port *up);
void serial8250_em485_stop_tx(struct uart_8250_port *up);
void serial8250_em485_begin_tx(struct uart_8250_port *up);
void serial8250_em485_end_tx(struct uart_8250_port *up, u64 stop_delay);

// The port table and console.
struct uart_8250_port *serial8250_get_port(int line);
int serial8250_register_8250_port(const struct uart_8250_port *up);
void serial8250_unregister_port(int line);
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
int early_serial_setup(struct uart_port *port);
void serial8250_register_ports(struct uart_driver *drv, struct device *dev);
struct uart_8250_port *serial8250_setup_port(int index);
void serial8250_console_write(struct uart_8250_port *up, const char *s, unsigned int count);
int serial8250_console_setup(struct uart_port *port, char *options, bool probe);
irqreturn_t serial8250_interrupt(int irq, void *dev_id);
extern struct uart_driver serial8250_reg;
extern struct uart_8250_port serial8250_ports[];
extern struct console univ8250_console;
extern const struct uart_8250_ops univ8250_driver_ops;

// Platform, ISA and PnP probing.
void serial8250_isa_init_ports(void);
void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up, u32 *capabilities));
int serial8250_pnp_init(void);
void serial8250_pnp_exit(void);

// DesignWare register library.
void dw8250_setup_port(struct uart_port *p);
void dw8250_do_set_termios(struct uart_port *p, struct ktermios *termios,
			   const struct ktermios *old);

// The 8250 early console.
int early_serial8250_setup(struct earlycon_device *device, const char *options);

__END_DECLS

// Register access through the port's methods.
static inline unsigned int serial_in(struct uart_8250_port *up, int offset)
{
	return up->port.serial_in(&up->port, offset);
}
static inline void serial_out(struct uart_8250_port *up, int offset, int value)
{
	up->port.serial_out(&up->port, offset, value);
}
static inline unsigned int serial_port_in(struct uart_port *up, int offset)
{
	return up->serial_in(up, offset);
}
static inline void serial_port_out(struct uart_port *up, int offset, int value)
{
	up->serial_out(up, offset, value);
}
static inline unsigned int serial_dl_read(struct uart_8250_port *up) { return up->dl_read(up); }
static inline void serial_dl_write(struct uart_8250_port *up, unsigned int value)
{
	up->dl_write(up, value);
}
