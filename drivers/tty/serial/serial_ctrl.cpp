// Registering UART ports: a port gets a controller device (shared by the ports of one
// physical device and controller index) and a port device on the "serial-base" bus, then
// is attached to its line. One mutex orders every registration and removal.
#define pr_fmt(fmt) "serial: " fmt
#include <orvex/serial_core.h>
#include <orvex/console.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/mutex.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>

extern "C" {

static DEFINE_MUTEX(port_mutex);

// The controller of another port of the driver on the same device and controller index.
static struct serial_ctrl_device *serial_core_ctrl_find(struct uart_driver *drv,
							struct device *phys_dev, unsigned int ctrl_id)
{
	for (int i = 0; i < drv->nr; i++) {
		struct uart_port *port = drv->state[i].uart_port;
		if (!port || !port->port_dev || port->dev != phys_dev || port->ctrl_id != ctrl_id)
			continue;
		struct device *parent = port->port_dev->dev.parent;
		if (parent)
			return container_of(parent, struct serial_ctrl_device, dev);
	}
	return nullptr;
}

// Tells the console layer the port's hardware name, so that a console chosen as
// DEVICE:CTRL.PORT lands on this line.
static int serial_core_add_preferred_console(struct uart_driver *drv, struct uart_port *port)
{
	char *port_match = kasprintf(GFP_KERNEL, "%s:%u.%u", dev_name(port->dev), port->ctrl_id,
				     port->port_id);
	if (!port_match)
		return -ENOMEM;
	// No console asked for this port: nothing to do.
	match_devname_and_update_preferred_console(port_match, drv->dev_name, (short)port->line);
	kfree(port_match);
	return 0;
}

int serial_core_register_port(struct uart_driver *drv, struct uart_port *port)
{
	struct serial_ctrl_device *ctrl_dev, *new_ctrl_dev = nullptr;
	struct serial_port_device *port_dev;
	int ret;

	mutex_guard g(&port_mutex);

	// Nothing may use the port before it is attached.
	port->flags |= UPORT_DEAD;

	ctrl_dev = serial_core_ctrl_find(drv, port->dev, port->ctrl_id);
	if (!ctrl_dev) {
		new_ctrl_dev = serial_base_ctrl_add(port, port->dev);
		if (IS_ERR(new_ctrl_dev))
			return (int)PTR_ERR(new_ctrl_dev);
		ctrl_dev = new_ctrl_dev;
	}

	port_dev = serial_base_port_add(port, ctrl_dev);
	if (IS_ERR(port_dev)) {
		ret = (int)PTR_ERR(port_dev);
		goto err_remove_ctrl;
	}
	port->port_dev = port_dev;

	ret = serial_core_add_preferred_console(drv, port);
	if (ret)
		goto err_remove_port;
	ret = serial_core_add_one_port(drv, port);
	if (ret)
		goto err_remove_port;
	return 0;

err_remove_port:
	port->port_dev = nullptr;
	serial_base_port_device_remove(port_dev);
err_remove_ctrl:
	serial_base_ctrl_device_remove(new_ctrl_dev);
	return ret;
}

void serial_core_unregister_port(struct uart_driver *drv, struct uart_port *port)
{
	mutex_guard g(&port_mutex);

	struct device *phys_dev = port->dev;
	struct serial_port_device *port_dev = port->port_dev;
	struct serial_ctrl_device *ctrl_dev =
		port_dev ? container_of(port_dev->dev.parent, struct serial_ctrl_device, dev) : nullptr;
	unsigned int ctrl_id = port->ctrl_id;

	port->flags |= UPORT_DEAD;
	serial_core_remove_one_port(drv, port);
	serial_base_port_device_remove(port_dev);
	// The controller goes with its last port.
	if (ctrl_dev && !serial_core_ctrl_find(drv, phys_dev, ctrl_id))
		serial_base_ctrl_device_remove(ctrl_dev);
}

int uart_add_one_port(struct uart_driver *drv, struct uart_port *port)
{
	return serial_core_register_port(drv, port);
}

void uart_remove_one_port(struct uart_driver *drv, struct uart_port *port)
{
	serial_core_unregister_port(drv, port);
}

} // extern "C"
