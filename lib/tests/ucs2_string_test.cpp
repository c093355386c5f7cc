// UCS-2 strings.
#include <orvex/errno.h>
#include <orvex/ucs2_string.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(ucs2_string, KTEST_BOOT);

KTEST(ucs2_string, lengths_and_compare)
{
	static const ucs2_char_t five[] = { 'h', 'e', 'l', 'l', 'o', 0 };
	static const ucs2_char_t empty[] = { 0 };

	KTEST_EXPECT_EQ(t, ucs2_strlen(five), 5UL);
	KTEST_EXPECT_EQ(t, ucs2_strlen(empty), 0UL);
	KTEST_EXPECT_EQ(t, ucs2_strnlen(five, 3), 3UL);
	KTEST_EXPECT_EQ(t, ucs2_strnlen(five, 9), 5UL);
	KTEST_EXPECT_EQ(t, ucs2_strsize(five, 6), 6UL);
	KTEST_EXPECT_EQ(t, ucs2_strsize(five, 7), 6UL);
	KTEST_EXPECT_EQ(t, ucs2_strsize(five, 100), 10UL);
	KTEST_EXPECT_EQ(t, ucs2_strsize(five, 1), 0UL);

	static const ucs2_char_t ab_x[] = { 'a', 'b', 0, 'x' };
	static const ucs2_char_t ab_y[] = { 'a', 'b', 0, 'y' };
	static const ucs2_char_t ac[] = { 'a', 'c', 0 };
	static const ucs2_char_t high[] = { 'a', 0xff00, 0 };
	KTEST_EXPECT_EQ(t, ucs2_strncmp(ab_x, ab_y, 4), 0); // stops after the common end
	KTEST_EXPECT_EQ(t, ucs2_strncmp(ab_x, ac, 3), -1);
	KTEST_EXPECT_EQ(t, ucs2_strncmp(ac, ab_x, 3), 1);
	KTEST_EXPECT_EQ(t, ucs2_strncmp(ab_x, ac, 1), 0);
	KTEST_EXPECT_EQ(t, ucs2_strncmp(ab_x, ac, 0), 0);
	KTEST_EXPECT_EQ(t, ucs2_strncmp(high, ac, 2), 1); // units compare unsigned
	KTEST_EXPECT_EQ(t, ucs2_strncmp(ab_x, five, 6), -1);
}

KTEST(ucs2_string, bounded_copy)
{
	static const ucs2_char_t src[] = { 'a', 'b', 'c', 0 };
	ucs2_char_t dst[6];

	for (auto &u : dst)
		u = 0x5a5a;
	KTEST_EXPECT_EQ(t, ucs2_strscpy(dst, src, 6), 3L);
	KTEST_EXPECT_EQ(t, ucs2_strncmp(dst, src, 6), 0);
	KTEST_EXPECT_EQ(t, dst[4], 0x5a5a);

	KTEST_EXPECT_EQ(t, ucs2_strscpy(dst, src, 4), 3L);
	// Cut: terminated in the last unit given.
	for (auto &u : dst)
		u = 0x5a5a;
	KTEST_EXPECT_EQ(t, ucs2_strscpy(dst, src, 3), (ssize_t)-E2BIG);
	KTEST_EXPECT_EQ(t, dst[0], 'a');
	KTEST_EXPECT_EQ(t, dst[1], 'b');
	KTEST_EXPECT_EQ(t, dst[2], 0);
	KTEST_EXPECT_EQ(t, dst[3], 0x5a5a);
	for (auto &u : dst)
		u = 0x5a5a;
	KTEST_EXPECT_EQ(t, ucs2_strscpy(dst, src, 0), (ssize_t)-E2BIG);
	KTEST_EXPECT_EQ(t, dst[0], 0x5a5a);
}

KTEST(ucs2_string, utf8)
{
	static const ucs2_char_t euro[] = { 0x20ac, 0 };
	static const ucs2_char_t mixed[] = { 'A', 0xe9, 0x20ac, 0x7f, 0x80, 0x7ff, 0x800, 0 };
	static const u8 mixed_utf8[] = { 'A',  0xc3, 0xa9, 0xe2, 0x82, 0xac, 0x7f, 0xc2,
					 0x80, 0xdf, 0xbf, 0xe0, 0xa0, 0x80 };
	u8 out[20];

	KTEST_EXPECT_EQ(t, ucs2_utf8size(euro), 3UL);
	KTEST_EXPECT_EQ(t, ucs2_utf8size(mixed), sizeof(mixed_utf8));

	static const u8 e2_82_ac[] = { 0xe2, 0x82, 0xac };
	for (auto &b : out)
		b = '#';
	KTEST_EXPECT_EQ(t, ucs2_as_utf8(out, euro, 3), 3UL); // fills it: no terminator
	KTEST_EXPECT_MEMEQ(t, out, e2_82_ac, 3);
	KTEST_EXPECT_EQ(t, out[3], '#');
	KTEST_EXPECT_EQ(t, ucs2_as_utf8(out, euro, 4), 3UL);
	KTEST_EXPECT_EQ(t, out[3], 0);
	for (auto &b : out)
		b = '#';
	KTEST_EXPECT_EQ(t, ucs2_as_utf8(out, euro, 2), 0UL); // does not fit: only the NUL
	KTEST_EXPECT_EQ(t, out[0], 0);
	KTEST_EXPECT_EQ(t, out[1], '#');

	KTEST_EXPECT_EQ(t, ucs2_as_utf8(out, mixed, sizeof(out)), sizeof(mixed_utf8));
	KTEST_EXPECT_MEMEQ(t, out, mixed_utf8, sizeof(mixed_utf8));
	KTEST_EXPECT_EQ(t, out[sizeof(mixed_utf8)], 0);
	// A unit that does not fit ends the conversion, even if later ones would.
	KTEST_EXPECT_EQ(t, ucs2_as_utf8(out, mixed, 5), 3UL);
	KTEST_EXPECT_EQ(t, out[3], 0);
}
