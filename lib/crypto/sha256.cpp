// SHA-224 and SHA-256: the compression over a 64-word schedule, buffering and finishing.
#include <orvex/crypto/sha2.h>
#include <orvex/rotate.h>
#include <orvex/string.h>
#include <orvex/unaligned.h>

namespace {

constexpr u32 SHA256_K[64] = {
	0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
	0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
	0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
	0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
	0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
	0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
	0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
	0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

__always_inline u32 Ch(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
__always_inline u32 Maj(u32 x, u32 y, u32 z) { return (x & y) | (z & (x | y)); }
__always_inline u32 e0(u32 x) { return ror32(x, 2) ^ ror32(x, 13) ^ ror32(x, 22); }
__always_inline u32 e1(u32 x) { return ror32(x, 6) ^ ror32(x, 11) ^ ror32(x, 25); }
__always_inline u32 s0(u32 x) { return ror32(x, 7) ^ ror32(x, 18) ^ (x >> 3); }
__always_inline u32 s1(u32 x) { return ror32(x, 17) ^ ror32(x, 19) ^ (x >> 10); }

__always_inline void expand(u32 *W, int i)
{
	W[i] = s1(W[i - 2]) + W[i - 7] + s0(W[i - 15]) + W[i - 16];
}

// One round; the caller rotates the roles of the eight words instead of moving them.
__always_inline void round(u32 a, u32 b, u32 c, u32 &d, u32 e, u32 f, u32 g, u32 &h, u32 k, u32 w)
{
	u32 t1 = h + e1(e) + Ch(e, f, g) + k + w;
	u32 t2 = e0(a) + Maj(a, b, c);

	d += t1;
	h = t1 + t2;
}

void sha256_block(u32 *state, const u8 *input, u32 *W)
{
	for (int i = 0; i < 16; i += 8) {
		for (int j = 0; j < 8; j++)
			W[i + j] = get_unaligned_be32(input + (i + j) * 4);
	}
	for (int i = 16; i < 64; i += 8) {
		expand(W, i + 0);
		expand(W, i + 1);
		expand(W, i + 2);
		expand(W, i + 3);
		expand(W, i + 4);
		expand(W, i + 5);
		expand(W, i + 6);
		expand(W, i + 7);
	}

	u32 a = state[0], b = state[1], c = state[2], d = state[3];
	u32 e = state[4], f = state[5], g = state[6], h = state[7];

	for (int i = 0; i < 64; i += 8) {
		round(a, b, c, d, e, f, g, h, SHA256_K[i + 0], W[i + 0]);
		round(h, a, b, c, d, e, f, g, SHA256_K[i + 1], W[i + 1]);
		round(g, h, a, b, c, d, e, f, SHA256_K[i + 2], W[i + 2]);
		round(f, g, h, a, b, c, d, e, SHA256_K[i + 3], W[i + 3]);
		round(e, f, g, h, a, b, c, d, SHA256_K[i + 4], W[i + 4]);
		round(d, e, f, g, h, a, b, c, SHA256_K[i + 5], W[i + 5]);
		round(c, d, e, f, g, h, a, b, SHA256_K[i + 6], W[i + 6]);
		round(b, c, d, e, f, g, h, a, SHA256_K[i + 7], W[i + 7]);
	}

	state[0] += a;
	state[1] += b;
	state[2] += c;
	state[3] += d;
	state[4] += e;
	state[5] += f;
	state[6] += g;
	state[7] += h;
}

} // namespace

extern "C" {

void sha256_transform_blocks(struct sha256_state *sctx, const u8 *input, int blocks)
{
	u32 W[64];

	for (; blocks > 0; blocks--, input += SHA256_BLOCK_SIZE)
		sha256_block(sctx->state, input, W);
	memzero_explicit(W, sizeof(W));
}

void sha256_update(struct sha256_state *sctx, const u8 *data, unsigned int len)
{
	size_t partial = sctx->count % SHA256_BLOCK_SIZE;

	sctx->count += len;
	if (partial + len >= SHA256_BLOCK_SIZE) {
		if (partial) {
			size_t fill = SHA256_BLOCK_SIZE - partial;

			memcpy(sctx->buf + partial, data, fill);
			sha256_transform_blocks(sctx, sctx->buf, 1);
			data += fill;
			len -= (unsigned int)fill;
			partial = 0;
		}
		int blocks = (int)(len / SHA256_BLOCK_SIZE);

		if (blocks)
			sha256_transform_blocks(sctx, data, blocks);
		data += (size_t)blocks * SHA256_BLOCK_SIZE;
		len %= SHA256_BLOCK_SIZE;
	}
	memcpy(sctx->buf + partial, data, len);
}

void __sha256_final(struct sha256_state *sctx, u8 *out, int digest_size)
{
	const size_t bit_offset = SHA256_BLOCK_SIZE - sizeof(u64);
	size_t partial = sctx->count % SHA256_BLOCK_SIZE;

	sctx->buf[partial++] = 0x80;
	if (partial > bit_offset) {
		memset(sctx->buf + partial, 0, SHA256_BLOCK_SIZE - partial);
		sha256_transform_blocks(sctx, sctx->buf, 1);
		partial = 0;
	}
	memset(sctx->buf + partial, 0, bit_offset - partial);
	put_unaligned_be64(sctx->count << 3, sctx->buf + bit_offset);
	sha256_transform_blocks(sctx, sctx->buf, 1);
	for (int i = 0; i < digest_size / 4; i++)
		put_unaligned_be32(sctx->state[i], out + i * 4);
	memzero_explicit(sctx, sizeof(*sctx));
}

void sha256_final(struct sha256_state *sctx, u8 out[SHA256_DIGEST_SIZE])
{
	__sha256_final(sctx, out, SHA256_DIGEST_SIZE);
}

void sha224_final(struct sha256_state *sctx, u8 out[SHA224_DIGEST_SIZE])
{
	__sha256_final(sctx, out, SHA224_DIGEST_SIZE);
}

void sha256(const u8 *data, unsigned int len, u8 out[SHA256_DIGEST_SIZE])
{
	struct sha256_state sctx;

	sha256_init(&sctx);
	sha256_update(&sctx, data, len);
	sha256_final(&sctx, out);
}

} // extern "C"
