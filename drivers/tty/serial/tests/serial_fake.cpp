// The fake UART driver of the serial-core tests (see serial_fake.h).
#include "drivers/tty/serial/tests/serial_fake.h"
#include "drivers/tty/tests/tty_lb.h"
#include <orvex/cred.h>
#include <orvex/capability.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fcntl.h>
#include <orvex/file.h>
#include <orvex/fs.h>
#include <orvex/init_syscalls.h>
#include <orvex/kdev_t.h>
#include <orvex/mutex.h>
#include <orvex/sprintf.h>
#include <orvex/stat.h>
#include <orvex/string.h>

namespace serial_fake {
namespace {

struct fake_port *to_fake(struct uart_port *port) { return container_of(port, struct fake_port, port); }

unsigned int fk_tx_empty(struct uart_port *port) { return to_fake(port)->tx_empty; }
void fk_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	to_fake(port)->last_mctrl = mctrl;
	to_fake(port)->regs[4] = (u8)mctrl; // the modem-control register
}
unsigned int fk_get_mctrl(struct uart_port *port) { return to_fake(port)->msr; }
void fk_stop_tx(struct uart_port *port) { to_fake(port)->stop_tx++; }
void fk_start_tx(struct uart_port *port) { to_fake(port)->start_tx++; }
void fk_stop_rx(struct uart_port *port) { to_fake(port)->stop_rx++; }
void fk_throttle(struct uart_port *port) { to_fake(port)->throttles++; }
void fk_unthrottle(struct uart_port *port) { to_fake(port)->unthrottles++; }
void fk_enable_ms(struct uart_port *port) { to_fake(port)->enable_ms++; }
void fk_break_ctl(struct uart_port *port, int) { to_fake(port)->breaks++; }
int fk_startup(struct uart_port *port)
{
	to_fake(port)->startups++;
	return to_fake(port)->startup_result;
}
void fk_shutdown(struct uart_port *port) { to_fake(port)->shutdowns++; }
void fk_set_termios(struct uart_port *port, struct ktermios *termios, const struct ktermios *old)
{
	struct fake_port *f = to_fake(port);
	f->set_termios++;
	f->last_baud = uart_get_baud_rate(port, termios, old, 50, UARTCLK / 16);
	if (f->last_baud)
		uart_update_timeout(port, termios->c_cflag, f->last_baud);
}
void fk_pm(struct uart_port *port, unsigned int state, unsigned int) { to_fake(port)->pm_state = (int)state; }
const char *fk_type(struct uart_port *) { return "FAKE"; }
void fk_release_port(struct uart_port *) {}
int fk_request_port(struct uart_port *) { return 0; }
void fk_config_port(struct uart_port *port, int flags)
{
	if (flags & UART_CONFIG_TYPE)
		port->type = PORT_16550A;
}
int fk_rs485_config(struct uart_port *port, struct ktermios *, struct serial_rs485 *)
{
	to_fake(port)->rs485_configs++;
	return 0;
}

const struct uart_ops fk_ops = {
	.tx_empty = fk_tx_empty,
	.set_mctrl = fk_set_mctrl,
	.get_mctrl = fk_get_mctrl,
	.stop_tx = fk_stop_tx,
	.start_tx = fk_start_tx,
	.throttle = fk_throttle,
	.unthrottle = fk_unthrottle,
	.stop_rx = fk_stop_rx,
	.enable_ms = fk_enable_ms,
	.break_ctl = fk_break_ctl,
	.startup = fk_startup,
	.shutdown = fk_shutdown,
	.set_termios = fk_set_termios,
	.pm = fk_pm,
	.type = fk_type,
	.release_port = fk_release_port,
	.request_port = fk_request_port,
	.config_port = fk_config_port,
};

struct uart_driver fk_driver = {
	.driver_name = "fakeserial",
	.dev_name = "ttyFK",
	.major = 0,
	.minor = 0,
	.nr = LINES,
};

void fk_dev_release(struct device *) {}
struct device fk_dev;
DEFINE_MUTEX(make_lock);
bool made, failed;

bool make(void)
{
	device_initialize(&fk_dev);
	fk_dev.release = fk_dev_release;
	if (dev_set_name(&fk_dev, "fkdev") || device_add(&fk_dev))
		return false;
	if (uart_register_driver(&fk_driver))
		return false;
	int err = init_mkdir("/dev", 0755);
	if (err && err != -EEXIST)
		return false;
	for (int i = 0; i < LINES; i++) {
		char path[24];
		sprintf(path, "/dev/ttyFK%d", i);
		struct tty_driver *d = fk_driver.tty_driver;
		dev_t devt = MKDEV((unsigned int)d->major, (unsigned int)d->minor_start + (unsigned int)i);
		err = init_mknod(path, S_IFCHR | 0666, new_encode_dev(devt));
		if (err && err != -EEXIST)
			return false;
	}
	return true;
}

} // namespace

void fake_port::init(unsigned int line, unsigned int ctrl_id, unsigned int port_id)
{
	memset(this, 0, sizeof(*this));
	port.membase = regs;
	port.mapbase = MAPBASE + line * 8;
	port.mapsize = 8;
	port.iotype = IOTYPE_MEM;
	port.uartclk = UARTCLK;
	port.fifosize = 16;
	port.type = PORT_16550A;
	port.flags = UPORT_FIXED_TYPE;
	port.ops = &fk_ops;
	port.line = line;
	port.ctrl_id = ctrl_id;
	port.port_id = port_id;
	port.dev = &fk_dev;
	port.rs485_config = fk_rs485_config;
	port.rs485_supported.flags = RS485_ENABLED | RS485_RTS_ON_SEND | RS485_RTS_AFTER_SEND |
				     RS485_ADDRB | RS485_ADDR_RECV | RS485_ADDR_DEST;
	port.rs485_supported.delay_rts_before_send = 1;
	port.rs485_supported.delay_rts_after_send = 1;
	tx_empty = TIOCSER_TEMT;
	msr = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
	pm_state = -1;
}

struct uart_driver *driver(struct ktest *t)
{
	// The loopback terminal brings a discipline for the lines to open with.
	if (!tty_lb::get(t))
		return nullptr;
	mutex_lock(&make_lock);
	if (!made && !failed) {
		if (make())
			made = true;
		else
			failed = true;
	}
	mutex_unlock(&make_lock);
	if (!made) {
		ktest_fail(t, __FILE__, __LINE__, "the fake serial driver could not be set up");
		return nullptr;
	}
	return &fk_driver;
}

struct device *phys_dev(void) { return &fk_dev; }

added_port::added_port(struct ktest *t, unsigned int line, unsigned int ctrl_id, unsigned int port_id)
{
	f.init(line, ctrl_id, port_id);
	struct uart_driver *drv = driver(t);
	result = drv ? uart_add_one_port(drv, &f.port) : -ENODEV;
	f.added = result == 0;
}

void added_port::remove()
{
	if (f.added)
		uart_remove_one_port(&fk_driver, &f.port);
	f.added = false;
}

added_port::~added_port() { remove(); }

struct file *open_line(unsigned int line)
{
	char path[24];
	sprintf(path, "/dev/ttyFK%u", line);
	return filp_open(path, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
}

void close_line(struct file *f) { __fput_sync(f); }

struct tty_struct *tty_of(struct file *f) { return file_tty(f); }

unprivileged::unprivileged()
{
	plain = prepare_creds();
	old = nullptr;
	if (!plain)
		return;
	plain->cap_effective.val &= ~(1ULL << CAP_SYS_ADMIN);
	old = override_creds(plain);
}

unprivileged::~unprivileged()
{
	if (!plain)
		return;
	revert_creds(old);
	put_cred(plain);
}

int count_devices(void)
{
	int n = 0;
	struct list_head *pos;
	spin_lock(&devices_kset->list_lock);
	list_for_each(pos, &devices_kset->list)
		n++;
	spin_unlock(&devices_kset->list_lock);
	return n;
}

static int count_one(struct device *, void *data)
{
	++*static_cast<int *>(data);
	return 0;
}

int count_bus_devices(void)
{
	int n = 0;
	bus_for_each_dev(&serial_base_bus_type, nullptr, &n, count_one);
	return n;
}

} // namespace serial_fake
