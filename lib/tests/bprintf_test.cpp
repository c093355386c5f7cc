// Binary printf records: their layout, and printing a record equals printing the arguments.
#include "testing/ktest/ktest.h"
#include <orvex/sprintf.h>
#include <orvex/string.h>

extern const struct ktest_suite ktest_suite_vsprintf;

namespace {

u32 record[64];
char direct[160], replayed[160];
int direct_len;

// Formats once directly and once into a record; returns the record's size in words.
int make_both(size_t outsize, const char *fmt, ...)
{
	va_list args, copy;
	int words;

	va_start(args, fmt);
	va_copy(copy, args);
	memset(record, 0, sizeof(record));
	words = vbin_printf(record, sizeof(record) / sizeof(record[0]), fmt, args);
	direct_len = vsnprintf(direct, outsize, fmt, copy);
	va_end(copy);
	va_end(args);
	return words;
}

void replay(struct ktest *t, int line, size_t outsize, const char *fmt)
{
	int len = bstr_printf(replayed, outsize, fmt, record);

	if (len != direct_len || strcmp(direct, replayed))
		ktest_fail(t, __FILE__, line, "\"%s\": record gives %d \"%s\", direct %d \"%s\"", fmt,
			   len, replayed, direct_len, direct);
}

#define ROUNDTRIP(fmt, ...)                                                         \
	do {                                                                        \
		make_both(sizeof(direct), fmt, ##__VA_ARGS__);                      \
		replay(t, __LINE__, sizeof(direct), fmt);                           \
	} while (0)

} // namespace

KTEST(vsprintf, records_replay_like_vsnprintf)
{
	static const u8 mac[6] = { 0x00, 0x1b, 0x21, 0xaa, 0x0f, 0xfe };
	static const u8 ip[4] = { 10, 0, 0, 1 };
	static const u8 hex[3] = { 1, 2, 3 };

	ROUNDTRIP("plain text");
	ROUNDTRIP("%d %s", -5, "ab");
	ROUNDTRIP("%c|%5c|%-3c|", 'x', 'y', 'z');
	ROUNDTRIP("%hhd %hhu %hd %hu", -3, 250, -300, 65000);
	ROUNDTRIP("%lld %lu %zu %td %x", -1LL << 40, ~0UL, (size_t)7, (ptrdiff_t)-9, 0xbeefU);
	ROUNDTRIP("%*d|%-*d|%.*s", 6, 42, 4, 7, 2, "abcdef");
	ROUNDTRIP("%pM %d", mac, 77);
	ROUNDTRIP("%pI4 %*phC %u", ip, 3, hex, 5U);
	ROUNDTRIP("%s %s", (char *)nullptr, (char *)16);
	ROUNDTRIP("%px %% %pS", (void *)0xffffffff81000000UL, (void *)&bstr_printf);
	// Plain "%p" keeps the value and hashes it when printed.
	ROUNDTRIP("%p|%pK", (void *)0xffffffff81000000UL, (void *)0xffffffff81000000UL);
}

KTEST(vsprintf, record_layout)
{
	// A record of size 0 stores nothing and tells the size needed.
	u32 guard = 0x5a5a5a5a;
	KTEST_EXPECT_EQ(t, bprintf(&guard, 0, "%d %s", 5, "ab"), 2);
	KTEST_EXPECT_EQ(t, guard, 0x5a5a5a5aU);

	memset(record, 0xee, sizeof(record));
	KTEST_EXPECT_EQ(t, bprintf(record, 64, "%c%d", 'q', 0x11223344), 2);
	const u8 *b = (const u8 *)record;
	KTEST_EXPECT_EQ(t, b[0], 'q');
	KTEST_EXPECT_EQ(t, record[1], 0x11223344U);

	KTEST_EXPECT_EQ(t, bprintf(record, 64, "%hd%hhd%lld", (short)0x1234, (signed char)0x56,
				   0x0102030405060708LL), 3);
	KTEST_EXPECT_EQ(t, b[0] | b[1] << 8, 0x1234);
	KTEST_EXPECT_EQ(t, b[2], 0x56);
	KTEST_EXPECT_EQ(t, record[1], 0x05060708U);
	KTEST_EXPECT_EQ(t, record[2], 0x01020304U);

	static const u8 mac[6] = { 0x00, 0x1b, 0x21, 0xaa, 0x0f, 0xfe };
	KTEST_EXPECT_EQ(t, bprintf(record, 64, "%pM", mac), 5); // 17 characters and a NUL
	KTEST_EXPECT_STREQ(t, (const char *)record, "00:1b:21:aa:0f:fe");

	void *p = (void *)0xffffffff81234567UL;
	KTEST_EXPECT_EQ(t, bprintf(record, 64, "%p", p), 2);
	KTEST_EXPECT_EQ(t, record[0], 0x81234567U);
	KTEST_EXPECT_EQ(t, record[1], 0xffffffffU);

	// A value that does not fit is not stored; the size still counts it.
	memset(record, 0xee, sizeof(record));
	KTEST_EXPECT_EQ(t, bprintf(record, 1, "%d%lld", 1, 2LL), 3);
	KTEST_EXPECT_EQ(t, record[0], 1U);
	KTEST_EXPECT_EQ(t, record[1], 0xeeeeeeeeU);
	// A pre-rendered text cut by the record's end is terminated in its last byte.
	KTEST_EXPECT_EQ(t, bprintf(record, 2, "%pM", mac), 5);
	KTEST_EXPECT_EQ(t, ((const char *)record)[7], '\0');
	KTEST_EXPECT_EQ(t, record[2], 0xeeeeeeeeU);
}

KTEST(vsprintf, record_into_small_buffer)
{
	static const u8 mac[6] = { 0x00, 0x1b, 0x21, 0xaa, 0x0f, 0xfe };

	make_both(8, "%pM %d", mac, 12345);
	replay(t, __LINE__, 8, "%pM %d");
	KTEST_EXPECT_EQ(t, direct_len, 23);
	KTEST_EXPECT_STREQ(t, replayed, "00:1b:2");
	make_both(sizeof(direct), "%pM %d", mac, 12345);
	KTEST_EXPECT_EQ(t, bstr_printf(nullptr, 0, "%pM %d", record), 23);
}
