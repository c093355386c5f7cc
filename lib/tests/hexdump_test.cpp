// Hex conversion and hex-dump rows.
#include <orvex/ctype.h>
#include <orvex/errno.h>
#include <orvex/hex.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/string.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(hexdump, KTEST_BOOT);

KTEST(hexdump, hex_to_bin_every_byte)
{
	for (int c = 0; c < 256; c++) {
		int want = -1;

		if (c >= '0' && c <= '9')
			want = c - '0';
		else if (c >= 'a' && c <= 'f')
			want = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			want = c - 'A' + 10;
		if (hex_to_bin((unsigned char)c) != want)
			ktest_fail(t, __FILE__, __LINE__, "hex_to_bin(0x%02x) is %d, not %d", c,
				   hex_to_bin((unsigned char)c), want);
	}
}

KTEST(hexdump, hex2bin_and_bin2hex)
{
	u8 out[4] = { 0x11, 0x22, 0x33, 0x44 };

	KTEST_EXPECT_EQ(t, hex2bin(out, "A0ff", 2), 0);
	KTEST_EXPECT_EQ(t, out[0], 0xa0);
	KTEST_EXPECT_EQ(t, out[1], 0xff);
	KTEST_EXPECT_EQ(t, out[2], 0x33);

	// The first bad character stops the conversion; earlier bytes stay written.
	u8 part[2] = { 0x55, 0x66 };
	KTEST_EXPECT_EQ(t, hex2bin(part, "120g", 2), -EINVAL);
	KTEST_EXPECT_EQ(t, part[0], 0x12);
	KTEST_EXPECT_EQ(t, part[1], 0x66);
	KTEST_EXPECT_EQ(t, hex2bin(part, "0g", 1), -EINVAL);
	KTEST_EXPECT_EQ(t, hex2bin(part, "g0", 1), -EINVAL);
	KTEST_EXPECT_EQ(t, hex2bin(part, "a", 1), -EINVAL); // the terminator is no digit
	KTEST_EXPECT_EQ(t, hex2bin(part, "", 0), 0);

	const u8 bytes[] = { 0x00, 0xab, 0x5f, 0xff };
	char text[12];
	memset(text, '#', sizeof(text));
	char *end = bin2hex(text, bytes, sizeof(bytes));
	KTEST_EXPECT_TRUE(t, end == text + 8);
	KTEST_EXPECT_TRUE(t, !memcmp(text, "00ab5fff#", 9)); // no terminator written

	u8 back[4];
	KTEST_EXPECT_EQ(t, hex2bin(back, text, 4), 0);
	KTEST_EXPECT_MEMEQ(t, back, bytes, 4);
}

KTEST(hexdump, rows)
{
	static const u8 abc[] = { 0x41, 0x42, 0x43 };
	static const u8 seq[] = { 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39,
				  0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x40, 0x41, 0x42, 0x43 };
	static const u8 odd[] = { 0x7f, 0x80, 0xe9, 0x20, 0x00, 0x7e };
	static const u8 one234[] = { 0x01, 0x02, 0x03, 0x04 };
	static const struct {
		const u8 *buf;
		size_t len;
		int rowsize, groupsize;
		bool ascii;
		const char *want;
	} cases[] = {
		// The ASCII column is at 49 for 16 bytes in groups of 1, also for a short row.
		{ abc, 3, 16, 1, true,
		  "41 42 43                                         ABC" },
		{ abc, 3, 16, 2, true, // 3 bytes are no whole 2-byte groups: groups of 1
		  "41 42 43                                         ABC" },
		{ abc, 3, 16, 1, false, "41 42 43" },
		{ one234, 4, 16, 4, false, "04030201" },
		{ one234, 4, 16, 3, false, "01 02 03 04" }, // no such group size
		{ seq, 6, 16, 2, true, "3130 3332 3534                           012345" },
		{ seq, 16, 16, 8, true, "3736353433323130 3f3e3d3c3b3a3938  0123456789:;<=>?" },
		{ seq, 16, 16, 4, false, "33323130 37363534 3b3a3938 3f3e3d3c" },
		// A row size other than 16 or 32 is 16: only 16 bytes are shown.
		{ seq, 20, 20, 1, false, "30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f" },
		{ seq, 20, 32, 1, false,
		  "30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f 40 41 42 43" },
		// Only printable 7-bit bytes show as themselves.
		{ odd, 6, 16, 1, true,
		  "7f 80 e9 20 00 7e                                ... .~" },
		{ abc, 0, 16, 1, true, "" },
	};
	for (const auto &c : cases) {
		char line[200];
		int len = hex_dump_to_buffer(c.buf, c.len, c.rowsize, c.groupsize, line,
					     sizeof(line), c.ascii);

		KTEST_EXPECT_STREQ(t, line, c.want);
		KTEST_EXPECT_EQ(t, len, (int)strlen(c.want));
	}

	// A full 32-byte row in groups of 1 with its ASCII column fills 129 characters.
	u8 full[32];
	for (int i = 0; i < 32; i++)
		full[i] = (u8)('a' + i % 26);
	char line[131];
	KTEST_EXPECT_EQ(t, hex_dump_to_buffer(full, 32, 32, 1, line, sizeof(line), true), 129);
	KTEST_EXPECT_EQ(t, line[96], ' ');
	KTEST_EXPECT_EQ(t, line[97], 'a');
	KTEST_EXPECT_EQ(t, line[128], 'f');
	KTEST_EXPECT_EQ(t, line[129], '\0');
}

KTEST(hexdump, small_line_buffers)
{
	static const u8 seq[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };

	// 10 bytes for a row of 16 single bytes: the needed length, and a terminated start.
	char small[16];
	memset(small, '#', sizeof(small));
	KTEST_EXPECT_EQ(t, hex_dump_to_buffer(seq, 16, 16, 1, small, 10, false), 47);
	KTEST_EXPECT_STREQ(t, small, "00 01 02 ");
	KTEST_EXPECT_EQ(t, small[10], '#');

	// No room at all: nothing is written, the length is still reported; an empty row
	// needs nothing.
	memset(small, '#', sizeof(small));
	KTEST_EXPECT_EQ(t, hex_dump_to_buffer(seq, 16, 16, 1, small, 0, true), 49 + 16);
	KTEST_EXPECT_EQ(t, small[0], '#');
	KTEST_EXPECT_EQ(t, hex_dump_to_buffer(seq, 0, 16, 1, small, 0, false), 0);
	KTEST_EXPECT_EQ(t, hex_dump_to_buffer(seq, 0, 16, 1, small, 0, true), 0);
	KTEST_EXPECT_EQ(t, small[0], '#');

	// Every group size, with and without the ASCII column, into every buffer size: the
	// result is always the full length, the buffer is never overrun and holds a
	// terminated prefix of the full row.
	static const int groups[] = { 1, 2, 4, 8 };
	for (int g : groups) {
		for (int ascii = 0; ascii < 2; ascii++) {
			char full[140];
			int want = hex_dump_to_buffer(seq, 16, 16, g, full, sizeof(full), ascii);
			KTEST_ASSERT_EQ(t, want, (int)strlen(full));

			for (size_t size = 1; size <= (size_t)want + 1; size++) {
				char buf[140];
				memset(buf, '#', sizeof(buf));
				int got = hex_dump_to_buffer(seq, 16, 16, g, buf, size, ascii);
				size_t n = strnlen(buf, size);

				if (got != want || n >= size || buf[size] != '#' ||
				    memcmp(buf, full, n))
					ktest_fail(t, __FILE__, __LINE__,
						   "group %d ascii %d size %zu: got %d, want %d", g,
						   ascii, size, got, want);
			}
		}
	}
}

KTEST(hexdump, print_rows)
{
	static const u8 bytes[20] = { 'h', 'e', 'x', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13 };

	// Two rows, the second short, each one log message; the rendering is that of
	// hex_dump_to_buffer(), checked above.
	print_hex_dump(KERN_INFO, "hexdump: ", DUMP_PREFIX_OFFSET, 16, 1, bytes, sizeof(bytes), true);
	print_hex_dump(KERN_INFO, "hexdump: ", DUMP_PREFIX_NONE, 7, 4, bytes, 4, false);
}
