// AES with a small cache footprint: the two 256-byte S-boxes are the only tables (MixColumns
// is computed), and every block first touches each cache line of the S-box it will use.
#include <orvex/crypto/aes.h>
#include <orvex/errno.h>
#include <orvex/rotate.h>
#include <orvex/table_init.h>
#include <orvex/unaligned.h>

namespace {

struct byte_table {
	u8 v[256];
};

// The S-box of FIPS 197: the multiplicative inverse in GF(2^8) (found through powers of
// the generator x + 1), then the affine map.
constexpr byte_table make_sbox()
{
	byte_table exp{}, log{}, t{};
	u8 p = 1;

	for (int i = 0; i < 255; i++) {
		exp.v[i] = p;
		log.v[p] = (u8)i;
		p ^= (u8)((p << 1) ^ ((p & 0x80) ? 0x1b : 0)); // p *= x + 1
	}
	for (int i = 0; i < 256; i++) {
		u8 inv = i ? exp.v[(255 - log.v[i]) % 255] : 0;
		u8 s = inv;

		for (int k = 1; k < 5; k++)
			s ^= (u8)((inv << k) | (inv >> (8 - k)));
		t.v[i] = s ^ 0x63;
	}
	return t;
}

constexpr byte_table make_inv_sbox(const byte_table &s)
{
	byte_table t{};

	for (int i = 0; i < 256; i++)
		t.v[s.v[i]] = (u8)i;
	return t;
}

constexpr byte_table sbox = make_sbox();
constexpr byte_table inv_sbox = make_inv_sbox(sbox);
static_assert(sbox.v[0] == 0x63 && sbox.v[0x53] == 0xed && sbox.v[0xff] == 0x16);
static_assert(inv_sbox.v[0] == 0x52 && inv_sbox.v[0xff] == 0x7d);

// The entries XORed into the state before the rounds: one per cache line of 64 bytes, four
// per state word, each group XORing to zero so that the state is unchanged.
constexpr u8 enc_touch[4][4] = {
	{ 0, 64, 134, 195 }, { 16, 82, 158, 221 }, { 32, 96, 160, 234 }, { 48, 112, 186, 241 }
};
constexpr u8 dec_touch[4][4] = {
	{ 0, 64, 129, 200 }, { 16, 83, 150, 212 }, { 32, 96, 160, 236 }, { 48, 112, 187, 247 }
};

constexpr bool touch_is_neutral(const byte_table &t, const u8 (&idx)[4][4])
{
	for (int i = 0; i < 4; i++)
		if ((t.v[idx[i][0]] ^ t.v[idx[i][1]] ^ t.v[idx[i][2]] ^ t.v[idx[i][3]]) != 0)
			return false;
	return true;
}
static_assert(touch_is_neutral(sbox, enc_touch));
static_assert(touch_is_neutral(inv_sbox, dec_touch));

} // namespace

extern "C" {

// Every access is a real memory read, so the table touching is not optimised away.
#define E(i) sbox.v[i]
volatile const u8 aes_sbox[256] __aligned(64) = { TABLE_INIT_256(E) };
#undef E
#define E(i) inv_sbox.v[i]
volatile const u8 aes_inv_sbox[256] __aligned(64) = { TABLE_INIT_256(E) };
#undef E

extern const u8 crypto_aes_sbox[256] __attribute__((__alias__("aes_sbox")));
extern const u8 crypto_aes_inv_sbox[256] __attribute__((__alias__("aes_inv_sbox")));

} // extern "C"

namespace {

// Each byte of the word times x in GF(2^8).
__always_inline u32 mul_by_x(u32 w)
{
	u32 x = w & 0x7f7f7f7f;
	u32 y = w & 0x80808080;

	return (x << 1) ^ (y >> 7) * 0x1b;
}

// Each byte of the word times x^2 in GF(2^8).
__always_inline u32 mul_by_x2(u32 w)
{
	u32 x = w & 0x3f3f3f3f;
	u32 y = w & 0x80808080;
	u32 z = w & 0x40404040;

	return (x << 2) ^ (y >> 7) * 0x36 ^ (z >> 6) * 0x1b;
}

__always_inline u32 mix_columns(u32 x)
{
	// The column times (x + 1) x^3 + x^2 + x^1 + x.
	u32 y = mul_by_x(x) ^ ror32(x, 16);

	return y ^ ror32(x ^ y, 8);
}

__always_inline u32 inv_mix_columns(u32 x)
{
	// The inverse matrix factors into (4 x^2 + 5) times MixColumns.
	u32 y = mul_by_x2(x);

	return mix_columns(x ^ y ^ ror32(y, 16));
}

__always_inline u32 subw(u32 in)
{
	return (u32)aes_sbox[in & 0xff] ^ ((u32)aes_sbox[(in >> 8) & 0xff] << 8) ^
	       ((u32)aes_sbox[(in >> 16) & 0xff] << 16) ^ ((u32)aes_sbox[(in >> 24) & 0xff] << 24);
}

// SubBytes and ShiftRows for output column pos.
__always_inline u32 subshift(const u32 *in, int pos)
{
	return (u32)aes_sbox[in[pos] & 0xff] ^
	       ((u32)aes_sbox[(in[(pos + 1) % 4] >> 8) & 0xff] << 8) ^
	       ((u32)aes_sbox[(in[(pos + 2) % 4] >> 16) & 0xff] << 16) ^
	       ((u32)aes_sbox[(in[(pos + 3) % 4] >> 24) & 0xff] << 24);
}

__always_inline u32 inv_subshift(const u32 *in, int pos)
{
	return (u32)aes_inv_sbox[in[pos] & 0xff] ^
	       ((u32)aes_inv_sbox[(in[(pos + 3) % 4] >> 8) & 0xff] << 8) ^
	       ((u32)aes_inv_sbox[(in[(pos + 2) % 4] >> 16) & 0xff] << 16) ^
	       ((u32)aes_inv_sbox[(in[(pos + 1) % 4] >> 24) & 0xff] << 24);
}

__always_inline void touch_table(u32 *st, volatile const u8 *table, const u8 (&idx)[4][4])
{
	for (int i = 0; i < 4; i++)
		st[i] ^= table[idx[i][0]] ^ table[idx[i][1]] ^ table[idx[i][2]] ^ table[idx[i][3]];
}

} // namespace

extern "C" {

int aes_expandkey(struct crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len)
{
	u32 kwords = key_len / sizeof(u32);
	u32 rc = 1;

	if (key_len != AES_KEYSIZE_128 && key_len != AES_KEYSIZE_192 && key_len != AES_KEYSIZE_256)
		return -EINVAL;

	ctx->key_length = key_len;
	for (u32 i = 0; i < kwords; i++)
		ctx->key_enc[i] = get_unaligned_le32(in_key + i * sizeof(u32));

	for (u32 i = 0; i < 10; i++, rc = mul_by_x(rc)) {
		u32 *rki = ctx->key_enc + i * kwords;
		u32 *rko = rki + kwords;

		rko[0] = ror32(subw(rki[kwords - 1]), 8) ^ rc ^ rki[0];
		rko[1] = rko[0] ^ rki[1];
		rko[2] = rko[1] ^ rki[2];
		rko[3] = rko[2] ^ rki[3];

		if (key_len == AES_KEYSIZE_192) {
			if (i >= 7)
				break;
			rko[4] = rko[3] ^ rki[4];
			rko[5] = rko[4] ^ rki[5];
		} else if (key_len == AES_KEYSIZE_256) {
			if (i >= 6)
				break;
			rko[4] = subw(rko[3]) ^ rki[4];
			rko[5] = rko[4] ^ rki[5];
			rko[6] = rko[5] ^ rki[6];
			rko[7] = rko[6] ^ rki[7];
		}
	}

	// Decryption keys for the equivalent inverse cipher: the encryption round keys in
	// reverse order, the inner ones through InvMixColumns.
	ctx->key_dec[0] = ctx->key_enc[key_len + 24];
	ctx->key_dec[1] = ctx->key_enc[key_len + 25];
	ctx->key_dec[2] = ctx->key_enc[key_len + 26];
	ctx->key_dec[3] = ctx->key_enc[key_len + 27];

	u32 j = 4;

	for (int i = (int)key_len + 20; i >= 4; i -= 4, j += 4) {
		ctx->key_dec[j] = inv_mix_columns(ctx->key_enc[i]);
		ctx->key_dec[j + 1] = inv_mix_columns(ctx->key_enc[i + 1]);
		ctx->key_dec[j + 2] = inv_mix_columns(ctx->key_enc[i + 2]);
		ctx->key_dec[j + 3] = inv_mix_columns(ctx->key_enc[i + 3]);
	}
	ctx->key_dec[j] = ctx->key_enc[0];
	ctx->key_dec[j + 1] = ctx->key_enc[1];
	ctx->key_dec[j + 2] = ctx->key_enc[2];
	ctx->key_dec[j + 3] = ctx->key_enc[3];
	return 0;
}

void aes_encrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in)
{
	const u32 *rkp = ctx->key_enc + 4;
	int rounds = 6 + (int)ctx->key_length / 4;
	u32 st0[4], st1[4];

	for (int i = 0; i < 4; i++)
		st0[i] = ctx->key_enc[i] ^ get_unaligned_le32(in + 4 * i);
	touch_table(st0, aes_sbox, enc_touch);

	for (int round = 0;; round += 2, rkp += 8) {
		for (int i = 0; i < 4; i++)
			st1[i] = mix_columns(subshift(st0, i)) ^ rkp[i];
		if (round == rounds - 2)
			break;
		for (int i = 0; i < 4; i++)
			st0[i] = mix_columns(subshift(st1, i)) ^ rkp[4 + i];
	}
	for (int i = 0; i < 4; i++)
		put_unaligned_le32(subshift(st1, i) ^ rkp[4 + i], out + 4 * i);
}

void aes_decrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in)
{
	const u32 *rkp = ctx->key_dec + 4;
	int rounds = 6 + (int)ctx->key_length / 4;
	u32 st0[4], st1[4];

	for (int i = 0; i < 4; i++)
		st0[i] = ctx->key_dec[i] ^ get_unaligned_le32(in + 4 * i);
	touch_table(st0, aes_inv_sbox, dec_touch);

	for (int round = 0;; round += 2, rkp += 8) {
		for (int i = 0; i < 4; i++)
			st1[i] = inv_mix_columns(inv_subshift(st0, i)) ^ rkp[i];
		if (round == rounds - 2)
			break;
		for (int i = 0; i < 4; i++)
			st0[i] = inv_mix_columns(inv_subshift(st1, i)) ^ rkp[4 + i];
	}
	for (int i = 0; i < 4; i++)
		put_unaligned_le32(inv_subshift(st1, i) ^ rkp[4 + i], out + 4 * i);
}

} // extern "C"
