// Option strings against pattern tables, typed arguments, and wildcard matching.
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/parser.h>
#include <orvex/string.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(parser, KTEST_BOOT);

namespace {

enum {
	Opt_uid,
	Opt_off,
	Opt_mode,
	Opt_mask,
	Opt_tag,
	Opt_split,
	Opt_name,
	Opt_pct,
	Opt_triple,
	Opt_quad,
	Opt_bad,
	Opt_flag,
	Opt_err,
};

const match_table_t tokens = {
	{ Opt_uid, "uid=%u" },
	{ Opt_off, "off=%d" },
	{ Opt_mode, "mode=%o" },
	{ Opt_mask, "mask=%x" },
	{ Opt_tag, "tag=%3s" },
	{ Opt_split, "w=%2s%s" },
	{ Opt_name, "name=%s" },
	{ Opt_pct, "pct=%d%%" },
	{ Opt_triple, "r=%u-%u-%u" },
	{ Opt_quad, "q=%u.%u.%u.%u" },
	{ Opt_bad, "z=%z" },
	{ Opt_flag, "flag" },
	{ Opt_err, nullptr },
};

substring_t piece(char *s)
{
	return { s, s + strlen(s) };
}

bool piece_is(const substring_t &s, const char *want)
{
	return (size_t)(s.to - s.from) == strlen(want) && !memcmp(s.from, want, strlen(want));
}

} // namespace

KTEST(parser, match_token_patterns)
{
	static const struct {
		const char *in;
		int token;
		const char *args[3];
	} cases[] = {
		{ "uid=1000", Opt_uid, { "1000" } },
		{ "uid=0x10", Opt_uid, { "0x10" } },
		{ "uid=", Opt_err, {} },
		{ "uid=12ab", Opt_err, {} },	// the rest after the number must match too
		{ "uid=-1", Opt_err, {} },	// no sign for %u
		{ "off=-5", Opt_off, { "-5" } },
		{ "off=-", Opt_err, {} },	// a sign without digits is no number
		{ "off=0x1f", Opt_off, { "0x1f" } },
		{ "mode=0755", Opt_mode, { "0755" } },
		{ "mode=8", Opt_err, {} },
		{ "mask=ff", Opt_mask, { "ff" } },
		{ "mask=0xFF", Opt_mask, { "0xFF" } },
		{ "mask=g", Opt_err, {} },
		{ "tag=ab", Opt_tag, { "ab" } },
		{ "tag=abc", Opt_tag, { "abc" } },
		{ "tag=abcd", Opt_err, {} },	// the width stops the string, the rest is left over
		{ "w=abcd", Opt_split, { "ab", "cd" } },
		{ "w=ab", Opt_err, {} },	// the second %s needs at least one character
		{ "name=x y", Opt_name, { "x y" } },
		{ "name=", Opt_err, {} },
		{ "pct=50%", Opt_pct, { "50" } },
		{ "pct=50", Opt_err, {} },
		{ "r=1-22-333", Opt_triple, { "1", "22", "333" } },
		{ "r=1-2", Opt_err, {} },
		{ "q=1.2.3.4", Opt_err, {} },	// a fourth conversion never matches
		{ "z=1", Opt_err, {} },		// unknown conversion letter
		{ "flag", Opt_flag, {} },
		{ "flags", Opt_err, {} },
		{ "", Opt_err, {} },
	};
	for (const auto &c : cases) {
		char buf[32];
		substring_t args[MAX_OPT_ARGS];

		strscpy(buf, c.in);
		int token = match_token(buf, tokens, args);
		KTEST_EXPECT_EQ(t, token, c.token);
		if (token != c.token)
			continue;
		for (int i = 0; i < 3 && c.args[i]; i++)
			KTEST_EXPECT_TRUE(t, piece_is(args[i], c.args[i]));
	}
}

KTEST(parser, match_numbers)
{
	enum kind { INT, OCT, HEX };
	static const struct {
		kind k;
		const char *in;
		int ret;
		int value;
	} cases[] = {
		{ INT, "42", 0, 42 },
		{ INT, "-42", 0, -42 },
		{ INT, "0x10", 0, 16 },
		{ INT, "010", 0, 8 },
		{ INT, "12abc", 0, 12 }, // characters after the digits are ignored
		{ INT, "abc", -EINVAL, 0 },
		{ INT, "-", -EINVAL, 0 },
		{ INT, "", -EINVAL, 0 },
		{ INT, "2147483647", 0, 2147483647 },
		{ INT, "-2147483648", 0, -2147483647 - 1 },
		{ INT, "2147483648", -ERANGE, 0 },
		{ INT, "-2147483649", -ERANGE, 0 },
		// Beyond 64 bits: out of range, not the wrapped value 1.
		{ INT, "18446744073709551617", -ERANGE, 0 },
		{ INT, "00000000000000000000042", 0, 34 }, // 23 bytes fit; leading 0 is octal
		{ INT, "000000000000000000000042", -ERANGE, 0 }, // 24 bytes do not
		{ OCT, "777", 0, 511 },
		{ OCT, "8", -EINVAL, 0 },
		{ OCT, "-17", 0, -15 },
		{ HEX, "ff", 0, 255 },
		{ HEX, "0x1F", 0, 31 },
		{ HEX, "0x", 0, 0 }, // the "0" is the number
		{ HEX, "g", -EINVAL, 0 },
		{ HEX, "7fffffff", 0, 2147483647 },
		{ HEX, "80000000", -ERANGE, 0 },
		{ HEX, "-80000000", 0, -2147483647 - 1 },
	};
	for (const auto &c : cases) {
		char buf[32];
		strscpy(buf, c.in);
		substring_t s = piece(buf);
		int value = 12345;
		int ret = c.k == INT ? match_int(&s, &value)
			: c.k == OCT ? match_octal(&s, &value)
				     : match_hex(&s, &value);

		KTEST_EXPECT_EQ(t, ret, c.ret);
		KTEST_EXPECT_EQ(t, value, c.ret ? 12345 : c.value);
	}
}

KTEST(parser, match_strict_numbers)
{
	static const struct {
		const char *in;
		int ret;
		unsigned int value;
	} uints[] = {
		{ "4294967295", 0, 4294967295U },
		{ "4294967296", -ERANGE, 0 },
		{ "12\n", 0, 12 },
		{ "12a", -EINVAL, 0 },
		{ "-1", -EINVAL, 0 },
		{ "0x10", -EINVAL, 0 }, // base 10 only
		{ "", -EINVAL, 0 },
		{ "000000000000000000000001", -ERANGE, 0 },
	};
	for (const auto &c : uints) {
		char buf[32];
		strscpy(buf, c.in);
		substring_t s = piece(buf);
		unsigned int value = 777;

		KTEST_EXPECT_EQ(t, match_uint(&s, &value), c.ret);
		KTEST_EXPECT_EQ(t, value, c.ret ? 777U : c.value);
	}

	static const struct {
		const char *in;
		int ret;
		u64 value;
	} u64s[] = {
		{ "0x10", 0, 16 },
		{ "010", 0, 8 },
		{ "18446744073709551615", 0, ~0ULL },
		{ "18446744073709551616", -ERANGE, 0 },
		{ "1 ", -EINVAL, 0 },
	};
	for (const auto &c : u64s) {
		char buf[32];
		strscpy(buf, c.in);
		substring_t s = piece(buf);
		u64 value = 777;

		KTEST_EXPECT_EQ(t, match_u64(&s, &value), c.ret);
		KTEST_EXPECT_EQ(t, value, c.ret ? 777ULL : c.value);
	}
}

KTEST(parser, match_strlcpy_bounds)
{
	char text[] = "[hello]";
	substring_t s = { text + 1, text + 6 };
	char dst[8];

	memset(dst, 'X', sizeof(dst));
	KTEST_EXPECT_EQ(t, match_strlcpy(dst, &s, 4), 5UL);
	KTEST_EXPECT_STREQ(t, dst, "hel");
	KTEST_EXPECT_EQ(t, dst[4], 'X');

	memset(dst, 'X', sizeof(dst));
	KTEST_EXPECT_EQ(t, match_strlcpy(dst, &s, 0), 5UL);
	KTEST_EXPECT_EQ(t, dst[0], 'X');

	KTEST_EXPECT_EQ(t, match_strlcpy(dst, &s, sizeof(dst)), 5UL);
	KTEST_EXPECT_STREQ(t, dst, "hello");
	KTEST_EXPECT_EQ(t, match_strlcpy(dst, &s, 6), 5UL);
	KTEST_EXPECT_STREQ(t, dst, "hello");
}

KTEST(parser, match_wildcard_patterns)
{
	static const struct {
		const char *pattern;
		const char *str;
		bool match;
	} cases[] = {
		{ "a*c", "abbc", true },     { "a?c", "abc", true },	 { "ab*", "ab", true },
		{ "a*c", "abcd", false },    { "a?c", "ac", false },	 { "*", "", true },
		{ "", "", true },	     { "", "a", false },	 { "a", "", false },
		{ "*b*", "abc", true },	     { "a*b*c", "axxbyyc", true }, { "a*bc", "abbbc", true },
		{ "?", "", false },	     { "*?", "", false },	 { "*x", "abc", false },
		{ "a**", "a", true },	     { "a*?*", "ab", true },	 { "abc", "abc", true },
	};
	for (const auto &c : cases) {
		bool got = match_wildcard(c.pattern, c.str);

		if (got != c.match)
			ktest_fail(t, __FILE__, __LINE__, "match_wildcard(\"%s\", \"%s\") is %d",
				   c.pattern, c.str, got);
	}
}
