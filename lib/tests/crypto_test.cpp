// Tests of the crypto primitives beyond the known-answer tables: published examples, edge
// cases of buffering and lengths, key checks, wiping, and the constant-time helpers.
#include "lib/tests/crypto_vectors.h"
#include "testing/ktest/ktest.h"
#include <orvex/crypto/aes.h>
#include <orvex/crypto/blake2s.h>
#include <orvex/crypto/chacha.h>
#include <orvex/crypto/des.h>
#include <orvex/crypto/hash.h>
#include <orvex/crypto/sha1.h>
#include <orvex/crypto/sha2.h>
#include <orvex/crypto/utils.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/rotate.h>
#include <orvex/siphash.h>
#include <orvex/string.h>
#include <orvex/unaligned.h>

KTEST_SUITE(crypto_utils, KTEST_BOOT);
KTEST_SUITE(crypto_hash, KTEST_BOOT);
KTEST_SUITE(crypto_cipher, KTEST_BOOT);

namespace {

u8 hexval(char c)
{
	return (u8)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

// Decodes a hex string into out; returns the number of bytes.
size_t unhex(u8 *out, const char *hex)
{
	size_t n = 0;

	for (; hex[0] && hex[1]; hex += 2)
		out[n++] = (u8)(hexval(hex[0]) << 4 | hexval(hex[1]));
	return n;
}

bool all_zero(const void *p, size_t n)
{
	return !memchr_inv(p, 0, n);
}

u8 buf_a[256], buf_b[256], buf_c[256];

} // namespace

// --- constant-time comparison, XOR, increment -------------------------------------------

KTEST(crypto_utils, memneq)
{
	for (size_t n = 0; n < 40; n++) {
		memcpy(buf_a + 1, kat_data, n);
		memcpy(buf_b + 3, kat_data, n);
		KTEST_EXPECT_EQ(t, __crypto_memneq(buf_a + 1, buf_b + 3, n), 0UL);
		KTEST_EXPECT_EQ(t, crypto_memneq(buf_a + 1, buf_b + 3, n), 0);
		// A difference in any single byte is seen, first, middle or last.
		for (size_t i = 0; i < n; i++) {
			buf_b[3 + i] ^= 0x40;
			KTEST_EXPECT_NE(t, __crypto_memneq(buf_a + 1, buf_b + 3, n), 0UL);
			buf_b[3 + i] ^= 0x40;
		}
	}
	// The result is the OR of the differences, not a normalised 1.
	memset(buf_a, 0, 16);
	memset(buf_b, 0, 16);
	buf_b[15] = 0x80;
	KTEST_EXPECT_NE(t, __crypto_memneq(buf_a, buf_b, 16), 1UL);
	KTEST_EXPECT_EQ(t, crypto_memneq(buf_a, buf_b, 16), 1);
}

KTEST(crypto_utils, xor_any_length_and_alignment)
{
	for (unsigned int len = 0; len < 40; len++) {
		for (int off = 0; off < 4; off++) {
			u8 want[64];

			for (unsigned int i = 0; i < len; i++)
				want[i] = kat_data[i] ^ kat_data[100 + i];
			memset(buf_c, 0x5a, sizeof(buf_c));
			__crypto_xor(buf_c + off, kat_data, kat_data + 100, len);
			KTEST_EXPECT_MEMEQ(t, buf_c + off, want, len);
			// Nothing around the destination changes.
			KTEST_EXPECT_TRUE(t, !memchr_inv(buf_c, 0x5a, off));
			KTEST_EXPECT_EQ(t, buf_c[off + len], 0x5a);

			// In place, as crypto_xor does.
			memcpy(buf_a + off, kat_data, len);
			crypto_xor(buf_a + off, kat_data + 100, len);
			KTEST_EXPECT_MEMEQ(t, buf_a + off, want, len);
			crypto_xor_cpy(buf_b + 1, kat_data, kat_data + 100, len);
			KTEST_EXPECT_MEMEQ(t, buf_b + 1, want, len);
		}
	}
}

KTEST(crypto_utils, counter_increment)
{
	static const struct {
		const char *in, *out;
	} cases[] = {
		{ "000000000000000000000000000000ff", "00000000000000000000000000000100" },
		{ "000000000000000000000000ffffffff", "00000000000000000000000100000000" },
		{ "00000000000000000000ffffffffffff", "00000000000000000001000000000000" },
		{ "000000000000000000ffffffffffffff", "00000000000000000100000000000000" },
		{ "ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000" },
		{ "00ffff", "010000" },
		{ "ffffff", "000000" },
		{ "01", "02" },
		{ "0000000000ffffffff", "000000000100000000" },
		{ "12ffffffffff", "130000000000" },
	};

	for (const auto &c : cases) {
		u8 in[32], out[32];
		size_t n = unhex(in + 1, c.in);

		unhex(out, c.out);
		crypto_inc(in + 1, (unsigned int)n);
		KTEST_EXPECT_MEMEQ(t, in + 1, out, n);
	}
	// The 16-byte example: ... 00 00 00 ff ff ff ff -> ... 00 00 01 00 00 00 00.
	u8 blk[16] = {};

	memset(blk + 12, 0xff, 4);
	crypto_inc(blk, 16);
	KTEST_EXPECT_EQ(t, blk[11], 1);
	KTEST_EXPECT_TRUE(t, all_zero(blk + 12, 4));
	KTEST_EXPECT_TRUE(t, all_zero(blk, 11));
	// A size of 0 touches nothing.
	blk[0] = 0xff;
	crypto_inc(blk, 0);
	KTEST_EXPECT_EQ(t, blk[0], 0xff);
}

// --- SipHash ----------------------------------------------------------------------------

KTEST(crypto_hash, siphash_lengths_and_shapes)
{
	siphash_key_t key = { { 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL } };
	hsiphash_key_t hkey = { { 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL } };
	const u8 zero = 0;

	// The empty message differs from a single zero byte: the length is hashed.
	KTEST_EXPECT_NE(t, __siphash_unaligned(&zero, 0, &key), __siphash_unaligned(&zero, 1, &key));
	KTEST_EXPECT_NE(t, __hsiphash_unaligned(&zero, 0, &hkey), __hsiphash_unaligned(&zero, 1, &hkey));
	// The published first vector.
	KTEST_EXPECT_EQ(t, siphash(&zero, 0, &key), 0x726fdb47dd0e0e31ULL);

	u64 x = 0x8877665544332211ULL;
	u8 le[8];

	put_unaligned_le64(x, le);
	KTEST_EXPECT_EQ(t, siphash_1u64(x, &key), __siphash_unaligned(le, 8, &key));
	KTEST_EXPECT_EQ(t, siphash_2u32(0x44332211, 0x88776655, &key), siphash_1u64(x, &key));
	KTEST_EXPECT_EQ(t, siphash_4u32(1, 2, 3, 4, &key),
			siphash_2u64(2ULL << 32 | 1, 4ULL << 32 | 3, &key));
	KTEST_EXPECT_EQ(t, hsiphash_2u32(0x44332211, 0x88776655, &hkey), hsiphash(le, 8, &hkey));
}

// --- BLAKE2s ----------------------------------------------------------------------------

KTEST(crypto_hash, blake2s_rfc_example)
{
	u8 want[32], out[32];

	unhex(want, "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
	blake2s(out, (const u8 *)"abc", NULL, BLAKE2S_HASH_SIZE, 3, 0);
	KTEST_EXPECT_MEMEQ(t, out, want, 32);
}

KTEST(crypto_hash, blake2s_buffering)
{
	struct blake2s_state s;

	// A full block stays buffered until more input or the final step.
	blake2s_init(&s, BLAKE2S_HASH_SIZE);
	blake2s_update(&s, kat_data, 64);
	KTEST_EXPECT_EQ(t, s.buflen, 64U);
	KTEST_EXPECT_EQ(t, s.t[0], 0U);
	blake2s_update(&s, kat_data + 64, 1);
	KTEST_EXPECT_EQ(t, s.t[0], 64U);
	KTEST_EXPECT_EQ(t, s.buflen, 1U);

	// 65 bytes in one call compress one block; 129 compress two and hold one back.
	blake2s_init(&s, BLAKE2S_HASH_SIZE);
	blake2s_update(&s, kat_data, 65);
	KTEST_EXPECT_EQ(t, s.t[0], 64U);
	blake2s_init(&s, BLAKE2S_HASH_SIZE);
	blake2s_update(&s, kat_data, 192);
	KTEST_EXPECT_EQ(t, s.t[0], 128U);
	KTEST_EXPECT_EQ(t, s.buflen, 64U);

	// An empty update changes nothing.
	struct blake2s_state before = s;

	blake2s_update(&s, kat_data, 0);
	KTEST_EXPECT_MEMEQ(t, &s, &before, sizeof(s));

	// A keyed start holds the padded key as the first block: with an empty message the
	// final step compresses it with the counter at 64.
	u8 key[32];

	memcpy(key, kat_data + 300, sizeof(key));
	blake2s_init_key(&s, BLAKE2S_HASH_SIZE, key, 5);
	KTEST_EXPECT_EQ(t, s.buflen, 64U);
	KTEST_EXPECT_MEMEQ(t, s.buf, key, 5);
	KTEST_EXPECT_TRUE(t, all_zero(s.buf + 5, 59));
	struct blake2s_state copy = s;

	copy.f[0] = ~0U;
	blake2s_compress_generic(&copy, copy.buf, 1, copy.buflen);
	KTEST_EXPECT_EQ(t, copy.t[0], 64U);
	u8 out[32], direct[32];

	blake2s_final(&s, out);
	for (int i = 0; i < 8; i++)
		put_unaligned_le32(copy.h[i], direct + 4 * i);
	KTEST_EXPECT_MEMEQ(t, out, direct, 32);
}

KTEST(crypto_hash, blake2s_split_anywhere)
{
	u8 whole[32], split[32];

	blake2s(whole, kat_data, kat_data + 500, 32, 200, 32);
	for (size_t at = 0; at <= 200; at++) {
		struct blake2s_state s;

		blake2s_init_key(&s, 32, kat_data + 500, 32);
		blake2s_update(&s, kat_data, at);
		blake2s_update(&s, kat_data + at, 200 - at);
		blake2s_final(&s, split);
		KTEST_EXPECT_MEMEQ(t, split, whole, 32);
		// The final step wipes the whole state.
		KTEST_EXPECT_TRUE(t, all_zero(&s, sizeof(s)));
	}
}

KTEST(crypto_hash, blake2s_selftest_passes)
{
	KTEST_EXPECT_TRUE(t, blake2s_selftest());
}

// --- SHA-1, SHA-224, SHA-256 ------------------------------------------------------------

KTEST(crypto_hash, sha_published_digests)
{
	static const struct {
		const char *msg, *sha1, *sha224, *sha256;
	} cases[] = {
		{ "", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
		  "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f",
		  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
		{ "abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
		  "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
		  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
		{ "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
		  "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
		  "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525",
		  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
	};

	for (const auto &c : cases) {
		u8 want[32], out[32];
		struct sha256_state s;
		unsigned int len = (unsigned int)strlen(c.msg);

		sha1((const u8 *)c.msg, len, out);
		unhex(want, c.sha1);
		KTEST_EXPECT_MEMEQ(t, out, want, SHA1_DIGEST_SIZE);
		sha224_init(&s);
		sha256_update(&s, (const u8 *)c.msg, len);
		sha224_final(&s, out);
		unhex(want, c.sha224);
		KTEST_EXPECT_MEMEQ(t, out, want, SHA224_DIGEST_SIZE);
		sha256((const u8 *)c.msg, len, out);
		unhex(want, c.sha256);
		KTEST_EXPECT_MEMEQ(t, out, want, SHA256_DIGEST_SIZE);
	}
}

KTEST(crypto_hash, sha_final_wipes_context)
{
	struct sha1_ctx c1;
	struct sha256_state c2;
	u8 out[32];

	sha1_init(&c1);
	sha1_update(&c1, kat_data, 100);
	sha1_final(&c1, out);
	KTEST_EXPECT_TRUE(t, all_zero(&c1, sizeof(c1)));

	sha256_init(&c2);
	sha256_update(&c2, kat_data, 100);
	sha256_final(&c2, out);
	KTEST_EXPECT_TRUE(t, all_zero(&c2, sizeof(c2)));

	sha224_init(&c2);
	sha256_update(&c2, kat_data, 55);
	sha224_final(&c2, out);
	KTEST_EXPECT_TRUE(t, all_zero(&c2, sizeof(c2)));
}

// The raw compression of one padded block is the digest of a short message.
KTEST(crypto_hash, sha1_raw_transform)
{
	u32 digest[SHA1_DIGEST_WORDS], ws[SHA1_WORKSPACE_WORDS];
	char block[64] = {};
	u8 out[20], want[20];

	memcpy(block, "abc", 3);
	block[3] = (char)0x80;
	block[63] = 24;
	sha1_init_raw(digest);
	KTEST_EXPECT_EQ(t, digest[0], SHA1_H0);
	KTEST_EXPECT_EQ(t, digest[4], SHA1_H4);
	sha1_transform(digest, block, ws);
	for (int i = 0; i < 5; i++)
		put_unaligned_be32(digest[i], out + 4 * i);
	unhex(want, "a9993e364706816aba3e25717850c26c9cd0d89d");
	KTEST_EXPECT_MEMEQ(t, out, want, 20);
}

// --- ChaCha -----------------------------------------------------------------------------

namespace {

// The permutation written out from its definition: quarter rounds on the columns, then on
// the diagonals, nrounds / 2 times.
void ref_chacha(const u32 *in, u32 *out, int nrounds, bool add)
{
	u32 x[16];

	memcpy(x, in, sizeof(x));
	auto qr = [&x](int a, int b, int c, int d) {
		x[a] += x[b]; x[d] ^= x[a]; x[d] = rol32(x[d], 16);
		x[c] += x[d]; x[b] ^= x[c]; x[b] = rol32(x[b], 12);
		x[a] += x[b]; x[d] ^= x[a]; x[d] = rol32(x[d], 8);
		x[c] += x[d]; x[b] ^= x[c]; x[b] = rol32(x[b], 7);
	};
	for (int i = 0; i < nrounds; i += 2) {
		qr(0, 4, 8, 12);
		qr(1, 5, 9, 13);
		qr(2, 6, 10, 14);
		qr(3, 7, 11, 15);
		qr(0, 5, 10, 15);
		qr(1, 6, 11, 12);
		qr(2, 7, 8, 13);
		qr(3, 4, 9, 14);
	}
	for (int i = 0; i < 16; i++)
		out[i] = x[i] + (add ? in[i] : 0);
}

void rfc_state(u32 *s)
{
	s[0] = CHACHA_CONSTANT_EXPA;
	s[1] = CHACHA_CONSTANT_ND_3;
	s[2] = CHACHA_CONSTANT_2_BY;
	s[3] = CHACHA_CONSTANT_TE_K;
	for (int i = 0; i < 8; i++)
		s[4 + i] = 0x03020100U + 0x04040404U * i; // key 00 01 02 ... 1f
}

} // namespace

KTEST(crypto_cipher, chacha20_rfc_block)
{
	u32 s[16];
	u8 out[64], want[64];

	rfc_state(s);
	s[12] = 1;
	s[13] = 0x09000000;
	s[14] = 0x4a000000;
	s[15] = 0;
	chacha_block_generic(s, out, 20);
	unhex(want, "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
		    "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
	KTEST_EXPECT_MEMEQ(t, out, want, 64);
	KTEST_EXPECT_EQ(t, s[12], 2U);

	// The counter wraps without carrying into word 13.
	s[12] = 0xffffffff;
	chacha_block_generic(s, out, 20);
	KTEST_EXPECT_EQ(t, s[12], 0U);
	KTEST_EXPECT_EQ(t, s[13], 0x09000000U);
}

KTEST(crypto_cipher, hchacha20_published_vector)
{
	u32 s[16], out[8];
	static const u32 want[8] = { 0x423b4182, 0xfe7bb227, 0x50420ed3, 0x737d878a,
				     0xd5e4f9a0, 0x53a8748a, 0x13c42ec1, 0xdcecd326 };

	rfc_state(s);
	s[12] = 0x09000000;
	s[13] = 0x4a000000;
	s[14] = 0x00000000;
	s[15] = 0x27594131;
	hchacha_block_generic(s, out, 20);
	KTEST_EXPECT_MEMEQ(t, out, want, sizeof(want));
}

KTEST(crypto_cipher, chacha_round_counts)
{
	static const int rounds[] = { 20, 12, 8 };

	for (int r : rounds) {
		u32 s[16], ref[16], perm[16], h[8];
		u8 out[64];

		for (int i = 0; i < 16; i++)
			s[i] = get_unaligned_le32(kat_data + 4 * i + r);
		ref_chacha(s, ref, r, true);
		ref_chacha(s, perm, r, false);
		hchacha_block_generic(s, h, r);
		KTEST_EXPECT_MEMEQ(t, h, perm, 16);
		KTEST_EXPECT_MEMEQ(t, h + 4, perm + 12, 16);
		// 8 rounds is not a supported count: a one-time warning, and the rounds still run.
		chacha_block_generic(s, out, r);
		for (int i = 0; i < 16; i++)
			KTEST_EXPECT_EQ(t, get_unaligned_le32(out + 4 * i), ref[i]);
	}
}

// --- AES --------------------------------------------------------------------------------

KTEST(crypto_cipher, aes_fips197_examples)
{
	static const struct {
		const char *key, *ct;
	} cases[] = {
		{ "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a" },
		{ "000102030405060708090a0b0c0d0e0f1011121314151617",
		  "dda97ca4864cdfe06eaf70a0ec0d7191" },
		{ "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
		  "8ea2b7ca516745bfeafc49904b496089" },
	};

	for (const auto &c : cases) {
		struct crypto_aes_ctx ctx;
		u8 key[32], pt[16], ct[16], out[16];
		size_t klen = unhex(key, c.key);

		unhex(pt, "00112233445566778899aabbccddeeff");
		unhex(ct, c.ct);
		KTEST_ASSERT_EQ(t, aes_expandkey(&ctx, key, (unsigned int)klen), 0);
		KTEST_EXPECT_EQ(t, ctx.key_length, (u32)klen);
		aes_encrypt(&ctx, out, pt);
		KTEST_EXPECT_MEMEQ(t, out, ct, 16);
		aes_decrypt(&ctx, out, out);
		KTEST_EXPECT_MEMEQ(t, out, pt, 16);
	}
}

KTEST(crypto_cipher, aes_bad_key_length)
{
	static const unsigned int bad[] = { 0, 8, 15, 17, 20, 31, 33, 64 };
	struct crypto_aes_ctx ctx;

	for (unsigned int len : bad) {
		memset(&ctx, 0x77, sizeof(ctx));
		KTEST_EXPECT_EQ(t, aes_expandkey(&ctx, kat_data, len), -EINVAL);
		KTEST_EXPECT_TRUE(t, !memchr_inv(&ctx, 0x77, sizeof(ctx)));
	}
}

KTEST(crypto_cipher, aes_cfb_lengths)
{
	struct crypto_aes_ctx ctx;
	const u8 *iv = kat_data + 64;
	u8 full[48], part[48];

	KTEST_ASSERT_EQ(t, aes_expandkey(&ctx, kat_data, 16), 0);
	aescfb_encrypt(&ctx, full, kat_data + 200, 48, iv);
	// A short message is the prefix of the longer one's ciphertext.
	static const int lens[] = { 1, 7, 16, 17, 33 };

	for (int len : lens) {
		memset(part, 0, sizeof(part));
		aescfb_encrypt(&ctx, part, kat_data + 200, len, iv);
		KTEST_EXPECT_MEMEQ(t, part, full, len);
		KTEST_EXPECT_TRUE(t, all_zero(part + len, sizeof(part) - len));
	}
	// In-place decryption of 33 bytes.
	memcpy(part, full, 33);
	aescfb_decrypt(&ctx, part, part, 33, iv);
	KTEST_EXPECT_MEMEQ(t, part, kat_data + 200, 33);
	// Zero and negative lengths write nothing.
	static const int bad_lens[] = { 0, -1, -16, -1000 };

	for (int len : bad_lens) {
		memset(part, 0x3c, sizeof(part));
		aescfb_encrypt(&ctx, part, kat_data, len, iv);
		aescfb_decrypt(&ctx, part, kat_data, len, iv);
		KTEST_EXPECT_TRUE(t, !memchr_inv(part, 0x3c, sizeof(part)));
	}
}

KTEST(crypto_cipher, aescfb_selftest_passes)
{
	KTEST_EXPECT_EQ(t, libaescfb_init(), 0);
}

// --- DES --------------------------------------------------------------------------------

namespace {

// The weak and semi-weak keys, with odd parity.
const char *const weak_keys[] = {
	"0101010101010101", "fefefefefefefefe", "e0e0e0e0f1f1f1f1", "1f1f1f1f0e0e0e0e",
	"011f011f010e010e", "1f011f010e010e01", "01e001e001f101f1", "e001e001f101f101",
	"01fe01fe01fe01fe", "fe01fe01fe01fe01", "1fe01fe00ef10ef1", "e01fe01ff10ef10e",
	"1ffe1ffe0efe0efe", "fe1ffe1ffe0efe0e", "e0fee0fef1fef1fe", "fee0fee0fef1fef1",
};

} // namespace

KTEST(crypto_cipher, des_weak_keys)
{
	struct des_ctx ctx;
	u32 pe[DES_EXPKEY_WORDS];

	for (unsigned int i = 0; i < ARRAY_SIZE(weak_keys); i++) {
		u8 key[8];

		unhex(key, weak_keys[i]);
		KTEST_EXPECT_EQ(t, des_expand_key(&ctx, key, 8), -ENOKEY);
		KTEST_EXPECT_EQ(t, des_ekey(pe, key), 0UL);
		// Parity bits play no part.
		for (int b = 0; b < 8; b++)
			key[b] ^= (u8)((i + b) & 1);
		KTEST_EXPECT_EQ(t, des_expand_key(&ctx, key, 8), -ENOKEY);
		// One key bit changed makes an ordinary key.
		key[i % 8] ^= 0x02;
		KTEST_EXPECT_EQ(t, des_expand_key(&ctx, key, 8), 0);
		KTEST_EXPECT_NE(t, des_ekey(pe, key), 0UL);
	}
	// A possibly-weak key passes.
	u8 key[8];

	unhex(key, "1f1f01010e0e0101");
	KTEST_EXPECT_EQ(t, des_expand_key(&ctx, key, 8), 0);

	// A weak key still gets a working schedule: for the all-zero key, encryption is its
	// own inverse.
	u8 blk[8], out[8];

	unhex(key, "0101010101010101");
	des_expand_key(&ctx, key, 8);
	memcpy(blk, kat_data, 8);
	des_encrypt(&ctx, out, blk);
	des_encrypt(&ctx, out, out);
	KTEST_EXPECT_MEMEQ(t, out, blk, 8);
}

KTEST(crypto_cipher, des_key_lengths)
{
	struct des_ctx ctx;
	struct des3_ede_ctx ctx3;

	KTEST_EXPECT_EQ(t, des_expand_key(&ctx, kat_data, 7), -EINVAL);
	KTEST_EXPECT_EQ(t, des_expand_key(&ctx, kat_data, 9), -EINVAL);
	KTEST_EXPECT_EQ(t, des3_ede_expand_key(&ctx3, kat_data, 16), -EINVAL);
	KTEST_EXPECT_EQ(t, des3_ede_expand_key(&ctx3, kat_data, 23), -EINVAL);
}

KTEST(crypto_cipher, des3_degenerate_keys)
{
	struct des3_ede_ctx ctx3;
	struct des_ctx ctx;
	u8 key[24], out3[8], out1[8];
	const u8 *k1 = kat_data + 10, *k2 = kat_data + 20;
	int saved = fips_enabled;

	// All three parts equal: refused as -ENOKEY, and usable as single DES.
	for (int i = 0; i < 3; i++)
		memcpy(key + 8 * i, k1, 8);
	fips_enabled = 0;
	KTEST_EXPECT_EQ(t, des3_ede_expand_key(&ctx3, key, 24), -ENOKEY);
	des_expand_key(&ctx, k1, 8);
	des3_ede_encrypt(&ctx3, out3, kat_data);
	des_encrypt(&ctx, out1, kat_data);
	KTEST_EXPECT_MEMEQ(t, out3, out1, 8);

	// In FIPS mode the same key is refused with -EINVAL and nothing is built.
	fips_enabled = 1;
	memset(&ctx3, 0x55, sizeof(ctx3));
	KTEST_EXPECT_EQ(t, des3_ede_expand_key(&ctx3, key, 24), -EINVAL);
	KTEST_EXPECT_TRUE(t, !memchr_inv(&ctx3, 0x55, sizeof(ctx3)));

	// First and third equal, second different: fine outside FIPS mode only.
	memcpy(key + 8, k2, 8);
	fips_enabled = 0;
	KTEST_EXPECT_EQ(t, des3_ede_expand_key(&ctx3, key, 24), 0);
	fips_enabled = 1;
	KTEST_EXPECT_EQ(t, des3_ede_expand_key(&ctx3, key, 24), -EINVAL);

	// Second equal to third.
	memcpy(key, kat_data + 30, 8);
	memcpy(key + 16, k2, 8);
	fips_enabled = 0;
	KTEST_EXPECT_EQ(t, des3_ede_expand_key(&ctx3, key, 24), -ENOKEY);
	fips_enabled = 1;
	KTEST_EXPECT_EQ(t, des3_ede_expand_key(&ctx3, key, 24), -EINVAL);
	fips_enabled = saved;
}

// Triple DES is encrypt with the first key, decrypt with the second, encrypt with the third.
KTEST(crypto_cipher, des3_is_ede)
{
	struct des3_ede_ctx ctx3;
	struct des_ctx c1, c2, c3;
	u8 key[24], blk[8], want[8];

	memcpy(key, kat_data + 400, 24);
	KTEST_ASSERT_EQ(t, des3_ede_expand_key(&ctx3, key, 24), 0);
	des_expand_key(&c1, key, 8);
	des_expand_key(&c2, key + 8, 8);
	des_expand_key(&c3, key + 16, 8);
	for (int i = 0; i < 8; i++) {
		memcpy(blk, kat_data + 8 * i, 8);
		des_encrypt(&c1, want, blk);
		des_decrypt(&c2, want, want);
		des_encrypt(&c3, want, want);
		des3_ede_encrypt(&ctx3, blk, blk);
		KTEST_EXPECT_MEMEQ(t, blk, want, 8);
		des3_ede_decrypt(&ctx3, blk, blk);
		KTEST_EXPECT_MEMEQ(t, blk, kat_data + 8 * i, 8);
	}
}
