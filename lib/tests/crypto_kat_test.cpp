// Known-answer tests of the hashes, ciphers and checksums against vectors generated at build
// time by outside implementations (lib/tests/crypto_vectors.h).
#include "lib/tests/crypto_vectors.h"
#include "testing/ktest/ktest.h"
#include <orvex/crc16.h>
#include <orvex/crc32.h>
#include <orvex/crc32c.h>
#include <orvex/crypto/aes.h>
#include <orvex/crypto/blake2s.h>
#include <orvex/crypto/chacha.h>
#include <orvex/crypto/des.h>
#include <orvex/crypto/sha1.h>
#include <orvex/crypto/sha2.h>
#include <orvex/kernel.h>
#include <orvex/siphash.h>
#include <orvex/string.h>
#include <orvex/unaligned.h>

KTEST_SUITE(crypto_kat, KTEST_BOOT);

namespace {

// Scratch space for copies at chosen misalignments.
u8 scratch[1024 + 64] __aligned(64);
u8 scratch2[1024 + 64] __aligned(64);

void chacha_state(u32 *state, const struct kat_chacha_vec *v)
{
	state[0] = CHACHA_CONSTANT_EXPA;
	state[1] = CHACHA_CONSTANT_ND_3;
	state[2] = CHACHA_CONSTANT_2_BY;
	state[3] = CHACHA_CONSTANT_TE_K;
	for (int i = 0; i < 8; i++)
		state[4 + i] = get_unaligned_le32(v->key + 4 * i);
	state[12] = v->counter;
	for (int i = 0; i < 3; i++)
		state[13 + i] = get_unaligned_le32(v->nonce + 4 * i);
}

} // namespace

KTEST(crypto_kat, sha1_sha224_sha256)
{
	for (unsigned int i = 0; i < kat_hash_count; i++) {
		const struct kat_hash_vec *v = &kat_hash_vecs[i];
		struct sha256_state s;
		u8 out[32];

		sha1(v->msg, v->len, out);
		KTEST_EXPECT_MEMEQ(t, out, v->sha1, SHA1_DIGEST_SIZE);
		sha256(v->msg, v->len, out);
		KTEST_EXPECT_MEMEQ(t, out, v->sha256, SHA256_DIGEST_SIZE);
		sha224_init(&s);
		sha256_update(&s, v->msg, v->len);
		sha224_final(&s, out);
		KTEST_EXPECT_MEMEQ(t, out, v->sha224, SHA224_DIGEST_SIZE);
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "vector %u (length %u)", i, v->len);
			return;
		}
	}
}

// Pieces of 1, 63, 64 and 65 bytes in turn give the one-call digests.
KTEST(crypto_kat, hashes_in_pieces)
{
	static const unsigned int pieces[] = { 1, 63, 64, 65 };

	for (unsigned int i = 0; i < kat_hash_count; i++) {
		const struct kat_hash_vec *v = &kat_hash_vecs[i];
		struct sha1_ctx c1;
		struct sha256_state c256;
		struct blake2s_state cb;
		u8 out[32];

		sha1_init(&c1);
		sha256_init(&c256);
		blake2s_init(&cb, BLAKE2S_HASH_SIZE);
		for (unsigned int off = 0, p = 0; off < v->len; p++) {
			unsigned int n = min(pieces[p % 4], v->len - off);

			sha1_update(&c1, v->msg + off, n);
			sha256_update(&c256, v->msg + off, n);
			blake2s_update(&cb, v->msg + off, n);
			off += n;
		}
		sha1_final(&c1, out);
		KTEST_EXPECT_MEMEQ(t, out, v->sha1, SHA1_DIGEST_SIZE);
		sha256_final(&c256, out);
		KTEST_EXPECT_MEMEQ(t, out, v->sha256, SHA256_DIGEST_SIZE);
		blake2s_final(&cb, out);
		KTEST_EXPECT_MEMEQ(t, out, v->blake2s, BLAKE2S_HASH_SIZE);
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "vector %u (length %u)", i, v->len);
			return;
		}
	}
}

KTEST(crypto_kat, blake2s)
{
	for (unsigned int i = 0; i < kat_hash_count; i++) {
		const struct kat_hash_vec *v = &kat_hash_vecs[i];
		u8 out[32];

		blake2s(out, v->msg, NULL, BLAKE2S_HASH_SIZE, v->len, 0);
		KTEST_EXPECT_MEMEQ(t, out, v->blake2s, BLAKE2S_HASH_SIZE);
	}
	for (unsigned int i = 0; i < kat_blake2s_keyed_count; i++) {
		const struct kat_blake2s_keyed_vec *v = &kat_blake2s_keyed_vecs[i];
		u8 out[32];

		memset(out, 0xa5, sizeof(out));
		blake2s(out, v->msg, v->key, v->outlen, v->len, v->keylen);
		KTEST_EXPECT_MEMEQ(t, out, v->digest, v->outlen);
		// Exactly outlen bytes are written.
		KTEST_EXPECT_TRUE(t, v->outlen == 32 || !memchr_inv(out + v->outlen, 0xa5, 32 - v->outlen));
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "keyed vector %u", i);
			return;
		}
	}
}

KTEST(crypto_kat, siphash)
{
	for (unsigned int i = 0; i < kat_siphash_count; i++) {
		const struct kat_siphash_vec *v = &kat_siphash_vecs[i];
		siphash_key_t key = { { get_unaligned_le64(v->key), get_unaligned_le64(v->key + 8) } };
		hsiphash_key_t hkey = { { get_unaligned_le64(v->key), get_unaligned_le64(v->key + 8) } };

		KTEST_EXPECT_EQ(t, __siphash_unaligned(v->msg, v->len, &key), v->siphash24);
		KTEST_EXPECT_EQ(t, __hsiphash_unaligned(v->msg, v->len, &hkey), (u32)v->siphash13);
		// The same bytes from an odd address.
		memcpy(scratch + 1, v->msg, v->len);
		KTEST_EXPECT_EQ(t, __siphash_unaligned(scratch + 1, v->len, &key), v->siphash24);
		KTEST_EXPECT_EQ(t, __hsiphash_unaligned(scratch + 1, v->len, &hkey), (u32)v->siphash13);

		// The fixed shapes over the same little-endian bytes.
		const u8 *m = v->msg;

		switch (v->len) {
		case 4:
			KTEST_EXPECT_EQ(t, siphash_1u32(get_unaligned_le32(m), &key), v->siphash24);
			KTEST_EXPECT_EQ(t, hsiphash_1u32(get_unaligned_le32(m), &hkey), (u32)v->siphash13);
			break;
		case 8:
			KTEST_EXPECT_EQ(t, siphash_1u64(get_unaligned_le64(m), &key), v->siphash24);
			KTEST_EXPECT_EQ(t, hsiphash_2u32(get_unaligned_le32(m), get_unaligned_le32(m + 4), &hkey),
					(u32)v->siphash13);
			break;
		case 12:
			KTEST_EXPECT_EQ(t, siphash_3u32(get_unaligned_le32(m), get_unaligned_le32(m + 4),
							get_unaligned_le32(m + 8), &key),
					v->siphash24);
			KTEST_EXPECT_EQ(t, hsiphash_3u32(get_unaligned_le32(m), get_unaligned_le32(m + 4),
							 get_unaligned_le32(m + 8), &hkey),
					(u32)v->siphash13);
			break;
		case 16:
			KTEST_EXPECT_EQ(t, siphash_2u64(get_unaligned_le64(m), get_unaligned_le64(m + 8), &key),
					v->siphash24);
			KTEST_EXPECT_EQ(t, hsiphash_4u32(get_unaligned_le32(m), get_unaligned_le32(m + 4),
							 get_unaligned_le32(m + 8), get_unaligned_le32(m + 12),
							 &hkey),
					(u32)v->siphash13);
			break;
		case 24:
			KTEST_EXPECT_EQ(t, siphash_3u64(get_unaligned_le64(m), get_unaligned_le64(m + 8),
							get_unaligned_le64(m + 16), &key),
					v->siphash24);
			break;
		case 32:
			KTEST_EXPECT_EQ(t, siphash_4u64(get_unaligned_le64(m), get_unaligned_le64(m + 8),
							get_unaligned_le64(m + 16), get_unaligned_le64(m + 24),
							&key),
					v->siphash24);
			break;
		}
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "vector %u (length %u)", i, v->len);
			return;
		}
	}
}

KTEST(crypto_kat, chacha20_and_hchacha20)
{
	for (unsigned int i = 0; i < kat_chacha_count; i++) {
		const struct kat_chacha_vec *v = &kat_chacha_vecs[i];
		u32 state[16], before[16], out[8];

		chacha_state(state, v);
		memcpy(before, state, sizeof(state));
		hchacha_block_generic(state, out, 20);
		KTEST_EXPECT_MEMEQ(t, out, v->hchacha, sizeof(out));
		KTEST_EXPECT_MEMEQ(t, state, before, sizeof(state));

		// Output written at an odd address.
		chacha_block_generic(state, scratch + 3, 20);
		chacha_block_generic(state, scratch + 3 + CHACHA_BLOCK_SIZE, 20);
		KTEST_EXPECT_MEMEQ(t, scratch + 3, v->stream, 2 * CHACHA_BLOCK_SIZE);
		KTEST_EXPECT_EQ(t, state[12], v->counter + 2);
		KTEST_EXPECT_MEMEQ(t, &state[13], &before[13], 3 * sizeof(u32));
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "vector %u", i);
			return;
		}
	}
}

KTEST(crypto_kat, aes_ecb)
{
	for (unsigned int i = 0; i < kat_aes_ecb_count; i++) {
		const struct kat_aes_ecb_vec *v = &kat_aes_ecb_vecs[i];
		struct crypto_aes_ctx ctx;

		KTEST_ASSERT_EQ(t, aes_expandkey(&ctx, v->key, v->keylen), 0);
		for (int b = 0; b < 4; b++) {
			u8 out[AES_BLOCK_SIZE];
			u8 *odd = scratch + 1 + b;

			aes_encrypt(&ctx, out, v->pt + 16 * b);
			KTEST_EXPECT_MEMEQ(t, out, v->ct + 16 * b, AES_BLOCK_SIZE);
			aes_decrypt(&ctx, out, v->ct + 16 * b);
			KTEST_EXPECT_MEMEQ(t, out, v->pt + 16 * b, AES_BLOCK_SIZE);
			// In place and unaligned.
			memcpy(odd, v->pt + 16 * b, AES_BLOCK_SIZE);
			aes_encrypt(&ctx, odd, odd);
			KTEST_EXPECT_MEMEQ(t, odd, v->ct + 16 * b, AES_BLOCK_SIZE);
			aes_decrypt(&ctx, odd, odd);
			KTEST_EXPECT_MEMEQ(t, odd, v->pt + 16 * b, AES_BLOCK_SIZE);
		}
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "vector %u (key length %u)", i, v->keylen);
			return;
		}
	}
}

KTEST(crypto_kat, aes_cfb)
{
	for (unsigned int i = 0; i < kat_aes_cfb_count; i++) {
		const struct kat_aes_cfb_vec *v = &kat_aes_cfb_vecs[i];
		struct crypto_aes_ctx ctx;

		KTEST_ASSERT_EQ(t, aes_expandkey(&ctx, v->key, v->keylen), 0);
		// One byte past the end shows that nothing beyond len is written.
		memset(scratch, 0xcc, v->len + 1);
		aescfb_encrypt(&ctx, scratch, v->pt, v->len, v->iv);
		KTEST_EXPECT_MEMEQ(t, scratch, v->ct, v->len);
		KTEST_EXPECT_EQ(t, scratch[v->len], 0xcc);
		aescfb_decrypt(&ctx, scratch2 + 5, v->ct, v->len, v->iv);
		KTEST_EXPECT_MEMEQ(t, scratch2 + 5, v->pt, v->len);
		// In place, both ways.
		aescfb_decrypt(&ctx, scratch, scratch, v->len, v->iv);
		KTEST_EXPECT_MEMEQ(t, scratch, v->pt, v->len);
		aescfb_encrypt(&ctx, scratch, scratch, v->len, v->iv);
		KTEST_EXPECT_MEMEQ(t, scratch, v->ct, v->len);
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "vector %u (length %u)", i, v->len);
			return;
		}
	}
}

KTEST(crypto_kat, des_and_triple_des)
{
	for (unsigned int i = 0; i < kat_des_count; i++) {
		const struct kat_des_vec *v = &kat_des_vecs[i];
		struct des_ctx ctx;

		KTEST_ASSERT_EQ(t, des_expand_key(&ctx, v->key, DES_KEY_SIZE), 0);
		for (int b = 0; b < 4; b++) {
			u8 out[DES_BLOCK_SIZE];

			des_encrypt(&ctx, out, v->pt + 8 * b);
			KTEST_EXPECT_MEMEQ(t, out, v->ct + 8 * b, DES_BLOCK_SIZE);
			des_decrypt(&ctx, out, out);
			KTEST_EXPECT_MEMEQ(t, out, v->pt + 8 * b, DES_BLOCK_SIZE);
		}
	}
	for (unsigned int i = 0; i < kat_des3_count; i++) {
		const struct kat_des_vec *v = &kat_des3_vecs[i];
		struct des3_ede_ctx ctx;

		KTEST_ASSERT_EQ(t, des3_ede_expand_key(&ctx, v->key, DES3_EDE_KEY_SIZE), 0);
		for (int b = 0; b < 4; b++) {
			u8 *odd = scratch + 1 + b;

			memcpy(odd, v->pt + 8 * b, DES_BLOCK_SIZE);
			des3_ede_encrypt(&ctx, odd, odd);
			KTEST_EXPECT_MEMEQ(t, odd, v->ct + 8 * b, DES_BLOCK_SIZE);
			des3_ede_decrypt(&ctx, odd, odd);
			KTEST_EXPECT_MEMEQ(t, odd, v->pt + 8 * b, DES_BLOCK_SIZE);
		}
	}
}

KTEST(crypto_kat, crcs)
{
	for (unsigned int i = 0; i < kat_crc_count; i++) {
		const struct kat_crc_vec *v = &kat_crc_vecs[i];

		KTEST_EXPECT_EQ(t, crc32_le(v->seed, v->data, v->len), v->crc32_le);
		KTEST_EXPECT_EQ(t, crc32_be(v->seed, v->data, v->len), v->crc32_be);
		KTEST_EXPECT_EQ(t, __crc32c_le(v->seed, v->data, v->len), v->crc32c);
		KTEST_EXPECT_EQ(t, crc16(v->seed16, v->data, v->len), v->crc16);

		// The POSIX checksum: normal-order CRC from 0 over the data, then its length in
		// as few bytes as it takes, least significant first, inverted.
		u32 c = crc32_be(0, v->data, v->len);

		for (u32 n = v->len; n; n >>= 8) {
			u8 b = (u8)n;

			c = crc32_be(c, &b, 1);
		}
		KTEST_EXPECT_EQ(t, ~c, v->cksum);
		if (t->failed) {
			ktest_fail(t, __FILE__, __LINE__, "vector %u (length %u)", i, v->len);
			return;
		}
	}
}
