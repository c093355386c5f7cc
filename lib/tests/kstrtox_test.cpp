// Tests of the strict integer and boolean parsers and the lenient simple_strto* family.
#include "testing/ktest/ktest.h"
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>

KTEST_SUITE(kstrtox, KTEST_BOOT);

namespace {

constexpr unsigned long long UNTOUCHED = 0x5a5a5a5a5a5a5a5aULL;

} // namespace

KTEST(kstrtox, unsigned_64)
{
	static const struct {
		const char *s;
		unsigned int base;
		int rc;
		unsigned long long v;
	} cases[] = {
		{ "0", 10, 0, 0 },
		{ "42", 10, 0, 42 },
		{ "42\n", 10, 0, 42 },
		{ "+5", 10, 0, 5 },
		{ "0x1f", 0, 0, 31 },
		{ "0X1F", 0, 0, 31 },
		{ "0x1f", 16, 0, 31 },
		{ "1f", 16, 0, 31 },
		{ "010", 0, 0, 8 },
		{ "010", 10, 0, 10 },
		{ "0", 0, 0, 0 },
		{ "777", 8, 0, 0777 },
		{ "101", 2, 0, 5 },
		{ "18446744073709551615", 10, 0, ULLONG_MAX },
		{ "ffffffffffffffff", 16, 0, ULLONG_MAX },
		{ "01777777777777777777777", 0, 0, ULLONG_MAX },
		{ "02000000000000000000000", 0, -ERANGE, 0 },
		{ "0000000000000000000000000042", 10, 0, 42 }, // leading zeros never overflow
		// Base 0 sees "0x" without a hex digit as the octal "0" and a stray "x".
		{ "0x", 0, -EINVAL, 0 },
		{ "0x", 16, -EINVAL, 0 },
		{ "0xg", 0, -EINVAL, 0 },
		{ "08", 0, -EINVAL, 0 },
		{ "8", 8, -EINVAL, 0 },
		{ "", 10, -EINVAL, 0 },
		{ "\n", 10, -EINVAL, 0 },
		{ " 42", 10, -EINVAL, 0 },
		{ "42 ", 10, -EINVAL, 0 },
		{ "42\n\n", 10, -EINVAL, 0 },
		{ "42x", 10, -EINVAL, 0 },
		{ "-5", 10, -EINVAL, 0 },
		{ "+-5", 10, -EINVAL, 0 },
		{ "++5", 10, -EINVAL, 0 },
		{ "18446744073709551616", 10, -ERANGE, 0 },
		{ "10000000000000000", 16, -ERANGE, 0 },
		{ "99999999999999999999x", 10, -ERANGE, 0 }, // overflow is reported first
	};

	for (const auto &c : cases) {
		unsigned long long v = UNTOUCHED;
		int rc = kstrtoull(c.s, c.base, &v);

		if (rc != c.rc || v != (c.rc ? UNTOUCHED : c.v))
			ktest_fail(t, __FILE__, __LINE__, "kstrtoull(\"%s\", %u): %d %llu", c.s,
				   c.base, rc, v);
	}
}

KTEST(kstrtox, signed_64)
{
	static const struct {
		const char *s;
		int rc;
		long long v;
	} cases[] = {
		{ "-1", 0, -1 },
		{ "+5", 0, 5 },
		{ "-0", 0, 0 },
		{ "-9223372036854775808", 0, LLONG_MIN },
		{ "9223372036854775807", 0, LLONG_MAX },
		{ "-0x10", 0, -16 },
		{ "-9223372036854775809", -ERANGE, 0 },
		{ "9223372036854775808", -ERANGE, 0 },
		{ "-18446744073709551616", -ERANGE, 0 },
		{ "-+5", -EINVAL, 0 },
		{ "+-5", -EINVAL, 0 },
		{ "--5", -EINVAL, 0 },
		{ "-", -EINVAL, 0 },
		{ "-5\n", 0, -5 },
	};

	for (const auto &c : cases) {
		long long v = (long long)UNTOUCHED;
		int rc = kstrtoll(c.s, 0, &v);

		if (rc != c.rc || v != (c.rc ? (long long)UNTOUCHED : c.v))
			ktest_fail(t, __FILE__, __LINE__, "kstrtoll(\"%s\"): %d %lld", c.s, rc, v);
	}

	long lv = 7;
	unsigned long ulv = 7;
	KTEST_EXPECT_EQ(t, kstrtol("-12", 10, &lv), 0);
	KTEST_EXPECT_EQ(t, lv, -12);
	KTEST_EXPECT_EQ(t, kstrtoul("0x12", 0, &ulv), 0);
	KTEST_EXPECT_EQ(t, ulv, 0x12UL);
	KTEST_EXPECT_EQ(t, _kstrtol("x", 10, &lv), -EINVAL);
	KTEST_EXPECT_EQ(t, _kstrtoul("18446744073709551615", 10, &ulv), 0);
	KTEST_EXPECT_EQ(t, ulv, ULONG_MAX);
}

KTEST(kstrtox, narrow_types)
{
	u8 u8v = 1;
	s8 s8v = 1;
	u16 u16v = 1;
	s16 s16v = 1;
	unsigned int uv = 1;
	int iv = 1;

	KTEST_EXPECT_EQ(t, kstrtou8("255", 10, &u8v), 0);
	KTEST_EXPECT_EQ(t, u8v, 255);
	KTEST_EXPECT_EQ(t, kstrtou8("256", 10, &u8v), -ERANGE);
	KTEST_EXPECT_EQ(t, u8v, 255);
	KTEST_EXPECT_EQ(t, kstrtos8("-128", 10, &s8v), 0);
	KTEST_EXPECT_EQ(t, s8v, -128);
	KTEST_EXPECT_EQ(t, kstrtos8("128", 10, &s8v), -ERANGE);
	KTEST_EXPECT_EQ(t, kstrtos8("-129", 10, &s8v), -ERANGE);
	KTEST_EXPECT_EQ(t, s8v, -128);

	KTEST_EXPECT_EQ(t, kstrtou16("0xffff", 0, &u16v), 0);
	KTEST_EXPECT_EQ(t, u16v, 0xffff);
	KTEST_EXPECT_EQ(t, kstrtou16("65536", 10, &u16v), -ERANGE);
	KTEST_EXPECT_EQ(t, kstrtos16("-32768", 10, &s16v), 0);
	KTEST_EXPECT_EQ(t, s16v, -32768);
	KTEST_EXPECT_EQ(t, kstrtos16("32768", 10, &s16v), -ERANGE);

	KTEST_EXPECT_EQ(t, kstrtouint("4294967295", 10, &uv), 0);
	KTEST_EXPECT_EQ(t, uv, 4294967295U);
	KTEST_EXPECT_EQ(t, kstrtouint("4294967296", 10, &uv), -ERANGE);
	KTEST_EXPECT_EQ(t, kstrtouint("-1", 10, &uv), -EINVAL);
	KTEST_EXPECT_EQ(t, kstrtoint("-2147483648", 10, &iv), 0);
	KTEST_EXPECT_EQ(t, iv, INT_MIN);
	KTEST_EXPECT_EQ(t, kstrtoint("2147483648", 10, &iv), -ERANGE);
	KTEST_EXPECT_EQ(t, kstrtoint("0x7fffffff\n", 0, &iv), 0);
	KTEST_EXPECT_EQ(t, iv, INT_MAX);
	KTEST_EXPECT_EQ(t, kstrtoint("12a", 10, &iv), -EINVAL);
	KTEST_EXPECT_EQ(t, iv, INT_MAX);
}

KTEST(kstrtox, booleans)
{
	static const struct {
		const char *s;
		int rc;
		bool v;
	} cases[] = {
		{ "1", 0, true },	  { "y", 0, true },	 { "Yes", 0, true },
		{ "true", 0, true },	  { "T", 0, true },	 { "on", 0, true },
		{ "ON", 0, true },	  { "0", 0, false },	 { "no", 0, false },
		{ "N", 0, false },	  { "false", 0, false }, { "off", 0, false },
		{ "oF", 0, false },	  { "o", -EINVAL, false }, { "ox", -EINVAL, false },
		{ "maybe", -EINVAL, false }, { "", -EINVAL, false }, { " 1", -EINVAL, false },
		{ "10", 0, true }, // only the first characters count
	};

	for (const auto &c : cases) {
		bool v = !c.v;
		int rc = kstrtobool(c.s, &v);

		if (rc != c.rc || (rc == 0 && v != c.v) || (rc != 0 && v != !c.v))
			ktest_fail(t, __FILE__, __LINE__, "kstrtobool(\"%s\"): %d %d", c.s, rc, v);
	}
	bool v = true;
	KTEST_EXPECT_EQ(t, kstrtobool(NULL, &v), -EINVAL);
	KTEST_EXPECT_TRUE(t, v);
}

KTEST(kstrtox, digit_scanner)
{
	unsigned long long v;
	unsigned int base = 0;
	const char *s = "0x1f";

	KTEST_EXPECT_TRUE(t, _parse_integer_fixup_radix(s, &base) == s + 2);
	KTEST_EXPECT_EQ(t, base, 16U);
	base = 0;
	KTEST_EXPECT_TRUE(t, _parse_integer_fixup_radix("0x", &base) != NULL);
	KTEST_EXPECT_EQ(t, base, 8U);
	base = 16;
	s = "0xz";
	KTEST_EXPECT_TRUE(t, _parse_integer_fixup_radix(s, &base) == s + 2);
	base = 10;
	s = "0x5";
	KTEST_EXPECT_TRUE(t, _parse_integer_fixup_radix(s, &base) == s);

	// The count stops at the first non-digit and at digits beyond the base.
	KTEST_EXPECT_EQ(t, _parse_integer("123abc", 10, &v), 3U);
	KTEST_EXPECT_EQ(t, v, 123ULL);
	KTEST_EXPECT_EQ(t, _parse_integer("12AbG", 16, &v), 4U);
	KTEST_EXPECT_EQ(t, v, 0x12abULL);
	KTEST_EXPECT_EQ(t, _parse_integer("xyz", 10, &v), 0U);
	KTEST_EXPECT_EQ(t, v, 0ULL);
	KTEST_EXPECT_EQ(t, _parse_integer_limit("123456", 10, &v, 4), 4U);
	KTEST_EXPECT_EQ(t, v, 1234ULL);

	// Overflow sets the flag, keeps counting and wraps the value.
	unsigned int rv = _parse_integer("18446744073709551616", 10, &v);
	KTEST_EXPECT_EQ(t, rv, KSTRTOX_OVERFLOW | 20);
	KTEST_EXPECT_EQ(t, v, 0ULL);
	KTEST_EXPECT_EQ(t, _parse_integer("18446744073709551615", 10, &v), 20U);
	KTEST_EXPECT_EQ(t, _parse_integer("10000000000000000f", 16, &v), KSTRTOX_OVERFLOW | 18);
}

KTEST(kstrtox, lenient)
{
	char *end;
	const char *s;

	s = "0x1fz";
	KTEST_EXPECT_EQ(t, simple_strtoul(s, &end, 0), 31UL);
	KTEST_EXPECT_TRUE(t, end == s + 4);
	KTEST_EXPECT_EQ(t, simple_strtoul(s, &end, 10), 0UL);
	KTEST_EXPECT_TRUE(t, end == s + 1);
	KTEST_EXPECT_EQ(t, simple_strtoul(s, &end, 16), 31UL);
	KTEST_EXPECT_TRUE(t, end == s + 4);

	s = "-42abc";
	KTEST_EXPECT_EQ(t, simple_strtol(s, &end, 10), -42L);
	KTEST_EXPECT_TRUE(t, end == s + 3);
	KTEST_EXPECT_EQ(t, simple_strtoll(s, &end, 0), -42LL);
	KTEST_EXPECT_TRUE(t, end == s + 3);
	KTEST_EXPECT_EQ(t, simple_strtoull("017", NULL, 0), 15ULL);
	KTEST_EXPECT_EQ(t, simple_strtoull("zzz", &end, 0), 0ULL);
	KTEST_EXPECT_STREQ(t, end, "zzz");
	// Overflow wraps silently.
	KTEST_EXPECT_EQ(t, simple_strtoull("18446744073709551617", NULL, 10), 1ULL);

	// The character budget covers the prefix and the sign.
	s = "0x1234";
	KTEST_EXPECT_EQ(t, simple_strntoull(s, &end, 0, 4), 0x12ULL);
	KTEST_EXPECT_TRUE(t, end == s + 4);
	KTEST_EXPECT_EQ(t, simple_strntoull(s, &end, 0, 2), 0ULL);
	KTEST_EXPECT_TRUE(t, end == s + 2);
	KTEST_EXPECT_EQ(t, simple_strntoull(s, &end, 0, 1), 0ULL);
	KTEST_EXPECT_TRUE(t, end == s + 1);
	s = "-123";
	KTEST_EXPECT_EQ(t, simple_strntoll(s, &end, 10, 3), -12LL);
	KTEST_EXPECT_TRUE(t, end == s + 3);
	KTEST_EXPECT_EQ(t, simple_strntoll(s, &end, 10, 0), 0LL);
	KTEST_EXPECT_TRUE(t, end == s);
}
