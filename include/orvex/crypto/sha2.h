// SHA-224 and SHA-256 (FIPS 180-4) as plain functions.
#pragma once
#include <orvex/types.h>

constexpr unsigned int SHA224_DIGEST_SIZE = 28;
constexpr unsigned int SHA256_DIGEST_SIZE = 32;
constexpr unsigned int SHA224_BLOCK_SIZE = 64;
constexpr unsigned int SHA256_BLOCK_SIZE = 64;

constexpr u32 SHA224_H0 = 0xc1059ed8UL;
constexpr u32 SHA224_H1 = 0x367cd507UL;
constexpr u32 SHA224_H2 = 0x3070dd17UL;
constexpr u32 SHA224_H3 = 0xf70e5939UL;
constexpr u32 SHA224_H4 = 0xffc00b31UL;
constexpr u32 SHA224_H5 = 0x68581511UL;
constexpr u32 SHA224_H6 = 0x64f98fa7UL;
constexpr u32 SHA224_H7 = 0xbefa4fa4UL;

constexpr u32 SHA256_H0 = 0x6a09e667UL;
constexpr u32 SHA256_H1 = 0xbb67ae85UL;
constexpr u32 SHA256_H2 = 0x3c6ef372UL;
constexpr u32 SHA256_H3 = 0xa54ff53aUL;
constexpr u32 SHA256_H4 = 0x510e527fUL;
constexpr u32 SHA256_H5 = 0x9b05688cUL;
constexpr u32 SHA256_H6 = 0x1f83d9abUL;
constexpr u32 SHA256_H7 = 0x5be0cd19UL;

struct sha256_state {
	u32 state[SHA256_DIGEST_SIZE / 4];
	u64 count;
	u8 buf[SHA256_BLOCK_SIZE];
};
static_assert(sizeof(struct sha256_state) == 104);
static_assert(__builtin_offsetof(struct sha256_state, buf) == 40);

__BEGIN_DECLS

void sha256_update(struct sha256_state *sctx, const u8 *data, unsigned int len);
void sha256_final(struct sha256_state *sctx, u8 out[SHA256_DIGEST_SIZE]);
void sha224_final(struct sha256_state *sctx, u8 out[SHA224_DIGEST_SIZE]);
void sha256(const u8 *data, unsigned int len, u8 out[SHA256_DIGEST_SIZE]);
void sha256_transform_blocks(struct sha256_state *sctx, const u8 *input, int blocks);
void __sha256_final(struct sha256_state *sctx, u8 *out, int digest_size);

__END_DECLS

static inline void sha256_init(struct sha256_state *sctx)
{
	sctx->state[0] = SHA256_H0;
	sctx->state[1] = SHA256_H1;
	sctx->state[2] = SHA256_H2;
	sctx->state[3] = SHA256_H3;
	sctx->state[4] = SHA256_H4;
	sctx->state[5] = SHA256_H5;
	sctx->state[6] = SHA256_H6;
	sctx->state[7] = SHA256_H7;
	sctx->count = 0;
}

static inline void sha224_init(struct sha256_state *sctx)
{
	sctx->state[0] = SHA224_H0;
	sctx->state[1] = SHA224_H1;
	sctx->state[2] = SHA224_H2;
	sctx->state[3] = SHA224_H3;
	sctx->state[4] = SHA224_H4;
	sctx->state[5] = SHA224_H5;
	sctx->state[6] = SHA224_H6;
	sctx->state[7] = SHA224_H7;
	sctx->count = 0;
}
