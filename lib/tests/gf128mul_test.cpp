// Tests of GF(2^128) multiplication against bit-by-bit reference products in each ordering.
#include "testing/ktest/ktest.h"
#include <orvex/byteorder.h>
#include <orvex/crypto/aes.h>
#include <orvex/crypto/gf128mul.h>
#include <orvex/string.h>

KTEST_SUITE(gf128mul, KTEST_BOOT);
KTEST_SUITE(gf128mul_tables, KTEST_EARLY);

namespace {

// Polynomials as two 64-bit halves: bit k of lo is x^k, bit k of hi is x^(64 + k).
struct poly {
	u64 lo, hi;
};

// Schoolbook multiplication modulo x^128 + x^7 + x^2 + x + 1, one bit at a time.
poly ref_mul(poly a, poly b)
{
	poly r = { 0, 0 };

	for (int i = 0; i < 128; i++) {
		bool bit = i < 64 ? (b.lo >> i) & 1 : (b.hi >> (i - 64)) & 1;

		if (bit) {
			r.lo ^= a.lo;
			r.hi ^= a.hi;
		}
		// a *= x
		bool carry = a.hi >> 63;

		a.hi = (a.hi << 1) | (a.lo >> 63);
		a.lo = (a.lo << 1) ^ (carry ? 0x87 : 0);
	}
	return r;
}

u8 bit_reverse(u8 b)
{
	u8 r = 0;

	for (int i = 0; i < 8; i++)
		if (b & (1 << i))
			r |= (u8)(0x80 >> i);
	return r;
}

// "lle": bit 7 of byte 0 is x^0, bit 0 of byte 15 is x^127.
poly from_lle(const be128 &v)
{
	const u8 *p = (const u8 *)&v;
	poly r = { 0, 0 };

	for (int i = 0; i < 8; i++) {
		r.lo |= (u64)bit_reverse(p[i]) << (8 * i);
		r.hi |= (u64)bit_reverse(p[8 + i]) << (8 * i);
	}
	return r;
}

be128 to_lle(poly x)
{
	be128 v;
	u8 *p = (u8 *)&v;

	for (int i = 0; i < 8; i++) {
		p[i] = bit_reverse((u8)(x.lo >> (8 * i)));
		p[8 + i] = bit_reverse((u8)(x.hi >> (8 * i)));
	}
	return v;
}

// "bbe": the block is a big-endian number.
poly from_bbe(const be128 &v) { return { be64_to_cpu(v.b), be64_to_cpu(v.a) }; }
be128 to_bbe(poly x) { return { cpu_to_be64(x.hi), cpu_to_be64(x.lo) }; }

// "ble": the block is a little-endian number.
poly from_ble(const le128 &v) { return { le64_to_cpu(v.b), le64_to_cpu(v.a) }; }

u64 rng_state = 0x243f6a8885a308d3ULL;

u64 next64()
{
	rng_state ^= rng_state << 13;
	rng_state ^= rng_state >> 7;
	rng_state ^= rng_state << 17;
	return rng_state;
}

be128 random_block() { return { next64(), next64() }; }

bool same(const be128 &a, const be128 &b) { return a.a == b.a && a.b == b.b; }

be128 block_from_hex(const char *hex)
{
	be128 v;
	u8 *p = (u8 *)&v;

	for (int i = 0; i < 16; i++) {
		auto nib = [](char c) { return (u8)(c <= '9' ? c - '0' : c - 'a' + 10); };

		p[i] = (u8)(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
	}
	return v;
}

} // namespace

KTEST(gf128mul, lle_matches_reference)
{
	for (int i = 0; i < 64; i++) {
		be128 a = random_block(), b = random_block(), r = a;
		poly expect = ref_mul(from_lle(a), from_lle(b));

		gf128mul_lle(&r, &b);
		KTEST_EXPECT_TRUE(t, same(r, to_lle(expect)));
	}
}

KTEST(gf128mul, bbe_matches_reference)
{
	for (int i = 0; i < 64; i++) {
		be128 a = random_block(), b = random_block(), r = a;
		poly expect = ref_mul(from_bbe(a), from_bbe(b));

		gf128mul_bbe(&r, &b);
		KTEST_EXPECT_TRUE(t, same(r, to_bbe(expect)));
	}
}

KTEST(gf128mul, x8_ble_matches_reference)
{
	const poly x8 = { 0x100, 0 };

	for (int i = 0; i < 64; i++) {
		le128 a = { next64(), next64() }, r;
		poly expect = ref_mul(from_ble(a), x8);

		gf128mul_x8_ble(&r, &a);
		KTEST_EXPECT_EQ(t, le64_to_cpu(r.b), expect.lo);
		KTEST_EXPECT_EQ(t, le64_to_cpu(r.a), expect.hi);
	}
	// Only byte 15 set to 0x01 (x^120): times x^8 is x^128, reduced to 0x87 in byte 0.
	le128 top = { 0, cpu_to_le64(1ULL << 56) }, r;

	gf128mul_x8_ble(&r, &top);
	KTEST_EXPECT_EQ(t, le64_to_cpu(r.b), 0x87ULL);
	KTEST_EXPECT_EQ(t, le64_to_cpu(r.a), 0ULL);
}

KTEST(gf128mul, identity_zero_and_reduction)
{
	be128 one_lle = { cpu_to_be64(0x8000000000000000ULL), 0 };
	be128 one_bbe = { 0, cpu_to_be64(1) };
	be128 zero = { 0, 0 };

	for (int i = 0; i < 8; i++) {
		be128 a = random_block(), r = a;

		gf128mul_lle(&r, &one_lle);
		KTEST_EXPECT_TRUE(t, same(r, a));
		r = one_lle;
		gf128mul_lle(&r, &a);
		KTEST_EXPECT_TRUE(t, same(r, a));
		r = a;
		gf128mul_bbe(&r, &one_bbe);
		KTEST_EXPECT_TRUE(t, same(r, a));
		r = a;
		gf128mul_lle(&r, &zero);
		KTEST_EXPECT_TRUE(t, same(r, zero));
		r = a;
		gf128mul_bbe(&r, &zero);
		KTEST_EXPECT_TRUE(t, same(r, zero));
	}

	// x^127 times x in the "bbe" order is x^128 = x^7 + x^2 + x + 1.
	be128 x127 = { cpu_to_be64(0x8000000000000000ULL), 0 };
	be128 x = { 0, cpu_to_be64(2) };

	gf128mul_bbe(&x127, &x);
	KTEST_EXPECT_TRUE(t, same(x127, (be128){ 0, cpu_to_be64(0x87) }));
}

KTEST(gf128mul, reduction_tables)
{
	for (unsigned int i = 0; i < 256; i++) {
		u16 be = 0, le = 0;

		for (int k = 0; k < 8; k++) {
			if (i & (1U << k)) {
				be ^= (u16)(0x87 << k);
				le ^= (u16)(0xe100 >> (7 - k));
			}
		}
		KTEST_EXPECT_EQ(t, gf128mul_table_be[i], be);
		KTEST_EXPECT_EQ(t, gf128mul_table_le[i], le);
	}
}

// GCM test case 2 (zero key, one zero block): H = AES_0(0), C = AES_0(counter 2), and GHASH
// over C and the lengths block gives the published value.
KTEST(gf128mul, ghash_test_vector)
{
	struct crypto_aes_ctx ctx;
	static const u8 zero_key[16] = {};
	be128 h = {}, c = block_from_hex("0388dace60b6a392f328c2b971b2fe78");
	be128 lengths = { 0, cpu_to_be64(128) };
	be128 x;

	KTEST_ASSERT_EQ(t, aes_expandkey(&ctx, zero_key, sizeof(zero_key)), 0);
	aes_encrypt(&ctx, (u8 *)&h, (const u8 *)&h);
	KTEST_EXPECT_TRUE(t, same(h, block_from_hex("66e94bd4ef8a2c3b884cfa59ca342b2e")));

	x = c;
	gf128mul_lle(&x, &h);
	be128_xor(&x, &x, &lengths);
	gf128mul_lle(&x, &h);
	KTEST_EXPECT_TRUE(t, same(x, block_from_hex("f38cbb1ad69223dcc3457ae5b6b0f885")));
}

KTEST(gf128mul_tables, table_products_match_plain_ones)
{
	be128 g = random_block();
	struct gf128mul_4k *lle = gf128mul_init_4k_lle(&g);
	struct gf128mul_4k *bbe = gf128mul_init_4k_bbe(&g);
	struct gf128mul_64k *bbe64 = gf128mul_init_64k_bbe(&g);

	KTEST_ASSERT_TRUE(t, lle && bbe && bbe64);
	for (int i = 0; i < 32; i++) {
		be128 a = random_block(), want, got;

		want = a;
		gf128mul_lle(&want, &g);
		got = a;
		gf128mul_4k_lle(&got, lle);
		KTEST_EXPECT_TRUE(t, same(got, want));

		want = a;
		gf128mul_bbe(&want, &g);
		got = a;
		gf128mul_4k_bbe(&got, bbe);
		KTEST_EXPECT_TRUE(t, same(got, want));
		got = a;
		gf128mul_64k_bbe(&got, bbe64);
		KTEST_EXPECT_TRUE(t, same(got, want));
	}
	gf128mul_free_4k(lle);
	gf128mul_free_4k(bbe);
	gf128mul_free_64k(bbe64);
}
