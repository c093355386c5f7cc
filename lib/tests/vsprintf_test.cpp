// Tests of the formatted output engine and of vsscanf.
#include "testing/ktest/ktest.h"
#include "lib/vsprintf.h"
#include "lib/tests/log_watch.h"
#include <orvex/err.h>
#include <orvex/panic.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

KTEST_SUITE(vsprintf, KTEST_BOOT);

namespace {

// Expected texts of the conversions this formatter shares with C's printf, as the C library
// prints them. (Where this formatter differs on purpose, cases are in the tests below.)
const struct {
	const char *fmt;
	long long v;
	const char *want;
} int_cases[] = {
	{ "%d", 0, "0" },
	{ "%d", 7, "7" },
	{ "%d", -42, "-42" },
	{ "%d", 511, "511" },
	{ "%d", 98304, "98304" },
	{ "%d", -2147483648, "-2147483648" },
	{ "%5d", 0, "    0" },
	{ "%5d", 7, "    7" },
	{ "%5d", -42, "  -42" },
	{ "%5d", 511, "  511" },
	{ "%5d", 98304, "98304" },
	{ "%5d", -2147483648, "-2147483648" },
	{ "%-5d|", 0, "0    |" },
	{ "%-5d|", 7, "7    |" },
	{ "%-5d|", -42, "-42  |" },
	{ "%-5d|", 511, "511  |" },
	{ "%-5d|", 98304, "98304|" },
	{ "%-5d|", -2147483648, "-2147483648|" },
	{ "%05d", 0, "00000" },
	{ "%05d", 7, "00007" },
	{ "%05d", -42, "-0042" },
	{ "%05d", 511, "00511" },
	{ "%05d", 98304, "98304" },
	{ "%05d", -2147483648, "-2147483648" },
	{ "%+d", 0, "+0" },
	{ "%+d", 7, "+7" },
	{ "%+d", -42, "-42" },
	{ "%+d", 511, "+511" },
	{ "%+d", 98304, "+98304" },
	{ "%+d", -2147483648, "-2147483648" },
	{ "% d", 0, " 0" },
	{ "% d", 7, " 7" },
	{ "% d", -42, "-42" },
	{ "% d", 511, " 511" },
	{ "% d", 98304, " 98304" },
	{ "% d", -2147483648, "-2147483648" },
	{ "%-+5d|", 0, "+0   |" },
	{ "%-+5d|", 7, "+7   |" },
	{ "%-+5d|", -42, "-42  |" },
	{ "%-+5d|", 511, "+511 |" },
	{ "%-+5d|", 98304, "+98304|" },
	{ "%-+5d|", -2147483648, "-2147483648|" },
	{ "% 05d", 0, " 0000" },
	{ "% 05d", 7, " 0007" },
	{ "% 05d", -42, "-0042" },
	{ "% 05d", 511, " 0511" },
	{ "% 05d", 98304, " 98304" },
	{ "% 05d", -2147483648, "-2147483648" },
	{ "%.3d", 0, "000" },
	{ "%.3d", 7, "007" },
	{ "%.3d", -42, "-042" },
	{ "%.3d", 511, "511" },
	{ "%.3d", 98304, "98304" },
	{ "%.3d", -2147483648, "-2147483648" },
	{ "%8.3d", 0, "     000" },
	{ "%8.3d", 7, "     007" },
	{ "%8.3d", -42, "    -042" },
	{ "%8.3d", 511, "     511" },
	{ "%8.3d", 98304, "   98304" },
	{ "%8.3d", -2147483648, "-2147483648" },
	{ "%-8.3d|", 0, "000     |" },
	{ "%-8.3d|", 7, "007     |" },
	{ "%-8.3d|", -42, "-042    |" },
	{ "%-8.3d|", 511, "511     |" },
	{ "%-8.3d|", 98304, "98304   |" },
	{ "%-8.3d|", -2147483648, "-2147483648|" },
	{ "%u", 0, "0" },
	{ "%u", 7, "7" },
	{ "%u", -42, "4294967254" },
	{ "%u", 511, "511" },
	{ "%u", 98304, "98304" },
	{ "%u", -2147483648, "2147483648" },
	{ "%x", 0, "0" },
	{ "%x", 7, "7" },
	{ "%x", -42, "ffffffd6" },
	{ "%x", 511, "1ff" },
	{ "%x", 98304, "18000" },
	{ "%x", -2147483648, "80000000" },
	{ "%X", 0, "0" },
	{ "%X", 7, "7" },
	{ "%X", -42, "FFFFFFD6" },
	{ "%X", 511, "1FF" },
	{ "%X", 98304, "18000" },
	{ "%X", -2147483648, "80000000" },
	{ "%#x", 7, "0x7" },
	{ "%#x", -42, "0xffffffd6" },
	{ "%#x", 511, "0x1ff" },
	{ "%#x", 98304, "0x18000" },
	{ "%#x", -2147483648, "0x80000000" },
	{ "%#o", 7, "07" },
	{ "%#o", -42, "037777777726" },
	{ "%#o", 511, "0777" },
	{ "%#o", 98304, "0300000" },
	{ "%#o", -2147483648, "020000000000" },
	{ "%#8x", 7, "     0x7" },
	{ "%#8x", -42, "0xffffffd6" },
	{ "%#8x", 511, "   0x1ff" },
	{ "%#8x", 98304, " 0x18000" },
	{ "%#8x", -2147483648, "0x80000000" },
	{ "%-#8x|", 7, "0x7     |" },
	{ "%-#8x|", -42, "0xffffffd6|" },
	{ "%-#8x|", 511, "0x1ff   |" },
	{ "%-#8x|", 98304, "0x18000 |" },
	{ "%-#8x|", -2147483648, "0x80000000|" },
	{ "%#08x", 7, "0x000007" },
	{ "%#08x", -42, "0xffffffd6" },
	{ "%#08x", 511, "0x0001ff" },
	{ "%#08x", 98304, "0x018000" },
	{ "%#08x", -2147483648, "0x80000000" },
	{ "%.5x", 0, "00000" },
	{ "%.5x", 7, "00007" },
	{ "%.5x", -42, "ffffffd6" },
	{ "%.5x", 511, "001ff" },
	{ "%.5x", 98304, "18000" },
	{ "%.5x", -2147483648, "80000000" },
	{ "%hhd", 0, "0" },
	{ "%hhd", 7, "7" },
	{ "%hhd", -42, "-42" },
	{ "%hhd", 511, "-1" },
	{ "%hhd", 98304, "0" },
	{ "%hhd", -2147483648, "0" },
	{ "%hhu", 0, "0" },
	{ "%hhu", 7, "7" },
	{ "%hhu", -42, "214" },
	{ "%hhu", 511, "255" },
	{ "%hhu", 98304, "0" },
	{ "%hhu", -2147483648, "0" },
	{ "%hhx", 0, "0" },
	{ "%hhx", 7, "7" },
	{ "%hhx", -42, "d6" },
	{ "%hhx", 511, "ff" },
	{ "%hhx", 98304, "0" },
	{ "%hhx", -2147483648, "0" },
	{ "%hd", 0, "0" },
	{ "%hd", 7, "7" },
	{ "%hd", -42, "-42" },
	{ "%hd", 511, "511" },
	{ "%hd", 98304, "-32768" },
	{ "%hd", -2147483648, "0" },
	{ "%hu", 0, "0" },
	{ "%hu", 7, "7" },
	{ "%hu", -42, "65494" },
	{ "%hu", 511, "511" },
	{ "%hu", 98304, "32768" },
	{ "%hu", -2147483648, "0" },
	{ "%i", 0, "0" },
	{ "%i", 7, "7" },
	{ "%i", -42, "-42" },
	{ "%i", 511, "511" },
	{ "%i", 98304, "98304" },
	{ "%i", -2147483648, "-2147483648" },
	{ "%3c|", 65, "  A|" },
	{ "%-3c|", 65, "A  |" },
};

const struct {
	const char *fmt;
	unsigned long long v;
	const char *want;
} long_cases[] = {
	{ "%lld", 0ULL, "0" },
	{ "%lld", 0x8000000000000000ULL, "-9223372036854775808" },
	{ "%lld", 0xffffffffffffffffULL, "-1" },
	{ "%lld", 0x112210f47de98115ULL, "1234567890123456789" },
	{ "%lld", 0x2386f26fc0ffffULL, "9999999999999999" },
	{ "%lld", 0x2386f26fc10000ULL, "10000000000000000" },
	{ "%lld", 0x5f5e0ffULL, "99999999" },
	{ "%lld", 0x5f5e100ULL, "100000000" },
	{ "%llu", 0ULL, "0" },
	{ "%llu", 0x8000000000000000ULL, "9223372036854775808" },
	{ "%llu", 0xffffffffffffffffULL, "18446744073709551615" },
	{ "%llu", 0x112210f47de98115ULL, "1234567890123456789" },
	{ "%llu", 0x2386f26fc0ffffULL, "9999999999999999" },
	{ "%llu", 0x2386f26fc10000ULL, "10000000000000000" },
	{ "%llu", 0x5f5e0ffULL, "99999999" },
	{ "%llu", 0x5f5e100ULL, "100000000" },
	{ "%llx", 0ULL, "0" },
	{ "%llx", 0x8000000000000000ULL, "8000000000000000" },
	{ "%llx", 0xffffffffffffffffULL, "ffffffffffffffff" },
	{ "%llx", 0x112210f47de98115ULL, "112210f47de98115" },
	{ "%llx", 0x2386f26fc0ffffULL, "2386f26fc0ffff" },
	{ "%llx", 0x2386f26fc10000ULL, "2386f26fc10000" },
	{ "%llx", 0x5f5e0ffULL, "5f5e0ff" },
	{ "%llx", 0x5f5e100ULL, "5f5e100" },
	{ "%#llo", 0x8000000000000000ULL, "01000000000000000000000" },
	{ "%#llo", 0xffffffffffffffffULL, "01777777777777777777777" },
	{ "%#llo", 0x112210f47de98115ULL, "0104420417217572300425" },
	{ "%#llo", 0x2386f26fc0ffffULL, "0434157115760177777" },
	{ "%#llo", 0x2386f26fc10000ULL, "0434157115760200000" },
	{ "%#llo", 0x5f5e0ffULL, "0575360377" },
	{ "%#llo", 0x5f5e100ULL, "0575360400" },
	{ "%lu", 0ULL, "0" },
	{ "%lu", 0x8000000000000000ULL, "9223372036854775808" },
	{ "%lu", 0xffffffffffffffffULL, "18446744073709551615" },
	{ "%lu", 0x112210f47de98115ULL, "1234567890123456789" },
	{ "%lu", 0x2386f26fc0ffffULL, "9999999999999999" },
	{ "%lu", 0x2386f26fc10000ULL, "10000000000000000" },
	{ "%lu", 0x5f5e0ffULL, "99999999" },
	{ "%lu", 0x5f5e100ULL, "100000000" },
	{ "%ld", 0ULL, "0" },
	{ "%ld", 0x8000000000000000ULL, "-9223372036854775808" },
	{ "%ld", 0xffffffffffffffffULL, "-1" },
	{ "%ld", 0x112210f47de98115ULL, "1234567890123456789" },
	{ "%ld", 0x2386f26fc0ffffULL, "9999999999999999" },
	{ "%ld", 0x2386f26fc10000ULL, "10000000000000000" },
	{ "%ld", 0x5f5e0ffULL, "99999999" },
	{ "%ld", 0x5f5e100ULL, "100000000" },
	{ "%zu", 0ULL, "0" },
	{ "%zu", 0x8000000000000000ULL, "9223372036854775808" },
	{ "%zu", 0xffffffffffffffffULL, "18446744073709551615" },
	{ "%zu", 0x112210f47de98115ULL, "1234567890123456789" },
	{ "%zu", 0x2386f26fc0ffffULL, "9999999999999999" },
	{ "%zu", 0x2386f26fc10000ULL, "10000000000000000" },
	{ "%zu", 0x5f5e0ffULL, "99999999" },
	{ "%zu", 0x5f5e100ULL, "100000000" },
	{ "%zd", 0ULL, "0" },
	{ "%zd", 0x8000000000000000ULL, "-9223372036854775808" },
	{ "%zd", 0xffffffffffffffffULL, "-1" },
	{ "%zd", 0x112210f47de98115ULL, "1234567890123456789" },
	{ "%zd", 0x2386f26fc0ffffULL, "9999999999999999" },
	{ "%zd", 0x2386f26fc10000ULL, "10000000000000000" },
	{ "%zd", 0x5f5e0ffULL, "99999999" },
	{ "%zd", 0x5f5e100ULL, "100000000" },
	{ "%20lld", 0ULL, "                   0" },
	{ "%20lld", 0x8000000000000000ULL, "-9223372036854775808" },
	{ "%20lld", 0xffffffffffffffffULL, "                  -1" },
	{ "%20lld", 0x112210f47de98115ULL, " 1234567890123456789" },
	{ "%20lld", 0x2386f26fc0ffffULL, "    9999999999999999" },
	{ "%20lld", 0x2386f26fc10000ULL, "   10000000000000000" },
	{ "%20lld", 0x5f5e0ffULL, "            99999999" },
	{ "%20lld", 0x5f5e100ULL, "           100000000" },
	{ "%-22lld|", 0ULL, "0                     |" },
	{ "%-22lld|", 0x8000000000000000ULL, "-9223372036854775808  |" },
	{ "%-22lld|", 0xffffffffffffffffULL, "-1                    |" },
	{ "%-22lld|", 0x112210f47de98115ULL, "1234567890123456789   |" },
	{ "%-22lld|", 0x2386f26fc0ffffULL, "9999999999999999      |" },
	{ "%-22lld|", 0x2386f26fc10000ULL, "10000000000000000     |" },
	{ "%-22lld|", 0x5f5e0ffULL, "99999999              |" },
	{ "%-22lld|", 0x5f5e100ULL, "100000000             |" },
	{ "%+lld", 0ULL, "+0" },
	{ "%+lld", 0x8000000000000000ULL, "-9223372036854775808" },
	{ "%+lld", 0xffffffffffffffffULL, "-1" },
	{ "%+lld", 0x112210f47de98115ULL, "+1234567890123456789" },
	{ "%+lld", 0x2386f26fc0ffffULL, "+9999999999999999" },
	{ "%+lld", 0x2386f26fc10000ULL, "+10000000000000000" },
	{ "%+lld", 0x5f5e0ffULL, "+99999999" },
	{ "%+lld", 0x5f5e100ULL, "+100000000" },
};

const struct {
	const char *fmt;
	const char *s;
	const char *want;
} str_cases[] = {
	{ "%s", "ab", "ab" },
	{ "%s", "", "" },
	{ "%s", "hello world", "hello world" },
	{ "%5s", "ab", "   ab" },
	{ "%5s", "", "     " },
	{ "%5s", "hello world", "hello world" },
	{ "%-5s|", "ab", "ab   |" },
	{ "%-5s|", "", "     |" },
	{ "%-5s|", "hello world", "hello world|" },
	{ "%.1s", "ab", "a" },
	{ "%.1s", "", "" },
	{ "%.1s", "hello world", "h" },
	{ "%.0s|", "ab", "|" },
	{ "%.0s|", "", "|" },
	{ "%.0s|", "hello world", "|" },
	{ "%5.2s", "ab", "   ab" },
	{ "%5.2s", "", "     " },
	{ "%5.2s", "hello world", "   he" },
	{ "%-8.3s|", "ab", "ab      |" },
	{ "%-8.3s|", "", "        |" },
	{ "%-8.3s|", "hello world", "hel     |" },
};

} // namespace

namespace {

char out[128];

// Formats into out (filled with 'Q' first) with a format the compiler does not check, so
// that unsupported conversions can be tested.
__attribute__((format(printf, 2, 0))) int fmt_into(size_t size, const char *fmt, va_list args)
{
	memset(out, 'Q', sizeof(out));
	return vsnprintf(out, size, fmt, args);
}

int fmt_out(size_t size, const char *fmt, ...)
{
	va_list args;
	int r;

	va_start(args, fmt);
	r = fmt_into(size, fmt, args);
	va_end(args);
	return r;
}

void expect_text(struct ktest *t, int line, int r, const char *fmt, const char *want)
{
	if (r != (int)strlen(want) || strcmp(out, want))
		ktest_fail(t, __FILE__, line, "format \"%s\": got %d \"%s\", expected \"%s\"", fmt,
			   r, out, want);
}

// sscanf with a format the compiler does not check, for malformed scan sets.
int scan(const char *buf, const char *fmt, ...)
{
	va_list args;
	int r;

	va_start(args, fmt);
	r = vsscanf(buf, fmt, args);
	va_end(args);
	return r;
}

#define EXPECT_FMT(want, fmt, ...)                                                      \
	expect_text(t, __LINE__, fmt_out(sizeof(out), fmt, ##__VA_ARGS__), fmt, want)

} // namespace

KTEST(vsprintf, integers_like_c)
{
	for (const auto &c : int_cases)
		expect_text(t, __LINE__, fmt_out(sizeof(out), c.fmt, (int)c.v), c.fmt, c.want);
	for (const auto &c : long_cases)
		expect_text(t, __LINE__, fmt_out(sizeof(out), c.fmt, c.v), c.fmt, c.want);
}

KTEST(vsprintf, strings_like_c)
{
	for (const auto &c : str_cases)
		expect_text(t, __LINE__, fmt_out(sizeof(out), c.fmt, c.s), c.fmt, c.want);
}

// Where this formatter differs from C's printf.
KTEST(vsprintf, own_rules)
{
	EXPECT_FMT("0x0", "%#x", 0);
	EXPECT_FMT("0X0", "%#X", 0);
	EXPECT_FMT("0", "%#o", 0);
	EXPECT_FMT("0", "%.0d", 0);	    // a zero value always has its digit
	EXPECT_FMT("00000007", "%08.3d", 7); // zero padding holds with a precision
	EXPECT_FMT("-0042", "%05d", -42);   // sign first, then the zeros
	EXPECT_FMT("7    ", "%-5d", 7);
	EXPECT_FMT("007", "%.3d", 7);
	EXPECT_FMT("0x0000ff", "%#08x", 255);
	EXPECT_FMT("0010", "%#.3o", 8);	    // the octal prefix comes on top of the precision
	EXPECT_FMT("%", "%5%");
	EXPECT_FMT("-5 -6", "%zd %td", (ssize_t)-5, (ptrdiff_t)-6);
	EXPECT_FMT("a=1 b=0x2 c=z %", "a=%d b=%#x c=%c %%", 1, 2, 'z');
}

KTEST(vsprintf, star_arguments)
{
	EXPECT_FMT("7   |", "%*d|", -4, 7); // a negative width aligns left
	EXPECT_FMT("    7", "%*d", 5, 7);
	EXPECT_FMT("|", "%.*s|", -1, "abc"); // a negative precision is 0
	EXPECT_FMT("ab", "%.*s", 2, "abc");
	EXPECT_FMT("  00042", "%*.*d", 7, 5, 42);

	// Oversized values are clamped (and warned about once): the output length shows it.
	KTEST_EXPECT_EQ(t, fmt_out(8, "%*d", 1 << 24, 1), 8388607);
	KTEST_EXPECT_STREQ(t, out, "       ");
	KTEST_EXPECT_EQ(t, fmt_out(8, "%*d", -(1 << 24), 1), 8388607);
	KTEST_EXPECT_STREQ(t, out, "1      ");
	KTEST_EXPECT_EQ(t, fmt_out(8, "%.*d", 40000, 1), 32767);
	KTEST_EXPECT_STREQ(t, out, "0000000");
	// A literal width is taken modulo 2^24.
	EXPECT_FMT("5", "%16777217d", 5);
}

KTEST(vsprintf, bounds)
{
	memset(out, 'Q', sizeof(out));
	KTEST_EXPECT_EQ(t, snprintf(out, 0, "abc"), 3);
	KTEST_EXPECT_EQ(t, out[0], 'Q');

	KTEST_EXPECT_EQ(t, fmt_out(3, "abcdef"), 6);
	KTEST_EXPECT_MEMEQ(t, out, "ab\0Q", 4);
	KTEST_EXPECT_EQ(t, scnprintf(out, 3, "abcdef"), 2);
	KTEST_EXPECT_EQ(t, scnprintf(out, 0, "abcdef"), 0);
	KTEST_EXPECT_EQ(t, scnprintf(out, 10, "abc"), 3);
	KTEST_EXPECT_EQ(t, fmt_out(1, "%d", 12345), 5);
	KTEST_EXPECT_MEMEQ(t, out, "\0Q", 2);

	// A size above INT_MAX is refused with a one-time warning (a trace and the warning
	// taint), and nothing is written.
	log_watch w;
	KTEST_EXPECT_EQ(t, fmt_out(0x80000000UL, "abc"), 0);
	KTEST_EXPECT_EQ(t, out[0], 'Q');
	KTEST_EXPECT_EQ(t, fmt_out(~0UL, "abc"), 0);
	KTEST_EXPECT_EQ(t, w.count("at lib/vsprintf.cpp"), 1);
	KTEST_EXPECT_TRUE(t, tainted_mask & (1UL << TAINT_WARN));
	KTEST_EXPECT_EQ(t, fmt_out(0x7fffffffUL, "abc"), 3);
	KTEST_EXPECT_STREQ(t, out, "abc");

	// A right-justified field cut by the end keeps its leading blanks and loses its tail.
	KTEST_EXPECT_EQ(t, fmt_out(5, "%8s", "abcdefg"), 8);
	KTEST_EXPECT_MEMEQ(t, out, " abc\0Q", 6);
	KTEST_EXPECT_EQ(t, fmt_out(6, "%8s", "abc"), 8);
	KTEST_EXPECT_MEMEQ(t, out, "     \0Q", 7);
	KTEST_EXPECT_EQ(t, fmt_out(4, "%6d", 42), 6);
	KTEST_EXPECT_MEMEQ(t, out, "   \0Q", 5);
	KTEST_EXPECT_EQ(t, fmt_out(5, "x%-6sy", "ab"), 8);
	KTEST_EXPECT_MEMEQ(t, out, "xab \0Q", 6);

	// A NUL character is output like any other.
	KTEST_EXPECT_EQ(t, fmt_out(8, "a%cb", 0), 3);
	KTEST_EXPECT_MEMEQ(t, out, "a\0b\0Q", 5);

	char big[16];
	KTEST_EXPECT_EQ(t, sprintf(big, "%s-%u", "x", 99U), 4);
	KTEST_EXPECT_STREQ(t, big, "x-99");
}

KTEST(vsprintf, bad_pointers)
{
	EXPECT_FMT("(null)", "%s", (char *)NULL);
	EXPECT_FMT("(nu", "%.3s", (char *)NULL);
	EXPECT_FMT("  (null)", "%8s", (char *)NULL);
	EXPECT_FMT("(efault)", "%s", (char *)16);
	EXPECT_FMT("(efault)", "%s", (char *)4095);
	EXPECT_FMT("(efault)", "%s", (char *)ERR_PTR(-22));
}

// Unsupported conversions end the output there (and warn once).
KTEST(vsprintf, unsupported_conversions)
{
	static const struct {
		const char *fmt;
		const char *want;
	} cases[] = {
		{ "ab%ncd", "ab" },
		{ "x%Zdy", "x" },
		{ "x%jdy", "x" },
		{ "x%qy", "x" },
		{ "abc%", "abc" },
	};
	int n = 0;

	for (const auto &c : cases)
		expect_text(t, __LINE__, fmt_out(sizeof(out), c.fmt, &n, 1, 2), c.fmt, c.want);
}

KTEST(vsprintf, pointers)
{
	void *p = (void *)0xffffffff81001234UL;
	bool filled = filled_random_ptr_key;

	// NULL and encoded errors are not addresses: printed as they are.
	EXPECT_FMT("0000000000000000", "%p", (void *)NULL);
	EXPECT_FMT("ffffffffffffffea", "%p", ERR_PTR(-22));
	EXPECT_FMT("ffffffff81000000", "%px", (void *)0xffffffff81000000UL);
	EXPECT_FMT("      1234", "%10px", (void *)0x1234UL);

	// Before the key is filled: the placeholder, always 16 characters wide.
	filled_random_ptr_key = false;
	EXPECT_FMT("(____ptrval____)", "%p", p);
	EXPECT_FMT("(____ptrval____)", "%10p", p);
	EXPECT_FMT("(____ptrval____)|", "%-10p|", p);
	EXPECT_FMT("            (___", "%.4p", p);

	// A hash: the same twice, eight zeros first, never the address itself.
	filled_random_ptr_key = true;
	char first[32], second[32];
	snprintf(first, sizeof(first), "%p", p);
	snprintf(second, sizeof(second), "%p", p);
	KTEST_EXPECT_STREQ(t, first, second);
	KTEST_EXPECT_EQ(t, strlen(first), (size_t)16);
	KTEST_EXPECT_EQ(t, strncmp(first, "00000000", 8), 0);
	KTEST_EXPECT_TRUE(t, strcmp(first, "ffffffff81001234") != 0);
	unsigned long hash;
	KTEST_EXPECT_EQ(t, ptr_to_hashval(p, &hash), 0);
	snprintf(second, sizeof(second), "%016lx", hash);
	KTEST_EXPECT_STREQ(t, first, second);
	filled_random_ptr_key = false;
	KTEST_EXPECT_EQ(t, ptr_to_hashval(p, &hash), -EBUSY);
	filled_random_ptr_key = filled;

	// Unknown extension letters are swallowed and the hashed form printed.
	snprintf(second, sizeof(second), "%pQq9!", p);
	snprintf(first, sizeof(first), "%p!", p);
	KTEST_EXPECT_STREQ(t, first, second);
}

KTEST(vsprintf, restricted_pointers)
{
	void *p = (void *)0xffffffff81001234UL;
	int saved = kptr_restrict;
	char hashed[32], got[32];

	snprintf(hashed, sizeof(hashed), "%p", p);
	kptr_restrict = 0;
	snprintf(got, sizeof(got), "%pK", p);
	KTEST_EXPECT_STREQ(t, got, hashed);
	// Restriction 1: the real address for a privileged reader.
	kptr_restrict = 1;
	EXPECT_FMT("ffffffff81001234", "%pK", p);
	kptr_restrict = 2;
	EXPECT_FMT("0000000000000000", "%pK", p);
	kptr_restrict = saved;
}

KTEST(vsprintf, decoder_types)
{
	static const struct {
		const char *fmt;
		int read;
		unsigned int type;
	} cases[] = {
		{ "abc%d", 3, FORMAT_TYPE_NONE },   { "", 0, FORMAT_TYPE_NONE },
		{ "%d", 2, FORMAT_TYPE_INT },	    { "%u", 2, FORMAT_TYPE_UINT },
		{ "%lu", 3, FORMAT_TYPE_ULONG },    { "%li", 3, FORMAT_TYPE_LONG },
		{ "%llx", 4, FORMAT_TYPE_LONG_LONG }, { "%Lu", 3, FORMAT_TYPE_LONG_LONG },
		{ "%LLu", 2, FORMAT_TYPE_INVALID }, { "%hhd", 4, FORMAT_TYPE_BYTE },
		{ "%hhu", 4, FORMAT_TYPE_UBYTE },   { "%hd", 3, FORMAT_TYPE_SHORT },
		{ "%ho", 3, FORMAT_TYPE_USHORT },   { "%zd", 3, FORMAT_TYPE_SIZE_T },
		{ "%tx", 3, FORMAT_TYPE_PTRDIFF },  { "%-08.3c", 7, FORMAT_TYPE_CHAR },
		{ "%ls", 3, FORMAT_TYPE_STR },	    { "%pS", 2, FORMAT_TYPE_PTR },
		{ "%%", 2, FORMAT_TYPE_PERCENT_CHAR }, { "%*d", 2, FORMAT_TYPE_WIDTH },
		{ "%5.*d", 4, FORMAT_TYPE_PRECISION }, { "%n", 1, FORMAT_TYPE_INVALID },
	};

	for (const auto &c : cases) {
		struct printf_spec fspec = {};
		int read = format_decode(c.fmt, &fspec);

		if (read != c.read || fspec.type != c.type)
			ktest_fail(t, __FILE__, __LINE__, "decode \"%s\": %d type %u", c.fmt, read,
				   fspec.type);
	}

	// After a "*" width the decoder resumes at the precision.
	struct printf_spec fspec = {};
	const char *fmt = "%-*.3x";
	int read = format_decode(fmt, &fspec);
	KTEST_EXPECT_EQ(t, read, 3);
	KTEST_EXPECT_EQ(t, fspec.type, (unsigned int)FORMAT_TYPE_WIDTH);
	set_field_width(&fspec, -6);
	read = format_decode(fmt + read, &fspec);
	KTEST_EXPECT_EQ(t, read, 3);
	KTEST_EXPECT_EQ(t, fspec.type, (unsigned int)FORMAT_TYPE_UINT);
	KTEST_EXPECT_EQ(t, fspec.field_width, 6);
	KTEST_EXPECT_EQ(t, fspec.precision, 3);
	KTEST_EXPECT_EQ(t, fspec.base, 16U);
	KTEST_EXPECT_EQ(t, fspec.flags, (unsigned int)(FMT_FLAG_LEFT | FMT_FLAG_LOWERCASE));
}

KTEST(vsprintf, helpers)
{
	char buf[32];

	memset(buf, 'Q', sizeof(buf));
	KTEST_EXPECT_EQ(t, num_to_str(buf, sizeof(buf), 12345, 0), 5);
	KTEST_EXPECT_MEMEQ(t, buf, "12345Q", 6);
	KTEST_EXPECT_EQ(t, num_to_str(buf, sizeof(buf), 12345, 8), 8);
	KTEST_EXPECT_MEMEQ(t, buf, "   12345Q", 9);
	KTEST_EXPECT_EQ(t, num_to_str(buf, sizeof(buf), 0, 0), 1);
	KTEST_EXPECT_EQ(t, buf[0], '0');
	KTEST_EXPECT_EQ(t, num_to_str(buf, sizeof(buf), ULLONG_MAX, 0), 20);
	KTEST_EXPECT_MEMEQ(t, buf, "18446744073709551615", 20);
	KTEST_EXPECT_EQ(t, num_to_str(buf, 3, 12345, 0), 0);
	KTEST_EXPECT_EQ(t, num_to_str(buf, 5, 1, 6), 0);

	char *end = buf + sizeof(buf);
	memset(buf, 'Q', sizeof(buf));
	KTEST_EXPECT_TRUE(t, special_hex_number(buf, end, 0xab, 2) == buf + 6);
	KTEST_EXPECT_MEMEQ(t, buf, "0x00abQ", 7);
	KTEST_EXPECT_TRUE(t, special_hex_number(buf, end, 0x12345, 1) == buf + 7);
	KTEST_EXPECT_MEMEQ(t, buf, "0x12345", 7);

	// The decimal generators write least significant first.
	memset(buf, 'Q', sizeof(buf));
	KTEST_EXPECT_TRUE(t, put_dec_full8(buf, 1234) == buf + 8);
	KTEST_EXPECT_MEMEQ(t, buf, "43210000", 8);
	KTEST_EXPECT_TRUE(t, put_dec_trunc8(buf, 1234) == buf + 4);
	KTEST_EXPECT_MEMEQ(t, buf, "4321", 4);
	KTEST_EXPECT_TRUE(t, put_dec(buf, 100000000) == buf + 9);
	KTEST_EXPECT_MEMEQ(t, buf, "000000001", 9);

	// Converters advance the position past the end without storing there.
	struct printf_spec fspec = default_dec_spec;
	memset(buf, 'Q', sizeof(buf));
	char *p = number(buf, buf + 2, 123456, fspec);
	KTEST_EXPECT_TRUE(t, p == buf + 6);
	KTEST_EXPECT_MEMEQ(t, buf, "12Q", 3);
}

KTEST(vsprintf, scanf_basic)
{
	int a = -1, b = -1;
	char s[16];

	KTEST_EXPECT_EQ(t, sscanf("12 abc", "%d %s", &a, s), 2);
	KTEST_EXPECT_EQ(t, a, 12);
	KTEST_EXPECT_STREQ(t, s, "abc");
	KTEST_EXPECT_EQ(t, sscanf("x", "%d", &a), 0);
	KTEST_EXPECT_EQ(t, sscanf("-", "%1d", &a), 0);
	KTEST_EXPECT_EQ(t, sscanf("-5", "%1d", &a), 0);
	KTEST_EXPECT_EQ(t, sscanf("-", "%d", &a), 0);
	KTEST_EXPECT_EQ(t, a, 12);
	KTEST_EXPECT_EQ(t, sscanf("1 2", "%*d %d", &b), 1);
	KTEST_EXPECT_EQ(t, b, 2);
	KTEST_EXPECT_EQ(t, sscanf("12345", "%3d%d", &a, &b), 2);
	KTEST_EXPECT_EQ(t, a, 123);
	KTEST_EXPECT_EQ(t, b, 45);
	KTEST_EXPECT_EQ(t, sscanf("  12\t\n34", "%d %d", &a, &b), 2);
	KTEST_EXPECT_EQ(t, b, 34);
	KTEST_EXPECT_EQ(t, sscanf("12", "%d %d", &a, &b), 1);
	KTEST_EXPECT_EQ(t, sscanf("a=1", "b=%d", &a), 0);
	KTEST_EXPECT_EQ(t, sscanf("key=-7,", "key=%d,", &a), 1);
	KTEST_EXPECT_EQ(t, a, -7);

	int v[4];
	KTEST_EXPECT_EQ(t, sscanf("0x1f 017 -9 42", "%i %i %i %i", &v[0], &v[1], &v[2], &v[3]), 4);
	KTEST_EXPECT_EQ(t, v[0], 31);
	KTEST_EXPECT_EQ(t, v[1], 15);
	KTEST_EXPECT_EQ(t, v[2], -9);
	KTEST_EXPECT_EQ(t, v[3], 42);

	unsigned int u = 0;
	KTEST_EXPECT_EQ(t, sscanf("ff", "%x", &u), 1);
	KTEST_EXPECT_EQ(t, u, 255U);
	KTEST_EXPECT_EQ(t, sscanf("0XfF", "%X", &u), 1);
	KTEST_EXPECT_EQ(t, u, 255U);
	KTEST_EXPECT_EQ(t, sscanf("777", "%o", &u), 1);
	KTEST_EXPECT_EQ(t, u, 0777U);
	KTEST_EXPECT_EQ(t, sscanf("8", "%o", &u), 0);
	KTEST_EXPECT_EQ(t, sscanf("g", "%x", &u), 0);
	KTEST_EXPECT_EQ(t, sscanf("4294967295", "%u", &u), 1);
	KTEST_EXPECT_EQ(t, u, 4294967295U);

	// "%n" stores the characters consumed and is not counted.
	int n = -1;
	KTEST_EXPECT_EQ(t, sscanf("ab cd", "%s%n", s, &n), 1);
	KTEST_EXPECT_EQ(t, n, 2);
	KTEST_EXPECT_EQ(t, sscanf("50%", "%d%%", &a), 1);
	KTEST_EXPECT_EQ(t, sscanf("50x", "%d%%%d", &a, &b), 1);
}

KTEST(vsprintf, scanf_store_widths)
{
	// Each qualifier stores exactly its width: neighbours keep their guard values.
	struct {
		unsigned char before;
		unsigned char val;
		unsigned char after;
	} c8 = { 0xee, 0, 0xee };
	KTEST_EXPECT_EQ(t, sscanf("300", "%hhu", &c8.val), 1);
	KTEST_EXPECT_EQ(t, c8.val, 44);
	KTEST_EXPECT_EQ(t, c8.before, 0xee);
	KTEST_EXPECT_EQ(t, c8.after, 0xee);
	signed char sc = 0;
	KTEST_EXPECT_EQ(t, sscanf("-3", "%hhd", &sc), 1);
	KTEST_EXPECT_EQ(t, sc, -3);

	u16 h[3] = { 0xeeee, 0, 0xeeee };
	KTEST_EXPECT_EQ(t, sscanf("65537", "%hu", &h[1]), 1);
	KTEST_EXPECT_EQ(t, h[1], 1);
	KTEST_EXPECT_EQ(t, h[0], 0xeeee);
	KTEST_EXPECT_EQ(t, h[2], 0xeeee);

	unsigned int w[3] = { 0xeeeeeeee, 0, 0xeeeeeeee };
	KTEST_EXPECT_EQ(t, sscanf("-1", "%d", (int *)&w[1]), 1);
	KTEST_EXPECT_EQ(t, w[1], 0xffffffffU);
	KTEST_EXPECT_EQ(t, w[0], 0xeeeeeeeeU);
	KTEST_EXPECT_EQ(t, w[2], 0xeeeeeeeeU);

	long long ll = 0;
	unsigned long ul = 0;
	size_t z = 0;
	KTEST_EXPECT_EQ(t, sscanf("-9223372036854775808 18446744073709551615 77", "%lld %lu %zu",
				  &ll, &ul, &z),
			3);
	KTEST_EXPECT_EQ(t, ll, LLONG_MIN);
	KTEST_EXPECT_EQ(t, ul, ULONG_MAX);
	KTEST_EXPECT_EQ(t, z, 77U);
}

KTEST(vsprintf, scanf_text)
{
	char s1[16], s2[16];

	// "%c" copies exactly the width, without a terminator.
	memset(s1, 'Q', sizeof(s1));
	KTEST_EXPECT_EQ(t, sscanf("abc", "%2c", s1), 1);
	KTEST_EXPECT_MEMEQ(t, s1, "abQ", 3);
	memset(s1, 'Q', sizeof(s1));
	KTEST_EXPECT_EQ(t, sscanf("a", "%3c", s1), 1);
	KTEST_EXPECT_MEMEQ(t, s1, "aQ", 2);

	KTEST_EXPECT_EQ(t, sscanf("abcdef", "%3s%s", s1, s2), 2);
	KTEST_EXPECT_STREQ(t, s1, "abc");
	KTEST_EXPECT_STREQ(t, s2, "def");

	int n = 0;
	KTEST_EXPECT_EQ(t, sscanf("abc123", "%10[abc]%d", s1, &n), 2);
	KTEST_EXPECT_STREQ(t, s1, "abc");
	KTEST_EXPECT_EQ(t, n, 123);
	KTEST_EXPECT_EQ(t, sscanf("abc1de", "%10[^1]", s1), 1);
	KTEST_EXPECT_STREQ(t, s1, "abc");
	KTEST_EXPECT_EQ(t, sscanf("aaaa", "%2[a]", s1), 1);
	KTEST_EXPECT_STREQ(t, s1, "aa");
	// A scan set needs a width, a closing bracket and a member first.
	KTEST_EXPECT_EQ(t, sscanf("abc", "%[abc]", s1), 0);
	KTEST_EXPECT_EQ(t, scan("abc", "%5[abc", s1), 0);
	KTEST_EXPECT_EQ(t, scan("abc", "%5[]", s1), 0);
	KTEST_EXPECT_EQ(t, sscanf("xbc", "%5[abc]", s1), 0);
	KTEST_EXPECT_EQ(t, sscanf("abc def", "%*[a-z] %s", s1), 0);
}
