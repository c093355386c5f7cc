// The "serial-base" bus: one controller device per physical device and controller index,
// one port device per UART port under it, named so that a console option can address a
// port by its hardware device (DEVICE:CTRL.PORT). Its two drivers, "ctrl" and "port", bind
// the devices and do nothing else.
#define pr_fmt(fmt) "serial_base: " fmt
#include <orvex/serial_core.h>
#include <orvex/errno.h>
#include <orvex/err.h>
#include <orvex/init.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

extern "C" {

bool serial_base_initialized;

static const struct device_type serial_ctrl_type = { .name = "ctrl" };
static const struct device_type serial_port_type = { .name = "port" };

static int serial_base_match(struct device *dev, const struct device_driver *drv)
{
	if (dev->type == &serial_ctrl_type && !strncmp(drv->name, "ctrl", 4))
		return 1;
	if (dev->type == &serial_port_type && !strncmp(drv->name, "port", 4))
		return 1;
	return 0;
}

const struct bus_type serial_base_bus_type = {
	.name = "serial-base",
	.match = serial_base_match,
};

int serial_base_driver_register(struct device_driver *driver)
{
	driver->bus = &serial_base_bus_type;
	return driver_register(driver);
}

void serial_base_driver_unregister(struct device_driver *driver) { driver_unregister(driver); }

static int serial_base_device_init(struct uart_port *port, struct device *dev,
				   struct device *parent_dev, const struct device_type *type,
				   void (*release)(struct device *dev), unsigned int ctrl_id,
				   unsigned int port_id)
{
	device_initialize(dev);
	dev->type = type;
	dev->parent = parent_dev;
	dev->bus = &serial_base_bus_type;
	dev->release = release;
	dev->fwnode = parent_dev ? parent_dev->fwnode : nullptr;

	if (!serial_base_initialized) {
		dev_dbg(port->dev, "uart_add_one_port() called before arch_initcall()?\n");
		return -EPROBE_DEFER;
	}
	if (type == &serial_ctrl_type)
		return dev_set_name(dev, "%s:%u", dev_name(port->dev), ctrl_id);
	return dev_set_name(dev, "%s:%u.%u", dev_name(port->dev), ctrl_id, port_id);
}

static struct serial_ctrl_device *to_serial_base_ctrl_device(struct device *d)
{
	return container_of(d, struct serial_ctrl_device, dev);
}

static void serial_base_ctrl_release(struct device *dev)
{
	struct serial_ctrl_device *ctrl_dev = to_serial_base_ctrl_device(dev);
	ida_destroy(&ctrl_dev->port_ida);
	kfree(ctrl_dev);
}

void serial_base_ctrl_device_remove(struct serial_ctrl_device *ctrl_dev)
{
	if (!ctrl_dev)
		return;
	device_del(&ctrl_dev->dev);
	put_device(&ctrl_dev->dev);
}

struct serial_ctrl_device *serial_base_ctrl_add(struct uart_port *port, struct device *parent)
{
	struct serial_ctrl_device *ctrl_dev =
		static_cast<struct serial_ctrl_device *>(kzalloc(sizeof(*ctrl_dev), GFP_KERNEL));
	int err;

	if (!ctrl_dev)
		return static_cast<struct serial_ctrl_device *>(ERR_PTR(-ENOMEM));
	ida_init(&ctrl_dev->port_ida);

	err = serial_base_device_init(port, &ctrl_dev->dev, parent, &serial_ctrl_type,
				      serial_base_ctrl_release, port->ctrl_id, 0);
	if (!err)
		err = device_add(&ctrl_dev->dev);
	if (err) {
		put_device(&ctrl_dev->dev);
		return static_cast<struct serial_ctrl_device *>(ERR_PTR(err));
	}
	return ctrl_dev;
}

static void serial_base_port_release(struct device *dev)
{
	kfree(container_of(dev, struct serial_port_device, dev));
}

struct serial_port_device *serial_base_port_add(struct uart_port *port,
						struct serial_ctrl_device *ctrl_dev)
{
	struct serial_port_device *port_dev =
		static_cast<struct serial_port_device *>(kzalloc(sizeof(*port_dev), GFP_KERNEL));
	unsigned int min = 0, max = ~0u;
	int err;

	if (!port_dev)
		return static_cast<struct serial_port_device *>(ERR_PTR(-ENOMEM));

	// A port asks for its index, or takes the lowest free one.
	if (port->port_id)
		min = max = port->port_id;
	int id = ida_alloc_range(&ctrl_dev->port_ida, min, max, GFP_KERNEL);
	if (id < 0) {
		kfree(port_dev);
		return static_cast<struct serial_port_device *>(ERR_PTR(id));
	}
	port->port_id = (unsigned int)id;

	err = serial_base_device_init(port, &port_dev->dev, &ctrl_dev->dev, &serial_port_type,
				      serial_base_port_release, port->ctrl_id, port->port_id);
	port_dev->port = port;
	if (!err)
		err = device_add(&port_dev->dev);
	if (err) {
		put_device(&port_dev->dev);
		ida_free(&ctrl_dev->port_ida, port->port_id);
		return static_cast<struct serial_port_device *>(ERR_PTR(err));
	}
	return port_dev;
}

void serial_base_port_device_remove(struct serial_port_device *port_dev)
{
	if (!port_dev)
		return;
	struct serial_ctrl_device *ctrl_dev = to_serial_base_ctrl_device(port_dev->dev.parent);
	unsigned int id = port_dev->port->port_id;

	device_del(&port_dev->dev);
	put_device(&port_dev->dev);
	ida_free(&ctrl_dev->port_ida, id);
}

// Controllers and ports bind to these; there is nothing to set up or take down.
static int serial_base_nop_probe(struct device *) { return 0; }
static int serial_base_nop_remove(struct device *) { return 0; }

static struct device_driver serial_ctrl_driver = {
	.name = "ctrl",
	.probe = serial_base_nop_probe,
	.remove = serial_base_nop_remove,
};

static struct device_driver serial_port_driver = {
	.name = "port",
	.probe = serial_base_nop_probe,
	.remove = serial_base_nop_remove,
};

int __init serial_base_init(void)
{
	int ret = bus_register(&serial_base_bus_type);
	if (ret)
		return ret;
	ret = serial_base_driver_register(&serial_ctrl_driver);
	if (ret)
		goto err_bus_unregister;
	ret = serial_base_driver_register(&serial_port_driver);
	if (ret)
		goto err_ctrl_exit;
	serial_base_initialized = true;
	return 0;

err_ctrl_exit:
	serial_base_driver_unregister(&serial_ctrl_driver);
err_bus_unregister:
	bus_unregister(&serial_base_bus_type);
	pr_err("serial-base bus set-up failed: %d\n", ret);
	return ret;
}
arch_initcall(serial_base_init);

void serial_base_port_startup(struct uart_port *port)
{
	struct serial_port_device *port_dev = port->port_dev;
	unsigned long flags;

	if (!port_dev)
		return;
	uart_port_lock_irqsave(port, &flags);
	port_dev->tx_enabled = true;
	uart_port_unlock_irqrestore(port, flags);
}

void serial_base_port_shutdown(struct uart_port *port)
{
	struct serial_port_device *port_dev = port->port_dev;
	unsigned long flags;

	if (!port_dev)
		return;
	uart_port_lock_irqsave(port, &flags);
	port_dev->tx_enabled = false;
	uart_port_unlock_irqrestore(port, flags);
}

} // extern "C"
