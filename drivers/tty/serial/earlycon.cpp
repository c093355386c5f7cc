// The early console: an output-only boot console started from "earlycon=NAME[,OPTIONS]"
// long before the serial driver, printing the log from its start until a real console
// takes over.
#define pr_fmt(fmt) "earlycon: " fmt

#include <asm/fixmap.h>
#include <orvex/console.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <orvex/serial_8250.h>
#include <orvex/serial_console.h>
#include <orvex/string.h>

static struct console early_con = {
	.name = "uart", // replaced by the matching driver's name
	.flags = CON_PRINTBUFFER | CON_BOOT,
	.index = 0,
};

static bool early_con_registered;

extern "C" {
struct earlycon_device early_console_dev = {
	.con = &early_con,
};
}

static int early_serial8250_mem32_setup(struct earlycon_device *device, const char *options)
{
	device->port.regshift = 2;
	return early_serial8250_setup(device, options);
}

extern "C" {
const struct earlycon_id earlycon_table[] = {
	{ "uart", "mrvl,pxa-uart", early_serial8250_mem32_setup },
	{ "uart", "mrvl,mmp-uart", early_serial8250_mem32_setup },
	{ "uart", "intel,xscale-uart", early_serial8250_mem32_setup },
	{ "uart", "snps,dw-apb-uart", early_serial8250_setup },
	{ "uart", "nvidia,tegra20-uart", early_serial8250_setup },
	{ "ns16550a", "ns16550a", early_serial8250_setup },
	{ "ns16550", "ns16550", early_serial8250_setup },
	{ "uart", "", early_serial8250_setup },
	{ "uart8250", "", early_serial8250_setup },
	// "efifb": the EFI framebuffer's early console joins the table with that console.
};
}
extern "C" {
const unsigned int earlycon_table_size = sizeof(earlycon_table) / sizeof(earlycon_table[0]);
}

// Maps the page of a memory-mapped console's registers through its fixed slot.
static unsigned char *earlycon_map(resource_size_t paddr)
{
	native_set_fixmap(FIX_EARLYCON_MEM_BASE, paddr & ~(resource_size_t)(PAGE_SIZE - 1),
			  __PAGE_KERNEL_IO | _PAGE_CACHE_UC_BITS);
	return (unsigned char *)(fix_to_virt(FIX_EARLYCON_MEM_BASE) + (paddr & (PAGE_SIZE - 1)));
}

// Console name and index: the entry's name without its trailing digits, which become the
// index ("uart8250" is console "uart" with index 8250).
static void earlycon_init_name(struct earlycon_device *device, const struct earlycon_id *match)
{
	const char *s = match->name;
	size_t len = strnlen(s, sizeof(device->con->name) - 1);
	size_t digits = len;

	while (digits > 0 && s[digits - 1] >= '0' && s[digits - 1] <= '9')
		digits--;
	memcpy(device->con->name, s, digits);
	device->con->name[digits] = '\0';
	if (digits < len)
		device->con->index = (short)simple_strtoul(s + digits, nullptr, 10);
}

static int parse_options(struct earlycon_device *device, char *options)
{
	struct uart_port *port = &device->port;
	resource_size_t addr;
	unsigned char iotype;
	size_t length;

	if (uart_parse_earlycon(options, &iotype, &addr, &options))
		return -EINVAL;

	switch (iotype) {
	case IOTYPE_MEM:
		port->mapbase = addr;
		break;
	case IOTYPE_MEM16:
		port->regshift = 1;
		port->mapbase = addr;
		break;
	case IOTYPE_MEM32:
	case IOTYPE_MEM32BE:
		port->regshift = 2;
		port->mapbase = addr;
		break;
	case IOTYPE_PORT:
		port->iobase = (unsigned long)addr;
		break;
	default:
		return -EINVAL;
	}
	port->iotype = iotype;

	if (options) {
		char *uartclk;

		device->baud = (unsigned int)simple_strtoul(options, nullptr, 0);
		uartclk = strchr(options, ',');
		if (uartclk && kstrtouint(uartclk + 1, 0, &port->uartclk) < 0)
			pr_warn("[%s] unsupported earlycon uart clkrate option\n", options);
		length = min(strcspn(options, " ") + 1, sizeof(device->options));
		strscpy(device->options, options, length);
	}
	return 0;
}

static int register_earlycon(char *buf, const struct earlycon_id *match)
{
	struct earlycon_device *device = &early_console_dev;
	struct uart_port *port = &device->port;
	int err;

	// A parsed address leaves the driver no option text; a bad one hands it the raw text.
	if (buf && !parse_options(device, buf))
		buf = nullptr;

	spin_lock_init(&port->lock);
	if (!port->uartclk)
		port->uartclk = 115200 * 16;
	if (port->mapbase)
		port->membase = earlycon_map(port->mapbase);

	earlycon_init_name(device, match);
	err = match->setup(device, buf);

	if (port->iotype == IOTYPE_MEM || port->iotype == IOTYPE_MEM16 ||
	    port->iotype == IOTYPE_MEM32 || port->iotype == IOTYPE_MEM32BE)
		pr_info("%s%d at MMIO%s %pa (options '%s')\n", early_con.name, early_con.index,
			port->iotype == IOTYPE_MEM	   ? "" :
			port->iotype == IOTYPE_MEM16   ? "16" :
			port->iotype == IOTYPE_MEM32   ? "32" :
							 "32be",
			&port->mapbase, device->options);
	else
		pr_info("%s%d at I/O port 0x%lx (options '%s')\n", early_con.name, early_con.index,
			port->iobase, device->options);

	if (err < 0)
		return err;
	if (!early_con.write)
		return -ENODEV;
	register_console(device->con);
	early_con_registered = true;
	return 0;
}

extern "C" int __init setup_earlycon(char *buf)
{
	if (!buf || !buf[0])
		return -EINVAL;
	if (early_con_registered)
		return -EALREADY;

	// Pure name entries first, then all of them.
	for (int pass = 0; pass < 2; pass++) {
		for (unsigned int i = 0; i < earlycon_table_size; i++) {
			const struct earlycon_id *match = &earlycon_table[i];
			size_t len = strlen(match->name);

			if (pass == 0 && match->compatible[0])
				continue;
			if (strncmp(buf, match->name, len) != 0)
				continue;
			if (buf[len]) {
				if (buf[len] != ',')
					continue;
				return register_earlycon(buf + len + 1, match);
			}
			return register_earlycon(nullptr, match);
		}
	}
	return -ENOENT;
}

// "earlycon" alone lets the firmware's serial-console table start one later.
static int __init param_setup_earlycon(char *buf)
{
	int err;

	if (!buf || !buf[0]) {
		earlycon_acpi_spcr_enable = true;
		return 0;
	}
	err = setup_earlycon(buf);
	if (err == -ENOENT || err == -EALREADY)
		return 0;
	return err;
}
early_param("earlycon", param_setup_earlycon);
