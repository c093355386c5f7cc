// The serial core: UART drivers describe their ports with uart_port and uart_ops, the core
// turns them into terminal lines (one uart_state per line), attaches them to the
// "serial-base" bus and offers the interrupt-side helpers and the baud arithmetic.
#pragma once
#include <orvex/types.h>
#include <orvex/compiler.h>
#include <orvex/atomic.h>
#include <orvex/device.h>
#include <orvex/idr.h>
#include <orvex/spinlock.h>
#include <orvex/tty.h>
#include <orvex/tty_port.h>
#include <orvex/wait.h>
#include <uapi/serial.h>
#include <uapi/termbits.h>

struct console;
struct module;
struct seq_file;
struct gpio_desc;
struct uart_port;
struct serial_port_device;

static_assert(sizeof(struct serial_struct) == 72);
static_assert(sizeof(struct serial_icounter_struct) == 80);
static_assert(sizeof(struct serial_rs485) == 32);
static_assert(__builtin_offsetof(struct serial_rs485, addr_recv) == 12);
static_assert(__builtin_offsetof(struct serial_rs485, padding1) == 16);
static_assert(sizeof(struct serial_iso7816) == 40);

typedef u64 upf_t;    // port configuration flags
typedef u32 upstat_t; // run-time state bits

// Port flags; the low 17 bits are the flags of serial_struct.
constexpr upf_t UPORT_FOURPORT = 0x2;
constexpr upf_t UPORT_SAK = 0x4;
constexpr upf_t UPORT_SPEED_HI = 0x10;
constexpr upf_t UPORT_SPEED_VHI = 0x20;
constexpr upf_t UPORT_SPEED_CUSTOM = 0x30;
constexpr upf_t UPORT_SPEED_SHI = 0x1000;
constexpr upf_t UPORT_SPEED_WARP = 0x1010;
constexpr upf_t UPORT_SPEED_MASK = 0x1030;
constexpr upf_t UPORT_SKIP_TEST = 0x40;
constexpr upf_t UPORT_AUTO_IRQ = 0x80;
constexpr upf_t UPORT_HARDPPS_CD = 0x800;
constexpr upf_t UPORT_LOW_LATENCY = 0x2000;
constexpr upf_t UPORT_NO_PRESENCE_CHECK = 0x4000;
constexpr upf_t UPORT_MAGIC_MULTIPLIER = 0x10000;
constexpr upf_t UPORT_NO_THRE_TEST = 1ULL << 19;
constexpr upf_t UPORT_SOFT_FLOW = 1ULL << 22;
constexpr upf_t UPORT_CONS_FLOW = 1ULL << 23;
constexpr upf_t UPORT_SHARE_IRQ = 1ULL << 24;
constexpr upf_t UPORT_EXAR_EFR = 1ULL << 25;
constexpr upf_t UPORT_THRE_QUIRK = 1ULL << 26;
constexpr upf_t UPORT_FIXED_TYPE = 1ULL << 27;
constexpr upf_t UPORT_BOOT_AUTOCONF = 1ULL << 28;
constexpr upf_t UPORT_FIXED_PORT = 1ULL << 29;
constexpr upf_t UPORT_DEAD = 1ULL << 30;
constexpr upf_t UPORT_IOREMAP = 1ULL << 31;
constexpr upf_t UPORT_FULL_PROBE = 1ULL << 32;
// What an unprivileged TIOCSSERIAL may change, and what a privileged one may.
constexpr upf_t UPORT_USR_MASK = UPORT_SPEED_MASK | UPORT_LOW_LATENCY;
constexpr upf_t UPORT_CHANGE_MASK = 0x17FFF;
static_assert(UPORT_USR_MASK == 0x3030);

// Run-time state bits (uart_port.status).
constexpr upstat_t USTAT_CTS_ENABLE = 1u << 0;
constexpr upstat_t USTAT_DCD_ENABLE = 1u << 1;
constexpr upstat_t USTAT_AUTORTS = 1u << 2;
constexpr upstat_t USTAT_AUTOCTS = 1u << 3;
constexpr upstat_t USTAT_AUTOXOFF = 1u << 4;
constexpr upstat_t USTAT_SYNC_FIFO = 1u << 5;

// Register access methods (uart_port.iotype).
constexpr u8 IOTYPE_PORT = 0;
constexpr u8 IOTYPE_HUB6 = 1;
constexpr u8 IOTYPE_MEM = 2;
constexpr u8 IOTYPE_MEM32 = 3;
constexpr u8 IOTYPE_AU = 4;
constexpr u8 IOTYPE_TSI = 5;
constexpr u8 IOTYPE_MEM32BE = 6;
constexpr u8 IOTYPE_MEM16 = 7;
constexpr u8 IOTYPE_UNKNOWN = 0xFF; // an unusable "reg-io-width"

// Port types (uart_port.type): the rows of the 8250 port-type table.
enum : unsigned int {
	PORT_UNKNOWN = 0,
	PORT_8250 = 1,
	PORT_16450 = 2,
	PORT_16550 = 3,
	PORT_16550A = 4,
	PORT_CIRRUS = 5,
	PORT_16650 = 6,
	PORT_16650V2 = 7,
	PORT_16750 = 8,
	PORT_STARTECH = 9,
	PORT_16C950 = 10,
	PORT_16654 = 11,
	PORT_16850 = 12,
	PORT_RSA = 13,
	PORT_NS16550A = 14,
	PORT_XSCALE = 15,
	PORT_OCTEON = 17,
	PORT_U6_16550A = 19,
	PORT_TEGRA = 20,
	PORT_XR17D15X = 21,
	PORT_LPC3220 = 22,
	PORT_8250_CIR = 23,
	PORT_XR17V35X = 24,
	PORT_QUORVANE = 25,
	PORT_ALTR_16550_F32 = 26,
	PORT_ALTR_16550_F64 = 27,
	PORT_ALTR_16550_F128 = 28,
	PORT_PALMCHIP = 29,
	PORT_16550A_FSL64 = 30,
	PORT_NPCM = 40,
	PORT_ASPEED_VUART = 42,
	PORT_BQX7271 = 76,
	PORT_DA830 = 95,
	PORT_MCHP16550A = 100,
	PORT_MTK_BTIF = 117,
	PORT_SUNIX = 121,
	PORT_MAX_8250 = 121,
};

// Power states asked of the hardware.
enum uart_pm_state {
	UART_PM_STATE_ON = 0,
	UART_PM_STATE_OFF = 3,
	UART_PM_STATE_UNDEFINED = 4,
};

// config_port flags.
constexpr int UART_CONFIG_TYPE = 1 << 0;
constexpr int UART_CONFIG_IRQ = 1 << 1;

// The longest RS-485 RTS delay, in milliseconds.
constexpr unsigned int RS485_MAX_RTS_DELAY = 100;

// Writers are woken once the queue falls below this many characters.
constexpr unsigned int WAKEUP_CHARS = 256;

struct uart_icount {
	u32 cts;
	u32 dsr;
	u32 rng;
	u32 dcd;
	u32 rx;
	u32 tx;
	u32 frame;
	u32 overrun;
	u32 parity;
	u32 brk;
	u32 buf_overrun;
};

struct uart_ops {
	unsigned int (*tx_empty)(struct uart_port *port);
	void (*set_mctrl)(struct uart_port *port, unsigned int mctrl);
	unsigned int (*get_mctrl)(struct uart_port *port);
	void (*stop_tx)(struct uart_port *port);
	void (*start_tx)(struct uart_port *port);
	void (*throttle)(struct uart_port *port);
	void (*unthrottle)(struct uart_port *port);
	void (*send_xchar)(struct uart_port *port, char ch);
	void (*stop_rx)(struct uart_port *port);
	void (*start_rx)(struct uart_port *port);
	void (*enable_ms)(struct uart_port *port);
	void (*break_ctl)(struct uart_port *port, int state);
	int (*startup)(struct uart_port *port);
	void (*shutdown)(struct uart_port *port);
	void (*flush_buffer)(struct uart_port *port);
	void (*set_termios)(struct uart_port *port, struct ktermios *termios,
			    const struct ktermios *old);
	void (*set_ldisc)(struct uart_port *port, struct ktermios *termios);
	void (*pm)(struct uart_port *port, unsigned int state, unsigned int oldstate);
	const char *(*type)(struct uart_port *port);
	void (*release_port)(struct uart_port *port);
	int (*request_port)(struct uart_port *port);
	void (*config_port)(struct uart_port *port, int flags);
	int (*verify_port)(struct uart_port *port, struct serial_struct *ser);
	int (*ioctl)(struct uart_port *port, unsigned int cmd, unsigned long arg);
};

struct uart_state;

struct uart_port {
	spinlock_t lock;
	unsigned long iobase;
	unsigned char *membase;
	// Driver hooks overriding the defaults of its operations.
	unsigned int (*serial_in)(struct uart_port *port, int offset);
	void (*serial_out)(struct uart_port *port, int offset, int value);
	void (*set_termios)(struct uart_port *port, struct ktermios *termios,
			    const struct ktermios *old);
	void (*set_ldisc)(struct uart_port *port, struct ktermios *termios);
	unsigned int (*get_mctrl)(struct uart_port *port);
	void (*set_mctrl)(struct uart_port *port, unsigned int mctrl);
	unsigned int (*get_divisor)(struct uart_port *port, unsigned int baud, unsigned int *frac);
	void (*set_divisor)(struct uart_port *port, unsigned int baud, unsigned int quot,
			    unsigned int quot_frac);
	int (*startup)(struct uart_port *port);
	void (*shutdown)(struct uart_port *port);
	void (*throttle)(struct uart_port *port);
	void (*unthrottle)(struct uart_port *port);
	int (*handle_irq)(struct uart_port *port);
	void (*pm)(struct uart_port *port, unsigned int state, unsigned int old);
	void (*handle_break)(struct uart_port *port);
	int (*rs485_config)(struct uart_port *port, struct ktermios *termios,
			    struct serial_rs485 *rs485);
	int (*iso7816_config)(struct uart_port *port, struct serial_iso7816 *iso7816);
	unsigned int ctrl_id;
	unsigned int port_id;
	unsigned int irq;
	unsigned long irqflags;
	unsigned int uartclk;
	unsigned int fifosize;
	u8 x_char;
	u8 regshift;
	u8 iotype;
	u8 quirks;
	unsigned int read_status_mask;
	unsigned int ignore_status_mask;
	struct uart_state *state;
	struct uart_icount icount;
	struct console *cons;
	upf_t flags;
	upstat_t status;
	bool hw_stopped;
	unsigned int mctrl;
	unsigned int frame_time;
	unsigned int type;
	const struct uart_ops *ops;
	unsigned int custom_divisor;
	unsigned int line;
	unsigned int minor;
	u64 mapbase;
	u64 mapsize;
	struct device *dev;
	struct serial_port_device *port_dev;
	unsigned long sysrq;
	u8 sysrq_ch;
	u8 has_sysrq;
	u8 sysrq_seq;
	u8 hub6;
	u8 suspended;
	u8 console_reinit;
	const char *name;
	struct attribute_group *attr_group;
	const struct attribute_group **tty_groups;
	struct serial_rs485 rs485;
	struct serial_rs485 rs485_supported;
	struct gpio_desc *rs485_term_gpio;
	struct gpio_desc *rs485_rx_during_tx_gpio;
	struct serial_iso7816 iso7816;
	void *private_data;
};

struct uart_state {
	struct tty_port port;
	enum uart_pm_state pm_state;
	atomic_t refcount;
	wait_queue_head_t remove_wait;
	struct uart_port *uart_port;
};

struct uart_driver {
	struct module *owner;
	const char *driver_name;
	const char *dev_name;
	int major;
	int minor;
	int nr;
	struct console *cons;
	struct uart_state *state;
	struct tty_driver *tty_driver;
};

// Devices of the "serial-base" bus: one controller per physical device and ctrl_id, one
// port device per port under it.
struct serial_ctrl_device {
	struct device dev;
	struct ida port_ida;
};

struct serial_port_device {
	struct device dev;
	struct uart_port *port;
	unsigned int tx_enabled : 1;
};

__BEGIN_DECLS
// Drivers and lines (drivers/tty/serial/serial_core.cpp).
int uart_register_driver(struct uart_driver *drv);
void uart_unregister_driver(struct uart_driver *drv);
// 0 when no rate within [min, max] can be had.
unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios,
				const struct ktermios *old, unsigned int min, unsigned int max);
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud);
void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud);
void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun,
		      u8 ch, u8 flag);
// Called with the port lock held.
void uart_handle_dcd_change(struct uart_port *port, bool active);
void uart_handle_cts_change(struct uart_port *port, bool active);
void uart_write_wakeup(struct uart_port *port);
void uart_xchar_out(struct uart_port *port, int offset);
// Start-up and shut-down of a line (port mutex held); start-up gives 0, 1 (started with
// an I/O error) or a negative errno.
int uart_startup(struct tty_struct *tty, struct uart_state *state, bool init_hw);
void uart_shutdown(struct tty_struct *tty, struct uart_state *state);
void uart_change_line_settings(struct tty_struct *tty, struct uart_state *state,
			       const struct ktermios *old);
void uart_update_mctrl(struct uart_port *port, unsigned int set, unsigned int clear);
void uart_change_pm(struct uart_state *state, enum uart_pm_state pm_state);
// Whether the port carries its driver's console on its line.
bool uart_console(const struct uart_port *port);
bool uart_console_registered(const struct uart_port *port);

// Ioctls, reports, configuration, suspend (drivers/tty/serial/serial_core.cpp).
int uart_get_rs485_mode(struct uart_port *port);
int uart_rs485_config(struct uart_port *port);
int uart_suspend_port(struct uart_driver *drv, struct uart_port *port);
int uart_resume_port(struct uart_driver *drv, struct uart_port *port);
void uart_configure_port(struct uart_driver *drv, struct uart_state *state,
			 struct uart_port *port);
void uart_report_port(struct uart_driver *drv, struct uart_port *port);
// The type name of a port: the driver's, or "unknown".
const char *uart_type(struct uart_port *port);
extern const struct attribute_group tty_dev_attr_group;

// Port registration (drivers/tty/serial/serial_ctrl.cpp, serial_base_bus.cpp; attaching a
// port to its line: serial_core.cpp).
int uart_add_one_port(struct uart_driver *drv, struct uart_port *port);
void uart_remove_one_port(struct uart_driver *drv, struct uart_port *port);
int serial_core_register_port(struct uart_driver *drv, struct uart_port *port);
void serial_core_unregister_port(struct uart_driver *drv, struct uart_port *port);
int serial_core_add_one_port(struct uart_driver *drv, struct uart_port *port);
void serial_core_remove_one_port(struct uart_driver *drv, struct uart_port *port);
struct serial_ctrl_device *serial_base_ctrl_add(struct uart_port *port, struct device *parent);
void serial_base_ctrl_device_remove(struct serial_ctrl_device *ctrl_dev);
struct serial_port_device *serial_base_port_add(struct uart_port *port,
						struct serial_ctrl_device *parent);
void serial_base_port_device_remove(struct serial_port_device *port_dev);
int serial_base_driver_register(struct device_driver *driver);
void serial_base_driver_unregister(struct device_driver *driver);
void serial_base_port_startup(struct uart_port *port);
void serial_base_port_shutdown(struct uart_port *port);
int serial_base_init(void);
extern const struct bus_type serial_base_bus_type;
extern bool serial_base_initialized;

// Firmware properties of a port's device.
int __uart_read_properties(struct uart_port *port, bool use_defaults);
int uart_read_port_properties(struct uart_port *port);
int uart_read_and_validate_port_properties(struct uart_port *port);

// The port lock, with interrupts off; for a port carrying a non-blocking console also that
// console's device ownership.
void uart_port_lock_irqsave(struct uart_port *up, unsigned long *flags) __no_lock_analysis;
void uart_port_unlock_irqrestore(struct uart_port *up, unsigned long flags) __no_lock_analysis;
void uart_port_lock(struct uart_port *up) __no_lock_analysis;
void uart_port_unlock(struct uart_port *up) __no_lock_analysis;
__END_DECLS

static inline bool uart_tx_stopped(struct uart_port *port)
{
	struct tty_struct *tty = port->state->port.itty;
	return (tty && tty->flow.stopped) || port->hw_stopped;
}
static inline bool uart_cts_enabled(struct uart_port *uport)
{
	return !!(uport->status & USTAT_CTS_ENABLE);
}
static inline bool uart_softcts_mode(struct uart_port *uport)
{
	upstat_t mask = USTAT_CTS_ENABLE | USTAT_AUTOCTS;
	return (uport->status & mask) == USTAT_CTS_ENABLE;
}
