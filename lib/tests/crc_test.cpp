// Tests of CRC-32, CRC-32C and CRC-16 beyond the known-answer tables: published check values,
// empty input, alignment, and combining CRCs with the zero-byte shift.
#include "lib/tests/crypto_vectors.h"
#include "testing/ktest/ktest.h"
#include <orvex/crc16.h>
#include <orvex/crc32.h>
#include <orvex/crc32c.h>
#include <orvex/string.h>

KTEST_SUITE(crc, KTEST_BOOT);
KTEST_SUITE(crc32c_api, KTEST_LATE);

namespace {

const u8 check[] = "123456789";
u8 buf[1100] __aligned(8);

} // namespace

KTEST(crc, check_values)
{
	KTEST_EXPECT_EQ(t, ~crc32_le(~0U, check, 9), 0xcbf43926U);
	KTEST_EXPECT_EQ(t, ~__crc32c_le(~0U, check, 9), 0xe3069283U);
	KTEST_EXPECT_EQ(t, ~crc32_be(~0U, check, 9), 0xfc891918U); // CRC-32/BZIP2
	KTEST_EXPECT_EQ(t, crc16(0, check, 9), 0xbb3d);             // CRC-16/ARC
	KTEST_EXPECT_EQ(t, crc32_le_base(~0U, check, 9), crc32_le(~0U, check, 9));
	KTEST_EXPECT_EQ(t, crc32_be_base(~0U, check, 9), crc32_be(~0U, check, 9));
	KTEST_EXPECT_EQ(t, __crc32c_le_base(~0U, check, 9), __crc32c_le(~0U, check, 9));
}

KTEST(crc, empty_input_keeps_the_value)
{
	static const u32 seeds[] = { 0, 1, 0x80000000U, 0xdeadbeefU, ~0U };

	for (u32 s : seeds) {
		KTEST_EXPECT_EQ(t, crc32_le(s, check, 0), s);
		KTEST_EXPECT_EQ(t, crc32_be(s, check, 0), s);
		KTEST_EXPECT_EQ(t, __crc32c_le(s, check, 0), s);
		KTEST_EXPECT_EQ(t, crc16((u16)s, check, 0), (u16)s);
		KTEST_EXPECT_EQ(t, crc32_le_shift(s, 0), s);
		KTEST_EXPECT_EQ(t, __crc32c_le_shift(s, 0), s);
	}
}

// Every start address within a word and every length around the 8-byte stride.
KTEST(crc, alignment_does_not_matter)
{
	for (unsigned int len = 0; len < 40; len++) {
		u32 le = crc32_le(0x1234, kat_data, len);
		u32 be = crc32_be(0x1234, kat_data, len);
		u32 c = __crc32c_le(0x1234, kat_data, len);

		for (unsigned int off = 1; off < 8; off++) {
			memcpy(buf + off, kat_data, len);
			KTEST_EXPECT_EQ(t, crc32_le(0x1234, buf + off, len), le);
			KTEST_EXPECT_EQ(t, crc32_be(0x1234, buf + off, len), be);
			KTEST_EXPECT_EQ(t, __crc32c_le(0x1234, buf + off, len), c);
		}
	}
}

// The shift is the CRC of zero bytes, and combines the CRCs of two buffers into that of
// their concatenation.
KTEST(crc, shift_and_combine)
{
	static const unsigned int splits[][2] = { { 0, 5 },   { 1, 1 },     { 3, 4 },     { 7, 9 },
						 { 64, 65 }, { 100, 923 }, { 511, 513 }, { 1000, 3 } };

	memset(buf, 0, sizeof(buf));
	for (unsigned int n = 0; n < 70; n++) {
		KTEST_EXPECT_EQ(t, crc32_le_shift(0xa5a5a5a5, n), crc32_le(0xa5a5a5a5, buf, n));
		KTEST_EXPECT_EQ(t, __crc32c_le_shift(0xa5a5a5a5, n), __crc32c_le(0xa5a5a5a5, buf, n));
	}
	KTEST_EXPECT_EQ(t, crc32_le_shift(0x12345678, 1000), crc32_le(0x12345678, buf, 1000));
	KTEST_EXPECT_EQ(t, __crc32c_le_shift(0x12345678, 1000), __crc32c_le(0x12345678, buf, 1000));

	for (const auto &s : splits) {
		const u8 *a = kat_data, *b = kat_data + s[0];
		unsigned int n = s[0], m = s[1];

		KTEST_EXPECT_EQ(t, crc32_le_shift(crc32_le(0, a, n), m) ^ crc32_le(0, b, m),
				crc32_le(0, a, n + m));
		KTEST_EXPECT_EQ(t, __crc32c_le_shift(__crc32c_le(0, a, n), m) ^ __crc32c_le(0, b, m),
				__crc32c_le(0, a, n + m));
		KTEST_EXPECT_EQ(t, crc32_le_combine(crc32_le(0, a, n), crc32_le(0, b, m), m),
				crc32_le(0, a, n + m));
	}
}

// The table entries follow from their definitions.
KTEST(crc, tables)
{
	for (unsigned int i = 0; i < 256; i++) {
		u32 le = i, c = i, be = i << 24;
		u16 c16 = (u16)i;

		for (int k = 0; k < 8; k++) {
			le = (le >> 1) ^ ((le & 1) ? 0xedb88320U : 0);
			c = (c >> 1) ^ ((c & 1) ? 0x82f63b78U : 0);
			be = (be << 1) ^ ((be & 0x80000000U) ? 0x04c11db7U : 0);
			c16 = (u16)((c16 >> 1) ^ ((c16 & 1) ? 0xa001 : 0));
		}
		KTEST_EXPECT_EQ(t, crc32table_le[0][i], le);
		KTEST_EXPECT_EQ(t, crc32ctable_le[0][i], c);
		KTEST_EXPECT_EQ(t, crc32table_be[0][i], __builtin_bswap32(be));
		KTEST_EXPECT_EQ(t, crc16_table[i], c16);
		for (int k = 0; k < 7; k++) {
			u32 e = crc32table_le[k][i];

			KTEST_EXPECT_EQ(t, crc32table_le[k + 1][i], (e >> 8) ^ crc32table_le[0][e & 0xff]);
		}
	}
}

// crc32c goes through the transform that start-up allocated.
KTEST(crc32c_api, matches_the_table_form)
{
	KTEST_EXPECT_EQ(t, ~crc32c(~0U, check, 9), 0xe3069283U);
	for (unsigned int i = 0; i < kat_crc_count; i++) {
		const struct kat_crc_vec *v = &kat_crc_vecs[i];

		KTEST_EXPECT_EQ(t, crc32c(v->seed, v->data, v->len), v->crc32c);
	}
}
