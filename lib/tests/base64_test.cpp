// Base64 encoding and decoding.
#include <orvex/base64.h>
#include <orvex/string.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(base64, KTEST_BOOT);

KTEST(base64, encode)
{
	static const struct {
		const char *in;
		const char *out;
	} cases[] = {
		{ "", "" },	       { "a", "YQ==" },	      { "ab", "YWI=" },
		{ "abc", "YWJj" },     { "f", "Zg==" },	      { "fo", "Zm8=" },
		{ "foo", "Zm9v" },     { "foob", "Zm9vYg==" }, { "fooba", "Zm9vYmE=" },
		{ "foobar", "Zm9vYmFy" }, { "\xfb\xff", "+/8=" },
	};
	for (const auto &c : cases) {
		char out[16];
		int n = (int)strlen(c.in);

		memset(out, '#', sizeof(out));
		int len = base64_encode((const u8 *)c.in, n, out);
		KTEST_EXPECT_EQ(t, len, (int)strlen(c.out));
		KTEST_EXPECT_EQ(t, len, (int)BASE64_CHARS(n));
		KTEST_EXPECT_MEMEQ(t, out, c.out, strlen(c.out));
		KTEST_EXPECT_EQ(t, out[len], '#'); // no terminator
	}
	char out[4] = { '#' };
	KTEST_EXPECT_EQ(t, base64_encode((const u8 *)"abc", -1, out), 0);
	KTEST_EXPECT_EQ(t, out[0], '#');
}

KTEST(base64, decode)
{
	static const struct {
		const char *in;
		int len;
		const char *out;
	} cases[] = {
		{ "YWJj", 3, "abc" },
		{ "YWI=", 2, "ab" },
		{ "YWI", 2, "ab" },  // padding is optional
		{ "YQ==", 1, "a" },
		{ "YQ", 1, "a" },
		{ "YWJ", -1, "" },   // leftover bits not zero
		{ "YWJ=", 2, "ab" }, // the padding discards them
		{ "YR", -1, "" },
		{ "YW J", -1, "" },  // outside the alphabet
		{ "YW*J", -1, "" },
		{ "Zm9vYmFy", 6, "foobar" },
		{ "+/8=", 2, "\xfb\xff" },
		{ "", 0, "" },
	};
	for (const auto &c : cases) {
		u8 out[16];

		KTEST_EXPECT_EQ(t, base64_decode(c.in, (int)strlen(c.in), out), c.len);
		if (c.len > 0)
			KTEST_EXPECT_MEMEQ(t, out, c.out, (size_t)c.len);
	}
	// A NUL inside the given length is not part of the alphabet.
	u8 out[4];
	KTEST_EXPECT_EQ(t, base64_decode("YW\0j", 4, out), -1);
}

KTEST(base64, round_trip_all_bytes)
{
	u8 in[256], back[256];
	char text[BASE64_CHARS(256)];

	for (int i = 0; i < 256; i++)
		in[i] = (u8)(i * 7 + 3);
	for (int n = 0; n <= 256; n += 17) {
		int len = base64_encode(in, n, text);
		KTEST_ASSERT_EQ(t, len, (int)BASE64_CHARS(n));
		KTEST_ASSERT_EQ(t, base64_decode(text, len, back), n);
		KTEST_EXPECT_MEMEQ(t, back, in, (size_t)n);
	}
}
