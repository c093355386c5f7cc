// String helpers: sizes, escaping and unescaping, lookups, trimming, padded copies.
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/string.h>
#include <orvex/string_helpers.h>
#include "lib/tests/test_prng.h"
#include <testing/ktest/ktest.h>

KTEST_SUITE(string_helpers, KTEST_BOOT);

namespace {

constexpr string_size_units U10 = STRING_UNITS_10;
constexpr string_size_units U2 = STRING_UNITS_2;

} // namespace

KTEST(string_helpers, get_size)
{
	static const struct {
		u64 size, blk;
		string_size_units units;
		const char *want;
	} cases[] = {
		{ 1536, 1, U2, "1.50 KiB" },
		{ 1024, 1, U10, "1.02 kB" },
		{ 999, 1, U10, "999 B" },
		{ 1, 1, U10, "1.00 B" },
		{ 0, 1, U10, "0 B" },
		{ 5, 0, U2, "0 B" },
		{ 1000, 1, U10 | STRING_UNITS_NO_SPACE | STRING_UNITS_NO_BYTES, "1.00k" },
		{ 1024, 1, U2 | STRING_UNITS_NO_BYTES, "1.00 Ki" },
		{ 1023, 1, U2, "1023 B" },
		{ 1024, 1, U2, "1.00 KiB" },
		// Rounding boundaries: the decimals are fixed before rounding, so a carry into
		// the next decade keeps them.
		{ 9994, 1, U10, "9.99 kB" },
		{ 9995, 1, U10, "10.00 kB" },
		{ 99949, 1, U10, "99.9 kB" },
		{ 99950, 1, U10, "100.0 kB" },
		{ 999499, 1, U10, "999 kB" },
		{ 999500, 1, U10, "1000 kB" },
		{ 10234, 1, U2, "9.99 KiB" },
		{ 10235, 1, U2, "10.00 KiB" },
		{ 1048063, 1, U2, "1023 KiB" },
		{ 1048064, 1, U2, "1024 KiB" },
		// Block counts: both factors are reduced below 2^32 before multiplying.
		{ 512, 8, U2, "4.00 KiB" },
		{ 1, 1ULL << 40, U2, "1.00 TiB" },
		{ 3, 1ULL << 33, U10, "25.8 GB" },
		{ 1000000, 1000000, U10, "1.00 TB" },
		{ ~0ULL, 1, U2, "16.0 EiB" },
		{ ~0ULL, 1, U10, "18.4 EB" },
		{ ~0ULL, ~0ULL, U10, "340 UNKB" },
	};
	for (const auto &c : cases) {
		char buf[32];
		int len = string_get_size(c.size, c.blk, c.units, buf, sizeof(buf));

		KTEST_EXPECT_STREQ(t, buf, c.want);
		KTEST_EXPECT_EQ(t, len, (int)strlen(c.want));
	}

	// A short buffer keeps a terminated start and reports the full length.
	char buf[4];
	KTEST_EXPECT_EQ(t, string_get_size(1536, 1, U2, buf, sizeof(buf)), 8);
	KTEST_EXPECT_STREQ(t, buf, "1.5");
}

KTEST(string_helpers, escape_classes)
{
	static const struct {
		const char *in;
		size_t len;
		unsigned int flags;
		const char *only;
		const char *want;
		size_t want_len; // 0: strlen(want)
	} cases[] = {
		{ "\n", 1, ESCAPE_SPACE, nullptr, "\\n" },
		{ "\n", 1, ESCAPE_OCTAL, nullptr, "\\012" },
		{ "\n", 1, ESCAPE_HEX, nullptr, "\\x0a" },
		{ "\t\n\v\f\r", 5, ESCAPE_SPACE, nullptr, "\\t\\n\\v\\f\\r" },
		{ "\b", 1, ESCAPE_SPACE, nullptr, "\b" }, // not a space escape: copied
		{ "\"\\\a\e", 4, ESCAPE_SPECIAL, nullptr, "\\\"\\\\\\a\\e" },
		{ "\0", 1, ESCAPE_NULL, nullptr, "\\0" },
		{ "\0", 1, ESCAPE_OCTAL, nullptr, "\\000" },
		{ "\0", 1, ESCAPE_ANY, nullptr, "\\0" }, // NUL comes before octal
		{ "\n", 1, ESCAPE_ANY, nullptr, "\\n" }, // space comes before octal
		{ "a", 1, ESCAPE_ANY, nullptr, "\\141" },
		{ "\x81" "a\xe9", 3, ESCAPE_ANY_KEEP_PRINTABLE, nullptr, "\\201a\xe9" },
		{ "a\x80", 2, ESCAPE_HEX | ESCAPE_KEEP_ASCII, nullptr, "a\\x80" },
		{ "a\n", 2, ESCAPE_HEX | ESCAPE_KEEP_ASCII, nullptr, "a\n" },
		{ "a\n\xe9", 3, ESCAPE_HEX | ESCAPE_KEEP_ASCII_PRINTABLE, nullptr, "a\\x0a\\xe9" },
		{ "ab", 2, ESCAPE_SPACE | ESCAPE_OCTAL, nullptr, "\\141\\142" },
		{ "\xff", 1, 0, nullptr, "\xff" },
		// A set restricts the escaping to its bytes...
		{ "abc", 3, ESCAPE_HEX, "ab", "\\x61\\x62c" },
		{ "a\nb", 3, ESCAPE_ANY, "\n", "a\\nb" },
		// ...or, with ESCAPE_EXTRA_SET, adds them to what is escaped anyway.
		{ "abc\n", 4, ESCAPE_HEX | ESCAPE_KEEP_PRINTABLE | ESCAPE_EXTRA_SET, "b",
		  "a\\x62c\\x0a" },
		// An empty set is no set; the terminator of a set is not a member of it.
		{ "\n", 1, ESCAPE_SPACE, "", "\\n" },
		{ "\0a", 2, ESCAPE_HEX, "a", "\0\\x61", 5 },
	};
	for (const auto &c : cases) {
		char out[32];
		size_t want_len = c.want_len ? c.want_len : strlen(c.want);
		int len = string_escape_mem(c.in, c.len, out, sizeof(out), c.flags, c.only);

		KTEST_EXPECT_EQ(t, len, (int)want_len);
		KTEST_EXPECT_MEMEQ(t, out, c.want, want_len);
	}
}

KTEST(string_helpers, escape_bounds)
{
	// The full length is returned whatever the room; nothing past osz is written.
	char out[8];
	memset(out, '#', sizeof(out));
	KTEST_EXPECT_EQ(t, string_escape_mem("\n\n", 2, out, 5, ESCAPE_HEX, nullptr), 8);
	KTEST_EXPECT_TRUE(t, !memcmp(out, "\\x0a\\###", 8));
	KTEST_EXPECT_EQ(t, string_escape_mem("\n\nab", 4, nullptr, 0, ESCAPE_OCTAL, nullptr), 16);
	KTEST_EXPECT_EQ(t, string_escape_mem("", 0, nullptr, 0, ESCAPE_OCTAL, nullptr), 0);
}

KTEST(string_helpers, unescape)
{
	static const struct {
		const char *in;
		unsigned int flags;
		size_t size;
		const char *want;
		int len;
	} cases[] = {
		{ "\\x4z", UNESCAPE_HEX, 0, "\x04z", 2 },
		{ "\\x41\\x4", UNESCAPE_HEX, 0, "A\x04", 2 },
		{ "\\xg", UNESCAPE_HEX, 0, "\\xg", 3 },
		{ "\\101", UNESCAPE_OCTAL, 0, "A", 1 },
		{ "\\777", UNESCAPE_OCTAL, 0, "\x3f" "7", 2 },
		{ "\\1234", UNESCAPE_OCTAL, 0, "S4", 2 },
		{ "\\q", UNESCAPE_ANY, 0, "\\q", 2 },
		{ "\\n\\t\\r\\v\\f", UNESCAPE_SPACE, 0, "\n\t\r\v\f", 5 },
		{ "\\\"\\\\\\a\\e", UNESCAPE_SPECIAL, 0, "\"\\\a\e", 4 },
		{ "\\n", UNESCAPE_OCTAL, 0, "\\n", 2 }, // class not enabled
		{ "\\n", 0, 0, "\\n", 2 },
		{ "ab\\", UNESCAPE_ANY, 0, "ab\\", 3 }, // a final backslash is kept
		{ "\\x41\\101\\n\\\\", UNESCAPE_ANY, 0, "AA\n\\", 4 },
		// size counts the terminator.
		{ "abcdef", 0, 4, "abc", 3 },
		{ "abc", 0, 1, "", 0 },
		{ "a\\n", UNESCAPE_SPACE, 3, "a\\", 2 }, // no room left to read the escape
		{ "a\\n", UNESCAPE_SPACE, 4, "a\n", 2 },
	};
	for (const auto &c : cases) {
		char src[32], dst[32];

		strscpy(src, c.in);
		memset(dst, '#', sizeof(dst));
		KTEST_EXPECT_EQ(t, string_unescape(src, dst, c.size, c.flags), c.len);
		KTEST_EXPECT_MEMEQ(t, dst, c.want, (size_t)c.len + 1);
	}

	// In place.
	char buf[] = "x\\x41\\ty";
	KTEST_EXPECT_EQ(t, string_unescape(buf, buf, 0, UNESCAPE_ANY), 4);
	KTEST_EXPECT_STREQ(t, buf, "xA\ty");
}

KTEST(string_helpers, escape_round_trips)
{
	// Each escape class with the matching unescape class gives the bytes back, for every
	// byte value that the escape turns into an escape sequence.
	static const struct {
		unsigned int escape;
		unsigned int unescape;
		const char *only;
		bool nul_ok; // NUL itself gets escaped
	} pairs[] = {
		{ ESCAPE_OCTAL, UNESCAPE_OCTAL, nullptr, true },
		{ ESCAPE_HEX, UNESCAPE_HEX, nullptr, true },
		{ ESCAPE_ANY, UNESCAPE_ANY, nullptr, true },
		{ ESCAPE_SPACE | ESCAPE_SPECIAL, UNESCAPE_SPACE | UNESCAPE_SPECIAL, nullptr, false },
		{ ESCAPE_SPACE | ESCAPE_SPECIAL | ESCAPE_NULL | ESCAPE_HEX, UNESCAPE_ANY, nullptr, true },
		// Printable bytes kept, the backslash added to the escaped ones.
		{ ESCAPE_HEX | ESCAPE_KEEP_PRINTABLE | ESCAPE_EXTRA_SET, UNESCAPE_HEX, "\\", true },
		{ ESCAPE_HEX | ESCAPE_KEEP_ASCII_PRINTABLE | ESCAPE_EXTRA_SET, UNESCAPE_HEX, "\\", true },
	};
	test_prng rng(0x9e3779b97f4a7c15ULL);

	for (const auto &p : pairs) {
		for (int round = 0; round < 40; round++) {
			char in[48], esc[48 * 4 + 1], back[48 * 4 + 1];
			size_t n = 1 + rng.next() % sizeof(in);

			for (size_t i = 0; i < n; i++) {
				in[i] = (char)rng.next();
				if (!p.nul_ok && !in[i])
					in[i] = 'z';
			}
			int len = string_escape_mem(in, n, esc, sizeof(esc) - 1, p.escape, p.only);
			KTEST_ASSERT_TRUE(t, len > 0 && len < (int)sizeof(esc));
			esc[len] = '\0';
			KTEST_ASSERT_EQ(t, strnlen(esc, len), (size_t)len);
			int got = string_unescape(esc, back, sizeof(back), p.unescape);

			if (got != (int)n || memcmp(back, in, n))
				ktest_fail(t, __FILE__, __LINE__,
					   "escape %#x / unescape %#x: %d bytes back of %zu",
					   p.escape, p.unescape, got, n);
		}
	}
}

KTEST(string_helpers, lookups)
{
	KTEST_EXPECT_TRUE(t, sysfs_streq("abc", "abc"));
	KTEST_EXPECT_TRUE(t, sysfs_streq("abc", "abc\n"));
	KTEST_EXPECT_TRUE(t, sysfs_streq("abc\n", "abc"));
	KTEST_EXPECT_FALSE(t, sysfs_streq("abc", "abc\n\n"));
	KTEST_EXPECT_FALSE(t, sysfs_streq("abc\n\n", "abc"));
	KTEST_EXPECT_FALSE(t, sysfs_streq("abc", "ab"));
	KTEST_EXPECT_FALSE(t, sysfs_streq("abc\n", "abd"));
	KTEST_EXPECT_TRUE(t, sysfs_streq("", "\n"));
	KTEST_EXPECT_TRUE(t, sysfs_streq("a\n", "a\n"));

	static const char *const modes[] = { "off", "on", "auto", nullptr, "hidden" };
	KTEST_EXPECT_EQ(t, match_string(modes, ARRAY_SIZE(modes), "on"), 1);
	KTEST_EXPECT_EQ(t, match_string(modes, ARRAY_SIZE(modes), "auto"), 2);
	KTEST_EXPECT_EQ(t, match_string(modes, ARRAY_SIZE(modes), "on\n"), -EINVAL);
	KTEST_EXPECT_EQ(t, match_string(modes, ARRAY_SIZE(modes), "hidden"), -EINVAL); // after NULL
	KTEST_EXPECT_EQ(t, match_string(modes, 1, "on"), -EINVAL);
	KTEST_EXPECT_EQ(t, match_string(modes, 0, "off"), -EINVAL);
	KTEST_EXPECT_EQ(t, __sysfs_match_string(modes, ARRAY_SIZE(modes), "on\n"), 1);
	KTEST_EXPECT_EQ(t, __sysfs_match_string(modes, ARRAY_SIZE(modes), "of"), -EINVAL);
	KTEST_EXPECT_EQ(t, __sysfs_match_string(modes, 0, "off"), -EINVAL);
}

KTEST(string_helpers, trim_and_replace)
{
	char s1[] = "  a b  ";
	char *r = strim(s1);
	KTEST_EXPECT_TRUE(t, r == s1 + 2);
	KTEST_EXPECT_STREQ(t, r, "a b");
	KTEST_EXPECT_EQ(t, s1[5], '\0');

	char s2[] = " \t\n ";
	KTEST_EXPECT_STREQ(t, strim(s2), "");
	char s3[] = "";
	KTEST_EXPECT_TRUE(t, strim(s3) == s3);
	char s4[] = "x\n";
	KTEST_EXPECT_STREQ(t, strim(s4), "x");

	KTEST_EXPECT_STREQ(t, skip_spaces(" \t\v\f\r\nz "), "z ");
	KTEST_EXPECT_STREQ(t, skip_spaces(""), "");

	char path[] = "a/b//c";
	char *end = strreplace(path, '/', '!');
	KTEST_EXPECT_STREQ(t, path, "a!b!!c");
	KTEST_EXPECT_TRUE(t, end == path + 6);
	KTEST_EXPECT_TRUE(t, strreplace(path, 'q', 'x') == path + 6);
}

KTEST(string_helpers, copy_and_pad)
{
	char dst[8];

	memset(dst, '#', sizeof(dst));
	memcpy_and_pad(dst, 6, "abc", 3, '.');
	KTEST_EXPECT_TRUE(t, !memcmp(dst, "abc...##", 8));

	// count at least dest_len: exactly dest_len bytes copied, no padding.
	memset(dst, '#', sizeof(dst));
	memcpy_and_pad(dst, 4, "abcdef", 6, '.');
	KTEST_EXPECT_TRUE(t, !memcmp(dst, "abcd####", 8));
	memset(dst, '#', sizeof(dst));
	memcpy_and_pad(dst, 3, "abc", 3, '.');
	KTEST_EXPECT_TRUE(t, !memcmp(dst, "abc#####", 8));
	memcpy_and_pad(dst, 0, "abc", 3, '.');
	KTEST_EXPECT_EQ(t, dst[0], 'a');
}
