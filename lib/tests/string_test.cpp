// Tests of the byte-string and memory-search primitives.
#include "testing/ktest/ktest.h"
#include "lib/tests/log_watch.h"
#include <orvex/errno.h>
#include <orvex/panic.h>
#include <orvex/kernel.h>
#include <orvex/string.h>

KTEST_SUITE(string, KTEST_BOOT);

namespace {

void fill(void *p, int c, size_t n)
{
	volatile unsigned char *b = (volatile unsigned char *)p;

	for (size_t i = 0; i < n; i++)
		b[i] = (unsigned char)c;
}

// Byte-wise models to compare the word-at-a-time routines against.
int ref_memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;

	for (size_t i = 0; i < n; i++)
		if (x[i] != y[i])
			return x[i] - y[i];
	return 0;
}

const void *ref_memchr_inv(const void *p, int c, size_t n)
{
	const unsigned char *b = (const unsigned char *)p;

	for (size_t i = 0; i < n; i++)
		if (b[i] != (unsigned char)c)
			return b + i;
	return NULL;
}

} // namespace

KTEST(string, strscpy_edges)
{
	char buf[16];
	ssize_t r;

	// Size 0 writes nothing.
	fill(buf, 0x5a, sizeof(buf));
	KTEST_EXPECT_EQ(t, sized_strscpy(buf, "abc", 0), -E2BIG);
	KTEST_EXPECT_EQ(t, (unsigned char)buf[0], 0x5a);

	// Size 1 and a non-empty source: a lone NUL.
	KTEST_EXPECT_EQ(t, sized_strscpy(buf, "abc", 1), -E2BIG);
	KTEST_EXPECT_EQ(t, buf[0], 0);
	KTEST_EXPECT_EQ(t, (unsigned char)buf[1], 0x5a);

	// A source of count - 1 bytes fits; one of count bytes is cut and terminated.
	fill(buf, 0x5a, sizeof(buf));
	KTEST_EXPECT_EQ(t, sized_strscpy(buf, "abcdefghijklmno", 16), 15);
	KTEST_EXPECT_STREQ(t, buf, "abcdefghijklmno");
	KTEST_EXPECT_EQ(t, sized_strscpy(buf, "abcdefghijklmnop", 16), -E2BIG);
	KTEST_EXPECT_STREQ(t, buf, "abcdefghijklmno");
	KTEST_EXPECT_EQ(t, sized_strscpy(buf, "abcdefghij", 5), -E2BIG);
	KTEST_EXPECT_STREQ(t, buf, "abcd");

	// The word copy clears the rest of the terminator's word and nothing beyond it.
	fill(buf, 0x5a, sizeof(buf));
	KTEST_EXPECT_EQ(t, sized_strscpy(buf, "abc", sizeof(buf)), 3);
	for (int i = 3; i < 8; i++)
		KTEST_EXPECT_EQ(t, buf[i], 0);
	for (int i = 8; i < 16; i++)
		KTEST_EXPECT_EQ(t, (unsigned char)buf[i], 0x5a);

	// Sizes above INT_MAX are refused with a one-time warning (a trace and the taint).
	log_watch w;
	fill(buf, 0x5a, sizeof(buf));
	KTEST_EXPECT_EQ(t, sized_strscpy(buf, "abc", (size_t)INT_MAX + 1), -E2BIG);
	KTEST_EXPECT_EQ(t, (unsigned char)buf[0], 0x5a);
	KTEST_EXPECT_EQ(t, sized_strscpy(buf, "abc", ~(size_t)0), -E2BIG);
	KTEST_EXPECT_EQ(t, w.count("at lib/string.cpp"), 1);
	KTEST_EXPECT_TRUE(t, tainted_mask & (1UL << TAINT_WARN));

	// The array form takes the array's size.
	char small[4];
	r = strscpy(small, "hello");
	KTEST_EXPECT_EQ(t, r, -E2BIG);
	KTEST_EXPECT_STREQ(t, small, "hel");
}

// Every source alignment and length around the word size, against the definition; the
// source also starts just before a page boundary, where the word loop must stop.
KTEST(string, strscpy_alignments)
{
	static char src[2 * 4096] __aligned(4096);
	static char dst[64];

	static const size_t bases[] = { 0, 4096 - 24 };

	for (size_t base : bases) {
		for (size_t off = 0; off < 8; off++) {
			for (size_t len = 0; len < 24; len++) {
				char *s = src + base + off;

				for (size_t i = 0; i < len; i++)
					s[i] = 'a' + (char)((i + off) % 26);
				s[len] = '\0';
				for (size_t count = 1; count < 28; count++) {
					fill(dst, 0x5a, sizeof(dst));
					ssize_t r = sized_strscpy(dst, s, count);
					size_t copied = len < count ? len : count - 1;

					KTEST_EXPECT_EQ(t, r, len < count ? (ssize_t)len : -E2BIG);
					KTEST_EXPECT_EQ(t, ref_memcmp(dst, s, copied), 0);
					KTEST_EXPECT_EQ(t, dst[copied], 0);
					// Nothing at or beyond count is touched.
					for (size_t i = count; i < sizeof(dst); i++)
						KTEST_EXPECT_EQ(t, (unsigned char)dst[i], 0x5a);
					if (t->failed)
						return;
				}
			}
		}
	}
}

KTEST(string, copy_append)
{
	char buf[16];

	fill(buf, 'x', sizeof(buf));
	KTEST_EXPECT_TRUE(t, strcpy(buf, "abc") == buf);
	KTEST_EXPECT_STREQ(t, buf, "abc");
	KTEST_EXPECT_TRUE(t, stpcpy(buf, "hello") == buf + 5);
	KTEST_EXPECT_STREQ(t, buf, "hello");

	// strncpy pads with NULs up to count, and writes no NUL when the source is too long.
	fill(buf, 'x', sizeof(buf));
	KTEST_EXPECT_TRUE(t, strncpy(buf, "ab", 6) == buf);
	KTEST_EXPECT_MEMEQ(t, buf, "ab\0\0\0\0x", 7);
	fill(buf, 'x', sizeof(buf));
	strncpy(buf, "abcdef", 4);
	KTEST_EXPECT_MEMEQ(t, buf, "abcdx", 5);

	strcpy(buf, "ab");
	KTEST_EXPECT_TRUE(t, strcat(buf, "cd") == buf);
	KTEST_EXPECT_STREQ(t, buf, "abcd");

	// strncat appends at most count bytes and always terminates; 0 changes nothing.
	KTEST_EXPECT_TRUE(t, strncat(buf, "efgh", 2) == buf);
	KTEST_EXPECT_STREQ(t, buf, "abcdef");
	strncat(buf, "xyz", 0);
	KTEST_EXPECT_STREQ(t, buf, "abcdef");
	strncat(buf, "gh", 10);
	KTEST_EXPECT_STREQ(t, buf, "abcdefgh");

	// strlcat reports the length it tried to make.
	char b8[8];
	fill(b8, 'x', sizeof(b8));
	strcpy(b8, "abc");
	KTEST_EXPECT_EQ(t, strlcat(b8, "defghij", sizeof(b8)), 10U);
	KTEST_EXPECT_STREQ(t, b8, "abcdefg");
	strcpy(b8, "ab");
	KTEST_EXPECT_EQ(t, strlcat(b8, "cd", sizeof(b8)), 4U);
	KTEST_EXPECT_STREQ(t, b8, "abcd");
}

KTEST(string, compare)
{
	static const struct {
		const char *a, *b;
		size_t n;
		int cmp;  // strcmp
		int ncmp; // strncmp over n
	} cases[] = {
		{ "", "", 5, 0, 0 },
		{ "a", "b", 5, -1, -1 }, // -1, not the byte difference
		{ "b", "a", 5, 1, 1 },
		{ "abc", "abd", 2, -1, 0 },
		{ "abc", "abcd", 5, -1, -1 },
		{ "abc", "abcd", 3, -1, 0 },
		{ "abc", "abc", 0, 0, 0 },
		{ "x", "y", 0, -1, 0 },
		{ "\x80", "\x7f", 1, 1, 1 }, // bytes are unsigned
		{ "a\xff", "a\x01", 9, 1, 1 },
	};

	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, strcmp(c.a, c.b), c.cmp);
		KTEST_EXPECT_EQ(t, strncmp(c.a, c.b, c.n), c.ncmp);
	}
}

KTEST(string, case_compare)
{
	static const struct {
		const char *a, *b;
		size_t n;
		int casecmp;  // exact result of strcasecmp
		int ncasecmp; // exact result of strncasecmp over n
	} cases[] = {
		{ "Hello", "hELLO", 9, 0, 0 },
		{ "ABC", "abd", 9, 'c' - 'd', 'c' - 'd' },
		{ "abc", "ABD", 2, 'c' - 'd', 0 },
		{ "\xc4", "\xe4", 9, 0, 0 },		    // ISO-8859-1 capitals fold too
		{ "\xd7", "\xf7", 9, 0xd7 - 0xf7, 0xd7 - 0xf7 }, // not letters
		// Against an end of string strncasecmp gives the raw difference, strcasecmp the
		// folded one.
		{ "A", "", 9, 'a', 'A' },
		{ "", "b", 9, -'b', -'b' },
		{ "x", "Y", 0, 'x' - 'y', 0 },
	};

	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, strcasecmp(c.a, c.b), c.casecmp);
		KTEST_EXPECT_EQ(t, strncasecmp(c.a, c.b, c.n), c.ncasecmp);
	}
}

KTEST(string, memcmp_bcmp)
{
	KTEST_EXPECT_EQ(t, memcmp("a", "b", 1), -1);
	KTEST_EXPECT_EQ(t, memcmp("\x01", "\xff", 1), -254);
	KTEST_EXPECT_EQ(t, memcmp("abc", "abd", 0), 0);

	// One differing byte at every position of buffers spanning several words.
	static unsigned char a[40], b[40];
	for (size_t len = 0; len <= 33; len++) {
		for (size_t pos = 0; pos <= len; pos++) {
			for (size_t i = 0; i < len; i++)
				a[i] = b[i] = (unsigned char)(i * 7 + 1);
			if (pos < len)
				b[pos] = (unsigned char)(a[pos] + 0x81);
			KTEST_EXPECT_EQ(t, memcmp(a, b, len), ref_memcmp(a, b, len));
			KTEST_EXPECT_EQ(t, memcmp(b, a, len), ref_memcmp(b, a, len));
			KTEST_EXPECT_EQ(t, bcmp(a, b, len) != 0, pos < len);
		}
	}
}

KTEST(string, measure)
{
	KTEST_EXPECT_EQ(t, strlen(""), 0U);
	KTEST_EXPECT_EQ(t, strlen("hello"), 5U);
	KTEST_EXPECT_EQ(t, strnlen("hello", 3), 3U);
	KTEST_EXPECT_EQ(t, strnlen("hello", 9), 5U);
	KTEST_EXPECT_EQ(t, strnlen("hello", 0), 0U);
}

KTEST(string, search_char)
{
	const char *s = "abcabc";

	KTEST_EXPECT_TRUE(t, strchr(s, 'b') == s + 1);
	KTEST_EXPECT_TRUE(t, strchr(s, 'z') == NULL);
	KTEST_EXPECT_TRUE(t, strchr(s, 0) == s + 6);
	KTEST_EXPECT_TRUE(t, strchr(s, 'b' + 0x100) == s + 1); // low 8 bits only
	KTEST_EXPECT_TRUE(t, strchrnul(s, 'c') == s + 2);
	KTEST_EXPECT_TRUE(t, strchrnul(s, 'z') == s + 6);
	KTEST_EXPECT_TRUE(t, strrchr(s, 'b') == s + 4);
	KTEST_EXPECT_TRUE(t, strrchr(s, 0) == s + 6);
	KTEST_EXPECT_TRUE(t, strrchr(s, 'z') == NULL);

	// strnchr finds the terminator only within count.
	KTEST_EXPECT_TRUE(t, strnchr(s, 3, 'c') == s + 2);
	KTEST_EXPECT_TRUE(t, strnchr(s, 2, 'c') == NULL);
	KTEST_EXPECT_TRUE(t, strnchr(s, 7, 0) == s + 6);
	KTEST_EXPECT_TRUE(t, strnchr(s, 6, 0) == NULL);
	KTEST_EXPECT_TRUE(t, strnchr(s, 100, 'z') == NULL);

	KTEST_EXPECT_TRUE(t, strnchrnul(s, 6, 'c') == s + 2);
	KTEST_EXPECT_TRUE(t, strnchrnul(s, 2, 'c') == s + 2);
	KTEST_EXPECT_TRUE(t, strnchrnul(s, 100, 'z') == s + 6);
	KTEST_EXPECT_TRUE(t, strnchrnul(s, 0, 'a') == s);
}

KTEST(string, spans)
{
	KTEST_EXPECT_EQ(t, strspn("aabbcd", "ab"), 4U);
	KTEST_EXPECT_EQ(t, strspn("xab", "ab"), 0U);
	KTEST_EXPECT_EQ(t, strspn("abab", "ab"), 4U);
	KTEST_EXPECT_EQ(t, strcspn("hello, world", ", "), 5U);
	KTEST_EXPECT_EQ(t, strcspn("hello", "xyz"), 5U);
	KTEST_EXPECT_EQ(t, strcspn("hello", ""), 5U);

	const char *s = "key=value";
	KTEST_EXPECT_TRUE(t, strpbrk(s, "=:") == s + 3);
	KTEST_EXPECT_TRUE(t, strpbrk(s, "!") == NULL);
}

KTEST(string, strsep_tokens)
{
	char buf[] = "a,,b";
	char *p = buf;

	KTEST_EXPECT_STREQ(t, strsep(&p, ","), "a");
	KTEST_EXPECT_STREQ(t, strsep(&p, ","), "");
	KTEST_EXPECT_STREQ(t, strsep(&p, ","), "b");
	KTEST_EXPECT_TRUE(t, p == NULL);
	KTEST_EXPECT_TRUE(t, strsep(&p, ",") == NULL);

	char empty[] = "";
	p = empty;
	KTEST_EXPECT_TRUE(t, strsep(&p, ",") == empty);
	KTEST_EXPECT_TRUE(t, p == NULL);

	char multi[] = "x y:z";
	p = multi;
	KTEST_EXPECT_STREQ(t, strsep(&p, ": "), "x");
	KTEST_EXPECT_STREQ(t, strsep(&p, ": "), "y");
	KTEST_EXPECT_STREQ(t, p, "z");
}

KTEST(string, substrings)
{
	const char *s = "abcdef";

	KTEST_EXPECT_TRUE(t, strstr(s, "cd") == s + 2);
	KTEST_EXPECT_TRUE(t, strstr(s, "") == s);
	KTEST_EXPECT_TRUE(t, strstr(s, "ef") == s + 4);
	KTEST_EXPECT_TRUE(t, strstr(s, "efg") == NULL);
	KTEST_EXPECT_TRUE(t, strstr("aaab", "aab") != NULL);
	KTEST_EXPECT_TRUE(t, strstr("", "a") == NULL);

	KTEST_EXPECT_TRUE(t, strnstr(s, "cd", 3) == NULL);
	KTEST_EXPECT_TRUE(t, strnstr(s, "cd", 4) == s + 2);
	KTEST_EXPECT_TRUE(t, strnstr(s, "", 0) == s);
	KTEST_EXPECT_TRUE(t, strnstr(s, "a", 0) == NULL);
	// The NUL of s1 is not looked at: the match may run into bytes past it within len.
	static const char embedded[] = { 'a', 'b', '\0', 'c', 'd', '\0' };
	KTEST_EXPECT_TRUE(t, strnstr(embedded, "cd", 5) == embedded + 3);
}

KTEST(string, memory_search)
{
	static const char m[] = "abcdabcd";

	KTEST_EXPECT_TRUE(t, memchr(m, 'c', 8) == m + 2);
	KTEST_EXPECT_TRUE(t, memchr(m, 'c', 2) == NULL);
	KTEST_EXPECT_TRUE(t, memchr(m, 0, 9) == m + 8);
	KTEST_EXPECT_TRUE(t, memchr(m, 'a' + 0x100, 8) == m);
	KTEST_EXPECT_TRUE(t, memscan((void *)m, 'd', 8) == m + 3);
	KTEST_EXPECT_TRUE(t, memscan((void *)m, 'z', 8) == m + 8); // the end, never NULL
	KTEST_EXPECT_TRUE(t, memscan((void *)m, 'a', 0) == m);
}

// memchr_inv against a byte loop, for every start alignment and around the 16-byte switch
// to the word loop, with the odd byte at each position.
KTEST(string, memchr_inv_model)
{
	static unsigned char buf[64 + 8] __aligned(8);

	KTEST_EXPECT_TRUE(t, memchr_inv(buf, 0, 0) == NULL);
	for (size_t off = 0; off < 8; off++) {
		for (size_t len = 1; len <= 48; len++) {
			for (size_t pos = 0; pos <= len; pos++) {
				fill(buf, 0xa5, sizeof(buf));
				if (pos < len)
					buf[off + pos] = 0xa4;
				const void *want = ref_memchr_inv(buf + off, 0xa5, len);
				KTEST_EXPECT_TRUE(t, memchr_inv(buf + off, 0xa5, len) == want);
				// Only the low 8 bits of c count.
				KTEST_EXPECT_TRUE(t, memchr_inv(buf + off, 0x7a5, len) == want);
			}
			if (t->failed)
				return;
		}
	}
}

KTEST(string, memzero_explicit_clears)
{
	unsigned char key[24];

	fill(key, 0xee, sizeof(key));
	memzero_explicit(key, sizeof(key));
	KTEST_EXPECT_TRUE(t, memchr_inv(key, 0, sizeof(key)) == NULL);
}
