// Early console: a 16550 serial port (I/O port or PCI device) or the VGA text screen,
// driven by polling, registered as a boot console so it receives the whole log.
#include <asm/bootparam.h>
#include <asm/early_printk.h>
#include <asm/head64.h>
#include <asm/io.h>
#include <asm/pci-direct.h>
#include <asm/special_insns.h>
#include <orvex/console.h>
#include <orvex/early_ioremap.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

struct console *early_console;

// 16550 registers.
enum {
	TXR = 0, // transmit
	RXR = 0,
	IER = 1, // interrupt enable
	IIR = 2,
	FCR = 2, // FIFO control
	LCR = 3, // line control
	MCR = 4, // modem control
	LSR = 5, // line status
	MSR = 6,
	DLL = 0, // divisor latch low
	DLH = 1, // divisor latch high
};
constexpr u8 XMTRDY = 0x20;
constexpr u8 DLAB = 0x80;
constexpr int DEFAULT_BAUD = 9600;

unsigned long early_serial_base = 0x3f8;

static unsigned int io_serial_in(unsigned long addr, int offset)
{
	return inb((u16)(addr + offset));
}
static void io_serial_out(unsigned long addr, int offset, int value)
{
	outb((u8)value, (u16)(addr + offset));
}
static unsigned int mem32_serial_in(unsigned long addr, int offset)
{
	return *(volatile u32 *)(addr + offset * 4);
}
static void mem32_serial_out(unsigned long addr, int offset, int value)
{
	*(volatile u32 *)(addr + offset * 4) = (u32)value;
}

static unsigned int (*serial_in)(unsigned long addr, int offset) = io_serial_in;
static void (*serial_out)(unsigned long addr, int offset, int value) = io_serial_out;

int early_serial_putc(unsigned char ch)
{
	unsigned int timeout = 0xffff;
	while ((serial_in(early_serial_base, LSR) & XMTRDY) == 0 && --timeout)
		cpu_relax();
	serial_out(early_serial_base, TXR, ch);
	return timeout ? 0 : -1;
}

void early_serial_write(struct console *, const char *s, unsigned int n)
{
	while (*s && n-- > 0) {
		if (*s == '\n')
			early_serial_putc('\r');
		early_serial_putc((unsigned char)*s);
		s++;
	}
}

void early_serial_hw_init(unsigned int divisor)
{
	serial_out(early_serial_base, LCR, 0x3); // 8n1
	serial_out(early_serial_base, IER, 0);
	serial_out(early_serial_base, FCR, 0);
	serial_out(early_serial_base, MCR, 0x3); // DTR + RTS
	unsigned int c = serial_in(early_serial_base, LCR);
	serial_out(early_serial_base, LCR, c | DLAB);
	serial_out(early_serial_base, DLL, divisor & 0xff);
	serial_out(early_serial_base, DLH, (divisor >> 8) & 0xff);
	serial_out(early_serial_base, LCR, c & ~DLAB);
}

static unsigned int parse_baud(const char *s)
{
	char *e;
	unsigned long baud = simple_strtoul(s, &e, 0);
	if (baud == 0 || s == e)
		baud = DEFAULT_BAUD;
	return (unsigned int)baud;
}

void early_serial_init(char *s)
{
	unsigned long baud = DEFAULT_BAUD;
	char *e;

	if (*s == ',')
		++s;
	if (*s) {
		unsigned int port;
		if (!strncmp(s, "0x", 2)) {
			early_serial_base = simple_strtoul(s, &e, 16);
		} else {
			static const int bases[] = { 0x3f8, 0x2f8 };
			if (!strncmp(s, "ttyS", 4))
				s += 4;
			port = (unsigned int)simple_strtoul(s, &e, 10);
			if (port > 1 || s == e)
				port = 0;
			early_serial_base = bases[port];
		}
		s += strcspn(s, ",");
		if (*s == ',')
			s++;
	}
	if (*s)
		baud = parse_baud(s);

	serial_in = io_serial_in;
	serial_out = io_serial_out;
	early_serial_hw_init(115200 / (unsigned int)baud);
}

void early_pci_serial_init(char *s)
{
	bool force = false;
	char *e;

	if (*s == ',')
		++s;
	if (*s == 0)
		return;
	if (!strncmp(s, "force", 5)) {
		force = true;
		s += 5;
		if (*s != ',')
			return;
		++s;
	}

	unsigned long bus = simple_strtoul(s, &e, 16);
	if (s == e || *e != ':')
		return;
	s = e + 1;
	unsigned long slot = simple_strtoul(s, &e, 16);
	if (s == e || *e != '.')
		return;
	s = e + 1;
	unsigned long func = simple_strtoul(s, &e, 16);
	if (s == e)
		return;
	s = e;
	if (*s == ',')
		s++;

	u16 cmdreg = (u16)read_pci_config(bus, slot, func, 4);
	u32 classcode = read_pci_config(bus, slot, func, 8);
	u32 bar0 = read_pci_config(bus, slot, func, 0x10);

	// A 16550-compatible serial controller or modem, unless forced.
	if (!force && (classcode >> 16 != 0x0700 && classcode >> 16 != 0x0703))
		return;
	if (!force && ((classcode >> 8) & 0xff) != 0x02)
		return;

	if (bar0 & 0x01) {
		serial_in = io_serial_in;
		serial_out = io_serial_out;
		early_serial_base = bar0 & 0xfffffffc;
		write_pci_config(bus, slot, func, 4, cmdreg | 0x1);
	} else {
		serial_in = mem32_serial_in;
		serial_out = mem32_serial_out;
		early_serial_base = (unsigned long)early_ioremap(bar0 & 0xfffffff0, 0x10);
		write_pci_config(bus, slot, func, 4, cmdreg | 0x2);
	}

	unsigned long baud;
	if (*s) {
		if (!strcmp(s, "nocfg"))
			return; // keep the device's own settings
		baud = simple_strtoul(s, &e, 0);
		if (baud == 0 || s == e)
			baud = DEFAULT_BAUD;
	} else {
		baud = DEFAULT_BAUD;
	}
	early_serial_hw_init(115200 / (unsigned int)baud);
}

struct console early_serial_console = {
	.name = "earlyser",
	.write = early_serial_write,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};

// VGA text screen.
static int max_ypos = 25, max_xpos = 80, current_ypos = 25, current_xpos;

static volatile u16 *vga_cells(void)
{
	return (volatile u16 *)__va(0xb8000);
}

void early_vga_write(struct console *, const char *str, unsigned int n)
{
	volatile u16 *vga = vga_cells();
	char c;
	while ((c = *str++) != '\0' && n-- > 0) {
		if (current_ypos >= max_ypos) {
			for (int k = 1; k < max_ypos; k++)
				for (int i = 0; i < max_xpos; i++)
					vga[(k - 1) * max_xpos + i] = vga[k * max_xpos + i];
			for (int i = 0; i < max_xpos; i++)
				vga[(max_ypos - 1) * max_xpos + i] = 0x720;
			current_ypos = max_ypos - 1;
		}
		if (c == '\n') {
			current_xpos = 0;
			current_ypos++;
		} else if (c != '\r') {
			vga[current_ypos * max_xpos + current_xpos] = (u16)(0x700 | (unsigned char)c);
			if (++current_xpos >= max_xpos) {
				current_xpos = 0;
				current_ypos++;
			}
		}
	}
}

struct console early_vga_console = {
	.name = "earlyvga",
	.write = early_vga_write,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};

void early_printk(const char *fmt, ...)
{
	char buf[512];
	if (!early_console)
		return;
	va_list ap;
	va_start(ap, fmt);
	int n = vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	early_console->write(early_console, buf, (unsigned int)n);
}

static void early_console_register(struct console *con, int keep_early)
{
	if (con->index != -1) {
		printk(KERN_CRIT "ERROR: earlyprintk= %s already used\n", con->name);
		return;
	}
	early_console = con;
	if (keep_early)
		early_console->flags &= ~CON_BOOT;
	else
		early_console->flags |= CON_BOOT;
	register_console(early_console);
}

int __init setup_early_printk(char *buf)
{
	if (!buf)
		return 0;
	if (early_console)
		return 0;

	int keep = (strstr(buf, "keep") != nullptr);

	while (*buf != '\0') {
		if (!strncmp(buf, "serial", 6)) {
			buf += 6;
			early_serial_init(buf);
			early_console_register(&early_serial_console, keep);
			if (!strncmp(buf, ",ttyS", 5))
				buf += 5;
		}
		if (!strncmp(buf, "ttyS", 4)) {
			early_serial_init(buf + 4);
			early_console_register(&early_serial_console, keep);
		}
		if (!strncmp(buf, "pciserial", 9)) {
			early_pci_serial_init(buf + 9);
			early_console_register(&early_serial_console, keep);
			buf += 9; // so "serial" inside it is not matched again
		}
		if (!strncmp(buf, "vga", 3) && boot_params.screen_info.orig_video_isVGA == 1) {
			max_xpos = boot_params.screen_info.orig_video_cols;
			max_ypos = boot_params.screen_info.orig_video_lines;
			current_ypos = boot_params.screen_info.orig_y;
			early_console_register(&early_vga_console, keep);
		}
		buf++;
	}
	return 0;
}
early_param("earlyprintk", setup_early_printk);
