// The "serial-base" bus on the fake UART: controllers shared by the ports of one device
// and controller index, port indexes, refusals that leave nothing behind, the tty device
// of a line with its attributes, and the firmware-property readers.
#include "drivers/tty/serial/tests/serial_fake.h"
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/platform_device.h>
#include <orvex/property.h>
#include <orvex/slab.h>
#include <orvex/string.h>

using namespace serial_fake;

KTEST_SUITE(serial_bus, KTEST_LATE);

namespace {

struct device *port_device(struct fake_port *f) { return f->port.port_dev ? &f->port.port_dev->dev : nullptr; }

struct device *ctrl_device(struct fake_port *f)
{
	struct device *p = port_device(f);
	return p ? p->parent : nullptr;
}

} // namespace

KTEST(serial_bus, ports_share_a_controller)
{
	KTEST_ASSERT_TRUE(t, driver(t) != nullptr);
	int devices = count_devices(), on_bus = count_bus_devices();
	{
		added_port a(t, 0), b(t, 1);
		KTEST_ASSERT_TRUE(t, a.ok() && b.ok());
		KTEST_EXPECT_STREQ(t, dev_name(port_device(&a.f)), "fkdev:0.0");
		KTEST_EXPECT_STREQ(t, dev_name(port_device(&b.f)), "fkdev:0.1");
		KTEST_EXPECT_TRUE(t, ctrl_device(&a.f) == ctrl_device(&b.f));
		KTEST_EXPECT_STREQ(t, dev_name(ctrl_device(&a.f)), "fkdev:0");
		KTEST_EXPECT_TRUE(t, ctrl_device(&a.f)->parent == phys_dev());
		KTEST_EXPECT_EQ(t, count_bus_devices(), on_bus + 3);
		KTEST_EXPECT_FALSE(t, a.f.port.flags & UPORT_DEAD);
		KTEST_EXPECT_STREQ(t, a.f.port.name, "ttyFK0");

		// Another controller index gets a controller of its own.
		added_port c(t, 2, 1);
		KTEST_ASSERT_TRUE(t, c.ok());
		KTEST_EXPECT_STREQ(t, dev_name(port_device(&c.f)), "fkdev:1.0");
		KTEST_EXPECT_TRUE(t, ctrl_device(&c.f) != ctrl_device(&a.f));
		c.remove();
		KTEST_EXPECT_EQ(t, count_bus_devices(), on_bus + 3);

		// The controller stays while one of its ports does.
		struct device *ctrl = ctrl_device(&b.f);
		a.remove();
		KTEST_EXPECT_EQ(t, count_bus_devices(), on_bus + 2);
		KTEST_EXPECT_TRUE(t, ctrl_device(&b.f) == ctrl);
	}
	KTEST_EXPECT_EQ(t, count_bus_devices(), on_bus);
	KTEST_EXPECT_EQ(t, count_devices(), devices);
}

KTEST(serial_bus, refusals_leave_no_devices)
{
	KTEST_ASSERT_TRUE(t, driver(t) != nullptr);
	int devices = count_devices(), on_bus = count_bus_devices();
	{
		added_port a(t, 0, 0, 2);
		KTEST_ASSERT_TRUE(t, a.ok());
		KTEST_EXPECT_STREQ(t, dev_name(port_device(&a.f)), "fkdev:0.2");
		int with_a = count_devices();

		static const struct {
			unsigned int line, ctrl_id, port_id;
			int result;
		} rows[] = {
			{ 1, 0, 2, -ENOSPC },        // the port index is taken
			{ 0, 0, 0, -EINVAL },        // the line has a port
			{ 0, 5, 0, -EINVAL },        // the same, under a new controller
			{ LINES, 0, 0, -EINVAL },    // no such line
		};
		for (const auto &r : rows) {
			added_port b(t, r.line, r.ctrl_id, r.port_id);
			if (b.result != r.result || count_devices() != with_a)
				ktest_fail(t, __FILE__, __LINE__,
					   "line %u ctrl %u port %u: %d with %d devices, expected %d with %d",
					   r.line, r.ctrl_id, r.port_id, b.result, count_devices(), r.result,
					   with_a);
		}
		KTEST_EXPECT_FALSE(t, a.f.port.flags & UPORT_DEAD);
	}
	KTEST_EXPECT_EQ(t, count_bus_devices(), on_bus);
	KTEST_EXPECT_EQ(t, count_devices(), devices);

	// Before the bus is set up, ports are asked to come back later.
	serial_base_initialized = false;
	{
		added_port early(t, 0);
		KTEST_EXPECT_EQ(t, early.result, -EPROBE_DEFER);
	}
	serial_base_initialized = true;
	KTEST_EXPECT_EQ(t, count_devices(), devices);
}

KTEST(serial_bus, tty_device_and_attributes)
{
	KTEST_ASSERT_TRUE(t, driver(t) != nullptr);
	added_port a(t, 3);
	KTEST_ASSERT_TRUE(t, a.ok());
	struct device *tty_dev = device_find_child_by_name(port_device(&a.f), "ttyFK3");
	KTEST_ASSERT_TRUE(t, tty_dev != nullptr);

	static const struct {
		const char *name;
		const char *text;
	} rows[] = {
		{ "uartclk", "1843200\n" },  { "type", "4\n" },
		{ "line", "3\n" },           { "port", "0x0\n" },
		{ "irq", "0\n" },            { "flags", "0x8000000\n" },
		{ "xmit_fifo_size", "16\n" }, { "close_delay", "50\n" },
		{ "closing_wait", "3000\n" }, { "custom_divisor", "0\n" },
		{ "io_type", "2\n" },        { "iomem_base", "0xFE000018\n" },
		{ "iomem_reg_shift", "0\n" }, { "console", "N\n" },
	};
	char *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
	KTEST_ASSERT_TRUE(t, buf != nullptr);
	for (const auto &r : rows) {
		struct device_attribute *found = nullptr;
		for (struct attribute **a = tty_dev_attr_group.attrs; *a; a++)
			if (!strcmp((*a)->name, r.name))
				found = container_of(*a, struct device_attribute, attr);
		if (!found) {
			ktest_fail(t, __FILE__, __LINE__, "no attribute %s", r.name);
			continue;
		}
		memset(buf, 0, 64);
		ssize_t n = found->show(tty_dev, found, buf);
		if (n != (ssize_t)strlen(r.text) || strcmp(buf, r.text))
			ktest_fail(t, __FILE__, __LINE__, "%s reads \"%s\", expected \"%s\"", r.name, buf, r.text);
	}
	kfree(buf);

	// Writing "console" on a port that carries none: only "off" is accepted.
	struct device_attribute *console = nullptr;
	for (struct attribute **a = tty_dev_attr_group.attrs; *a; a++)
		if (!strcmp((*a)->name, "console"))
			console = container_of(*a, struct device_attribute, attr);
	KTEST_ASSERT_TRUE(t, console != nullptr && console->store != nullptr);
	KTEST_EXPECT_EQ(t, console->store(tty_dev, console, "1", 1), (ssize_t)-ENOENT);
	KTEST_EXPECT_EQ(t, console->store(tty_dev, console, "0", 1), (ssize_t)1);
	KTEST_EXPECT_EQ(t, console->store(tty_dev, console, "maybe", 5), (ssize_t)-EINVAL);
	put_device(tty_dev);
}

KTEST(serial_bus, port_properties_without_firmware_values)
{
	KTEST_ASSERT_TRUE(t, driver(t) != nullptr);
	struct fake_port f;

	// With defaults: the register shift is reset, and a port needs an interrupt.
	f.init(0);
	f.port.regshift = 2;
	KTEST_EXPECT_LT(t, uart_read_port_properties(&f.port), 0);
	KTEST_EXPECT_EQ(t, f.port.regshift, 0);
	KTEST_EXPECT_EQ(t, f.port.iotype, IOTYPE_MEM);

	// Validating: the shift stays, a port without interrupt is polled.
	f.init(0);
	f.port.regshift = 2;
	f.port.iobase = 0x2f8;
	f.port.irq = 9;
	KTEST_EXPECT_EQ(t, uart_read_and_validate_port_properties(&f.port), 0);
	KTEST_EXPECT_EQ(t, f.port.regshift, 2);
	KTEST_EXPECT_EQ(t, f.port.iotype, IOTYPE_PORT);
	KTEST_EXPECT_EQ(t, f.port.irq, 0u);
	KTEST_EXPECT_TRUE(t, f.port.flags & UPORT_SHARE_IRQ);
	KTEST_EXPECT_EQ(t, f.port.mapbase, MAPBASE);
}

namespace {

// A fake port of line 0 whose device is described by a software node with props.
struct node_port {
	struct fwnode_handle *fw;
	struct device dev = {};
	struct fake_port f;
	explicit node_port(const struct property_entry *props)
		: fw(fwnode_create_software_node(props, nullptr))
	{
		dev.fwnode = fw;
		f.init(0);
		f.port.dev = &dev;
	}
	~node_port()
	{
		if (ok())
			fwnode_remove_software_node(fw);
	}
	node_port(const node_port &) = delete;
	node_port &operator=(const node_port &) = delete;
	bool ok() const { return !IS_ERR(fw); }
};

} // namespace

// Firmware values from a software node: register width, byte order, shift, offset, FIFO
// size and clock, read by both readers; a width of 8 is refused by the validating one and
// marks the port unusable for the other.
KTEST(serial_bus, port_properties_from_a_software_node)
{
	static const struct {
		u32 width;
		bool big_endian;
		bool validate;
		int rc; // 1: any error
		u8 iotype;
	} cases[] = {
		{ 1, false, true, 0, IOTYPE_MEM },
		{ 2, false, true, 0, IOTYPE_MEM16 },
		{ 4, false, true, 0, IOTYPE_MEM32 },
		{ 4, true, true, 0, IOTYPE_MEM32BE },
		{ 8, false, true, -EINVAL, IOTYPE_UNKNOWN },
		// Without an interrupt the reader with defaults fails, but the width is read first.
		{ 8, false, false, 1, IOTYPE_UNKNOWN },
	};
	for (const auto &c : cases) {
		struct property_entry props[] = {
			PROPERTY_ENTRY_U32("reg-io-width", c.width),
			PROPERTY_ENTRY_U32("reg-shift", 2),
			PROPERTY_ENTRY_U32("reg-offset", 4),
			PROPERTY_ENTRY_U32("fifo-size", 64),
			PROPERTY_ENTRY_U32("clock-frequency", 48000000),
			PROPERTY_ENTRY_BOOL("big-endian"),
			{},
		};
		if (!c.big_endian)
			props[5] = {};
		node_port np(props);
		KTEST_ASSERT_TRUE(t, np.ok());
		struct fake_port &f = np.f;
		int rc = c.validate ? uart_read_and_validate_port_properties(&f.port)
				    : uart_read_port_properties(&f.port);
		bool rc_ok = c.rc == 1 ? rc < 0 : rc == c.rc;
		bool values_ok = rc || (f.port.regshift == 2 && f.port.mapbase == MAPBASE + 4 &&
					f.port.mapsize == 4 && f.port.fifosize == 64 &&
					f.port.uartclk == 48000000);
		if (!rc_ok || f.port.iotype != c.iotype || !values_ok)
			ktest_fail(t, __FILE__, __LINE__, "width %u%s %s: %d, iotype %#x", c.width,
				   c.big_endian ? " big-endian" : "", c.validate ? "validating" : "defaults",
				   rc, f.port.iotype);
	}

	// An offset past the region is refused by the validating reader.
	struct property_entry far[] = { PROPERTY_ENTRY_U32("reg-offset", 16), {} };
	node_port np(far);
	KTEST_ASSERT_TRUE(t, np.ok());
	KTEST_EXPECT_EQ(t, uart_read_and_validate_port_properties(&np.f.port), -EINVAL);
}

// A platform device's port takes the device's first interrupt resource; without one the
// reader with defaults fails and the validating reader leaves the port polled.
KTEST(serial_bus, port_interrupt_of_a_platform_device)
{
	struct resource irqs[] = { { .start = 9, .end = 9, .name = nullptr, .flags = IORESOURCE_IRQ } };
	struct platform_device *pdev = platform_device_register_simple("ktuart", 1, irqs, 1);
	KTEST_ASSERT_TRUE(t, !IS_ERR(pdev));
	struct fake_port f;
	f.init(0);
	f.port.dev = &pdev->dev;
	KTEST_EXPECT_EQ(t, uart_read_port_properties(&f.port), 0);
	KTEST_EXPECT_EQ(t, f.port.irq, 9u);
	platform_device_unregister(pdev);

	pdev = platform_device_register_simple("ktuart", 2, nullptr, 0);
	KTEST_ASSERT_TRUE(t, !IS_ERR(pdev));
	f.init(0);
	f.port.dev = &pdev->dev;
	f.port.irq = 5;
	KTEST_EXPECT_EQ(t, uart_read_port_properties(&f.port), -ENXIO);
	KTEST_EXPECT_EQ(t, uart_read_and_validate_port_properties(&f.port), 0);
	KTEST_EXPECT_EQ(t, f.port.irq, 0u);
	platform_device_unregister(pdev);
}
