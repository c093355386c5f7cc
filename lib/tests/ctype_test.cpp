// Tests of the character-class table and the case conversions.
#include "testing/ktest/ktest.h"
#include <orvex/ctype.h>
#include <orvex/kernel.h>

KTEST_SUITE(ctype, KTEST_BOOT);

namespace {

struct byte_range {
	unsigned char lo, hi;
};

struct class_def {
	unsigned char bit;
	const char *name;
	byte_range ranges[7];
	int nr;
};

// The members of every class, as ranges.
const class_def classes[] = {
	{ _U, "upper", { { 0x41, 0x5a }, { 0xc0, 0xd6 }, { 0xd8, 0xde } }, 3 },
	{ _L, "lower", { { 0x61, 0x7a }, { 0xdf, 0xf6 }, { 0xf8, 0xff } }, 3 },
	{ _D, "digit", { { 0x30, 0x39 } }, 1 },
	{ _C, "control", { { 0x00, 0x1f }, { 0x7f, 0x7f } }, 2 },
	{ _P,
	  "punct",
	  { { 0x21, 0x2f },
	    { 0x3a, 0x40 },
	    { 0x5b, 0x60 },
	    { 0x7b, 0x7e },
	    { 0xa1, 0xbf },
	    { 0xd7, 0xd7 },
	    { 0xf7, 0xf7 } },
	  7 },
	{ _S, "space", { { 0x09, 0x0d }, { 0x20, 0x20 }, { 0xa0, 0xa0 } }, 3 },
	{ _X, "hex letter", { { 0x41, 0x46 }, { 0x61, 0x66 } }, 2 },
	{ _SP, "hard space", { { 0x20, 0x20 }, { 0xa0, 0xa0 } }, 2 },
};

bool member(const class_def &cl, int c)
{
	for (int i = 0; i < cl.nr; i++)
		if (c >= cl.ranges[i].lo && c <= cl.ranges[i].hi)
			return true;
	return false;
}

} // namespace

KTEST(ctype, table_matches_classes)
{
	for (int c = 0; c < 256; c++) {
		unsigned char want = 0;

		for (const auto &cl : classes)
			if (member(cl, c))
				want |= cl.bit;
		if (_ctype[c] != want)
			ktest_fail(t, __FILE__, __LINE__, "byte %#x: class %#x, expected %#x", c,
				   _ctype[c], want);
	}
}

KTEST(ctype, predicates)
{
	for (int c = 0; c < 256; c++) {
		unsigned char m = _ctype[c];

		KTEST_EXPECT_EQ(t, isdigit(c), c >= '0' && c <= '9');
		KTEST_EXPECT_EQ(t, isxdigit(c), (c >= '0' && c <= '9') || (m & _X));
		KTEST_EXPECT_EQ(t, isalpha(c), (bool)(m & (_U | _L)));
		KTEST_EXPECT_EQ(t, isalnum(c), isalpha(c) || isdigit(c));
		KTEST_EXPECT_EQ(t, isprint(c), (bool)(m & (_P | _U | _L | _D | _SP)));
		KTEST_EXPECT_EQ(t, isascii(c), c < 0x80);
	}
	// Signed chars index by their unsigned byte.
	KTEST_EXPECT_TRUE(t, isupper((char)0xc4));
	KTEST_EXPECT_TRUE(t, isspace((char)0xa0));
	KTEST_EXPECT_FALSE(t, isspace(0x85));
}

KTEST(ctype, case_conversion)
{
	static const struct {
		int c, lower, upper;
	} cases[] = {
		{ 'A', 'a', 'A' },    { 'z', 'z', 'Z' },    { '0', '0', '0' },
		{ '[', '[', '[' },    { 0xc4, 0xe4, 0xc4 }, { 0xe4, 0xe4, 0xc4 },
		{ 0xd7, 0xd7, 0xd7 }, { 0xf7, 0xf7, 0xf7 }, // multiplication and division signs
		{ 0xdf, 0xdf, 0xdf }, { 0xff, 0xff, 0xff }, // lower case without a capital
		{ 0xde, 0xfe, 0xde }, { 0xa0, 0xa0, 0xa0 },
	};

	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, tolower(c.c), c.lower);
		KTEST_EXPECT_EQ(t, toupper(c.c), c.upper);
	}
	// Folding to lower case adds 32 to every upper-case byte and to nothing else.
	for (int c = 0; c < 256; c++)
		KTEST_EXPECT_EQ(t, tolower(c), isupper(c) ? c + 32 : c);
}
