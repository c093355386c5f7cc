// Filling a UART port from the firmware description of its device: clock, register
// spacing and width, register offset, FIFO size and interrupt. One reader fills in
// defaults and tolerates odd values; the other validates them and allows polling.
#define pr_fmt(fmt) "serial: " fmt
#include <orvex/serial_core.h>
#include <orvex/errno.h>
#include <orvex/platform_device.h>
#include <orvex/property.h>

extern "C" {

int __uart_read_properties(struct uart_port *port, bool use_defaults)
{
	struct device *dev = port->dev;
	u32 value;
	int ret;

	if (!device_property_read_u32(dev, "clock-frequency", &value))
		port->uartclk = value;

	ret = device_property_read_u32(dev, "reg-shift", &value);
	if (!ret)
		port->regshift = (u8)value;
	else if (use_defaults)
		port->regshift = 0;

	ret = device_property_read_u32(dev, "reg-io-width", &value);
	if (!ret) {
		switch (value) {
		case 1:
			port->iotype = IOTYPE_MEM;
			break;
		case 2:
			port->iotype = IOTYPE_MEM16;
			break;
		case 4:
			port->iotype = device_property_present(dev, "big-endian") ? IOTYPE_MEM32BE
										    : IOTYPE_MEM32;
			break;
		default:
			port->iotype = IOTYPE_UNKNOWN;
			if (!use_defaults) {
				dev_err(dev, "Unsupported reg-io-width (%u)\n", value);
				return -EINVAL;
			}
			break;
		}
	} else {
		port->iotype = port->iobase ? IOTYPE_PORT : IOTYPE_MEM;
	}

	value = 0;
	device_property_read_u32(dev, "reg-offset", &value);
	if (!use_defaults && value > port->mapsize) {
		dev_err(dev, "reg-offset %u exceeds region size %pa\n", value, &port->mapsize);
		return -EINVAL;
	}
	port->mapbase += value;
	port->mapsize -= value;

	if (!device_property_read_u32(dev, "fifo-size", &value))
		port->fifosize = value;
	if (device_property_present(dev, "no-loopback-test"))
		port->flags |= UPORT_SKIP_TEST;

	// A platform device's first interrupt, else the firmware node's. (Plug-and-Play
	// devices, with their interrupt resources, do not exist yet.)
	if (dev->bus == &platform_bus_type)
		ret = platform_get_irq_optional(to_platform_device(dev), 0);
	else
		ret = fwnode_irq_get(dev->fwnode, 0);
	if (ret == -EPROBE_DEFER)
		return ret;
	if (ret > 0)
		port->irq = (unsigned int)ret;
	else if (use_defaults)
		return ret;
	else
		port->irq = 0; // driven by polling

	port->flags |= UPORT_SHARE_IRQ;
	return 0;
}

int uart_read_port_properties(struct uart_port *port) { return __uart_read_properties(port, true); }

int uart_read_and_validate_port_properties(struct uart_port *port)
{
	return __uart_read_properties(port, false);
}

} // extern "C"
