// Parsing of hardware addresses.
#include <orvex/net_utils.h>
#include <orvex/string.h>
#include <testing/ktest/ktest.h>

KTEST_SUITE(net_utils, KTEST_BOOT);

KTEST(net_utils, mac_pton_forms)
{
	static const u8 want[6] = { 0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e };
	static const struct {
		const char *in;
		bool ok;
	} cases[] = {
		{ "00:1A:2b:3c:4d:5e", true },
		{ "00:1a:2b:3c:4d:5e:ff", true }, // what follows the 17th character is not read
		{ "00:1a:2b:3c:4d:5eXYZ", true },
		{ "00-1a-2b-3c-4d-5e", false },
		{ "00:1a:2b:3c:4d:5", false }, // 16 characters
		{ "00:1a:2b:3c:4d:", false },
		{ "", false },
		{ "0:1a:2b:3c:4d:5e0", false },
		{ "00:1a:2b:3c:4d:5g", false },
		{ "00:1a:2b:3c:4d;5e", false },
		{ "001a:2b:3c:4d:5e00", false },
		{ " 00:1a:2b:3c:4d:5e", false },
	};
	for (const auto &c : cases) {
		u8 mac[6] = { 1, 2, 3, 4, 5, 6 };
		static const u8 untouched[6] = { 1, 2, 3, 4, 5, 6 };

		KTEST_EXPECT_EQ(t, mac_pton(c.in, mac), c.ok);
		KTEST_EXPECT_MEMEQ(t, mac, c.ok ? want : untouched, 6);
	}

	u8 mac[6];
	KTEST_ASSERT_TRUE(t, mac_pton("ff:FF:00:80:7f:01", mac));
	static const u8 edge[6] = { 0xff, 0xff, 0x00, 0x80, 0x7f, 0x01 };
	KTEST_EXPECT_MEMEQ(t, mac, edge, 6);
}
