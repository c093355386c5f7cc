// SHA-1 (FIPS 180-4) as plain functions, with the raw compression for callers that keep
// their own buffering.
#pragma once
#include <orvex/types.h>

constexpr unsigned int SHA1_DIGEST_SIZE = 20;
constexpr unsigned int SHA1_BLOCK_SIZE = 64;
// Words of the message-schedule workspace that sha1_transform needs.
constexpr unsigned int SHA1_WORKSPACE_WORDS = 16;
constexpr unsigned int SHA1_DIGEST_WORDS = SHA1_DIGEST_SIZE / 4;

constexpr u32 SHA1_H0 = 0x67452301UL;
constexpr u32 SHA1_H1 = 0xefcdab89UL;
constexpr u32 SHA1_H2 = 0x98badcfeUL;
constexpr u32 SHA1_H3 = 0x10325476UL;
constexpr u32 SHA1_H4 = 0xc3d2e1f0UL;

struct sha1_block_state {
	u32 h[SHA1_DIGEST_WORDS];
};

struct sha1_ctx {
	struct sha1_block_state state;
	u64 bytecount;
	u8 buf[SHA1_BLOCK_SIZE];
};
static_assert(__builtin_offsetof(struct sha1_ctx, bytecount) == 24);
static_assert(__builtin_offsetof(struct sha1_ctx, buf) == 32);

__BEGIN_DECLS

extern const struct sha1_block_state sha1_iv;

void sha1_init_raw(u32 *buf);
// One compression of the 64-byte block at data into digest; array is the 16-word schedule
// workspace, which the caller clears afterwards.
void sha1_transform(u32 *digest, const char *data, u32 *array);
void sha1_init(struct sha1_ctx *ctx);
void sha1_update(struct sha1_ctx *ctx, const u8 *data, size_t len);
// Writes the 20-byte digest and wipes the context.
void sha1_final(struct sha1_ctx *ctx, u8 out[SHA1_DIGEST_SIZE]);
void sha1(const u8 *data, size_t len, u8 out[SHA1_DIGEST_SIZE]);

__END_DECLS
