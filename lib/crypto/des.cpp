// DES and triple DES. The round function is eight lookups into S-box tables that have the
// P permutation folded in; the block halves are kept rotated left by one bit, so that the
// expansion's 6-bit groups are the low six bits of the bytes of the half word (S8, S6, S4,
// S2) and of the half rotated right by four (S7, S5, S3, S1). A subkey is two words laid
// out the same way: the groups of S8, S6, S4, S2 in the bytes of the first word, those of
// S7, S5, S3, S1 in the second.
#include <orvex/crypto/des.h>
#include <orvex/crypto/hash.h>
#include <orvex/errno.h>
#include <orvex/rotate.h>
#include <orvex/string.h>
#include <orvex/unaligned.h>

namespace {

// The S-boxes of the standard: four rows of sixteen 4-bit values each.
constexpr u8 sboxes[8][4][16] = {
	{ { 14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7 },
	  { 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8 },
	  { 4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0 },
	  { 15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13 } },
	{ { 15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10 },
	  { 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5 },
	  { 0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15 },
	  { 13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9 } },
	{ { 10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8 },
	  { 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1 },
	  { 13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7 },
	  { 1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12 } },
	{ { 7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15 },
	  { 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9 },
	  { 10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4 },
	  { 3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14 } },
	{ { 2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9 },
	  { 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6 },
	  { 4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14 },
	  { 11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3 } },
	{ { 12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11 },
	  { 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8 },
	  { 9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6 },
	  { 4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13 } },
	{ { 4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1 },
	  { 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6 },
	  { 1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2 },
	  { 6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12 } },
	{ { 13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7 },
	  { 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2 },
	  { 7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8 },
	  { 2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11 } },
};

constexpr bool rows_are_permutations()
{
	for (const auto &box : sboxes)
		for (const auto &row : box) {
			unsigned int seen = 0;

			for (u8 v : row)
				seen |= 1U << v;
			if (seen != 0xffff)
				return false;
		}
	return true;
}
static_assert(rows_are_permutations());

// The permutation P after the S-boxes: output bit i (1 = most significant) is input bit
// perm_p[i - 1].
constexpr u8 perm_p[32] = { 16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
			    2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25 };

// Permuted choice 1: key bits (1 = most significant bit of byte 0) of C, then of D.
constexpr u8 pc1[56] = { 57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18,
			 10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
			 63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
			 14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4 };

// Permuted choice 2: bits of CD (1 = most significant of C) forming the eight 6-bit groups.
constexpr u8 pc2[48] = { 14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10,
			 23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2,
			 41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
			 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32 };

// Left rotations of C and D before each round.
constexpr u8 rotations[16] = { 1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1 };

struct sp_tables {
	u32 s[8][64];
};

// S-box j's output for each 6-bit group, through P, in the rotated half-word layout.
constexpr sp_tables make_sp()
{
	sp_tables t{};

	for (int j = 0; j < 8; j++)
		for (u32 b = 0; b < 64; b++) {
			u32 row = ((b >> 4) & 2) | (b & 1);
			u32 col = (b >> 1) & 0xf;
			u32 pre = (u32)sboxes[j][row][col] << (28 - 4 * j);
			u32 out = 0;

			for (int i = 0; i < 32; i++)
				if (pre & (1U << (32 - perm_p[i])))
					out |= 1U << (31 - i);
			t.s[j][b] = rol32(out, 1);
		}
	return t;
}

constexpr sp_tables sp = make_sp();

constexpr const u32 (&S1)[64] = sp.s[0];
constexpr const u32 (&S2)[64] = sp.s[1];
constexpr const u32 (&S3)[64] = sp.s[2];
constexpr const u32 (&S4)[64] = sp.s[3];
constexpr const u32 (&S5)[64] = sp.s[4];
constexpr const u32 (&S6)[64] = sp.s[5];
constexpr const u32 (&S7)[64] = sp.s[6];
constexpr const u32 (&S8)[64] = sp.s[7];

// The four 28-bit patterns whose rotations stay within the set: a key whose halves are
// both among them is weak (both halves constant) or semi-weak.
__always_inline bool weak_half(u32 h)
{
	return h == 0 || h == 0x0fffffff || h == 0x05555555 || h == 0x0aaaaaaa;
}

__always_inline u32 rol28(u32 h, unsigned int n)
{
	return ((h << n) | (h >> (28 - n))) & 0x0fffffff;
}

// Builds the sixteen subkeys in encryption order; returns 0 for a weak or semi-weak key.
unsigned long des_schedule(u32 *pe, const u8 *k)
{
	u64 key = get_unaligned_be64(k);
	u32 c = 0, d = 0;
	unsigned long good = 1;

	for (int i = 0; i < 28; i++) {
		c = (c << 1) | (u32)((key >> (64 - pc1[i])) & 1);
		d = (d << 1) | (u32)((key >> (64 - pc1[28 + i])) & 1);
	}

	for (int r = 0; r < 16; r++) {
		c = rol28(c, rotations[r]);
		d = rol28(d, rotations[r]);
		if (weak_half(c) && weak_half(d))
			good = 0;

		u64 cd = ((u64)c << 28) | d;
		u32 g[8] = {};

		for (int i = 0; i < 48; i++)
			g[i / 6] = (g[i / 6] << 1) | (u32)((cd >> (56 - pc2[i])) & 1);
		pe[2 * r] = g[7] | g[5] << 8 | g[3] << 16 | g[1] << 24;
		pe[2 * r + 1] = g[6] | g[4] << 8 | g[2] << 16 | g[0] << 24;
	}
	return good;
}

// The initial permutation as a sequence of masked swaps between the two halves; both come
// out rotated left by one bit.
__always_inline void initial_permutation(u32 &l, u32 &r)
{
	u32 work;

	work = ((l >> 4) ^ r) & 0x0f0f0f0f;
	r ^= work;
	l ^= work << 4;
	work = ((l >> 16) ^ r) & 0x0000ffff;
	r ^= work;
	l ^= work << 16;
	work = ((r >> 2) ^ l) & 0x33333333;
	l ^= work;
	r ^= work << 2;
	work = ((r >> 8) ^ l) & 0x00ff00ff;
	l ^= work;
	r ^= work << 8;
	r = rol32(r, 1);
	work = (l ^ r) & 0xaaaaaaaa;
	l ^= work;
	r ^= work;
	l = rol32(l, 1);
}

// The exact inverse of the initial permutation, on the halves in their rotated form.
__always_inline void final_permutation(u32 &l, u32 &r)
{
	u32 work;

	l = ror32(l, 1);
	work = (l ^ r) & 0xaaaaaaaa;
	l ^= work;
	r ^= work;
	r = ror32(r, 1);
	work = ((r >> 8) ^ l) & 0x00ff00ff;
	l ^= work;
	r ^= work << 8;
	work = ((r >> 2) ^ l) & 0x33333333;
	l ^= work;
	r ^= work << 2;
	work = ((l >> 16) ^ r) & 0x0000ffff;
	r ^= work;
	l ^= work << 16;
	work = ((l >> 4) ^ r) & 0x0f0f0f0f;
	r ^= work;
	l ^= work << 4;
}

__always_inline u32 feistel(u32 r, const u32 *k)
{
	u32 t = r ^ k[0];
	u32 u = ror32(r, 4) ^ k[1];

	return S8[t & 0x3f] ^ S6[(t >> 8) & 0x3f] ^ S4[(t >> 16) & 0x3f] ^ S2[(t >> 24) & 0x3f] ^
	       S7[u & 0x3f] ^ S5[(u >> 8) & 0x3f] ^ S3[(u >> 16) & 0x3f] ^ S1[(u >> 24) & 0x3f];
}

// Sixteen rounds, two per step, with the subkeys walked forward or backward.
__always_inline void rounds(u32 &l, u32 &r, const u32 *k, bool backward)
{
	for (int i = 0; i < 8; i++) {
		if (!backward) {
			l ^= feistel(r, k);
			r ^= feistel(l, k + 2);
			k += 4;
		} else {
			l ^= feistel(r, k - 2);
			r ^= feistel(l, k - 4);
			k -= 4;
		}
	}
	// The last round does not swap the halves.
	u32 t = l;

	l = r;
	r = t;
}

__always_inline void des_crypt(const u32 *schedule, u8 *dst, const u8 *src, bool decrypt)
{
	u32 l = get_unaligned_be32(src);
	u32 r = get_unaligned_be32(src + 4);

	initial_permutation(l, r);
	rounds(l, r, decrypt ? schedule + DES_EXPKEY_WORDS : schedule, decrypt);
	final_permutation(l, r);
	put_unaligned_be32(l, dst);
	put_unaligned_be32(r, dst + 4);
}

// One initial and one final permutation around the 48 rounds: forward through the three
// schedules to encrypt, backward from the last subkey to decrypt.
__always_inline void des3_crypt(const u32 *k, u8 *dst, const u8 *src, bool decrypt)
{
	u32 l = get_unaligned_be32(src);
	u32 r = get_unaligned_be32(src + 4);

	initial_permutation(l, r);
	if (!decrypt) {
		rounds(l, r, k, false);
		rounds(l, r, k + DES_EXPKEY_WORDS, false);
		rounds(l, r, k + 2 * DES_EXPKEY_WORDS, false);
	} else {
		rounds(l, r, k + DES3_EDE_EXPKEY_WORDS, true);
		rounds(l, r, k + 2 * DES_EXPKEY_WORDS, true);
		rounds(l, r, k + DES_EXPKEY_WORDS, true);
	}
	final_permutation(l, r);
	put_unaligned_be32(l, dst);
	put_unaligned_be32(r, dst + 4);
}

} // namespace

extern "C" {

unsigned long des_ekey(u32 *pe, const u8 *k)
{
	return des_schedule(pe, k);
}

void dkey(u32 *pe, const u8 *k)
{
	u32 e[DES_EXPKEY_WORDS];

	des_schedule(e, k);
	for (int r = 0; r < 16; r++) {
		pe[2 * r] = e[30 - 2 * r];
		pe[2 * r + 1] = e[31 - 2 * r];
	}
	memzero_explicit(e, sizeof(e));
}

int des_expand_key(struct des_ctx *ctx, const u8 *key, unsigned int keylen)
{
	if (keylen != DES_KEY_SIZE)
		return -EINVAL;
	return des_ekey(ctx->expkey, key) ? 0 : -ENOKEY;
}

void des_encrypt(const struct des_ctx *ctx, u8 *dst, const u8 *src)
{
	des_crypt(ctx->expkey, dst, src, false);
}

void des_decrypt(const struct des_ctx *ctx, u8 *dst, const u8 *src)
{
	des_crypt(ctx->expkey, dst, src, true);
}

int des3_ede_expand_key(struct des3_ede_ctx *ctx, const u8 *key, unsigned int keylen)
{
	u8 tmp[DES3_EDE_KEY_SIZE];
	int err = 0;

	if (keylen != DES3_EDE_KEY_SIZE)
		return -EINVAL;

	// The check runs on a private copy, wiped afterwards.
	memcpy(tmp, key, sizeof(tmp));
	int fips = READ_ONCE(fips_enabled);
	bool k1_eq_k2 = !memcmp(tmp, tmp + DES_KEY_SIZE, DES_KEY_SIZE);
	bool k2_eq_k3 = !memcmp(tmp + DES_KEY_SIZE, tmp + 2 * DES_KEY_SIZE, DES_KEY_SIZE);
	bool k1_eq_k3 = !memcmp(tmp, tmp + 2 * DES_KEY_SIZE, DES_KEY_SIZE);

	if (k1_eq_k2 || k2_eq_k3 || (fips && k1_eq_k3)) {
		err = fips ? -EINVAL : -ENOKEY;
		if (fips) {
			memzero_explicit(tmp, sizeof(tmp));
			return err;
		}
	}

	des_ekey(ctx->expkey, tmp);
	dkey(ctx->expkey + DES_EXPKEY_WORDS, tmp + DES_KEY_SIZE);
	des_ekey(ctx->expkey + 2 * DES_EXPKEY_WORDS, tmp + 2 * DES_KEY_SIZE);
	memzero_explicit(tmp, sizeof(tmp));
	return err;
}

void des3_ede_encrypt(const struct des3_ede_ctx *dctx, u8 *dst, const u8 *src)
{
	des3_crypt(dctx->expkey, dst, src, false);
}

void des3_ede_decrypt(const struct des3_ede_ctx *dctx, u8 *dst, const u8 *src)
{
	des3_crypt(dctx->expkey, dst, src, true);
}

} // extern "C"
