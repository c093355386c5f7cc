// Command-line text: word splitting, integer options and lists, sizes with suffixes.
#include <orvex/cmdline.h>
#include <orvex/kernel.h>
#include <orvex/string.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(cmdline, KTEST_BOOT);

KTEST(cmdline, next_arg_words)
{
	static const struct {
		const char *in;
		const char *param;
		const char *val; // nullptr: no value
		const char *rest;
	} cases[] = {
		{ "name=\"a b\" next", "name", "a b", "next" },
		{ "flag next", "flag", nullptr, "next" },
		{ "last", "last", nullptr, "" },
		{ "\"quoted word\"  x", "quoted word", nullptr, "x" },
		{ "\"a=b c\" d", "a", "b c", "d" },
		{ "=x y", "=x", nullptr, "y" },
		{ "=x=1 y", "=x", "1", "y" },
		{ "a==b", "a", "=b", "" },
		{ "a=b\"c d\"e f", "a", "b\"c d\"e", "f" },
		{ "a=\"\" b", "a", "", "b" },
		{ "a= b", "a", "", "b" },
		{ "a=\"open ended", "a", "open ended", "" },
		{ "tab\there", "tab", nullptr, "here" },
		{ "k=v\n\tnext", "k", "v", "next" },
	};
	for (const auto &c : cases) {
		char buf[64];
		char *param, *val;
		strscpy(buf, c.in);
		char *rest = next_arg(buf, &param, &val);
		KTEST_EXPECT_STREQ(t, param, c.param);
		if (c.val)
			KTEST_EXPECT_STREQ(t, val, c.val);
		else
			KTEST_EXPECT_TRUE(t, val == nullptr);
		KTEST_EXPECT_STREQ(t, rest, c.rest);
	}

	// A quoted value leaves two terminators between name and value; a plain one leaves one.
	char buf[] = "n=\"v w\"";
	char *param, *val;
	next_arg(buf, &param, &val);
	KTEST_EXPECT_TRUE(t, val == param + 3);
	char plain[] = "n=v";
	next_arg(plain, &param, &val);
	KTEST_EXPECT_TRUE(t, val == param + 2);
}

KTEST(cmdline, get_option_results)
{
	static const struct {
		const char *in;
		int ret;
		int value;	 // when ret != 0
		size_t consumed; // characters *str moved on
	} cases[] = {
		{ "-7,", 2, -7, 3 },	  { "12", 1, 12, 2 },	{ "3-5", 3, 3, 1 },
		{ "0x10,x", 2, 16, 5 },	  { "010", 1, 8, 3 },	{ "7 rest", 1, 7, 1 },
		{ "x", 0, 0, 0 },	  { "", 0, 0, 0 },	{ "-", 0, 0, 1 },
		{ "-x", 0, 0, 1 },	  { ",", 0, 0, 0 },
		// The whole int range, and nothing outside it: a number that does not fit is not
		// read as some other number.
		{ "2147483647", 1, 2147483647, 10 },
		{ "-2147483648,", 2, -2147483647 - 1, 12 },
		{ "0x7fffffff-", 3, 2147483647, 10 },
		{ "2147483648", 0, 0, 0 },
		{ "-2147483649", 0, 0, 1 },
		{ "4294967297", 0, 0, 0 },
		{ "18446744073709551617", 0, 0, 0 },
	};
	for (const auto &c : cases) {
		char buf[32];
		strscpy(buf, c.in);
		char *p = buf;
		int value = 12345;
		KTEST_EXPECT_EQ(t, get_option(&p, &value), c.ret);
		KTEST_EXPECT_EQ(t, (size_t)(p - buf), c.consumed);
		KTEST_EXPECT_EQ(t, value, c.ret ? c.value : 12345);
	}

	char *none = nullptr;
	KTEST_EXPECT_EQ(t, get_option(&none, nullptr), 0);
	char skip[] = "5,";
	char *p = skip;
	KTEST_EXPECT_EQ(t, get_option(&p, nullptr), 2);
}

KTEST(cmdline, get_options_lists_and_ranges)
{
	static const struct {
		const char *in;
		int nints;
		int count;
		int values[6];
		const char *rest;
	} cases[] = {
		{ "1-3,5", 10, 4, { 1, 2, 3, 5 }, "" },
		{ "5-3", 10, 0, {}, "-3" },
		{ "4,5-3", 10, 1, { 4 }, "-3" },
		{ "1,2,", 10, 2, { 1, 2 }, "" },
		{ "1,2 x", 10, 2, { 1, 2 }, " x" },
		{ "7,8,9", 3, 2, { 7, 8 }, "9" },
		{ "-2--1,0", 10, 3, { -2, -1, 0 }, "" },
		{ "3-3", 10, 1, { 3 }, "" },
		// A range past the array keeps what fits and counts no more than the slots.
		{ "1-10", 4, 3, { 1, 2, 3 }, "10" },
		{ "1-10,20", 4, 3, { 1, 2, 3 }, "10,20" },
		{ "x", 10, 0, {}, "x" },
		{ "9", 1, 0, {}, "9" },
		// A number outside int ends the list there; so does a range end outside it.
		{ "1,99999999999,3", 10, 1, { 1 }, "99999999999,3" },
		{ "1,2-99999999999", 10, 1, { 1 }, "-99999999999" },
		{ "1,2-x", 10, 1, { 1 }, "-x" },
	};
	for (const auto &c : cases) {
		int ints[12];
		for (int &v : ints)
			v = -99;
		char *rest = get_options(c.in, c.nints, ints);
		KTEST_EXPECT_EQ(t, ints[0], c.count);
		for (int i = 0; i < c.count; i++)
			KTEST_EXPECT_EQ(t, ints[i + 1], c.values[i]);
		// Nothing beyond the given slots is written.
		for (int i = c.nints; i < 12; i++)
			KTEST_EXPECT_EQ(t, ints[i], -99);
		KTEST_EXPECT_STREQ(t, rest, c.rest);
	}

	// With nints 0 only ints[0] is used, and it ends up holding the count.
	static const struct {
		const char *in;
		int count;
	} counts[] = {
		{ "1-3,5", 4 },
		{ "1,2,3", 3 },
		{ "", 0 },
		{ "0-2147483647", 2147483647 },
	};
	for (const auto &c : counts) {
		int ints[2] = { -99, -99 };
		get_options(c.in, 0, ints);
		KTEST_EXPECT_EQ(t, ints[0], c.count);
		KTEST_EXPECT_EQ(t, ints[1], -99);
	}
}

KTEST(cmdline, memparse_suffixes)
{
	static const struct {
		const char *in;
		unsigned long long value;
		size_t consumed;
	} cases[] = {
		{ "4k", 4096, 2 },
		{ "4K", 4096, 2 },
		{ "1g5", 1ULL << 30, 2 },
		{ "12", 12, 2 },
		{ "2M", 2ULL << 20, 2 },
		{ "3t", 3ULL << 40, 2 },
		{ "1P", 1ULL << 50, 2 },
		{ "1e", 1ULL << 60, 2 },
		{ "0x10K", 16384, 5 },
		{ "010m", 8ULL << 20, 4 },
		{ "16x", 16, 2 },
		{ "17G", 17ULL << 30, 3 },
		{ "k", 0, 0 },		    // a suffix counts only after digits
		{ "", 0, 0 },
		{ "-5", 0, 0 },		    // no sign
		{ "0x", 0, 1 },		    // "0" and then an "x"
		{ "15E", 15ULL << 60, 3 },
		{ "17179869183G", 17179869183ULL << 30, 12 },
		{ "18446744073709551615", ~0ULL, 20 },
		// Sizes beyond 64 bits are refused whole, not cut.
		{ "16E", 0, 0 },
		{ "17179869184g", 0, 0 },
		{ "18446744073709551616", 0, 0 },
		{ "99999999999999999999999k", 0, 0 },
	};
	for (const auto &c : cases) {
		char *end = nullptr;
		KTEST_EXPECT_EQ(t, memparse(c.in, &end), c.value);
		KTEST_EXPECT_EQ(t, (size_t)(end - c.in), c.consumed);
	}
	KTEST_EXPECT_EQ(t, memparse("3E", nullptr), 3ULL << 60);
}

KTEST(cmdline, parse_option_str_items)
{
	static const struct {
		const char *list;
		const char *option;
		bool found;
	} cases[] = {
		{ "bar,foo", "foo", true },   { "foo,bar", "foo", true },
		{ "foo", "foo", true },	      { "foobar", "foo", false },
		{ "bar,foo2", "foo", false }, { "fo,foo", "foo", true },
		{ "foo", "fo", false },	      { "", "foo", false },
		{ "a,,b", "b", true },	      { "a,b,", "c", false },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, parse_option_str(c.list, c.option), c.found);
}
