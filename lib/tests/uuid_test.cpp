// UUID and GUID text parsing.
#include <orvex/errno.h>
#include <orvex/string.h>
#include <orvex/uuid.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(uuid, KTEST_BOOT);

KTEST(uuid, parse_byte_orders)
{
	static const char text[] = "12345678-9abc-def0-1234-56789abcdef0";
	static const u8 as_uuid[16] = { 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
					0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0 };
	static const u8 as_guid[16] = { 0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde,
					0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0 };
	uuid_t u;
	guid_t g;

	KTEST_ASSERT_EQ(t, uuid_parse(text, &u), 0);
	KTEST_EXPECT_MEMEQ(t, u.b, as_uuid, 16);
	KTEST_ASSERT_EQ(t, guid_parse(text, &g), 0);
	KTEST_EXPECT_MEMEQ(t, g.b, as_guid, 16);

	// Upper case, and text after the 36 characters, are fine.
	KTEST_ASSERT_EQ(t, uuid_parse("12345678-9ABC-DEF0-1234-56789ABCDEF0 trailing", &u), 0);
	KTEST_EXPECT_MEMEQ(t, u.b, as_uuid, 16);

	static const u8 zero[16] = {};
	KTEST_EXPECT_MEMEQ(t, uuid_null.b, zero, 16);
	KTEST_EXPECT_MEMEQ(t, guid_null.b, zero, 16);
}

KTEST(uuid, invalid_texts)
{
	static const char *const bad[] = {
		"12345678-9abc-def0-1234x56789abcdef0", // a hyphen missing
		"123456789abc-def0-1234-56789abcdef0-",
		"12345678-9abc-def0-1234-56789abcdeg0", // not a hex digit
		"12345678-9abc-def0-1234-56789abcdef",	// 35 characters
		"",
		"-2345678-9abc-def0-1234-56789abcdef0",
		" 12345678-9abc-def0-1234-56789abcdef0",
	};
	for (const char *s : bad) {
		uuid_t u;
		guid_t g;

		memset(&u, 0x5a, sizeof(u));
		memset(&g, 0x5a, sizeof(g));
		KTEST_EXPECT_FALSE(t, uuid_is_valid(s));
		KTEST_EXPECT_EQ(t, uuid_parse(s, &u), -EINVAL);
		KTEST_EXPECT_EQ(t, guid_parse(s, &g), -EINVAL);
		KTEST_EXPECT_EQ(t, u.b[0], 0x5a); // nothing stored
		KTEST_EXPECT_EQ(t, g.b[3], 0x5a);
	}
	KTEST_EXPECT_TRUE(t, uuid_is_valid("00000000-0000-0000-0000-000000000000"));
}

KTEST(uuid, random_versions)
{
	for (int i = 0; i < 64; i++) {
		uuid_t u;
		guid_t g;

		uuid_gen(&u);
		guid_gen(&g);
		KTEST_EXPECT_EQ(t, u.b[6] & 0xf0, 0x40);
		KTEST_EXPECT_EQ(t, u.b[8] & 0xc0, 0x80);
		KTEST_EXPECT_EQ(t, g.b[7] & 0xf0, 0x40);
		KTEST_EXPECT_EQ(t, g.b[8] & 0xc0, 0x80);
	}
	// The rest is not fixed: two identifiers differ.
	unsigned char a[16], b[16];
	generate_random_uuid(a);
	generate_random_uuid(b);
	KTEST_EXPECT_TRUE(t, memcmp(a, b, 16) != 0);
}
