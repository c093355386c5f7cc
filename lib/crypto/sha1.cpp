// SHA-1: the compression with a 16-word rolling schedule, and buffered hashing on top.
#include <orvex/crypto/sha1.h>
#include <orvex/rotate.h>
#include <orvex/string.h>
#include <orvex/unaligned.h>

namespace {

// Schedule word t (t >= 16) from the ring of the last sixteen: 3, 8, 14 and 16 back.
__always_inline u32 mix(u32 *w, int t)
{
	u32 v = rol32(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);

	w[t & 15] = v;
	return v;
}

// Compresses nblocks consecutive blocks with a workspace that is cleared afterwards.
void sha1_blocks(struct sha1_block_state *state, const u8 *data, size_t nblocks)
{
	u32 workspace[SHA1_WORKSPACE_WORDS];

	for (; nblocks; nblocks--, data += SHA1_BLOCK_SIZE)
		sha1_transform(state->h, (const char *)data, workspace);
	memzero_explicit(workspace, sizeof(workspace));
}

} // namespace

extern "C" {

const struct sha1_block_state sha1_iv = { { SHA1_H0, SHA1_H1, SHA1_H2, SHA1_H3, SHA1_H4 } };

void sha1_init_raw(u32 *buf)
{
	for (unsigned int i = 0; i < SHA1_DIGEST_WORDS; i++)
		buf[i] = sha1_iv.h[i];
}

void sha1_transform(u32 *digest, const char *data, u32 *array)
{
	u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
	int t = 0;

#define STEP(f, k, w)                                              \
	do {                                                       \
		u32 tmp = rol32(a, 5) + (f) + e + (k) + (w);       \
		e = d;                                             \
		d = c;                                             \
		c = rol32(b, 30);                                  \
		b = a;                                             \
		a = tmp;                                           \
	} while (0)

	for (; t < 16; t++) {
		array[t] = get_unaligned_be32(data + t * 4);
		STEP((b & c) | (~b & d), 0x5a827999, array[t]);
	}
	for (; t < 20; t++)
		STEP((b & c) | (~b & d), 0x5a827999, mix(array, t));
	for (; t < 40; t++)
		STEP(b ^ c ^ d, 0x6ed9eba1, mix(array, t));
	for (; t < 60; t++)
		STEP((b & c) + (d & (b ^ c)), 0x8f1bbcdc, mix(array, t));
	for (; t < 80; t++)
		STEP(b ^ c ^ d, 0xca62c1d6, mix(array, t));
#undef STEP

	digest[0] += a;
	digest[1] += b;
	digest[2] += c;
	digest[3] += d;
	digest[4] += e;
}

void sha1_init(struct sha1_ctx *ctx)
{
	ctx->state = sha1_iv;
	ctx->bytecount = 0;
}

void sha1_update(struct sha1_ctx *ctx, const u8 *data, size_t len)
{
	size_t partial = ctx->bytecount % SHA1_BLOCK_SIZE;

	ctx->bytecount += len;
	if (partial + len >= SHA1_BLOCK_SIZE) {
		if (partial) {
			size_t fill = SHA1_BLOCK_SIZE - partial;

			memcpy(ctx->buf + partial, data, fill);
			sha1_blocks(&ctx->state, ctx->buf, 1);
			data += fill;
			len -= fill;
			partial = 0;
		}
		size_t nblocks = len / SHA1_BLOCK_SIZE;

		sha1_blocks(&ctx->state, data, nblocks);
		data += nblocks * SHA1_BLOCK_SIZE;
		len %= SHA1_BLOCK_SIZE;
	}
	memcpy(ctx->buf + partial, data, len);
}

void sha1_final(struct sha1_ctx *ctx, u8 out[SHA1_DIGEST_SIZE])
{
	size_t partial = ctx->bytecount % SHA1_BLOCK_SIZE;

	ctx->buf[partial++] = 0x80;
	if (partial > SHA1_BLOCK_SIZE - 8) {
		memset(ctx->buf + partial, 0, SHA1_BLOCK_SIZE - partial);
		sha1_blocks(&ctx->state, ctx->buf, 1);
		partial = 0;
	}
	memset(ctx->buf + partial, 0, SHA1_BLOCK_SIZE - 8 - partial);
	put_unaligned_be64(ctx->bytecount * 8, ctx->buf + SHA1_BLOCK_SIZE - 8);
	sha1_blocks(&ctx->state, ctx->buf, 1);
	for (unsigned int i = 0; i < SHA1_DIGEST_WORDS; i++)
		put_unaligned_be32(ctx->state.h[i], out + i * 4);
	memzero_explicit(ctx, sizeof(*ctx));
}

void sha1(const u8 *data, size_t len, u8 out[SHA1_DIGEST_SIZE])
{
	struct sha1_ctx ctx;

	sha1_init(&ctx);
	sha1_update(&ctx, data, len);
	sha1_final(&ctx, out);
}

} // extern "C"
