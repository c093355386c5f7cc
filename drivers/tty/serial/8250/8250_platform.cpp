// The 8250 driver's start and its non-PCI ports: the four legacy PC serial ports, ports
// that platform code describes in tables, and ports that ACPI enumerates as platform devices.
#define pr_fmt(fmt) "serial8250: " fmt

#include <orvex/acpi.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/ioport.h>
#include <orvex/platform_device.h>
#include <orvex/printk.h>
#include <orvex/serial_8250.h>
#include <orvex/string.h>

#include "8250.h"

constexpr unsigned int LEGACY_PORTS = 4;
constexpr unsigned int BASE_BAUD = 115200;
constexpr upf_t STD_COM_FLAGS = UPORT_BOOT_AUTOCONF | UPORT_SKIP_TEST;
constexpr upf_t STD_COM4_FLAGS = UPORT_BOOT_AUTOCONF;

static const struct old_serial_port old_serial_port[LEGACY_PORTS] = {
	{ 0, BASE_BAUD, 0x3f8, 4, STD_COM_FLAGS, IOTYPE_PORT, nullptr, 0 },
	{ 0, BASE_BAUD, 0x2f8, 3, STD_COM_FLAGS, IOTYPE_PORT, nullptr, 0 },
	{ 0, BASE_BAUD, 0x3e8, 4, STD_COM_FLAGS, IOTYPE_PORT, nullptr, 0 },
	{ 0, BASE_BAUD, 0x2e8, 3, STD_COM4_FLAGS, IOTYPE_PORT, nullptr, 0 },
};

extern "C" {
struct platform_device *serial8250_isa_devs;
void (*serial8250_isa_config)(int port, struct uart_port *up, u32 *capabilities);

void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up, u32 *capabilities))
{
	serial8250_isa_config = v;
}
}

// Runs once per boot, whoever comes first: the console, early set-up or the driver.
extern "C" void serial8250_isa_init_ports(void)
{
	static bool first = true;
	unsigned int i, irqflag = 0;

	if (!__atomic_exchange_n(&first, false, __ATOMIC_ACQ_REL))
		return;

	if (nr_uarts > LEGACY_PORTS)
		nr_uarts = LEGACY_PORTS;

	for (i = 0; i < nr_uarts; i++)
		serial8250_setup_port((int)i);
	univ8250_port_ops = serial8250_pops;

	if (share_irqs)
		irqflag = UART_IRQ_SHARED;

	for (i = 0; i < LEGACY_PORTS && i < nr_uarts; i++) {
		struct uart_8250_port *up = serial8250_get_port((int)i);
		struct uart_port *port = &up->port;

		port->iobase = old_serial_port[i].port;
		port->irq = old_serial_port[i].irq == 2 ? 9 : old_serial_port[i].irq;
		port->irqflags = 0;
		port->uartclk = old_serial_port[i].baud_base * 16;
		port->flags = old_serial_port[i].flags;
		port->hub6 = 0;
		port->membase = old_serial_port[i].iomem_base;
		port->iotype = old_serial_port[i].io_type;
		port->regshift = (u8)old_serial_port[i].iomem_reg_shift;
		port->irqflags |= irqflag;
		if (serial8250_isa_config != nullptr)
			serial8250_isa_config((int)i, &up->port, &up->capabilities);
	}
}

// Ports from a platform table; an entry that cannot be registered is logged and skipped.
static int serial8250_probe_platform(struct platform_device *dev, struct plat_serial8250_port *p)
{
	struct uart_8250_port uart;
	int ret, i;

	memset(&uart, 0, sizeof(uart));
	for (i = 0; p && p->flags != 0; p++, i++) {
		uart.port.iobase = p->iobase;
		uart.port.membase = (unsigned char *)p->membase;
		uart.port.irq = p->irq;
		uart.port.irqflags = p->irqflags;
		uart.port.uartclk = p->uartclk;
		uart.port.regshift = p->regshift;
		uart.port.iotype = p->iotype;
		uart.port.flags = p->flags;
		uart.port.mapbase = p->mapbase;
		uart.port.mapsize = p->mapsize;
		uart.port.hub6 = p->hub6;
		uart.port.has_sysrq = p->has_sysrq;
		uart.port.private_data = p->private_data;
		uart.port.type = p->type;
		uart.bugs = p->bugs;
		uart.port.serial_in = p->serial_in;
		uart.port.serial_out = p->serial_out;
		uart.dl_read = p->dl_read;
		uart.dl_write = p->dl_write;
		uart.port.handle_irq = p->handle_irq;
		uart.port.handle_break = p->handle_break;
		uart.port.set_termios = p->set_termios;
		uart.port.set_ldisc = p->set_ldisc;
		uart.port.get_mctrl = p->get_mctrl;
		uart.port.pm = p->pm;
		uart.port.dev = &dev->dev;
		if (share_irqs)
			uart.port.irqflags |= UART_IRQ_SHARED;
		ret = serial8250_register_8250_port(&uart);
		if (ret < 0)
			dev_err(&dev->dev,
				"unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i,
				p->iobase, (unsigned long long)p->mapbase, p->irq, ret);
	}
	return 0;
}

static int serial8250_probe_acpi(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct uart_8250_port uart = {};
	struct resource *regs;
	int ret, line;

	regs = platform_get_mem_or_io(pdev, 0);
	if (!regs)
		return dev_err_probe(dev, -EINVAL, "no registers defined\n");

	switch (regs->flags & (IORESOURCE_IO | IORESOURCE_MEM)) {
	case IORESOURCE_IO:
		uart.port.iobase = regs->start;
		uart.port.flags = UPORT_SKIP_TEST | UPORT_BOOT_AUTOCONF;
		uart.port.iotype = IOTYPE_PORT;
		break;
	case IORESOURCE_MEM:
		uart.port.mapbase = regs->start;
		uart.port.mapsize = resource_size(regs);
		uart.port.flags = UPORT_SKIP_TEST | UPORT_BOOT_AUTOCONF | UPORT_IOREMAP;
		uart.port.iotype = IOTYPE_MEM;
		break;
	default:
		return -EINVAL;
	}
	unsigned char iotype = uart.port.iotype;

	uart.port.uartclk = 1843200;
	uart.port.type = PORT_16550A;
	uart.port.dev = dev;

	ret = uart_read_and_validate_port_properties(&uart.port);
	// A port without an interrupt is polled.
	if (ret && ret != -ENXIO)
		return ret;
	uart.port.iotype = iotype;

	line = serial8250_register_8250_port(&uart);
	if (line < 0)
		return line;
	return 0;
}

static int serial8250_probe(struct platform_device *dev)
{
	struct plat_serial8250_port *p = (struct plat_serial8250_port *)dev_get_platdata(&dev->dev);

	if (p)
		return serial8250_probe_platform(dev, p);
	if (has_acpi_companion(&dev->dev))
		return serial8250_probe_acpi(dev);
	return 0;
}

static void serial8250_remove(struct platform_device *dev)
{
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = serial8250_get_port((int)i);

		if (up->port.dev == &dev->dev)
			serial8250_unregister_port((int)i);
	}
}

static int serial8250_suspend(struct platform_device *dev, pm_message_t)
{
	for (unsigned int i = 0; i < LEGACY_PORTS; i++) {
		struct uart_8250_port *up = serial8250_get_port((int)i);

		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			uart_suspend_port(&serial8250_reg, &up->port);
	}
	return 0;
}

static int serial8250_resume(struct platform_device *dev)
{
	for (unsigned int i = 0; i < LEGACY_PORTS; i++) {
		struct uart_8250_port *up = serial8250_get_port((int)i);

		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			serial8250_resume_port((int)i);
	}
	return 0;
}

static struct platform_driver serial8250_isa_driver = {
	.probe = serial8250_probe,
	.remove = serial8250_remove,
	.suspend = serial8250_suspend,
	.resume = serial8250_resume,
	.driver = {
		.name = "serial8250",
	},
};

extern "C" int __init serial8250_init(void)
{
	int ret;

	if (nr_uarts == 0)
		return -ENODEV;

	serial8250_isa_init_ports();

	pr_info("Serial: 8250/16550 driver, %d ports, IRQ sharing %s\n", nr_uarts,
		share_irqs ? "enabled" : "disabled");

	serial8250_reg.nr = LEGACY_PORTS;
	ret = uart_register_driver(&serial8250_reg);
	if (ret)
		return ret;

	ret = serial8250_pnp_init();
	if (ret)
		goto unreg_uart_drv;

	serial8250_isa_devs = platform_device_alloc("serial8250", PLAT8250_DEV_LEGACY);
	if (!serial8250_isa_devs) {
		ret = -ENOMEM;
		goto unreg_pnp;
	}
	ret = platform_device_add(serial8250_isa_devs);
	if (ret)
		goto put_dev;

	serial8250_register_ports(&serial8250_reg, &serial8250_isa_devs->dev);

	ret = platform_driver_register(&serial8250_isa_driver);
	if (ret == 0)
		return 0;

	platform_device_del(serial8250_isa_devs);
put_dev:
	platform_device_put(serial8250_isa_devs);
	serial8250_isa_devs = nullptr;
unreg_pnp:
	serial8250_pnp_exit();
unreg_uart_drv:
	uart_unregister_driver(&serial8250_reg);
	return ret;
}
// After N_NULL, the pseudo-terminals and SysRq of the same level.
device_initcall_order(serial8250_init, 600);

extern "C" void serial8250_exit(void)
{
	struct platform_device *isa_dev = serial8250_isa_devs;

	// Unregistered ports must not go back to the legacy device any more.
	serial8250_isa_devs = nullptr;
	platform_driver_unregister(&serial8250_isa_driver);
	platform_device_unregister(isa_dev);
	serial8250_pnp_exit();
	uart_unregister_driver(&serial8250_reg);
}
