// Early console option parsing, checked against what the UART was programmed with.
#include "testing/ktest/ktest.h"
#include <asm/early_printk.h>
#include <asm/head64.h>
#include <asm/io.h>
#include <orvex/kernel.h>
#include <orvex/string.h>

KTEST_SUITE(early_printk, KTEST_BOOT);

// Divisor latch of the UART at base, read with the latch-access bit set.
static unsigned int read_divisor(unsigned long base)
{
	u8 lcr = inb((u16)(base + 3));
	outb(lcr | 0x80, (u16)(base + 3));
	unsigned int div = inb((u16)base) | (inb((u16)(base + 1)) << 8);
	outb(lcr, (u16)(base + 3));
	return div;
}

KTEST(early_printk, serial_options)
{
	static const struct {
		const char *opt;
		unsigned long base;
		unsigned int divisor; // 0: port has no UART here, don't read it back
	} cases[] = {
		{ "0", 0x3f8, 12 },		// "ttyS0": 9600 baud
		{ ",ttyS0,115200", 0x3f8, 1 },
		{ ",0x3f8,57600", 0x3f8, 2 },
		{ ",0x3e8,57600", 0x3e8, 0 },
		{ "1,115200", 0x2f8, 0 },
		{ ",ttyS1,115200", 0x2f8, 0 },
		{ "7,38400", 0x3f8, 3 },	// no such port number: the first port
		{ ",ttyS0,0", 0x3f8, 12 },	// 0 keeps 9600
		{ ",ttyS0,fast", 0x3f8, 12 },
		{ "", 0x3f8, 12 },
	};
	unsigned long saved = early_serial_base;
	unsigned long got_base[ARRAY_SIZE(cases)];
	unsigned int got_div[ARRAY_SIZE(cases)];
	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		char buf[32];
		strscpy(buf, cases[i].opt, sizeof(buf));
		early_serial_init(buf);
		got_base[i] = early_serial_base;
		got_div[i] = cases[i].divisor ? read_divisor(early_serial_base) : 0;
		early_serial_base = 0x3f8;
	}
	// Back to the console the runner reads before reporting anything.
	early_serial_base = saved;
	early_serial_hw_init(1);
	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		if (got_base[i] != cases[i].base)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": base %#lx, want %#lx", cases[i].opt,
				   got_base[i], cases[i].base);
		if (got_div[i] != cases[i].divisor)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": divisor %u, want %u", cases[i].opt,
				   got_div[i], cases[i].divisor);
	}
	KTEST_EXPECT_EQ(t, read_divisor(0x3f8), 1U);
}

KTEST(early_printk, second_option_ignored)
{
	// A console is registered already (the runner boots with one): nothing changes.
	struct console *before = early_console;
	char buf[] = "serial,ttyS1,9600";
	KTEST_ASSERT_TRUE(t, before != nullptr);
	KTEST_EXPECT_EQ(t, setup_early_printk(buf), 0);
	KTEST_EXPECT_TRUE(t, early_console == before);
	KTEST_EXPECT_EQ(t, read_divisor(0x3f8), 1U);
}

// The VGA back end writes character cells at 0xb8000 and scrolls at the bottom line.
KTEST(early_printk, vga_write_and_scroll)
{
	volatile u16 *cells = (volatile u16 *)__va(0xb8000);
	static char newlines[26];
	memset(newlines, '\n', 25);
	// Reach the bottom whatever was written before.
	early_vga_write(nullptr, newlines, 25);
	early_vga_write(nullptr, "A\rB\nC", 5);
	KTEST_EXPECT_EQ(t, cells[23 * 80 + 0], 0x0741);
	KTEST_EXPECT_EQ(t, cells[23 * 80 + 1], 0x0742);
	KTEST_EXPECT_EQ(t, cells[24 * 80 + 0], 0x0743);
	KTEST_EXPECT_EQ(t, cells[24 * 80 + 1], 0x0720);

	static char row[86];
	memset(row, 'y', 85);
	early_vga_write(nullptr, newlines, 25);
	early_vga_write(nullptr, row, 85);
	for (int i = 0; i < 80; i++)
		if (cells[23 * 80 + i] != 0x0779)
			ktest_fail(t, __FILE__, __LINE__, "row 23 column %d: %#x", i, cells[23 * 80 + i]);
	KTEST_EXPECT_EQ(t, cells[24 * 80 + 4], 0x0779);
	KTEST_EXPECT_EQ(t, cells[24 * 80 + 5], 0x0720);
	// Bytes after a NUL or beyond the count are not written.
	early_vga_write(nullptr, "z\0zz", 4);
	early_vga_write(nullptr, "qqq", 1);
	KTEST_EXPECT_EQ(t, cells[24 * 80 + 5], 0x077a);
	KTEST_EXPECT_EQ(t, cells[24 * 80 + 6], 0x0771);
	KTEST_EXPECT_EQ(t, cells[24 * 80 + 7], 0x0720);
}
